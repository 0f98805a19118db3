// The table proxy's structure changes: columns, defaults, descriptions,
// check constraints, references and the default index. Each is made on a
// copy of the table's data dictionary, and a table mapping by name from the
// table to the copy (with the renamed column's pair added) carries every
// record over: the server's restructure task, run on this thread, writes
// the new table and puts it in the old one's place. Fields the mapping does
// not reach (a new column) take their defaults.
//
// The restructure needs the table to itself, so the proxy's cursor is
// closed first; the statement that called opens the table again when it
// needs rows.
#include <algorithm>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdDataDictionaryRefInt.h"
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "engine/mappers/qvsdRecordMapperDescriptor.h"
#include "engine/mappers/qvsdTableMapperDescriptor.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/sql/ddl/qvsqlForeignKey.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/front/CocoaBaseW.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

// Stands in for the name of a check constraint that was declared without one, in
// AddCheckConstraint. DropCheckConstraint searches by name, so such a constraint is dropped by
// passing this text.
constexpr char16_t kDefaultCheckName[] = u"$SQL$DEFAULTCHECK";
// AddForeignKey completes this with a number, a "$" and the master table's name. The first key to
// Auftrag gets "$SQL$FOREIGNKEY$DETAIL$INDEX#0$Auftrag", and the next one gets #1, because the
// number counts up until the name is free.
constexpr char16_t kDetailIndexPrefix[] = u"$SQL$FOREIGNKEY$DETAIL$INDEX#";
constexpr char16_t kGeneratedKeyDescription[] = u"SQL generated key";

// Two table names where one is a path below the other's table ("Auftrag"
// and "Auftrag:Positionen"): the part before the first ":" of the one that
// has it against the other, ignoring case; false when neither has one.
bool SameRootTable(std::u16string_view aFirst, std::u16string_view aSecond)
{
  // For "Auftrag:Positionen" and "Auftrag" the text before the colon is compared with the whole
  // second name, which gives true. If both names have a colon, only the first one is cut:
  // "Auftrag:Positionen" against "Auftrag:Kosten" compares "Auftrag" with "Auftrag:Kosten" and
  // gives false.
  if (const size_t colon = aFirst.find(u':'); colon != std::u16string_view::npos)
    return platform::SameText(aFirst.substr(0, colon), aSecond);
  if (const size_t colon = aSecond.find(u':'); colon != std::u16string_view::npos)
    return platform::SameText(aFirst, aSecond.substr(0, colon));
  return false;
}

// The target cursor class for a reference from aOwnTable to aTarget.
const TqvTargetCursorDescriptorClass* TargetClassFor(std::u16string_view aOwnTable, std::u16string_view aTarget)
{
  // The order of the tests decides the class. A table that refers to itself gets the clone cursor,
  // a table on the same path the relative one, and everything else falls through to the cursor
  // that looks the table up by its name.
  if (platform::SameText(aOwnTable, aTarget))
    return &TqvCloneTargetCursorDescriptor::ClassInfo;
  if (SameRootTable(aTarget, aOwnTable))
    return &TqvRelativeTargetCursorDescriptor::ClassInfo;
  return &TqvTableTargetCursorDescriptor::ClassInfo;
}

// Names the referenced table in a relative or table target cursor.
void NameTarget(TqvReferenceDescriptor* aReference, std::u16string_view aTable)
{
  // A clone target matches neither cast and stays without a name, since it stands for the table
  // that holds the reference. Callers can therefore call this for each class that TargetClassFor
  // returns.
  TqvBaseTargetCursorDescriptor* target = aReference->GetTargetCursor();
  if (auto* relative = dynamic_cast<TqvRelativeTargetCursorDescriptor*>(target))
    relative->SetPath(aTable);
  else if (auto* table = dynamic_cast<TqvTableTargetCursorDescriptor*>(target))
    table->SetTableName(aTable);
}

void AddFieldSource(TqvReferenceDescriptor* aReference, int32_t aFieldNumber)
{
  // AddSource is handed the class to create, which is what the static cast relies on. The order of
  // the calls matters: the sources are matched by position with the fields of an index key, as
  // DropReference does when it compares them.
  static_cast<TqvFieldSourceDescriptor*>(aReference->AddSource(&TqvFieldSourceDescriptor::ClassInfo))
      ->SetFieldNumber(aFieldNumber);
}

