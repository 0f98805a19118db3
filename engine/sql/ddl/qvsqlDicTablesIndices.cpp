// #INDICES (#INDEXES), #INDEXFIELDS, #CHECK_CONSTRAINTS, #REFERENCES and
// the three foreign-key tables: the keys and constraints kept in the data
// dictionaries of the base tables. Each walks the tables in list order and
// lists the items of the first table that has any, then of the next; a
// table whose dictionary cannot be read lists nothing.
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdDataDictionaryRefInt.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "engine/sql/ddl/qvsqlDicTablesInternal.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"

namespace quill {

namespace {

using platform::Variant;

// Goes through uint32_t so the value fits the columns declared as qvtWord32. The cast wraps modulo
// 2^32, so -1 would be shown as 4294967295.
Variant Word(int64_t aValue)
{
  return Variant::FromLongWord(static_cast<uint32_t>(aValue));
}

// Gives nullptr when the index has no key descriptor or one of another class, so callers that have
// not already filtered the indices must test the result.
TqvCompKeyDescriptor* IndexCompositeKey(TqvIndexDescriptor* aIndex)
{
  return dynamic_cast<TqvCompKeyDescriptor*>(aIndex->GetKeyDescriptor());
}

// Turns a field number into a name using the dictionary the number belongs to; a number from
// another table would give a wrong name without any error. The dictionary must not be null.
std::u16string FieldName(TqvDataDictionary* aDictionary, int32_t aFieldNumber)
{
  TqvFieldsDescriptor* fields = aDictionary->GetFieldsDescriptor();
  // Numbers outside the table give an empty name instead of reaching GetField. With 5 fields, 0 to
  // 4 are looked up, while -1 and 5 return empty.
  if (aFieldNumber < 0 || aFieldNumber >= fields->GetFieldCount())
    return {};
  return fields->GetField(aFieldNumber)->GetName();
}

// The referential-integrity descriptors among the table's custom
// descriptors, in their order.
std::vector<TqvRefIntegrityDescriptor*> RefIntegrityDescriptors(TqvDataDictionary* aDictionary)
{
  std::vector<TqvRefIntegrityDescriptor*> result;
  TqvCustomDescsDescriptor* customs = aDictionary->GetCustomDescsDescriptor();
  // The null test sits in the loop condition, so a table without custom descriptors gives an empty
  // list. The dynamic_cast drops descriptors of other classes, and the vector holds plain pointers
  // that it does not own.
  for (int32_t i = 0; customs && i < customs->GetCustomDescriptorCount(); ++i)
    if (auto* refInt = dynamic_cast<TqvRefIntegrityDescriptor*>(customs->GetCustomDescriptor(i)))
      result.push_back(refInt);
  return result;
}

// The rule text of an action, empty for an action of another kind; aModify
// chooses the modify actions, else the delete actions.
std::u16string ActionRule(TqvBaseActionDescriptor* aAction, bool aModify)
{
  // The two groups are tested apart, so one action can be asked for both its modify rule and its
  // delete rule. Callers read an empty answer as "this action says nothing about that event" and
  // go on to the next action.
  if (aModify) {
    if (aAction->Is<TqvCascadeModifyActionDescriptor>())
      return u"CASCADE";
    if (aAction->Is<TqvClearModifyActionDescriptor>())
      return u"SET NULL";
    if (aAction->Is<TqvSetDefaultModifyActionDescriptor>())
      return u"SET DEFAULT";
    if (aAction->Is<TqvBlockModifyActionDescriptor>())
      return u"RESTRICT";
    return {};
  }
  if (aAction->Is<TqvCascadeDeleteActionDescriptor>())
    return u"CASCADE";
  if (aAction->Is<TqvClearDeleteActionDescriptor>())
    return u"SET NULL";
  if (aAction->Is<TqvSetDefaultDeleteActionDescriptor>())
    return u"SET DEFAULT";
  if (aAction->Is<TqvBlockDeleteActionDescriptor>())
    return u"RESTRICT";
  return {};
}

// Tells whether at least one action yields a modify or a delete rule. A reference with no actions,
// or only with actions of other kinds, gives false and is thereby left out of the foreign-key
// tables.
bool HasReferentialAction(TqvReferenceDescriptor* aReference)
{
  for (int32_t i = 0; i < aReference->GetActionCount(); ++i)
    if (!ActionRule(aReference->GetAction(i), true).empty() || !ActionRule(aReference->GetAction(i), false).empty())
      return true;
  return false;
}


// ---------------------------------------------------------------------------
// #INDICES

class TqvSqlDicTableIndices : public TqvSqlDicTableItems {
  QV_CLASS(TqvSqlDicTableIndices)
 public:
  TqvSqlDicTableIndices(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase, std::u16string_view aName)
      : TqvSqlDicTableItems(aOwner, aDatabase, aName)
  {
  }
  void Build();
  void RowValue(int32_t aSelector, Variant& aValue);

