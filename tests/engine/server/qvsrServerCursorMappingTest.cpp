// The mapping cursor over a real table cursor, with a mapping handler of
// the tests that drops, renames and reorders fields:
//   source Src: 0 Nr (required), 1 Secret, 2 Name (string 20), 3 Qty
//   target:     0 Title <- Name, 1 Number <- Nr, 2 Amount <- Qty
//               (Amount: insert default 5, valid 0 .. 1000)
// Secret has no target.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFilterEngineCallback.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "engine/server/qvsrServerCursorMapping.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/Streams.h"
#include "platform/Variants.h"
#include "tests/engine/server/ServerFolderTestSupport.h"

namespace quill::test {
namespace qvsrServerCursorMapping_test {
namespace {

using TOptInt = std::optional<int32_t>;

// The values are field numbers, so they must follow the order of the AddField calls in
// SourceDictionary; TTargetField depends on TargetDictionary in the same way.
enum TSourceField : int32_t { sfNr, sfSecret, sfName, sfQty };
enum TTargetField : int32_t { tfTitle, tfNumber, tfAmount };

// Indexed by target field. This array and kSourceToTarget must stay inverse to each other: target
// 0 gives source 2, and source 2 gives 0 again. The -1 marks a source field without target.
constexpr int32_t kTargetToSource[] = {sfName, sfNr, sfQty};
constexpr int32_t kSourceToTarget[] = {tfNumber, -1, tfTitle, tfAmount};

// A source row and a target row as values.
struct TSrcRow {
  int32_t Nr = 0;
  TOptInt Secret;
  std::u16string Name;
  TOptInt Qty;
  bool operator==(const TSrcRow&) const = default;
  // Orders by Nr alone, which is enough for sorting because the unique index ByNr rules out two
  // rows with one Nr.
  bool operator<(const TSrcRow& aOther) const { return Nr < aOther.Nr; }
};

struct TTgtRow {
  std::u16string Title;
  int32_t Number = 0;
  TOptInt Amount;
  bool operator==(const TTgtRow&) const = default;
};

// An Int32 value in its stored form.
std::string Int32Bytes(int32_t aValue)
{
  std::string bytes(4, '\0');
  // Lowest byte first, shifted as unsigned so that negative values split cleanly. 1000 is 0x3E8
  // and becomes E8 03 00 00.
  for (int i = 0; i < 4; ++i)
    bytes[size_t(i)] = char((uint32_t(aValue) >> (8 * i)) & 0xFF);
  return bytes;
}

// Builds a fresh dictionary on each call and hands its ownership to the caller.
TqvItemPtr<TqvServerDataDict> TargetDictionary()
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"Title", u"", qvtNullString, 20, 0, false);
  fields->AddField(u"Number", u"", qvtInt32, 0, 0, true);
  TqvFieldDescriptor* amount = fields->AddField(u"Amount", u"", qvtInt32, 0, 0, false);
  // The cast holds because the class info passed to AddDefaultValue asks for exactly this
  // descriptor class.
  auto* amountDefault =
      static_cast<TqvConstDefaultValueDescriptor*>(amount->AddDefaultValue(&TqvConstDefaultValueDescriptor::ClassInfo));
  amountDefault->SetAsVariant(platform::Variant(int32_t{5}));
  auto* range = static_cast<TqvMinMaxValidationDescriptor*>(
      amount->AddValidations()->AddValidation(u"Range", &TqvMinMaxValidationDescriptor::ClassInfo));
  range->AddKeyField();
  // The bounds go in as raw field bytes, not as variants, so they need the same width and byte
  // order as the Int32 field they limit.
  range->SetMinimum(Int32Bytes(0));
  range->SetMaximum(Int32Bytes(1000));
  return dict;
}

// The handler of the tests: field by field, raw bytes and NULL flags.
class TTestMappingHandler : public TqvBaseMappingHandler {
 public:
  // The target dictionary is released from its own pointer type only to be wrapped again as the
  // base type, so the base handler becomes its owner. The source fields are merely borrowed and
  // must outlive their use by the handler.
  TTestMappingHandler(TqvFieldsDescriptor* aSourceFields)
      : TqvBaseMappingHandler(TqvItemPtr<TqvDataDictionary>(TargetDictionary().release())),
        fSourceFields(aSourceFields)
  {
  }
  int32_t MapFieldToSource(int32_t aTargetField) override { return kTargetToSource[aTargetField]; }
  int32_t MapFieldToTarget(int32_t aSourceField) override { return kSourceToTarget[aSourceField]; }
  // The source buffer is deliberately not initialised here: Secret is not written, so it keeps the
  // value and NULL flag it had on entry. The modify test relies on this, where row 2 keeps its 72.
  // Calling InitRecord as in the other direction would lose it.
  TqvErrorCode MapRecordToSource(const uint8_t* aTargetRecord, uint8_t* aSourceRecord) override
  {
    for (int32_t t = 0; t < 3; ++t)
      Copy(Target(), t, aTargetRecord, fSourceFields, kTargetToSource[t], aSourceRecord);
    return 0;
  }
  void MapRecordToTarget(const uint8_t* aSourceRecord, uint8_t* aTargetRecord) override
  {
    // The target record is built from nothing on each call; all three of its fields are written
    // below, so no earlier content has to survive.
    Target()->InitRecord(aTargetRecord);
    for (int32_t t = 0; t < 3; ++t)
      Copy(fSourceFields, kTargetToSource[t], aSourceRecord, Target(), t, aTargetRecord);
  }

