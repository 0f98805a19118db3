/*
 * Holds the CREATE TABLE statement as a tree and runs it. The tree can be copied, compared, stored
 * in a routine stream and loaded back. Execute binds the query if there is one, finds the target
 * database and refuses a name already taken by a view. It then either saves the query's result as
 * the new table or turns columns, LIKE clauses, keys, checks and foreign keys into one parameter
 * record for CreateTable. Foreign keys that point at the table itself have to wait until it
 * exists, and run through a statement made by a replaceable factory. Character set and collation
 * names are turned into numbers on first use and then kept.
 */
#include "engine/sql/ddl/qvsqlDataDefTable.h"

#include <algorithm>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/ddl/qvsqlForeignKey.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesField.h"
#include "engine/sql/ddl/qvsqlProxiesFieldDefs.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlOwnedList.h"
#include "platform/Locales.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

// Makes the statement that adds one constraint to an existing table. While it is null, a table
// with a foreign key to itself is refused before anything is created.
TqvSqlAddConstraintFactory gAddConstraintFactory = nullptr;

// Holds the routine dictionary's lock for a scope.
class TDictionaryLock {
 public:
  // Keeps a reference only, so the dictionary must outlive the guard.
  explicit TDictionaryLock(IqvSqlPSMDictionary& aDictionary) : fDictionary(aDictionary) { fDictionary.Lock(); }
  ~TDictionaryLock() { fDictionary.Unlock(); }
  // A copy would unlock a second time for a single Lock.
  TDictionaryLock(const TDictionaryLock&) = delete;
  TDictionaryLock& operator=(const TDictionaryLock&) = delete;

 private:
  IqvSqlPSMDictionary& fDictionary;
};

// Compares the text without regard to letter case. Where the name stood in the statement plays no
// part.
bool TableSameName(const TqvSqlName& a, const TqvSqlName& b)
{
  return platform::SameText(a.Text(), b.Text());
}

// Order counts: the same nodes in another order are not equal.
template <class T>
bool NodeListsEqual(const std::vector<TqvSqlOwned<T>>& a, const std::vector<TqvSqlOwned<T>>& b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!TqvSqlNode::NodesEqual(a[i].get(), b[i].get()))
      return false;
  return true;
}

// Appends to aList, so a caller that wants only the stored nodes clears it first. If a read throws
// midway, the nodes read so far stay in the list.
template <class T>
void ReadNodes(TqvSqlPSMReader& aReader, TqvSqlNode* aParent, std::vector<TqvSqlOwned<T>>& aList)
{
  for (int32_t i = 0, count = aReader.ReadCount(2); i < count; ++i)
    aList.push_back(aReader.ReadNodeAs<T>(aParent));
}

// Writes the count first and then the nodes in list order, which is the layout ReadNodes takes
// apart. Entries must not be null.
template <class T>
void WriteNodes(TqvSqlPSMWriter& aWriter, const std::vector<TqvSqlOwned<T>>& aList)
{
  aWriter.WriteInt32(static_cast<int32_t>(aList.size()));
  for (const auto& node : aList)
    aWriter.WriteNode(*node);
}

// The position of aName in aDefs (case-insensitive), -1 when absent.
int32_t DefinitionIndex(const TqvSqlFieldDefList& aDefs, std::u16string_view aName)
{
  // The first match wins. With definitions Id and Name, "name" gives 1.
  for (int32_t i = 0; i < aDefs.GetCount(); ++i)
    if (SqlLiteralTextsEqual(aDefs.GetFieldDef(i).Name, aName))
      return i;
  return -1;
}

// Decides which imported columns need a locale even when they have none of their own; see
// ImportLikeTable.
bool IsTextType(TqvFieldType aType)
{
  switch (aType) {
    case qvtChar:
    case qvtWideChar:
    case qvtShortString:
    case qvtNullString:
    case qvtWideString:
    case qvtBlobMemo:
    case qvtBlobWideMemo:
      return true;
    default:
      return false;
  }
}

// The default kind and value an imported field's default-value descriptor
// stands for.
void ImportDefault(TqvFieldDescriptor& aField, TqvSqlFieldDef& aDef)
{
  TqvBaseDefaultValueDescriptor* descriptor = aField.GetDefaultValue();
  // Reset first, so a field without a descriptor, or with one of a kind not handled below, ends up
  // with no default and a null value.
  aDef.DefaultKind = dkNone;
  aDef.Default = platform::Variant::Null();
  if (!descriptor)
    return;
  if (auto* constant = dynamic_cast<TqvConstDefaultValueDescriptor*>(descriptor)) {
    aDef.DefaultKind = dkConstant;
    // Constants are the only kind that carries a value; the others are told apart by DefaultKind
    // alone.
    constant->GetAsVariant(aDef.Default);
  } else if (dynamic_cast<TqvEmptyDefaultValueDescriptor*>(descriptor)) {
    aDef.DefaultKind = dkEmpty;
  } else if (dynamic_cast<TqvAutoGuidDefaultValueDescriptor*>(descriptor)) {
    aDef.DefaultKind = dkNewGuid;
  } else if (dynamic_cast<TqvCurrentDateTimeDefaultValueDescriptor*>(descriptor)) {
    // One descriptor class serves date, time and timestamp fields, so the field's type picks the
    // kind. On a field of another type the default is dropped.
    aDef.DefaultKind = aField.GetType() == qvtDate       ? dkCurrentDate
                       : aField.GetType() == qvtTime     ? dkCurrentTime
                       : aField.GetType() == qvtDateTime ? dkCurrentDateTime
                                                         : dkNone;
  } else if (dynamic_cast<TqvCurrentUserDefaultValueDescriptor*>(descriptor)) {
    aDef.DefaultKind = dkCurrentUser;
  }
}