 protected:
  // No list is kept here, because every index is an item: the item number is the index number, and
  // RowValue can hand fCurrentItem straight to GetIndex. A filter added here would break that
  // match.
  int32_t CollectItems(TqvDataDictionary* aDictionary) override
  {
    TqvMainIndicesDescriptor* indices = aDictionary->GetIndicesDescriptor();
    return indices ? indices->GetIndexCount() : 0;
  }
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldIndex, TqvSqlDicTableIndices)
QV_IMPLEMENT_CLASS(TqvSqlDicTableIndices, TqvSqlDicTableItems)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldIndex, TqvSqlDicField)

void TqvSqlDicTableIndices::Build()
{
  // The last number of each column is the selector that RowValue switches on, so a column and its
  // case must be changed together. Selector 10 has no case of its own and is served by the default
  // branch.
  AddColumn<TqvSqlDicFieldIndex>(u"TABLE_INDEX", qvtWord32, 4, 0);
  AddColumn<TqvSqlDicFieldIndex>(u"TABLE_NAME", qvtWideString, 128, 1);
  AddColumn<TqvSqlDicFieldIndex>(u"INDEX_INDEX", qvtWord32, 4, 2);
  AddColumn<TqvSqlDicFieldIndex>(u"INDEX_NAME", qvtWideString, 128, 3);
  AddColumn<TqvSqlDicFieldIndex>(u"INDEX_ALLOWSDUPS", qvtWideString, 20, 4);
  AddColumn<TqvSqlDicFieldIndex>(u"INDEX_FILENUMBER", qvtWord32, 4, 5);
  AddColumn<TqvSqlDicFieldIndex>(u"INDEX_ENGINE", qvtWideString, 128, 6);
  AddColumn<TqvSqlDicFieldIndex>(u"INDEX_KEYDESCRIPTOR", qvtWideString, 128, 7);
  AddColumn<TqvSqlDicFieldIndex>(u"INDEX_DATABASEALIAS", qvtWideString, 128, 8);
  AddColumn<TqvSqlDicFieldIndex>(u"INDEX_ISDEFAULT", qvtBoolean, 1, 9);
  AddColumn<TqvSqlDicFieldIndex>(u"CONSTRAINT_NAME", qvtWideString, 128, 10);
}

void TqvSqlDicTableIndices::RowValue(int32_t aSelector, Variant& aValue)
{
  // Needs no null test: NextTable stops only at a table for which CollectItems counted at least
  // one index, so the descriptor exists while a row is current.
  TqvMainIndicesDescriptor* indices = fDictionary->GetIndicesDescriptor();
  TqvIndexDescriptor* index = indices->GetIndex(fCurrentItem);
  switch (aSelector) {
    case 0:
      aValue = Word(GetTableNumber());
      break;
    case 1:
      aValue = CurrentTableName();
      break;
    case 2:
      aValue = Word(fCurrentItem);
      break;
    case 3:
      aValue = index->GetName();
      break;
    case 4:
      // Only the two unique kinds are named; every other setting, idAllowDuplicates among them,
      // reads as YES.
      aValue = index->GetDuplicates() == idUnique            ? u"NO"
               : index->GetDuplicates() == idUniqueIgnoreNulls ? u"NO (NULLS IGNORED)"
                                                             : u"YES";
      break;
    case 5:
      aValue = Word(index->GetFileNumber());
      break;
    case 6:
      aValue = qvDicCut(index->GetIndexEngine());
      break;
    case 7:
      // Shows the class name of the key descriptor, which tells composite keys from other kinds.
      // An index without a key descriptor gives an empty string, not null.
      aValue = index->GetKeyDescriptor() ? std::u16string(index->GetKeyDescriptor()->ClassName()) : std::u16string();
      break;
    case 8:
      aValue = AliasName();
      break;
    case 9:
      // The descriptor stores the number of the default index, not a flag on each index, so at
      // most one row of a table is true.
      aValue = indices->GetDefaultIndex() == fCurrentItem;
      break;
    default:
      aValue = index->GetConstraintName();
      break;
  }
}

// ---------------------------------------------------------------------------
// #INDEXFIELDS

class TqvSqlDicTableIndexFields : public TqvSqlDicTableItems {
  QV_CLASS(TqvSqlDicTableIndexFields)
 public:
  using TqvSqlDicTableItems::TqvSqlDicTableItems;
  void Build();
  void RowValue(int32_t aSelector, Variant& aValue);