 private:
  TqvFieldsDescriptor* Target() const { return GetTargetTableDescriptor()->GetFieldsDescriptor(); }
  // Moves the stored bytes without conversion, so both fields of a pair need the same type and
  // size, as Name and Title (string 20) or Qty and Amount (Int32) have.
  static void Copy(TqvFieldsDescriptor* aFromFields, int32_t aFrom, const uint8_t* aFromRecord,
                   TqvFieldsDescriptor* aToFields, int32_t aTo, uint8_t* aToRecord)
  {
    // GetRecordFieldData is given no buffer size, so these 64 bytes must hold the widest field
    // mapped. Enlarge them before adding a longer string field.
    std::vector<uint8_t> data(64, 0);
    bool isNull = true;
    aFromFields->GetRecordFieldData(aFrom, aFromRecord, data.data(), isNull);
    // NULL travels as a flag of its own; copying the bytes alone would turn a NULL Qty into an
    // ordinary value in Amount.
    if (isNull)
      aToFields->SetRecordFieldNull(aTo, aToRecord, true);
    else
      aToFields->SetRecordFieldData(aTo, aToRecord, data.data());
  }

  TqvFieldsDescriptor* fSourceFields;
};

void AddIndex(TqvServerDataDict* aDict, std::u16string_view aName, int32_t aField, bool aUnique)
{
  // The key descriptor of the new index is treated as a composite key, to which the single field
  // is then added.
  TqvIndexDescriptor* index =
      aDict->GetIndicesDescriptor()->AddIndex(aName, 0, aUnique ? idUnique : idAllowDuplicates, u"");
  static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(aField);
}

// Src with its sequential index (aSequential) and "ByNr", "BySecret",
// "ByName", and aDefault as the default index.
TqvItemPtr<TqvServerDataDict> SourceDictionary(bool aSequential = true, int32_t aDefault = -1)
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  dict->EnsureIndicesDescriptor();
  // Done before the other indices are added, because it shifts their numbers. With the sequential
  // index BySecret, ByNr and ByName are 1, 2 and 3; without it they are 0, 1 and 2. aDefault
  // counts in the numbering that results.
  if (!aSequential)
    dict->GetIndicesDescriptor()->RemoveIndex(0);
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
  fields->AddField(u"Secret", u"", qvtInt32, 0, 0, false);
  fields->AddField(u"Name", u"", qvtNullString, 20, 0, false);
  fields->AddField(u"Qty", u"", qvtInt32, 0, 0, false);
  // Coming first among the named indices, BySecret is the one that a search for the first usable
  // index has to skip, as Secret has no target.
  AddIndex(dict.get(), u"BySecret", sfSecret, false);
  AddIndex(dict.get(), u"ByNr", sfNr, true);
  AddIndex(dict.get(), u"ByName", sfName, false);
  // A negative aDefault leaves the default index as the dictionary set it up; 0 is a real index
  // number.
  if (aDefault >= 0)
    dict->GetIndicesDescriptor()->SetDefaultIndex(aDefault);
  return dict;
}