// A key of the key list: its kind, primary flag, name and column positions.
struct TKey {
  bool Primary = false;
  std::u16string Name;
  // Positions in the final definition list, in key order. Two keys count as the same only when
  // these lists match exactly, so (a, b) and (b, a) are different keys.
  std::vector<int32_t> Columns;
};

}  // namespace

// Hands back the factory that was set before, so a caller can put it back later. Null is accepted
// and takes the ability away again.
TqvSqlAddConstraintFactory SetSqlAddConstraintFactory(TqvSqlAddConstraintFactory aFactory)
{
  TqvSqlAddConstraintFactory previous = gAddConstraintFactory;
  gAddConstraintFactory = aFactory;
  return previous;
}

TqvSqlAddConstraintFactory GetSqlAddConstraintFactory()
{
  return gAddConstraintFactory;
}

QV_IMPLEMENT_SQL_NODE(TqvSqlCREATETABLE, TqvSqlCREATE)

TqvSqlCREATETABLE::TqvSqlCREATETABLE(TqvSqlNode* aParent) : TqvSqlCREATE(aParent) {}

TqvSqlCREATETABLE::~TqvSqlCREATETABLE() = default;

// Touches the three lists only; options, query and column names stay. Assign and LoadFromPSM call
// it before they append, otherwise old entries would remain in front of the new ones.
void TqvSqlCREATETABLE::ClearLists() noexcept
{
  fElements.clear();
  fConstraints.clear();
  fLikeClauses.clear();
}

// ----- options -----

int32_t TqvSqlCREATETABLE::GetDefaultCodePage()
{
  // A flag of its own marks the value as looked up, because 0 can be a valid final answer when no
  // character set is named. If the lookup throws, the flag stays unset and the next call tries
  // again.
  if (!fDefaultCodePageKnown) {
    fDefaultCodePage = SqlCodePageOfName(fDefaultCharacterSet);
    fDefaultCodePageKnown = true;
  }
  return fDefaultCodePage;
}

void TqvSqlCREATETABLE::SetDefaultCodePage(int32_t aValue) noexcept
{
  fDefaultCodePage = aValue;
  // Zero is final only when no character set is named. With a name present, zero means "not known
  // yet" and the next GetDefaultCodePage looks the name up. Any other value is taken as it is.
  fDefaultCodePageKnown = aValue != 0 || fDefaultCharacterSet.IsEmpty();
}

void TqvSqlCREATETABLE::SetDefaultCharacterSet(TqvSqlName aName)
{
  // Drops a code page set earlier, so a caller that sets both must set the name first and the
  // number after it.
  fDefaultCharacterSet = aName;
  fDefaultCodePage = 0;
  fDefaultCodePageKnown = false;
}

int32_t TqvSqlCREATETABLE::GetDefaultLocale()
{
  // Works as GetDefaultCodePage does, with the collation name as the source of the number.
  if (!fDefaultLocaleKnown) {
    fDefaultLocale = SqlLocaleOfCollation(fDefaultCollation, true);
    fDefaultLocaleKnown = true;
  }
  return fDefaultLocale;
}

void TqvSqlCREATETABLE::SetDefaultLocale(int32_t aValue) noexcept
{
  fDefaultLocale = aValue;
  // The same rule as for the code page: zero with a collation named leaves the locale to be looked
  // up.
  fDefaultLocaleKnown = aValue != 0 || fDefaultCollation.IsEmpty();
}

void TqvSqlCREATETABLE::SetDefaultCollation(TqvSqlName aName)
{
  // Forgets the locale of the previous collation; an explicit locale therefore has to be set after
  // this call.
  fDefaultCollation = aName;
  fDefaultLocale = 0;
  fDefaultLocaleKnown = false;
}

void TqvSqlCREATETABLE::SetCompareFlags(TqvSqlOwned<TqvSqlCompareFlags> aFlags)
{
  fCompareFlags = std::move(aFlags);
}

// ----- building -----

void TqvSqlCREATETABLE::AddElement(TqvSqlTableElement* aElement)
{
  qvSqlAppendOwned(fElements, aElement);
}

void TqvSqlCREATETABLE::AddConstraint(TqvSqlTableConstraint* aConstraint)
{
  qvSqlAppendOwned(fConstraints, aConstraint);
}

void TqvSqlCREATETABLE::AddLikeClause(const TqvSqlToken* aDatabase, const TqvSqlToken* aTable)
{
  TqvSqlOwned<TqvSqlCloneName> clause(platform::Create<TqvSqlCloneName>(this));
  clause->SetDatabaseName(aDatabase);
  clause->SetTableName(aTable);
  // The position is the number of columns declared so far, so elements and LIKE clauses must be
  // added in source order. In (a, LIKE t, b) the clause gets position 1. Columns from other LIKE
  // clauses are not counted, which ExecuteDefinition allows for.
  clause->SetPosition(GetElementCount());
  fLikeClauses.push_back(std::move(clause));
}

