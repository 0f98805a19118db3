// The table proxy's index operations on the open cursor and the questions
// the DDL asks about indices and constraints before it changes anything.
//
// A new index is put together in a copy of the table's dictionary, where its
// key fields find their fields and its file's block size; the cursor's
// AddIndex takes a copy of it into the open table and fills it from the
// records in the same level, in the session's own transaction through the
// cursor: the statement (or an explicit transaction) may already hold the
// table, above all a result table it has just filled. Its failure leaves no
// index, and a crash finds the table with the whole index or without it; a
// rebuild after it would build the same keys again in transactions of its
// own, and a crash amid them would leave the index marked for rebuilding.
#include <algorithm>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/qvsqlException.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

TqvCompKeyDescriptor* CompositeKeyOf(TqvIndexDescriptor* aIndex)
{
  return aIndex ? dynamic_cast<TqvCompKeyDescriptor*>(aIndex->GetKeyDescriptor()) : nullptr;
}

bool IsFiltered(TqvIndexDescriptor* aIndex)
{
  return aIndex->GetKeyDescriptor() && aIndex->GetKeyDescriptor()->GetKeyFilter();
}

bool IsTextKeyType(TqvFieldType aType)
{
  return aType == qvtChar || aType == qvtWideChar || aType == qvtShortString || aType == qvtNullString ||
         aType == qvtWideString;
}

// Columns AddIndex leaves out of a key.
bool IsLargeObjectType(TqvFieldType aType)
{
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobGraphic || aType == qvtByteArray ||
         aType == qvtBlobWideMemo;
}

// A writable copy of a table's dictionary without an index named aIndexName,
// to put a new index together in.
TqvItemPtr<TqvServerDataDict> WorkingCopy(TqvDataDictionary* aSource, std::u16string_view aIndexName)
{
  TqvItemPtr<TqvServerDataDict> copy(qvNewItem<TqvServerDataDict>());
  copy->AssignToNew(aSource);
  copy->MakeWritable();
  TqvMainIndicesDescriptor* indices = copy->EnsureIndicesDescriptor();
  const int32_t present = indices->IndexOfIndex(aIndexName);
  if (present >= 0)
    indices->RemoveIndex(present);
  return copy;
}

// Comparison flag bits of a locale's options.
uint32_t CompareFlagsOf(const TqvIndexFieldDef& aDef)
{
  uint32_t flags = 0;
  if (aDef.IgnoreNonSpace)
    flags |= 0x2;
  if (aDef.IgnoreSymbols)
    flags |= 0x4;
  if (aDef.UseStringSort)
    flags |= 0x1000;
  if (aDef.IgnoreKanaType)
    flags |= 0x10000;
  if (aDef.IgnoreWidth)
    flags |= 0x20000;
  return flags;
}

// Whether a key of aLength bytes fits the blocks of aBlockSize bytes: a
// block holds at least four keys with their links, or three with their
// record references.
bool KeyFits(int64_t aLength, TqvIndexDuplicates aDuplicates, bool aRefKey, bool aNulls, int64_t aBlockSize)
{
  if (aLength > 32)
    aLength = (aLength + 3) / 4 * 4;
  // A non-unique key carries its record reference in the tree as well.
  const int64_t unique =
      (aDuplicates != idUnique && !aRefKey && (aDuplicates != idUniqueIgnoreNulls || aNulls)) ? 1 : 0;
  const int64_t refNr = aRefKey ? 0 : 1;
  const int64_t needed = std::max(4 * aLength + 60 + 32 * unique, 3 * (aLength + 8 * refNr) + 40);
  return aBlockSize > needed;
}

// The default index of a table without a primary key.
constexpr char16_t kSequentialIndex[] = u"Sequential Access Index";

// No index is called so.
constexpr char16_t kIndexDropped[] = u"$$$DrOpPeD$$$";

constexpr char16_t kPrimaryKeyExists[] = u"Table %s already has a primary key";

}  // namespace

// ---------------------------------------------------------------------------
// The table's own indices

int32_t TqvSqlTableProxy::TableIndexCount() const
{
  TqvMainIndicesDescriptor* indices = fCursor->GetDictionary()->GetIndicesDescriptor();
  return indices ? indices->GetIndexCount() : 0;
}

