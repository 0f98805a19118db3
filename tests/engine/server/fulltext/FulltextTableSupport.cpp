/*
 * Builds the Notes table in a temporary folder, fills it through server cursors, and reads the
 * stored token keys and bit arrays back as plain maps. Start opens the engine, session and
 * database; CreateTable then needs fDb, and the record helpers and readers need an open cursor,
 * because the first entry of fCursors supplies the field layout and the table engines. Insert and
 * Modify turn a TNote into a record buffer whose BLOBs already exist, while ReadWords and ReadMain
 * decode raw keys at offsets that follow from the token sizes set in NotesDictionary. Cursors have
 * to go before the engine is stopped.
 */
#include "tests/engine/server/fulltext/FulltextTableSupport.h"

#include <bit>

#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFilterEngineSimpleExpression.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/server/fulltext/qvsdDataDictionaryFulltext.h"
#include "engine/server/fulltext/qvsdKeyEngineToken.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/FilterExpression.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace quill::test {

// The order of the parts matters: the full-text index and its token index refer to ByRef and
// Tokens by position, so these main indexes must exist before IndexOfIndex is asked for them.
// Validation comes last, when the descriptors are complete.
TqvItemPtr<TqvServerDataDict> NotesDictionary(int32_t aSeparatorDistance)
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  TqvMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  // The order of the AddField calls gives the field numbers, so it must match TNoteField; a field
  // inserted in between would shift the numbers that the indexes, the extractors and Record use.
  fields->AddField(u"Id", u"", qvtAutoInc, 0, 0, false);
  fields->AddField(u"Ref", u"", qvtWord32, 0, 0, true);
  fields->AddField(u"Title", u"", qvtWideString, 120, 0, false);
  fields->AddField(u"Body", u"", qvtNullString, 200, 0, false);
  fields->AddField(u"Memo", u"", qvtBlobMemo, 0, 0, false);
  fields->AddField(u"WMemo", u"", qvtBlobWideMemo, 0, 0, false);
  fields->AddField(u"Num", u"", qvtInt32, 0, 0, false);
  dict->AddBlobDescriptor();
  dict->AddAutoIncDescriptor();
  auto addIndex = [&](const char16_t* aName, int32_t aField) {
    TqvIndexDescriptor* index = indices->AddIndex(aName, 0, idUnique, u"");
    static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(aField);
  };
  addIndex(u"ById", nfId);
  addIndex(u"ByRef", nfRef);
  // Position 1 is ById, the first index added here; position 0 is already taken before addIndex
  // runs.
  indices->SetDefaultIndex(1);
  TqvIndexDescriptor* tokens =
      indices->AddIndex(u"Tokens", 0, idAllowDuplicates, u"", &TqvMainIndexTokenKeyDescriptor::ClassInfo);
  auto* tokenKey = static_cast<TqvMainIndexTokenKeyDescriptor*>(tokens->GetKeyDescriptor());
  tokenKey->SetIncludeLocation(true);
  tokenKey->SetMaxTokenSize(kMainTokenSize);
  // The filter expression counts fields from 1, hence nfNum + 1. A record with Num 49 passes the
  // comparison and gets token keys in Tokens, one with Num 50 does not.
  platform::TFilterExpressionBuilder filter;
  std::vector<uint8_t> expression = filter.Build(filter.Compare(
      platform::TCANOperator::coLT, filter.Field(uint16_t(nfNum + 1), u"Num"), filter.ConstInt32(kMainNumLimit)));
  tokenKey->SetKeyFilter(std::unique_ptr<TqvBaseFilterDescriptor>(
      platform::Create<TqvSimpleExpressionFilterDescriptor>(std::move(expression), -1)));

  auto* fulltext = static_cast<TqvFulltextDescriptor*>(dict->GetCustomDescsDescriptor()->AddCustomDescriptor(
      qvFulltextDescriptorName, &TqvFulltextDescriptor::ClassInfo));
  // Ref is the location of a record: through ByRef its value ends up beside the token in the
  // main-index keys, where ReadMain finds it.
  TqvFulltextIndexDescriptor* index = fulltext->AddFulltextIndex(u"", nullptr, indices->IndexOfIndex(u"ByRef"));
  TqvTokenExtractorHubDescriptor* extractors = index->GetTokenExtractorHub();
  // Extractors are numbered in the order of this table, so reordering it changes the extractor
  // numbers that the tests expect.
  const std::pair<const char16_t*, int32_t> sources[] = {
      {u"Title", nfTitle}, {u"Body", nfBody}, {u"Memo", nfMemo}, {u"WMemo", nfWMemo}, {u"Num", nfNum}};
  for (const auto& [name, field] : sources)
    static_cast<TqvFieldTokenExtractorDescriptor*>(extractors->AddTokenExtractor(name))->SetFieldNumber(field);
  // Filters run in the order they are added: the text is split at separators first, and the
  // resulting tokens are lower-cased afterwards.
  TqvTokenFilterHubDescriptor* filters = index->GetTokenFilterHub();
  static_cast<TqvCategorySeparatorTokenFilterDescriptor*>(
      filters->AddTokenFilter(u"Split", &TqvCategorySeparatorTokenFilterDescriptor::ClassInfo))
      ->SetSeparatorDistance(aSeparatorDistance);
  filters->AddTokenFilter(u"Lower", &TqvLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo);
  TqvTokenIndexHubDescriptor* tokenIndexes = index->GetTokenIndexHub();
  auto* words = static_cast<TqvBitArrayTokenIndexDescriptor*>(tokenIndexes->AddTokenIndex(u"Words"));
  // ReadWords uses kWordsTokenSize to find the field number behind the token, so this size and the
  // reader have to change together. The same holds for kMainTokenSize and ReadMain.
  words->SetMaxTokenSize(kWordsTokenSize);
  words->SetPerFieldIndex(true);
  words->SetSegmentIndex(true);
  auto* main = static_cast<TqvMainIndexTokenIndexDescriptor*>(
      tokenIndexes->AddTokenIndex(u"Main", &TqvMainIndexTokenIndexDescriptor::ClassInfo));
  main->SetMainIndexNumber(indices->IndexOfIndex(u"Tokens"));
  TqvTokenIndicesDescriptor* tokenIndices = fulltext->SetIndicesDescriptor();
  // The forward index must stay at position 0 and the reverse index at position 1, since ReadWords
  // tells them apart by position and not by name.
  tokenIndices->AddIndex(u"Default$Words", 0, idUnique, u"", &TqvBitArrayTokenKeyDescriptor::ClassInfo);
  tokenIndices->AddIndex(u"Default$Words$Reverse", 0, idUnique, u"", &TqvBitArrayTokenKeyDescriptor::ClassInfo);
  dict->ValidateAndUpgrade(false);
  return dict;
}