TqvSqlTableElement* TqvSqlCREATETABLE::GetElement(int32_t aIndex) const
{
  // An index out of range throws, and so does a negative one, which becomes a huge number in the
  // cast. The statement keeps ownership of the element.
  return fElements.at(static_cast<size_t>(aIndex)).get();
}

TqvSqlTableConstraint* TqvSqlCREATETABLE::GetConstraint(int32_t aIndex) const
{
  return fConstraints.at(static_cast<size_t>(aIndex)).get();
}

TqvSqlCloneName* TqvSqlCREATETABLE::GetLikeClause(int32_t aIndex) const
{
  return fLikeClauses.at(static_cast<size_t>(aIndex)).get();
}

void TqvSqlCREATETABLE::SetQuery(TqvSqlNodePtr aQuery)
{
  fQuery = std::move(aQuery);
  // An earlier binding belonged to the query just replaced, so Bind has to work again.
  fBound = false;
}

void TqvSqlCREATETABLE::SetColumnNames(TqvSqlOwned<TqvSqlNodeList> aNames)
{
  fColumnNames = std::move(aNames);
}

// ----- node operations -----

void TqvSqlCREATETABLE::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCREATETABLE>(aSource);
  TqvSqlCREATE::Assign(aSource);
  // The clones below are appended, so the old entries must go first.
  ClearLists();
  fTableName = source.fTableName;
  fDatabaseName = source.fDatabaseName;
  fDescription = source.fDescription;
  fBlockSize = source.fBlockSize;
  fInitialSize = source.fInitialSize;
  fGrowSize = source.fGrowSize;
  fWithNoData = source.fWithNoData;
  fStorageEngine = source.fStorageEngine;
  fEncryptionEngine = source.fEncryptionEngine;
  fPassword = source.fPassword;
  fDefaultCharacterSet = source.fDefaultCharacterSet;
  fDefaultCodePage = source.fDefaultCodePage;
  fDefaultCodePageKnown = source.fDefaultCodePageKnown;
  fDefaultCollation = source.fDefaultCollation;
  fDefaultLocale = source.fDefaultLocale;
  fDefaultLocaleKnown = source.fDefaultLocaleKnown;
  // Child nodes are cloned rather than shared, so changing or destroying one statement leaves the
  // other intact.
  fCompareFlags = CloneChild(source.fCompareFlags);
  fQuery = CloneChild(source.fQuery);
  fColumnNames = CloneChild(source.fColumnNames);
  // The cloned query has not been bound by this statement, whatever the source's state was.
  fBound = false;
  for (const auto& element : source.fElements)
    fElements.push_back(CloneChild(element));
  for (const auto& constraint : source.fConstraints)
    fConstraints.push_back(CloneChild(constraint));
  for (const auto& clause : source.fLikeClauses)
    fLikeClauses.push_back(CloneChild(clause));
}

bool TqvSqlCREATETABLE::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCREATETABLE>(aOther);
  if (!other)
    return false;
  // Names are compared without letter case, but description and password must match exactly.
  // Whether the query is bound is left out, since that is the state of a run and not part of the
  // statement.
  return TableSameName(fTableName, other->fTableName) && TableSameName(fDatabaseName, other->fDatabaseName) &&
         fDescription.Text() == other->fDescription.Text() && fBlockSize == other->fBlockSize &&
         fInitialSize == other->fInitialSize && fGrowSize == other->fGrowSize && fWithNoData == other->fWithNoData &&
         TableSameName(fStorageEngine, other->fStorageEngine) && TableSameName(fEncryptionEngine, other->fEncryptionEngine) &&
         fPassword.Text() == other->fPassword.Text() &&
         TableSameName(fDefaultCharacterSet, other->fDefaultCharacterSet) &&
         fDefaultCodePage == other->fDefaultCodePage && TableSameName(fDefaultCollation, other->fDefaultCollation) &&
         fDefaultLocale == other->fDefaultLocale && NodesEqual(fCompareFlags.get(), other->fCompareFlags.get()) &&
         NodesEqual(fQuery.get(), other->fQuery.get()) && NodesEqual(fColumnNames.get(), other->fColumnNames.get()) &&
         NodeListsEqual(fElements, other->fElements) && NodeListsEqual(fConstraints, other->fConstraints) &&
         NodeListsEqual(fLikeClauses, other->fLikeClauses);
}

