// The table and journal seeds of the storage fuzz targets (see
// TableCorpus.h).
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/qvEngine.h"
#include "engine/storage/engines/qvsrAutoIncEngineBase.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvseHeaderAccess.h"
#include "engine/storage/qvseRecordEngineStatic.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvseJournalEngine1x.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/Filer.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "tools/TableCorpus.h"

namespace quill::tools {

namespace fs = std::filesystem;

namespace {

// Minimal transaction for building seeds: the work goes to the buffer manager, and this class adds
// only the writing of the changed blocks and the release of the transaction level.
class TCorpusTransaction : public TqvBaseTransaction {
  QV_CLASS(TCorpusTransaction)
 public:
  using TqvBaseTransaction::TqvBaseTransaction;
  void Commit() override
  {
    // The level is fetched first because it has to be freed last, after the buffer manager has
    // finished with the transaction.
    TqvBaseTransactionLevel* level = GetCurrentLevel();
    TqvFlushList flushList;
    // The commit hands its pending writes to flushList, so the Flush that follows belongs to the
    // commit; the callers here read the file from disk soon afterwards.
    GetBufferManager()->CommitTransaction(this, &flushList, false);
    flushList.Flush(true);
    level->Free();
  }
  void Rollback() override
  {
    // Same order as in Commit, but without a flush list, since a rollback has no new block
    // contents to write.
    TqvBaseTransactionLevel* level = GetCurrentLevel();
    GetBufferManager()->RollbackTransaction(this);
    level->Free();
  }
};
QV_IMPLEMENT_CLASS(TCorpusTransaction, TqvBaseTransaction)

struct TFileFree {
  // Files are released with their own Free method, so a plain unique_ptr with delete would not do.
  void operator()(TqvBaseFile* aFile) const { aFile->Free(); }
};

using TDictPtr = TqvItemPtr<TqvServerDataDict>;

// The order of the fields matters: makeRecord addresses "Nr" as field 0 and "Daten" as field 1,
// and a field that MakeTableSeed adds afterwards becomes field 2.
TDictPtr NewDictionary(int32_t aBytes)
{
  TDictPtr dict(qvNewItem<TqvServerDataDict>());
  dict->GetFieldsDescriptor()->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
  dict->GetFieldsDescriptor()->AddField(u"Daten", u"", qvtByteArray, aBytes, 0, false);
  return dict;
}

// The BLOB descriptor has no setter for its engine name: the name is
// changed in its stream form (ANSI string tag 6, a length byte) and read
// back.
void NameBlobEngine(TqvBaseBlobDescriptor* aDescriptor, std::u16string_view aName)
{
  // Works by writing the descriptor out, replacing the tagged name in the bytes and reading the
  // result into the same descriptor.
  platform::TMemoryStream stream;
  {
    platform::TWriter writer(&stream, 4096);
    aDescriptor->WriteToStream(writer, qvDictStreamVersion);
    // The writer buffers up to 4096 bytes; without the flush the stream would not yet hold the
    // descriptor when its memory is copied.
    writer.FlushBuffer();
  }
  std::string bytes(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
  // Tag 6, then length 0x0B = 11, then the 11 characters of the name being replaced. The literal
  // is in two parts because a hex escape takes in every hex digit that follows, and the name
  // begins with "f".
  const std::string old = std::string("\x06\x0B") + "ft4jGfqqqii";
  const size_t at = bytes.find(old);
  // If the descriptor's default engine name changes, the search fails and the seed is refused here
  // instead of being written with the wrong engine.
  if (at == std::string::npos)
    throw std::runtime_error("no BLOB engine name in the descriptor's stream");
  // The new name may differ in length. "qv1xSimple" has 10 characters, so 13 bytes (tag, length,
  // 11 characters) become 12. Each character is cut to one byte and the length has one byte, so
  // names must be ASCII and short.
  std::string name(1, '\x06');
  name.push_back(char(aName.size()));
  for (char16_t c : aName)
    name.push_back(char(c));
  bytes.replace(at, old.size(), name);
  platform::TMemoryStream patched;
  patched.WriteBuffer(bytes.data(), int32_t(bytes.size()));
  // Writing left the position at the end; reading has to start at the first byte.
  patched.SetPosition(0);
  platform::TReader reader(&patched, 4096);
  aDescriptor->ReadFromStream(reader);
}

}  // namespace

// Runs in a fixed order: complete the dictionary, create the file from it, open the engines, write
// the dictionary and records in one transaction, commit, then release everything so that the
// caller can read the file. The numbers in Grown and Deleted index the records directly and must
// be below Records.
fs::path MakeTableSeed(TqvBufferManager& aManager, const fs::path& aFolder, const TTableSeed& aSeed,
                       std::vector<TSeedRecord>* aKept)
{
  TDictPtr dict = NewDictionary(aSeed.Bytes);
  for (int32_t i = 0; i < aSeed.NestedTables; ++i) {
    TqvNestedTableDescriptor* nested = dict->GetTablesDescriptor()->AddTable(u"Kind" + platform::IntToStr(i));
    nested->GetFieldsDescriptor()->AddField(u"Wert", u"", qvtInt32, 0, 0, false);
    nested->AddRecordDescriptor();
  }
  // Indexed and Blobs each add their own field, and makeRecord writes both to field 2, so a seed
  // can use only one of them.
  if (aSeed.Indexed) {
    dict->GetFieldsDescriptor()->AddField(u"Zaehler", u"", qvtAutoInc, 0, 0, false);
    dict->AddAutoIncDescriptor();
    TqvMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
    // Key fields are given by position: 2 is "Zaehler", 1 is "Daten". The first index is unique,
    // which holds because each record draws a new counter value; the second must accept the equal
    // "Daten" values that makeRecord produces.
    static_cast<TqvCompKeyDescriptor*>(indices->AddIndex(u"NachZaehler", 0, idUnique, u"")->GetKeyDescriptor())
        ->AddKeyField(2);
    static_cast<TqvCompKeyDescriptor*>(indices->AddIndex(u"NachDaten", 0, idAllowDuplicates, u"")->GetKeyDescriptor())
        ->AddKeyField(1);
  }
  if (!aSeed.Blobs.empty()) {
    dict->GetFieldsDescriptor()->AddField(u"Inhalt", u"", qvtBlob, 0, 0, false);
    TqvBaseBlobDescriptor* blob = dict->AddBlobDescriptor();
    if (!aSeed.BlobEngine.empty())
      NameBlobEngine(blob, aSeed.BlobEngine);
  }
  if (aSeed.Variable) {
    auto* record =
        static_cast<TqvHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo));
    record->SetRecordEngine(u"Variable");
    record->AddRecordCompressionDescriptor();
  }
  dict->SetEncryptionEngine(aSeed.Encryption);
  // Comes after every change to the dictionary; the file settings and the engines below are taken
  // from the validated result.
  dict->ValidateAndUpgrade(true);
  const fs::path path = aFolder / (aSeed.Name + ".qv1");
  std::unique_ptr<TqvBaseFile, TFileFree> file(
      TqvBaseFile::CreateFileInfo(true, platform::Utf8ToUtf16(path.string()), &aManager));
  // Block size, engine names and highest owner ID are set before Open creates the file, and must
  // agree with the dictionary that is later stored in it.
  file->SetBlockSizeIndex(dict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex());
  file->SetEncryptionEngineName(aSeed.Encryption);
  file->SetSecondEngineName(dict->GetStreamDescriptor()->GetEngineName());
  file->SetHighestOwnerId(dict->GetCurrentID());
  file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
  {
    TqvBlockAccess access(file.get(), 0, platform::Utf8ToUtf16(aSeed.Name));
    std::unique_ptr<TCorpusTransaction, TqvFreeObject> transaction(
        platform::Create<TCorpusTransaction>(&aManager, false, nullptr));
    // With an empty password the list stays empty, which selects the built-in passphrase for an
    // encrypted seed.
    platform::TStringList passwords;
    if (!aSeed.Password.empty())
      passwords.Add(aSeed.Password);
    // The header is set up before the engines are created, because they work on the table through
    // the same block access.
    file->InitHeaderAccess(transaction.get(), passwords, qv2xHeaderSignature);
    TqvStreamEnginePtr streams = TqvBaseStreamEngine::CreateForDictionary(dict.get(), &access, transaction.get());
    TqvRecordEnginePtr records = TqvBaseRecordEngine::CreateForDictionary(dict.get(), {&access}, transaction.get());
    TqvAutoIncEnginePtr autoInc = TqvBaseAutoIncEngine::CreateForDictionary(dict.get(), {&access}, transaction.get());
    TqvBlobEnginePtr blobs = TqvBaseBlobEngine::CreateForDictionary(dict.get(), {&access}, transaction.get());
    // The indices engine gets plain pointers to the records and streams engines, so both have to
    // outlive it; the resets at the end follow from this.
    TqvIndicesEnginePtr indices = TqvBaseIndicesEngine::CreateForDictionary(dict.get(), false, transaction.get(),
                                                                            records.get(), {&access}, streams.get());
    dict->WriteToTable(streams.get(), transaction.get(), qvDictStreamVersion);
    std::vector<TqvRefNr> refs;
    TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
    std::vector<std::vector<uint8_t>> blobContents(aSeed.Blobs.size());
    const auto makeRecord = [&](int32_t aNr, bool aData) {
      // Plain fixed records are filled with the low byte of their number, then "Nr" is stored over
      // the first four bytes; aData has no effect on them. The other kinds are set field by field
      // below.
      std::vector<uint8_t> record(static_cast<size_t>(records->GetRecordLength()), uint8_t(aNr));
      qvStoreInt32(record.data(), aNr);
      if (aSeed.Variable || aSeed.Indexed || blobs) {
        fields->InitRecord(record.data());
        fields->SetRecordFieldData(0, record.data(), &aNr);
        // Every third record repeats the data of the one before.
        const std::vector<uint8_t> data(static_cast<size_t>(aSeed.Bytes), uint8_t(aNr - aNr % 3 / 2));
        // Without aData the field stays as InitRecord left it, which is how the odd records of the
        // variable seed start out small.
        if (aData)
          fields->SetRecordFieldData(1, record.data(), data.data());
      }
      if (autoInc) {
        // The value has to be in the image before the caller inserts the record's keys, since one
        // index is built over it.
        const int32_t value = int32_t(autoInc->GetNextValue(transaction.get()));
        fields->SetRecordFieldData(2, record.data(), &value);
      }
      // Records beyond the end of Blobs get none: the "blobs" seed has 6 records and 5 sizes, so
      // record 5 has no BLOB. A size of 0 still creates one, with no content.
      if (blobs && size_t(aNr) < aSeed.Blobs.size()) {
        TqvBlobNr number = 0;
        blobs->CreateBlob(transaction.get(), number);
        std::vector<uint8_t> content(aSeed.Blobs[size_t(aNr)]);
        // A pattern that depends on position and record, so misplaced bytes show up: the BLOB of
        // record 3 starts 3, 10, 17.
        for (size_t i = 0; i < content.size(); ++i)
          content[i] = uint8_t(i * 7 + aNr);
        blobContents[size_t(aNr)] = content;
        blobs->WriteBlob(transaction.get(), 0, content.data(), uint32_t(content.size()), number);
        fields->SetRecordFieldData(2, record.data(), &number);
      }
      return record;
    };
    std::vector<std::vector<uint8_t>> images;
    for (int32_t nr = 0; nr < aSeed.Records; ++nr) {
      TqvRefNr refNr = 0;
      // Even records get their data at once, odd ones only in an indexed table, where every record
      // needs a "Daten" key.
      images.push_back(makeRecord(nr, nr % 2 == 0 || aSeed.Indexed));
      records->AddRecord(transaction.get(), refNr, images.back().data());
      // Any result other than 0 means that the keys were not accepted; the seed is then abandoned,
      // because table and indices would disagree.
      if (indices && indices->InsertRecordKeys(transaction.get(), images.back().data(), nullptr, refNr) != 0)
        throw std::runtime_error("key refused");
      // Keeps refs[nr] the reference of record nr, which the Grown and Deleted steps rely on.
      refs.push_back(refNr);
    }
    // images keeps the records as first added, while kept follows later changes and is what aKept
    // reports.
    std::vector<std::vector<uint8_t>> kept = images;
    // Growing comes before deleting: in the "variable" seed record 9 is in both lists, and its
    // reference must still be valid when it is modified.
    for (int32_t nr : aSeed.Grown) {
      kept[size_t(nr)] = makeRecord(nr, true);
      records->ModifyRecord(transaction.get(), kept[size_t(nr)].data(), nullptr, refs[size_t(nr)]);
    }
    for (int32_t nr : aSeed.Deleted) {
      records->DeleteRecord(transaction.get(), refs[size_t(nr)]);
      // The keys are found from the record's contents, so the image used to insert them is passed
      // again.
      if (indices && indices->DeleteRecordKeys(transaction.get(), images[size_t(nr)].data(), nullptr,
                                               refs[size_t(nr)]) != 0)
        throw std::runtime_error("key missing");
    }
    if (aSeed.NamedStream) {
      platform::TMemoryStream note;
      // 22 is the length of the text without its terminating null.
      note.WriteBuffer("Einkaufen: Milch, Brot", 22);
      streams->WriteStream(transaction.get(), u"Notiz", &note);
    }
    {
      // The extra scope releases the header access and the pinned blocks before the commit.
      auto header = access.GetHeaderAccess(transaction.get(), true);
      std::vector<TqvPinnedBlock> blocks;
      // All blocks are allocated before the first is freed, so that FreedBlocks different blocks
      // end up free; freeing each at once could hand out the same block again.
      for (int32_t i = 0; i < aSeed.FreedBlocks; ++i)
        blocks.push_back(header->AllocateBlock(transaction.get(), 1));
      for (TqvPinnedBlock& block : blocks)
        header->FreeBlock(transaction.get(), block);
      auto* main = platform::As<Tqv2xFileHeaderAccess>(header.get());
      // Called for its effect on the file, a sub-header for each nested table; the result is not
      // needed.
      for (int32_t i = 0; i < aSeed.NestedTables; ++i)
        main->FindSubHeader(transaction.get(), int32_t(dict->GetTablesDescriptor()->GetTable(i)->GetID()));
    }
    transaction->Commit();
    records->FlushHeap(transaction.get());
    if (blobs)
      blobs->FlushHeap(transaction.get());
    // A null aKept ends the loop at once. Deleted records are skipped, so the entries keep the
    // order of adding but their positions need not equal Nr.
    for (int32_t nr = 0; aKept && nr < aSeed.Records; ++nr) {
      if (std::find(aSeed.Deleted.begin(), aSeed.Deleted.end(), nr) != aSeed.Deleted.end())
        continue;
      const bool hasBlob = size_t(nr) < blobContents.size();
      aKept->push_back({nr, kept[size_t(nr)], hasBlob, hasBlob ? blobContents[size_t(nr)] : std::vector<uint8_t>()});
    }
    // The engines go before the transaction and the block access they were given, and indices
    // before records and streams.
    blobs.reset();
    indices.reset();
    autoInc.reset();
    records.reset();
    streams.reset();
  }
  // The manager outlives this file, so its blocks are dropped while the file object still exists;
  // the reset then closes the file before the caller reads it or asks for its size.
  aManager.DropFileBlocks(file.get());
  file.reset();
  return path;
}