TqvIndexDescriptor* TqvSqlTableProxy::IndexDescriptor(int32_t aNumber) const
{
  TqvMainIndicesDescriptor* indices = fCursor->GetDictionary()->GetIndicesDescriptor();
  if (!indices || aNumber < 0 || aNumber >= indices->GetIndexCount())
    return nullptr;
  return indices->GetIndex(aNumber);
}

int32_t TqvSqlTableProxy::IndexOf(std::u16string_view aName) const
{
  TqvMainIndicesDescriptor* indices = fCursor->GetDictionary()->GetIndicesDescriptor();
  return indices ? indices->IndexOfIndex(aName) : -1;
}

TqvIndexDescriptor* TqvSqlTableProxy::FindIndexDescriptor(std::u16string_view aName) const
{
  return IndexDescriptor(IndexOf(aName));
}

std::u16string TqvSqlTableProxy::GetDefaultIndexName() const
{
  TqvMainIndicesDescriptor* indices = fCursor->GetDictionary()->GetIndicesDescriptor();
  if (!indices)
    return {};
  TqvIndexDescriptor* index = IndexDescriptor(indices->GetDefaultIndex());
  return index ? index->GetName() : std::u16string();
}

bool TqvSqlTableProxy::HasPrimaryKey() const
{
  const std::u16string name = GetDefaultIndexName();
  return !name.empty() && name != kSequentialIndex;
}

// ---------------------------------------------------------------------------
// Measuring a key

bool SqlAttachedKeyFitsInBlock(TqvIndexDescriptor& aIndex)
{
  TqvBaseKeyDescriptor* key = aIndex.GetKeyDescriptor();
  return KeyFits(key->GetKeyLength(), aIndex.GetDuplicates(), dynamic_cast<TqvRefKeyDescriptor*>(key) != nullptr,
                 key->MayContainNulls(), aIndex.GetFileDescriptor()->GetDictionaryBlockSize());
}

bool TqvSqlTableProxy::KeyFitsInBlock(TqvIndexDescriptor* aIndex) const
{
  if (aIndex->FindDataDictionary())
    return SqlAttachedKeyFitsInBlock(*aIndex);
  // Not attached: measured as a member of this table's dictionary, whose
  // fields its key fields name and whose file its blocks are read in.
  TqvBaseKeyDescriptor* key = aIndex->GetKeyDescriptor();
  const bool refKey = dynamic_cast<TqvRefKeyDescriptor*>(key) != nullptr;
  int32_t length = 0;
  bool nulls = false;
  TqvDataDictionary* dictionary = fCursor->GetDictionary();
  TqvFilesDescriptor* files = dictionary->GetFilesDescriptor();
  const int32_t fileNo = aIndex->GetFileNumber();
  bool measured = false;
  if (refKey) {
    length = key->GetKeyLength();
    measured = true;
  } else if (auto* composite = dynamic_cast<TqvCompKeyDescriptor*>(key)) {
    measured = composite->MeasureOver(*dictionary->GetFieldsDescriptor(), length, nulls);
  }
  if (!measured || !files || fileNo < 0 || fileNo >= files->GetFileCount()) {
    // A key this measure does not cover (a key field bound to its owning
    // field, a key of another kind): put together in a copy.
    TqvItemPtr<TqvServerDataDict> copy = WorkingCopy(dictionary, aIndex->GetName());
    return KeyFitsInBlock(copy->GetIndicesDescriptor()->AddIndexCopy(aIndex));
  }
  return KeyFits(length, aIndex->GetDuplicates(), refKey, nulls, files->GetFile(fileNo)->GetDictionaryBlockSize());
}

// ---------------------------------------------------------------------------
// Adding and dropping indices