const TqvActionDescriptorClass* ModifyActionClass(int32_t aAction)
{
  // The numbers are the action codes carried by the foreign key constraint: 0 cascades, 1 blocks,
  // 2 clears and 3 sets the default. DeleteActionClass uses the same codes, so the two switches
  // must be changed together. Any other code gives null, which AddAction takes as no action.
  switch (aAction) {
    case 0:
      return &TqvCascadeModifyActionDescriptor::ClassInfo;
    case 1:
      return &TqvBlockModifyActionDescriptor::ClassInfo;
    case 2:
      return &TqvClearModifyActionDescriptor::ClassInfo;
    case 3:
      return &TqvSetDefaultModifyActionDescriptor::ClassInfo;
    default:
      return nullptr;
  }
}

const TqvActionDescriptorClass* DeleteActionClass(int32_t aAction)
{
  switch (aAction) {
    case 0:
      return &TqvCascadeDeleteActionDescriptor::ClassInfo;
    case 1:
      return &TqvBlockDeleteActionDescriptor::ClassInfo;
    case 2:
      return &TqvClearDeleteActionDescriptor::ClassInfo;
    case 3:
      return &TqvSetDefaultDeleteActionDescriptor::ClassInfo;
    default:
      return nullptr;
  }
}

void AddAction(TqvReferenceDescriptor* aReference, const TqvActionDescriptorClass* aClass)
{
  // A null class is the normal way to say that the clause asked for no action, so the reference is
  // left without one for that event.
  if (aClass)
    aReference->AddAction(aClass)->SetNullOption(true);
}

bool HasTargetRequiredAction(TqvReferenceDescriptor* aReference)
{
  // This tells the two sides of a foreign key apart. AddForeignKey puts the target-required action
  // on the detail's reference, while the master's reference gets only modify and delete actions.
  for (int32_t i = 0; i < aReference->GetActionCount(); ++i)
    if (aReference->GetAction(i)->Is<TqvTargetRequiredActionDescriptor>())
      return true;
  return false;
}