 protected:
  // The segments of the composite keys: (index number, segment position).
  int32_t CollectItems(TqvDataDictionary* aDictionary) override
  {
    // The same object is used for all tables in the walk. Without the clear, segments of the
    // previous table would stay in the list and be looked up in the new table's dictionary.
    fSegments.clear();
    TqvMainIndicesDescriptor* indices = aDictionary->GetIndicesDescriptor();
    // Indices without a composite key add nothing. If index 0 has two key fields, index 1 is not
    // composite and index 2 has one, the list is (0,0), (0,1), (2,0) and the table gives three
    // rows.
    for (int32_t i = 0; indices && i < indices->GetIndexCount(); ++i)
      if (TqvCompKeyDescriptor* key = IndexCompositeKey(indices->GetIndex(i)))
        for (int32_t s = 0; s < key->GetKeyFieldCount(); ++s)
          fSegments.push_back({i, s});
    return static_cast<int32_t>(fSegments.size());
  }

 private:
  // Maps the row's item number to its index and segment for the current table only; CollectItems
  // rebuilds it at each table.
  std::vector<std::pair<int32_t, int32_t>> fSegments;
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldIndexSegment, TqvSqlDicTableIndexFields)
QV_IMPLEMENT_CLASS(TqvSqlDicTableIndexFields, TqvSqlDicTableItems)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldIndexSegment, TqvSqlDicField)

void TqvSqlDicTableIndexFields::Build()
{
  // Selectors 0 to 8 describe the index and its segment. Those from 9 upwards depend on the
  // segment's locale, and RowValue relies on this split, so a new column that needs no locale
  // belongs below 9 or needs its own handling.
  AddColumn<TqvSqlDicFieldIndexSegment>(u"TABLE_INDEX", qvtWord32, 4, 0);
  AddColumn<TqvSqlDicFieldIndexSegment>(u"TABLE_NAME", qvtWideString, 128, 1);
  AddColumn<TqvSqlDicFieldIndexSegment>(u"INDEX_INDEX", qvtWord32, 4, 2);
  AddColumn<TqvSqlDicFieldIndexSegment>(u"INDEX_NAME", qvtWideString, 128, 3);
  AddColumn<TqvSqlDicFieldIndexSegment>(u"SEGMENT_INDEX", qvtWord32, 4, 4);
  AddColumn<TqvSqlDicFieldIndexSegment>(u"SEGMENT_FIELD", qvtWideString, 128, 5);
  AddColumn<TqvSqlDicFieldIndexSegment>(u"SEGMENT_ASCENDING", qvtBoolean, 1, 6);
  AddColumn<TqvSqlDicFieldIndexSegment>(u"SEGMENT_NULLBEHAVIOR", qvtWideString, 24, 7);
  AddColumn<TqvSqlDicFieldIndexSegment>(u"SEGMENT_IGNORECASE", qvtBoolean, 1, 8);
  AddColumn<TqvSqlDicFieldIndexSegment>(u"LOCALE", qvtWord32, 4, 9);
  AddColumn<TqvSqlDicFieldIndexSegment>(u"COLLATION", qvtWideString, 128, 10);
  AddColumn<TqvSqlDicFieldIndexSegment>(u"IGNORE_KANA_TYPE", qvtBoolean, 1, 11);
  AddColumn<TqvSqlDicFieldIndexSegment>(u"IGNORE_NONSPACE", qvtBoolean, 1, 12);
  AddColumn<TqvSqlDicFieldIndexSegment>(u"IGNORE_SYMBOLS", qvtBoolean, 1, 13);
  AddColumn<TqvSqlDicFieldIndexSegment>(u"IGNORE_WIDTH", qvtBoolean, 1, 14);
  AddColumn<TqvSqlDicFieldIndexSegment>(u"USE_STRING_SORT", qvtBoolean, 1, 15);
  AddColumn<TqvSqlDicFieldIndexSegment>(u"LOCALE_DEFINED_AT", qvtWideString, 12, 16);
}

