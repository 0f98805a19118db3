/*
 * Checks the table side of full text: which engines a table and its cursors get, how opening fails
 * when an engine class is not registered, and how the bit-array storage handler lays out its
 * BLOBs. The first tests open cursors and inspect the resulting engine tree or the pending error.
 * The storage tests call the handler directly inside a transaction that is rolled back afterwards,
 * and compare raw BLOB bytes after each change. The last test feeds the two small sink streams
 * right and wrong sizes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllException.h"
#include "engine/server/fulltext/qvsdDataDictionaryFulltext.h"
#include "engine/server/fulltext/qvsrTokenIndexCursorEngine.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/server/qvsrServerTransaction.h"
#include "platform/Streams.h"
#include "tests/engine/server/fulltext/FulltextTableSupport.h"

namespace quill::test {
namespace qvsrFulltextTableEngine_test {
namespace {

// Takes ints so that values such as 0x80 need no cast at the call, and appends them one by one so
// that zero bytes stay in the string.
std::string Bytes(std::initializer_list<int> aBytes)
{
  std::string result;
  for (int b : aBytes)
    result.push_back(char(b));
  return result;
}

// Turns the outcome of an action into a code that can be compared: 0 when nothing is thrown, the
// engine's own code for an EqvBaseException, and -1 for any other exception.
TqvErrorCode CodeOf(const std::function<void()>& aAction)
{
  try {
    aAction();
    return 0;
  } catch (const EqvBaseException& e) {
    return e.GetErrorCode();
  } catch (...) {
    return -1;
  }
}

class FulltextTableEngineTest : public FulltextTableTest {};

// The table's engine mirrors the descriptor tree; its cursors get cursor
// engines; a table without "Fulltext" has neither.
TEST_F(FulltextTableEngineTest, TheTableAndItsCursorsGetTheirEngines)
{
  CreateTable();
  TqvServerTableCursor* cursor = Cursor();
  TqvFulltextTableEngine& table = TableEngine();
  ASSERT_EQ(table.GetFulltextIndexCount(), 1);
  TqvFulltextIndexTableEngine* index = table.GetFulltextIndex(0);
  EXPECT_EQ(index->GetTokenExtractorHub()->GetExtractorCount(), 5);
  EXPECT_EQ(index->GetTokenFilterHub()->GetFilterCount(), 2);
  EXPECT_TRUE(index->GetTokenFilterHub()->GetFilter(0)->Is<TqvCategorySeparatorTokenFilterTableEngine>());
  TqvTokenIndexHubTableEngine* tokenIndexes = index->GetTokenIndexHub();
  ASSERT_EQ(tokenIndexes->GetTokenIndexCount(), 2);
  auto* words = platform::As<TqvBitArrayTokenIndexTableEngine>(tokenIndexes->GetTokenIndex(0));
  ASSERT_NE(words, nullptr);
  EXPECT_EQ(words->GetOwningHub(), tokenIndexes);
  // The words index uses two physical indexes of the token indices engine, forward at position 0
  // and reverse at position 1; the main token index works on the table's own index "Tokens"
  // instead.
  EXPECT_EQ(words->GetForwardIndexEngine(), table.GetTokenIndicesEngine()->GetIndexEngine(0));
  EXPECT_EQ(words->GetReverseIndexEngine(), table.GetTokenIndicesEngine()->GetIndexEngine(1));
  EXPECT_TRUE(words->GetStorageHandler()->Is<TqvSimpleBitArrayStorageHandlerTableEngine>());
  auto* main = platform::As<TqvMainIndexTokenIndexTableEngine>(tokenIndexes->GetTokenIndex(1));
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->GetMainIndexEngine()->GetIndexName(), u"Tokens");
  auto* engine = platform::As<TqvFulltextCursorEngine>(cursor->GetFulltextEngine());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->GetTableEngine(), &table);
  EXPECT_EQ(engine->GetIndexCount(), 1);

  // The same table without the descriptor.
  TqvItemPtr<TqvServerDataDict> plain = PlainNotesDictionary();
  CreateTable(plain.get(), u"Plain");
  Cursor(u"ByRef", false, u"Plain");
  EXPECT_EQ(fCursors.back()->GetTable()->GetFulltextEngine(), nullptr);
  EXPECT_EQ(fCursors.back()->GetFulltextEngine(), nullptr);
}

// Names follow the descriptor's class; an unregistered engine class fails
// the opening with 15503 and names the family and the class looked for.
TEST_F(FulltextTableEngineTest, UnregisteredEngineClassesRefuseTheTable)
{
  CreateTable();
  struct TCase {
    const TqvRegisterableEngineClass* Class;
    std::u16string Text;
  };
  // The first three are table engines and the last three cursor engines, so both stages of opening
  // a cursor are covered.
  const TCase cases[] = {
      {&TqvFulltextTableEngine::ClassInfo, u"Unknown Fulltext engine: \"TqvFulltextTableEngine\""},
      {&TqvCategorySeparatorTokenFilterTableEngine::ClassInfo,
       u"Unknown TokenFilter engine: \"TqvCategorySeparatorTokenFilterTableEngine\""},
      {&TqvSimpleBitArrayStorageHandlerTableEngine::ClassInfo,
       u"Unknown BitArrayStorageHandler engine: \"TqvSimpleBitArrayStorageHandlerTableEngine\""},
      {&TqvFulltextCursorEngine::ClassInfo, u"Unknown Fulltext engine: \"TqvFulltextCursorEngine\""},
      {&TqvLowercaseLocaleMappingTokenFilterCursorEngine::ClassInfo,
       u"Unknown TokenFilter engine: \"TqvLowercaseLocaleMappingTokenFilterCursorEngine\""},
      {&TqvMainIndexTokenIndexCursorEngine::ClassInfo,
       u"Unknown TokenIndex engine: \"TqvMainIndexTokenIndexCursorEngine\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Text));
    // The table has to be closed first, so that the opening below builds its engines anew and
    // meets the missing class.
    Reopen();
    TqvBaseRegisterableEngine::Unregister(*c.Class);
    TqvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(fDb->CursorOpen(cursor, u"Notes", u"", 2, 1, 0, false), qvErrUnknownSubEngine);
    TqvErrorCode code = 0;
    std::u16string text;
    EqvBaseException::GetPendingError(code, text);
    EXPECT_NE(text.find(c.Text), std::u16string::npos) << platform::Utf16ToUtf8(text);
    // Registered again before the next round; otherwise later cases would fail on this class
    // rather than on their own.
    TqvBaseRegisterableEngine::Register(*c.Class);
    // A cursor that opened against expectation is handed to the fixture, which then owns it.
    if (cursor)
      fCursors.emplace_back(static_cast<TqvServerTableCursor*>(cursor));
  }
  // A last opening with every class back in place shows that the failed attempts left the table
  // usable.
  Reopen();
  EXPECT_NE(Cursor(), nullptr);
}

// The simple bit-array storage handler in a transaction of the table.
class BitArrayStorageTest : public FulltextTableTest {
 protected:
  // The order matters: the transaction exists only after StartTransaction, and the table is linked
  // to it for writing before the handler touches a BLOB.
  void SetUp() override
  {
    FulltextTableTest::SetUp();
    CreateTable();
    TqvServerTableCursor* cursor = Cursor();
    ASSERT_EQ(fDb->StartTransaction(false, false), 0);
    fTransaction = static_cast<TqvServerTransContext*>(fDb->GetTransContext())->GetTransaction();
    TqvServerTransactionLevelTableLink* link = nullptr;
    ASSERT_EQ(fTransaction->AcquireTableLink(cursor->GetRootTable(), true, false, nullptr, link), 0);
    fBlobs = TableEngine().GetBlobEngine();
    fHandler = std::make_unique<TqvSimpleBitArrayStorageHandlerTableEngine>(fBlobs, nullptr);
  }
  void TearDown() override
  {
    // Null when SetUp stopped before it had a transaction; then there is nothing to roll back.
    if (fTransaction)
      EXPECT_EQ(fDb->Rollback(), 0);
    fHandler.reset();
    FulltextTableTest::TearDown();
  }

  // Returns the whole BLOB, or "gone" when its length can't be read. The two can't be confused: a
  // bit array has at least five bytes, four for the count and one for bits.
  std::string Read(TqvBlobNr aBlobNr)
  {
    uint32_t length = 0;
    if (CodeOf([&] { qvRaiseIfError(fBlobs->GetBlobLength(fTransaction, length, {}, aBlobNr)); }) != 0)
      return "gone";
    platform::TMemoryStream stream;
    EXPECT_EQ(fBlobs->ReadBlob(fTransaction, 0, aBlobNr, length, {}, &stream), 0);
    return std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
  }

  // The transaction and the BLOB engine are borrowed; only the handler is owned here.
  TqvServerTransaction* fTransaction = nullptr;
  TqvBaseBlobEngine* fBlobs = nullptr;
  std::unique_ptr<TqvSimpleBitArrayStorageHandlerTableEngine> fHandler;
};

// A BLOB starts with the number of set bits in four bytes, lowest first. Bit n follows in byte 4 +
// n / 8 with the mask 1 << (n % 8). Bit 17 thus lands in byte 6 as 0x02, which makes that BLOB 7
// bytes long.
TEST_F(BitArrayStorageTest, BlobsGrowAndShrinkByteForByte)
{
  TqvBlobNr first = fHandler->CreateBitArray(fTransaction, 0);
  EXPECT_EQ(Read(first), Bytes({1, 0, 0, 0, 0x01}));
  TqvBlobNr second = fHandler->CreateBitArray(fTransaction, 17);
  EXPECT_EQ(Read(second), Bytes({1, 0, 0, 0, 0, 0, 0x02}));
  // Bit 9 lies in the second bit byte, so the BLOB grows from 5 to 6 bytes and the count rises to
  // 2.
  fHandler->AddBit(fTransaction, 9, first);
  EXPECT_EQ(Read(first), Bytes({2, 0, 0, 0, 0x01, 0x02}));
  // Bit 3 fits into the existing first byte: 0x01 | 0x08 = 0x09.
  fHandler->AddBit(fTransaction, 3, first);
  EXPECT_EQ(Read(first), Bytes({3, 0, 0, 0, 0x09, 0x02}));
  EXPECT_FALSE(fHandler->RemoveBit(fTransaction, 9, first));
  EXPECT_EQ(Read(first), Bytes({2, 0, 0, 0, 0x09, 0x00})) << "never shortened";
  EXPECT_FALSE(fHandler->RemoveBit(fTransaction, 0, first));
  // RemoveBit returns true when it took the last bit; the BLOB is then deleted, and its number
  // must not be used again.
  EXPECT_TRUE(fHandler->RemoveBit(fTransaction, 3, first));
  EXPECT_EQ(Read(first), "gone");
  EXPECT_EQ(Read(second), Bytes({1, 0, 0, 0, 0, 0, 0x02}));

  // The last bit a token index sets: a BLOB of 65,540 bytes.
  TqvBlobNr last = fHandler->CreateBitArray(fTransaction, 0x7FFFF);
  const std::string bytes = Read(last);
  ASSERT_EQ(bytes.size(), 65540u);
  EXPECT_EQ(uint8_t(bytes.back()), 0x80);
  EXPECT_EQ(bytes.substr(0, 4), Bytes({1, 0, 0, 0}));
  fHandler->AddBit(fTransaction, 0, last);
  EXPECT_EQ(Read(last).substr(0, 5), Bytes({2, 0, 0, 0, 1}));
}

// Adding a set bit or removing a clear one (the count-1 case included)
// fails with 9729 and changes nothing.
TEST_F(BitArrayStorageTest, InconsistentChangesFailWithNothingChanged)
{
  // The first BLOB holds only bit 4, the second bits 1 and 12 in six bytes. Removing bit 5 from
  // the first would wrongly delete it if the handler looked at the count alone, and bit 800 would
  // need byte 104 of the second.
  TqvBlobNr single = fHandler->CreateBitArray(fTransaction, 4);
  TqvBlobNr pair = fHandler->CreateBitArray(fTransaction, 1);
  fHandler->AddBit(fTransaction, 12, pair);
  const std::string singleBytes = Read(single);
  const std::string pairBytes = Read(pair);
  struct TCase {
    const char* Name;
    std::function<void()> Action;
  };
  const TCase cases[] = {
      {"add a set bit", [&] { fHandler->AddBit(fTransaction, 4, single); }},
      {"remove a clear bit with count 1", [&] { fHandler->RemoveBit(fTransaction, 5, single); }},
      {"remove a clear bit", [&] { fHandler->RemoveBit(fTransaction, 2, pair); }},
      {"remove past the end", [&] { fHandler->RemoveBit(fTransaction, 800, pair); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CodeOf(c.Action), qvErrKeyViol);
    // Both BLOBs are compared after each case, so a failed change can't have touched the other one
    // either.
    EXPECT_EQ(Read(single), singleBytes);
    EXPECT_EQ(Read(pair), pairBytes);
  }
}

TEST(FulltextSinksTest, TheSinksTakeExactlyTheirSize)
{
  TqvCountStream count;
  // Lowest byte first, as the count is stored in the BLOB, so these four bytes read as 0x12345678.
  const uint8_t four[4] = {0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(count.Write(four, 4), 4);
  EXPECT_EQ(count.GetCount(), 0x12345678u);
  // Any exception passes here, since CodeOf gives a nonzero code for foreign ones too.
  EXPECT_NE(CodeOf([&] { count.Write(four, 3); }), 0);
  TqvCurrentByteStream byte;
  EXPECT_EQ(byte.Write(four + 2, 1), 1);
  EXPECT_EQ(byte.GetByte(), 0x34);
  EXPECT_NE(CodeOf([&] { byte.Write(four, 2); }), 0);
}

}  // namespace
}  // namespace qvsrFulltextTableEngine_test
}  // namespace quill::test