// The older format by hand: header, the "DICT" chain in block 1, an empty
// record section.
fs::path MakeOlderTableSeed(const fs::path& aFolder)
{
  // The dictionary is made by the engine and only the file around it by hand. The signature is set
  // before validation, which runs here with false, unlike for the current format.
  TDictPtr dict = NewDictionary(8);
  dict->SetHeaderSignature("QV!1");
  dict->ValidateAndUpgrade(false);
  platform::TMemoryStream stream;
  dict->SaveToStream(&stream, qvDictStreamVersion);
  std::vector<uint8_t> bytes(static_cast<size_t>(stream.Size()));
  stream.SetPosition(0);
  stream.ReadBuffer(bytes.data(), int32_t(bytes.size()));

  // Two blocks of 4096 bytes, zeroed, so every header field that is not set below is 0.
  std::vector<uint8_t> image(2 * 4096, 0);
  uint8_t* header = image.data();
  std::memcpy(header, "QV!1", 4);
  qvStoreInt32(header + 20, 4096);
  qvStoreUInt32(header + 32, 2);
  qvStoreInt32(header + 36, qvEngineFileVersion);
  // A length byte followed by the 11 characters, without a terminator.
  header[72] = 11;
  std::memcpy(header + 73, "ft4jGfqqqii", 11);
  qvStoreUInt32(header + 512, 1);  // "Stream": the DICT chain
  uint8_t* block = image.data() + 4096;
  std::memcpy(block, "QVSH", 4);
  qvStoreUInt32(block + 4, 1);
  qvStoreInt32(block + 16, -1);
  std::memcpy(block + 20, "DICT", 4);
  // The length of the dictionary stream, which starts at offset 32. The chain has this one block,
  // so the stream must fit in 4096 - 32 = 4064 bytes.
  qvStoreInt32(block + 24, int32_t(bytes.size()));
  qvStoreUInt32(block + 28, 1);
  std::memcpy(block + 32, bytes.data(), bytes.size());
  const fs::path path = aFolder / "older.qv1";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  return path;
}

