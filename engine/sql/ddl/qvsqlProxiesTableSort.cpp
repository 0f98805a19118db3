// The table proxy's sort indices and derived tables: private indexed copies
// for automatic join indices, ordering a temporary table for ORDER BY,
// DISTINCT and duplicate tests, and the copies behind DISTINCT, TOP ...
// START AT, renamed result columns and SELECT INTO.
//
// Every copy is a private temporary table made by the database proxy and
// filled in bulk mode inside a plain transaction of its own; when filling
// fails the bulk insert is cancelled, the transaction rolled back and the
// copy freed before the exception goes on. Source rows are scanned in place
// (FindMatching without reading records) wherever the order allows.
#include <algorithm>
#include <exception>

#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/qvsrNameChecks.h"
#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdDataDictionaryRefInt.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/sql/ddl/qvsqlProxiesCopier.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/qvsqlException.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

constexpr char16_t kIndexOnAllFields[] = u"IndexOnAllFields";
// The most rows of a table whose distinct rows are sorted in memory.
constexpr int64_t kSortedCopyRows = 1000;
constexpr char16_t kRefNrColumn[] = u"$$REC#";
constexpr char16_t kSortSequentialIndex[] = u"Sequential Access Index";
constexpr char16_t kSortLargeObjectKeyText[] =
    u"Columns of large object type are not allowed in contexts where ordering is required: %s.";
// The Windows comparison flag that ignores letter case.
constexpr uint32_t kIgnoreCaseFlag = 0x1;

bool IsSortTextType(TqvFieldType aType)
{
  return aType == qvtChar || aType == qvtWideChar || aType == qvtShortString || aType == qvtNullString ||
         aType == qvtWideString;
}

// Columns a whole-table sort key cannot hold.
bool IsLargeObjectKeyType(TqvFieldType aType)
{
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobGraphic || aType == qvtByteArray ||
         aType == qvtBlobWideMemo;
}

// A copy being filled: the plain transaction it is filled in, and bulk
// mode on the copy. Unless Commit ran, the destructor cancels the bulk
// insert and rolls the transaction back (the caller frees the copy).
class TCopyFill {
 public:
  // aWritesTable: the copy is a stored table, which the transaction locks
  // for writing (a plain transaction reads stored tables only).
  TCopyFill(TqvSqlDatabaseProxy& aDatabase, TqvSqlTableProxy* aCopy, bool aWritesTable = false)
      : fDatabase(aDatabase), fCopy(aCopy)
  {
    fDatabase.StartTransactionWith(aWritesTable ? std::vector<TqvSqlTableProxy*>{aCopy}
                                                : std::vector<TqvSqlTableProxy*>{},
                                   false, true);
    fStarted = true;
    fCopy->BeginBulkInsert();
  }
  TCopyFill(const TCopyFill&) = delete;
  TCopyFill& operator=(const TCopyFill&) = delete;
  ~TCopyFill()
  {
    if (!fStarted)
      return;
    try {
      if (fCopy->InBulkMode())
        fCopy->EndBulkInsert(true);
      fDatabase.Rollback();
    } catch (...) {
      // The exception that brought us here is the one to report.
    }
  }
  void Commit()
  {
    fCopy->EndBulkInsert(false);
    fDatabase.Commit();
    fStarted = false;
  }

 private:
  TqvSqlDatabaseProxy& fDatabase;
  TqvSqlTableProxy* fCopy;
  bool fStarted = false;
};