// A default of one of the column default kinds (a constant only when the
// value is not empty).
void SetFieldDefault(TqvFieldDescriptor* aField, TqvSqlDefaultKind aKind, const platform::Variant& aValue)
{
  switch (aKind) {
    case dkConstant:
      // A NULL or empty constant leaves the field without a default descriptor, the same result as
      // dkNone.
      if (!aValue.IsNull() && !aValue.IsEmpty())
        qvSqlSetConstantDefault(aField, aValue);
      break;
    case dkEmpty:
      aField->AddDefaultValue(&TqvEmptyDefaultValueDescriptor::ClassInfo);
      break;
    // The three kinds share one descriptor, so which of them was asked for is not recorded by this
    // function. SetColumnSpecialDefault relies on the same grouping.
    case dkCurrentDate:
    case dkCurrentTime:
    case dkCurrentDateTime:
      aField->AddDefaultValue(&TqvCurrentDateTimeDefaultValueDescriptor::ClassInfo);
      break;
    case dkNewGuid:
      aField->AddDefaultValue(&TqvAutoGuidDefaultValueDescriptor::ClassInfo);
      break;
    case dkCurrentUser:
      aField->AddDefaultValue(&TqvCurrentUserDefaultValueDescriptor::ClassInfo);
      break;
    case dkNone:
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The restructure procedure

// The copy of the table's dictionary a change is made on, and the run that
// puts it in place.
class TqvSqlTableProxy::TStructureChange {
 public:
  explicit TStructureChange(TqvSqlTableProxy& aProxy) : fProxy(aProxy), fCopy(qvNewItem<TqvServerDataDict>())
  {
    // The copy is taken from the open cursor's dictionary, so every change needs the proxy's
    // cursor to be open when it starts. Without one the change is refused before anything is
    // built.
    if (!aProxy.fCursor)
      throw EqvSqlTableProxyException(qvErrNotSupported);
    // All edits go to this private copy. If a method returns early or throws before Run, the copy
    // is simply released and the table keeps its structure.
    fCopy->Assign(aProxy.fCursor->GetDictionary());
    fCopy->MakeWritable();
  }

  TqvServerDataDict* Dictionary() const noexcept { return fCopy.get(); }
  TqvFieldsDescriptor* Fields() const { return fCopy->GetFieldsDescriptor(); }
  // The field of that name, or "Column %s not found in table".
  TqvFieldDescriptor* Field(std::u16string_view aName) const
  {
    // The pointer returned belongs to the copy, so it is good for editing only while the change
    // object lives. Callers that reach this with an unknown column leave by the exception, before
    // any restructure.
    const int32_t number = Fields()->IndexOfField(aName);
    if (number < 0)
      throw EqvInternalSQLException(u"Column %s not found in table", {std::u16string(aName)});
    return Fields()->GetField(number);
  }
  // A column renamed: its values go to the new name.
  void MapRenamed(std::u16string_view aOldName, std::u16string_view aNewName)
  {
    // Only remembers the pair. Run adds it after the mapping by name, which cannot join two fields
    // whose names differ.
    fRenames.emplace_back(aOldName, aNewName);
  }

  // Maps the table onto the copy and restructures: the code.
  TqvErrorCode Run()
  {
    std::unique_ptr<TqvTableMapperDescriptor> mapping(platform::Create<TqvTableMapperDescriptor>());
    // The mapping is built while the cursor is still open, because its source side is the cursor's
    // dictionary and RunRestructure closes that cursor. For the same reason a change object is
    // meant for a single run.
    mapping->MapByName(fProxy.fCursor->GetDictionary(), fCopy.get(), dlaFail);
    for (const auto& [oldName, newName] : fRenames)
      mapping->GetFieldsMapper()->AddFieldMapper(oldName, newName, dlaFail);
    return fProxy.RunRestructure(fCopy.get(), mapping.get());
  }
  // Run, raising a non-zero code.
  template <class E>
  void RunOrRaise()
  {
    // Some methods hand the code back to their caller and others raise it. The template argument
    // picks the exception class, which must be constructible from an error code.
    if (TqvErrorCode code = Run(); code != qvErrNone)
      throw E(code);
  }

 private:
  TqvSqlTableProxy& fProxy;
  TqvItemPtr<TqvServerDataDict> fCopy;
  std::vector<std::pair<std::u16string, std::u16string>> fRenames;
};

// Starts the server's restructure task, executes it here and returns one code for both stages. A
// failure to start comes back at once; after a start, the result recorded by the task itself
// decides. The caller keeps ownership of the dictionary and the mapping.
TqvErrorCode TqvSqlTableProxy::RunRestructure(TqvDataDictionary* aNewDictionary, platform::TObject* aMapping)
{
  TqvServerDatabase* database = ServerDatabase();
  // The name is copied out first, since it is read from the cursor that the next step closes.
  const std::u16string tableName = fCursor->GetRootTableName();
  // The restructure needs the table to itself.
  CloseCursor();
  TqvAbstractTaskInfo* started = nullptr;
  TqvErrorCode code = database->InternalTableRestructure(tableName, aNewDictionary, aMapping, started);
  // The task is taken over before the code is looked at, so it is freed on each of the returns
  // below, also when the start failed.
  std::unique_ptr<TqvAbstractTaskInfo, platform::TFreeObject> task(started);
  // A structure change of a table that is open elsewhere: "table is open".
  if (code == qvErrNeedExclAccess)
    return qvErrTableOpen;
  if (code != qvErrNone)
    return code;
  auto* run = platform::As<TqvServerTaskInfo>(task.get());
  if (!run)
    platform::AssertionFailure();
  // Execute does the whole copy before it returns, which is why the status can be asked for
  // directly afterwards and an unfinished task counts as a broken assumption.
  run->Execute();
  bool finished = false;
  TqvTaskStatus status;
  code = run->GetStatus(finished, status);
  if (!finished)
    platform::AssertionFailure();
  // There are two codes here: the one from asking for the status and the one the restructure ended
  // with. The second is read only when the first reports no error, so a failed status call is not
  // hidden by it.
  if (code == qvErrNone)
    code = status.ResultCode;
  return code;
}

// ---------------------------------------------------------------------------
// Default index and check constraints

void TqvSqlTableProxy::SetDefaultIndex(std::u16string_view aName)
{
  TStructureChange change(*this);
  TqvMainIndicesDescriptor* indices = change.Dictionary()->GetIndicesDescriptor();
  if (indices) {
    const int32_t number = indices->IndexOfIndex(aName);
    indices->SetDefaultIndex(number);
  }
  // Raised as a database proxy exception, as in SetRequiredColumns, while the check constraint and
  // reference methods raise the table proxy's class. Handlers that catch by type depend on this
  // difference.
  change.RunOrRaise<EqvSqlDatabaseProxyException>();
}

void TqvSqlTableProxy::AddCheckConstraint(std::u16string_view aName, std::u16string_view aExpression)
{
  // The same name serves as the validation's key and as its constraint name, so the constraint can
  // be found again by either.
  const std::u16string name = aName.empty() ? std::u16string(kDefaultCheckName) : std::u16string(aName);
  TStructureChange change(*this);
  TqvFieldsDescriptor* fields = change.Fields();
  // The validations container exists only once something has been added to it, so it is created on
  // first use. ConstraintsReference and DropCheckConstraint accept a null container for the same
  // reason.
  TqvFieldsValidationsDescriptor* validations = fields->GetValidations();
  if (!validations)
    validations = fields->AddValidations();
  auto* check = static_cast<TqvSqlCheckValidationDescriptor*>(
      validations->AddValidation(name, &TqvSqlCheckValidationDescriptor::ClassInfo));
  check->SetConstraintName(name);
  check->SetConstraint(aExpression);
  // The expression's own text goes into the message, so a check on "Menge > 0" reports: CHECK
  // CONSTRAINT "Menge > 0" failed.
  check->SetErrorMessage(u"CHECK CONSTRAINT \"" + std::u16string(aExpression) + u"\" failed");
  change.RunOrRaise<EqvSqlTableProxyException>();
}

bool TqvSqlTableProxy::DropCheckConstraint(std::u16string_view aName)
{
  TStructureChange change(*this);
  TqvFieldsValidationsDescriptor* validations = change.Fields()->GetValidations();
  // False means that no constraint of that name was found, and in that case the table is not
  // rewritten. A failing restructure is raised instead, so the two outcomes cannot be confused.
  if (!validations)
    return false;
  // The search runs from the end and stops at the first match, so one call removes one validation:
  // the last of that name, ignoring case.
  for (int32_t i = validations->GetValidationCount() - 1; i >= 0; --i)
    if (platform::SameText(validations->GetValidation(i)->GetName(), aName)) {
      validations->RemoveValidation(i);
      change.RunOrRaise<EqvSqlTableProxyException>();
      return true;
    }
  return false;
}

// ---------------------------------------------------------------------------
// References

void TqvSqlTableProxy::AddForeignKey(const TqvSqlForeignKeyConstraint& aConstraint, TqvSqlTableProxy* aMasterProxy)
{
  TStructureChange change(*this);
  TqvServerDataDict* copy = change.Dictionary();
  const std::u16string& master = aConstraint.ReferencedTable;
  // A self reference needs both sides in one dictionary. Restructuring the table separately for
  // the master side would leave this copy without that reference, and running the copy afterwards
  // would lose it.
  const bool selfReference = platform::SameText(master, fTableName);

  // The detail side: every record needs its master.
  TqvRefIntegrityDescriptor* integrity = EnsureRefIntegrityDescriptor(copy);
  // The detail's reference looks into the master through the master's index, named by the
  // constraint. The master's reference, added further down, looks back through the detail index
  // created here.
  TqvReferenceDescriptor* reference = integrity->AddReference(nullptr, TargetClassFor(fTableName, master));
  NameTarget(reference, master);
  reference->SetTargetIndexName(aConstraint.IndexName);
  for (int32_t i = 0; i < aConstraint.GetColumnCount(); ++i)
    AddFieldSource(reference, aConstraint.GetColumn(i));
  // A record whose key holds a NULL needs no master: so the root rows of a
  // self reference, and the rows an ON DELETE SET NULL clears.
  reference->AddAction(&TqvTargetRequiredActionDescriptor::ClassInfo)->SetNullOption(true);

  // The detail index the master's actions find the detail records by.
  TqvMainIndicesDescriptor* indices = copy->EnsureIndicesDescriptor();
  std::u16string indexName;
  for (int32_t i = 0;; ++i) {
    indexName = kDetailIndexPrefix + platform::IntToStr(i) + u"$" + master;
    if (indices->IndexOfIndex(indexName) < 0)
      break;
  }
  // Duplicates are allowed because many detail records may share one master. The key fields are
  // added in the order of the constraint's columns, the same order as the reference's sources, so
  // the two match position by position.
  TqvIndexDescriptor* index = indices->AddIndex(indexName, 0, idAllowDuplicates, kGeneratedKeyDescription,
                                                &TqvCompKeyDescriptor::ClassInfo);
  auto* key = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
  for (int32_t i = 0; i < aConstraint.GetColumnCount(); ++i)
    key->AddKeyField(aConstraint.GetColumn(i));
  // An unnamed constraint takes the generated index name, which was just made unique among the
  // indexes. The duplicate test comes before the name is set on the index, or it would find
  // itself, and before the master table is touched.
  const std::u16string constraintName = aConstraint.Name.empty() ? indexName : aConstraint.Name;
  if (copy->FindConstraint(constraintName))
    throw EqvInternalSQLException(u"Duplicate constraint name:%s", {constraintName});
  index->SetConstraintName(constraintName);

  std::vector<std::u16string> masterColumns = aConstraint.GetForeignColumns();
  // Remembered before the list is filled in, because the master side treats given names strictly
  // and borrowed ones as a guess. REFERENCES Kunde without columns passes on the detail's own
  // column names with this flag false.
  const bool masterColumnsGiven = !masterColumns.empty();
  if (!masterColumnsGiven)
    for (int32_t i = 0; i < aConstraint.GetColumnCount(); ++i)
      masterColumns.push_back(change.Fields()->GetField(aConstraint.GetColumn(i))->GetName());

  // The master side: in this very copy for a self reference, else on the
  // master table, which is restructured first.
  if (selfReference)
    (aMasterProxy ? aMasterProxy : this)
        ->AddReferenceToDictionary(fTableName, indexName, copy, aConstraint.DeleteAction, aConstraint.UpdateAction,
                                   masterColumnsGiven, masterColumns);
  else
    fDatabase->AddForeignKey(master, fTableName, this, aConstraint.DeleteAction, aConstraint.UpdateAction,
                             masterColumnsGiven, masterColumns, indexName);
  // For two different tables this is the second restructure, after the master's has succeeded; an
  // exception from the master side leaves this table as it was. For a self reference it is the
  // only one and writes both references together.
  change.RunOrRaise<EqvSqlTableProxyException>();
}

// Adds the master's side of a foreign key to aDictionary without running anything, so it serves
// both AddReference, with its own copy, and the self reference, with the copy AddForeignKey is
// working on. In here fTableName is the master and aDetailTable the target.
void TqvSqlTableProxy::AddReferenceToDictionary(std::u16string_view aDetailTable, std::u16string_view aDetailIndexName,
                                                TqvDataDictionary* aDictionary, int32_t aDeleteAction,
                                                int32_t aModifyAction, bool aMasterColumnsGiven,
                                                const std::vector<std::u16string>& aMasterColumns)
{
  TqvFieldsDescriptor* fields = aDictionary->GetFieldsDescriptor();
  std::vector<std::u16string> columns;
  const bool allColumns = std::all_of(aMasterColumns.begin(), aMasterColumns.end(), [&](const std::u16string& aName) {
    return fields->IndexOfField(aName) >= 0;
  });
  // Names given in the clause are used as they are and checked one by one below. Borrowed names
  // are used only if all of them exist in the master; otherwise a unique key is searched for.
  if (aMasterColumnsGiven || allColumns) {
    columns = aMasterColumns;
  } else {
    // The key of the first unique constraint of that width.
    TqvMainIndicesDescriptor* indices = aDictionary->GetIndicesDescriptor();
    // Suppose the detail column is KundeNr and the master has no such field: the first unfiltered
    // unique index with one key field supplies its column, say Nr. The loop ends as soon as
    // columns is filled, so index order decides between several candidates.
    for (int32_t i = 0; indices && i < indices->GetIndexCount() && columns.empty(); ++i) {
      TqvIndexDescriptor* index = indices->GetIndex(i);
      auto* key = dynamic_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
      if (!key || index->GetDuplicates() != idUniqueIgnoreNulls || key->GetKeyFilter() ||
          key->GetKeyFieldCount() != int32_t(aMasterColumns.size()))
        continue;
      for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k)
        columns.push_back(fields->GetField(key->GetKeyField(k)->GetFieldNumber())->GetName());
    }
    if (columns.empty())
      throw EqvInternalSQLException(
          u"The master table in a references clause must have a unique or primary key that matches the referenced "
          u"columns");
  }

  TqvRefIntegrityDescriptor* integrity = EnsureRefIntegrityDescriptor(aDictionary);
  TqvReferenceDescriptor* reference = integrity->AddReference(nullptr, TargetClassFor(fTableName, aDetailTable));
  NameTarget(reference, aDetailTable);
  reference->SetTargetIndexName(aDetailIndexName);
  for (const std::u16string& column : columns) {
    // Sources are stored as field numbers, so each name is resolved against the master's fields. A
    // name from the clause that does not exist there ends the change with the clause's own error.
    const int32_t number = fields->IndexOfField(column);
    if (number < 0)
      throw EqvInternalSQLException(u"Invalid master column (%s) in REFERENCES clause", {column});
    AddFieldSource(reference, number);
  }
  AddAction(reference, ModifyActionClass(aModifyAction));
  AddAction(reference, DeleteActionClass(aDeleteAction));
}

void TqvSqlTableProxy::AddReference(std::u16string_view aDetailTable, std::u16string_view aDetailIndexName,
                                    int32_t aDeleteAction, int32_t aModifyAction, bool aMasterColumnsGiven,
                                    const std::vector<std::u16string>& aMasterColumns)
{
  TStructureChange change(*this);
  AddReferenceToDictionary(aDetailTable, aDetailIndexName, change.Dictionary(), aDeleteAction, aModifyAction,
                           aMasterColumnsGiven, aMasterColumns);
  change.RunOrRaise<EqvSqlTableProxyException>();
}

// Works for either side of a foreign key. On the detail side aIndexName names this table's own
// index and the reference is recognised by its source fields; on the master side that name is
// empty and the detail's index name identifies it.
void TqvSqlTableProxy::DropReference(std::u16string_view aMasterTable, std::u16string_view aTargetIndexName,
                                     std::u16string_view aIndexName)
{
  TStructureChange change(*this);
  TqvServerDataDict* copy = change.Dictionary();
  auto* integrity = dynamic_cast<TqvRefIntegrityDescriptor*>(FindRefIntegrityDescriptor(copy));
  if (!integrity)
    throw EqvInternalSQLException(u"No RI descriptor found");
  TqvMainIndicesDescriptor* indices = copy->GetIndicesDescriptor();
  TqvIndexDescriptor* index = indices ? indices->GetIndexByName(aIndexName) : nullptr;
  auto* key = index ? dynamic_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor()) : nullptr;
  // The master side of a foreign key (no index of its own named): the
  // reference to the detail table found by the detail's index name alone.
  const bool byTargetIndex = aIndexName.empty() && !aTargetIndexName.empty();
  // The loop runs only if there is an own key to compare with or a target index name to go by, so
  // key is not null wherever it is used below. An empty target index name places no condition on
  // the reference.
  for (int32_t r = 0; (key || byTargetIndex) && r < integrity->GetReferenceCount(); ++r) {
    TqvReferenceDescriptor* reference = integrity->GetReference(r);
    if (!platform::SameText(reference->GetTargetCursor()->GetTableName(), aMasterTable))
      continue;
    if (!aTargetIndexName.empty() && !platform::SameText(reference->GetTargetIndexName(), aTargetIndexName))
      continue;
    if (byTargetIndex) {
      integrity->RemoveReference(r);
      break;
    }
    // A key shorter than the source list cannot cover the reference, and the comparison below
    // would read past its last field.
    if (key->GetKeyFieldCount() < reference->GetSourceCount())
      continue;
    bool same = true;
    // Fields are compared in order. A key on fields 3 and 5 matches a reference with sources 3 and
    // 5, or with 3 alone, but not one with 5 and 3. A source that is not a plain field never
    // matches.
    for (int32_t s = 0; s < reference->GetSourceCount() && same; ++s) {
      auto* source = dynamic_cast<TqvFieldSourceDescriptor*>(reference->GetSource(s));
      same = source && source->GetFieldNumber() == key->GetKeyField(s)->GetFieldNumber();
    }
    if (same) {
      // Removing an entry shifts those behind it, so the loop ends here and at most one reference
      // goes per call.
      integrity->RemoveReference(r);
      break;
    }
  }
  change.RunOrRaise<EqvSqlTableProxyException>();
}