void TqvSqlCREATETABLE::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  ClearLists();
  // The reads must follow the writes in SaveToPSM one for one, including the grow size before the
  // initial size. A field moved, added or left out on one side shifts everything after it.
  fTableName = TqvSqlName::FromText(aReader.ReadAnsiString());
  fBlockSize = aReader.ReadInt32();
  fGrowSize = aReader.ReadInt32();
  fInitialSize = aReader.ReadInt32();
  fDescription = TqvSqlName::FromText(aReader.ReadWideString());
  fStorageEngine = TqvSqlName::FromText(aReader.ReadAnsiString());
  fEncryptionEngine = TqvSqlName::FromText(aReader.ReadAnsiString());
  fPassword = TqvSqlName::FromText(aReader.ReadAnsiString());
  fDefaultCharacterSet = TqvSqlName::FromText(aReader.ReadAnsiString());
  fDefaultCodePage = aReader.ReadInt32();
  // The stream holds the number already looked up, so the name is not looked up again on loading.
  // The locale below is treated alike.
  fDefaultCodePageKnown = true;
  fDefaultCollation = TqvSqlName::FromText(aReader.ReadAnsiString());
  fDefaultLocale = aReader.ReadInt32();
  fDefaultLocaleKnown = true;
  fQuery = aReader.ReadOptionalNode(this);
  // A node of a class that is no select would only fail later in ExecuteAsQuery; here the stream
  // itself is rejected.
  if (fQuery && !platform::Supports<IqvSqlSelect>(fQuery.get()))
    throw EqvSqlPSMException(qvErrIncompatibleStream);
  fColumnNames = aReader.ReadOptionalNodeAs<TqvSqlNodeList>(this);
  fWithNoData = aReader.ReadBoolean();
  fBound = false;
  ReadNodes(aReader, this, fElements);
  ReadNodes(aReader, this, fConstraints);
  ReadNodes(aReader, this, fLikeClauses);
  // Neither the database name nor the compare flags are in the stream. Clearing them keeps values
  // from before the load out of the loaded statement.
  fDatabaseName.Clear();
  fCompareFlags.reset();
}

void TqvSqlCREATETABLE::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // Stored trees (routines) never hold a password: a CREATE TABLE with one
  // is refused before anything is written. Trees stored with one still
  // load.
  if (!fPassword.Text().empty())
    throw EqvInternalSQLException(u"ENCRYPT WITH cannot be stored in a routine");
  // The getters store what they look up, so they are not const; the cast lets this const method
  // use them.
  auto& self = const_cast<TqvSqlCREATETABLE&>(*this);
  // Resolved first: an unknown name fails before anything is written.
  const int32_t codePage = self.GetDefaultCodePage();
  const int32_t locale = self.GetDefaultLocale();
  aWriter.WriteAnsiString(fTableName.Text());
  aWriter.WriteInt32(fBlockSize);
  aWriter.WriteInt32(fGrowSize);
  aWriter.WriteInt32(fInitialSize);
  aWriter.WriteWideString(fDescription.Text());
  aWriter.WriteAnsiString(fStorageEngine.Text());
  aWriter.WriteAnsiString(fEncryptionEngine.Text());
  // Empty by now, because of the check at the top. It is still written to keep the place
  // LoadFromPSM reads a password from.
  aWriter.WriteAnsiString(fPassword.Text());
  aWriter.WriteAnsiString(fDefaultCharacterSet.Text());
  aWriter.WriteInt32(codePage);
  aWriter.WriteAnsiString(fDefaultCollation.Text());
  aWriter.WriteInt32(locale);
  aWriter.WriteOptionalNode(fQuery.get());
  aWriter.WriteOptionalNode(fColumnNames.get());
  aWriter.WriteBoolean(fWithNoData);
  WriteNodes(aWriter, fElements);
  WriteNodes(aWriter, fConstraints);
  WriteNodes(aWriter, fLikeClauses);
}

// Shows the name, columns and constraints. The query, LIKE clauses and storage options do not
// appear.
std::u16string TqvSqlCREATETABLE::ToString() const
{
  std::u16string text = u"CREATE TABLE ";
  if (fTableName.Token())
    text += fTableName.RawText();
  text += u" ";
  // A block size of 4 is left out; 8 gives "BLOCKSIZE: 8 K ".
  if (fBlockSize != 4)
    text += u"BLOCKSIZE: " + platform::IntToStr(fBlockSize) + u" K ";
  if (!fElements.empty()) {
    text += u"(";
    for (size_t i = 0; i < fElements.size(); ++i) {
      if (i > 0)
        text += u", ";
      text += fElements[i]->ToString();
    }
    text += u") ";
  }
  for (const auto& constraint : fConstraints)
    text += constraint->ToString();
  return text;
}