// The previous row of an ordered scan, and the equality of two values as
// the whole-table sort orders them: texts under the column's locale,
// ignoring case unless asked not to.
class TRowMemory {
 public:
  TRowMemory(TqvSqlTableProxy& aTable, bool aCaseSensitive)
  {
    const int32_t count = aTable.GetFieldCount();
    fFields.reserve(size_t(count));
    fLocales.reserve(size_t(count));
    fFlags.reserve(size_t(count));
    for (int32_t i = 0; i < count; ++i) {
      TqvSqlFieldProxy* field = aTable.GetFieldUnchecked(i);
      const TqvLocaleDescriptor* locale = field->GetLocale();
      uint32_t localeId = locale ? locale->GetLocale() : 0;
      uint32_t flags = locale ? locale->GetCompareFlags() : 0;
      if (!aCaseSensitive && IsSortTextType(field->GetDataType())) {
        // Ignoring case needs a collation: the system default without a
        // locale of the column's own.
        if (localeId == 0)
          localeId = uint32_t(field->GetLocaleId());
        flags |= kIgnoreCaseFlag;
      }
      fFields.push_back(field);
      fLocales.push_back(localeId);
      fFlags.push_back(flags);
    }
    fValues.resize(size_t(count));
    fCurrent.resize(size_t(count));
  }
  // Reads the current row's values.
  void ReadCurrent()
  {
    for (size_t i = 0; i < fFields.size(); ++i)
      fFields[i]->GetValue(fCurrent[i]);
  }
  // The current row becomes the previous one.
  void Keep() { fValues.swap(fCurrent); }
  // Same value: both NULL, or both not NULL and equal (or not comparable).
  bool SameAsPrevious(size_t aColumn) const
  {
    const platform::Variant& a = fValues[aColumn];
    const platform::Variant& b = fCurrent[aColumn];
    if (a.IsNull() != b.IsNull())
      return false;
    const int order = SqlCompareVariants(a, b, fLocales[aColumn], fFlags[aColumn]);
    return order == qvSqlOrderEqual || order == qvSqlOrderNotComparable;
  }
  // Every column equal to the previous row and none NULL.
  bool DuplicatesPrevious() const
  {
    for (size_t i = 0; i < fFields.size(); ++i) {
      if (fValues[i].IsNull() || fCurrent[i].IsNull())
        return false;
      if (SqlCompareVariants(fValues[i], fCurrent[i], fLocales[i], fFlags[i]) != qvSqlOrderEqual)
        return false;
    }
    return true;
  }
  bool DiffersFromPrevious() const
  {
    for (size_t i = 0; i < fFields.size(); ++i)
      if (!SameAsPrevious(i))
        return true;
    return false;
  }

 private:
  std::vector<TqvSqlFieldProxy*> fFields;
  std::vector<uint32_t> fLocales;
  std::vector<uint32_t> fFlags;
  std::vector<platform::Variant> fValues;
  std::vector<platform::Variant> fCurrent;
};

}  // namespace

TqvSqlDatabaseProxy& TqvSqlTableProxy::SqlDatabase() const
{
  auto* database = dynamic_cast<TqvSqlDatabaseProxy*>(fDatabase);
  if (!database)
    throw EqvSqlTableProxyException(qvErrNotSupported);
  return *database;
}

// ---------------------------------------------------------------------------
// Automatic join indices

bool TqvSqlTableProxy::CreateIndex(std::u16string_view aIndexName, const std::vector<std::u16string>& aColumnNames)
{
  if (HasIndex(aIndexName))
    throw EqvInternalSQLException(u"An index named %s already exists on this table", {std::u16string(aIndexName)});
  if (aColumnNames.empty() || aColumnNames.size() >= 4 || HasIndexOnLeadingColumns(aColumnNames, 2) ||
      HasUniqueIndexFor({aColumnNames.front()}, true))
    return false;

  TqvSqlDatabaseProxy& database = SqlDatabase();
  TqvSqlFieldDefList defs;
  std::vector<TqvSqlFieldProxy*> sources;
  for (const std::u16string& name : aColumnNames) {
    TqvSqlFieldProxy* field = FieldByName(name);
    if (!field)
      throw EqvInternalSQLException(u"Unknown column:%s", {name});
    TqvSqlFieldDef def;
    def.Name = field->GetName();
    def.Type = field->GetDataType();
    def.Units = field->GetUnits();
    def.Decimals = field->GetDecimals();
    defs.AddField(std::move(def), field->GetLocale());
    sources.push_back(field);
  }
  TqvSqlFieldDef refNrDef;
  refNrDef.Name = kRefNrColumn;
  refNrDef.Type = qvtInt64;
  refNrDef.Units = 8;
  defs.AddField(std::move(refNrDef));

  // The copy is created with its index (case-sensitive, duplicates
  // allowed), which the inserts fill.
  std::vector<int32_t> keyFields;
  for (size_t i = 0; i < aColumnNames.size(); ++i)
    keyFields.push_back(int32_t(i));
  std::unique_ptr<TqvSqlTableProxy> copy = database.CreateIndexedTempTable(nullptr, defs, keyFields, aIndexName);
  {
    // The copier pins the copy's record buffer until it goes.
    TqvSqlRecordCopier copier(false);
    for (size_t i = 0; i < sources.size(); ++i)
      copier.AddField(sources[i], copy->GetFieldUnchecked(int32_t(i)));
    TqvSqlFieldProxy* refNrField = copy->GetFieldUnchecked(int32_t(sources.size()));
    TCopyFill fill(database, copy.get());
    FindMatching(false, false, [&] {
      copy->InitRecord();
      copier.CopyRecord();
      refNrField->SetValue(platform::Variant(int64_t(GetRefNr())), false, false);
      copy->InsertRecord(false);
      return true;
    });
    fill.Commit();
  }
  copy->SetActiveIndex(aIndexName);
  AddSortIndex(aIndexName, std::move(copy));
  return true;
}

