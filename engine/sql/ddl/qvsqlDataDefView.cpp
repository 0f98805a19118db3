/*
 * Creates, drops and opens views, which live as node trees in the routine dictionary of a
 * database. CREATE VIEW makes its checks and passes its own node to StoreViewDefinition, which
 * writes it between AddBegin and AddEnd. OpenStoredView goes the other way between GetBegin and
 * GetEnd: it rebuilds the tree, attaches the database, simplifies and runs the query and returns a
 * clone of the result. DROP VIEW searches for referrers before it deletes the entry. The three
 * paths work on the dictionary under its lock, and both statements need their database proxy set
 * before they execute.
 */
#include "engine/sql/ddl/qvsqlDataDefView.h"

#include <vector>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/expressions/qvsqlRewritePass.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Objects.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE(TqvSqlCREATEVIEW, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlDROPVIEW, TqvSqlDROP)

namespace {

using TKind = IqvSqlPSMDictionary::TRoutineKind;

// Holds the routine dictionary's lock for a scope.
class TDictionaryGuard {
 public:
  explicit TDictionaryGuard(IqvSqlPSMDictionary& aDictionary) : fDictionary(aDictionary) { fDictionary.Lock(); }
  ~TDictionaryGuard() { fDictionary.Unlock(); }
  // Copying is ruled out because a second guard on the same dictionary would unlock it twice.
  TDictionaryGuard(const TDictionaryGuard&) = delete;
  TDictionaryGuard& operator=(const TDictionaryGuard&) = delete;

 private:
  IqvSqlPSMDictionary& fDictionary;
};

IqvSqlDatabaseProxy& TargetDatabase(const TqvSqlRootNode& aStatement, std::u16string_view aDatabaseName)
{
  // The statement must have its proxy set before it runs. Both lookups are asserted, so callers
  // get a reference they need not test.
  IqvSqlDatabaseProxy* database = aStatement.GetDatabase();
  platform::Assert(database != nullptr);
  IqvSqlDatabaseProxy* target = database->GetDatabaseProxy(aDatabaseName);
  platform::Assert(target != nullptr);
  return *target;
}

IqvSqlPSMDictionary& DictionaryOf(IqvSqlDatabaseProxy& aDatabase)
{
  IqvSqlPSMDictionary* dictionary = aDatabase.GetPSMDictionary();
  platform::Assert(dictionary != nullptr);
  return *dictionary;
}

// A FROM item anywhere in the query names a "#" table that is not a
// system table.
void FindTemporaryTable(void* aUserData, TqvSqlNode* aNode, void*)
{
  // The callback returns nothing and cannot stop the walk, so the flag is only raised and a later
  // node cannot clear it. A FROM item "#work" raises it, "orders" does not.
  if (auto* ref = platform::Supports<IqvSqlTableRef>(aNode)) {
    std::u16string name = ref->GetTableName();
    if (!name.empty() && name.front() == u'#' && !IsSystemTableName(name))
      *static_cast<bool*>(aUserData) = true;
  }
}

// The batch at the top of aNode's ancestors, or nullptr.
TqvSqlBlock* BatchOf(TqvSqlNode* aNode)
{
  // A view statement that stands alone is its own top; the cast then fails and gives nullptr.
  TqvSqlNode* top = aNode;
  while (top->GetParent())
    top = top->GetParent();
  return dynamic_cast<TqvSqlBlock*>(top);
}

// Runs on every node of a view's tree at every use: the class record walk
// rather than a dynamic_cast, which fails for nearly every node.
void AttachStatement(void* aUserData, TqvSqlNode* aNode, void*)
{
  // The void pointer is cast back to IqvSqlDatabaseProxy, so the walk must be started with a
  // pointer of exactly that type, as AttachDatabase does.
  if (auto* statement = platform::As<TqvSqlRootNode>(aNode))
    statement->SetDatabase(static_cast<IqvSqlDatabaseProxy*>(aUserData));
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvSqlCREATEVIEW

TqvSqlCREATEVIEW::TqvSqlCREATEVIEW(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

TqvSqlCREATEVIEW::~TqvSqlCREATEVIEW() = default;

void TqvSqlCREATEVIEW::SetColumns(TqvSqlNodeList* aColumns)
{
  fColumns.reset(aColumns);
}

void TqvSqlCREATEVIEW::SetQuery(TqvSqlNode* aQuery)
{
  fQuery.reset(aQuery);
}

void TqvSqlCREATEVIEW::AttachDatabase(IqvSqlDatabaseProxy* aDatabase)
{
  // This node is set by hand because its own ForEachNode calls back for itself alone. The walk
  // starts at the query, and its last argument takes it into nested queries too.
  SetDatabase(aDatabase);
  if (fQuery)
    fQuery->ForEachNode(&AttachStatement, aDatabase, nullptr, true);
}

void TqvSqlCREATEVIEW::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCREATEVIEW>(aSource);
  TqvSqlRootNode::Assign(aSource);
  fName = source.fName;
  fDatabaseName = source.fDatabaseName;
  fDescription = source.fDescription;
  fSource = source.fSource;
  fColumns = CloneChild(source.fColumns);
  fQuery = source.fQuery ? source.fQuery->Clone(this) : nullptr;
}

bool TqvSqlCREATEVIEW::IsEqual(const TqvSqlNode& aOther) const
{
  // Names are compared without regard to case. Description and source text do not count, so views
  // that differ only there are equal.
  const auto* other = EqualCandidate<TqvSqlCREATEVIEW>(aOther);
  if (!other || !platform::SameText(GetViewName(), other->GetViewName()) ||
      !platform::SameText(GetDatabaseName(), other->GetDatabaseName()) ||
      !TqvSqlNodeList::ListsEqual(fColumns.get(), other->fColumns.get()))
    return false;
  if (!fQuery || !other->fQuery)
    return !fQuery && !other->fQuery;
  return fQuery->IsEqual(*other->fQuery);
}

void TqvSqlCREATEVIEW::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // The reads must keep the order of the writes in SaveToPSM, or views already stored can no
  // longer be read. fSource is not set here, so a view read into a new node has no source text.
  fName.SetText(aReader.ReadAnsiString());
  fDatabaseName.SetText(aReader.ReadAnsiString());
  fColumns = aReader.ReadOptionalNodeAs<TqvSqlNodeList>(this);
  fQuery = aReader.ReadNode(this);
  fDescription.SetText(aReader.ReadWideString());
}

void TqvSqlCREATEVIEW::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetViewName());
  aWriter.WriteAnsiString(GetDatabaseName());
  aWriter.WriteOptionalNode(fColumns.get());
  // The column list may be absent, the query may not: it is written as a plain node rather than an
  // optional one.
  platform::Assert(fQuery != nullptr);
  aWriter.WriteNode(*fQuery);
  aWriter.WriteWideString(GetDescription());
}

