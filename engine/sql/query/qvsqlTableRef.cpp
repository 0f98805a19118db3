/*
 * Resolves the items of a FROM clause: a named table or stored view, a derived table or join, a
 * table function, or a wrapper around a table opened elsewhere. An item opens on first demand
 * through Open, which finds the database from the statement around it and keeps the table of a
 * named item until Unbind or ClearParts drops it. Pointers to tables owned elsewhere are kept
 * honest by free notifications, which have to come off before the item lets go of a table.
 * SqlAddTableRefToSelect turns each item into an entry of the query's internal table list and
 * records its alias, and RefreshForReading later decides whether an entry is filled or refreshed
 * before it is read.
 */
#include "engine/sql/query/qvsqlTableRef.h"

#include <atomic>
#include <utility>

#include "engine/sql/ddl/qvsqlDataDefView.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/query/qvsqlPlanLog.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSqlExecParm, TqvObject)
QV_IMPLEMENT_SQL_NODE(TqvSqlTableRef, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlTableRefList, TqvSqlNodeList)
QV_IMPLEMENT_CLASS(TqvInternalTableRef, TqvObject)
QV_IMPLEMENT_CLASS(TqvInternalTableRefList, TqvObject)

namespace {

// Sets aName to aText unless it already reads so (a different text drops
// the token).
void SetName(TqvSqlName& aName, std::u16string_view aText)
{
  if (aName.Text() != aText)
    aName.SetText(std::u16string(aText));
}

// Gives an entry without a table name a name no other entry has, since entries are looked up by
// name. The first gets $$UNNAMED, the next $$UNNAMED_2, then $$UNNAMED_3; the numbering starts at
// 2 and takes the first free number.
std::u16string UnnamedEntryName(const TqvInternalTableRefList& aTables)
{
  std::u16string name = u"$$UNNAMED";
  if (aTables.IndexOfName(name) < 0)
    return name;
  for (int32_t n = 2;; ++n) {
    name = u"$$UNNAMED_" + platform::IntToStr(n);
    if (aTables.IndexOfName(name) < 0)
      return name;
  }
}

// The table of a result renamed to aNames (the copy belongs to the caller).
std::unique_ptr<IqvSqlTableProxy> RenamedCopy(IqvSqlTableProxy* aSource, const std::vector<std::u16string>& aNames)
{
  // Only TqvSqlTableProxy can make a renamed copy. Any other proxy class, and a null aSource as
  // well, ends in the not-supported error.
  auto* table = dynamic_cast<TqvSqlTableProxy*>(aSource);
  if (!table)
    throw EqvSqlException(qvErrNotSupported);
  return table->CreateRenamedCopy(aNames);
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvSqlExecParm

TqvSqlExecParm::TqvSqlExecParm(TqvSqlSimpleExpression* aExpression) : fExpression(aExpression) {}

TqvSqlExecParm::~TqvSqlExecParm() = default;

TqvSqlNode* TqvSqlExecParm::GetExpression() const
{
  return fExpression.get();
}

bool TqvSqlExecParm::ReferencesTable(std::u16string_view aTable)
{
  return fExpression && fExpression->ReferencesTable(aTable);
}

bool TqvSqlExecParm::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fExpression && fExpression->ReferencesColumn(aTable, aColumn);
}

std::u16string TqvSqlExecParm::GetSQLText() const
{
  return fExpression ? fExpression->ToString() : std::u16string();
}

void TqvSqlExecParm::Unbind()
{
  if (fExpression)
    fExpression->Unprepare();
}

// ---------------------------------------------------------------------------
// TqvSqlTableRef

namespace {

// Counts the items alive across all threads. Relaxed order is enough because the number guards no
// other memory.
std::atomic<int64_t> gLiveTableRefs{0};

}  // namespace

TqvSqlTableRef::TqvSqlTableRef(TqvSqlNode* aParent) : TqvSqlNode(aParent)
{
  gLiveTableRefs.fetch_add(1, std::memory_order_relaxed);
}

TqvSqlTableRef::~TqvSqlTableRef()
{
  // Runs while the members still exist, so the free notifications that point at this item are gone
  // before the item is.
  ClearParts();
  gLiveTableRefs.fetch_sub(1, std::memory_order_relaxed);
}

int64_t TqvSqlTableRef::LiveCount() noexcept
{
  return gLiveTableRefs.load(std::memory_order_relaxed);
}

void TqvSqlTableRef::SetTableName(std::u16string_view aName)
{
  SetName(fTableName, aName);
}

void TqvSqlTableRef::SetDatabaseName(std::u16string_view aName)
{
  SetName(fDatabaseName, aName);
}

void TqvSqlTableRef::SetAlias(std::u16string_view aName)
{
  SetName(fAlias, aName);
}

void TqvSqlTableRef::SetFunctionName(std::u16string_view aName)
{
  SetName(fFunctionName, aName);
}

// The name the rest of the query knows the item by: the alias before the table name, and a fixed
// name when it has neither. ReadCopy depends on this order to keep the item's name when it
// switches back.
std::u16string TqvSqlTableRef::GetCorrelationName() const
{
  if (!fAlias.IsEmpty())
    return fAlias.Text();
  if (!fTableName.IsEmpty())
    return fTableName.Text();
  return u"UNNAMED";
}

void TqvSqlTableRef::AddArgument(TqvSqlSimpleExpression* aExpression)
{
  TqvSqlOwned<TqvSqlSimpleExpression> guard(aExpression);
  fArguments.push_back(std::make_unique<TqvSqlExecParm>(guard.release()));
}

void TqvSqlTableRef::SetTableExp(TqvSqlTableExp* aTableExp)
{
  fTableExp.reset(aTableExp);
}

// Only records which table, alias and column the derived table copies; nothing switches until
// ReadInPlace is called. ReadInPlace and ReadCopy do nothing without this record.
void TqvSqlTableRef::SetCorrelatedCopy(std::u16string_view aTable, std::u16string_view aAlias,
                                       std::u16string_view aColumn)
{
  fCopyOf = TCorrelatedCopy{std::u16string(aTable), std::u16string(aAlias), std::u16string(aColumn)};
}

// Turns the derived copy back into a plain reference to the table it was copied from. The
// expression is set aside, not freed, so that ReadCopy can restore it. A second call finds
// fTableExp empty and changes nothing.
void TqvSqlTableRef::ReadInPlace()
{
  if (!fCopyOf || !fTableExp)
    return;
  fTableExp->Unbind();
  fSetAsideCopy = std::move(fTableExp);
  SetTableName(fCopyOf->Table);
  SetAlias(fCopyOf->Alias);
}

// Undoes ReadInPlace: the table opened by name is dropped and the set-aside expression moves back.
// With table Orders and no alias, the item ends up with an empty table name and the alias Orders,
// so columns qualified with Orders still find it.
void TqvSqlTableRef::ReadCopy()
{
  if (!fCopyOf || !fSetAsideCopy)
    return;
  DropTable();
  fIsView = false;
  // Has to be read before the table name is cleared below, because an item without an alias takes
  // its name from there.
  const std::u16string name = GetCorrelationName();
  fTableExp = std::move(fSetAsideCopy);
  SetTableName(u"");
  SetAlias(name);
}

void TqvSqlTableRef::SetColumnList(TqvSqlNodeList* aList)
{
  fColumnList.reset(aList);
}

// The names of the column list in written order, empty without a list. Each node has to be a
// TqvSqlInsertItem; another class raises the incompatible-node error.
std::vector<std::u16string> TqvSqlTableRef::GetColumnNames() const
{
  std::vector<std::u16string> names;
  if (!fColumnList)
    return names;
  for (int32_t i = 0; i < fColumnList->GetCount(); ++i) {
    auto* item = dynamic_cast<TqvSqlInsertItem*>(fColumnList->GetItem(i));
    if (!item)
      RaiseIncompatibleNode(*fColumnList->GetItem(i));
    names.push_back(item->GetColumnName());
  }
  return names;
}

// Makes the item stand for a table that somebody else owns. The flag makes Open hand that table
// out as it is and makes Unbind leave it alone, since the item has no name to open it by again.
void TqvSqlTableRef::MakeWrapper(IqvSqlTableProxy* aTable)
{
  fIsWrapper = true;
  SetTable(aTable, nullptr);
}

// The nearest enclosing block, searched from the parent upwards, or nullptr when the item stands
// in none.
TqvSqlBlock* TqvSqlTableRef::GetOwnerBlock() const
{
  for (TqvSqlNode* node = GetParent(); node; node = node->GetParent())
    if (auto* batch = platform::As<TqvSqlBlock>(node))
      return batch;
  return nullptr;
}

// Makes aTable the item's table. aOwned is passed when the item is to free it and then holds the
// same table; left empty, the table belongs to someone else.
void TqvSqlTableRef::SetTable(IqvSqlTableProxy* aTable, std::unique_ptr<IqvSqlTableProxy> aOwned)
{
  // Setting the same table again without an owner leaves the present ownership alone; going on
  // would free the very table being set.
  if (fTable == aTable && !aOwned)
    return;
  if (fTable)
    fTable->RemoveFreeNotification(this);
  // The new table may be a copy of the old one: take it before freeing.
  std::unique_ptr<IqvSqlTableProxy> old = std::move(fOwnedTable);
  fOwnedTable = std::move(aOwned);
  fTable = aTable;
  if (fTable)
    fTable->AddFreeNotification(this, [this] {
      // Runs when the table is destroyed from outside. Ownership is released without freeing,
      // since the object is already on its way out and a second delete would follow otherwise.
      fTable = nullptr;
      (void)fOwnedTable.release();
    });
  old.reset();
}

void TqvSqlTableRef::DropTable()
{
  // The notification comes off first, so that freeing the owned table does not call back into this
  // item. A table owned elsewhere is only forgotten.
  if (fTable)
    fTable->RemoveFreeNotification(this);
  fTable = nullptr;
  std::unique_ptr<IqvSqlTableProxy> old = std::move(fOwnedTable);
  old.reset();
}

// Finds the database to open the item in: the one of the item's own statement, else, for a
// requesting SELECT, the one of the nearest statement around it. The result is nullptr when
// neither has one.
IqvSqlDatabaseProxy* TqvSqlTableRef::StatementDatabase(TqvSqlNode* aRequester) const
{
  TqvSqlRootNode* statement = GetOwnerStatement();
  IqvSqlDatabaseProxy* database = statement ? statement->GetDatabase() : nullptr;
  if (database)
    return database;
  // A sub-query built without a database takes the one of the statement
  // around it.
  auto* requester = dynamic_cast<TqvSqlRootNode*>(aRequester);
  if (requester && platform::Supports<IqvSqlSelect>(requester)) {
    for (TqvSqlNode* node = requester->GetParent(); node; node = node->GetParent()) {
      TqvSqlRootNode* outer = node->GetOwnerStatement();
      // An ancestor may be a statement itself, so its own database is tried before that of the
      // statement it belongs to.
      if (auto* root = dynamic_cast<TqvSqlRootNode*>(node); root && root->GetDatabase())
        outer = root;
      if (outer && outer->GetDatabase()) {
        // The requester keeps the database it was lent, so work it does later on its own finds one
        // too.
        requester->SetDatabase(outer->GetDatabase());
        return outer->GetDatabase();
      }
    }
  }
  return nullptr;
}

// Opens what the item stands for and returns it, or nullptr. The kinds are tried in a fixed order:
// named table, wrapper, derived table, and what is left is a table function. aRequester must not
// be null, and aLive matters only for a named table that is not open yet.
IqvSqlTableProxy* TqvSqlTableRef::Open(TqvSqlContext& aContext, TqvSqlNode* aRequester, bool aLive)
{
  platform::Assert(aRequester != nullptr);
  if (IsNamedTable()) {
    if (!fTable) {
      // Without a database (a tree not yet prepared) nothing opens; the
      // caller reports the table as one it cannot open.
      IqvSqlDatabaseProxy* database = StatementDatabase(aRequester);
      if (!database)
        return nullptr;
      std::unique_ptr<IqvSqlTableProxy> table;
      try {
        table = database->OpenTable(this, GetDatabaseName(), aLive, aLive ? 1 : 0, GetTableName());
      } catch (const EqvSqlDatabaseProxyException& e) {
        // Only a missing database directory gets a new message, which adds the database name as
        // written and its position in the statement. Any other error passes through unchanged.
        if (e.GetErrorCode() != qvErrDirNotFound)
          throw;
        throw EqvSqlDatabaseProxyException(
            qvErrDirNotFound,
            std::u16string(qvStandardTextMarker) + u" (\"" + GetDatabaseName() + u"\"" + fDatabaseName.PositionText() + u")");
      }
      if (table) {
        table->SetActiveIndex(u"");
        // The raw pointer is taken in a step of its own because the order in which call arguments
        // are evaluated is not fixed: the move could empty the smart pointer before get() ran.
        IqvSqlTableProxy* raw = table.get();
        SetTable(raw, std::move(table));
      } else {
        // A name that is no table may be a stored view of the item's
        // database.
        std::unique_ptr<IqvSqlTableProxy> view = OpenView(aContext, *database);
        if (view) {
          IqvSqlTableProxy* raw = view.get();
          SetTable(raw, std::move(view));
          // Set only once a view has really opened. The refresh callback made in
          // SqlAddTableRefToSelect tests this flag and does nothing for a plain table.
          fIsView = true;
        }
      }
    }
    // Checked on every call, also when the table was already open, so an alias changed since the
    // last open reaches the proxy.
    if (fTable && !fAlias.IsEmpty() && !SqlNamesEqual(fTable->GetAlias(), GetAlias()))
      if (auto* proxy = dynamic_cast<TqvSqlTableProxy*>(fTable))
        proxy->SetAlias(GetAlias());
    if (fTable && fColumnList && !fIsWrapper) {
      // The names apply to every open: a renamed copy of the current table
      // replaces it.
      std::unique_ptr<IqvSqlTableProxy> copy = RenamedCopy(fTable, GetColumnNames());
      IqvSqlTableProxy* raw = copy.get();
      SetTable(raw, std::move(copy));
    }
    return fTable;
  }
  if (fIsWrapper)
    return fTable;
  if (fTableExp)
    return fTableExp->OpenResult(aContext, true);
  if (!fFunctionResult) {
    // The routine runs on the first open, and its result is handed out again until the
    // notification clears the pointer. The notification is registered under the address of
    // fFunctionResult, not under this, which is the key used for fTable; ClearParts has to remove
    // it with the same key.
    fFunctionResult = GetFunction()->ExecuteForTable(aContext);
    // The routine call owns the result and frees it with its next run.
    if (fFunctionResult)
      fFunctionResult->AddFreeNotification(&fFunctionResult, [this] { fFunctionResult = nullptr; });
  }
  return fFunctionResult;
}

std::unique_ptr<IqvSqlTableProxy> TqvSqlTableRef::OpenView(TqvSqlContext& aContext, IqvSqlDatabaseProxy& aDatabase)
{
  // A database qualifier on the item picks the database the view is looked up in; when no proxy
  // comes back for it, the statement's database serves.
  IqvSqlDatabaseProxy* owner = aDatabase.GetDatabaseProxy(GetDatabaseName());
  return OpenStoredView(this, GetOwnerBlock(), aContext, GetTableName(), owner ? *owner : aDatabase);
}

// Opens the view anew and moves the new cursor into the proxy already in use. Replacing fTable
// instead would break the field and table pointers that the bound query holds. Without a database
// or an open table proxy nothing happens.
void TqvSqlTableRef::RefreshView(TqvSqlContext& aContext)
{
  IqvSqlDatabaseProxy* database = StatementDatabase(this);
  auto* current = dynamic_cast<TqvSqlTableProxy*>(fTable);
  if (!database || !current)
    return;
  std::unique_ptr<IqvSqlTableProxy> fresh = OpenView(aContext, *database);
  if (auto* proxy = dynamic_cast<TqvSqlTableProxy*>(fresh.get())) {
    // Ownership passes to a pointer of the derived class, which TakeOverCursor takes. If the view
    // opened as another class, fresh frees it at the end and the current table keeps its old
    // cursor.
    fresh.release();
    current->TakeOverCursor(std::unique_ptr<TqvSqlTableProxy>(proxy));
  }
}

IqvSqlTableProxy* TqvSqlTableRef::GetTable(TqvSqlContext& aContext)
{
  return Open(aContext, this, false);
}

IqvSqlTableProxy* TqvSqlTableRef::OpenByQualifier(TqvSqlContext& aContext, TqvSqlNode* aRequester,
                                                  std::u16string_view aQualifier)
{
  // Accepts the alias and the table name alike, unlike FindColumn, where an alias hides the table
  // name. Only an item without an alias passes the question on to the queries inside it.
  if (SqlNamesEqual(aQualifier, GetAlias()) || SqlNamesEqual(aQualifier, GetTableName()))
    return Open(aContext, aRequester, false);
  if (fAlias.IsEmpty() && fTableExp)
    return fTableExp->OpenByQualifier(aContext, aRequester, aQualifier);
  return nullptr;
}

IqvSqlFieldProxy* TqvSqlTableRef::FindColumn(TqvSqlContext& aContext, std::u16string_view aQualifier,
                                             const TqvSqlPosition& aPosition, std::u16string_view aColumn)
{
  // With FROM Orders AS o, the qualifier o sets byAlias and finds the column, while Orders sets
  // neither flag and gives nullptr. With FROM Orders alone, byName lets Orders match.
  const bool byAlias = !fAlias.IsEmpty() && SqlNamesEqual(aQualifier, GetAlias());
  const bool byName = fAlias.IsEmpty() && !fTableName.IsEmpty() && SqlNamesEqual(aQualifier, GetTableName());
  if (byAlias || byName) {
    IqvSqlTableProxy* table = GetTable(aContext);
    return table ? table->FieldByName(aColumn) : nullptr;
  }
  // Once an alias is given, the table name no longer qualifies the item's
  // columns; an unaliased derived table lets its queries answer.
  if (IsNamedTable() || !fAlias.IsEmpty() || !fTableExp)
    return nullptr;
  return fTableExp->FindColumn(aContext, aQualifier, aPosition, aColumn);
}

// Looks only at a table that is already open and never opens one, so the answer is false before
// the first Open.
bool TqvSqlTableRef::HasField(std::u16string_view aColumn) const
{
  return fTable && fTable->FieldByName(aColumn) != nullptr;
}

bool TqvSqlTableRef::IsAmbiguousJoinColumn(std::u16string_view aColumn)
{
  return fTableExp && fTableExp->IsAmbiguousJoinColumn(aColumn);
}

// Translates a field into the matching one of the current result. A derived table leaves that to
// its expression and a table function looks the field up by name; a named table has nothing to
// translate and gives nullptr.
IqvSqlFieldProxy* TqvSqlTableRef::MapField(TqvSqlContext& aContext, IqvSqlFieldProxy* aField)
{
  if (fTableExp)
    return fTableExp->MapField(aContext, aField);
  if (IsTableFunction() && aField) {
    IqvSqlTableProxy* result = Open(aContext, this, false);
    return result ? result->FieldByName(aField->GetName()) : nullptr;
  }
  return nullptr;
}

TqvSqlJoinTableExp* TqvSqlTableRef::GetOuterJoin() const
{
  TqvSqlJoinTableExp* join = nullptr;
  return fTableExp && fTableExp->GetOuterJoin(join) ? join : nullptr;
}

// Builds the routine call on first use and keeps it, since the call owns the result table that
// Open hands out.
TqvSqlExecStatement* TqvSqlTableRef::GetFunction()
{
  if (fFunction)
    return fFunction.get();
  if (fFunctionName.IsEmpty())
    throw EqvInternalSQLException(u"Function \"%s\" not found", {GetFunctionName()});
  TqvSqlOwned<TqvSqlExecStatement> call(platform::Create<TqvSqlExecStatement>(this));
  call->SetRoutineName(GetFunctionName());
  call->SetFunctionForm(true);
  for (const auto& argument : fArguments) {
    // The call gets clones made under it, so the item keeps its own arguments for Assign and
    // SaveToPSM.
    TqvSqlNodePtr copy = argument->GetSimpleExpression()->Clone(call.get());
    call->AddArgument(static_cast<TqvSqlSimpleExpression*>(copy.release()));
  }
  if (TqvSqlRootNode* statement = GetOwnerStatement())
    call->SetDatabase(statement->GetDatabase());
  fFunction = std::move(call);
  return fFunction.get();
}

bool TqvSqlTableRef::UsesTable(const IqvSqlTableProxy* aTable)
{
  // Without this test a null aTable would equal the null fTable of an item not yet opened and
  // count as used.
  if (!aTable)
    return false;
  if (fTable == aTable || fFunctionResult == aTable)
    return true;
  return fTableExp && fTableExp->UsesTable(aTable);
}

bool TqvSqlTableRef::UsesTemporaryTable()
{
  // A name such as #Work is temporary unless it is the name of a system table. A derived table
  // answers for the items inside it.
  const std::u16string name = GetTableName();
  if (name.size() > 0 && name[0] == u'#' && !IsSystemTableName(name))
    return true;
  return fTableExp && fTableExp->UsesTemporaryTable();
}

bool TqvSqlTableRef::ReferencesTable(std::u16string_view aTable)
{
  // Compares the table name only; neither the database qualifier nor the alias plays a part.
  if (IsNamedTable())
    return SqlNamesEqual(GetTableName(), aTable);
  return fTableExp && fTableExp->ReferencesTable(aTable);
}

bool TqvSqlTableRef::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fTableExp && fTableExp->ReferencesColumn(aTable, aColumn);
}