void TqvSqlTableProxy::FreeSortIndices()
{
  for (TSortIndex& sort : fSortIndices)
    sort.Proxy->SetOwner(nullptr);
  fActiveSortProxy = nullptr;
  fSortIndices.clear();
}

// ---------------------------------------------------------------------------
// Ordering a temporary table

namespace {

// The key of the index over all fields (NULL first, text by the letter-case
// rule asked for); a large object is left out or refused.
void FillKeyOnAllFields(TqvCompKeyDescriptor* aKey, TqvFieldsDescriptor* aFields, bool aCaseSensitive,
                        bool aSkipLargeObjects)
{
  for (int32_t i = 0; i < aFields->GetFieldCount(); ++i) {
    TqvFieldDescriptor* field = aFields->GetField(i);
    const TqvFieldType type = field->GetType();
    if (IsLargeObjectKeyType(type)) {
      if (aSkipLargeObjects)
        continue;
      throw EqvSqlTableProxyException(qvNoCode, kSortLargeObjectKeyText, {field->GetName()});
    }
    TqvKeyFieldDescriptor* keyField = nullptr;
    if (IsSortTextType(type)) {
      keyField = aKey->AddKeyField(i, &TqvTextKeyFieldDescriptor::ClassInfo);
      static_cast<TqvTextKeyFieldDescriptor*>(keyField)->SetIgnoreCase(!aCaseSensitive);
    } else {
      keyField = aKey->AddKeyField(i);
    }
    keyField->SetNullBehaviour(nbTop);
  }
}

}  // namespace

std::unique_ptr<TqvIndexDescriptor> TqvSqlTableProxy::IndexOnAllFieldsBuilder(TqvSqlContext*,
                                                                              TqvFieldsDescriptor* aFields,
                                                                              bool aCaseSensitive,
                                                                              bool aSkipLargeObjects)
{
  std::unique_ptr<TqvIndexDescriptor> index(
      TqvIndexDescriptor::CreateNumbered(0, kIndexOnAllFields, 0, &TqvCompKeyDescriptor::ClassInfo));
  FillKeyOnAllFields(static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor()), aFields, aCaseSensitive,
                     aSkipLargeObjects);
  return index;
}