std::u16string TqvSqlCREATEVIEW::ToString() const
{
  std::u16string text = u"VIEW " + GetViewName();
  if (fColumns)
    text += u"(" + fColumns->ToString() + u")";
  return text + u" AS " + (fQuery ? fQuery->ToString() : std::u16string());
}

TqvErrorCode TqvSqlCREATEVIEW::Execute(TqvSqlContext&, TqvSqlExecResult&)
{
  IqvSqlDatabaseProxy& database = TargetDatabase(*this, GetDatabaseName());
  const std::u16string name = GetViewName();
  // Only tables are looked up here. A view already stored under the name is refused later, when
  // StoreViewDefinition begins the entry.
  if (database.TableExists(name))
    throw EqvInternalSQLException(u"Error%s: A table named \"%s\" already exists in this database",
                                  {fName.PositionText(), name});
  bool temporary = false;
  if (fQuery)
    fQuery->ForEachNode(&FindTemporaryTable, &temporary, nullptr, true);
  if (temporary)
    throw EqvInternalSQLException(u"Views on temporary tables are not supported");
  // The count asked for is the batch's; this statement's own GetParamCount answers 0 whatever its
  // query holds.
  if (TqvSqlBlock* batch = BatchOf(this); batch && batch->GetParamCount() > 0)
    throw EqvInternalSQLException(u"View definition cannot have parameters.");
  StoreViewDefinition(database, name, GetDescription(), *this, fSource);
  return 0;
}

bool TqvSqlCREATEVIEW::ReferencesTable(std::u16string_view aTable)
{
  auto* query = dynamic_cast<TqvSqlRootNode*>(fQuery.get());
  return query && query->ReferencesTable(aTable);
}

bool TqvSqlCREATEVIEW::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  auto* query = dynamic_cast<TqvSqlRootNode*>(fQuery.get());
  return query && query->ReferencesColumn(aTable, aColumn);
}