bool TqvSqlTableRef::Simplify()
{
  return fTableExp && fTableExp->Simplify();
}

void TqvSqlTableRef::Unbind()
{
  // A wrapper keeps its table because it could not open it again; a named table is simply reopened
  // by the next Open.
  if (!fIsWrapper)
    DropTable();
  if (fTableExp)
    fTableExp->Unbind();
  for (const auto& argument : fArguments)
    argument->Unbind();
}

// Brings the item back to having no names and no parts; the destructor, Assign and LoadFromPSM all
// start from here.
void TqvSqlTableRef::ClearParts()
{
  DropTable();
  // Has to come before fFunction is reset: the call owns the result, and afterwards the pointer
  // may no longer be valid.
  if (fFunctionResult)
    fFunctionResult->RemoveFreeNotification(&fFunctionResult);
  fFunctionResult = nullptr;
  fFunction.reset();
  fArguments.clear();
  fTableExp.reset();
  fSetAsideCopy.reset();
  fCopyOf.reset();
  fColumnList.reset();
  fTableName.Clear();
  fDatabaseName.Clear();
  fAlias.Clear();
  fFunctionName.Clear();
}

// Copies what was written and the state of the correlated copy, but nothing that is open: no
// table, no function call and no result. The copy therefore opens its own tables when it is first
// used.
void TqvSqlTableRef::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlTableRef>(aSource);
  ClearParts();
  fTableName = source.fTableName;
  fDatabaseName = source.fDatabaseName;
  fAlias = source.fAlias;
  fTableExp = CloneChild(source.fTableExp);
  fColumnList = CloneChild(source.fColumnList);
  fFunctionName = source.fFunctionName;
  fJoinSideMark = source.fJoinSideMark;
  fCopyOf = source.fCopyOf;
  fSetAsideCopy = CloneChild(source.fSetAsideCopy);
  for (const auto& argument : source.fArguments) {
    TqvSqlNodePtr copy = argument->GetSimpleExpression()->Clone(this);
    AddArgument(static_cast<TqvSqlSimpleExpression*>(copy.release()));
  }
}

