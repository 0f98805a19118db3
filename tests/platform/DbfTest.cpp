/*
 * Writes dBase IV and Visual FoxPro tables with TDbfTable and reads them back, both with the class
 * itself and with an independent Python reader. WriteTable makes the shared table, and
 * ExpectTableValues checks what should survive of it. A new table takes its path, name, level and
 * field definitions before CreateTable; records then go through Open, Append, the field setters
 * and Post. Further tests patch the bytes of written files, or build a dBase 7 file by hand, to
 * reach deleted records, damage and a level that cannot be written.
 */
#include "platform/Dbf.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "tests/support/TestSupport.h"

namespace quill::platform {
namespace Dbf_test {
namespace {

using Type = TDbfFieldType;

std::string ReadFile(const std::filesystem::path& aPath)
{
  // Binary mode keeps the bytes as they are, so offsets into the file hold.
  std::ifstream file(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& aPath, const std::string& aBytes)
{
  std::ofstream file(aPath, std::ios::binary | std::ios::trunc);
  file.write(aBytes.data(), static_cast<std::streamsize>(aBytes.size()));
}

// What the independent reader (python3-dbfread) finds in a table.
std::string ReadWithDbfread(const std::filesystem::path& aFile)
{
  // PYTHONIOENCODING makes umlauts arrive as UTF-8, matching the literals in the tests. Standard
  // error joins the output, so a Python failure shows up in the failed comparison. The quotes keep
  // a path with blanks in one piece.
  std::string command = "PYTHONIOENCODING=utf-8 /usr/bin/python3 " QUILL_PLATFORM_TEST_DIR "/dbf/read_dbf.py '" +
                        aFile.string() + "' 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return "popen failed";
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  pclose(pipe);
  return out;
}

class DbfTest : public test::TempDirTest {
 protected:
  // A table of the task export's kinds of fields with two records: one full
  // (a 38-character key, umlauts, a two-line memo, a date with a time) and
  // one with blank dates, no memo and a character that code page 1252 lacks.
  void WriteTable(const std::u16string& aName, int32_t aLevel)
  {
    TDbfTable table;
    table.SetFilePath(Utf8ToUtf16(TempDir().string()));
    table.SetTableName(aName);
    // The level selects the file format: 4 is dBase IV with its memos in a .dbt file, 25 is Visual
    // FoxPro with an .fpt file.
    table.SetTableLevel(aLevel);
    // Key gets 30 places for a 38-character value and Short gets 4 for a five-letter word, so both
    // are cut. Length 0 leaves the width to the type: at level 4 a date takes 8 bytes and an
    // integer 11.
    table.AddFieldDef(u"Key", Type::dftString, 30, true);
    table.AddFieldDef(u"Subject", Type::dftString, 80, true);
    // CreationDa has ten characters, the longest name that level 4 accepts; eleven are refused
    // further down.
    table.AddFieldDef(u"CreationDa", Type::dftDateTime, 0, true);
    table.AddFieldDef(u"Status", Type::dftInteger, 0, true);
    table.AddFieldDef(u"Complete", Type::dftBoolean, 0, true);
    table.AddFieldDef(u"Short", Type::dftString, 4, true);
    table.AddFieldDef(u"Details", Type::dftMemo, 0, true);
    table.CreateTable();
    table.Open();
    table.Append();
    table.FieldByName(u"Key").SetAsString(u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
    table.FieldByName(u"SUBJECT").SetAsString(u"Gr\u00FC\u00DFe an J\u00FCrgen");
    table.FieldByName(u"CreationDa").SetAsDateTime(EncodeDate(2026, 12, 12) + EncodeTime(14, 30, 0, 0));
    table.FieldByName(u"Status").SetAsInteger(2);
    table.FieldByName(u"Complete").SetAsBoolean(true);
    table.FieldByName(u"Short").SetAsString(u"\u00C4pfel");
    table.FieldByName(u"Details").SetAsString(u"Zeile eins\r\nZeile \u00E4\u00F6\u00FC");
    table.Post();
    // CreationDa, Short and Details are left unset here and must read back as null or empty.
    table.Append();
    table.FieldByName(u"Key").SetAsString(u"k2");
    table.FieldByName(u"Subject").SetAsString(u"\u03A9 und \U0001F600");
    table.FieldByName(u"Status").SetAsInteger(-7);
    table.FieldByName(u"Complete").SetAsBoolean(false);
    table.Post();
    table.Close();
  }

  std::filesystem::path Path(const char* aName) const { return TempDir() / aName; }
};

// What our reader gives back for the table of WriteTable, at any level.
void ExpectTableValues(TDbfTable& aTable, bool aWithTime)
{
  // The counts come first because a fatal failure leaves the function before records and fields
  // that may not exist are read.
  ASSERT_EQ(aTable.RecordCount(), 2);
  ASSERT_EQ(aTable.FieldCount(), 7);
  aTable.First();
  ASSERT_FALSE(aTable.Eof());
  EXPECT_EQ(aTable.FieldByName(u"key").AsString(), u"{0F1E2D3C-4B5A-6978-8796-A5B4C");
  EXPECT_EQ(aTable.FieldByName(u"Subject").AsString(), u"Gr\u00FC\u00DFe an J\u00FCrgen");
  // A level 4 date field stores 20261212 and nothing more; level 25 keeps the 14:30 as well.
  TDateTime expected = EncodeDate(2026, 12, 12) + (aWithTime ? EncodeTime(14, 30, 0, 0) : 0);
  EXPECT_DOUBLE_EQ(aTable.FieldByName(u"CreationDa").AsDateTime(), expected);
  EXPECT_EQ(aTable.FieldByName(u"Status").AsInteger(), 2);
  EXPECT_TRUE(aTable.FieldByName(u"Complete").AsBoolean());
  EXPECT_EQ(aTable.FieldByName(u"Short").AsString(), u"\u00C4pfe");
  EXPECT_EQ(aTable.FieldByName(u"Details").AsString(), u"Zeile eins\r\nZeile \u00E4\u00F6\u00FC");
  aTable.Next();
  ASSERT_FALSE(aTable.Eof());
  EXPECT_EQ(aTable.RecNo(), 2);
  // One "?" per character the code page lacks, a surrogate pair included.
  EXPECT_EQ(aTable.FieldByName(u"Subject").AsString(), u"? und ?");
  // A blank date is null, and reading it anyway gives 0 rather than an error.
  EXPECT_TRUE(aTable.FieldByName(u"CreationDa").IsNull());
  EXPECT_EQ(aTable.FieldByName(u"CreationDa").AsDateTime(), 0);
  EXPECT_EQ(aTable.FieldByName(u"Status").AsInteger(), -7);
  EXPECT_FALSE(aTable.FieldByName(u"Complete").AsBoolean());
  EXPECT_TRUE(aTable.FieldByName(u"Details").IsNull());
  EXPECT_EQ(aTable.FieldByName(u"Details").AsString(), u"");
  // Eof becomes true on moving past the last record, not on reaching it.
  aTable.Next();
  EXPECT_TRUE(aTable.Eof());
}

TEST_F(DbfTest, DBaseIVTableReadsBackAndIsReadByDbfread)
{
  WriteTable(u"aufgaben", 4);
  TDbfTable table;
  // The name may carry the whole path and the extension, without SetFilePath.
  table.SetTableName(Utf8ToUtf16(Path("aufgaben.dbf").string()));
  table.Open();
  // No level was set on this object, so the 4 comes from the file.
  EXPECT_EQ(table.TableLevel(), 4);
  ExpectTableValues(table, false);
  EXPECT_EQ(table.FieldByName(u"Status").NativeType(), 'N');
  table.Close();

  // Version 0x8b marks dBase IV with a memo file. The Python reader sees the same cut texts and
  // question marks, so they are in the file and do not arise when our own class reads it.
  EXPECT_EQ(ReadWithDbfread(Path("aufgaben.dbf")),
            "version 0x8b\n"
            "field Key C 30 0\n"
            "field Subject C 80 0\n"
            "field CreationDa D 8 0\n"
            "field Status N 11 0\n"
            "field Complete L 1 0\n"
            "field Short C 4 0\n"
            "field Details M 10 0\n"
            "record '{0F1E2D3C-4B5A-6978-8796-A5B4C' | 'Grüße an Jürgen' | datetime.date(2026, 12, 12) | 2 | True"
            " | 'Äpfe' | 'Zeile eins\\r\\nZeile äöü'\n"
            "record 'k2' | '? und ?' | None | -7 | False | '' | None\n");
  std::string bytes = ReadFile(Path("aufgaben.dbf"));
  EXPECT_EQ(static_cast<uint8_t>(bytes[29]), 0x03);  // language driver of code page 1252
  // The end-of-file mark that follows the last record.
  EXPECT_EQ(bytes.back(), '\x1A');
}

TEST_F(DbfTest, VisualFoxProTableReadsBackAndIsReadByDbfread)
{
  // A name that already ends in .dbf must not get the extension twice.
  WriteTable(u"aufgaben.dbf", 25);
  TDbfTable table;
  table.SetFilePath(Utf8ToUtf16(TempDir().string()));
  table.SetTableName(u"aufgaben.dbf");
  table.Open();
  EXPECT_EQ(table.TableLevel(), 25);
  ExpectTableValues(table, true);
  for (int32_t i = 0; i < table.FieldCount(); ++i)
    EXPECT_TRUE(table.Fields(i).Required()) << i;  // not nullable
  table.Close();

  EXPECT_TRUE(std::filesystem::exists(Path("aufgaben.fpt")));
  // Status is a 4-byte binary integer here and the memo pointer takes 4 bytes, against 11 and 10
  // characters of text at level 4.
  EXPECT_EQ(ReadWithDbfread(Path("aufgaben.dbf")),
            "version 0x30\n"
            "field Key C 30 0\n"
            "field Subject C 80 0\n"
            "field CreationDa T 8 0\n"
            "field Status I 4 0\n"
            "field Complete L 1 0\n"
            "field Short C 4 0\n"
            "field Details M 4 0\n"
            "record '{0F1E2D3C-4B5A-6978-8796-A5B4C' | 'Grüße an Jürgen' | datetime.datetime(2026, 12, 12, 14, 30)"
            " | 2 | True | 'Äpfe' | 'Zeile eins\\r\\nZeile äöü'\n"
            "record 'k2' | '? und ?' | None | -7 | False | '' | None\n");
}

TEST_F(DbfTest, AppendingToAnExistingTableKeepsItsRecordsAndMemos)
{
  WriteTable(u"t", 4);
  TDbfTable table;
  table.SetFilePath(Utf8ToUtf16(TempDir().string()));
  table.SetTableName(u"t");
  table.Open();
  table.Append();
  table.FieldByName(u"Key").SetAsString(u"k3");
  // With its 8-byte header the memo takes 1508 bytes, and two blocks of 512 would hold 1024.
  table.FieldByName(u"Details").SetAsString(std::u16string(1500, u'x'));  // three blocks
  table.Post();
  table.Append();
  table.FieldByName(u"Key").SetAsString(u"verworfen");
  // A cancelled record does not reach the file, so the count below is 3 and not 4.
  table.Cancel();
  table.Close();

  // Reopening makes the checks read what was stored. Open stands on the first record, so the old
  // memo is checked without a call to First.
  table.Open();
  EXPECT_EQ(table.RecordCount(), 3);
  EXPECT_EQ(table.FieldByName(u"Details").AsString(), u"Zeile eins\r\nZeile \u00E4\u00F6\u00FC");
  table.Next();
  table.Next();
  EXPECT_EQ(table.FieldByName(u"Key").AsString(), u"k3");
  EXPECT_EQ(table.FieldByName(u"Details").AsString(), std::u16string(1500, u'x'));
}

TEST_F(DbfTest, DeletedRecordsArePassedOverUnlessShown)
{
  WriteTable(u"t", 25);
  std::string bytes = ReadFile(Path("t.dbf"));
  // Bytes 8 and 9 hold the header length, low byte first. The casts keep a byte above 0x7F from
  // being sign-extended and spoiling the result.
  const size_t header = static_cast<uint8_t>(bytes[8]) | static_cast<uint8_t>(bytes[9]) << 8;
  // A record begins with its deletion flag, a blank for a live record and an asterisk for a
  // deleted one. The data stays in place, which is why it can be shown below.
  bytes[header] = '*';
  WriteFile(Path("t.dbf"), bytes);
  TDbfTable table;
  table.SetTableName(Utf8ToUtf16(Path("t.dbf").string()));
  table.Open();
  // RecordCount still includes the deleted record, although Open has passed over it to k2.
  EXPECT_EQ(table.RecordCount(), 2);
  EXPECT_EQ(table.FieldByName(u"Key").AsString(), u"k2");
  table.Next();
  EXPECT_TRUE(table.Eof());
  table.SetShowDeleted(true);
  // The table is at its end by now, so First goes back to the record that has become visible.
  table.First();
  EXPECT_TRUE(table.Deleted());
  EXPECT_EQ(table.FieldByName(u"Subject").AsString(), u"Gr\u00FC\u00DFe an J\u00FCrgen");
}

TEST_F(DbfTest, RefusesBadDefinitionsAndWrites)
{
  TDbfTable table;
  table.SetFilePath(Utf8ToUtf16(TempDir().string()));
  table.SetTableName(u"bad");
  table.AddFieldDef(u"Zahl", Type::dftInteger);
  table.SetTableLevel(7);
  EXPECT_THROW(table.CreateTable(), EDbfError);  // dBase 7 is read only
  table.SetTableLevel(4);
  table.AddFieldDef(u"ElfZeichen_", Type::dftString, 10);
  EXPECT_THROW(table.CreateTable(), EDbfError);
  // Each bad definition is taken out again so that the next refusal has a single cause; in the end
  // just Zahl is left.
  table.FieldDefs().pop_back();
  table.AddFieldDef(u"Text", Type::dftString, 255);
  EXPECT_THROW(table.CreateTable(), EDbfError);
  table.FieldDefs().pop_back();
  table.CreateTable();
  table.Open();
  EXPECT_THROW(table.FieldByName(u"Fehlt"), EDbfError);
  EXPECT_EQ(table.FindField(u"Fehlt"), nullptr);
  EXPECT_THROW(table.FieldByName(u"Zahl").SetAsInteger(1), EDbfError);  // not appending
  table.Append();
  // A setter must suit the type of the field, even when the text would be a valid number.
  EXPECT_THROW(table.FieldByName(u"Zahl").SetAsString(u"1"), EDbfError);
  EXPECT_THROW(table.FieldByName(u"Zahl").SetAsFloat(1e12), EDbfError);  // 11 digits at most
  // The smallest 32-bit integer, -2147483648, fills the 11 characters of the field exactly. It is
  // written as a difference because 2147483648 does not fit an int.
  table.FieldByName(u"Zahl").SetAsInteger(-2147483647 - 1);
  table.Post();
  EXPECT_EQ(table.FieldByName(u"Zahl").AsInteger(), -2147483647 - 1);
}

// A dBase 7 table made byte by byte: 68 bytes of header, 48-byte field
// descriptors with 32-character names, a big-endian integer with its sign
// bit flipped, and a memo in a ".dbt" of dBase IV blocks.
TEST_F(DbfTest, ReadsAHandMadeDBase7Table)
{
  std::string dbf;
  // Takes ints because values above 0x7F, such as 0x8C, would be a narrowing error in a braced
  // list of signed chars.
  auto bytes = [&](std::initializer_list<int> aBytes) {
    for (int b : aBytes)
      dbf.push_back(static_cast<char>(b));
  };
  auto text = [&](std::string_view aText, size_t aWidth) {
    std::string field(aText);
    field.resize(aWidth, '\0');
    dbf += field;
  };
  // Name 32, type 1, length 1 and 14 zero bytes make the 48.
  auto descriptor = [&](std::string_view aName, char aType, int aLength) {
    text(aName, 32);
    bytes({aType, aLength, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  };
  // The header is 68 + 192 + 1 = 261 bytes, the last being the 0x0D after the descriptors. A
  // record is 43 bytes, the first being its deletion flag.
  const int header = 68 + 4 * 48 + 1, record = 1 + 20 + 8 + 4 + 10;
  // The version, the date with its year counted from 1900 (126 is 2026), a four-byte record count
  // of 1, then the header and record lengths. Numbers have the low byte first, so 261 is written
  // 05 01.
  bytes({0x8C, 126, 12, 12, 1, 0, 0, 0, header & 0xFF, header >> 8, record, 0});
  bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0});  // 29: language driver
  text("DBWINWE0", 32);  // the language driver's name
  bytes({0, 0, 0, 0});
  descriptor("SUBJECT", 'C', 20);
  descriptor("CREATIONDATE", 'D', 8);
  descriptor("STATUS", 'I', 4);
  descriptor("DETAILS", 'M', 10);
  bytes({0x0D});
  // Catches a miscounted byte here, before it turns into a puzzling result from Open.
  ASSERT_EQ(dbf.size(), static_cast<size_t>(header));
  bytes({' '});
  text("Stra\xDF" "e", 20);  // "Straße" in code page 1252
  // Character fields are padded with blanks, not zero bytes. The word takes 6 of the 20 places,
  // which leaves 14 to replace.
  dbf.replace(dbf.size() - 14, 14, std::string(14, ' '));
  dbf += "20261212";
  // In two's complement -3 is FF FF FF FD, and flipping the top bit turns the first byte into 7F.
  bytes({0x7F, 0xFF, 0xFF, 0xFD});  // -3
  // The memo pointer is text, right-aligned in ten places, and names block 1, the one after the
  // memo file's header.
  dbf += "         1";
  bytes({0x1A});
  WriteFile(Path("d7.dbf"), dbf);

  // Block 0 is the header. Its first number is the next free block, 2, as the single memo occupies
  // block 1.
  std::string dbt(512, '\0');
  dbt[0] = 2;
  dbt[20] = 0x00;
  dbt[21] = 0x02;  // blocks of 512 bytes
  // The length 0x0D = 13 counts the 8 bytes of the memo's head and the 5 letters, and 499 zeros
  // fill the block to 512. The explicit 8 is needed because the head contains zero bytes, at which
  // a plain literal would end.
  dbt += std::string("\xFF\xFF\x08\x00\x0D\x00\x00\x00", 8) + "Hallo" + std::string(499, '\0');
  WriteFile(Path("d7.dbt"), dbt);

  TDbfTable table;
  table.SetTableName(Utf8ToUtf16(Path("d7.dbf").string()));
  table.Open();
  EXPECT_EQ(table.TableLevel(), 7);
  ASSERT_EQ(table.FieldCount(), 4);
  EXPECT_EQ(table.Fields(1).FieldName(), u"CREATIONDATE");
  EXPECT_EQ(table.RecordCount(), 1);
  EXPECT_EQ(table.FieldByName(u"subject").AsString(), u"Stra\u00DFe");
  EXPECT_DOUBLE_EQ(table.FieldByName(u"CreationDate").AsDateTime(), EncodeDate(2026, 12, 12));
  EXPECT_EQ(table.FieldByName(u"Status").AsInteger(), -3);
  EXPECT_EQ(table.FieldByName(u"Details").AsString(), u"Hallo");
}

// Every damage is refused with EDbfError: when the table is opened, or when
// the damaged value is read.
TEST_F(DbfTest, DamagedFilesRaiseEDbfError)
{
  WriteTable(u"gut", 4);
  const std::string dbf = ReadFile(Path("gut.dbf"));
  const std::string dbt = ReadFile(Path("gut.dbt"));
  const size_t header = static_cast<uint8_t>(dbf[8]) | static_cast<uint8_t>(dbf[9]) << 8;
  // Skips the deletion flag and the widths of Key, Subject, CreationDa, Status, Complete and
  // Short.
  const size_t detailsAt = header + 1 + 30 + 80 + 8 + 11 + 1 + 4;  // first record's memo pointer
  struct Case {
    const char* Name;
    std::function<void(std::string&, std::string&)> Damage;
    // False if Open itself must fail, true if Open succeeds and the error comes with the value.
    bool OnRead;
  };
  // Byte 5 is the second byte of the record count, so 2 becomes 0x1002 = 4098. Byte 9 is the high
  // byte of the header length, byte 10 the low byte of the record length, and 32 + 16 the length
  // of the first field. The first memo starts at 512 with its length at + 4: 0x40 in the third
  // byte claims over four million bytes, and 3 is less than the 8-byte head that the length
  // includes.
  const Case cases[] = {
      {"truncated header", [](std::string& d, std::string&) { d.resize(20); }, false},
      {"unknown version", [](std::string& d, std::string&) { d[0] = 0x42; }, false},
      {"record count beyond the file", [](std::string& d, std::string&) { d[5] = 0x10; }, false},
      {"header length beyond the file", [](std::string& d, std::string&) { d[9] = 0x7F; }, false},
      {"record length not the fields'", [](std::string& d, std::string&) { ++d[10]; }, false},
      {"field of length 0", [](std::string& d, std::string&) { d[32 + 16] = 0; }, false},
      {"no end of the descriptors",
       [header](std::string& d, std::string&) { d.replace(32, header - 32, header - 32, 'C'); }, false},
      {"records cut off", [header](std::string& d, std::string&) { d.resize(header + 10); }, false},
      {"memo file missing", [](std::string&, std::string& m) { m = "<missing>"; }, false},
      {"memo header cut", [](std::string&, std::string& m) { m.resize(2); }, false},
      {"memo pointer beyond the file",
       [detailsAt](std::string& d, std::string&) { d.replace(detailsAt, 10, "    999999"); }, true},
      {"memo pointer not a number",
       [detailsAt](std::string& d, std::string&) { d.replace(detailsAt, 10, "    12x456"); }, true},
      {"memo longer than the file", [](std::string&, std::string& m) { m[512 + 6] = 0x40; }, true},
      {"memo length below its header", [](std::string&, std::string& m) { m[512 + 4] = 3; }, true},
      {"bad date", [header](std::string& d, std::string&) { d[header + 1 + 30 + 80 + 4] = 'x'; }, true},
      {"bad number", [header](std::string& d, std::string&) { d[header + 1 + 30 + 80 + 8 + 3] = '#'; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Fresh copies for each case, so that damage does not add up.
    std::string d = dbf, m = dbt;
    c.Damage(d, m);
    WriteFile(Path("kaputt.dbf"), d);
    // Takes away the memo file of the previous case, which would otherwise be found when this one
    // is meant to have none.
    std::filesystem::remove(Path("kaputt.dbt"));
    if (m != "<missing>")
      WriteFile(Path("kaputt.dbt"), m);
    TDbfTable table;
    table.SetTableName(Utf8ToUtf16(Path("kaputt.dbf").string()));
    if (!c.OnRead) {
      EXPECT_THROW(table.Open(), EDbfError);
      // A refused Open must leave the table closed.
      EXPECT_FALSE(table.Active());
      continue;
    }
    table.Open();
    // Reads the whole first record, where the damaged values lie, so a case need not say which
    // field it spoils.
    EXPECT_THROW(
        {
          for (int32_t i = 0; i < table.FieldCount(); ++i)
            table.Fields(i).AsString();
        },
        EDbfError);
  }
}

}  // namespace
}  // namespace Dbf_test
}  // namespace quill::platform