namespace {

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadAll(const fs::path& aPath)
{
  std::ifstream in(aPath, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is closed on return, so the file is complete when the caller uses the path.
fs::path WriteAll(const fs::path& aPath, const std::vector<uint8_t>& aBytes)
{
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(aBytes.data()), std::streamsize(aBytes.size()));
  return aPath;
}

// A commit of the table file aPath: records added (the table grows by a
// block), one changed and one deleted.
void ChangeTable(TqvBufferManager& aManager, const fs::path& aPath)
{
  std::unique_ptr<TqvBaseFile, TFileFree> file(
      TqvBaseFile::CreateFileInfo(true, platform::Utf8ToUtf16(aPath.string()), &aManager));
  file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false);
  // Opens the header once and lets it go again before the engines are created.
  aManager.OpenFileHeader(file.get(), nullptr, false).Release();
  {
    TqvBlockAccess access(file.get(), 0, u"fuzz");
    // The dictionary is stored in the table itself, so the stream engine has to start without one,
    // read it, and only then have it applied.
    TqvStreamEnginePtr streams = TqvBaseStreamEngine::CreateForDescriptor(nullptr, &access, nullptr);
    TDictPtr dict(qvNewItem<TqvServerDataDict>());
    dict->ReadFromTable(streams.get(), nullptr);
    TqvBaseStreamEngine::ApplyDictionary(streams.get(), dict.get());
    file->SetHighestOwnerId(dict->GetCurrentID());
    TqvRecordEnginePtr records = TqvBaseRecordEngine::CreateForDictionary(dict.get(), {&access}, nullptr);
    std::unique_ptr<TCorpusTransaction, TqvFreeObject> transaction(
        platform::Create<TCorpusTransaction>(&aManager, false, nullptr));
    std::vector<uint8_t> record(static_cast<size_t>(records->GetRecordLength()), 0x77);
    TqvRefNr refNr = 0;
    // Adds eight records, Nr 100 to 107, each filled with 0x77 after its number.
    for (int32_t nr = 100; nr < 108; ++nr) {
      qvStoreInt32(record.data(), nr);
      records->AddRecord(transaction.get(), refNr, record.data());
    }
    // Looks up a record from the start of the table, replacing the reference of the last one
    // added. The buffer still holds Nr 107, so the changed record becomes a second one with that
    // number.
    records->GetNextRecord(transaction.get(), refNr, nullptr, 0);
    records->ModifyRecord(transaction.get(), record.data(), nullptr, refNr);
    // Continues from the record just changed, so the deletion hits a different one.
    records->GetNextRecord(transaction.get(), refNr, nullptr, refNr);
    records->DeleteRecord(transaction.get(), refNr);
    transaction->Commit();
  }
  aManager.DropFileBlocks(file.get());
}

// One block of the commit as the journal sees it: its images before and
// after.
class TSeedJournalBlock : public IqvJournalBlock {
 public:
  // Holds references to both table images, so the vectors must outlive the object.
  TSeedJournalBlock(uint32_t aNumber, const std::vector<uint8_t>& aBefore, const std::vector<uint8_t>& aAfter)
      : fNumber(aNumber), fBefore(aBefore), fAfter(aAfter)
  {
  }
  std::u16string FileName() const override { return u"fuzz.qv1"; }
  uint32_t BlockNumber() const override { return fNumber; }
  int32_t BlockSizeIndex() const override { return 0; }
  // True if the block lies wholly inside the old table. With 3 blocks before (12288 bytes), block
  // 2 gives 12288 <= 12288 and has an old version; block 3 is new and has none.
  bool HasCommittedVersion() const override { return (fNumber + 1) * 4096 <= fBefore.size(); }
  void ReadStoredImage(bool aBeforeImage, uint8_t* aBuffer) override
  {
    // A before image exists only for blocks with a committed version; for others the offset would
    // lie past the end of fBefore.
    const std::vector<uint8_t>& image = aBeforeImage ? fBefore : fAfter;
    std::memcpy(aBuffer, image.data() + size_t(fNumber) * 4096, 4096);
  }