bool TqvSqlTableRef::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlTableRef>(aOther);
  return other && SqlNamesEqual(GetTableName(), other->GetTableName()) &&
         SqlNamesEqual(GetDatabaseName(), other->GetDatabaseName()) &&
         SqlNamesEqual(GetAlias(), other->GetAlias()) && NodesEqual(fTableExp.get(), other->fTableExp.get()) &&
         NodesEqual(fColumnList.get(), other->fColumnList.get());
}

// Reads the parts in exactly the order SaveToPSM writes them; the alias comes after the two
// optional nodes, not beside the other names. A change to one method needs the same change in the
// other.
void TqvSqlTableRef::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  ClearParts();
  fTableName = TqvSqlName::FromText(aReader.ReadAnsiString());
  fDatabaseName = TqvSqlName::FromText(aReader.ReadAnsiString());
  fTableExp = aReader.ReadOptionalNodeAs<TqvSqlTableExp>(this);
  fColumnList = aReader.ReadOptionalNodeAs<TqvSqlNodeList>(this);
  fAlias = TqvSqlName::FromText(aReader.ReadAnsiString());
  fFunctionName = TqvSqlName::FromText(aReader.ReadAnsiString());
  const int32_t count = aReader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    AddArgument(aReader.ReadNodeAs<TqvSqlSimpleExpression>(this).release());
}