void TqvSqlTableProxy::AddIndex(std::u16string_view aName, const std::vector<std::u16string>& aColumns,
                                int32_t aDupMode, bool aPrimary, bool aIgnoreCase)
{
  if (!fTableCursor)
    throw EqvSqlTableProxyException(qvErrNotSupported);
  if (aPrimary && HasPrimaryKey())
    throw EqvInternalSQLException(kPrimaryKeyExists, {fTableName});
  if (IndexOf(aName) >= 0)
    DropIndex(aName);

  TqvItemPtr<TqvServerDataDict> copy = WorkingCopy(fCursor->GetDictionary(), aName);
  TqvIndexDescriptor* index = copy->GetIndicesDescriptor()->AddIndex(
      aName, 0, TqvIndexDuplicates(aDupMode), u"", &TqvCompKeyDescriptor::ClassInfo);
  auto* key = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
  TqvFieldsDescriptor* fields = copy->GetFieldsDescriptor();
  for (const std::u16string& column : aColumns) {
    const int32_t number = fields->IndexOfField(column);
    if (number < 0)
      throw EqvInternalSQLException(u"Error in AddIndex list. Unknown column:%s", {column});
    const TqvFieldType type = fields->GetField(number)->GetType();
    if (IsLargeObjectType(type))
      continue;
    if (IsTextKeyType(type))
      static_cast<TqvTextKeyFieldDescriptor*>(key->AddKeyField(number, &TqvTextKeyFieldDescriptor::ClassInfo))
          ->SetIgnoreCase(aIgnoreCase);
    else
      key->AddKeyField(number);
  }
  // A key the blocks cannot hold, or one the table refuses, leaves the
  // table without the index; the caller goes on.
  if (!KeyFitsInBlock(index))
    return;
  fTableCursor->AddIndex(index, false);
}

void TqvSqlTableProxy::CreateIndexFromDefs(std::u16string_view aName, int32_t aDupMode, bool aPrimary,
                                           const std::vector<std::unique_ptr<TqvIndexFieldDef>>& aDefs,
                                           std::u16string_view aConstraintName)
{
  if (!fTableCursor)
    throw EqvSqlTableProxyException(qvErrNotSupported);
  if (aPrimary && HasPrimaryKey())
    throw EqvInternalSQLException(kPrimaryKeyExists, {fTableName});
  if (!aConstraintName.empty() && fCursor->GetDictionary()->FindConstraint(aConstraintName))
    throw EqvInternalSQLException(u"Constraint name already in use: \"%s\"", {std::u16string(aConstraintName)});

  TqvItemPtr<TqvServerDataDict> copy = WorkingCopy(fCursor->GetDictionary(), aName);
  TqvIndexDescriptor* index = copy->GetIndicesDescriptor()->AddIndex(
      aName, 0, TqvIndexDuplicates(aDupMode), u"", &TqvCompKeyDescriptor::ClassInfo);
  auto* key = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
  for (const std::unique_ptr<TqvIndexFieldDef>& def : aDefs) {
    TqvKeyFieldDescriptor* keyField = nullptr;
    switch (KeyFieldKind(*def)) {
      case 0:
        keyField = key->AddKeyField(def->FieldNumber);
        break;
      case 1:
        keyField = key->AddKeyField(def->FieldNumber, &TqvTextKeyFieldDescriptor::ClassInfo);
        static_cast<TqvTextKeyFieldDescriptor*>(keyField)->SetIgnoreCase(def->IgnoreCase);
        break;
      default: {
        keyField = key->AddKeyField(def->FieldNumber, &TqvExtTextKeyFieldDescriptor::ClassInfo);
        static_cast<TqvTextKeyFieldDescriptor*>(keyField)->SetIgnoreCase(def->IgnoreCase);
        TqvLocaleDescriptor* locale = keyField->AddLocaleDescriptor();
        locale->SetLocale(uint32_t(def->LocaleId));
        locale->SetCompareFlags(CompareFlagsOf(*def));
        break;
      }
    }
    keyField->SetAscending(!def->Descending);
    keyField->SetNullBehaviour(def->NullBehaviour);
  }
  if (!aConstraintName.empty())
    index->SetConstraintName(aConstraintName);
  if (!KeyFitsInBlock(index))
    throw EqvSqlProxyException(
        qvNoCode, u"Failed to add index. The key definition is too wide to fit in the current table page size");
  if (TqvErrorCode code = fTableCursor->AddIndex(index, aPrimary); code != qvErrNone)
    throw EqvSqlTableProxyException(code);
  // The index was just added: a table that cannot find it again is broken,
  // and the statement must not pass for a success.
  if (IndexOf(aName) < 0)
    platform::AssertionFailure();
}

void TqvSqlTableProxy::DropIndex(std::u16string_view aName)
{
  if (!fTableCursor)
    throw EqvSqlTableProxyException(qvErrNotSupported);
  if (TqvErrorCode code = fTableCursor->DropIndex(aName, -1); code != qvErrNone)
    throw EqvSqlTableProxyException(code);
  // The cursor left its index: the next SetActiveIndex switches again,
  // whatever it names.
  fActiveIndexName = kIndexDropped;
}