void TqvSqlDicTableIndexFields::RowValue(int32_t aSelector, Variant& aValue)
{
  // fCurrentItem counts segments across all composite indices of the table, so it has to be
  // translated here before it can be used as an index number.
  const auto [indexNumber, segment] = fSegments[size_t(fCurrentItem)];
  TqvIndexDescriptor* index = fDictionary->GetIndicesDescriptor()->GetIndex(indexNumber);
  // The key is used without a null test because CollectItems recorded only indices whose key is
  // composite, and only segments below its field count.
  TqvKeyFieldDescriptor* keyField = IndexCompositeKey(index)->GetKeyField(segment);
  // Null for a segment that is not a text key field; the ignore-case and locale-origin columns
  // below both allow for that.
  auto* textKey = dynamic_cast<TqvTextKeyFieldDescriptor*>(keyField);
  // The locale is fetched just for the columns that show it. For the others the pointer stays null
  // and is not read.
  TqvLocaleDescriptor* locale = aSelector >= 9 ? keyField->GetLocaleDescriptor() : nullptr;
  // Starting from null lets the cases below simply skip the assignment when there is nothing to
  // show, and keeps a value already in aValue from remaining there.
  aValue = Variant::Null();
  switch (aSelector) {
    case 0:
      aValue = Word(GetTableNumber());
      break;
    case 1:
      aValue = CurrentTableName();
      break;
    case 2:
      aValue = Word(indexNumber);
      break;
    case 3:
      aValue = index->GetName();
      break;
    case 4:
      aValue = Word(segment);
      break;
    case 5:
      aValue = FieldName(fDictionary, keyField->GetFieldNumber());
      break;
    case 6:
      aValue = keyField->GetAscending();
      break;
    case 7: {
      // Indexed by the numeric value of the null behaviour, so the order of the names must follow
      // that enumeration: value 0 gives NULLS AT TOP and value 3 gives FILTER NULLS.
      static constexpr const char16_t* kNames[] = {u"NULLS AT TOP", u"NULLS AT BOTTOM", u"NULLS AS ASCEND",
                                                   u"FILTER NULLS", u"FILTER NON-NULLS"};
      // As a size_t a negative value becomes very large, so the single comparison below catches
      // both ends of the range. A value without a name leaves the column null.
      const auto behaviour = static_cast<size_t>(keyField->GetNullBehaviour());
      if (behaviour < std::size(kNames))
        aValue = kNames[behaviour];
      break;
    }
    case 8:
      // A segment that is not text gives false here, not null, unlike the locale columns.
      aValue = textKey ? textKey->GetIgnoreCase() : false;
      break;
    case 9:
      // This column and the ones after it stay null for a segment without a locale, so "no locale"
      // can be told from an option that is switched off.
      if (locale)
        aValue = Word(locale->GetLocale());
      break;
    case 10:
      if (locale)
        aValue = qvLocaleToName(locale->GetLocale());
      break;
    case 11:
      if (locale)
        aValue = locale->GetIgnoreKanaType();
      break;
    case 12:
      if (locale)
        aValue = locale->GetIgnoreNonSpace();
      break;
    case 13:
      if (locale)
        aValue = locale->GetIgnoreSymbols();
      break;
    case 14:
      if (locale)
        aValue = locale->GetIgnoreWidth();
      break;
    case 15:
      if (locale)
        aValue = locale->GetUseStringSort();
      break;
    default:
      // Compares descriptor identity, not content: INDEXSEGMENT means the locale in effect is the
      // very object defined on this text segment. An equal locale that comes from elsewhere, or
      // the locale of a segment that is not text, reads as OTHER.
      if (locale)
        aValue = textKey && locale == textKey->GetOwnLocaleDescriptor() ? u"INDEXSEGMENT" : u"OTHER";
      break;
  }
}

// ---------------------------------------------------------------------------
// #CHECK_CONSTRAINTS

class TqvSqlDicTableChecks : public TqvSqlDicTableItems {
  QV_CLASS(TqvSqlDicTableChecks)
 public:
  using TqvSqlDicTableItems::TqvSqlDicTableItems;
  void Build();
  void RowValue(int32_t aSelector, Variant& aValue);

 protected:
  // Check constraints share the validations list with other kinds, which are skipped. An item
  // number is therefore a position in fChecks and not a validation number, and RowValue must go
  // through the list.
  int32_t CollectItems(TqvDataDictionary* aDictionary) override
  {
    fChecks.clear();
    TqvFieldsValidationsDescriptor* validations = aDictionary->GetFieldsDescriptor()->GetValidations();
    for (int32_t i = 0; validations && i < validations->GetValidationCount(); ++i)
      if (auto* check = dynamic_cast<TqvSqlCheckValidationDescriptor*>(validations->GetValidation(i)))
        fChecks.push_back(check);
    return static_cast<int32_t>(fChecks.size());
  }

 private:
  // Pointers to descriptors reached through the current table's dictionary, not owned here, and
  // replaced when the walk reaches the next table.
  std::vector<TqvSqlCheckValidationDescriptor*> fChecks;
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldCheck, TqvSqlDicTableChecks)
QV_IMPLEMENT_CLASS(TqvSqlDicTableChecks, TqvSqlDicTableItems)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldCheck, TqvSqlDicField)

void TqvSqlDicTableChecks::Build()
{
  // The clause is a wide memo with size 0, while the names are strings of 128. The alias has the
  // last selector, which falls to the default branch of RowValue.
  AddColumn<TqvSqlDicFieldCheck>(u"CHECK_CONSTRAINT_NAME", qvtWideString, 128, 0);
  AddColumn<TqvSqlDicFieldCheck>(u"CHECK_CONSTRAINT_TABLE_NAME", qvtWideString, 128, 1);
  AddColumn<TqvSqlDicFieldCheck>(u"CHECK_CONSTRAINT_CHECK_CLAUSE", qvtBlobWideMemo, 0, 2);
  AddColumn<TqvSqlDicFieldCheck>(u"CHECK_CONSTRAINT_DATABASEALIAS", qvtWideString, 128, 3);
}