bool TqvSqlTableProxy::ReferencesTable(std::u16string_view aTableName)
{
  return TableReferencesTable(*fDatabase, ServerDatabase(), fCursor->GetDictionary(), fFieldsDescriptor, aTableName);
}

bool TqvSqlTableProxy::CheckConstraintReferences(std::u16string_view aTableName, std::u16string_view aColumnName)
{
  return ConstraintsReference(*fDatabase, fFieldsDescriptor, aTableName, aColumnName);
}

bool TqvSqlTableProxy::TableReferencesTable(IqvSqlProxyDatabase& aDatabase, TqvServerDatabase* aServer,
                                            TqvDataDictionary* aDictionary, TqvFieldsDescriptor* aFields,
                                            std::u16string_view aTableName)
{
  // True if the table depends on aTableName through a foreign key of its own or through a check
  // constraint. It works on the dictionary and fields handed in, not on a proxy's state.
  auto* integrity = dynamic_cast<TqvRefIntegrityDescriptor*>(FindRefIntegrityDescriptor(aDictionary));
  if (integrity && integrity->GetReferenceCount() > 0) {
    TqvItemPtr<TqvServerDataDict> other(qvNewItem<TqvServerDataDict>());
    // The cursor target is tested against the other table's real dictionary, which has to be
    // loaded first. If that fails, the foreign keys are passed over and the check constraints
    // still decide the answer.
    if (aServer->InternalTableGetDictionary(aTableName, u"", other.get()) == qvErrNone)
      for (int32_t r = 0; r < integrity->GetReferenceCount(); ++r) {
        TqvReferenceDescriptor* reference = integrity->GetReference(r);
        // Only references that demand a master record count. Those a master keeps for its
        // cascading actions also name another table, but they carry no target-required action.
        if (HasTargetRequiredAction(reference) && reference->GetTargetCursor()->IsDependentOn(other.get()))
          return true;
      }
  }
  return ConstraintsReference(aDatabase, aFields, aTableName, u"");
}