// The argument count goes before the arguments because LoadFromPSM reads it to know how many nodes
// follow. The correlated-copy state is not written, so an item read back has none.
void TqvSqlTableRef::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetTableName());
  aWriter.WriteAnsiString(GetDatabaseName());
  aWriter.WriteOptionalNode(fTableExp.get());
  aWriter.WriteOptionalNode(fColumnList.get());
  aWriter.WriteAnsiString(GetAlias());
  aWriter.WriteAnsiString(GetFunctionName());
  aWriter.WriteInt32(GetArgumentCount());
  for (const auto& argument : fArguments)
    aWriter.WriteNode(*argument->GetSimpleExpression());
}

// For database Main, table Orders and alias o the text is " Main.Orders AS o", with the leading
// space. A derived table puts its query in parentheses and its column names after the alias.
std::u16string TqvSqlTableRef::ToString() const
{
  std::u16string text;
  if (IsNamedTable()) {
    text = u" ";
    if (!fDatabaseName.IsEmpty())
      text += GetDatabaseName() + u".";
    text += GetTableName();
    if (!fAlias.IsEmpty())
      text += u" AS " + GetAlias();
  } else if (fTableExp) {
    text = u" (" + fTableExp->ToString() + u")";
    if (!fAlias.IsEmpty())
      text += u" AS " + GetAlias();
    if (fColumnList)
      text += u" (" + fColumnList->ToString() + u")";
  }
  return text;
}

