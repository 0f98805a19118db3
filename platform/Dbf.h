// The dBase table component: our own reader and writer of dBase tables (a
// ".dbf" file with its memo file), for exchanging tasks with spreadsheets and
// other databases. A table is described by field definitions, created empty,
// opened, filled by appending records, and read from the first record to the
// last; fields are reached by name.
//
// Table levels:
//   3   dBase III   (read only)   types C N F D L M; memo ".dbt", text ends with 0x1A
//   4   dBase IV                  types C N D L (F read); memo ".dbt" with block headers
//   7   dBase 7     (read only)   32-character names; also I, + and O
//   25  Visual FoxPro             types C I T L D B; memo ".fpt"
// Open detects the level from the file's version byte; SetTableLevel chooses
// the level of a table that CreateTable makes (4 or 25). The formats are
// described in Dbf.cpp, next to the code that reads and writes them.
//
// Text is stored in code page 1252 (language-driver byte 0x03), so other
// tools decode umlauts; a file with another language-driver byte is read in
// that byte's code page. A text longer than its field is cut to the field's
// size at a whole character. An empty (NULL) date is written as a blank date
// and a blank date reads back as NULL.
//
// Every length, count and memo block pointer read from a file is checked
// against the file: a damaged table raises EDbfError when it is opened or
// when the damaged value is read, never anything worse.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"
#include "platform/SysUtils.h"

namespace quill::platform {

// A damaged or unsuitable dBase file, or a value that does not fit its field.
QV_DECLARE_EXCEPTION(EDbfError, Exception)

enum class TDbfFieldType : uint8_t {
  dftString,    // C
  dftInteger,   // N without decimals at level 4, I at level 25
  dftFloat,     // N with decimals (F, B, O when read)
  dftDate,      // D
  dftDateTime,  // D at level 4 (the time is lost), T at level 25
  dftBoolean,   // L
  dftMemo,      // M
  dftUnknown    // a type this component does not read; its value is NULL
};

struct TDbfFieldDef {
  std::u16string Name;   // ASCII, at most 10 characters
  TDbfFieldType DataType = TDbfFieldType::dftString;
  int32_t Size = 0;      // strings: 1..254 bytes; floats: digits (0 = 20)
  int32_t Precision = 0; // decimals of a float
  // Visual FoxPro: the field is written not nullable (it is in every table
  // this component writes: it never writes the null-flags field).
  bool Required = false;
};

class TDbfTable;

// One field of an open table: its definition as found in the file, and the
// value of the current record.
class TDbfField {
 public:
  const std::u16string& FieldName() const { return fName; }
  TDbfFieldType DataType() const { return fDataType; }
  // The type letter in the file ('C', 'N', ...).
  char NativeType() const { return fNativeType; }
  // Bytes in the record.
  int32_t Size() const { return fSize; }
  int32_t Precision() const { return fPrecision; }
  bool Required() const { return fRequired; }

  bool IsNull() const;
  // Strings and memos as text, numbers as decimal text ("." before the
  // decimals), dates as FormatDateTime("yyyy-mm-dd"), Booleans as "True" or
  // "False"; NULL is empty.
  std::u16string AsString() const;
  // NULL is 0, False and an empty text. A value that does not convert raises
  // EDbfError.
  int32_t AsInteger() const;
  double AsFloat() const;
  TDateTime AsDateTime() const;
  bool AsBoolean() const;

  // Setters need a record in append mode (EDbfError otherwise). Texts are cut
  // to the field's size; numbers too wide for the field raise EDbfError.
  void SetAsString(std::u16string_view aValue);
  void SetAsInteger(int32_t aValue);
  void SetAsFloat(double aValue);
  void SetAsDateTime(TDateTime aValue);
  void SetAsBoolean(bool aValue);
  // Makes the value NULL (blank).
  void Clear();

 private:
  friend class TDbfTable;
  TDbfTable* fTable = nullptr;
  std::u16string fName;
  TDbfFieldType fDataType = TDbfFieldType::dftUnknown;
  char fNativeType = 0;
  int32_t fSize = 0;
  int32_t fPrecision = 0;
  bool fRequired = false;
  int32_t fOffset = 0;  // in the record, after the deletion flag

  std::string_view Raw() const;
  char* RawForWrite();
  std::u16string TrimmedText() const;
  std::u16string MemoText() const;
};

class TDbfTable {
 public:
  TDbfTable();
  ~TDbfTable();
  TDbfTable(const TDbfTable&) = delete;
  TDbfTable& operator=(const TDbfTable&) = delete;

