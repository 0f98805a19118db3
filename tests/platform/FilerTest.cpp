/*
 * Checks the tagged binary format that TWriter puts into a stream and TReader takes out again,
 * mainly against literal byte strings. Written collects what a writer produces and Load prepares a
 * stream for a reader. Both classes buffer: the stream is complete only once the writer is flushed
 * or destroyed, and a reader may have taken more from the stream than it has handed out. The form
 * of a string also depends on the system code page, a shared setting that CodePageScope holds for
 * one block.
 */
#include "platform/Filer.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/CodePages.h"

namespace quill::platform {
namespace Filer_test {
namespace {

// Takes the length from Size, so zero bytes within the data are kept.
std::string Contents(TMemoryStream& aStream)
{
  return std::string(reinterpret_cast<const char*>(aStream.Memory()), static_cast<size_t>(aStream.Size()));
}

// The bytes a writer puts into a stream.
std::string Written(const std::function<void(TWriter&)>& aWrite)
{
  TMemoryStream stream;
  {
    // The inner block destroys the writer, which sends its buffered rest to the stream. Without
    // it, short values would be missing from the result.
    TWriter writer(&stream, 4096);
    aWrite(writer);
  }
  return Contents(stream);
}

// Rewinds after writing, because a reader starts at the stream's current position.
void Load(TMemoryStream& aStream, const std::string& aBytes)
{
  aStream.Clear();
  aStream.WriteBuffer(aBytes.data(), static_cast<int32_t>(aBytes.size()));
  aStream.SetPosition(0);
}

// Pins the system code page for one test.
class CodePageScope {
 public:
  // The old page is saved before the body replaces it, and the destructor restores it even when a
  // failed assertion leaves the test early.
  explicit CodePageScope(uint32_t aCodePage) : fSaved(GetACP()) { EXPECT_TRUE(SetSystemCodePage(aCodePage)); }
  ~CodePageScope() { SetSystemCodePage(fSaved); }