void TqvSqlTableRef::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  // The item itself is reported before its children. When queries are left out, a derived table is
  // not entered, but TqvSqlSELECT is told that one was passed by.
  aCallback(aUserData, this, aData);
  if (aIncludeQueries)
    VisitChild(fTableExp.get(), aCallback, aUserData, aData, aIncludeQueries);
  else if (fTableExp)
    TqvSqlSELECT::NoteQueryPassedBy();
  VisitChild(fColumnList.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ---------------------------------------------------------------------------
// TqvSqlTableRefList

TqvSqlNode* TqvSqlTableRefList::Add(TqvSqlNode* aNode)
{
  if (!dynamic_cast<TqvSqlTableRef*>(aNode)) {
    // The list takes aNode over even when it refuses it. The guard frees the node while the
    // exception unwinds, so the node still exists when the error text is made from it.
    TqvSqlNodePtr refused(aNode);
    RaiseIncompatibleNode(*aNode);
  }
  return TqvSqlNodeList::Add(aNode);
}

TqvSqlTableRef* TqvSqlTableRefList::GetTableRef(int32_t aIndex) const
{
  // The static cast holds because Add lets no other class into the list.
  return static_cast<TqvSqlTableRef*>(GetItem(aIndex));
}

// Rebuilds the list without one item: deleting index 1 of A, B, C collects A and C, empties the
// list and adds them again in order.
void TqvSqlTableRefList::Delete(int32_t aIndex)
{
  TqvSqlNode* doomed = GetItem(aIndex);
  std::vector<TqvSqlNode*> rest;
  for (int32_t i = 0; i < GetCount(); ++i)
    if (i != aIndex)
      rest.push_back(GetItem(i));
  // Ownership is off while the list is emptied, or Clear would free the items about to be added
  // again. The removed item is freed last, by hand.
  SetOwnsItems(false);
  Clear();
  SetOwnsItems(true);
  for (TqvSqlNode* item : rest)
    TqvSqlNodeList::Add(item);
  platform::TFreeObject()(doomed);
}

IqvSqlFieldProxy* TqvSqlTableRefList::FindColumn(TqvSqlContext& aContext, std::u16string_view aQualifier,
                                                 const TqvSqlPosition& aPosition, std::u16string_view aColumn)
{
  // The first item that knows the column wins, in the order of the FROM clause; later items are
  // not asked, so a duplicate is not noticed here.
  for (int32_t i = 0; i < GetCount(); ++i)
    if (IqvSqlFieldProxy* field = GetTableRef(i)->FindColumn(aContext, aQualifier, aPosition, aColumn))
      return field;
  return nullptr;
}

IqvSqlTableProxy* TqvSqlTableRefList::OpenByQualifier(TqvSqlContext& aContext, TqvSqlNode* aRequester,
                                                      std::u16string_view aQualifier)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (IqvSqlTableProxy* table = GetTableRef(i)->OpenByQualifier(aContext, aRequester, aQualifier))
      return table;
  return nullptr;
}