// Only the full-text descriptor is taken out. The fields and the main indexes, Tokens with its key
// filter among them, stay as NotesDictionary made them, so records have the same layout in both
// tables.
TqvItemPtr<TqvServerDataDict> PlainNotesDictionary()
{
  TqvItemPtr<TqvServerDataDict> dict = NotesDictionary();
  dict->MakeWritable();
  TqvCustomDescsDescriptor* custom = dict->GetCustomDescsDescriptor();
  custom->RemoveCustomDescriptor(custom->IndexOfCustomDescriptor(qvFulltextDescriptorName));
  return dict;
}

void FulltextTableTest::SetUp()
{
  TempDirTest::SetUp();
  Start();
}

// The cursors use the engine and the engine has files in the folder, so they are given up in that
// order before the base class cleans up.
void FulltextTableTest::TearDown()
{
  FreeCursors();
  fEngine.reset();
  TempDirTest::TearDown();
}

void FulltextTableTest::Start()
{
  fEngine = StartServerEngine();
  ASSERT_EQ(fEngine->SessionOpen(fSession, u"Anna", u"", u"127.0.0.1", 0), 0);
  TqvAbstractDatabase* database = nullptr;
  ASSERT_EQ(fSession->DatabaseOpen(database, u"Path", platform::Utf8ToUtf16(TempDir().string()) + u"/", nullptr, 2,
                                    1, 0),
            0);
  fDb = static_cast<TqvServerDatabase*>(database);
}

