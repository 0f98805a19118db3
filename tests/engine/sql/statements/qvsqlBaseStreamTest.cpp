// The stored form of statement trees: round trips, bytes worked out by
// hand, the old form without envelope, and refusal of damaged streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/CodePages.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::sqltest {
namespace qvsqlBaseStream_test {
namespace {

using platform::Variant;
using TBytes = std::vector<uint8_t>;

// Goes by the string's length, so zero bytes inside survive. That is why literals holding \0 are
// passed as std::string(literal, length): built from the bare literal, the string would end at the
// first zero.
TBytes Bytes(const std::string& aText)
{
  return TBytes(aText.begin(), aText.end());
}

TBytes Write(const TqvSqlNode& aNode)
{
  platform::TMemoryStream stream;
  TqvSqlPSMWriter writer(stream);
  writer.WriteNode(aNode);
  return TBytes(stream.Memory(), stream.Memory() + stream.Size());
}

TqvSqlNodePtr Read(const TBytes& aBytes, TqvSqlNode* aParent = nullptr)
{
  platform::TMemoryStream stream;
  // An empty vector may have a null data pointer, so nothing is written for it and the reader
  // meets a stream of size 0.
  if (!aBytes.empty())
    stream.WriteBuffer(aBytes.data(), static_cast<int32_t>(aBytes.size()));
  stream.SetPosition(0);
  TqvSqlPSMReader reader(stream);
  return reader.ReadNode(aParent);
}

// The code of the EqvSqlPSMException reading aBytes raises; -1 for none.
int32_t ReadFailure(const TBytes& aBytes)
{
  // Only EqvSqlPSMException is turned into a code. Errors of other classes, such as the invalid
  // cast of a wrong child, go on to the caller.
  try {
    Read(aBytes);
  } catch (const EqvSqlPSMException& e) {
    return e.GetErrorCode();
  }
  return -1;
}

class SqlStreamTest : public SqlFakesTest {};

TEST_F(SqlStreamTest, TreesRoundTripEqual)
{
  TSqlTreeBuilder b;
  b.Begin(true)
      .Begin(false)
      .Commit()
      .Rollback()
      .SetPasswords(TqvSqlSetPasswords::kClear, {})
      .SetPasswords(TqvSqlSetPasswords::kAdd, {})
      .SetPasswords(TqvSqlSetPasswords::kReplace, {})
      .Statement(u"s", [](TFakeStatement& s) { s.Tables = {u"Notizen"}; })
      .Block(true, [](TSqlBlockBuilder& in) {
        in.Statement(u"inner").Block(false, [](TSqlBlockBuilder& deeper) { deeper.Rollback(); });
      })
      .Select({u"a", u"b"}, {{Variant(1), Variant::Null()}, {Variant(u"x"), Variant(u"")}});
  auto batch = b.Build();
  TqvSqlNodePtr copy = Read(Write(*batch));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ClassName(), u"TqvSqlBlock");
  EXPECT_TRUE(batch->IsEqual(*copy));
  EXPECT_TRUE(copy->IsEqual(*batch));
  EXPECT_EQ(copy->ToString(), batch->ToString());
  auto& read = static_cast<TqvSqlBlock&>(*copy);
  // Counting from 0: two BEGINs (0, 1), COMMIT (2), ROLLBACK (3), three SET PASSWORDS (4 to 6),
  // the statement s (7), the atomic block (8), the SELECT (9). A statement added before the block
  // moves this index, and the static_cast would not notice.
  auto* block = static_cast<TqvSqlStatementBlock*>(read.GetStatement(8));
  EXPECT_TRUE(block->GetAtomic());
  EXPECT_EQ(block->GetParent(), &read);
  // Owners are found through the parents set while reading: the inner statement's owning statement
  // is the block, but its owning block is the whole batch.
  EXPECT_EQ(block->GetStatement(0)->GetOwnerStatement(), block);
  EXPECT_EQ(block->GetStatement(0)->GetOwnerBlock(), &read);

  // Each change is seen by IsEqual.
  static_cast<TqvSqlBeginTransaction*>(read.GetStatement(0))->SetSnapshot(false);
  EXPECT_FALSE(batch->IsEqual(read));
  // Set back first, so that the next difference can come from the atomic flag alone.
  static_cast<TqvSqlBeginTransaction*>(read.GetStatement(0))->SetSnapshot(true);
  block->SetAtomic(false);
  EXPECT_FALSE(batch->IsEqual(read));