bool TqvSqlTableProxy::ConstraintsReference(IqvSqlProxyDatabase& aDatabase, TqvFieldsDescriptor* aFields,
                                            std::u16string_view aTableName, std::u16string_view aColumnName)
{
  // Constraints are stored as text, so each SQL check is parsed again and the resulting tree is
  // asked. Validations of other kinds are skipped, and a null container simply counts as no hit.
  const auto refers = [&](TqvFieldValidationsDescriptor* aValidations) {
    for (int32_t i = 0; aValidations && i < aValidations->GetValidationCount(); ++i) {
      auto* check = dynamic_cast<TqvSqlCheckValidationDescriptor*>(aValidations->GetValidation(i));
      if (!check)
        continue;
      // Declared before the block, so the tokens are destroyed after the parsed tree that was
      // built from them.
      std::unique_ptr<TTokenList> tokens;
      std::unique_ptr<TqvSqlBlock, platform::TFreeObject> block =
          aDatabase.ParseSqlExpression(check->GetConstraint(), tokens);
      // An empty column name widens the question from one column to any mention of the table.
      // TableReferencesTable uses that form.
      const bool hit = aColumnName.empty() ? block->ReferencesTable(aTableName)
                                           : block->ReferencesColumn(aTableName, aColumnName);
      if (hit)
        return true;
    }
    return false;
  };
  // The record's constraints, then those of single columns.
  if (refers(aFields->GetValidations()))
    return true;
  for (int32_t i = 0; i < aFields->GetFieldCount(); ++i)
    if (refers(aFields->GetField(i)->GetValidations()))
      return true;
  return false;
}