class MappingCursorTest : public ServerFolderTest {
 protected:
  // The order is fixed: the base fixture provides the engine, the engine opens the session, and
  // the session opens the database.
  void SetUp() override
  {
    ServerFolderTest::SetUp();
    ASSERT_EQ(fEngine->SessionOpen(fSession, u"Anna", u"", u"127.0.0.1", 0), 0);
    ASSERT_EQ(fSession->DatabaseOpen(fDatabase, u"Path", FolderPath(), nullptr, 2, 1, 0), 0);
  }
  // The mapping cursor goes first because it still works on the source when it is freed. A test
  // that frees a cursor itself, or gives it away, must set the field to null, or it would be freed
  // here a second time.
  void TearDown() override
  {
    if (fMapping)
      fMapping->Free();
    if (fSource)
      fSource->Free();
    ServerFolderTest::TearDown();
  }

  // Creates Src, fills it and opens the source cursor.
  void CreateSource(TqvDataDictionary* aDictionary = nullptr, const std::vector<TSrcRow>& aRows = kRows)
  {
    // Declared outside the if so that the default dictionary lives until TableCreate has used it.
    TqvItemPtr<TqvServerDataDict> own;
    if (!aDictionary) {
      own = SourceDictionary();
      aDictionary = own.get();
    }
    ASSERT_EQ(fDatabase->TableCreate(false, u"Src", u"", aDictionary, 0, false), 0);
    TqvAbstractCursor* cursor = nullptr;
    ASSERT_EQ(fDatabase->CursorOpen(cursor, u"Src", u"", 2, 1, 0, false), 0);
    fSource = static_cast<TqvServerBaseCursor*>(cursor);
    // Rows enter through the source cursor, past the mapping, so the target's default and range do
    // not act on them.
    for (const TSrcRow& row : aRows) {
      std::vector<uint8_t> record = SourceRecord(row);
      ASSERT_EQ(fSource->RecordInsert(0, record.data()), 0);
    }
  }

  // The mapping cursor over the source; the test keeps the source.
  void Map()
  {
    // Needs an open source, so CreateSource comes first. A test that wants a certain row order
    // also switches the source's index before calling this.
    auto* handler = platform::Create<TTestMappingHandler>(SourceFields());
    fMapping = platform::Create<TqvServerMappingCursor>(fSource, handler);
    // Without this the mapping cursor would free the source along with itself, and TearDown would
    // free it again.
    fMapping->SetSourceNotOwned(true);
  }

  TqvFieldsDescriptor* SourceFields() { return fSource->GetTableDescriptor()->GetFieldsDescriptor(); }
  TqvFieldsDescriptor* TargetFields() { return fMapping->GetTableDescriptor()->GetFieldsDescriptor(); }

  std::vector<uint8_t> SourceRecord(const TSrcRow& aRow)
  {
    TqvFieldsDescriptor* fields = SourceFields();
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    // Fields not set below keep their initial state. A Secret or Qty without value is therefore
    // not written at all, and reads back as NULL.
    fields->InitRecord(record.data());
    fields->SetRecordFieldValue(record.data(), sfNr, platform::Variant(aRow.Nr));
    if (aRow.Secret)
      fields->SetRecordFieldValue(record.data(), sfSecret, platform::Variant(*aRow.Secret));
    fields->SetRecordFieldValue(record.data(), sfName, platform::Variant(aRow.Name));
    if (aRow.Qty)
      fields->SetRecordFieldValue(record.data(), sfQty, platform::Variant(*aRow.Qty));
    return record;
  }

  std::vector<uint8_t> TargetRecord(const TTgtRow& aRow)
  {
    TqvFieldsDescriptor* fields = TargetFields();
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    fields->SetRecordFieldValue(record.data(), tfTitle, platform::Variant(aRow.Title));
    fields->SetRecordFieldValue(record.data(), tfNumber, platform::Variant(aRow.Number));
    // Leaving Amount unset is what lets the insert default act: {Carl, 4, none} is stored with 5.
    if (aRow.Amount)
      fields->SetRecordFieldValue(record.data(), tfAmount, platform::Variant(*aRow.Amount));
    return record;
  }