void TqvSqlDicTableChecks::RowValue(int32_t aSelector, Variant& aValue)
{
  TqvSqlCheckValidationDescriptor* check = fChecks[size_t(fCurrentItem)];
  switch (aSelector) {
    case 0:
      aValue = check->GetName();
      break;
    case 1:
      aValue = CurrentTableName();
      break;
    case 2:
      aValue = platform::Trim(check->GetConstraint());
      break;
    default:
      aValue = AliasName();
      break;
  }
}

// ---------------------------------------------------------------------------
// #REFERENCES

class TqvSqlDicTableReferences : public TqvSqlDicTableItems {
  QV_CLASS(TqvSqlDicTableReferences)
 public:
  using TqvSqlDicTableItems::TqvSqlDicTableItems;
  void Build();
  // A row stands for one referential-integrity descriptor, not for one reference. A table with two
  // descriptors holding 3 and 1 references gives two rows, with counts 3 and 1; a descriptor
  // without references still gives a row with 0.
  void RowValue(int32_t aSelector, Variant& aValue)
  {
    if (aSelector == 0)
      aValue = CurrentTableName();
    else if (aSelector == 1)
      aValue = fRefInts[size_t(fCurrentItem)]->GetReferenceCount();
    else
      aValue = AliasName();
  }

 protected:
  int32_t CollectItems(TqvDataDictionary* aDictionary) override
  {
    // The assignment replaces the whole list, so no clear is needed between tables.
    fRefInts = RefIntegrityDescriptors(aDictionary);
    return static_cast<int32_t>(fRefInts.size());
  }

 private:
  std::vector<TqvRefIntegrityDescriptor*> fRefInts;
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldRef, TqvSqlDicTableReferences)
QV_IMPLEMENT_CLASS(TqvSqlDicTableReferences, TqvSqlDicTableItems)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldRef, TqvSqlDicField)

void TqvSqlDicTableReferences::Build()
{
  // TABLE_SCHEMA, selector 2, is filled with the alias by the final else branch of RowValue.
  AddColumn<TqvSqlDicFieldRef>(u"REFERENCING_TABLE", qvtWideString, 128, 0);
  AddColumn<TqvSqlDicFieldRef>(u"REFERENCE_COUNT", qvtInt32, 4, 1);
  AddColumn<TqvSqlDicFieldRef>(u"TABLE_SCHEMA", qvtWideString, 128, 2);
}

// ---------------------------------------------------------------------------
// #FOREIGNKEY_CONSTRAINTS and its two column tables

class TqvSqlDicTableForeignKeys : public TqvSqlDicTableItems {
  QV_CLASS(TqvSqlDicTableForeignKeys)
 public:
  TqvSqlDicTableForeignKeys(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase, std::u16string_view aName)
      : TqvSqlDicTableItems(aOwner, aDatabase, aName)
  {
  }
  // Build and RowValue are virtual because the column tables derived from this class replace the
  // columns and add selectors of their own.
  virtual void Build();
  virtual void RowValue(int32_t aSelector, Variant& aValue);

 protected:
  // Flattens the references of all the table's integrity descriptors into one list, keeping their
  // order. References without a modify or delete rule are dropped, so this table can have fewer
  // rows than the counts in #REFERENCES add up to.
  int32_t CollectItems(TqvDataDictionary* aDictionary) override
  {
    fReferences.clear();
    for (TqvRefIntegrityDescriptor* refInt : RefIntegrityDescriptors(aDictionary))
      for (int32_t i = 0; i < refInt->GetReferenceCount(); ++i)
        if (HasReferentialAction(refInt->GetReference(i)))
          fReferences.push_back(refInt->GetReference(i));
    return static_cast<int32_t>(fReferences.size());
  }
  // The reference the current row describes.
  virtual TqvReferenceDescriptor* CurrentReference() const { return fReferences[size_t(fCurrentItem)]; }
  // The target index of aReference in the target table's dictionary;
  // nullptr when the dictionary, its indices or the index is missing.
  TqvIndexDescriptor* TargetIndex(TqvReferenceDescriptor* aReference, TqvDataDictionary*& aTarget);

  // Protected because the column tables read it right after calling this class's CollectItems, to
  // expand each reference into its columns.
  std::vector<TqvReferenceDescriptor*> fReferences;
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldForeignKey, TqvSqlDicTableForeignKeys)
QV_IMPLEMENT_CLASS(TqvSqlDicTableForeignKeys, TqvSqlDicTableItems)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldForeignKey, TqvSqlDicField)