TqvErrorCode TqvSqlTableProxy::SetSortIndex(TqvSqlContext* aContext, const TqvSqlIndexBuilder& aBuilder,
                                            bool aCaseSensitive, bool aSkipLargeObjects)
{
  if (!aBuilder)
    throw platform::EAssertionFailed(u"IqvBuilder not specified.");
  std::unique_ptr<TqvIndexDescriptor> index = aBuilder(aContext, fFieldsDescriptor, aCaseSensitive, aSkipLargeObjects);
  // Only a table that lives as long as its cursors takes a sort index.
  if (!IsOwnTemporaryTable())
    throw EqvInternalSQLException(u"Error setting sorting index");
  index->SetDuplicates(idAllowDuplicates);
  const std::u16string name = index->GetName();
  // The index is there already (made before the fill, or in the last run
  // of a result taken over): it is only made active, without weighing its
  // key against the blocks again (a copy of the dictionary).
  if (TqvIndexDescriptor* present = FindIndexDescriptor(name);
      present && present->GetKeyDescriptor()->IsEqual(index->GetKeyDescriptor())) {
    SetActiveIndex(name);
    return qvErrNone;
  }
  if (KeyFitsInBlock(index.get())) {
    // An index of the name made for another order (the other letter-case
    // rule, say) would answer for this one: it is made again.
    if (TqvIndexDescriptor* present = FindIndexDescriptor(name);
        present && !present->GetKeyDescriptor()->IsEqual(index->GetKeyDescriptor()))
      DropIndex(name);
    // The cursor's AddIndex fills the new index from the records already
    // there (its failure leaves no index): a rebuild after it would only
    // build the same keys a second time.
    if (IndexOf(name) < 0)
      if (TqvErrorCode code = fTableCursor->AddIndex(index.get(), false); code != qvErrNone)
        return code;
    SetActiveIndex(name);
    return qvErrNone;
  }
  // A key too wide for the blocks: the records themselves go into its
  // order, read in storage order. They move to other slots, so the keys of
  // an index over their values would point at the wrong records: a table
  // with such an index is refused (reference-number indices stay right).
  for (int32_t i = 0; i < TableIndexCount(); ++i)
    if (!dynamic_cast<TqvRefKeyDescriptor*>(IndexDescriptor(i)->GetKeyDescriptor()))
      return qvErrNotSupported;
  try {
    SetActiveIndex(u"");
    return fTableCursor->BuildIndex(index.get());
  } catch (...) {
    return qvConvertException(std::current_exception());
  }
}

bool TqvSqlTableProxy::AddSortIndexBeforeFill(TqvSqlContext* aContext, const TqvSqlIndexBuilder& aBuilder)
{
  if (!aBuilder || !IsOwnTemporaryTable() || fOldRecordPending || GetRecordCount() != 0)
    return false;
  std::unique_ptr<TqvIndexDescriptor> index = aBuilder(aContext, fFieldsDescriptor, true, false);
  index->SetDuplicates(idAllowDuplicates);
  if (IndexOf(index->GetName()) >= 0 || !KeyFitsInBlock(index.get()))
    return false;
  return fTableCursor->AddIndex(index.get(), false) == qvErrNone;
}

// ---------------------------------------------------------------------------
// Distinct rows