// The folder is kept, so the tables are read again from disk. Pointers from earlier Cursor calls
// are dead afterwards, and fSession and fDb are replaced by Start; a test has to open new cursors
// before it uses Fields or the readers.
void FulltextTableTest::Reopen()
{
  FreeCursors();
  fEngine.reset();
  Start();
}

void FulltextTableTest::CreateTable(TqvDataDictionary* aDictionary, std::u16string_view aName)
{
  // Holds the default dictionary until TableCreate has returned, because aDictionary is then just
  // a bare pointer to it.
  TqvItemPtr<TqvServerDataDict> own;
  if (!aDictionary) {
    own = NotesDictionary();
    aDictionary = own.get();
  }
  ASSERT_EQ(fDb->TableCreate(false, aName, u"", aDictionary, 0, false), 0);
}

// The returned pointer is borrowed: fCursors owns the cursor until FreeCursors. A failed open is
// recorded as a test failure and yields null, while a failed index switch is recorded but still
// returns the cursor.
TqvServerTableCursor* FulltextTableTest::Cursor(std::u16string_view aIndex, bool aCachingBlobs,
                                                std::u16string_view aTable)
{
  TqvAbstractCursor* cursor = nullptr;
  EXPECT_EQ(fDb->CursorOpen(cursor, aTable, u"", 2, 1, 0, aCachingBlobs), 0);
  if (!cursor)
    return nullptr;
  fCursors.emplace_back(static_cast<TqvServerTableCursor*>(cursor));
  // An empty name goes with index number -1, a given name with 0.
  EXPECT_EQ(cursor->SwitchToIndex(aIndex, aIndex.empty() ? -1 : 0, false), 0);
  return static_cast<TqvServerTableCursor*>(cursor);
}

void FulltextTableTest::FreeCursors()
{
  // Popping from the back frees the cursors in reverse order of opening, which clear() does not
  // promise. The front cursor, on which Fields and TableEngine rely, goes last.
  while (!fCursors.empty())
    fCursors.pop_back();
}

// Answers for the table of the first open cursor, whichever cursor the caller works with. At least
// one cursor must be open, and with several tables open the first must have the layout of the
// records being built.
TqvFieldsDescriptor* FulltextTableTest::Fields() const
{
  return fCursors.front()->GetTable()->GetDescriptor()->GetFieldsDescriptor();
}

// The assertion stops a test that asks for token data while its first cursor is on a table without
// a TqvFulltextTableEngine.
TqvFulltextTableEngine& FulltextTableTest::TableEngine() const
{
  auto* engine = platform::As<TqvFulltextTableEngine>(fCursors.front()->GetTable()->GetFulltextEngine());
  platform::Assert(engine != nullptr);
  return *engine;
}

// Members of aNote without a value keep the state InitRecord gives them. An empty Memo or WMemo is
// different: it creates a BLOB of length 0 and stores its number. Each char of Body becomes one
// UTF-16 unit, so ASCII text arrives unchanged.
std::vector<uint8_t> FulltextTableTest::Record(TqvServerTableCursor* aCursor, const TNote& aNote)
{
  TqvFieldsDescriptor* fields = Fields();
  std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
  fields->InitRecord(record.data());
  fields->SetRecordFieldValue(record.data(), nfRef, platform::Variant(int64_t(aNote.Ref)));
  if (aNote.Title)
    fields->SetRecordFieldValue(record.data(), nfTitle, platform::Variant(*aNote.Title));
  if (aNote.Body)
    fields->SetRecordFieldValue(record.data(), nfBody,
                                platform::Variant(std::u16string(aNote.Body->begin(), aNote.Body->end())));
  if (aNote.Num)
    fields->SetRecordFieldValue(record.data(), nfNum, platform::Variant(*aNote.Num));
  // The BLOB has to be created before the record is stored, because the record field holds nothing
  // but its number, written as eight bytes.
  auto blob = [&](int32_t aField, const void* aData, size_t aSize) {
    TqvBlobNr number = 0;
    EXPECT_EQ(aCursor->BlobCreate(aField, number), 0);
    if (aSize > 0)
      EXPECT_EQ(aCursor->BlobWrite(aField, 0, uint32_t(aSize), aData, number), 0);
    uint8_t bytes[8];
    qvStoreInt64(bytes, int64_t(number));
    fields->SetRecordFieldData(aField, record.data(), bytes);
  };
  if (aNote.Memo)
    blob(nfMemo, aNote.Memo->data(), aNote.Memo->size());
  if (aNote.WMemo) {
    std::string bytes;
    // Wide memos are stored low byte first whatever the host's byte order: U+20AC becomes AC 20.
    for (char16_t unit : *aNote.WMemo) {
      bytes.push_back(char(unit & 0xFF));
      bytes.push_back(char(unit >> 8));
    }
    blob(nfWMemo, bytes.data(), bytes.size());
  }
  return record;
}