void TqvSqlDicTableForeignKeys::Build()
{
  // Selectors 0 to 5 belong to this class; derived tables pass them on to its RowValue and must
  // number their own columns above them.
  AddColumn<TqvSqlDicFieldForeignKey>(u"FK_CONSTRAINT_TABLE_NAME", qvtWideString, 128, 0);
  AddColumn<TqvSqlDicFieldForeignKey>(u"FK_CONSTRAINT_NAME", qvtWideString, 128, 1);
  AddColumn<TqvSqlDicFieldForeignKey>(u"FK_CONSTRAINT_REFERENCES_TABLE_NAME", qvtWideString, 128, 2);
  AddColumn<TqvSqlDicFieldForeignKey>(u"FK_CONSTRAINT_REFERENCES_CONSTRAINT_NAME", qvtWideString, 128, 3);
  AddColumn<TqvSqlDicFieldForeignKey>(u"FK_CONSTRAINT_UPDATE_RULE", qvtWideString, 128, 4);
  AddColumn<TqvSqlDicFieldForeignKey>(u"FK_CONSTRAINT_DELETE_RULE", qvtWideString, 128, 5);
}

TqvIndexDescriptor* TqvSqlDicTableForeignKeys::TargetIndex(TqvReferenceDescriptor* aReference,
                                                           TqvDataDictionary*& aTarget)
{
  // Cleared first so that each early return leaves a defined value. On a null result aTarget may
  // still be set, when the dictionary was found but the index was not.
  aTarget = nullptr;
  TqvBaseTargetCursorDescriptor* cursor = aReference->GetTargetCursor();
  if (!cursor)
    return nullptr;
  // The target is another table as a rule, so its dictionary is fetched by name instead of using
  // fDictionary. Field numbers of the returned index are valid only against this dictionary, which
  // is why it is handed back as well.
  aTarget = GetSqlDatabase()->GetCachedDictionary(cursor->GetTableName());
  TqvMainIndicesDescriptor* indices = aTarget ? aTarget->GetIndicesDescriptor() : nullptr;
  return indices ? indices->GetIndexByName(aReference->GetTargetIndexName()) : nullptr;
}

// Prefers the constraint name and falls back to the index name, so an index made without a
// constraint can still be identified in the foreign-key tables. The index must not be null.
std::u16string ConstraintOrIndexName(TqvIndexDescriptor* aIndex)
{
  return aIndex->GetConstraintName().empty() ? aIndex->GetName() : aIndex->GetConstraintName();
}

// The reference is stored with the referenced table and its target cursor names the table that
// holds the foreign key, so the roles look swapped. If the dictionary of Customers has a reference
// whose target is Orders, column 0 shows Orders and column 2 shows Customers.
void TqvSqlDicTableForeignKeys::RowValue(int32_t aSelector, Variant& aValue)
{
  // Goes through the virtual method because in the column tables fCurrentItem counts columns, not
  // references.
  TqvReferenceDescriptor* reference = CurrentReference();
  aValue = Variant::Null();
  switch (aSelector) {
    case 0:
      if (reference->GetTargetCursor())
        aValue = qvDicCut(reference->GetTargetCursor()->GetTableName());
      break;
    case 1: {
      TqvDataDictionary* target = nullptr;
      // Without a target cursor, a readable target dictionary or the named index, the constraint
      // name stays null and the row is still listed.
      if (TqvIndexDescriptor* index = TargetIndex(reference, target))
        aValue = qvDicCut(ConstraintOrIndexName(index));
      break;
    }
    case 2:
      aValue = CurrentTableName();
      break;
    case 3: {
      // The unique index of this table over exactly the reference's source
      // fields, in their order.
      TqvMainIndicesDescriptor* indices = fDictionary->GetIndicesDescriptor();
      // The first index that fits supplies the name and ends the search; if none fits, the column
      // stays null.
      for (int32_t i = 0; indices && i < indices->GetIndexCount(); ++i) {
        TqvIndexDescriptor* index = indices->GetIndex(i);
        TqvCompKeyDescriptor* key = IndexCompositeKey(index);
        // Only idAllowDuplicates is refused, so an index that is unique except for nulls also
        // qualifies. Comparing the counts first keeps the loop below within the key's fields and
        // rules out an index that merely begins with the source fields.
        if (index->GetDuplicates() == idAllowDuplicates || !key ||
            key->GetKeyFieldCount() != reference->GetSourceCount())
          continue;
        bool matches = true;
        // Compares position by position: source fields 2, 5 match a key over 2, 5 but not one over
        // 5, 2. A source that is not a field makes the cast null and so rules out the index.
        for (int32_t s = 0; matches && s < reference->GetSourceCount(); ++s) {
          auto* source = dynamic_cast<TqvFieldSourceDescriptor*>(reference->GetSource(s));
          matches = source && key->GetKeyField(s)->GetFieldNumber() == source->GetFieldNumber();
        }
        if (matches) {
          aValue = qvDicCut(ConstraintOrIndexName(index));
          break;
        }
      }
      break;
    }
    default:
      // Serves both rule columns: selector 4 asks for the modify rule, selector 5 for the delete
      // rule. The first action with an answer decides, and a reference with only a delete action
      // leaves the update rule null.
      for (int32_t i = 0; i < reference->GetActionCount(); ++i) {
        const std::u16string rule = ActionRule(reference->GetAction(i), aSelector == 4);
        if (!rule.empty()) {
          aValue = rule;
          break;
        }
      }
      break;
  }
}

