// Fuzz target of the dBase reader. The input is a table and its memo file:
// two bytes (little-endian) give the length of the ".dbf" part, the rest is
// the memo file (written as both ".dbt" and ".fpt"). Any bytes either open
// and read (every field of every record, in every form), or raise EDbfError,
// when the table is opened or when a damaged value is read. Any other
// exception, a crash or an out-of-bounds read is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Dbf.h"
#include "tests/support/TempFolder.h"

namespace {

namespace pl = quill::platform;

const std::filesystem::path& Folder()
{
  static const std::filesystem::path folder = [] {
    // Memory-backed when the system has it: the target writes three files per input.
    std::filesystem::path made = quill::test::MakeTempFolder("dbf_fuzz_", true);
    if (made.empty())
      std::abort();
    return made;
  }();
  return folder;
}

void Write(const std::filesystem::path& aPath, const uint8_t* aData, size_t aSize)
{
  std::ofstream file(aPath, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(aData), static_cast<std::streamsize>(aSize));
}

template <class F>
void Tolerate(F aRead)
{
  try {
    aRead();
  } catch (const pl::EDbfError&) {
  }
}

struct TCleanup {
  ~TCleanup()
  {
    std::error_code error;
    std::filesystem::remove_all(Folder(), error);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  // The folder is made before the clean-up, so that it is destroyed after it.
  static const std::filesystem::path& folder = Folder();
  static TCleanup cleanup;
  if (aSize < 2)
    return 0;
  size_t tableSize = aData[0] | static_cast<size_t>(aData[1]) << 8;
  if (tableSize > aSize - 2)
    tableSize = aSize - 2;
  Write(folder / "t.dbf", aData + 2, tableSize);
  Write(folder / "t.dbt", aData + 2 + tableSize, aSize - 2 - tableSize);
  Write(folder / "t.fpt", aData + 2 + tableSize, aSize - 2 - tableSize);

  pl::TDbfTable table;
  table.SetFilePath(pl::Utf8ToUtf16(folder.string()));
  table.SetTableName(u"t.dbf");
  try {
    table.Open();
  } catch (const pl::EDbfError&) {
    if (table.Active())
      std::abort();
    return 0;
  }
  // Every record with deleted ones shown; without them, no more.
  int32_t records = 0;
  table.SetShowDeleted(true);
  for (table.First(); !table.Eof(); table.Next()) {
    if (++records > table.RecordCount())
      std::abort();
    table.Deleted();
    for (int32_t i = 0; i < table.FieldCount(); ++i) {
      pl::TDbfField& field = table.Fields(i);
      Tolerate([&] { field.AsString(); });
      Tolerate([&] { field.IsNull(); });
      Tolerate([&] { field.AsInteger(); });
      Tolerate([&] { field.AsFloat(); });
      Tolerate([&] { field.AsDateTime(); });
      Tolerate([&] { field.AsBoolean(); });
    }
  }
  if (records != table.RecordCount())
    std::abort();
  int32_t shown = 0;
  table.SetShowDeleted(false);
  for (table.First(); !table.Eof(); table.Next())
    if (table.Deleted() || ++shown > records)
      std::abort();
  table.Close();
  return 0;
}