// ---------------------------------------------------------------------------
// Questions

void TqvSqlTableProxy::CheckUniqueConstraintExists(const std::vector<std::unique_ptr<TqvIndexFieldDef>>& aDefs) const
{
  for (int32_t i = 0; i < TableIndexCount(); ++i) {
    TqvIndexDescriptor* index = IndexDescriptor(i);
    TqvCompKeyDescriptor* key = CompositeKeyOf(index);
    if (!key || index->GetDuplicates() != idUniqueIgnoreNulls || IsFiltered(index) ||
        index->GetConstraintName().empty() || key->GetKeyFieldCount() != int32_t(aDefs.size()))
      continue;
    bool same = true;
    for (int32_t k = 0; k < key->GetKeyFieldCount() && same; ++k)
      same = key->GetKeyField(k)->GetFieldNumber() == aDefs[size_t(k)]->FieldNumber;
    if (same)
      throw EqvInternalSQLException(u"Table %s already has a unique constraint with this set of columns",
                                    {fTableName});
  }
}

std::u16string TqvSqlTableProxy::UniqueIndexName(std::u16string_view aPrefix) const
{
  for (int32_t n = 0;; ++n) {
    std::u16string name = std::u16string(aPrefix) + platform::IntToStr(n);
    if (!HasIndex(name))
      return name;
  }
}

bool TqvSqlTableProxy::IndexInfoForColumn(std::u16string_view aColumnName, std::u16string& aText) const
{
  const int32_t column = fFieldsDescriptor->IndexOfField(aColumnName);
  if (column < 0)
    throw EqvInternalSQLException(u"Unknown column:%s", {std::u16string(aColumnName)});
  for (int32_t i = 0; i < TableIndexCount(); ++i) {
    TqvIndexDescriptor* index = IndexDescriptor(i);
    TqvCompKeyDescriptor* key = CompositeKeyOf(index);
    if (key && key->GetKeyFieldCount() > 0 && key->GetKeyField(0)->GetFieldNumber() == column) {
      aText = u"Index: " + index->GetName() + u" - Constraint: " + index->GetConstraintName();
      return true;
    }
  }
  return false;
}

std::u16string TqvSqlTableProxy::FindConstraintIndexName(std::u16string_view aConstraintName, bool aNoRaise) const
{
  for (int32_t i = 0; i < TableIndexCount(); ++i)
    if (platform::SameText(IndexDescriptor(i)->GetConstraintName(), aConstraintName))
      return IndexDescriptor(i)->GetName();
  if (aNoRaise)
    return {};
  throw EqvSqlProxyException(qvNoCode, u"No such constraint found:\"" + std::u16string(aConstraintName) + u"\"");
}

bool TqvSqlTableProxy::IndexReferencedBy(std::u16string_view aIndexName, std::u16string& aTableName) const
{
  TqvIndexDescriptor* index = FindIndexDescriptor(aIndexName);
  if (!index)
    throw EqvInternalSQLException(u"Index descriptor for index \"%s\" not found", {std::u16string(aIndexName)});
  struct TSearch {
    TqvIndexDescriptor* Index;
    std::u16string Table;
  } search{index, {}};
  ServerDatabase()->ForEachTableDictionary(
      &search,
      [](void*, TqvDataDictionary* aDictionary, void* aData) -> int32_t {
        auto* found = static_cast<TSearch*>(aData);
        const int32_t hit = aDictionary->ForEachDependentItem(
            found, found->Index, true, [](void*, TqvDictionaryItem*) -> int32_t { return 1; });
        if (hit != 1)
          return 0;
        found->Table = aDictionary->GetFullName();
        return 1;
      },
      nullptr);
  if (search.Table.empty())
    return false;
  aTableName = search.Table;
  return true;
}

TqvServerDatabase* TqvSqlTableProxy::ServerDatabase() const
{
  auto* database = fCursor ? dynamic_cast<TqvServerDatabase*>(fCursor->GetDatabase()) : nullptr;
  if (!database)
    throw EqvSqlTableProxyException(qvErrNotSupported);
  return database;
}

}  // namespace quill