// The references expanded into one row per column name.
class TqvSqlDicTableForeignKeysColumns : public TqvSqlDicTableForeignKeys {
  QV_CLASS(TqvSqlDicTableForeignKeysColumns)
 public:
  using TqvSqlDicTableForeignKeys::TqvSqlDicTableForeignKeys;
  void Build() override;
  void RowValue(int32_t aSelector, Variant& aValue) override;

 protected:
  // Called from CollectItems, when fDictionary is already set to the table being collected, so
  // overrides may use it. An empty list leaves the reference without rows.
  virtual std::vector<std::u16string> BuildColumnList(TqvReferenceDescriptor* aReference) = 0;
  virtual std::u16string GetColumnPrefix() const = 0;

  int32_t CollectItems(TqvDataDictionary* aDictionary) override
  {
    fColumns.clear();
    // Called for its effect on fReferences; the number it returns counts references and is not the
    // number of rows here.
    TqvSqlDicTableForeignKeys::CollectItems(aDictionary);
    // Two references with 2 and 1 columns become three rows at positions 0, 1, 0. The returned
    // count is that of the columns, so a table whose references yield no names is skipped by the
    // walk.
    for (TqvReferenceDescriptor* reference : fReferences) {
      const std::vector<std::u16string> names = BuildColumnList(reference);
      for (size_t i = 0; i < names.size(); ++i)
        fColumns.push_back({reference, static_cast<int32_t>(i), names[i]});
    }
    return static_cast<int32_t>(fColumns.size());
  }
  // Here fCurrentItem is a position in fColumns. The inherited lookup in fReferences would pick
  // the wrong reference, or run past the end, once a reference has more than one column.
  TqvReferenceDescriptor* CurrentReference() const override { return fColumns[size_t(fCurrentItem)].Reference; }

 private:
  // One row: the reference it comes from, the column's position within that reference starting at
  // 0, and a copy of its name.
  struct TColumn {
    TqvReferenceDescriptor* Reference;
    int32_t Position;
    std::u16string Name;
  };
  std::vector<TColumn> fColumns;
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldForeignKeyColumns, TqvSqlDicTableForeignKeysColumns)
QV_IMPLEMENT_CLASS(TqvSqlDicTableForeignKeysColumns, TqvSqlDicTableForeignKeys)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldForeignKeyColumns, TqvSqlDicField)

void TqvSqlDicTableForeignKeysColumns::Build()
{
  // The inherited Build is not called, since it would add all six of its columns. These two keep
  // its field class and selectors, so their values come from the base RowValue.
  AddColumn<TqvSqlDicFieldForeignKey>(u"FK_CONSTRAINT_TABLE_NAME", qvtWideString, 128, 0);
  AddColumn<TqvSqlDicFieldForeignKey>(u"FK_CONSTRAINT_NAME", qvtWideString, 128, 1);
  // The prefix comes from a pure virtual method, so Build has to run after construction, as
  // qvMakeSqlDicTable does. For the referencing table the result is
  // FK_CONSTRAINT_REFERENCING_COLUMNS_INDEX. Selectors 10 and 11 keep clear of the inherited 0 to
  // 5.
  AddColumn<TqvSqlDicFieldForeignKeyColumns>(GetColumnPrefix() + u"_INDEX", qvtInt32, 0, 10);
  AddColumn<TqvSqlDicFieldForeignKeyColumns>(GetColumnPrefix() + u"_NAME", qvtWideString, 128, 11);
}

// Handles its own two selectors from the collected row and passes the rest to the base class,
// which finds the right reference through the overridden CurrentReference.
void TqvSqlDicTableForeignKeysColumns::RowValue(int32_t aSelector, Variant& aValue)
{
  if (aSelector == 10)
    aValue = fColumns[size_t(fCurrentItem)].Position;
  else if (aSelector == 11)
    aValue = fColumns[size_t(fCurrentItem)].Name;
  else
    TqvSqlDicTableForeignKeys::RowValue(aSelector, aValue);
}

// Lists the columns on the foreign-key side, which lie in the target table and not in the table
// being walked.
class TqvSqlDicTableForeignKeysReferencingColumns : public TqvSqlDicTableForeignKeysColumns {
  QV_CLASS(TqvSqlDicTableForeignKeysReferencingColumns)
 public:
  using TqvSqlDicTableForeignKeysColumns::TqvSqlDicTableForeignKeysColumns;