bool TqvSqlTableRefList::HasAlias(std::u16string_view aName) const
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (SqlNamesEqual(GetTableRef(i)->GetAlias(), aName))
      return true;
  return false;
}

// Opens the item called aName and appends its fields to aFields, which is not cleared first. Items
// of the list itself come before the sides of joins inside them.
IqvSqlTableProxy* TqvSqlTableRefList::GetTableFields(TqvSqlContext& aContext, std::u16string_view aName,
                                                     std::vector<IqvSqlFieldProxy*>& aFields)
{
  for (int32_t i = 0; i < GetCount(); ++i) {
    TqvSqlTableRef* item = GetTableRef(i);
    if (!SqlNamesEqual(item->GetAlias(), aName) && !SqlNamesEqual(item->GetTableName(), aName))
      continue;
    IqvSqlTableProxy* table = item->GetTable(aContext);
    if (table)
      for (int32_t f = 0; f < table->GetFieldCount(); ++f)
        aFields.push_back(table->GetField(f));
    // The first match ends the search even if its table did not open; the result is then nullptr
    // and aFields is unchanged.
    return table;
  }
  for (int32_t i = 0; i < GetCount(); ++i)
    if (TqvSqlTableExp* exp = GetTableRef(i)->GetTableExp())
      if (IqvSqlTableProxy* table = exp->FindJoinSideFields(aContext, aName, aFields))
        return table;
  return nullptr;
}

void TqvSqlTableRefList::Unbind()
{
  for (int32_t i = 0; i < GetCount(); ++i)
    GetTableRef(i)->Unbind();
}

bool TqvSqlTableRefList::ReferencesTable(std::u16string_view aTable)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetTableRef(i)->ReferencesTable(aTable))
      return true;
  return false;
}

bool TqvSqlTableRefList::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetTableRef(i)->ReferencesColumn(aTable, aColumn))
      return true;
  return false;
}

bool TqvSqlTableRefList::UsesTemporaryTable()
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetTableRef(i)->UsesTemporaryTable())
      return true;
  return false;
}