 private:
  uint32_t fNumber;
  const std::vector<uint8_t>& fBefore;
  const std::vector<uint8_t>& fAfter;
};

// The journal a class writes for the commit from aBefore to aAfter, kept as
// a crash after its completion leaves it.
std::vector<uint8_t> MakeJournal(const fs::path& aFolder, const TqvJournalEngineClass& aClass,
                                 const std::vector<uint8_t>& aBefore, const std::vector<uint8_t>& aAfter)
{
  // The same name is used for every journal class, which works because the file is removed again
  // before the next call.
  const fs::path path = aFolder / "1.q$2";
  {
    struct TFree {
      void operator()(TqvBaseJournalEngine* aEngine) const { aEngine->Free(); }
    };
    std::unique_ptr<TqvBaseJournalEngine, TFree> journal(aClass.Create(platform::Utf8ToUtf16(path.string())));
    journal->BeginJournal();
    for (uint32_t block = 0; size_t(block) * 4096 < aAfter.size(); ++block) {
      const size_t at = size_t(block) * 4096;
      // Unchanged blocks are left out. The size is tested first, so that a block added by the
      // commit is journaled without comparing it with bytes that aBefore does not have.
      if (at + 4096 <= aBefore.size() && std::memcmp(aBefore.data() + at, aAfter.data() + at, 4096) == 0)
        continue;
      TSeedJournalBlock changed(block, aBefore, aAfter);
      journal->JournalBlock(changed);
    }
    journal->MarkCompleted();
  }
  // Read only after the scope above has freed the journal engine, and with it its hold on the
  // file.
  std::vector<uint8_t> bytes = ReadAll(path);
  fs::remove(path);
  return bytes;
}

}  // namespace