  // Keeps NULL apart from 0 by returning an empty optional for it.
  static TOptInt IntOf(TqvFieldsDescriptor* aFields, const uint8_t* aRecord, int32_t aField)
  {
    platform::Variant value;
    aFields->GetRecordFieldValue(aRecord, aField, value);
    return value.IsNull() ? TOptInt() : TOptInt(value.AsInteger());
  }
  // NULL and an empty string both come back as empty text, so comparisons of rows cannot tell them
  // apart.
  static std::u16string TextOf(TqvFieldsDescriptor* aFields, const uint8_t* aRecord, int32_t aField)
  {
    platform::Variant value;
    aFields->GetRecordFieldValue(aRecord, aField, value);
    return value.IsNull() ? u"" : value.AsString();
  }

  TTgtRow TargetRow(const uint8_t* aRecord)
  {
    // Number is dereferenced without a check, which holds because the field is required; Amount
    // may be NULL and stays optional.
    return {TextOf(TargetFields(), aRecord, tfTitle), *IntOf(TargetFields(), aRecord, tfNumber),
            IntOf(TargetFields(), aRecord, tfAmount)};
  }

  // Every row through the mapping cursor, in its order.
  std::vector<TTgtRow> MappedRows()
  {
    std::vector<TTgtRow> rows;
    std::vector<uint8_t> record(size_t(TargetFields()->GetRecordLength()));
    // Puts the cursor before the first row, so the first RecordGetNext delivers that row and not
    // the second.
    EXPECT_EQ(fMapping->SetToBegin(), 0);
    TqvErrorCode code = 0;
    while ((code = fMapping->RecordGetNext(0, record.data())) == 0)
      rows.push_back(TargetRow(record.data()));
    // The loop stops at any nonzero code, so this tells a regular end from a read error that would
    // cut the list short.
    EXPECT_EQ(code, qvErrEOF);
    return rows;
  }

