// Table files and journals written by earlier builds (the seeds of the
// storage fuzz corpus, tests/engine/storage/fuzz) read back what the same
// seeds written by this build hold. The bytes differ from build to build
// (times, salts, where blocks fall), so the tables are compared by what
// they hold: the dictionary, every record in storage order with its BLOBs,
// every index in key order both ways, the named streams and the
// auto-increment value. So that a reader fault that reads old and new files
// alike fails too, today's tables must hold the records their writer made,
// and every index key must be the key of the record it leads to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/storage/engines/qvsrAutoIncEngineBase.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvsrRecordEngineBase.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"
#include "tests/engine/storage/JournalFuzzSupport.h"
#include "tests/support/TestSupport.h"
#include "tools/TableCorpus.h"

namespace quill {
namespace StoredFileFixture_test {
namespace {

namespace fs = std::filesystem;

const fs::path kSeeds = fs::path(QUILL_STORAGE_TEST_DIR) / "fuzz";

// One thing a table holds: what it is ("record 3", "index NachDaten key
// 7") and its value.
struct TItem {
  std::string What;
  std::string Value;
};

struct TTable {
  TqvItemPtr<TqvServerDataDict> Dict;
  std::vector<TItem> Items;
  // Where the table disagrees with itself: an index key that is not the
  // key of the record it leads to, a backward walk that is not the forward
  // one reversed. (A key may lead to no record: the journal seeds' commit
  // changes records only.)
  std::vector<std::string> Faults;
};

struct TFileFree {
  void operator()(TqvBaseFile* aFile) const { aFile->Free(); }
};

std::string Bytes(const void* aData, size_t aSize)
{
  return std::string(static_cast<const char*>(aData), aSize);
}

bool IsBlob(TqvFieldType aType)
{
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobGraphic || aType == qvtBlobWideMemo;
}

// Opens the table file aPath as the server does (with the seeds' password)
// and reads what it holds; with aReadOnly the file is opened for reading
// only, without aIndices its indices are left out. An engine error comes
// back as a std::runtime_error naming the file and the step.
TTable ReadTableSteps(const fs::path& aPath, bool aReadOnly, bool aIndices, std::string& aStep)
{
  TTable table;
  aStep = "opening";
  const auto add = [&](std::string aWhat, std::string aValue) {
    table.Items.push_back({std::move(aWhat), std::move(aValue)});
  };
  std::unique_ptr<TqvBufferManager, TqvFreeObject> manager(platform::Create<TqvBufferManager>(u""));
  std::unique_ptr<TqvBaseFile, TFileFree> file(
      TqvBaseFile::CreateFileInfo(true, platform::Utf8ToUtf16(aPath.string()), manager.get()));
  file->Open(aReadOnly ? TqvFileMode::fmRead : TqvFileMode::fmReadWrite,
             aReadOnly ? TqvFileShare::fsRead : TqvFileShare::fsNone, false, false);
  struct TDrop {
    TqvBufferManager& Manager;
    TqvBaseFile& File;
    ~TDrop() { Manager.DropFileBlocks(&File); }
  } drop{*manager, *file};
  platform::TStringList passwords;
  passwords.Add(tools::kTableSeedPassword);
  manager->OpenFileHeader(file.get(), nullptr, false, &passwords).Release();
  TqvBlockAccess access(file.get(), 0, u"fixture");
  TqvStreamEnginePtr streams = TqvBaseStreamEngine::CreateForDescriptor(nullptr, &access, nullptr);
  table.Dict.reset(qvNewItem<TqvServerDataDict>());
  TqvServerDataDict& dict = *table.Dict;
  dict.ReadFromTable(streams.get(), nullptr);
  TqvBaseStreamEngine::ApplyDictionary(streams.get(), &dict);
  file->SetHighestOwnerId(dict.GetCurrentID());

  aStep = "reading the named streams";
  // The dictionary's own stream is compared as the dictionary: its stream
  // form may differ where the dictionaries are the same.
  platform::TStringList names;
  streams->GetStreamNames(nullptr, names);
  for (int i = 0; i < names.Count(); ++i) {
    if (names[i] == u"DICT")
      continue;
    platform::TMemoryStream stream;
    streams->ReadStream(nullptr, names[i], &stream);
    add("stream " + platform::Utf16ToUtf8(names[i]), Bytes(stream.Memory(), size_t(stream.Size())));
  }

  aStep = "opening the record engine";
  const TqvBlockAccessList accesses(size_t(dict.GetFilesDescriptor()->GetFileCount()), &access);
  TqvRecordEnginePtr records = TqvBaseRecordEngine::CreateForDictionary(&dict, accesses, nullptr);
  aStep = "opening the BLOB engine";
  TqvBlobEnginePtr blobs = TqvBaseBlobEngine::CreateForDictionary(&dict, accesses, nullptr);
  aStep = "opening the auto-increment engine";
  TqvAutoIncEnginePtr autoInc = TqvBaseAutoIncEngine::CreateForDictionary(&dict, accesses, nullptr);
  aStep = "opening the indices engine";
  TqvIndicesEnginePtr indices;
  if (aIndices)
    indices = TqvBaseIndicesEngine::CreateForDictionary(&dict, false, nullptr, records.get(), accesses, streams.get());

  // Records in storage order, each with the BLOBs its fields name.
  aStep = "reading the records";
  const TqvFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  int32_t count = 0;
  records->GetRecordCount(nullptr, count);
  add("record count", std::to_string(count));
  std::map<TqvRefNr, size_t> order;
  std::vector<std::vector<uint8_t>> images;
  std::vector<uint8_t> record(static_cast<size_t>(records->GetRecordLength()));
  for (TqvRefNr refNr = 0;;) {
    records->GetNextRecord(nullptr, refNr, record.data(), refNr);
    if (refNr == 0 || order.size() > size_t(count))
      break;
    const std::string what = "record " + std::to_string(order.size());
    order.emplace(refNr, order.size());
    images.push_back(record);
    add(what, Bytes(record.data(), record.size()));
    for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
      TqvBlobNr number = 0;
      bool isNull = true;
      if (!IsBlob(fields.GetField(i)->GetType()) || !blobs)
        continue;
      fields.GetRecordFieldData(i, record.data(), &number, isNull);
      if (isNull || number == 0)
        continue;
      uint32_t length = 0;
      blobs->GetBlobLength(nullptr, length, nullptr, number);
      platform::TMemoryStream content;
      blobs->ReadBlob(nullptr, 0, number, length, nullptr, &content);
      add(what + " BLOB " + platform::Utf16ToUtf8(fields.GetField(i)->GetName()),
          Bytes(content.Memory(), size_t(content.Size())));
    }
  }