// ---------------------------------------------------------------------------
// Columns and the table

TqvErrorCode TqvSqlTableProxy::AddColumn(const TqvSqlFieldDef& aDef)
{
  TStructureChange change(*this);
  // The new field has no partner in the old table, so existing records receive the default set
  // below, if there is one.
  TqvFieldDescriptor* field =
      change.Fields()->AddField(aDef.Name, aDef.Description, aDef.Type, aDef.Units, aDef.Decimals, aDef.Required);
  if (aDef.Locale)
    field->AddLocaleDescriptor()->Assign(aDef.Locale.get());
  SetFieldDefault(field, aDef.DefaultKind, aDef.Default);
  // 0 and 0: no start and step were given.
  const bool stepsGiven = aDef.AutoIncStart != 0 || aDef.AutoIncStep != 0;
  // A start and step of 1 and 1 add no descriptor, and neither do 0 and 0. With start 10 and step
  // 5 the advanced descriptor is added; start 0 with step 5 also gets one, since one of the two
  // was given.
  if (aDef.Type == qvtAutoInc && stepsGiven && (aDef.AutoIncStart != 1 || aDef.AutoIncStep != 1)) {
    auto* autoInc =
        static_cast<TqvAdvAutoIncDescriptor*>(change.Dictionary()->AddAutoIncDescriptor(&TqvAdvAutoIncDescriptor::ClassInfo));
    autoInc->SetInitialValue(int32_t(aDef.AutoIncStart));
    autoInc->SetStep(int32_t(aDef.AutoIncStep));
  }
  return change.Run();
}