bool TqvSqlTableRefList::UsesTable(const IqvSqlTableProxy* aTable)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetTableRef(i)->UsesTable(aTable))
      return true;
  return false;
}

// Replaces the present items. Each node goes through this class's Add, so the class check applies
// to stored items as well.
void TqvSqlTableRefList::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  Clear();
  const int32_t count = aReader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    Add(aReader.ReadNodeAs<TqvSqlTableRef>(GetItemOwner()).release());
}

// ---------------------------------------------------------------------------
// TqvInternalTableRef

TqvInternalTableRef::TqvInternalTableRef(std::u16string_view aName, TqvSqlTableExp* aTableExp,
                                         TRefreshCallback aRefresh, std::unique_ptr<IqvSqlTableProxy> aOwned,
                                         bool aPreOpened, IqvSqlTableProxy* aTable, TqvSqlTableRef* aFromItem)
    : fName(aName), fFromItem(aFromItem), fTableExp(aTableExp), fRefresh(std::move(aRefresh)), fPreOpened(aPreOpened)
{
  SetTable(aOwned ? aOwned.get() : aTable, std::move(aOwned));
}

TqvInternalTableRef::~TqvInternalTableRef()
{
  // Takes the notification off and frees the table if the entry owns it; a table owned elsewhere
  // stays open.
  SetTable(nullptr);
}

void TqvInternalTableRef::SetTable(IqvSqlTableProxy* aTable, std::unique_ptr<IqvSqlTableProxy> aOwned)
{
  if (fTable)
    fTable->RemoveFreeNotification(this);
  std::unique_ptr<IqvSqlTableProxy> old = std::move(fOwned);
  fOwned = std::move(aOwned);
  fTable = aTable;
  if (fTable)
    fTable->AddFreeNotification(this, [this] {
      // When the table is destroyed elsewhere, the entry gives up pointer and ownership together,
      // so that destroying the entry does not free it again.
      fTable = nullptr;
      (void)fOwned.release();
    });
  old.reset();
}

// Runs the callback whatever the entry's state; RefreshForReading is the one that weighs stale and
// already read.
void TqvInternalTableRef::Refresh(TqvSqlContext& aContext)
{
  if (fRefresh)
    fRefresh(aContext);
}

void TqvInternalTableRef::RefreshForReading(TqvSqlContext& aContext)
{
  // A stale entry, such as a join opened for its structure only, is filled once and skips the
  // callback. Otherwise an entry with an expression is refreshed on each reading, the first
  // included. A named table has no expression, so its first reading only sets fRead and the
  // callback runs from the second reading on: a view just opened is not opened twice.
  const bool stale = fStale;
  fStale = false;
  if (stale && fTableExp)
    fTableExp->Refill(aContext);
  else if (fRefresh && (fTableExp || fRead))
    fRefresh(aContext);
  fRead = true;
}

// ---------------------------------------------------------------------------
// TqvInternalTableRefList

TqvInternalTableRefList::~TqvInternalTableRefList()
{
  Clear();
}

// Returns the position of the new entry. Entries are only appended until Clear, so the positions
// stored in the alias index stay right.
int32_t TqvInternalTableRefList::Add(std::unique_ptr<TqvInternalTableRef> aEntry)
{
  if (!fItems)
    fItems = std::make_unique<std::vector<std::unique_ptr<TqvInternalTableRef>>>();
  fItems->push_back(std::move(aEntry));
  return static_cast<int32_t>(fItems->size()) - 1;
}

TqvInternalTableRef* TqvInternalTableRefList::GetItem(int32_t aIndex) const
{
  // A list that never got an entry raises another exception class than a bad index into an
  // existing one, which is an EListError.
  if (!fItems)
    throw EqvInternalSQLException(u"Index out of range");
  if (aIndex < 0 || aIndex >= GetCount())
    throw platform::EListError(platform::Format(u"List index out of bounds (%d)", {aIndex}));
  return (*fItems)[static_cast<size_t>(aIndex)].get();
}

int32_t TqvInternalTableRefList::IndexOfName(std::u16string_view aName) const
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (SqlNamesEqual((*fItems)[static_cast<size_t>(i)]->GetName(), aName))
      return i;
  return -1;
}

void TqvInternalTableRefList::Clear()
{
  fItems.reset();
}

namespace {

// Looks for aName in an item, then in its expression. A join is searched through both sides, left
// before right, down any depth of nested joins. A query has no item to return, so its result is
// put into a wrapper item.
TqvSqlTableRef* SearchItem(TqvSqlTableRef* aItem, TqvSqlTableExp* aExp, std::u16string_view aName,
                           TqvSqlContext& aContext, TqvSqlNodePtr& aWrapper)
{
  if (aItem && (SqlNamesEqual(aItem->GetAlias(), aName) || SqlNamesEqual(aItem->GetTableName(), aName)))
    return aItem;
  TqvSqlTableExp* exp = aItem ? aItem->GetTableExp() : aExp;
  if (!exp)
    return nullptr;
  if (TqvSqlJoinTableExp* join = exp->GetJoinTableExp()) {
    if (TqvSqlTableRef* found = SearchItem(join->GetLeftTableRef(), nullptr, aName, aContext, aWrapper))
      return found;
    return SearchItem(join->GetRightTableRef(), nullptr, aName, aContext, aWrapper);
  }
  if (exp->GetTermCount() > 0 || exp->GetNestedTableExp()) {
    TqvSqlOwned<TqvSqlTableRef> wrapper(platform::Create<TqvSqlTableRef>(nullptr));
    // The wrapper only points to the result and does not own it.
    wrapper->MakeWrapper(exp->OpenResult(aContext, false));
    TqvSqlTableRef* raw = wrapper.get();
    // The caller owns the wrapper through aWrapper, and the returned pointer is valid only as long
    // as the caller keeps it.
    aWrapper.reset(wrapper.release());
    return raw;
  }
  return nullptr;
}

}  // namespace