  // Every index in key order: the keys and the records (by their place in
  // storage order) they lead to. The key of a reference index is the
  // record's RefNr, which names its block: only the record it leads to is
  // compared, since the blocks a writer takes for records and for index
  // nodes may come in another order. Each key must be the one its record
  // builds, and the walk backwards the same keys.
  for (int32_t i = 0; indices && i < indices->GetIndexEngineCount(); ++i) {
    TqvBaseIndexEngine& index = *indices->GetIndexEngine(i);
    const std::string name = "index " + platform::Utf16ToUtf8(index.GetIndexName());
    aStep = "reading the " + name;
    index.GetKeyCount(nullptr, count);
    add(name + " key count", std::to_string(count));
    TqvBaseKeyEngine& keys = *index.GetKeyEngine();
    const size_t keyLength = keys.GetKeyLength();
    std::vector<uint8_t> built(keyLength);
    std::vector<std::string> walks[2];
    TqvIndexPathPtr path = index.CreatePath();
    for (const bool forwards : {true, false}) {
      forwards ? path->SetToBegin() : path->SetToEnd();
      for (int32_t k = 0; k <= count; ++k) {
        if (!(forwards ? index.GetNextKey(nullptr, path.get(), nullptr)
                       : index.GetPriorKey(nullptr, path.get(), nullptr)))
          break;
        const std::string key = Bytes(path->GetKey(), keyLength);
        const auto at = order.find(path->GetRefNr());
        if (at != order.end() &&
            (keys.BuildKey(images[at->second].data(), built.data(), path->GetRefNr(), true) != 0 ||
             Bytes(built.data(), keyLength) != key))
          table.Faults.push_back(name + " key " + std::to_string(k) + " is not the key of record " +
                                 std::to_string(at->second));
        walks[forwards ? 0 : 1].push_back(
            (at == order.end() ? std::string("no record") : "record " + std::to_string(at->second)) +
            (index.GetRefKey() ? std::string() : ": " + key));
      }
    }
    for (size_t k = 0; k < walks[0].size(); ++k)
      add(name + " key " + std::to_string(k), walks[0][k]);
    std::reverse(walks[1].begin(), walks[1].end());
    if (walks[1] != walks[0])
      table.Faults.push_back(name + ": the backward walk is not the forward one reversed");
  }
  aStep = "reading the auto-increment value";
  if (autoInc)
    add("auto-increment value", std::to_string(autoInc->GetValue(nullptr)));
  indices.reset();
  autoInc.reset();
  blobs.reset();
  records.reset();
  return table;
}

TTable ReadTable(const fs::path& aPath, bool aReadOnly, bool aIndices = true)
{
  std::string step;
  try {
    return ReadTableSteps(aPath, aReadOnly, aIndices, step);
  } catch (const std::exception& error) {
    throw std::runtime_error(aPath.string() + ": " + step + ": " + error.what());
  }
}

// The dictionary's parts, each under a name.
std::vector<std::pair<std::string, const TqvDictionaryItem*>> DictionaryParts(const TqvServerDataDict& aDict)
{
  std::vector<std::pair<std::string, const TqvDictionaryItem*>> parts;
  const TqvFieldsDescriptor& fields = *aDict.GetFieldsDescriptor();
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i)
    parts.emplace_back("field " + platform::Utf16ToUtf8(fields.GetField(i)->GetName()), fields.GetField(i));
  parts.emplace_back("fields", &fields);
  if (const TqvMainIndicesDescriptor* indices = aDict.GetIndicesDescriptor()) {
    for (int32_t i = 0; i < indices->GetIndexCount(); ++i)
      parts.emplace_back("index " + std::to_string(i), indices->GetIndex(i));
    parts.emplace_back("indices", indices);
  }
  if (const TqvTablesDescriptor* tables = aDict.GetTablesDescriptor()) {
    for (int32_t i = 0; i < tables->GetTableCount(); ++i)
      parts.emplace_back("nested table " + platform::Utf16ToUtf8(tables->GetTable(i)->GetName()),
                         tables->GetTable(i));
    parts.emplace_back("nested tables", tables);
  }
  parts.emplace_back("record descriptor", aDict.GetRecordDescriptor());
  parts.emplace_back("BLOB descriptor", aDict.GetBlobDescriptor());
  parts.emplace_back("auto-increment descriptor", aDict.GetAutoIncDescriptor());
  parts.emplace_back("stream descriptor", aDict.GetStreamDescriptor());
  parts.emplace_back("files", aDict.GetFilesDescriptor());
  parts.emplace_back("dictionary", &aDict);
  return parts;
}

std::string Hex(const std::string& aBytes, size_t aFrom, size_t aCount)
{
  std::string text;
  for (size_t i = aFrom; i < aBytes.size() && i < aFrom + aCount; ++i) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02x ", uint8_t(aBytes[i]));
    text += digits;
  }
  return text.empty() ? "(end)" : text;
}