TqvErrorCode TqvSqlTableProxy::DropColumn(std::u16string_view aName)
{
  TStructureChange change(*this);
  // With the field gone from the copy, the mapping by name has nowhere to put its values, and they
  // are not carried into the new table.
  change.Fields()->RemoveField(change.Field(aName)->GetNumber());
  return change.Run();
}

TqvErrorCode TqvSqlTableProxy::RenameColumn(std::u16string_view aName, std::u16string_view aNewName)
{
  TStructureChange change(*this);
  TqvFieldDescriptor* field = change.Field(aName);
  // Copied before SetName, which changes the field's own name. The pair needs the old name as the
  // source dictionary still has it, so "Ort" renamed to "Stadt" maps Ort to Stadt.
  const std::u16string oldName = field->GetName();
  field->SetName(aNewName);
  change.MapRenamed(oldName, aNewName);
  return change.Run();
}

TqvErrorCode TqvSqlTableProxy::AlterColumnType(std::u16string_view aName, TqvFieldType aType, int32_t aUnits,
                                               int32_t aDecimals, const TqvLocaleDescriptor* aLocale)
{
  TStructureChange change(*this);
  TqvFieldDescriptor* field = change.Field(aName);
  int32_t units = aUnits;
  int32_t decimals = aDecimals;
  bool required = field->GetRequired();
  int32_t length = 0;
  // The field class adapts units, decimals, required flag and length to the new type through
  // references. All of them are written back below, so the required flag may differ from what the
  // column had before.
  static_cast<const TqvFieldDescriptorClass&>(field->ClassType())
      .AdjustTypeAttributes(aType, units, decimals, required, length);
  field->SetType(aType);
  field->SetUnits(units);
  field->SetDecPl(decimals);
  field->SetRequired(required);
  field->SetLength(length);
  // The old locale is dropped in every case, so passing null leaves the column without one.
  field->RemoveLocaleDescriptor();
  if (aLocale)
    field->AddLocaleDescriptor()->Assign(const_cast<TqvLocaleDescriptor*>(aLocale));
  // A new length moves the fields that follow, so the offsets are worked out again before the
  // dictionary is used to write records.
  change.Fields()->RecalcOffsets();
  return change.Run();
}