  // Every source row, sorted by Nr.
  std::vector<TSrcRow> SourceRows()
  {
    std::vector<TSrcRow> rows;
    std::vector<uint8_t> record(size_t(SourceFields()->GetRecordLength()));
    // Moves the same source cursor the mapping cursor reads through, so the mapping's position is
    // lost. Callers must position again afterwards, as MappedRows and FindNumber do themselves.
    EXPECT_EQ(fSource->SetToBegin(), 0);
    TqvErrorCode code = 0;
    while ((code = fSource->RecordGetNext(0, record.data())) == 0)
      rows.push_back({*IntOf(SourceFields(), record.data(), sfNr), IntOf(SourceFields(), record.data(), sfSecret),
                      TextOf(SourceFields(), record.data(), sfName), IntOf(SourceFields(), record.data(), sfQty)});
    EXPECT_EQ(code, qvErrEOF);
    // The reading order follows whatever index the source is on; sorting makes the result
    // independent of it.
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The rows of one batch read from the position on (sorted by number),
  // which must reach the end.
  std::vector<TTgtRow> BatchRows()
  {
    // The stream starts with a 4-byte status and a 4-byte row count. Each entry then holds a
    // 4-byte length and the record, so with record length L the entries begin at 8, 12 + L, 16 +
    // 2L and so on.
    platform::TMemoryStream stream;
    // The call itself returns 0 even when the rows run out; the end of the table is reported in
    // the stream's status. The limit of 65536 bytes leaves ample room for the few rows of these
    // tests.
    EXPECT_EQ(fMapping->RecordGetBatchEx(1 << 16, {}, true, 0, &stream), 0);
    const uint8_t* bytes = stream.Memory();
    EXPECT_EQ(qvLoadInt32(bytes), qvErrEOF);
    const int32_t length = TargetFields()->GetRecordLength();
    std::vector<TTgtRow> rows;
    int64_t entry = 8;
    for (int32_t i = 0; i < qvLoadInt32(bytes + 4); ++i) {
      EXPECT_EQ(qvLoadInt32(bytes + entry), length);
      rows.push_back(TargetRow(bytes + entry + 4));
      entry += 4 + length;
    }
    std::sort(rows.begin(), rows.end(), [](const TTgtRow& a, const TTgtRow& b) { return a.Number < b.Number; });
    return rows;
  }

  // On success the cursor stays on the row found, so a following modify, delete or GetBookmark
  // acts on it.
  void FindNumber(int32_t aNumber)
  {
    std::vector<uint8_t> record(size_t(TargetFields()->GetRecordLength()));
    ASSERT_EQ(fMapping->SetToBegin(), 0);
    while (fMapping->RecordGetNext(0, record.data()) == 0)
      if (TargetRow(record.data()).Number == aNumber)
        return;
    FAIL() << "no number " << aNumber;
  }

  // Nr ascends while the names descend, so a walk by ByNr and one by ByName give opposite orders
  // and a wrong index shows. The ascending Nr also lets SourceRows be compared with this list
  // directly.
  static inline const std::vector<TSrcRow> kRows = {
      {1, 71, u"Erna", 10}, {2, 72, u"Bodo", 20}, {3, 73, u"Anna", 30}};

  TqvAbstractSession* fSession = nullptr;
  TqvAbstractDatabase* fDatabase = nullptr;
  // Owned by the test as long as it is not null; null once the mapping cursor has taken over the
  // source.
  TqvServerBaseCursor* fSource = nullptr;
  TqvServerMappingCursor* fMapping = nullptr;
};

TEST_F(MappingCursorTest, ReadsWritesAndDeletesThroughTheHandler)
{
  CreateSource();
  ASSERT_EQ(fSource->SwitchToIndex(u"ByName", -1, false), 0);
  Map();
  // ByName is number 3 in the source, yet the mapping cursor presents its one index as number 0.
  int32_t id = -1;
  EXPECT_EQ(fMapping->GetIndexID(id), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(MappedRows(), (std::vector<TTgtRow>{{u"Anna", 3, 30}, {u"Bodo", 2, 20}, {u"Erna", 1, 10}}));

  // Insert: the target's default fills Amount; Secret stays NULL.
  std::vector<uint8_t> record = TargetRecord({u"Carl", 4, std::nullopt});
  EXPECT_EQ(fMapping->RecordInsert(0, record.data()), 0);
  // The target's validation refuses, nothing is stored.
  record = TargetRecord({u"Dora", 5, 2000});
  // 2000 lies above the maximum of 1000. Only the refusal is checked, not which code reports it.
  EXPECT_NE(fMapping->RecordInsert(0, record.data()), 0);
  // Modify keeps the source fields without target.
  FindNumber(2);
  record = TargetRecord({u"Bert", 2, 25});
  EXPECT_EQ(fMapping->RecordModify(record.data(), true), 0);
  FindNumber(1);
  EXPECT_EQ(fMapping->RecordDelete(), 0);
  // Read past the mapping to see what was really stored: 72 survived the modify, Carl has a NULL
  // Secret and the default 5, and neither number 1 nor the refused 5 is there.
  EXPECT_EQ(SourceRows(), (std::vector<TSrcRow>{{2, 72, u"Bert", 25}, {3, 73, u"Anna", 30}, {4, std::nullopt, u"Carl", 5}}));
  EXPECT_EQ(MappedRows(), (std::vector<TTgtRow>{{u"Anna", 3, 30}, {u"Bert", 2, 25}, {u"Carl", 4, 5}}));
}

TEST_F(MappingCursorTest, RecordFiltersActOnTheMappedValues)
{
  CreateSource();
  Map();
  // The callback sees records of the target layout.
  static TqvFieldsDescriptor* sTarget = nullptr;
  // The filter callback has no user data and captures nothing, so it reaches the target fields
  // through a static, which each run of the test must set anew.
  sTarget = TargetFields();
  TqvBaseFilterEngine* handle = nullptr;
  ASSERT_EQ(fMapping->AddCallbackFilter(
                0, [](uint32_t, const uint8_t* aRecord) { return IntOf(sTarget, aRecord, tfAmount).value_or(0) > 15; },
                handle),
            0);
  // Adding a filter does not switch it on: all three rows still come. Once active it drops the row
  // with 10 and keeps 20 and 30; a NULL Amount would count as 0 and be dropped.
  EXPECT_EQ(MappedRows().size(), 3u);
  ASSERT_EQ(fMapping->ActivateFilter(handle), 0);
  std::vector<TTgtRow> rows = MappedRows();
  std::sort(rows.begin(), rows.end(), [](const TTgtRow& a, const TTgtRow& b) { return a.Number < b.Number; });
  EXPECT_EQ(rows, (std::vector<TTgtRow>{{u"Bodo", 2, 20}, {u"Anna", 3, 30}}));
  // Counts and block reads see what a walk sees.
  int32_t count = -1;
  EXPECT_EQ(fMapping->GetRecordCount(count), 0);
  EXPECT_EQ(count, 2);
  // BatchRows reads from the current position and does not rewind, and the walk above left the
  // cursor at the end.
  EXPECT_EQ(fMapping->SetToBegin(), 0);
  EXPECT_EQ(BatchRows(), rows);
  ASSERT_EQ(fMapping->DeactivateFilter(handle), 0);
  EXPECT_EQ(MappedRows().size(), 3u);
  EXPECT_EQ(fMapping->GetRecordCount(count), 0);
  EXPECT_EQ(count, 3);
}

TEST_F(MappingCursorTest, BookmarksCarryIndexIdZero)
{
  CreateSource();
  ASSERT_EQ(fSource->SwitchToIndex(u"ByNr", -1, false), 0);
  Map();
  FindNumber(2);
  int32_t size = 0;
  ASSERT_EQ(fMapping->DoGetBookmarkSize(size), 0);
  std::vector<uint8_t> bookmark(static_cast<size_t>(size));
  ASSERT_EQ(fMapping->GetBookmark(bookmark.data(), size), 0);
  // The OR is 0 only if all four bytes are 0. The source's ByNr has number 2, so an unmapped index
  // number would show here.
  EXPECT_EQ(bookmark[4] | bookmark[5] | bookmark[6] | bookmark[7], 0);
  // Moves away from row 2, so that only a working SetToBookmark can bring the cursor back to it.
  FindNumber(3);
  ASSERT_EQ(fMapping->SetToBookmark(bookmark.data(), size), 0);
  std::vector<uint8_t> record(size_t(TargetFields()->GetRecordLength()));
  ASSERT_EQ(fMapping->RecordGet(0, record.data()), 0);
  EXPECT_EQ(TargetRow(record.data()), (TTgtRow{u"Bodo", 2, 20}));
  // Compared through the presented index.
  std::vector<uint8_t> other(static_cast<size_t>(size));
  FindNumber(3);
  ASSERT_EQ(fMapping->GetBookmark(other.data(), size), 0);
  int32_t order = 0;
  ASSERT_EQ(fMapping->CompareBookmarks(bookmark.data(), other.data(), order), 0);
  // Only the low byte of the result is taken as a signed number, so 0xFF counts as -1. Number 2
  // comes before 3 in ByNr, hence a negative value.
  EXPECT_LT(int8_t(order), 0);
}

TEST_F(MappingCursorTest, TheIndexIsChosenWhenTheSourceHasNone)
{
  struct TCase {
    const char* Name;
    bool Sequential;
    int32_t Default;  // index number of the default index, -1 none
    std::u16string Expected;
  };
  // Without the sequential index the indices are BySecret (no target for
  // Secret), ByNr, ByName.
  const std::vector<TCase> cases = {
      {"reference index first", true, 3, u"Sequential Access Index"},
      {"usable default index", false, 2, u"ByName"},
      {"default not usable: the first usable", false, 0, u"ByNr"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CreateSource(SourceDictionary(c.Sequential, c.Default).get());
    // Takes the source off any index, so the mapping cursor has to choose one itself.
    ASSERT_EQ(fSource->SwitchToIndex(u"", -1, false), 0);
    Map();
    TqvMainIndicesDescriptor* indices = fMapping->GetTableDescriptor()->GetIndicesDescriptor();
    ASSERT_NE(indices, nullptr);
    ASSERT_EQ(indices->GetIndexCount(), 1);
    EXPECT_EQ(indices->GetIndex(0)->GetName(), c.Expected);
    EXPECT_EQ(indices->GetIndex(0)->GetIndexNumber(), 0);
    // The choice must reach the source too: its current index has to be the one presented, under
    // the source's own number.
    int32_t sourceIndex = -1;
    ASSERT_EQ(fSource->GetIndexID(sourceIndex), 0);
    EXPECT_EQ(fSource->GetTableDescriptor()->GetIndicesDescriptor()->GetIndex(sourceIndex)->GetName(), c.Expected);
    // Only ByNr and ByName have a composite key to check; the sequential index skips this. The key
    // field must carry the target's number: Nr 0 becomes Number 1, Name 2 becomes Title 0.
    if (auto* key = platform::As<TqvCompKeyDescriptor>(indices->GetIndex(0)->GetKeyDescriptor()))
      EXPECT_EQ(key->GetKeyField(0)->GetFieldNumber(), c.Expected == u"ByNr" ? tfNumber : tfTitle);
    EXPECT_EQ(MappedRows().size(), 3u);
    // Both cursors are freed before the table is deleted, and the next case creates Src again. The
    // nulls keep TearDown from freeing them twice if a later step fails.
    fMapping->Free();
    fMapping = nullptr;
    fSource->Free();
    fSource = nullptr;
    ASSERT_EQ(fDatabase->TableDelete(u"Src", u""), 0);
  }
}

TEST_F(MappingCursorTest, OperationsThatNeedTargetKeysAreRefused)
{
  CreateSource();
  Map();
  // A valid target record, so the refusals below come from the operations and not from bad data.
  std::vector<uint8_t> record = TargetRecord({u"Anna", 3, 30});
  int32_t result = 0;
  TqvAbstractCursor* clone = nullptr;
  EXPECT_EQ(fMapping->SetRange(1, 0, true, record.data(), false, 0, 1, true, record.data(), false), qvErrNotSupported);
  EXPECT_EQ(fMapping->SetToKey(0, 1, record.data(), false, 0), qvErrNotSupported);
  EXPECT_EQ(fMapping->RecordGetForKey(1, 0, true, true, record.data(), record.data(), false), qvErrNotSupported);
  EXPECT_EQ(fMapping->CompareKeys(1, 0, result, record.data(), false, record.data(), false), qvErrNotSupported);
  EXPECT_EQ(fMapping->CopyRecords(fSource, 0, 0), qvErrNotSupported);
  EXPECT_EQ(fMapping->Clone(2, clone), qvErrNotSupported);
  // A refused call must leave the output pointer null, so a caller has nothing to free.
  EXPECT_EQ(clone, nullptr);
  platform::TMemoryStream stream;
  EXPECT_EQ(fMapping->RecordInsertBatch(&stream), qvErrNotSupported);
  TqvAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(fMapping->GetRecordCountAsync(task), qvErrNotSupported);
  EXPECT_EQ(task, nullptr);
  // The same name is refused with index number 1 but accepted with -1.
  EXPECT_EQ(fMapping->SwitchToIndex(u"ByNr", 1, false), qvErrNotSupported);
  EXPECT_EQ(fMapping->SwitchToIndex(u"ByNr", -1, false), 0);
  EXPECT_EQ(fMapping->ResetRange(), 0);
  // Renaming reaches the target descriptor only.
  EXPECT_EQ(fMapping->RenameField(7, u"X"), qvErrInvalidDescNum);
  EXPECT_EQ(fMapping->RenameField(tfTitle, u"Number"), qvErrNameNotUnique);
  EXPECT_EQ(fMapping->RenameField(tfTitle, u"Heading"), 0);
  EXPECT_EQ(TargetFields()->GetField(tfTitle)->GetName(), u"Heading");
  EXPECT_EQ(SourceFields()->GetField(sfName)->GetName(), u"Name");
}

// Searches, walks and BLOB copies from the source go through wrappers that
// see the target layout.
TEST_F(MappingCursorTest, SearchesAndWalksSeeTheTargetLayout)
{
  CreateSource();
  ASSERT_EQ(fSource->SwitchToIndex(u"ByNr", -1, false), 0);
  Map();
  static TqvFieldsDescriptor* sTarget = nullptr;
  sTarget = TargetFields();
  TqvCallbackFilterDescriptor twenty(0, [](uint32_t, const uint8_t* aRecord) {
    return IntOf(sTarget, aRecord, tfAmount) == 20;
  });
  ASSERT_EQ(fMapping->SetToBegin(), 0);
  ASSERT_EQ(fMapping->LocateRecord(&twenty, nullptr, true), 0);
  std::vector<uint8_t> record(size_t(TargetFields()->GetRecordLength()));
  ASSERT_EQ(fMapping->RecordGet(0, record.data()), 0);
  EXPECT_EQ(TargetRow(record.data()), (TTgtRow{u"Bodo", 2, 20}));
  // The search goes on behind the current row. After row 2 only Amount 30 is left, so the same
  // filter finds nothing more.
  EXPECT_EQ(fMapping->LocateRecord(&twenty, nullptr, true), qvErrNoCurrRec);

  std::vector<TTgtRow> walked;
  ASSERT_EQ(fMapping->SetToBegin(), 0);
  // ForEachRecord runs between acquiring and releasing table access; the release must follow on
  // every path that got the access.
  ASSERT_EQ(fMapping->AcquireTableAccess(false, false), 0);
  fMapping->ForEachRecord(
      record.data(), false, nullptr,
      [&](void*, const uint8_t* aRecord, TqvRefNr) -> uint8_t {
        walked.push_back(TargetRow(aRecord));
        // Returning 0 for each record lets the walk run on through all three rows.
        return 0;
      },
      nullptr);
  fMapping->ReleaseTableAccess();
  EXPECT_EQ(walked, (std::vector<TTgtRow>{{u"Erna", 1, 10}, {u"Bodo", 2, 20}, {u"Anna", 3, 30}}));

  // A BLOB of the source itself is not copied: its number is taken.
  TqvBlobNr copied = 0;
  EXPECT_EQ(fMapping->DoBlobCopyFromCursor(fSource, tfTitle, -1, copied, sfName, 1234), 0);
  EXPECT_EQ(copied, TqvBlobNr(1234));
}

// Freeing the mapping cursor gives the source back its record filters: the
// source reads on without calling into the freed cursor.
TEST_F(MappingCursorTest, ASourceNotOwnedStaysUsable)
{
  CreateSource();
  Map();
  // The mapping cursor has hung its own record filter into the source; after Free it must be gone,
  // or the source would call into freed memory.
  EXPECT_NE(fSource->GetRecordFilter(), nullptr);
  EXPECT_EQ(MappedRows().size(), 3u);
  fMapping->Free();
  fMapping = nullptr;
  EXPECT_EQ(fSource->GetRecordFilter(), nullptr);
  EXPECT_EQ(SourceRows(), kRows);
  // An insert as well as a read must work on the source once the mapping is gone.
  std::vector<uint8_t> record = SourceRecord({9, 1, u"Neu", 1});
  EXPECT_EQ(fSource->RecordInsert(0, record.data()), 0);
}

// An owned source goes with the mapping cursor: the table is free again.
TEST_F(MappingCursorTest, AnOwnedSourceGoesWithTheMappingCursor)
{
  for (const bool byDatabase : {false, true}) {
    SCOPED_TRACE(byDatabase ? "freed with its database" : "freed");
    CreateSource();
    Map();
    fMapping->SetSourceNotOwned(false);
    // The mapping cursor now owns the source, so the test gives up its pointer and TearDown leaves
    // it alone.
    fSource = nullptr;
    EXPECT_EQ(MappedRows().size(), 3u);
    if (byDatabase) {
      // The database frees the mapping cursor, which frees the source.
      fMapping = nullptr;
      fDatabase->Free();
      // The old database pointer is dead after Free; the delete below and TearDown need a database
      // that is open.
      ASSERT_EQ(fSession->DatabaseOpen(fDatabase, u"Path", FolderPath(), nullptr, 2, 1, 0), 0);
    } else {
      fMapping->Free();
      fMapping = nullptr;
    }
    // Succeeds only if no cursor still holds Src, which shows that the source was really freed
    // both ways.
    EXPECT_EQ(fDatabase->TableDelete(u"Src", u""), 0);
  }
}

}  // namespace
}  // namespace qvsrServerCursorMapping_test
}  // namespace quill::test