// The first difference between two lists of items, which aA and aB name;
// empty when they are the same.
std::string FirstDifference(const std::vector<TItem>& a, const std::vector<TItem>& b, const std::string& aA,
                            const std::string& aB)
{
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i >= a.size())
      return aB + " also holds " + b[i].What;
    if (i >= b.size())
      return aA + " also holds " + a[i].What;
    if (a[i].What != b[i].What)
      return aA + " holds " + a[i].What + " where " + aB + " holds " + b[i].What;
    const std::string& x = a[i].Value;
    const std::string& y = b[i].Value;
    if (x != y) {
      const auto end = x.begin() + std::ptrdiff_t(std::min(x.size(), y.size()));
      const size_t at = size_t(std::mismatch(x.begin(), end, y.begin()).first - x.begin());
      return a[i].What + " differs at byte " + std::to_string(at) + " (" + aA + ": " + std::to_string(x.size()) +
             " bytes, " + Hex(x, at, 16) + "; " + aB + ": " + std::to_string(y.size()) + " bytes, " + Hex(y, at, 16) +
             ")";
    }
  }
  return {};
}

// The first difference between what two tables hold, or the first place
// where one disagrees with itself; empty when neither does and they hold
// the same.
std::string FirstDifference(const TTable& aOld, const TTable& aToday, const std::string& aOldName = "the old table",
                            const std::string& aTodayName = "today's table")
{
  if (!aOld.Faults.empty())
    return aOldName + ": " + aOld.Faults.front();
  if (!aToday.Faults.empty())
    return aTodayName + ": " + aToday.Faults.front();
  const auto oldParts = DictionaryParts(*aOld.Dict);
  const auto todayParts = DictionaryParts(*aToday.Dict);
  for (size_t i = 0; i < std::max(oldParts.size(), todayParts.size()); ++i) {
    if (i >= oldParts.size() || i >= todayParts.size() || oldParts[i].first != todayParts[i].first)
      return "the dictionaries differ in their parts: old " +
             (i < oldParts.size() ? oldParts[i].first : std::string("(none)")) + ", today " +
             (i < todayParts.size() ? todayParts[i].first : std::string("(none)"));
    if (!ItemsEqual(oldParts[i].second, todayParts[i].second))
      return "the dictionaries differ: " + oldParts[i].first;
  }
  return FirstDifference(aOld.Items, aToday.Items, aOldName, aTodayName);
}