 protected:
  // The fields of the target index's segments in the target table.
  std::vector<std::u16string> BuildColumnList(TqvReferenceDescriptor* aReference) override
  {
    std::vector<std::u16string> names;
    TqvDataDictionary* target = nullptr;
    TqvIndexDescriptor* index = TargetIndex(aReference, target);
    // A missing target index or one without a composite key gives an empty list, so such a
    // reference has no rows here although it is still listed in #FOREIGNKEY_CONSTRAINTS.
    TqvCompKeyDescriptor* key = index ? IndexCompositeKey(index) : nullptr;
    for (int32_t i = 0; key && i < key->GetKeyFieldCount(); ++i)
      names.push_back(FieldName(target, key->GetKeyField(i)->GetFieldNumber()));
    return names;
  }
  std::u16string GetColumnPrefix() const override { return u"FK_CONSTRAINT_REFERENCING_COLUMNS"; }
};
QV_IMPLEMENT_CLASS(TqvSqlDicTableForeignKeysReferencingColumns, TqvSqlDicTableForeignKeysColumns)

class TqvSqlDicTableForeignKeysReferencedColumns : public TqvSqlDicTableForeignKeysColumns {
  QV_CLASS(TqvSqlDicTableForeignKeysReferencedColumns)
 public:
  using TqvSqlDicTableForeignKeysColumns::TqvSqlDicTableForeignKeysColumns;

 protected:
  // The fields of this table the sources take their values from.
  std::vector<std::u16string> BuildColumnList(TqvReferenceDescriptor* aReference) override
  {
    std::vector<std::u16string> names;
    // A source that is not a field still adds an entry, with an empty name, so the following
    // columns keep their positions. The number of rows equals the source count even when the
    // target index cannot be found.
    for (int32_t i = 0; i < aReference->GetSourceCount(); ++i) {
      auto* source = dynamic_cast<TqvFieldSourceDescriptor*>(aReference->GetSource(i));
      names.push_back(source ? FieldName(fDictionary, source->GetFieldNumber()) : std::u16string());
    }
    return names;
  }
  std::u16string GetColumnPrefix() const override { return u"FK_CONSTRAINT_REFERENCED_COLUMNS"; }
};
QV_IMPLEMENT_CLASS(TqvSqlDicTableForeignKeysReferencedColumns, TqvSqlDicTableForeignKeysColumns)

}  // namespace

// This base class is declared in the internal header within namespace quill, so its macro stands
// outside the unnamed namespace that holds the other classes.
QV_IMPLEMENT_CLASS(TqvSqlDicTableItems, TqvSqlDicTable)

std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableIndices(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
{
  // The helper constructs the table and calls Build before returning it, so the caller receives
  // ownership of a table whose columns are already defined.
  return qvMakeSqlDicTable<TqvSqlDicTableIndices>(aOwner, aDatabase, u"#INDICES");
}

std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableIndexes(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
{
  // A second name for the same class, so both names show the same columns and rows; a change to
  // TqvSqlDicTableIndices affects both.
  return qvMakeSqlDicTable<TqvSqlDicTableIndices>(aOwner, aDatabase, u"#INDEXES");
}

std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableIndexFields(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
{
  return qvMakeSqlDicTable<TqvSqlDicTableIndexFields>(aOwner, aDatabase, u"#INDEXFIELDS");
}

std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableChecks(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
{
  return qvMakeSqlDicTable<TqvSqlDicTableChecks>(aOwner, aDatabase, u"#CHECK_CONSTRAINTS");
}

std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableReferences(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
{
  return qvMakeSqlDicTable<TqvSqlDicTableReferences>(aOwner, aDatabase, u"#REFERENCES");
}

std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableForeignKeys(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
{
  return qvMakeSqlDicTable<TqvSqlDicTableForeignKeys>(aOwner, aDatabase, u"#FOREIGNKEY_CONSTRAINTS");
}

std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableForeignKeysReferencingColumns(TqvSqlNode* aOwner,
                                                                                 TqvSqlDatabaseProxy* aDatabase)
{
  // The concrete class is named here, not its abstract base with the pure virtual column list, so
  // Build and CollectItems reach the overrides for the referencing side.
  return qvMakeSqlDicTable<TqvSqlDicTableForeignKeysReferencingColumns>(aOwner, aDatabase, u"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS");
}

std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableForeignKeysReferencedColumns(TqvSqlNode* aOwner,
                                                                                TqvSqlDatabaseProxy* aDatabase)
{
  return qvMakeSqlDicTable<TqvSqlDicTableForeignKeysReferencedColumns>(aOwner, aDatabase, u"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS");
}

}  // namespace quill