// Seeds of the journal fuzz target (the input layout is described in
// tests/engine/storage/JournalFuzz.cpp): a table and the journal of a
// commit to it that a crash interrupted.
std::vector<fs::path> MakeJournalSeeds(TqvBufferManager& aManager, const fs::path& aFolder)
{
  // Takes the table's bytes before and after one real commit, then combines them with journals of
  // three classes into four inputs. The intermediate files live in a work folder of their own.
  std::vector<fs::path> written;
  const fs::path work = aFolder / "work";
  fs::create_directories(work);
  MakeTableSeed(aManager, work, JournalTableSeed());
  const std::vector<uint8_t> before = ReadAll(work / "fuzz.qv1");
  ChangeTable(aManager, work / "fuzz.qv1");
  const std::vector<uint8_t> after = ReadAll(work / "fuzz.qv1");

  const auto input = [](const std::vector<uint8_t>& aTable, uint8_t aRecoverer,
                        const std::vector<uint8_t>& aJournal) {
    // The table size takes three bytes, lowest first, so a table must stay below 16 MiB: 12288
    // bytes is 0x003000, stored as 00 30 00. The fourth byte selects the recovering class.
    std::vector<uint8_t> bytes{uint8_t(aTable.size()), uint8_t(aTable.size() >> 8), uint8_t(aTable.size() >> 16),
                               aRecoverer};
    bytes.insert(bytes.end(), aTable.begin(), aTable.end());
    bytes.insert(bytes.end(), aJournal.begin(), aJournal.end());
    return bytes;
  };
  // Redone: the table as before the commit.
  std::vector<uint8_t> redo = MakeJournal(work, Tqv1xCommitJournalEngine::ClassInfo, before, after);
  written.push_back(WriteAll(aFolder / "redo.bin", input(before, 0, redo)));
  // Undone: the table fully written.
  std::vector<uint8_t> undo = MakeJournal(work, Tqv1xRollbackJournalEngine::ClassInfo, before, after);
  written.push_back(WriteAll(aFolder / "undo.bin", input(after, 0, undo)));
  // Both images, redone by the class of mode 0 over a table that was half
  // written.
  std::vector<uint8_t> half = before;
  // The table has its new length, but only block 0 has new contents; the other old blocks are
  // unchanged and the added ones are zero.
  half.resize(after.size());
  std::memcpy(half.data(), after.data(), 4096);
  written.push_back(
      WriteAll(aFolder / "both.bin", input(half, 1, MakeJournal(work, Tqv1xJournalEngine::ClassInfo, before, after))));
  // Not completed: discarded.
  std::fill(undo.begin() + 4, undo.begin() + 8, uint8_t(0));
  // Reuses the undo journal with bytes 4 to 7 cleared. That is possible only here, after undo.bin
  // has received its intact copy.
  written.push_back(WriteAll(aFolder / "incomplete.bin", input(after, 2, undo)));
  fs::remove_all(work);
  return written;
}