void TqvSqlCREATETABLE::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  // The callback gets this node first and then whatever VisitChild passes on from the query.
  // Column, constraint and LIKE nodes are not visited from here.
  aCallback(aUserData, this, aData);
  VisitChild(fQuery.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ----- running -----

void TqvSqlCREATETABLE::Bind(bool aPrepareOnly, TqvSqlContext& aContext)
{
  // Nothing to do without a query or when it is already bound. Unbind, SetQuery, Assign and
  // LoadFromPSM clear fBound and so make the next call bind again.
  auto* query = dynamic_cast<TqvSqlRootNode*>(fQuery.get());
  if (!query || fBound)
    return;
  try {
    query->Bind(aPrepareOnly, aContext);
    fBound = true;
  } catch (const EqvBaseException& e) {
    // Removes what a failed attempt may have bound. fBound stays false, so when the error is
    // swallowed, Execute comes back here and tries again. The test below looks for the word in the
    // message text, letter case included, so rewording that message changes which errors get
    // through.
    query->Unbind();
    // Only an ambiguous name is the statement's fault for good; anything
    // else may resolve once the query runs, which binds it anew.
    if (e.GetErrorMessage().find(u"Ambiguous") != std::u16string::npos)
      throw;
  }
}

void TqvSqlCREATETABLE::Unbind()
{
  if (auto* query = dynamic_cast<TqvSqlRootNode*>(fQuery.get()))
    query->Unbind();
  fBound = false;
}

TqvErrorCode TqvSqlCREATETABLE::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  // Does nothing if preparing already bound the query; otherwise this is the second attempt.
  Bind(false, aContext);
  CheckNotInAtomicBlock();
  IqvSqlDatabaseProxy* statementDatabase = GetDatabase();
  platform::Assert(statementDatabase != nullptr);
  // The name in the statement selects the target. Only the engine's own proxy class can create
  // tables here, so any other kind is refused.
  auto* database = dynamic_cast<TqvSqlDatabaseProxy*>(statementDatabase->GetDatabaseProxy(GetDatabaseName()));
  if (!database)
    throw EqvSqlException(qvErrNotSupported);
  const std::u16string tableName = GetTableName();

  if (IqvSqlPSMDictionary* dictionary = database->GetPSMDictionary()) {
    // The lock is held just for this lookup and is released before the query runs or the table is
    // created.
    TDictionaryLock lock(*dictionary);
    if (dictionary->RoutineExists(IqvSqlPSMDictionary::TRoutineKind::View, tableName))
      throw EqvInternalSQLException(u"Error %s: A table (view) named \"%s\" already exists in the target database",
                                    {fTableName.PositionText(), tableName});
  }

  // A query takes precedence: with one present, declared columns and constraints are not used.
  // Failures leave as exceptions, so a normal return is qvErrNone.
  if (fQuery)
    ExecuteAsQuery(aContext, *database);
  else
    ExecuteDefinition(aContext, aResult, *database);
  return qvErrNone;
}

void TqvSqlCREATETABLE::ExecuteAsQuery(TqvSqlContext& aContext, TqvSqlDatabaseProxy& aDatabase)
{
  const std::u16string tableName = GetTableName();
  // Tested before the query is opened, so a name that is taken does not cost a full run.
  if (aDatabase.TableExists(tableName, u""))
    throw EqvInternalSQLException(u"Error %s: A table named \"%s\" already exists in the target database",
                                  {fTableName.PositionText(), tableName});
  if (auto* query = dynamic_cast<TqvSqlRootNode*>(fQuery.get())) {
    // The query reads from the statement's own database, while the new table goes to the one named
    // in the statement; the two may differ.
    query->SetDatabase(GetDatabase());
    // A run of a prepared statement after an earlier one computes the rows
    // anew: the query's result, its sub-query results and its derived
    // tables are those of the last run.
    ForgetNestedQueryRuns();
    query->ReleaseResult();
  }
  IqvSqlSelect* select = platform::Supports<IqvSqlSelect>(fQuery.get());
  if (!select)
    throw EqvSqlException(qvErrNotSupported);
  // The result table stays the query's.
  auto* result = dynamic_cast<TqvSqlTableProxy*>(select->OpenAsTable(aContext));
  if (!result)
    throw EqvSqlException(qvErrNotSupported);
  // Stays empty when the statement lists no column names. Items of another class are skipped.
  std::vector<std::u16string> names;
  if (fColumnNames)
    for (int32_t i = 0; i < fColumnNames->GetCount(); ++i)
      if (auto* item = dynamic_cast<TqvSqlInsertItem*>(fColumnNames->GetItem(i)))
        names.push_back(item->GetColumnName());
  // With fWithNoData set, the third argument is false and the query's rows are not asked for.
  result->SaveAsTable(GetDatabaseName(), tableName, !fWithNoData, names, true);
}