namespace {

// The record images of the rows of a small temporary table in the order
// an index over all its fields would read them back: the same keys, built
// by that index's own key engine, and rows of equal keys in the order of
// their references. False, with nothing
// read, for any other table or a key too wide for the copy's blocks.
bool SortRowsOnAllFields(TqvSqlTableProxy& aTable, bool aCaseSensitive, std::vector<uint8_t>& aImages)
{
  if (!aTable.IsOwnTemporaryTable() || aTable.GetActiveSortProxy() || aTable.IndexOf(kSortSequentialIndex) < 0 ||
      aTable.GetRecordCount() > kSortedCopyRows)
    return false;
  for (int32_t i = 0; i < aTable.GetFieldCount(); ++i)
    if (IsLargeObjectKeyType(aTable.GetFieldUnchecked(i)->GetDataType()))
      return false;
  TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
  dictionary->AssignStructure(aTable.GetCursor()->GetDictionary());
  dictionary->MakeWritable();
  // Measured against the smallest blocks, as the copy's index is.
  TqvFilesDescriptor* files = dictionary->GetFilesDescriptor();
  for (int32_t i = 0; i < files->GetFileCount(); ++i)
    if (files->GetFile(i)->GetBlockSizeIndex() != 0)
      files->GetFile(i)->SetBlockSizeIndex(0);
  TqvIndexDescriptor* index = dictionary->EnsureIndicesDescriptor()->AddIndex(
      kIndexOnAllFields, 0, idAllowDuplicates, u"", &TqvCompKeyDescriptor::ClassInfo, &TqvIndexDescriptor::ClassInfo);
  FillKeyOnAllFields(static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor()),
                     dictionary->GetFieldsDescriptor(), aCaseSensitive, false);
  if (!SqlAttachedKeyFitsInBlock(*index))
    return false;
  TqvKeyEnginePtr keys = TqvBaseKeyEngine::CreateForDescriptor(index->GetKeyDescriptor());
  const size_t keyLength = keys->GetKeyLength();
  const size_t recordLength = size_t(aTable.GetRecordLength());
  std::vector<uint8_t> rows;
  std::vector<uint8_t> rowKeys;
  size_t count = 0;
  aTable.SetActiveIndex(kSortSequentialIndex);
  aTable.FindMatching(false, false, [&] {
    const uint8_t* record = aTable.GetRecordBuffer();
    rows.insert(rows.end(), record, record + recordLength);
    rowKeys.resize(rowKeys.size() + keyLength);
    uint8_t* key = rowKeys.data() + count * keyLength;
    keys->InitKey(key);
    if (TqvErrorCode code = keys->BuildKey(record, key, aTable.GetRefNr(), true); code != qvErrNone)
      throw EqvSqlTableProxyException(code);
    ++count;
    return true;
  });
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t aLeft, size_t aRight) {
    return keys->CompareKeysFull(rowKeys.data() + aLeft * keyLength, rowKeys.data() + aRight * keyLength) < 0;
  });
  aImages.resize(count * recordLength);
  for (size_t i = 0; i < count; ++i)
    std::copy_n(rows.data() + order[i] * recordLength, recordLength, aImages.data() + i * recordLength);
  return true;
}

}  // namespace

std::unique_ptr<TqvSqlTableProxy> TqvSqlTableProxy::CreateDistinctCopy(TqvSqlContext* aContext, TqvSqlNode* aOwner,
                                                                       bool aCaseSensitive, bool aCopyBlobsByValue,
                                                                       bool aSkipLargeObjects, bool aAlreadyOrdered)
{
  TqvSqlDatabaseProxy& database = SqlDatabase();
  // The rows are read in the order of the index over all fields: a small
  // table's record images sorted in memory where that index would fit,
  // else along the index added to this table.
  std::vector<uint8_t> images;
  if (!aAlreadyOrdered && SortRowsOnAllFields(*this, aCaseSensitive, images)) {
    std::unique_ptr<TqvSqlTableProxy> copy = database.CreateTempTable(aOwner, *GetFieldDefs());
    // The rows are read from their images as a scan reads records in place.
    struct TRestore {
      TqvSqlTableProxy* Proxy;
      uint8_t* Buffer;
      ~TRestore()
      {
        Proxy->fRecord = Buffer;
        Proxy->fNoCurrentRecord = true;
      }
    } restore{this, fRecord};
    TqvSqlRecordCopier copier(aCopyBlobsByValue);
    for (int32_t i = 0; i < GetFieldCount(); ++i)
      copier.AddField(GetFieldUnchecked(i), copy->GetFieldUnchecked(i));
    TRowMemory rows(*this, aCaseSensitive);
    TCopyFill fill(database, copy.get());
    fNoCurrentRecord = false;
    const size_t recordLength = size_t(GetRecordLength());
    for (size_t at = 0; at < images.size(); at += recordLength) {
      fRecord = images.data() + at;
      rows.ReadCurrent();
      if (at == 0 || rows.DiffersFromPrevious()) {
        copy->InitRecord();
        copier.CopyRecord();
        copy->InsertRecord(false);
      }
      rows.Keep();
    }
    fill.Commit();
    return copy;
  }
  if (!aAlreadyOrdered)
    if (TqvErrorCode code = SetSortIndex(aContext, IndexOnAllFieldsBuilder, aCaseSensitive, aSkipLargeObjects);
        code != qvErrNone)
      throw EqvSqlTableProxyException(code);
  std::unique_ptr<TqvSqlTableProxy> copy = database.CreateTempTable(aOwner, *GetFieldDefs());
  {
    TqvSqlRecordCopier copier(aCopyBlobsByValue);
    for (int32_t i = 0; i < GetFieldCount(); ++i)
      copier.AddField(GetFieldUnchecked(i), copy->GetFieldUnchecked(i));
    TRowMemory rows(*this, aCaseSensitive);
    bool first = true;
    TCopyFill fill(database, copy.get());
    FindMatching(false, false, [&] {
      rows.ReadCurrent();
      if (first || rows.DiffersFromPrevious()) {
        copy->InitRecord();
        copier.CopyRecord();
        copy->InsertRecord(false);
      }
      first = false;
      rows.Keep();
      return true;
    });
    fill.Commit();
  }
  return copy;
}