bool TqvSqlCREATEVIEW::Simplify()
{
  // True tells the caller to ask again; OpenStoredView repeats the call until it gets false.
  auto* query = dynamic_cast<TqvSqlRootNode*>(fQuery.get());
  return query && query->Simplify();
}

void TqvSqlCREATEVIEW::Unbind()
{
  if (auto* query = dynamic_cast<TqvSqlRootNode*>(fQuery.get()))
    query->Unbind();
}

void StoreViewDefinition(IqvSqlDatabaseProxy& aDatabase, std::u16string_view aName, std::u16string_view aDescription,
                         const TqvSqlCREATEVIEW& aView, std::u16string_view aSource)
{
  IqvSqlPSMDictionary& dictionary = DictionaryOf(aDatabase);
  // One lock spans begin, write and end, so no other holder of the lock can meet the entry half
  // written.
  TDictionaryGuard lock(dictionary);
  platform::TStream* stream = dictionary.AddBegin(TKind::View, aName);
  {
    // The inner block ends the writer's life before AddEnd completes the entry.
    TqvSqlPSMWriter writer(*stream);
    writer.WriteNode(aView);
  }
  dictionary.AddEnd(TKind::View, aName, u"", aDescription, aSource);
}

// ---------------------------------------------------------------------------
// TqvSqlDROPVIEW

void TqvSqlDROPVIEW::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlDROPVIEW>(aSource);
  TqvSqlDROP::Assign(aSource);
  fIfExists = source.fIfExists;
  fName = source.fName;
  fDatabaseName = source.fDatabaseName;
}

bool TqvSqlDROPVIEW::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlDROPVIEW>(aOther);
  return other && platform::SameText(GetViewName(), other->GetViewName()) &&
         platform::SameText(GetDatabaseName(), other->GetDatabaseName()) && fIfExists == other->fIfExists;
}

void TqvSqlDROPVIEW::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fName.SetText(aReader.ReadAnsiString());
  fDatabaseName.SetText(aReader.ReadAnsiString());
  fIfExists = aReader.ReadBoolean();
}

void TqvSqlDROPVIEW::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetViewName());
  aWriter.WriteAnsiString(GetDatabaseName());
  aWriter.WriteBoolean(fIfExists);
}

std::u16string TqvSqlDROPVIEW::ToString() const
{
  return u"DROP VIEW " + GetViewName() + (fIfExists ? u" IF EXISTS" : u"");
}

TqvErrorCode TqvSqlDROPVIEW::Execute(TqvSqlContext&, TqvSqlExecResult&)
{
  IqvSqlDatabaseProxy& database = TargetDatabase(*this, GetDatabaseName());
  IqvSqlPSMDictionary& dictionary = DictionaryOf(database);
  // Held from the existence test to the deletion, so no other holder of the lock can store a
  // referring routine in between.
  TDictionaryGuard lock(dictionary);
  const std::u16string name = GetViewName();
  if (!dictionary.RoutineExists(TKind::View, name)) {
    // With IF EXISTS an unknown view counts as success, and the search for referrers is not
    // reached.
    if (fIfExists)
      return 0;
    throw EqvInternalSQLException(u"Unknown view:\"%s\"", {name});
  }
  struct TReferrerKind {
    TKind Kind;
    const char16_t* Message;
  };
  // The order of the entries decides which referrer is named. If trigger t1 and view v2 both refer
  // to the view, the loop raises on t1 and does not ask about v2.
  static const TReferrerKind kKinds[] = {
      {TKind::Trigger, u"The view \"%s\" cannot be dropped. It is referred to from the trigger \"%s\""},
      {TKind::Function, u"The view \"%s\" cannot be dropped. It is referred to from the user-defined function \"%s\""},
      {TKind::Procedure, u"The view \"%s\" cannot be dropped. It is referred to from the stored procedure \"%s\""},
      {TKind::View, u"The view \"%s\" cannot be dropped. It is referred to from the view \"%s\""},
  };
  std::u16string referrer;
  for (const TReferrerKind& kind : kKinds)
    if (dictionary.FindReferencing(kind.Kind, name, referrer))
      throw EqvInternalSQLException(kind.Message, {name, referrer});
  // Tables are asked through the concrete proxy class; for another implementation of the interface
  // the cast gives nullptr and this test is passed over.
  if (auto* proxy = dynamic_cast<TqvSqlDatabaseProxy*>(&database); proxy && proxy->FindTableReferencing(name, referrer))
    throw EqvInternalSQLException(u"The view \"%s\" cannot be dropped. It is referred to from The table \"%s\"",
                                  {name, referrer});
  dictionary.Delete(TKind::View, name);
  return 0;
}