TqvErrorCode FulltextTableTest::Insert(TqvServerTableCursor* aCursor, const TNote& aNote)
{
  std::vector<uint8_t> record = Record(aCursor, aNote);
  return aCursor->RecordInsert(0, record.data());
}

// The search key is a whole record image in which just Ref is set. SetToKey finds the place and
// RecordGetNext steps onto the record, which RecordGet, RecordModify and RecordDelete then work
// on. The first error code is returned at once, with aRecord left as it was.
TqvErrorCode FulltextTableTest::GoTo(TqvServerTableCursor* aCursor, uint32_t aRef, std::vector<uint8_t>* aRecord)
{
  TqvFieldsDescriptor* fields = Fields();
  std::vector<uint8_t> key(size_t(fields->GetRecordLength()));
  fields->InitRecord(key.data());
  fields->SetRecordFieldValue(key.data(), nfRef, platform::Variant(int64_t(aRef)));
  if (TqvErrorCode code = aCursor->SetToKey(0, 1, key.data(), false, 0); code != 0)
    return code;
  if (TqvErrorCode code = aCursor->RecordGetNext(0, nullptr); code != 0)
    return code;
  if (aRecord) {
    aRecord->assign(size_t(fields->GetRecordLength()), 0);
    return aCursor->RecordGet(0, aRecord->data());
  }
  return 0;
}

// The stored record is read first because it is needed twice: for the numbers of the BLOBs to free
// and for the Id to carry over. BLOB fields without data give a null pointer and are skipped.
TqvErrorCode FulltextTableTest::Modify(TqvServerTableCursor* aCursor, uint32_t aRef, const TNote& aNote)
{
  std::vector<uint8_t> current;
  if (TqvErrorCode code = GoTo(aCursor, aRef, &current); code != 0)
    return code;
  // The BLOBs are replaced: the old ones are given up first.
  for (int32_t field : {nfMemo, nfWMemo})
    if (const uint8_t* data = Fields()->GetRecordFieldPtr(field, current.data()))
      if (TqvErrorCode code = aCursor->BlobFree(field, TqvBlobNr(qvLoadInt64(data))); code != 0)
        return code;
  // This is a full replacement and no merge: a note with just Ref and Title leaves Body, Memo,
  // WMemo and Num unset, whatever they held before.
  std::vector<uint8_t> record = Record(aCursor, aNote);
  // The record keeps its Id.
  Fields()->SetRecordFieldData(nfId, record.data(), Fields()->GetRecordFieldPtr(nfId, current.data()));
  return aCursor->RecordModify(record.data(), true);
}

TqvErrorCode FulltextTableTest::Delete(TqvServerTableCursor* aCursor, uint32_t aRef)
{
  if (TqvErrorCode code = GoTo(aCursor, aRef); code != 0)
    return code;
  return aCursor->RecordDelete();
}

// The length is asked first because ReadBlob needs to be told how much to read. Both calls pass a
// null transaction, so they see the committed state.
std::string FulltextTableTest::ReadBitArray(TqvBlobNr aBlobNr)
{
  TqvBaseBlobEngine* blobs = TableEngine().GetBlobEngine();
  uint32_t length = 0;
  EXPECT_EQ(blobs->GetBlobLength(nullptr, length, {}, aBlobNr), 0);
  platform::TMemoryStream stream;
  EXPECT_EQ(blobs->ReadBlob(nullptr, 0, aBlobNr, length, {}, &stream), 0);
  return std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
}