TTableSeed JournalTableSeed()
{
  TTableSeed seed;
  // The name is fixed: MakeJournalSeeds opens "fuzz.qv1" and TSeedJournalBlock reports the same
  // file name.
  seed.Name = "fuzz";
  // "Nr" and "Daten" take 4 + 491 = 495 bytes, so a block of 4096 holds at most 8 records. The 9
  // here need two blocks, and the 8 that ChangeTable adds make 17, which need a third.
  seed.Bytes = 491;
  seed.Records = 9;
  return seed;
}

std::vector<TTableSeed> TableSeeds()
{
  // The entries are filled by index, so a new seed also needs a larger count here.
  std::vector<TTableSeed> seeds(10);
  seeds[0].Name = "empty";
  seeds[1].Name = "records";
  seeds[1].Bytes = 491;
  seeds[1].Records = 12;
  seeds[1].Deleted = {2, 7, 9};
  seeds[1].NamedStream = true;
  seeds[2].Name = "freed";
  seeds[2].Records = 30;
  seeds[2].FreedBlocks = 22;
  seeds[3].Name = "nested";
  seeds[3].Records = 3;
  seeds[3].NestedTables = 3;
  seeds[4].Name = "encrypted";
  seeds[4].Records = 5;
  seeds[4].Encryption = u"ft4jGfqqqii";
  seeds[5].Name = "variable";
  seeds[5].Bytes = 1500;
  seeds[5].Records = 12;
  seeds[5].Variable = true;
  // Odd numbers, because only odd records start without data and so grow when they get it.
  seeds[5].Grown = {1, 3, 9};
  seeds[5].Deleted = {4, 9};
  seeds[6].Name = "indexed";
  seeds[6].Bytes = 200;
  seeds[6].Records = 48;
  seeds[6].Indexed = true;
  // Records 4 and 5 have equal "Daten", so deleting 5 has to remove the right one of two equal
  // keys.
  seeds[6].Deleted = {5, 6, 30};
  seeds[7].Name = "password";
  seeds[7].Bytes = 40;
  seeds[7].Records = 6;
  seeds[7].Variable = true;
  seeds[7].Encryption = u"ft4jGfqqqii";
  seeds[7].Password = kTableSeedPassword;
  seeds[7].Deleted = {2};
  seeds[8].Name = "blobs";
  seeds[8].Records = 6;
  // Includes an empty BLOB and one larger than two blocks of 4096 bytes.
  seeds[8].Blobs = {12, 300, 0, 2500, 9000};
  seeds[9].Name = "blocks";
  seeds[9].Records = 4;
  seeds[9].Blobs = {12, 5000, 0, 9000};
  seeds[9].BlobEngine = u"qv1xSimple";
  return seeds;
}

}  // namespace quill::tools