  // A list of nodes, and the copies Clone makes, too.
  TqvSqlOwned<TqvSqlNodeList> list(platform::Create<TqvSqlNodeList>(nullptr));
  TqvSqlOwned<TFakeLiteral> literal(platform::Create<TFakeLiteral>(list.get()));
  literal->Value = Variant(u"\u0416");
  list->Add(literal.release());
  list->Add(batch->Clone(list.get()).release());
  TqvSqlNodePtr listCopy = Read(Write(*list));
  EXPECT_TRUE(list->IsEqual(*listCopy));
  EXPECT_EQ(static_cast<TqvSqlNodeList&>(*listCopy).GetItem(0)->ToString(), u"\u0416") << "wide strings keep all";
}

TEST_F(SqlStreamTest, BytesOfTwoNodes)
{
  TqvSqlOwned<TqvSqlBeginTransaction> begin(platform::Create<TqvSqlBeginTransaction>(nullptr));
  begin->SetSnapshot(true);
  // The envelope is the byte FF and the version in four bytes, low byte first (2). Then come the
  // name's length in one byte (0x16 = 22), the name and the SNAPSHOT flag: 6 + 22 + 1 = 29 bytes.
  EXPECT_EQ(Write(*begin), Bytes(std::string("\xFF\x02\x00\x00\x00\x16", 6) + "TqvSqlBeginTransaction" + "\x01"));

  // SET PASSWORDS is stored without passwords only; one with passwords
  // refuses (its text names none), and the form stored with passwords
  // still reads.
  TqvSqlOwned<TqvSqlSetPasswords> passwords(platform::Create<TqvSqlSetPasswords>(nullptr));
  passwords->SetMode(TqvSqlSetPasswords::kClear);
  const std::string header = std::string("\xFF\x01\x00\x00\x00\x12", 6) + "TqvSqlSetPasswords";
  EXPECT_EQ(Write(*passwords), Bytes(header + std::string(8, '\0')));
  passwords->SetMode(TqvSqlSetPasswords::kAdd);
  passwords->AddPassword(u"\u00FCb");
  passwords->AddPassword(u"");
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { Write(*passwords); }),
            u"SET PASSWORDS with passwords cannot be stored in a routine");
  // Mode 1 (kAdd) and count 2, then each password as a four-byte length and its characters: 2 with
  // FC and b, then 0 with nothing. The literal is split before b because \xFCb would be read as
  // one hex escape.
  TqvSqlNodePtr stored = Read(Bytes(header + std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8) +
                                    std::string("\x02\x00\x00\x00\xFC" "b", 6) + std::string("\x00\x00\x00\x00", 4)));
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(stored->IsEqual(*passwords));
  EXPECT_EQ(static_cast<TqvSqlSetPasswords&>(*stored).GetMode(), TqvSqlSetPasswords::kAdd);

  platform::TMemoryStream stream;
  TqvSqlPSMWriter writer(stream);
  writer.WriteWideString(u"");
  writer.WriteAnsiString(u"");
  writer.WriteWideString(u"\u20AC");
  writer.WriteAnsiString(u"\u20AC\u0416");
  writer.WriteInt64(-2);
  writer.WriteOptionalNode(nullptr);
  // Lengths count characters, not bytes: the wide euro sign has length 1 and takes two bytes, AC
  // 20. The ANSI text has length 2, with 80 for the euro sign and ? for the letter the code page
  // lacks. That makes 4 + 4 + 6 + 6 = 20 bytes; -2 takes eight more and the nil node a single 0.
  EXPECT_EQ(TBytes(stream.Memory(), stream.Memory() + stream.Size()),
            Bytes(std::string("\0\0\0\0" "\0\0\0\0" "\1\0\0\0\xAC\x20" "\2\0\0\0\x80?", 20) +
                  std::string("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00", 9)));
  stream.SetPosition(0);
  TqvSqlPSMReader reader(stream);
  // The values carry no tag of their kind, so they must be read in the order they were written.
  EXPECT_EQ(reader.ReadWideString(), u"");
  EXPECT_EQ(reader.ReadAnsiString(), u"");
  EXPECT_EQ(reader.ReadWideString(), u"\u20AC");
  EXPECT_EQ(reader.ReadAnsiString(), u"\u20AC?") << "what the code page cannot hold does not survive";
  EXPECT_EQ(reader.ReadInt64(), -2);
  EXPECT_EQ(reader.ReadOptionalNode(nullptr), nullptr);
}