bool TqvSqlTableProxy::HasDuplicateRows(TqvSqlContext* aContext, bool aCaseSensitive)
{
  if (TqvErrorCode code = SetSortIndex(aContext, IndexOnAllFieldsBuilder, aCaseSensitive, false); code != qvErrNone)
    throw EqvSqlTableProxyException(code);
  TRowMemory rows(*this, aCaseSensitive);
  bool first = true;
  for (bool found = First(); found; found = Next()) {
    rows.ReadCurrent();
    if (!first && rows.DuplicatesPrevious())
      return true;
    first = false;
    rows.Keep();
  }
  return false;
}

// ---------------------------------------------------------------------------
// TOP, renamed columns

std::unique_ptr<TqvSqlTableProxy> TqvSqlTableProxy::CreateLimitedCopy(TqvSqlNode* aOwner, int64_t aCount,
                                                                      int64_t aStart, bool aCopyBlobsByValue)
{
  TqvSqlDatabaseProxy& database = SqlDatabase();
  std::unique_ptr<TqvSqlTableProxy> copy = database.CreateTempTable(aOwner, *GetFieldDefs());
  {
    TqvSqlRecordCopier copier(aCopyBlobsByValue);
    for (int32_t i = 0; i < GetFieldCount(); ++i)
      copier.AddField(GetFieldUnchecked(i), copy->GetFieldUnchecked(i));
    TCopyFill fill(database, copy.get());
    if (aCount > 0) {
      bool found = true;
      if (aStart > 0)
        for (int64_t i = 0; i < aStart && found; ++i)
          found = Next();
      else
        found = First();
      for (int64_t copied = 0; found && copied < aCount; ++copied) {
        copy->InitRecord();
        copier.CopyRecord();
        copy->InsertRecord(false);
        found = copied + 1 < aCount && Next();
      }
    }
    fill.Commit();
  }
  return copy;
}

std::unique_ptr<TqvSqlTableProxy> TqvSqlTableProxy::CreateRenamedCopy(const std::vector<std::u16string>& aNewNames)
{
  TqvSqlDatabaseProxy& database = SqlDatabase();
  std::unique_ptr<TqvSqlFieldDefList> defs = GetFieldDefs();
  for (int32_t i = 0; i < defs->GetCount() && size_t(i) < aNewNames.size(); ++i)
    defs->GetFieldDef(i).Name = aNewNames[size_t(i)];
  std::unique_ptr<TqvSqlTableProxy> copy = database.CreateTempTable(fOwner, *defs);
  {
    TqvSqlRecordCopier copier(false);
    for (int32_t i = 0; i < GetFieldCount(); ++i)
      copier.AddField(GetFieldUnchecked(i), copy->GetFieldUnchecked(i));
    TCopyFill fill(database, copy.get());
    for (bool found = First(); found; found = Next()) {
      copy->InitRecord();
      copier.CopyRecord();
      copy->InsertRecord(false);
    }
    fill.Commit();
  }
  return copy;
}

// ---------------------------------------------------------------------------
// Saving as a table