  // The folder and the file name of the table (".dbf" appended when the
  // name has no extension). Set while the table is closed.
  void SetFilePath(std::u16string_view aFolder);
  void SetTableName(std::u16string_view aName);
  const std::u16string& TableName() const { return fTableName; }
  // The full name of the ".dbf" file.
  std::u16string FileName() const;
  // 4 or 25 for CreateTable; Open sets the level it detects.
  int32_t TableLevel() const { return fTableLevel; }
  void SetTableLevel(int32_t aLevel);

  // The definitions CreateTable uses.
  std::vector<TDbfFieldDef>& FieldDefs() { return fFieldDefs; }
  void AddFieldDef(std::u16string_view aName, TDbfFieldType aType, int32_t aSize = 0, bool aRequired = false);

  // Writes an empty table of the field definitions at the table level,
  // replacing an existing file, and its memo file when a field is a memo.
  // The table stays closed. A bad definition or an unwritable file raises
  // EDbfError.
  void CreateTable();
  // Opens the table (read-write when the files allow it, else read-only)
  // and moves to the first record. A file that is missing, damaged, or of an
  // unknown version raises EDbfError and the table stays closed.
  void Open();
  // Cancels a pending append and closes the files.
  void Close();
  bool Active() const { return fActive; }
  bool ReadOnly() const { return fReadOnly; }

  int32_t FieldCount() const { return static_cast<int32_t>(fFields.size()); }
  TDbfField& Fields(int32_t aIndex);
  // The field whose name equals aName ignoring ASCII case; nullptr or
  // EDbfError ("Feld '...' nicht gefunden") when there is none.
  TDbfField* FindField(std::u16string_view aName);
  TDbfField& FieldByName(std::u16string_view aName);

  // Records, deleted ones included.
  int32_t RecordCount() const { return fRecordCount; }
  // First and Next pass over records marked deleted unless ShowDeleted is
  // set (Deleted() tells them).
  bool ShowDeleted() const { return fShowDeleted; }
  void SetShowDeleted(bool aValue) { fShowDeleted = aValue; }
  // 1-based number of the current record; 0 when the table is empty.
  int32_t RecNo() const;
  void First();
  void Next();
  // True after Next passed the last record (and for an empty table).
  bool Eof() const { return fEof; }
  bool Deleted() const;

  // Append starts a new blank record (fields NULL, numbers of Visual FoxPro
  // 0); Post writes it (and its memos) at the end of the file and makes it
  // the current record; Cancel drops it.
  void Append();
  void Post();
  void Cancel();
  bool Appending() const { return fAppending; }

 private:
  friend class TDbfField;
  struct TFiles;

  [[noreturn]] void Damaged(std::u16string_view aWhat) const;
  bool Shown(int32_t aRecNo) const;
  void CheckActive() const;
  void ReadHeader();
  void ReadFields(size_t aFirst, size_t aDescriptorSize, size_t aNameSize);
  void OpenMemo();
  std::string_view CurrentRecord() const;
  std::u16string ReadMemo(std::string_view aPointer) const;
  void WriteMemo(TDbfField& aField, std::string_view aBytes);
  std::u16string Decode(std::string_view aBytes) const;
  std::string Encode(std::u16string_view aText) const;

  std::u16string fFolder;
  std::u16string fTableName;
  int32_t fTableLevel = 4;
  std::vector<TDbfFieldDef> fFieldDefs;

  bool fActive = false;
  bool fReadOnly = false;
  std::unique_ptr<TFiles> fFiles;
  std::vector<TDbfField> fFields;
  std::vector<std::string> fPendingMemos;  // per field, the append's memo text
  uint8_t fVersion = 0;
  uint32_t fCodePage = 1252;
  uint32_t fHeaderLength = 0;
  uint32_t fRecordLength = 0;
  int32_t fRecordCount = 0;
  int32_t fRecNo = 0;  // 0-based, valid while < fRecordCount
  bool fEof = true;
  bool fAppending = false;
  bool fShowDeleted = false;
  std::string fAppendBuffer;
  // The memo file: its kind, block size and contents.
  enum class TMemoKind : uint8_t { mkNone, mkDBase3, mkDBase4, mkFoxPro } fMemoKind = TMemoKind::mkNone;
  uint32_t fMemoBlockSize = 512;
};

}  // namespace quill::platform