TqvErrorCode TqvSqlTableProxy::SetColumnRequired(std::u16string_view aName, bool aRequired)
{
  TStructureChange change(*this);
  TqvFieldDescriptor* field = change.Field(aName);
  // Nothing to change means success without rewriting the table. The copy is discarded and the
  // cursor stays open.
  if (field->GetRequired() == aRequired)
    return qvErrNone;
  field->SetRequired(aRequired);
  return change.Run();
}

void TqvSqlTableProxy::SetRequiredColumns(const std::vector<std::u16string>& aColumnNames)
{
  TStructureChange change(*this);
  // All columns are changed on one copy, so the records are rewritten once however many names are
  // listed, and not at all if each is required already. An unknown name raises before anything is
  // run.
  bool changed = false;
  for (const std::u16string& name : aColumnNames) {
    TqvFieldDescriptor* field = change.Field(name);
    if (!field->GetRequired()) {
      field->SetRequired(true);
      changed = true;
    }
  }
  if (changed)
    change.RunOrRaise<EqvSqlDatabaseProxyException>();
}

TqvErrorCode TqvSqlTableProxy::SetColumnDefault(std::u16string_view aName, const platform::Variant& aValue)
{
  TStructureChange change(*this);
  qvSqlSetConstantDefault(change.Field(aName), aValue);
  return change.Run();
}

TqvErrorCode TqvSqlTableProxy::SetColumnSpecialDefault(std::u16string_view aName, bool aEmpty, bool aCurrentUser,
                                                       bool aAutoGuid, bool aCurrentDate, bool aCurrentTime,
                                                       bool aCurrentTimestamp)
{
  TStructureChange change(*this);
  TqvFieldDescriptor* field = change.Field(aName);
  // The first flag that is set wins, in this order, so the caller should set just one kind. With
  // none set the assertion fails.
  if (aEmpty)
    SetFieldDefault(field, dkEmpty, {});
  else if (aAutoGuid)
    SetFieldDefault(field, dkNewGuid, {});
  else if (aCurrentUser)
    SetFieldDefault(field, dkCurrentUser, {});
  else if (aCurrentDate || aCurrentTime || aCurrentTimestamp)
    SetFieldDefault(field, dkCurrentDateTime, {});
  else
    platform::AssertionFailure();
  return change.Run();
}

TqvErrorCode TqvSqlTableProxy::DropColumnDefault(std::u16string_view aName)
{
  TStructureChange change(*this);
  TqvFieldDescriptor* field = change.Field(aName);
  // Dropping a default that is not there succeeds and spares the restructure.
  if (!field->GetDefaultValue())
    return qvErrNone;
  field->RemoveDefaultValue();
  return change.Run();
}

TqvErrorCode TqvSqlTableProxy::SetColumnDescription(std::u16string_view aName, std::u16string_view aDescription)
{
  TStructureChange change(*this);
  // Even a change of text goes through the full restructure, so it needs exclusive use of the
  // table like any other change here.
  change.Field(aName)->SetDescription(aDescription);
  return change.Run();
}

TqvErrorCode TqvSqlTableProxy::SetTableDescription(std::u16string_view aDescription)
{
  TStructureChange change(*this);
  // The table's description is kept on the first file descriptor of the dictionary, not on the
  // dictionary itself.
  change.Dictionary()->GetFilesDescriptor()->GetFile(0)->SetDescription(aDescription);
  return change.Run();
}

}  // namespace quill