TqvSqlTableRef* TqvInternalTableRefList::FindTableRef(std::u16string_view aName, TqvSqlContext& aContext,
                                                      TqvSqlNodePtr& aWrapper)
{
  // Entries are searched in the order they were added. A table function's entry has neither an
  // item nor an expression and is passed over.
  for (int32_t i = 0; i < GetCount(); ++i) {
    TqvInternalTableRef* entry = GetItem(i);
    if (TqvSqlTableRef* found = SearchItem(entry->GetFromItem(), entry->GetTableExp(), aName, aContext, aWrapper))
      return found;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------

void SqlAddTableRefToSelect(TqvSqlTableRef& aItem, TqvSqlContext& aContext, TqvSqlNode* aSelect,
                            TqvInternalTableRefList& aTables, TqvSqlAliasIndex& aAliases)
{
  // The position of the item's entry in aTables; each of the three branches sets it, and the alias
  // index stores it at the end.
  int32_t index = -1;
  if (aItem.IsNamedTable()) {
    // A view is read again before each new reading of the query. Whether
    // the name is a view is known once the item is open, which may come
    // after this entry (a query the rewrites made opens its items later).
    TqvInternalTableRef::TRefreshCallback refresh = [&aItem](TqvSqlContext& aRefreshContext) {
      if (aItem.GetIsView())
        aItem.RefreshView(aRefreshContext);
    };
    // The entry has no table yet, only the item that will open one. Its callback holds aItem by
    // reference, so the item has to outlive the entry.
    index = aTables.Add(std::make_unique<TqvInternalTableRef>(aItem.GetTableName(), nullptr, std::move(refresh),
                                                              nullptr, false, nullptr, &aItem));
  } else if (TqvSqlTableExp* exp = aItem.GetTableExp()) {
    // A joined table gets its rows when the query first reads it (the entry
    // starts stale): a query that takes the rows straight from the join
    // never fills the join's own table. A kept plan log shows the join's
    // build where binding ran it, as ever.
    TqvSqlJoinTableExp* join = exp->GetTermCount() == 0 && !exp->GetNestedTableExp() &&
                                       !TqvSqlPlanLog(aItem.GetOwnerBlock()).IsLogging()
                                   ? exp->GetJoinTableExp()
                                   : nullptr;
    // A lone join gives only its columns here, without rows. Any other expression, and a join
    // whose plan is being logged, is run at once.
    IqvSqlTableProxy* result = join ? join->OpenStructure(aContext) : exp->OpenResult(aContext, true);
    if (result && !aItem.GetAlias().empty() && !SqlNamesEqual(result->GetAlias(), aItem.GetAlias()))
      if (auto* proxy = dynamic_cast<TqvSqlTableProxy*>(result))
        proxy->SetAlias(aItem.GetAlias());
    // The expression reports its refresh once its result is open (a joined
    // table knows then whether it reads an enclosing query).
    auto entry = std::make_unique<TqvInternalTableRef>(UnnamedEntryName(aTables), exp, exp->GetRefreshCallback(),
                                                       nullptr, true, result, nullptr);
    // Says that the expression is a join, whether or not its rows are there already; only an entry
    // opened for its structure is marked stale.
    entry->SetIsJoin(exp->GetJoinTableExp() != nullptr);
    if (join)
      entry->SetStale();
    index = aTables.Add(std::move(entry));
  } else {
    IqvSqlTableProxy* result = aItem.GetFunction()->ExecuteForTable(aContext);
    std::unique_ptr<IqvSqlTableProxy> owned;
    if (result && aItem.GetColumnList())
      owned = RenamedCopy(result, aItem.GetColumnNames());
    // With a column list the entry owns the renamed copy. Without one it points to the routine's
    // result, which stays with the call.
    IqvSqlTableProxy* table = owned ? owned.get() : result;
    index = aTables.Add(std::make_unique<TqvInternalTableRef>(UnnamedEntryName(aTables), nullptr, nullptr,
                                                              std::move(owned), true, table, nullptr));
  }
  (void)aSelect;
  // An item without an alias is in aTables but not in the alias index, and it is not checked for
  // duplicates.
  if (aItem.GetAlias().empty())
    return;
  // FROM A AS x, B AS x raises here on the second item, with the position of its alias. By then
  // its entry is already in aTables.
  for (const auto& [alias, entry] : aAliases)
    if (SqlNamesEqual(alias, aItem.GetAlias()))
      TqvSqlNode::RaiseStatementError(u"Ambiguous table reference:" + aItem.GetAlias() + aItem.GetAliasPosition());
  aAliases.emplace_back(aItem.GetAlias(), index);
}

}  // namespace quill