 private:
  uint32_t fSaved;
};

// Low byte first: 300 is 0x12C and gives 2C 01 00 00.
std::string Le32(uint32_t v)
{
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

TEST(FilerTest, IntegersTakeTheSmallestTag)
{
  struct Case {
    int64_t Value;
    std::string Bytes;
  };
  // Tags 02, 03, 04 and 13 are followed by 1, 2, 4 and 8 bytes, low byte first. 70000 is 0x11170,
  // too large for two bytes, so it becomes 04 70 11 01 00. The rows sit on both sides of each
  // width limit. Literals with a zero byte need an explicit length, or the string would end there.
  const Case cases[] = {
      {0, std::string("\x02\x00", 2)},
      {127, "\x02\x7F"},
      {-128, "\x02\x80"},
      {128, std::string("\x03\x80\x00", 3)},
      {-129, "\x03\x7F\xFF"},
      {32767, "\x03\xFF\x7F"},
      {-32768, std::string("\x03\x00\x80", 3)},
      {32768, std::string("\x04\x00\x80\x00\x00", 5)},
      {-32769, "\x04\xFF\x7F\xFF\xFF"},
      {70000, std::string("\x04\x70\x11\x01\x00", 5)},
      {INT32_MAX, "\x04\xFF\xFF\xFF\x7F"},
      {INT32_MIN, std::string("\x04\x00\x00\x00\x80", 5)},
      {int64_t{INT32_MAX} + 1, std::string("\x13\x00\x00\x00\x80\x00\x00\x00\x00", 9)},
      {int64_t{INT32_MIN} - 1, "\x13\xFF\xFF\xFF\x7F\xFF\xFF\xFF\xFF"},
      {INT64_MIN, std::string("\x13\x00\x00\x00\x00\x00\x00\x00\x80", 9)},
  };
  for (const Case& c : cases) {
    std::string bytes = Written([&](TWriter& w) { w.WriteInteger(c.Value); });
    EXPECT_EQ(bytes, c.Bytes) << c.Value;
    if (c.Value >= INT32_MIN && c.Value <= INT32_MAX) {
      EXPECT_EQ(Written([&](TWriter& w) { w.WriteInteger(static_cast<int32_t>(c.Value)); }), c.Bytes);
    }

    TMemoryStream stream;
    Load(stream, bytes);
    TReader reader(&stream, 4096);
    EXPECT_EQ(reader.ReadInt64(), c.Value);
    // ReadInteger is tried only with values that fit 32 bits, and on a fresh reader, as the first
    // one has consumed the value.
    if (c.Value >= INT32_MIN && c.Value <= INT32_MAX) {
      Load(stream, bytes);
      TReader again(&stream, 4096);
      EXPECT_EQ(again.ReadInteger(), c.Value);
    }
  }
}

TEST(FilerTest, BooleansIdentifiersAndListMarkers)
{
  std::string bytes = Written([](TWriter& w) {
    w.WriteBoolean(false);
    w.WriteBoolean(true);
    w.WriteIdent(u"QuillDB");
    w.WriteIdent(u"fALSE");
    w.WriteIdent(u"TRUE");
    w.WriteIdent(u"null");
    w.WriteIdent(u"NIL");
    w.WriteListBegin();
    w.WriteListEnd();
  });
  // The four constant names match in any case and shrink to one tag without text, so reading them
  // back gives the standard spelling and not the one written. The byte 00 stands for Null as well
  // as for the end of a list; the method that reads it decides.
  EXPECT_EQ(bytes, std::string("\x08\x09\x07\x07QuillDB\x08\x09\x00\x0D\x01\x00", 17));

  TMemoryStream stream;
  Load(stream, bytes);
  TReader r(&stream, 4096);
  EXPECT_FALSE(r.ReadBoolean());
  EXPECT_TRUE(r.ReadBoolean());
  EXPECT_EQ(r.ReadIdent(), u"QuillDB");
  EXPECT_EQ(r.ReadIdent(), u"False");
  EXPECT_EQ(r.ReadIdent(), u"True");
  EXPECT_EQ(r.ReadIdent(), u"Null");
  EXPECT_EQ(r.ReadIdent(), u"nil");
  r.ReadListBegin();
  EXPECT_TRUE(r.EndOfList());
  r.ReadListEnd();
}

TEST(FilerTest, ReadersTakeLooseTagsForBooleansAndIdentifiers)
{
  TMemoryStream stream;
  // Any tag but vaTrue reads as False; identifiers look at the low 7 bits.
  Load(stream, std::string("\x02\x09\x87\x02id\x88", 7));
  TReader r(&stream, 4096);
  // Takes only the tag 02 and no value byte, which leaves 09 as the next tag. Later 0x87 & 0x7F is
  // 07, an identifier with length 2, and 0x88 becomes 08, the constant False.
  EXPECT_FALSE(r.ReadBoolean());
  EXPECT_EQ(r.NextValue(), vaTrue);
  EXPECT_TRUE(r.ReadBoolean());
  EXPECT_EQ(r.ReadIdent(), u"id");
  EXPECT_EQ(r.ReadIdent(), u"False");
}

TEST(FilerTest, LongIdentifiersAreCutAtAWholeCharacter)
{
  std::u16string ascii(300, u'a');
  std::string bytes = Written([&](TWriter& w) { w.WriteIdent(ascii); });
  // The length is a single byte, so 255 is the most it can hold.
  EXPECT_EQ(bytes, "\x07\xFF" + std::string(255, 'a'));
  // Only the first 255 characters count: what follows them is cut.
  bytes = Written([&](TWriter& w) { w.WriteIdent(std::u16string(255, u'b') + u"\u00E4"); });
  EXPECT_EQ(bytes, "\x07\xFF" + std::string(255, 'b'));

  // 127 two-byte characters take 254 bytes; the next one would straddle 255.
  std::u16string wide = std::u16string(127, u'\u00E4') + u"\u00E4z";
  // The text stops at the first character that does not fit: the z is dropped too, although its
  // one byte would still fit after the 254.
  bytes = Written([&](TWriter& w) { w.WriteIdent(wide); });
  ASSERT_EQ(bytes.size(), 2u + 254u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 254);
  TMemoryStream stream;
  Load(stream, bytes);
  TReader r(&stream, 4096);
  EXPECT_EQ(r.ReadIdent(), std::u16string(127, u'\u00E4'));
}

TEST(FilerTest, StringsTakeTheFormTheCodePageAllows)
{
  struct Case {
    uint32_t CodePage;
    std::u16string Text;
    std::string Bytes;
  };
  const std::u16string longText(300, u'x');
  // With 1252 or 1251, ASCII text takes tag 06 with a one-byte length up to 255 characters, and 0C
  // with a four-byte length beyond. Other text takes the shorter of 12, which counts UTF-16 units,
  // and 14, which counts UTF-8 bytes; on a tie 12 wins. So U+00E4 alone (2 bytes either way) is
  // wide, while U+00E4 with "bc" needs 6 bytes wide but 4 in UTF-8. With 65001 the ASCII rows
  // follow this second rule as well, and empty text is a tie at zero.
  const Case cases[] = {
      {1252, u"", std::string("\x12\x00\x00\x00\x00", 5)},
      {1252, u"abc", "\x06\x03" "abc"},
      {1252, longText, "\x0C" + Le32(300) + std::string(300, 'x')},
      {1252, std::u16string(255, u'x'), "\x06\xFF" + std::string(255, 'x')},
      {1252, u"\u00E4", "\x12" + Le32(1) + std::string("\xE4\x00", 2)},
      {1252, u"\u00E4bc", "\x14" + Le32(4) + "\xC3\xA4" "bc"},
      {1252, u"\u20AC", "\x12" + Le32(1) + "\xAC\x20"},
      {1252, u"\U0001F600", "\x12" + Le32(2) + std::string("\x3D\xD8\x00\xDE", 4)},
      {1252, std::u16string(u"a\tb\x7F\0c", 6), std::string("\x06\x06" "a\tb\x7F\0c", 8)},
      {1252, longText + u"\u00E4", "\x14" + Le32(302) + std::string(300, 'x') + "\xC3\xA4"},
      {1251, u"abc", "\x06\x03" "abc"},
      {65001, u"", std::string("\x12\x00\x00\x00\x00", 5)},
      {65001, u"abc", "\x14" + Le32(3) + "abc"},
      {65001, longText, "\x14" + Le32(300) + std::string(300, 'x')},
      {65001, u"\u00E4", "\x12" + Le32(1) + std::string("\xE4\x00", 2)},
      {65001, u"\u00E4bc", "\x14" + Le32(4) + "\xC3\xA4" "bc"},
  };
  for (const Case& c : cases) {
    // Must cover the read as well, since tags 06 and 0C are decoded in the system code page.
    CodePageScope scope(c.CodePage);
    std::string bytes = Written([&](TWriter& w) { w.WriteString(c.Text); });
    EXPECT_EQ(bytes, c.Bytes) << c.CodePage << " " << Utf16ToUtf8(c.Text);
    TMemoryStream stream;
    Load(stream, bytes);
    TReader r(&stream, 4096);
    EXPECT_EQ(r.ReadString(), c.Text);
  }
}

TEST(FilerTest, AsciiBytesAreWrittenAsTheirText)
{
  const std::string texts[] = {"", "abc", "TqvFieldDescriptor", std::string(255, 'x'), std::string(300, 'x')};
  for (uint32_t codePage : {1252u, 1251u, 65001u}) {
    CodePageScope scope(codePage);
    for (const std::string& text : texts) {
      // Widening byte by byte is correct only because the texts are pure ASCII.
      const std::u16string wide(text.begin(), text.end());
      EXPECT_EQ(Written([&](TWriter& w) { w.WriteAsciiString(text); }),
                Written([&](TWriter& w) { w.WriteString(wide); }))
          << codePage << " " << text.size();
    }
  }
}

// The bytes do not depend on the buffer: values that fill it to the last
// byte, spill over it or are longer than it come out as through a large one.
TEST(FilerTest, SmallBuffersWriteTheSameBytes)
{
  CodePageScope scope(1252);
  const std::u16string ascii(300, u'x');
  const auto write = [&](TWriter& w) {
    for (int i = 0; i < 3; ++i) {
      // Gives 0, 40000 and 80000, so both the one-byte and the four-byte form occur.
      w.WriteInteger(i * 40000);
      w.WriteString(u"Name");
      w.WriteString(ascii.substr(0, size_t(7 + 97 * i)));
      w.WriteIdent(u"FieldsDescriptor");
      w.WriteAsciiString("TqvFieldDescriptor");
      w.WriteString(u"\u00E4\u20AC");
      w.WriteWideString(u"ab");
      w.WriteBoolean(i == 1);
      const char raw[] = "0123456789";
      w.Write(raw, 1 + 4 * i);
      // Nothing to write: no bytes and no pointer to read them from.
      w.Write(nullptr, 0);
      // Unlike the empty Write, an empty string is still a value and adds its tag and a zero
      // count.
      w.WriteString(std::u16string_view());
    }
  };
  TMemoryStream reference;
  {
    TWriter writer(&reference, 4096);
    write(writer);
  }
  // Sizes 1 to 3 are below the five bytes of a tag with its count, so even that header cannot fit
  // whole.
  for (int32_t size : {1, 2, 3, 8, 255}) {
    TMemoryStream stream;
    {
      TWriter writer(&stream, size);
      write(writer);
    }
    EXPECT_EQ(Contents(stream), Contents(reference)) << size;
  }
}

// Text is read alike whether it lies whole in the reader's buffer or runs
// over its end, ASCII or not.
TEST(FilerTest, SmallBuffersReadTheSameText)
{
  CodePageScope scope(1252);
  const std::u16string texts[] = {u"Name", std::u16string(300, u'x'), u"TqvFieldDescriptor", u"a\u00E4b",
                                  std::u16string(200, u'y') + u"\u20AC", u"", u"\u00FC"};
  const std::string bytes = Written([&](TWriter& w) {
    for (const std::u16string& text : texts)
      w.WriteString(text);
    // A marker after the texts: it reads as 7 only if the last string ended at exactly the right
    // byte.
    w.WriteInteger(7);
  });
  for (int32_t size : {1, 2, 3, 8, 255, 4096}) {
    TMemoryStream stream;
    Load(stream, bytes);
    TReader r(&stream, size);
    for (const std::u16string& text : texts)
      EXPECT_EQ(r.ReadString(), text) << size << " " << Utf16ToUtf8(text);
    EXPECT_EQ(r.ReadInteger(), 7) << size;
  }
}

TEST(FilerTest, AnsiStringsAreReadInTheSystemCodePage)
{
  TMemoryStream stream;
  // One string in the short form and one in the long form. The same bytes E4 80 mean different
  // characters in each page, so a reader that ignored the setting would fail one of the two
  // blocks.
  const std::string bytes = "\x06\x02\xE4\x80" "\x0C" + Le32(1) + "\xFC";
  {
    CodePageScope scope(1252);
    Load(stream, bytes);
    TReader r(&stream, 4096);
    EXPECT_EQ(r.ReadString(), u"\u00E4\u20AC");
    EXPECT_EQ(r.ReadString(), u"\u00FC");
  }
  {
    CodePageScope scope(1251);
    Load(stream, bytes);
    TReader r(&stream, 4096);
    EXPECT_EQ(r.ReadString(), u"\u0434\u0402");
  }
}

TEST(FilerTest, WideStringsAreAlwaysTaggedWide)
{
  // WriteString would choose a shorter form for this ASCII text. The count is 2 characters, not 4
  // bytes.
  std::string bytes = Written([](TWriter& w) { w.WriteWideString(u"ab"); });
  EXPECT_EQ(bytes, "\x12" + Le32(2) + std::string("a\0b\0", 4));
}

TEST(FilerTest, AValueOfTheWrongKindIsARefusal)
{
  const std::string intValue("\x02\x05", 2);
  const std::string strValue("\x06\x01x", 3);
  struct Case {
    const char* Name;
    std::string Bytes;
    std::function<void(TReader&)> Read;
  };
  // Each row offers a tag or count that the called method must refuse. FF FF FF FF is the count
  // -1. The data is present in these rows, so the message differs from the one for a stream that
  // ends too early.
  const Case cases[] = {
      {"integer from a string", strValue, [](TReader& r) { r.ReadInteger(); }},
      {"int64 from a string", strValue, [](TReader& r) { r.ReadInt64(); }},
      {"string from an integer", intValue, [](TReader& r) { r.ReadString(); }},
      {"identifier from an integer", intValue, [](TReader& r) { r.ReadIdent(); }},
      {"identifier from a string", strValue, [](TReader& r) { r.ReadIdent(); }},
      {"list begin from an integer", intValue, [](TReader& r) { r.ReadListBegin(); }},
      {"list end from a list begin", "\x01", [](TReader& r) { r.ReadListEnd(); }},
      {"negative wide count", "\x12\xFF\xFF\xFF\xFF", [](TReader& r) { r.ReadString(); }},
      {"unknown tag skipped", "\x16", [](TReader& r) { r.SkipValue(); }},
  };
  for (const Case& c : cases) {
    TMemoryStream stream;
    Load(stream, c.Bytes);
    TReader r(&stream, 4096);
    try {
      c.Read(r);
      // Reached only when the read did not throw.
      ADD_FAILURE() << c.Name << ": accepted";
    } catch (const EReadError& e) {
      EXPECT_EQ(e.Message(), u"Ung\u00FCltiger Eigenschaftswert") << c.Name;
    }
  }
}

TEST(FilerTest, ReadingPastTheEndIsAReadError)
{
  // The counts 0x7FFFFFFF and 0x40000000 promise far more than the two or three bytes that follow,
  // and the reader must report the missing data. In the last row each 01 opens another list, so
  // SkipValue goes 100000 levels down before the data ends.
  const std::string cases[] = {
      "",                               // no tag at all
      "\x04\x01\x02",                   // integer cut short
      "\x12\xFF\xFF\xFF\x7F" "ab",      // a huge count over a short stream
      "\x14\x00\x00\x00\x40" "abc",     // the same for UTF-8
      std::string(100000, '\x01'),      // lists nested deeper than the data
  };
  for (const std::string& bytes : cases) {
    TMemoryStream stream;
    Load(stream, bytes);
    TReader r(&stream, 4096);
    try {
      if (!bytes.empty() && bytes[0] == '\x01')
        r.SkipValue();
      else if (!bytes.empty() && bytes[0] == '\x04')
        r.ReadInteger();
      else
        r.ReadString();
      ADD_FAILURE() << "read beyond the end: " << bytes.size();
    } catch (const EReadError& e) {
      EXPECT_EQ(e.Message(), u"Fehler beim Lesen des Streams") << bytes.size();
    }
  }
}

TEST(FilerTest, NextValuePeeksWithoutConsuming)
{
  TMemoryStream stream;
  Load(stream, std::string("\x01\x02\x07\x00\x09", 5));
  TReader r(&stream, 2);  // a buffer smaller than the values around it
  EXPECT_EQ(r.NextValue(), vaList);
  EXPECT_EQ(r.NextValue(), vaList);
  // Position counts the bytes handed out, not those already fetched into the buffer.
  EXPECT_EQ(r.Position(), 0);
  r.ReadListBegin();
  EXPECT_FALSE(r.EndOfList());
  EXPECT_EQ(r.ReadInteger(), 7);
  EXPECT_TRUE(r.EndOfList());
  // Consumes the 00 that EndOfList only looked at. That makes 1 + 2 + 1 = 4 bytes, the position
  // checked below.
  EXPECT_EQ(r.ReadValue(), vaNull);
  EXPECT_EQ(r.NextValue(), vaTrue);
  EXPECT_EQ(r.Position(), 4);
}

TEST(FilerTest, SkipValuePassesOverEveryKind)
{
  std::string values;
  values += "\x05" + std::string(10, '\x11');                           // extended
  values += "\x0F" + std::string(4, '\x11');                            // single
  values += "\x10" + std::string(8, '\x11');                            // currency
  values += "\x11" + std::string(8, '\x11');                            // date
  values += "\x15" + std::string(8, '\x11');                            // double
  values += "\x0A" + Le32(3) + "bin";                                  // binary
  // Names with a length byte each, closed by a zero length.
  values += std::string("\x0B\x01" "a\x02" "bc\x00", 7);               // set
  // After 0E, 02 01 is the order and 01 00 the empty item. The next 01 opens an item with the
  // property "name" holding the string "x"; the first 00 ends that item, the second the
  // collection.
  values += std::string("\x0E\x02\x01\x01\x00\x01\x04" "name\x06\x01x\x00\x00", 16);
  // ^ collection: item with order 1 and no properties, item with one property
  values += std::string("\x01\x01\x02\x05\x00\x14", 6) + Le32(1) + "u" + std::string("\x00", 1);  // nested lists
  values += "\x12" + Le32(1) + std::string("w\0", 2);                  // wide string
  values += "\x13" + std::string(8, '\x11');                            // int64
  values += "\x07\x02id";                                              // identifier
  values += "\x09";                                                    // the value after them
  TMemoryStream stream;
  Load(stream, values);
  TReader r(&stream, 16);
  // One call for each of the 12 values before the final 09, so a value added above needs a higher
  // count. A skip of the wrong length would leave the reader off the 09.
  for (int i = 0; i < 12; ++i)
    r.SkipValue();
  EXPECT_EQ(r.ReadValue(), vaTrue);
}

TEST(FilerTest, WriterBuffersAndReaderGivesUnreadBytesBack)
{
  TMemoryStream stream;
  {
    TWriter w(&stream, 8);
    w.WriteInteger(1);
    w.WriteIdent(u"abc");
    EXPECT_EQ(stream.Size(), 0);  // still in the buffer
    // 02 01 and 07 03 "abc" are 2 + 5 bytes, one less than the buffer holds.
    EXPECT_EQ(w.Position(), 7);
    const char raw[20] = "0123456789012345678";
    w.Write(raw, 19);
    // Only a lower bound, as how much of the rest stays buffered is left open until the flush
    // brings it to 7 + 19 = 26.
    EXPECT_GE(stream.Size(), 8);
    w.FlushBuffer();
    EXPECT_EQ(stream.Size(), 26);
    w.WriteBoolean(true);
  }
  EXPECT_EQ(stream.Size(), 27);  // the rest went out with the writer

  stream.SetPosition(0);
  {
    TReader r(&stream, 4096);
    EXPECT_EQ(r.ReadInteger(), 1);
    EXPECT_EQ(r.ReadIdent(), u"abc");
    char raw[19];
    r.Read(raw, 19);
    EXPECT_EQ(std::string(raw, 19), "0123456789012345678");
    EXPECT_EQ(stream.Position(), 27);  // the reader has buffered everything
  }
  // The destructor moves the stream back over the one unread byte, the Boolean, so whoever uses
  // the stream next continues there.
  EXPECT_EQ(stream.Position(), 26);  // and gave back what it did not read
}

}  // namespace
}  // namespace Filer_test
}  // namespace quill::platform