// Inserts the columns of one LIKE table into aDefs. The two counters run on across the clauses of
// a statement, so the limit of one counter column per kind holds for the imported columns together
// and not per clause.
void TqvSqlCREATETABLE::ImportLikeTable(TqvSqlDatabaseProxy& aDatabase, const TqvSqlCloneName& aClause,
                                        TqvSqlFieldDefList& aDefs, int32_t& aAutoIncCount, int32_t& aRecRevCount,
                                        std::vector<std::unique_ptr<TqvSqlTableProxy>>& aTables)
{
  TqvSqlDatabaseProxy* source = aDatabase.GetSqlDatabaseProxy(aClause.GetDatabaseName());
  // An unknown database and a table that cannot be opened end in the same error.
  std::unique_ptr<TqvSqlTableProxy> table =
      source ? source->OpenTable(this, u"", u"", false, 0, u"", aClause.GetTableName()) : nullptr;
  if (!table)
    RaiseCannotOpenTable(aClause.GetTableName());
  // Runs backwards because each column goes in at the same position and pushes the earlier ones to
  // the right. With definitions (a, b), position 1 and source columns (x, y), y gives (a, y, b)
  // and then x gives (a, x, y, b).
  for (int32_t i = table->GetFieldCount() - 1; i >= 0; --i) {
    TqvFieldDescriptor* field = table->GetField(i)->GetFieldDescriptor();
    TqvSqlFieldDef def;
    def.Name = field->GetName();
    def.Type = field->GetType();
    def.Units = field->GetUnits();
    def.Decimals = field->GetDecPl();
    def.Required = field->GetRequired();
    // Counting starts afresh in the new table; the source's start and step are not carried over.
    def.AutoIncStart = 1;
    def.AutoIncStep = 1;
    ImportDefault(*field, def);
    // One counter per kind: the first met (the last in column order) keeps
    // its kind, every further one becomes a plain number.
    if (def.Type == qvtAutoInc && aAutoIncCount++ > 0)
      def.Type = qvtWord32;
    else if (def.Type == qvtRecRev && aRecRevCount++ > 0)
      def.Type = qvtWord32;
    // The column's own locale comes first. A text column without one takes the locale it uses in
    // the source table, so it does not silently switch to the default of the new table.
    const TqvLocaleDescriptor* locale = field->GetOwnLocaleDescriptor();
    if (!locale && IsTextType(field->GetType()))
      locale = field->GetLocaleDescriptor();
    if (locale) {
      // The definition gets its own copy, because the original belongs to the source table's
      // field.
      def.Locale.reset(qvNewItem<TqvLocaleDescriptor>(nullptr));
      def.Locale->Assign(const_cast<TqvLocaleDescriptor*>(locale));
    }
    aDefs.InsertField(aClause.GetPosition(), std::move(def));
  }
  aTables.push_back(std::move(table));
}