// ---------------------------------------------------------------------------
// Opening a stored view

std::unique_ptr<IqvSqlTableProxy> OpenStoredView(TqvSqlNode* aTableRef, TqvSqlBlock* aBatch, TqvSqlContext& aContext,
                                                 std::u16string_view aViewName, IqvSqlDatabaseProxy& aDatabase)
{
  IqvSqlPSMDictionary& dictionary = DictionaryOf(aDatabase);
  TDictionaryGuard lock(dictionary);
  platform::TStream* stream = dictionary.GetBegin(TKind::View, aViewName);
  if (!stream)
    return nullptr;
  // GetEnd must answer only a GetBegin that gave a stream, so the guard is made after the null
  // test. Being declared after the lock, it is destroyed first, while the lock is still held.
  struct TStreamGuard {
    IqvSqlPSMDictionary& Dictionary;
    std::u16string Name;
    ~TStreamGuard() { Dictionary.GetEnd(TKind::View, Name); }
  } streamGuard{dictionary, std::u16string(aViewName)};

  // The tree as the stored bytes give it; the dictionary keeps the trees of
  // the views read last, so a view used again is copied, not read.
  TqvSqlOwned<TqvSqlCREATEVIEW> view;
  if (auto* kept = dynamic_cast<TqvSqlPSMDictionary*>(&dictionary)) {
    TqvSqlNodePtr tree = kept->ReadKeptTree(*stream);
    // Ownership moves only when the tree is of the expected class. Otherwise view stays empty and
    // the reader below takes over.
    if (auto* typed = dynamic_cast<TqvSqlCREATEVIEW*>(tree.get())) {
      tree.release();
      view.reset(typed);
    }
  }
  // Anything else raises as reading raises.
  if (!view) {
    TqvSqlPSMReader reader(*stream);
    view = reader.ReadNodeAs<TqvSqlCREATEVIEW>(nullptr);
  }
  // The definition's text is built only for a verbose log.
  if (aBatch && aBatch->GetVerbose()) {
    aBatch->LogVerbose(u"View definition:");
    aBatch->LogVerbose(view->ToString());
  }
  // The stored form holds no proxy, so it must be attached before the query is simplified and run.
  view->AttachDatabase(&aDatabase);
  // Declared after the view and so destroyed before it: the owner is cleared while the tree still
  // exists, also when running the query throws.
  struct TOwnerGuard {
    TqvSqlCREATEVIEW& View;
    ~TOwnerGuard() { View.SetOwner(nullptr); }
  } ownerGuard{*view};
  if (aBatch)
    view->SetOwner(aBatch);
  TqvSqlRewritePass rewritePass;
  // One rewrite may open the way for another, so the passes go on until one reports no change.
  while (view->Simplify()) {
  }
  auto* query = platform::Supports<IqvSqlTableExp>(view->GetQuery());
  platform::Assert(query != nullptr);
  auto* result = dynamic_cast<TqvSqlTableProxy*>(query->OpenResult(aContext, true));
  platform::Assert(result != nullptr);
  // Cloned for aTableRef because the view's tree, with the query that produced the result, is
  // destroyed when this function returns.
  std::unique_ptr<TqvSqlTableProxy> table = result->Clone(aTableRef);
  if (TqvSqlNodeList* columns = view->GetColumns()) {
    // A list (a, b) over a query with three fields is refused here, before the names are handed
    // over for renaming.
    if (columns->GetCount() != table->GetFieldCount())
      throw EqvInternalSQLException(
          u"Mismatch between the number of column in the view definition and in the source table expression");
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < columns->GetCount(); ++i)
      names.push_back(static_cast<TqvSqlInsertItem*>(columns->GetItem(i))->GetColumnName());
    table = table->CreateRenamedCopy(names);
  }
  return table;
}

void qvsqlDataDefViewInitialize()
{
  RegisterSqlNodeClass(TqvSqlCREATEVIEW::ClassInfo);
  RegisterSqlNodeClass(TqvSqlDROPVIEW::ClassInfo);
}

}  // namespace quill