// The first record (or BLOB) of aTable that is not what its writer kept;
// empty when all are.
std::string RecordsNotAsWritten(const TTable& aTable, const std::vector<tools::TSeedRecord>& aKept)
{
  std::vector<TItem> read;
  for (const TItem& item : aTable.Items)
    if (item.What.rfind("record ", 0) == 0 && item.What != "record count")
      read.push_back(item);
  std::vector<TItem> written;
  for (size_t k = 0; k < aKept.size(); ++k) {
    const std::string what = "record " + std::to_string(k);
    written.push_back({what, Bytes(aKept[k].Image.data(), aKept[k].Image.size())});
    if (aKept[k].HasBlob)
      written.push_back({what + " BLOB Inhalt", Bytes(aKept[k].Blob.data(), aKept[k].Blob.size())});
  }
  return FirstDifference(read, written, "the table", "its writer");
}

std::vector<uint8_t> ReadAll(const fs::path& aPath)
{
  std::ifstream in(aPath, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class StoredFileFixtureTest : public test::TempDirTest {
 protected:
  std::unique_ptr<TqvBufferManager, TqvFreeObject> fManager{platform::Create<TqvBufferManager>(u"")};
};

// The seeds whose writer did not yet open the indices engine: their
// header has no sections for the dictionary's default index, which cannot
// be opened (the older format's seed is written by hand without them, today
// too). They are compared without indices.
const std::set<std::string> kWithoutIndices{"empty.qv1",     "records.qv1", "freed.qv1", "nested.qv1",
                                            "encrypted.qv1", "variable.qv1", "older.qv1"};

// The seed written before the writer gave every third record the data of
// the record before it ("Daten" repeats for the index over it): its
// records' data is their number throughout.
const std::string kDataAsNumbers = "variable.qv1";

// Today's records of aTable with the data of kDataAsNumbers's writer.
void WithDataAsNumbers(TTable& aTable, int32_t aBytes)
{
  TqvFieldsDescriptor& fields = *aTable.Dict->GetFieldsDescriptor();
  std::vector<uint8_t> data(static_cast<size_t>(aBytes));
  for (TItem& item : aTable.Items) {
    // The record images: "record <n>", not its BLOBs nor the count.
    if (item.What.rfind("record ", 0) != 0 || item.What.find_first_not_of("0123456789", 7) != std::string::npos)
      continue;
    std::vector<uint8_t> image(item.Value.begin(), item.Value.end());
    int32_t nr = 0;
    bool isNull = true;
    fields.GetRecordFieldData(0, image.data(), &nr, isNull);
    fields.GetRecordFieldData(1, image.data(), data.data(), isNull);
    if (isNull || nr % 3 != 2)
      continue;
    std::fill(data.begin(), data.end(), uint8_t(nr));
    fields.SetRecordFieldData(1, image.data(), data.data());
    item.Value = Bytes(image.data(), image.size());
  }
}

// Every table seed of the source tree, opened for reading only, holds what
// the same seed written today holds.
TEST_F(StoredFileFixtureTest, OldTableFilesHoldWhatTodaysWriterWrites)
{
  std::vector<tools::TTableSeed> seeds = tools::TableSeeds();
  std::vector<std::string> names;
  std::vector<std::vector<tools::TSeedRecord>> kept(seeds.size());
  for (size_t i = 0; i < seeds.size(); ++i)
    names.push_back(tools::MakeTableSeed(*fManager, TempDir(), seeds[i], &kept[i]).filename().string());
  names.push_back(tools::MakeOlderTableSeed(TempDir()).filename().string());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const fs::path old = kSeeds / "table_file" / names[i];
    ASSERT_TRUE(fs::exists(old));
    const bool indices = kWithoutIndices.count(names[i]) == 0;
    if (!indices)
      EXPECT_THROW(ReadTable(old, true), std::runtime_error) << names[i] << " opens its indices now";
    TTable today = ReadTable(TempDir() / names[i], false, indices);
    // Today's table holds the records its writer made.
    if (i < seeds.size())
      EXPECT_EQ(RecordsNotAsWritten(today, kept[i]), "") << names[i];
    if (names[i] == kDataAsNumbers)
      WithDataAsNumbers(today, seeds[i].Bytes);
    EXPECT_EQ(FirstDifference(ReadTable(old, true, indices), today), "") << names[i];
  }
}

// Every journal seed of the source tree, recovered against its table as
// the journal fuzz target does, leaves the table that the same seed written
// today leaves, and that is the table the commit made (redone, or the
// journal discarded) or the one before it (undone).
TEST_F(StoredFileFixtureTest, OldJournalsRecoverLikeTodaysJournals)
{
  const fs::path todayFolder = TempDir() / "today";
  std::vector<fs::path> written = tools::MakeJournalSeeds(*fManager, todayFolder);
  ASSERT_EQ(written.size(), 4u);
  // The tables before and after the commit, as the redo and the undo seed
  // hold them.
  const auto tableOf = [&](const char* aSeed, const char* aFolder) {
    const std::vector<uint8_t> input = ReadAll(todayFolder / aSeed);
    fs::create_directories(TempDir() / aFolder);
    fuzz::WriteJournalInput(TempDir() / aFolder, input.data(), input.size());
    return ReadTable(TempDir() / aFolder / "fuzz.qv1", true);
  };
  const TTable before = tableOf("redo.bin", "before");
  const TTable after = tableOf("undo.bin", "after");
  ASSERT_NE(FirstDifference(before, after), "");
  std::vector<tools::TSeedRecord> kept;
  tools::MakeTableSeed(*fManager, TempDir(), tools::JournalTableSeed(), &kept);
  EXPECT_EQ(RecordsNotAsWritten(before, kept), "");
  const std::map<std::string, const TTable*> expected{
      {"redo.bin", &after}, {"undo.bin", &before}, {"both.bin", &after}, {"incomplete.bin", &after}};
  const auto recovered = [&](const fs::path& aSeed, const std::string& aFolder) {
    const std::vector<uint8_t> input = ReadAll(aSeed);
    EXPECT_GE(input.size(), 4u) << aSeed;
    const fs::path folder = TempDir() / aFolder;
    fs::create_directories(folder);
    if (input.size() >= 4) {
      fuzz::WriteJournalInput(folder, input.data(), input.size());
      fuzz::RecoverJournalInput(folder, input[3]);
    }
    return ReadTable(folder / "fuzz.qv1", false);
  };
  for (const fs::path& seed : written) {
    const std::string name = seed.filename().string();
    SCOPED_TRACE(name);
    const TTable today = recovered(seed, "today-" + name);
    EXPECT_EQ(FirstDifference(*expected.at(name), today, "the expected table", "today's recovered table"), "")
        << name;
    EXPECT_EQ(FirstDifference(recovered(kSeeds / "journal" / name, "old-" + name), today, "the old recovered table",
                              "today's recovered table"),
              "")
        << name;
  }
}

}  // namespace
}  // namespace StoredFileFixture_test
}  // namespace quill