void TqvSqlCREATETABLE::ExecuteDefinition(TqvSqlContext& aContext, TqvSqlExecResult& aResult,
                                          TqvSqlDatabaseProxy& aDatabase)
{
  const std::u16string tableName = GetTableName();

  // Block size in KB.
  static constexpr int32_t kBlockSizes[] = {4, 8, 16, 32, 64};
  // Checked along with the number of primary keys before any table is opened. 8 passes, 12 is
  // refused.
  if (std::find(std::begin(kBlockSizes), std::end(kBlockSizes), fBlockSize) == std::end(kBlockSizes))
    throw EqvInternalSQLException(u"Invalid block size specified for CREATE TABLE");

  // Counts both spellings together: PRIMARY KEY on a column and PRIMARY KEY as a table constraint
  // make two, which is refused.
  int32_t primaryKeys = 0;
  for (const auto& element : fElements)
    primaryKeys += element->GetPrimaryKey() ? 1 : 0;
  for (const auto& constraint : fConstraints)
    primaryKeys += constraint->GetKind() == TqvSqlTableConstraint::ckPrimaryKey ? 1 : 0;
  if (primaryKeys > 1)
    throw EqvInternalSQLException(u"Only one primary key definition may exist per table");

  // The column definitions.
  TqvSqlFieldDefList defs;
  // The declared columns must all be in place before LIKE columns are inserted, since the clause
  // positions count declared columns only.
  for (const auto& element : fElements)
    element->AddFieldDefTo(defs, aContext);

  // LIKE clauses, from the last to the first; their tables stay open until
  // the statement ends.
  std::vector<std::unique_ptr<TqvSqlTableProxy>> likeTables;
  int32_t autoIncCount = 0;
  int32_t recRevCount = 0;
  // Going backwards keeps the remaining positions valid. For (a, LIKE t, b, LIKE u) the positions
  // are 1 and 2: u goes in at 2 after b, then t at 1 between a and b. Forwards, the columns of t
  // would shift the place meant for u. Two clauses at the same position also end up in source
  // order.
  for (auto it = fLikeClauses.rbegin(); it != fLikeClauses.rend(); ++it)
    ImportLikeTable(aDatabase, **it, defs, autoIncCount, recRevCount, likeTables);

  // Keys. Positions are those of the final definition list, so a key names
  // the right field wherever LIKE clauses put imported columns.
  std::vector<TKey> keys;
  for (const auto& element : fElements) {
    if (!element->GetPrimaryKey() && !element->GetUnique())
      continue;
    TKey key;
    // A column marked both PRIMARY KEY and UNIQUE yields one key, the primary one, under its
    // primary key name.
    key.Primary = element->GetPrimaryKey();
    key.Name = key.Primary ? element->GetPrimaryKeyName() : element->GetUniqueName();
    key.Columns.push_back(DefinitionIndex(defs, element->GetColumnName()));
    keys.push_back(std::move(key));
  }
  for (const auto& constraint : fConstraints) {
    const TqvSqlTableConstraint::TKind kind = constraint->GetKind();
    if (kind != TqvSqlTableConstraint::ckPrimaryKey && kind != TqvSqlTableConstraint::ckUnique)
      continue;
    TKey key;
    key.Primary = kind == TqvSqlTableConstraint::ckPrimaryKey;
    key.Name = constraint->GetName();
    // Holds the names seen in this constraint, to catch repeats. They are trimmed and compared
    // without letter case, so (a, A) is refused.
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < constraint->GetColumnCount(); ++i) {
      std::u16string name = platform::Trim(constraint->GetColumn(i)->GetColumnName());
      for (const std::u16string& earlier : names)
        if (platform::SameText(earlier, name))
          throw EqvInternalSQLException(u"Compound constraints may refer to the same column only once");
      const int32_t position = DefinitionIndex(defs, name);
      if (position < 0)
        throw EqvInternalSQLException(u"Unknown constraint column:\"%s\"", {name});
      // Columns of a primary key cannot stay optional, even if they were declared or imported that
      // way.
      if (key.Primary)
        defs.GetFieldDef(position).Required = true;
      key.Columns.push_back(position);
      names.push_back(std::move(name));
    }
    // Keys declared on columns are in the list already, so PRIMARY KEY on a together with UNIQUE
    // (a) is refused. UNIQUE (a, b) next to UNIQUE (b, a) passes, as the order differs.
    for (const TKey& earlier : keys)
      if (earlier.Columns == key.Columns)
        throw EqvInternalSQLException(u"Multiple unique constraints defined for the same set of columns");
    keys.push_back(std::move(key));
  }
  TqvSqlCreateTableParams params;
  // Flattens the keys into one list of numbers: 2, the primary flag, the index of the name, a pair
  // of position and 0 for each column, and -1 to close the key. A primary key on columns 0 and 2
  // that comes first gives 2, 1, 0, 0, 0, 2, 0, -1.
  for (const TKey& key : keys) {
    params.KeyConstraints.push_back(2);
    params.KeyConstraints.push_back(key.Primary ? 1 : 0);
    // Taken before the name is appended below, so the size is the index this key's own name will
    // get.
    params.KeyConstraints.push_back(static_cast<int32_t>(params.ConstraintNames.size()));
    for (int32_t column : key.Columns) {
      params.KeyConstraints.push_back(column);
      params.KeyConstraints.push_back(0);
    }
    params.KeyConstraints.push_back(-1);
    params.ConstraintNames.push_back(key.Name);
  }

  // CHECK constraints: column checks in column order, then table checks.
  auto addCheck = [&params](TqvSqlCondExp& aCondition, const std::u16string& aName) {
    // A condition that is not self-contained stops the statement here, before the table exists.
    if (!aCondition.IsSelfContained())
      throw EqvInternalSQLException(u"The check condition \"%s\" is invalid", {aCondition.ToString()});
    // Name and condition travel as one string. A check named Positive becomes "Positive@" followed
    // by the condition as printed from the tree, not as typed.
    params.CheckConstraints.push_back(aName + u"@" + aCondition.ToString());
  };
  for (const auto& element : fElements)
    if (TqvSqlCondExp* check = element->GetCheck())
      addCheck(*check, element->GetCheckName());
  for (const auto& constraint : fConstraints)
    if (TqvSqlCondExp* check = constraint->GetCheck())
      addCheck(*check, constraint->GetName());

  // Foreign keys: references to the table itself are added once it exists.
  std::vector<std::unique_ptr<TqvSqlForeignKeyConstraint>> foreignKeys;
  // Kept as constraint nodes, because each one is later moved into a statement of its own.
  std::vector<TqvSqlOwned<TqvSqlTableConstraint>> selfReferences;
  auto addReference = [&](const std::u16string& aName, const std::u16string& aMaster, int32_t aOnUpdate,
                          int32_t aOnDelete, const std::vector<std::u16string>& aColumns,
                          const std::vector<std::u16string>& aMasterColumns) {
    // Letter case does not matter in telling a reference to the table itself. Such a reference
    // skips ResolveForeignKey, which would need a table that does not exist yet.
    if (platform::SameText(aMaster, tableName)) {
      TqvSqlOwned<TqvSqlTableConstraint> constraint(platform::Create<TqvSqlTableConstraint>(this));
      constraint->SetName(TqvSqlName::FromText(aName));
      constraint->SetOnUpdate(aOnUpdate);
      constraint->SetOnDelete(aOnDelete);
      constraint->SetReferencedTable(TqvSqlName::FromText(aMaster));
      const std::vector<std::u16string>& masterColumns = aMasterColumns.empty() ? aColumns : aMasterColumns;
      for (const std::u16string& column : aColumns) {
        auto* node = platform::Create<TqvSqlColumn>(constraint.get());
        constraint->AddColumn(node);
        node->SetColumnName(column);
      }
      for (const std::u16string& column : masterColumns) {
        auto* node = platform::Create<TqvSqlColumn>(constraint.get());
        constraint->AddReferencedColumn(node);
        node->SetColumnName(column);
      }
      selfReferences.push_back(std::move(constraint));
      return;
    }
    auto foreign = std::make_unique<TqvSqlForeignKeyConstraint>();
    foreign->Name = aName;
    foreign->ReferencedTable = aMaster;
    foreign->UpdateAction = aOnUpdate;
    foreign->DeleteAction = aOnDelete;
    std::vector<TqvFieldType> types;
    // Looks in the full definition list, so a column imported by LIKE can carry a foreign key too.
    // types gets one entry per column, in the same order as aColumns.
    for (const std::u16string& column : aColumns) {
      const int32_t position = DefinitionIndex(defs, column);
      if (position < 0)
        throw EqvInternalSQLException(u"Unknown constraint column:\"%s\"", {column});
      foreign->AddColumn(position, defs.GetFieldDef(position).Type);
      types.push_back(defs.GetFieldDef(position).Type);
    }
    // A copy, because ResolveForeignKey may fill it in and the caller's list is const.
    std::vector<std::u16string> masterColumns = aMasterColumns;
    foreign->IndexName =
        aDatabase.ResolveForeignKey(aMaster, tableName, aColumns, types, aName, nullptr, masterColumns);
    // The resolved names: without named columns, those of the master's
    // primary key, which the master side of the key protects.
    for (const std::u16string& column : masterColumns)
      foreign->AddForeignColumn(column);
    foreignKeys.push_back(std::move(foreign));
  };
  for (const auto& element : fElements) {
    if (!element->GetReferences())
      continue;
    // Stays empty when REFERENCES names just the table. A column declaration can give one
    // referenced column at most.
    std::vector<std::u16string> masterColumns;
    if (TqvSqlColumn* referenced = element->GetReferencedColumn())
      masterColumns.push_back(referenced->GetColumnName());
    addReference(element->GetForeignKeyName(), element->GetReferencedTable(), element->GetOnUpdate(),
                 element->GetOnDelete(), {element->GetColumnName()}, masterColumns);
  }
  for (const auto& constraint : fConstraints) {
    if (constraint->GetKind() != TqvSqlTableConstraint::ckForeignKey)
      continue;
    // Trimmed like the columns of the other keys, so the lookup by name finds them.
    std::vector<std::u16string> columns;
    std::vector<std::u16string> masterColumns;
    for (int32_t i = 0; i < constraint->GetColumnCount(); ++i)
      columns.push_back(platform::Trim(constraint->GetColumn(i)->GetColumnName()));
    for (int32_t i = 0; i < constraint->GetReferencedColumnCount(); ++i)
      masterColumns.push_back(platform::Trim(constraint->GetReferencedColumn(i)->GetColumnName()));
    addReference(constraint->GetName(), constraint->GetReferencedTable(), constraint->GetOnUpdate(),
                 constraint->GetOnDelete(), columns, masterColumns);
  }
  // Tested before CreateTable, so a missing factory leaves no table that would have to be dropped
  // again.
  TqvSqlAddConstraintFactory factory = gAddConstraintFactory;
  if (!selfReferences.empty() && !factory)
    throw EqvSqlException(qvErrNotSupported);

  params.TableName = tableName;
  params.FieldDefs = &defs;
  // The statement gives kilobytes, CreateTable gets bytes: 4 becomes 4096.
  params.BlockSize = fBlockSize * 1024;
  params.InitialSize = fInitialSize;
  params.GrowSize = fGrowSize;
  params.Description = GetDescription();
  params.RecordEngine = GetStorageEngine();
  params.EncryptionEngine = GetEncryptionEngine();
  params.Password = GetPassword();
  // These are plain pointers; foreignKeys keeps ownership, as defs does for FieldDefs. Both must
  // live until CreateTable returns.
  for (const auto& foreign : foreignKeys)
    params.ForeignKeys.push_back(foreign.get());
  // This call and the next may look up a name and throw on an unknown one, which is harmless here
  // because nothing has been created yet.
  params.LocaleId = GetDefaultLocale();
  params.StorageCodePage = GetDefaultCodePage();
  params.TableKind = 0;
  if (fCompareFlags) {
    params.IgnoreSymbols = fCompareFlags->fIgnoreSymbols;
    params.IgnoreNonSpace = fCompareFlags->fIgnoreNonSpace;
    params.IgnoreWidth = fCompareFlags->fIgnoreWidth;
    params.IgnoreKanaType = fCompareFlags->fIgnoreKanaType;
    params.UseStringSort = fCompareFlags->fUseStringSort;
  }
  aDatabase.CreateTable(params);
  // Closes the LIKE tables before the statements for the self references run.
  likeTables.clear();

  // A reference of the table to itself fails only after the table exists:
  // the table goes again, so a failed statement leaves nothing behind.
  try {
    // References declared on columns come first, then those from table constraints. Each
    // constraint is moved into its statement, so the list holds empty entries afterwards and
    // cannot be run twice.
    for (auto& constraint : selfReferences) {
      TqvSqlOwned<TqvSqlRootNode> alter(factory(this, GetDatabaseName(), tableName, std::move(constraint)));
      alter->SetDatabase(GetDatabase());
      alter->Execute(aContext, aResult);
    }
  } catch (...) {
    // The variant that does not raise keeps a failure to drop from replacing the error that led
    // here, which is then thrown on. Self references added before the failing one go with the
    // table.
    aDatabase.DropTableNoRaise(tableName);
    throw;
  }
}

// The classes of CREATE TABLE and its parts; the other data-definition
// units register theirs.
void qvsqlDataDefInitialize()
{
  // Besides the statement itself, these are the node classes that LoadFromPSM reads back into its
  // three lists.
  RegisterSqlNodeClass(TqvSqlCREATETABLE::ClassInfo);
  RegisterSqlNodeClass(TqvSqlTableConstraint::ClassInfo);
  RegisterSqlNodeClass(TqvSqlTableElement::ClassInfo);
  RegisterSqlNodeClass(TqvSqlCloneName::ClassInfo);
}

}  // namespace quill