TEST_F(SqlStreamTest, OldFormWithoutEnvelopeReadsAsVersionOne)
{
  // Version 1 of BEGIN has no SNAPSHOT flag: the byte after it is left.
  TBytes old = Bytes(std::string("\x16") + "TqvSqlBeginTransaction" + "\x01");
  platform::TMemoryStream stream;
  stream.WriteBuffer(old.data(), static_cast<int32_t>(old.size()));
  stream.SetPosition(0);
  TqvSqlPSMReader reader(stream);
  TqvSqlNodePtr node = reader.ReadNode(nullptr);
  ASSERT_NE(node, nullptr);
  EXPECT_FALSE(static_cast<TqvSqlBeginTransaction&>(*node).GetSnapshot());
  // One length byte and 22 of the name; the 24th byte, which version 2 would take as the flag, is
  // still unread.
  EXPECT_EQ(stream.Position(), 23);
  EXPECT_EQ(reader.GetVersion(), 1);

  // An empty class name is followed by the real one.
  TqvSqlNodePtr second = Read(Bytes(std::string("\xFF\x01\x00\x00\x00\x00\x0E", 7) + "TqvSqlNodeList" +
                                    std::string("\x00\x00\x00\x00", 4)));
  EXPECT_EQ(second->ClassName(), u"TqvSqlNodeList");

  EXPECT_EQ(MessageOf<EqvInternalSQLException>([] { Read(Bytes(std::string("\x09") + "TqvSqlFoo")); }),
            u"Type TqvSqlFoo is not registered with the PSM streaming system");
  // A class name is found whatever its case; one that is no identifier
  // is read through the code page.
  TqvSqlNodePtr lower = Read(Bytes(std::string("\x0E") + "tqvsqlnodelist" + std::string("\x00\x00\x00\x00", 4)));
  EXPECT_EQ(lower->ClassName(), u"TqvSqlNodeList");
  const uint32_t saved = platform::GetACP();
  ASSERT_TRUE(platform::SetSystemCodePage(1252));
  // In code page 1252 the byte 80 is the euro sign and FC is u with umlaut; 0x0A = 10 counts the
  // bytes of the name.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([] { Read(Bytes(std::string("\x0A") + "TqvSqlF\x80o\xFC")); }),
            u"Type TqvSqlF\u20ACo\u00FC is not registered with the PSM streaming system");
  platform::SetSystemCodePage(saved);
}

TEST_F(SqlStreamTest, DamagedStreamsAreIncompatible)
{
  TSqlTreeBuilder b;
  b.Begin(true).SetPasswords(TqvSqlSetPasswords::kAdd, {}).Block(true, [](TSqlBlockBuilder& in) {
    in.Statement(u"s").Commit();
  });
  const TBytes whole = Write(*b.Build());
  // Tries every proper prefix, from no bytes at all to one byte short, so no cut may pass as a
  // smaller tree.
  for (size_t length = 0; length < whole.size(); ++length)
    EXPECT_EQ(ReadFailure(TBytes(whole.begin(), whole.begin() + length)), qvErrIncompatibleStream)
        << "cut at " << length;

  const std::string list = std::string("\xFF\x01\x00\x00\x00\x0E", 6) + "TqvSqlNodeList";
  const std::string begin = std::string("\x16") + "TqvSqlBeginTransaction";
  struct Case {
    const char* Name;
    std::string Bytes;
  };
  // Numbers are four bytes, low byte first: the count 00 00 01 00 is 65536 with only 40 bytes
  // behind it, and the length F0 FF FF FF is -16. BEGIN is written as version 2, so 3 is one too
  // many.
  const Case cases[] = {
      {"negative count", list + std::string("\xFF\xFF\xFF\xFF", 4)},
      {"count beyond the stream", list + std::string("\x00\x00\x01\x00", 4) + std::string(40, '\0')},
      {"version above the class's", std::string("\xFF\x03\x00\x00\x00", 5) + begin + "\x01"},
      {"version 0", std::string("\xFF\x00\x00\x00\x00", 5) + begin},
      {"negative string length",
       std::string("\xFF\x01\x00\x00\x00\x12", 6) + "TqvSqlSetPasswords" +
           std::string("\x01\0\0\0\x01\0\0\0\xF0\xFF\xFF\xFF", 12)},
      {"unknown password mode", std::string("\xFF\x01\x00\x00\x00\x12", 6) + "TqvSqlSetPasswords" +
                                    std::string("\x09\0\0\0\0\0\0\0", 8)},
      {"two empty class names", std::string("\xFF\x01\x00\x00\x00\x00\x00", 7)},
      {"empty stream", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadFailure(Bytes(c.Bytes)), qvErrIncompatibleStream) << c.Name;

  // Nesting deeper than any tree, in few bytes per level.
  std::string deep;
  // Each level is a list with one item, the next list, in 6 + 14 + 4 = 24 bytes.
  for (int32_t i = 0; i < qvSqlMaxNodeDepth + 5; ++i)
    deep += list + std::string("\x01\x00\x00\x00", 4);
  EXPECT_EQ(ReadFailure(Bytes(deep)), qvErrIncompatibleStream);
}

TEST_F(SqlStreamTest, ChildOfTheWrongClassIsAnInvalidCast)
{
  // A statement block whose statement is a node list.
  const std::string bytes = std::string("\xFF\x01\x00\x00\x00\x14", 6) + "TqvSqlStatementBlock" +
                            std::string("\x01\x00\x00\x00", 4) + std::string("\xFF\x01\x00\x00\x00\x0E", 6) +
                            "TqvSqlNodeList" + std::string("\x00\x00\x00\x00\x00", 5);
  // The child can be read by itself and only its class does not fit, so the error is the cast's,
  // which ReadFailure would not catch.
  EXPECT_THROW(Read(Bytes(bytes)), platform::EInvalidCast);
}

}  // namespace
}  // namespace qvsqlBaseStream_test
}  // namespace quill::sqltest