namespace {

// A token is stored as a two-byte count of UTF-16 units followed by the units: for "ab" at offset
// 2 the count 2 is at 2 and the units are at 4 and 6.
std::u16string KeyToken(const uint8_t* aKey, size_t aOffset)
{
  const uint16_t count = qvLoadUInt16(aKey + aOffset);
  std::u16string token;
  for (uint16_t i = 0; i < count; ++i)
    token.push_back(char16_t(qvLoadUInt16(aKey + aOffset + 2 + 2 * i)));
  return token;
}

// Reverses by code unit, so applying it twice gives back the original text, surrogate pairs
// included.
std::u16string Reversed(const std::u16string& aText)
{
  return std::u16string(aText.rbegin(), aText.rend());
}

}  // namespace

// Collects the keys of both indexes first and compares them as maps, then decodes the BLOB of each
// forward key. A BLOB too short for a count and one byte of bits is reported and left out of the
// result.
TWordIndex FulltextTableTest::ReadWords()
{
  TqvBaseIndicesEngine* indices = TableEngine().GetTokenIndicesEngine();
  TWordIndex result;
  std::map<TWordKey, TqvBlobNr> forward;
  std::map<TWordKey, TqvBlobNr> reverse;
  for (int32_t i = 0; i < 2; ++i) {
    TqvBaseIndexEngine& index = *indices->GetIndexEngine(i);
    TqvIndexPathPtr path = index.CreatePath();
    path->SetToBegin();
    while (index.GetNextKey(nullptr, path.get(), nullptr)) {
      const uint8_t* key = path->GetKey();
      std::u16string token = KeyToken(key, 2);
      // The token area has a fixed width, so short tokens do not move the field number: 2 bytes of
      // segment, 2 of count and 16 units of 2 bytes put it at offset 36. Reading it as signed
      // turns FFFF into -1, the per-record key.
      const int16_t field = int16_t(qvLoadUInt16(key + 4 + 2 * kWordsTokenSize));
      // Reverse keys are turned round again, "cba" to "abc", so that both maps have the same keys
      // when they agree.
      const TWordKey word{qvLoadUInt16(key), i == 0 ? token : Reversed(token), field};
      (i == 0 ? forward : reverse)[word] = TqvBlobNr(path->GetRefNr());
    }
  }
  EXPECT_EQ(forward, reverse) << "the reverse keys mirror the forward keys";
  for (const auto& [word, blobNr] : forward) {
    const std::string bytes = ReadBitArray(blobNr);
    EXPECT_GE(bytes.size(), 5u);
    if (bytes.size() < 5)
      continue;
    const uint32_t count = qvLoadUInt32(reinterpret_cast<const uint8_t*>(bytes.data()));
    std::set<uint32_t>& bits = result[word];
    // The bits start behind the four-byte count, lowest bit first: 05 in byte 4 gives bits 0 and
    // 2, and 01 in byte 5 gives bit 8.
    for (size_t i = 4; i < bytes.size(); ++i)
      for (int bit = 0; bit < 8; ++bit)
        if (uint8_t(bytes[i]) & (1u << bit))
          bits.insert(uint32_t((i - 4) * 8 + size_t(bit)));
    EXPECT_EQ(count, bits.size()) << "count of the BLOB of " << platform::Utf16ToUtf8(std::get<1>(word));
    EXPECT_NE(count, 0u);
  }
  return result;
}

// Reads the Tokens index from the table's own indexes, not from the full-text engine as ReadWords
// does.
TMainIndex FulltextTableTest::ReadMain()
{
  TqvBaseIndicesEngine* indices = fCursors.front()->GetTable()->GetIndicesEngine();
  TqvBaseIndexEngine& index = *indices->GetIndexEngine(indices->GetIndicesDescriptor()->IndexOfIndex(u"Tokens"));
  TMainIndex result;
  TqvIndexPathPtr path = index.CreatePath();
  path->SetToBegin();
  while (index.GetNextKey(nullptr, path.get(), nullptr)) {
    const uint8_t* key = path->GetKey();
    // The location follows the fixed token area: 2 bytes of count and 20 units of 2 bytes put it
    // at offset 42. Tokens allows duplicates, so equal pairs of token and location are counted
    // instead of overwriting each other.
    ++result[{KeyToken(key, 0), qvLoadUInt32(key + 2 + 2 * kMainTokenSize)}];
  }
  return result;
}

}  // namespace quill::test