void TqvSqlTableProxy::SaveAsTable(std::u16string_view aDatabaseName, std::u16string_view aTableName, bool aCopyData,
                                   const std::vector<std::u16string>& aNewNames, bool aStripIndicesAndReferences)
{
  TqvSqlDatabaseProxy* target = SqlDatabase().GetSqlDatabaseProxy(aDatabaseName);
  platform::Assert(!aTableName.empty());
  const std::u16string tableName(aTableName);
  const bool sessionTemporary = IsLocalTempTableName(tableName);
  if (sessionTemporary && IsSystemTableName(tableName))
    throw EqvSqlProxyException(qvNoCode, u"\"%s\" is a reserved table name", {tableName});
  // The table this replaces; whether there was one does not matter.
  target->DropTableNoRaise(tableName);

  TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
  dictionary->Assign(fCursor->GetDictionary());
  dictionary->MakeWritable();
  if (aStripIndicesAndReferences) {
    dictionary->RemoveIndicesDescriptor();
    if (TqvCustomDescsDescriptor* customs = dictionary->GetCustomDescsDescriptor())
      for (int32_t i = customs->GetCustomDescriptorCount() - 1; i >= 0; --i)
        if (platform::SameText(customs->GetCustomDescriptor(i)->GetName(), u"RefIntegrity"))
          customs->RemoveCustomDescriptor(i);
    if (!sessionTemporary)
      dictionary->AddIndicesDescriptor()->AddIndex(kSortSequentialIndex, 0, idUnique, kSortSequentialIndex,
                                                   &TqvRefKeyDescriptor::ClassInfo);
  }
  // The new table has the result's visible columns only: the hidden ones
  // (columns an ORDER BY added) go.
  TqvFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
  std::vector<int32_t> kept;
  for (int32_t i = 0; i < GetFieldCount(); ++i)
    if (!GetFieldUnchecked(i)->IsHidden())
      kept.push_back(i);
  for (int32_t i = fields->GetFieldCount() - 1; i >= 0; --i)
    if (GetFieldUnchecked(i)->IsHidden())
      fields->RemoveField(i);
  for (int32_t i = 0; i < fields->GetFieldCount(); ++i) {
    if (size_t(i) < aNewNames.size())
      fields->GetField(i)->SetName(aNewNames[size_t(i)]);
    fields->GetField(i)->SetDescription(u"");
  }

  if (sessionTemporary) {
    if (target->HasTempTable(tableName))
      throw EqvSqlProxyException(qvNoCode, u"Temporary table \"%s\" already exists", {tableName});
    TqvServerTableCursor* cursor =
        TqvServerTableCursor::CreateTemporary(target->GetServerDatabase(), TimeoutRemaining(), dictionary.get());
    target->AddTempTable(tableName, cursor);
  } else if (TqvErrorCode code =
                 target->GetServerDatabase()->InternalTableCreate(false, tableName, u"", dictionary.get(), 0);
             code != qvErrNone) {
    throw EqvSqlDatabaseProxyException(code);
  }
  if (!aCopyData)
    return;
  std::unique_ptr<TqvSqlTableProxy> created = sessionTemporary
                                                  ? target->OpenTempTable(nullptr, tableName)
                                                  : target->OpenTable(nullptr, u"", u"", false, 2, u"", tableName);
  if (!created)
    throw EqvInternalSQLException(u"Internal error: Unable to open newly created table \"%s\"", {tableName});
  if (int32_t(kept.size()) == GetFieldCount()) {
    if (TqvErrorCode code = fCursor->DoCopyRecords(created->GetCursor(), 1, true, 0); code != qvErrNone)
      throw EqvSqlDatabaseProxyException(code);
    return;
  }
  // Without the hidden columns the layouts differ: row by row, in this
  // table's order.
  TqvSqlRecordCopier copier(true);
  for (size_t i = 0; i < kept.size(); ++i)
    copier.AddField(GetFieldUnchecked(kept[i]), created->GetFieldUnchecked(int32_t(i)));
  TCopyFill fill(*target, created.get(), !sessionTemporary);
  for (bool found = First(); found; found = Next()) {
    created->InitRecord();
    copier.CopyRecord();
    created->InsertRecord(false);
  }
  fill.Commit();
}

}  // namespace quill
