/*
 * Implements the procedural statements of SQL routines: declarations, assignments, branches,
 * loops, LEAVE, ITERATE and RETURN. Each is a tree node that owns its parts and can be copied,
 * compared, and written to or read from a PSM stream, where save and load must keep the same field
 * order. Control flows through the shared TqvSqlContext: branches and loops push a scope around
 * their body, the jump statements mark scopes as ended, and a loop looks at that mark once its
 * body returns. A non-zero error code also ends a loop and travels upwards as the return value.
 */
#include "engine/sql/statements/qvsqlPSMFlow.h"

#include <algorithm>

#include "engine/foundation/qvsrTimeout.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/SysUtils.h"

namespace quill {

// The abstract entry, TqvPSMSqlStatementBlock, holds the condition and body that WHILE and REPEAT
// share. It is not registered in qvsqlPSMFlowInitialize, unlike the other classes in this list.
QV_IMPLEMENT_SQL_NODE(TqvSqlDECLAREStatement, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlSETStatement, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvPSMSqlStatementBlock, TqvSqlStatementBlock)
QV_IMPLEMENT_SQL_NODE(TqvSqlWHILE, TqvPSMSqlStatementBlock)
QV_IMPLEMENT_SQL_NODE(TqvSqlREPEAT, TqvPSMSqlStatementBlock)
QV_IMPLEMENT_SQL_NODE(TqvSqlElseIfBlock, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlIfStatement, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlBreakStatement, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlContinueStatement, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlRETURN, TqvSqlRootNode)

namespace {

// The procedural statements' own errors: EqvSqlPSMException without a code
// whose message is exactly the text.
[[noreturn]] void RaiseFlowPSM(std::u16string_view aText)
{
  EqvSqlPSMException error(qvNoCode, std::u16string(aText));
  error.SetMessage(std::u16string(aText));
  throw error;
}

// Pushes a scope for its lifetime: every push is popped, also when an
// exception passes.
class TScopeGuard {
 public:
  // Push and pop are tied to construction and destruction, so a break or return out of a loop body
  // also leaves the scope stack as it was found.
  TScopeGuard(TqvSqlContext& aContext, uint8_t aKind) : fContext(aContext) { fContext.PushScope(aKind); }
  ~TScopeGuard() { fContext.PopScope(); }
  TScopeGuard(const TScopeGuard&) = delete;
  TScopeGuard& operator=(const TScopeGuard&) = delete;

 private:
  TqvSqlContext& fContext;
};

// Turns the context's type-evaluation flag on for its lifetime.
class TTypeEvaluationGuard {
 public:
  explicit TTypeEvaluationGuard(TqvSqlContext& aContext) : fContext(aContext) { fContext.TypeEvaluation = true; }
  ~TTypeEvaluationGuard() { fContext.TypeEvaluation = false; }
  TTypeEvaluationGuard(const TTypeEvaluationGuard&) = delete;
  TTypeEvaluationGuard& operator=(const TTypeEvaluationGuard&) = delete;

 private:
  TqvSqlContext& fContext;
};

// A missing condition counts as not true, and so does one that evaluates to unknown, for example a
// comparison with NULL.
bool IsTrue(TqvSqlCondExp* aCondition, TqvSqlContext& aContext)
{
  return aCondition && aCondition->GetTruthValue(aContext) == qvSqlTrue;
}

// Runs a branch in a block scope of its own.
TqvErrorCode RunBranch(TqvSqlStatementBlock* aBlock, TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  // An absent block is an empty branch: it succeeds, and no scope is pushed for it.
  if (!aBlock)
    return 0;
  TScopeGuard scope(aContext, qvScopeStatementBlock);
  return aBlock->Execute(aContext, aResult);
}

// The kind of routine aNode defines; none for every other node.
TqvSqlRoutineKind RoutineDefinedBy(const TqvSqlNode* aNode)
{
  // DefinedRoutine exists on CREATE nodes only, so the class test has to come before the cast.
  return aNode->InheritsFrom(TqvSqlCREATE::ClassInfo) ? static_cast<const TqvSqlCREATE*>(aNode)->DefinedRoutine()
                                                      : TqvSqlRoutineKind::None;
}

bool IsRoutineDefinition(const TqvSqlNode* aNode)
{
  return RoutineDefinedBy(aNode) != TqvSqlRoutineKind::None;
}

TqvFieldType FlowReadFieldType(TqvSqlPSMReader& aReader)
{
  int32_t type = aReader.ReadInt32();
  // The number is validated before the cast, so a damaged stream cannot put an undefined field
  // type into a declaration.
  if (!qvIsValidFieldType(type))
    TqvSqlPSMReader::RaiseIncompatible();
  return static_cast<TqvFieldType>(type);
}

// The local names: each definition under its name, sorted ignoring case; a
// name already present keeps its first definition.
void AddFlowLocalName(TqvSqlLocalNames& aNames, std::u16string_view aName, IqvSqlVariableDefinition* aDefinition)
{
  // Finds the first entry not smaller than aName. With "a" and "c" present, "B" lands on "c" and
  // is inserted before it, which keeps the list sorted for the next search.
  auto it = std::lower_bound(aNames.begin(), aNames.end(), aName,
                             [](const TqvSqlVariableDeclaration& a, std::u16string_view b) {
                               return platform::CompareText(a.Name, b) < 0;
                             });
  // The existing entry stays, so among declarations of the same name the one visited first
  // supplies the definition.
  if (it != aNames.end() && platform::SameText(it->Name, aName))
    return;
  aNames.insert(it, TqvSqlVariableDeclaration{std::u16string(aName), aDefinition});
}

[[noreturn]] void RaiseInvalidCast()
{
  throw platform::EInvalidCast(u"Invalid class typecast");
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvSqlDECLAREStatement

TqvSqlDECLAREStatement::TqvSqlDECLAREStatement(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

TqvSqlDECLAREStatement::~TqvSqlDECLAREStatement()
{
  // The declarations' literals and queries are nodes under this one.
  fDeclarations.clear();
}

// Adds one declaration for each name, all sharing the type and the default. When a cursor query
// has been set, the single name becomes a cursor instead and the type and default arguments are
// not used.
void TqvSqlDECLAREStatement::AddVariables(const std::vector<TqvSqlName>& aNames, TqvFieldType aType, int32_t aSize,
                                          int32_t aDecimals, int32_t aCodePage, std::u16string_view aCharacterSet,
                                          int32_t aLocale, std::u16string_view aCollation, TqvSqlLiteral* aDefault,
                                          int32_t aDefaultKind)
{
  // Takes ownership of aDefault at once, so it is freed on every way out, including the exception
  // below.
  TqvSqlOwned<TqvSqlLiteral> literal(aDefault);
  for (size_t i = 0; i < aNames.size(); ++i) {
    std::u16string name = aNames[i].Text();
    if (fCursorQuery) {
      // The test sits inside the loop: for the names a, b the cursor a has already been added when
      // b raises the error.
      if (i > 0)
        RaiseFlowPSM(u"DECLARE CURSOR must have only one local name");
      AddCursor(name, *fCursorQuery);
      continue;
    }
    TqvSqlOwned<TqvSqlLiteral> copy;
    if (literal) {
      // Each declaration owns its default, so the literal is cloned once per name and never shared
      // between them.
      TqvSqlNodePtr clone = literal->Clone(this);
      copy.reset(static_cast<TqvSqlLiteral*>(clone.release()));
    }
    fDeclarations.push_back(std::make_unique<TqvSqlParmDef>(name, copy.release(), aDefaultKind, qvParamInOut, aType,
                                                            aSize, aDecimals, aCharacterSet, aCodePage, aCollation,
                                                            aLocale));
  }
}

// The declaration gets a clone of its own, placed under this statement; aQuery stays with the
// caller.
void TqvSqlDECLAREStatement::AddCursor(std::u16string_view aName, const TqvSqlNode& aQuery)
{
  platform::Assert(platform::Supports<IqvSqlSelect>(const_cast<TqvSqlNode*>(&aQuery)) != nullptr);
  fDeclarations.push_back(TqvSqlParmDef::CreateCursor(aName, aQuery.Clone(this).release()));
}

// Takes ownership of aQuery, and nullptr clears the query. It must be called before AddVariables,
// which looks at fCursorQuery to decide between cursor and variable.
void TqvSqlDECLAREStatement::SetCursorQuery(TqvSqlRootNode* aQuery)
{
  TqvSqlOwned<TqvSqlRootNode> query(aQuery);
  // Ownership is already held by query, so the node is not leaked if the assertion raises.
  platform::Assert(!query || platform::Supports<IqvSqlSelect>(query.get()) != nullptr);
  fCursorQuery = std::move(query);
}

TqvSqlParmDef* TqvSqlDECLAREStatement::GetDeclaration(int32_t aIndex) const
{
  // Valid indexes run from 0 to the count minus one: with three declarations, 3 and -1 both raise
  // the list error.
  if (aIndex < 0 || aIndex >= GetDeclarationCount())
    throw platform::EListError(platform::Format(u"List index out of bounds (%d)", {aIndex}));
  return fDeclarations[aIndex].get();
}

void TqvSqlDECLAREStatement::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlDECLAREStatement>(aSource);
  TqvSqlRootNode::Assign(aSource);
  // Existing declarations are dropped first, so assigning replaces the list rather than extending
  // it.
  fDeclarations.clear();
  for (const auto& declaration : source.fDeclarations) {
    // Cursors are rebuilt through AddCursor, which clones the query under this statement. The
    // constructor used for variables below has no argument for a query.
    if (declaration->IsCursor()) {
      AddCursor(declaration->GetName(), *declaration->GetCursorQuery());
      continue;
    }
    TqvSqlOwned<TqvSqlLiteral> copy;
    // A declaration without a default passes nullptr on; one with a default gets a clone whose
    // parent is this statement, not the source.
    if (declaration->GetDefaultLiteral()) {
      TqvSqlNodePtr clone = declaration->GetDefaultLiteral()->Clone(this);
      copy.reset(static_cast<TqvSqlLiteral*>(clone.release()));
    }
    fDeclarations.push_back(std::make_unique<TqvSqlParmDef>(
        declaration->GetName(), copy.release(), declaration->GetDefaultKindValue(), declaration->GetMode(),
        declaration->GetDataType(), declaration->GetSize(), declaration->GetDecimals(),
        declaration->GetCharacterSet(), declaration->GetCodePage(), declaration->GetCollation(),
        declaration->GetLocale()));
  }
  // The statement's own query is copied apart from the clones held by the cursor declarations.
  fCursorQuery = CloneChild(source.fCursorQuery);
}

bool TqvSqlDECLAREStatement::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlDECLAREStatement>(aOther);
  // The sizes are compared before the loop below indexes both lists in step. Order counts, so
  // DECLARE a, b differs from DECLARE b, a.
  if (!other || other->fDeclarations.size() != fDeclarations.size() ||
      !NodesEqual(fCursorQuery.get(), other->fCursorQuery.get()))
    return false;
  for (size_t i = 0; i < fDeclarations.size(); ++i)
    if (!fDeclarations[i]->IsEqual(*other->fDeclarations[i]))
      return false;
  return true;
}

void TqvSqlDECLAREStatement::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // Marks the current layout. The mark is negative because the oldest layout begins with the count
  // itself, which is never below zero, so the reader can tell them apart from the first number.
  aWriter.WriteInt32(-3);
  aWriter.WriteInt32(GetDeclarationCount());
  for (const auto& declaration : fDeclarations) {
    aWriter.WriteAnsiString(declaration->GetName());
    aWriter.WriteInt32(declaration->GetDataType());
    aWriter.WriteInt32(declaration->GetDecimals());
    aWriter.WriteInt32(declaration->GetSize());
    aWriter.WriteAnsiString(declaration->GetCharacterSet());
    aWriter.WriteAnsiString(declaration->GetCollation());
    aWriter.WriteInt32(declaration->GetLocale());
    aWriter.WriteInt32(declaration->GetCodePage());
    aWriter.WriteInt32(declaration->GetDefaultKindValue());
    // Default and query are optional, and both are written for each declaration, so variables and
    // cursors share one layout.
    aWriter.WriteOptionalNode(declaration->GetDefaultLiteral());
    aWriter.WriteOptionalNode(declaration->GetCursorQuery());
  }
}

// Three forms: the current one (mark -3) with a cursor query per
// declaration, the oldest (the count first) without any, and mark -2 with
// one cursor query for the last declared name after all declarations.
void TqvSqlDECLAREStatement::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fDeclarations.clear();
  fCursorQuery.reset();
  int32_t mark = aReader.ReadInt32();
  int32_t count = 0;
  if (mark >= 0) {
    // Each declaration read is bounds-checked, so a count beyond the
    // stream ends at its end.
    count = mark;
  } else if (mark == -2 || mark == -3) {
    // Unlike the oldest form, these layouts carry the count as a separate number after the mark.
    count = aReader.ReadCount(37);
  } else {
    TqvSqlPSMReader::RaiseIncompatible();
  }
  const bool queryPerDeclaration = mark == -3;
  std::u16string lastName;
  for (int32_t i = 0; i < count; ++i) {
    std::u16string name = aReader.ReadAnsiString();
    TqvFieldType type = FlowReadFieldType(aReader);
    int32_t decimals = aReader.ReadInt32();
    int32_t size = aReader.ReadInt32();
    std::u16string characterSet = aReader.ReadAnsiString();
    std::u16string collation = aReader.ReadAnsiString();
    int32_t locale = aReader.ReadInt32();
    int32_t codePage = aReader.ReadInt32();
    int32_t defaultKind = aReader.ReadInt32();
    TqvSqlOwned<TqvSqlLiteral> literal = aReader.ReadOptionalNodeAs<TqvSqlLiteral>(this);
    TqvSqlOwned<TqvSqlRootNode> query;
    // Only mark -3 has a query slot in each declaration. Reading one for the other forms would
    // consume bytes of the next declaration.
    if (queryPerDeclaration)
      query = aReader.ReadOptionalNodeAs<TqvSqlRootNode>(this);
    if (query) {
      // The stream can hold a statement of another class here, so it is tested and refused with an
      // exception before AddCursor asserts the same thing.
      if (!platform::Supports<IqvSqlSelect>(query.get()))
        RaiseInvalidCast();
      // AddCursor clones the query, so the node that was read can then become fCursorQuery. With
      // several cursors in one stream, the last one ends up there.
      AddCursor(name, *query);
      fCursorQuery = std::move(query);
      continue;
    }
    fDeclarations.push_back(std::make_unique<TqvSqlParmDef>(name, literal.release(), defaultKind, qvParamInOut, type,
                                                            size, decimals, characterSet, codePage, collation,
                                                            locale));
    // Needed for mark -2 alone, where the query that follows the list belongs to the last name
    // read.
    lastName = name;
  }
  // The other two forms end with the last declaration; reading on would eat into the next node.
  if (mark != -2)
    return;
  TqvSqlOwned<TqvSqlRootNode> query = aReader.ReadOptionalNodeAs<TqvSqlRootNode>(this);
  // Without a query the declarations are plain variables and stay as they were read.
  if (!query)
    return;
  // The test for an empty list protects the pop_back below, which is undefined on an empty vector.
  if (!platform::Supports<IqvSqlSelect>(query.get()) || fDeclarations.empty())
    RaiseInvalidCast();
  // The last declared name is the cursor.
  fDeclarations.pop_back();
  // Replaces the variable just removed. For the names a, b, c and a query, a and b remain
  // variables and c becomes the cursor, at the same position.
  AddCursor(lastName, *query);
  fCursorQuery = std::move(query);
}

std::u16string TqvSqlDECLAREStatement::ToString() const
{
  std::u16string text = u"DECLARE ";
  for (size_t i = 0; i < fDeclarations.size(); ++i) {
    if (i > 0)
      text += u", ";
    text += fDeclarations[i]->GetName();
  }
  return text;
}

void TqvSqlDECLAREStatement::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                         bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  // The statement's own query is visited, not the default literals or the query clones inside the
  // declarations.
  VisitChild(fCursorQuery.get(), aCallback, aUserData, aData, aIncludeQueries);
}

bool TqvSqlDECLAREStatement::ReferencesTable(std::u16string_view aTable)
{
  return fCursorQuery && fCursorQuery->ReferencesTable(aTable);
}

bool TqvSqlDECLAREStatement::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fCursorQuery && fCursorQuery->ReferencesColumn(aTable, aColumn);
}

bool TqvSqlDECLAREStatement::Simplify()
{
  return fCursorQuery && fCursorQuery->Simplify();
}

void TqvSqlDECLAREStatement::Unbind()
{
  if (fCursorQuery)
    fCursorQuery->Unbind();
}

// Node callback for SqlCollectDeclaredVariables: the user data is the name list being filled, and
// nodes other than DECLARE are passed over.
void SqlCollectDeclaredVariable(void* aUserData, TqvSqlNode* aNode, void*)
{
  if (!aNode->InheritsFrom(TqvSqlDECLAREStatement::ClassInfo))
    return;
  auto& names = *static_cast<TqvSqlLocalNames*>(aUserData);
  const auto& statement = static_cast<const TqvSqlDECLAREStatement&>(*aNode);
  for (int32_t i = 0; i < statement.GetDeclarationCount(); ++i) {
    TqvSqlParmDef* declaration = statement.GetDeclaration(i);
    // The declaration remains owned by its statement, so the list must not be used after that
    // statement has been changed or freed.
    AddFlowLocalName(names, declaration->GetName(), declaration);
  }
}

// Walks the whole tree under aRoot, queries included. The names come from the tree as it stands,
// so a DECLARE inside a branch that would not run is collected too.
void SqlCollectDeclaredVariables(TqvSqlNode& aRoot, TqvSqlLocalNames& aNames)
{
  aRoot.ForEachNode(SqlCollectDeclaredVariable, &aNames, nullptr, true);
}

// ---------------------------------------------------------------------------
// TqvSqlSETStatement

TqvSqlSETStatement::TqvSqlSETStatement(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

TqvSqlSETStatement::~TqvSqlSETStatement() = default;

void TqvSqlSETStatement::SetValueKind(uint8_t aKind)
{
  // An expression has to come through SetExpression; the two kinds accepted here carry none, which
  // is why the old expression is freed.
  platform::Assert(aKind == kValueNull || aKind == kValueDefault);
  fExpression.reset();
  fValueKind = aKind;
}

void TqvSqlSETStatement::SetExpression(TqvSqlCondExp* aExpression)
{
  // Takes ownership of the expression. The kind is set along with it, so kValueExpression implies
  // a non-null expression, and nullptr turns the statement into an assignment of NULL.
  fExpression.reset(aExpression);
  fValueKind = aExpression ? kValueExpression : kValueNull;
}

void TqvSqlSETStatement::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlSETStatement>(aSource);
  TqvSqlRootNode::Assign(aSource);
  fTarget = source.fTarget;
  fQualifier = source.fQualifier;
  fColumnTarget = source.fColumnTarget;
  fValueKind = source.fValueKind;
  // Cloned under this statement, so kind and expression stay in agreement after the copy.
  fExpression = CloneChild(source.fExpression);
}

bool TqvSqlSETStatement::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlSETStatement>(aOther);
  return other && platform::SameText(GetTargetName(), other->GetTargetName()) &&
         fColumnTarget == other->fColumnTarget && fValueKind == other->fValueKind &&
         NodesEqual(fExpression.get(), other->fExpression.get());
}

void TqvSqlSETStatement::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetTargetName());
  // The kind is stored beside the optional expression because a missing expression alone could
  // mean either NULL or DEFAULT.
  aWriter.WriteInt32(fValueKind);
  aWriter.WriteOptionalNode(fExpression.get());
  aWriter.WriteBoolean(fColumnTarget);
  aWriter.WriteAnsiString(GetQualifier());
}

void TqvSqlSETStatement::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fTarget.SetText(aReader.ReadAnsiString());
  int32_t kind = aReader.ReadInt32();
  // Checked as a 32-bit number before it is narrowed to a byte, since a value such as 256 would
  // wrap to 0. The kind is stored in the node only after the expression has been checked as well.
  if (kind < kValueNull || kind > kValueExpression)
    TqvSqlPSMReader::RaiseIncompatible();
  fExpression.reset();
  fExpression = aReader.ReadOptionalNodeAs<TqvSqlCondExp>(this);
  // An expression kind needs its expression.
  if (kind == kValueExpression && !fExpression)
    TqvSqlPSMReader::RaiseIncompatible();
  fValueKind = static_cast<uint8_t>(kind);
  fColumnTarget = aReader.ReadBoolean();
  fQualifier.SetText(aReader.ReadAnsiString());
}

std::u16string TqvSqlSETStatement::ToString() const
{
  std::u16string text = u"SET ";
  if (!fQualifier.IsEmpty())
    text += GetQualifier() + u".";
  text += GetTargetName();
  text += fExpression ? fExpression->ToString() : std::u16string(u" NULL");
  return text;
}

void TqvSqlSETStatement::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                     bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fExpression.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// Refuses a TIME expression for a TIMESTAMP variable. It reads fExpression without a test, so
// callers must have made sure that the value kind is an expression.
void TqvSqlSETStatement::CheckTimeToTimestamp(TqvSqlContext& aContext)
{
  IqvSqlVariableDefinition* definition = nullptr;
  // An unknown name or one without a definition is no error here; the check simply does not apply.
  // That lets Bind run it before the variable can be found, and Execute repeats it.
  if (!aContext.FindVariable(GetTargetName(), &definition) || !definition ||
      definition->GetDataType() != qvtDateTime)
    return;
  if (fExpression->GetDataType(&aContext) == qvtTime)
    RaiseFlowPSM(u"You cannot directly assign an expression of type TIME to a variable of type TIMESTAMP");
}

void TqvSqlSETStatement::Bind(bool aPrepareOnly, TqvSqlContext& aContext)
{
  // A column target is left out, since its name would be looked up among the variables. A
  // prepare-only pass skips the check and leaves it to Execute.
  if (!aPrepareOnly && fValueKind == kValueExpression && !fColumnTarget)
    CheckTimeToTimestamp(aContext);
}

TqvErrorCode TqvSqlSETStatement::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  std::u16string name = GetTargetName();
  // Stays null for a variable target, and the code below uses that to choose between the column
  // and the context.
  IqvSqlFieldProxy* column = nullptr;
  if (fColumnTarget) {
    // Tested before the column is resolved. The kValueDefault case below therefore handles
    // variables only and has no column branch.
    if (fValueKind == kValueDefault)
      RaiseFlowPSM(u"DEFAULT cannot be used in this context");
    platform::Assert(GetParent() != nullptr);
    // The search starts at the parent, because the columns that can be assigned belong to the
    // surrounding nodes and not to the SET statement.
    column = GetParent()->ResolveColumn(&aContext, false, GetQualifier(), name, fTarget.PositionText(), this, 0,
                                        nullptr, false);
    if (!column)
      RaiseFlowPSM(u"Cannot bind field in " + ToString());
  }
  switch (fValueKind) {
    case kValueNull:
      if (column)
        column->SetNull();
      else
        aContext.SetValue(name, platform::Variant::Null(), nullptr);
      break;
    case kValueDefault:
      // The context works out the default from the name alone; this node knows nothing of the
      // declaration.
      aContext.SetDefaultValue(name);
      break;
    default: {
      // Runs before the expression is evaluated, so a refused assignment leaves the variable
      // unchanged and has no side effects from the expression.
      if (!column)
        CheckTimeToTimestamp(aContext);
      platform::Variant value;
      // The value is computed completely before the target is written, so SET x = x + 1 with x at
      // 4 reads 4 and then stores 5.
      fExpression->GetValue(aContext, value);
      if (column)
        column->SetValue(value);
      else
        aContext.SetValue(name, value, nullptr);
      break;
    }
  }
  return 0;
}

bool TqvSqlSETStatement::ReferencesTable(std::u16string_view aTable)
{
  return fExpression && fExpression->ReferencesTable(aTable);
}

bool TqvSqlSETStatement::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fExpression && fExpression->ReferencesColumn(aTable, aColumn);
}

bool TqvSqlSETStatement::Simplify()
{
  return fExpression && fExpression->Rewrite();
}

void TqvSqlSETStatement::Unbind()
{
  if (fExpression)
    fExpression->Unprepare();
}

// ---------------------------------------------------------------------------
// TqvPSMSqlStatementBlock, TqvSqlWHILE, TqvSqlREPEAT

TqvPSMSqlStatementBlock::TqvPSMSqlStatementBlock(TqvSqlNode* aParent) : TqvSqlStatementBlock(aParent) {}

TqvPSMSqlStatementBlock::~TqvPSMSqlStatementBlock() = default;

void TqvPSMSqlStatementBlock::SetCondition(TqvSqlCondExp* aCondition)
{
  // Takes ownership and frees the condition held before.
  fCondition.reset(aCondition);
}

void TqvPSMSqlStatementBlock::SetBody(TqvSqlStatementBlock* aBody)
{
  fBody.reset(aBody);
}

bool TqvPSMSqlStatementBlock::ConditionTrue(TqvSqlContext& aContext)
{
  // A loop without a condition answers false: WHILE then never runs its body, while REPEAT would
  // go on until a code, a jump or the time-out ends it.
  return IsTrue(fCondition.get(), aContext);
}

void TqvPSMSqlStatementBlock::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvPSMSqlStatementBlock>(aSource);
  TqvSqlRootNode::Assign(aSource);
  fCondition = CloneChild(source.fCondition);
  fBody = CloneChild(source.fBody);
}

bool TqvPSMSqlStatementBlock::IsEqual(const TqvSqlNode& aOther) const
{
  // WHILE and REPEAT share this method, so the exact class is compared; the same condition and
  // body in the other kind of loop are not equal.
  if (&aOther.ClassType() != &ClassType())
    return false;
  const auto& other = static_cast<const TqvPSMSqlStatementBlock&>(aOther);
  return NodesEqual(fCondition.get(), other.fCondition.get()) && NodesEqual(fBody.get(), other.fBody.get());
}

void TqvPSMSqlStatementBlock::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // Both parts are mandatory in the stream and are written without a presence flag, so an
  // incomplete loop must not get this far.
  platform::Assert(fCondition && fBody);
  aWriter.WriteNode(*fCondition);
  aWriter.WriteNode(*fBody);
}

void TqvPSMSqlStatementBlock::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // The old parts are freed before anything is read, so a failing read cannot leave an old body
  // beside a new condition.
  fCondition.reset();
  fBody.reset();
  fCondition = aReader.ReadNodeAs<TqvSqlCondExp>(this);
  fBody = aReader.ReadNodeAs<TqvSqlStatementBlock>(this);
}

void TqvPSMSqlStatementBlock::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                          bool aIncludeQueries)
{
  // The loop node itself is reported before its condition and body, so a callback sees an outer
  // loop ahead of the statements in it.
  aCallback(aUserData, this, aData);
  VisitChild(fCondition.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fBody.get(), aCallback, aUserData, aData, aIncludeQueries);
}

void TqvPSMSqlStatementBlock::Bind(bool aPrepareOnly, TqvSqlContext& aContext)
{
  if (fBody)
    fBody->Bind(aPrepareOnly, aContext);
}

bool TqvPSMSqlStatementBlock::ReferencesTable(std::u16string_view aTable)
{
  return fBody && fBody->ReferencesTable(aTable);
}

bool TqvPSMSqlStatementBlock::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fBody && fBody->ReferencesColumn(aTable, aColumn);
}

void TqvPSMSqlStatementBlock::Unbind()
{
  // Conditions are released through Unprepare and statement blocks through Unbind; either part may
  // be absent.
  if (fCondition)
    fCondition->Unprepare();
  if (fBody)
    fBody->Unbind();
}

std::u16string TqvSqlWHILE::ToString() const
{
  return u"WHILE " + (fCondition ? fCondition->ToString() : std::u16string()) + u" DO " +
         (fBody ? fBody->ToString() : std::u16string()) + u" END WHILE";
}

// Each round runs the body in a loop scope of its own. The loop ends when
// the condition is not true, when the body answers a code, or when LEAVE
// or RETURN terminated the loop scope; ITERATE only moves the scope to its
// end, so the condition is asked again. Every round checks the time-out, so
// a loop that never ends still stops at the batch's deadline.
TqvErrorCode TqvSqlWHILE::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  platform::Assert(fBody != nullptr);
  TqvErrorCode result = 0;
  // The condition is asked outside the loop scope, which is pushed afresh for each round and
  // popped before the next test. With a counter starting at 0 and the condition n < 2, the body
  // runs for 0 and 1, and the third test ends the loop.
  while (ConditionTrue(aContext)) {
    TimeoutCheck();
    TScopeGuard scope(aContext, qvScopeLoopBody);
    result = fBody->Execute(aContext, aResult);
    // The terminated mark belongs to the scope pushed above, so it has to be read here, before the
    // guard pops that scope at the end of the round.
    if (result != 0 || aContext.IsScopeTerminated())
      break;
  }
  return result;
}

bool TqvSqlWHILE::Simplify()
{
  return fCondition && fCondition->Rewrite();
}

std::u16string TqvSqlREPEAT::ToString() const
{
  return u" REPEAT" + (fBody ? fBody->ToString() : std::u16string()) + u" UNTIL " +
         (fCondition ? fCondition->ToString() : std::u16string()) + u" END REPEAT";
}

// The body runs first; the UNTIL condition ends the loop only when true
// (false and unknown repeat). A code or a terminated loop scope ends it
// without asking the condition.
TqvErrorCode TqvSqlREPEAT::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  platform::Assert(fBody != nullptr);
  TqvErrorCode result = 0;
  bool first = true;
  for (;;) {
    // Placed before the body, so the first round is checked too, even though no condition has been
    // asked yet.
    TimeoutCheck();
    {
      TScopeGuard scope(aContext, qvScopeLoopBody);
      // The cursor of the previous round is not this round's result.
      if (!first)
        aResult.ReleaseCursor();
      first = false;
      result = fBody->Execute(aContext, aResult);
      // Leaves the endless loop from inside the inner block; the guard pops the scope on the way
      // out.
      if (result != 0 || aContext.IsScopeTerminated())
        break;
    }
    // The inner block has ended by now, so the condition is evaluated in the scope around the loop
    // and not in that of the body.
    if (ConditionTrue(aContext))
      break;
  }
  return result;
}

bool TqvSqlREPEAT::Simplify()
{
  // Returns as soon as the condition was rewritten, leaving the body for a later call. False means
  // that neither part changed.
  if (fCondition && fCondition->Rewrite())
    return true;
  return fBody && fBody->Simplify();
}

// ---------------------------------------------------------------------------
// TqvSqlElseIfBlock, TqvSqlIfStatement

TqvSqlElseIfBlock::TqvSqlElseIfBlock(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

TqvSqlElseIfBlock::~TqvSqlElseIfBlock() = default;

void TqvSqlElseIfBlock::SetCondition(TqvSqlCondExp* aCondition)
{
  fCondition.reset(aCondition);
}

void TqvSqlElseIfBlock::SetBlock(TqvSqlStatementBlock* aBlock)
{
  fBlock.reset(aBlock);
}

void TqvSqlElseIfBlock::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlElseIfBlock>(aSource);
  // Both parts are cloned under this branch, so it shares no node with the source.
  fCondition = CloneChild(source.fCondition);
  fBlock = CloneChild(source.fBlock);
}

bool TqvSqlElseIfBlock::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlElseIfBlock>(aOther);
  return other && NodesEqual(fCondition.get(), other->fCondition.get()) &&
         NodesEqual(fBlock.get(), other->fBlock.get());
}

void TqvSqlElseIfBlock::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // A branch is stored only when complete, unlike the THEN and ELSE blocks of the IF statement,
  // which are optional in the stream.
  platform::Assert(fCondition && fBlock);
  aWriter.WriteNode(*fCondition);
  aWriter.WriteNode(*fBlock);
}

void TqvSqlElseIfBlock::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fCondition.reset();
  fBlock.reset();
  fCondition = aReader.ReadNodeAs<TqvSqlCondExp>(this);
  fBlock = aReader.ReadNodeAs<TqvSqlStatementBlock>(this);
}

std::u16string TqvSqlElseIfBlock::ToString() const
{
  // Begins with a blank because TqvSqlIfStatement::ToString appends the branches directly to the
  // text before them.
  return u" ELSEIF " + (fCondition ? fCondition->ToString() : std::u16string()) + u" THEN " +
         (fBlock ? fBlock->ToString() : std::u16string());
}

void TqvSqlElseIfBlock::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                    bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fCondition.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fBlock.get(), aCallback, aUserData, aData, aIncludeQueries);
}

TqvSqlIfStatement::TqvSqlIfStatement(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

TqvSqlIfStatement::~TqvSqlIfStatement() = default;

void TqvSqlIfStatement::SetCondition(TqvSqlCondExp* aCondition)
{
  fCondition.reset(aCondition);
}

void TqvSqlIfStatement::SetThenBlock(TqvSqlStatementBlock* aBlock)
{
  fThen.reset(aBlock);
}

void TqvSqlIfStatement::SetElseBlock(TqvSqlStatementBlock* aBlock)
{
  fElse.reset(aBlock);
}

// Adds an ELSEIF after those already present; their order is the order in which Execute tries
// them. Takes ownership of both arguments.
void TqvSqlIfStatement::AddElseIf(TqvSqlCondExp* aCondition, TqvSqlStatementBlock* aBlock)
{
  // Held from the first line on, so the originals are freed when the method ends, whether the
  // cloning succeeds or throws.
  TqvSqlOwned<TqvSqlCondExp> condition(aCondition);
  TqvSqlOwned<TqvSqlStatementBlock> block(aBlock);
  // The parts move under the branch: a copy made under it, the originals
  // freed (nodes cannot change their parent).
  TqvSqlOwned<TqvSqlElseIfBlock> branch(platform::Create<TqvSqlElseIfBlock>(this));
  if (condition)
    branch->SetCondition(static_cast<TqvSqlCondExp*>(condition->Clone(branch.get()).release()));
  if (block)
    branch->SetBlock(static_cast<TqvSqlStatementBlock*>(block->Clone(branch.get()).release()));
  fElseIfs.push_back(std::move(branch));
}

TqvSqlElseIfBlock* TqvSqlIfStatement::GetElseIf(int32_t aIndex) const
{
  // With two ELSEIF branches, indexes 0 and 1 are valid; anything else raises the list error
  // instead of reading past the vector.
  if (aIndex < 0 || aIndex >= GetElseIfCount())
    throw platform::EListError(platform::Format(u"List index out of bounds (%d)", {aIndex}));
  return fElseIfs[aIndex].get();
}

void TqvSqlIfStatement::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlIfStatement>(aSource);
  TqvSqlRootNode::Assign(aSource);
  fCondition = CloneChild(source.fCondition);
  fThen = CloneChild(source.fThen);
  fElse = CloneChild(source.fElse);
  // Without this, assigning to a statement that already has branches would append the source's
  // branches to them.
  fElseIfs.clear();
  for (const auto& branch : source.fElseIfs)
    fElseIfs.push_back(CloneChild(branch));
}

bool TqvSqlIfStatement::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlIfStatement>(aOther);
  // The number of branches is compared last but still before the loop, which indexes both lists
  // with one counter.
  if (!other || !NodesEqual(fCondition.get(), other->fCondition.get()) ||
      !NodesEqual(fThen.get(), other->fThen.get()) || !NodesEqual(fElse.get(), other->fElse.get()) ||
      fElseIfs.size() != other->fElseIfs.size())
    return false;
  for (size_t i = 0; i < fElseIfs.size(); ++i)
    if (!fElseIfs[i]->IsEqual(*other->fElseIfs[i]))
      return false;
  return true;
}

void TqvSqlIfStatement::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  platform::Assert(fCondition != nullptr);
  aWriter.WriteNode(*fCondition);
  // THEN and ELSE are optional nodes, so an absent block is recorded as such and loads as nullptr
  // again.
  aWriter.WriteOptionalNode(fThen.get());
  aWriter.WriteOptionalNode(fElse.get());
  // The count goes ahead of the branches because the reader has no other sign of where the list
  // ends.
  aWriter.WriteInt32(GetElseIfCount());
  for (const auto& branch : fElseIfs)
    aWriter.WriteNode(*branch);
}

void TqvSqlIfStatement::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // All old parts are cleared before the first read, so a statement that fails to load holds no
  // mixture of old and new branches.
  fCondition.reset();
  fThen.reset();
  fElse.reset();
  fElseIfs.clear();
  fCondition = aReader.ReadNodeAs<TqvSqlCondExp>(this);
  fThen = aReader.ReadOptionalNodeAs<TqvSqlStatementBlock>(this);
  fElse = aReader.ReadOptionalNodeAs<TqvSqlStatementBlock>(this);
  // A branch holds at least two nodes of at least 6 bytes each.
  int32_t count = aReader.ReadCount(12);
  for (int32_t i = 0; i < count; ++i)
    fElseIfs.push_back(aReader.ReadNodeAs<TqvSqlElseIfBlock>(this));
}

std::u16string TqvSqlIfStatement::ToString() const
{
  std::u16string text = u"IF " + (fCondition ? fCondition->ToString() : std::u16string()) + u" THEN " +
                        (fThen ? fThen->ToString() : std::u16string());
  for (const auto& branch : fElseIfs)
    text += branch->ToString();
  if (fElse)
    text += u" ELSE " + fElse->ToString();
  return text + u" END IF";
}

void TqvSqlIfStatement::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                    bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fCondition.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fThen.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fElse.get(), aCallback, aUserData, aData, aIncludeQueries);
  for (const auto& branch : fElseIfs) {
    // The condition and block are visited directly, so the callback never receives the
    // TqvSqlElseIfBlock node itself. The ELSE block has already been visited by then, although it
    // stands last in the text.
    VisitChild(branch->GetCondition(), aCallback, aUserData, aData, aIncludeQueries);
    VisitChild(branch->GetBlock(), aCallback, aUserData, aData, aIncludeQueries);
  }
}

void TqvSqlIfStatement::Bind(bool aPrepareOnly, TqvSqlContext& aContext)
{
  if (fThen)
    fThen->Bind(aPrepareOnly, aContext);
  if (fElse)
    fElse->Bind(aPrepareOnly, aContext);
  // Branches are bound whether or not they will run, since the conditions are not evaluated until
  // Execute.
  for (const auto& branch : fElseIfs)
    if (branch->GetBlock())
      branch->GetBlock()->Bind(aPrepareOnly, aContext);
}

// Runs at most one block: the first whose condition is true, in the order IF, ELSEIF, ELSE.
// Conditions after the chosen one are not evaluated, so their side effects do not happen.
TqvErrorCode TqvSqlIfStatement::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  // Unknown is not true, so IF x = 1 with x NULL falls through to the ELSEIF branches and then to
  // ELSE.
  if (IsTrue(fCondition.get(), aContext))
    return RunBranch(fThen.get(), aContext, aResult);
  for (const auto& branch : fElseIfs)
    if (IsTrue(branch->GetCondition(), aContext))
      return RunBranch(branch->GetBlock(), aContext, aResult);
  if (fElse)
    return RunBranch(fElse.get(), aContext, aResult);
  // No condition was true and there is no ELSE, which is a normal outcome and not an error.
  return 0;
}

bool TqvSqlIfStatement::ReferencesTable(std::u16string_view aTable)
{
  if ((fCondition && fCondition->ReferencesTable(aTable)) || (fThen && fThen->ReferencesTable(aTable)))
    return true;
  // Conditions count as well as blocks, so a table used only in a subquery of an ELSEIF condition
  // is still found.
  for (const auto& branch : fElseIfs)
    if ((branch->GetCondition() && branch->GetCondition()->ReferencesTable(aTable)) ||
        (branch->GetBlock() && branch->GetBlock()->ReferencesTable(aTable)))
      return true;
  return fElse && fElse->ReferencesTable(aTable);
}

bool TqvSqlIfStatement::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  if ((fCondition && fCondition->ReferencesColumn(aTable, aColumn)) ||
      (fThen && fThen->ReferencesColumn(aTable, aColumn)))
    return true;
  for (const auto& branch : fElseIfs)
    if ((branch->GetCondition() && branch->GetCondition()->ReferencesColumn(aTable, aColumn)) ||
        (branch->GetBlock() && branch->GetBlock()->ReferencesColumn(aTable, aColumn)))
      return true;
  return fElse && fElse->ReferencesColumn(aTable, aColumn);
}

bool TqvSqlIfStatement::Simplify()
{
  if (fCondition && fCondition->Rewrite())
    return true;
  if (fThen && fThen->Simplify())
    return true;
  return fElse && fElse->Simplify();
}

void TqvSqlIfStatement::Unbind()
{
  if (fCondition)
    fCondition->Unprepare();
  if (fThen)
    fThen->Unbind();
  if (fElse)
    fElse->Unbind();
  // The branches are reached here because they are not root statements and have no Unbind in this
  // code.
  for (const auto& branch : fElseIfs) {
    if (branch->GetCondition())
      branch->GetCondition()->Unprepare();
    if (branch->GetBlock())
      branch->GetBlock()->Unbind();
  }
}

// ---------------------------------------------------------------------------
// LEAVE, ITERATE

bool TqvSqlBreakStatement::IsEqual(const TqvSqlNode& aOther) const
{
  // The statement has no fields of its own, so two of them are equal as soon as the other node
  // qualifies as the same class.
  return EqualCandidate<TqvSqlBreakStatement>(aOther) != nullptr;
}

void TqvSqlBreakStatement::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool)
{
  aCallback(aUserData, this, aData);
}

TqvErrorCode TqvSqlBreakStatement::Execute(TqvSqlContext& aContext, TqvSqlExecResult&)
{
  // Tests merely that some scope exists, not that it belongs to a loop; finding the loop is left
  // to BreakLoop.
  if (!aContext.HasScope())
    throw EqvInternalSQLException(u"BREAK may not appear outside loops");
  aContext.BreakLoop();
  // Answers 0 because leaving a loop is no error. The enclosing loop learns of it through
  // IsScopeTerminated, not through the code.
  return 0;
}

bool TqvSqlContinueStatement::IsEqual(const TqvSqlNode& aOther) const
{
  return EqualCandidate<TqvSqlContinueStatement>(aOther) != nullptr;
}

void TqvSqlContinueStatement::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool)
{
  aCallback(aUserData, this, aData);
}

TqvErrorCode TqvSqlContinueStatement::Execute(TqvSqlContext& aContext, TqvSqlExecResult&)
{
  if (!aContext.HasScope())
    throw EqvInternalSQLException(u"CONTINUE may not appear outside loops");
  // Differs from LEAVE in this call alone: the round ends, but the loop scope does not count as
  // terminated, so the loop goes on to its next test.
  aContext.ContinueLoop();
  return 0;
}

// ---------------------------------------------------------------------------
// TqvSqlRETURN

TqvSqlRETURN::TqvSqlRETURN(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

TqvSqlRETURN::~TqvSqlRETURN() = default;

void TqvSqlRETURN::SetValue(TqvSqlCondExp* aValue)
{
  // A RETURN holds a value or a table, never both, so setting one frees the other. Passing nullptr
  // leaves a RETURN without a result.
  fTable.reset();
  fValue.reset(aValue);
}

void TqvSqlRETURN::SetTable(TqvSqlRootNode* aTable)
{
  TqvSqlOwned<TqvSqlRootNode> table(aTable);
  // The assertion comes before fValue is freed, so a node that is no query is refused while the
  // statement still has its old value.
  platform::Assert(!table || platform::Supports<IqvSqlSelect>(table.get()) != nullptr);
  fValue.reset();
  fTable = std::move(table);
}

void TqvSqlRETURN::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlRETURN>(aSource);
  TqvSqlRootNode::Assign(aSource);
  fValue = CloneChild(source.fValue);
  fTable = CloneChild(source.fTable);
}

bool TqvSqlRETURN::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlRETURN>(aOther);
  return other && NodesEqual(fValue.get(), other->fValue.get()) && NodesEqual(fTable.get(), other->fTable.get());
}

void TqvSqlRETURN::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  if (fValue) {
    // The leading number tells the reader what follows: 0 a value, 1 a table query, 2 nothing.
    // LoadFromPSM depends on these numbers, so they must not be renumbered.
    aWriter.WriteInt32(0);
    aWriter.WriteNode(*fValue);
  } else if (fTable) {
    aWriter.WriteInt32(1);
    aWriter.WriteNode(*fTable);
  } else {
    aWriter.WriteInt32(2);
  }
}

void TqvSqlRETURN::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fValue.reset();
  fTable.reset();
  switch (aReader.ReadInt32()) {
    case 0:
      fValue = aReader.ReadNodeAs<TqvSqlCondExp>(this);
      break;
    case 1: {
      TqvSqlOwned<TqvSqlRootNode> table = aReader.ReadNodeAs<TqvSqlRootNode>(this);
      // A statement that is not a query raises an invalid cast; the local owner frees it, and
      // fTable stays empty.
      if (!platform::Supports<IqvSqlSelect>(table.get()))
        RaiseInvalidCast();
      fTable = std::move(table);
      break;
    }
    case 2:
      // A RETURN without a result: both parts were cleared above and stay that way.
      break;
    default:
      TqvSqlPSMReader::RaiseIncompatible();
  }
}

std::u16string TqvSqlRETURN::ToString() const
{
  std::u16string text = u" RETURN ";
  if (fValue)
    text += fValue->ToString();
  else if (fTable)
    text += fTable->ToString();
  return text;
}

void TqvSqlRETURN::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  // At most one of the two is set, so one of these calls is made with nullptr.
  VisitChild(fValue.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fTable.get(), aCallback, aUserData, aData, aIncludeQueries);
}

void TqvSqlRETURN::Bind(bool, TqvSqlContext&)
{
  RaiseNotImplemented(u"TqvSqlRETURN.Bind");
}

TqvErrorCode TqvSqlRETURN::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  // A RETURN may not leave a TRY block of its routine, and only functions
  // return.
  for (TqvSqlNode* node = GetParent(); node && !IsRoutineDefinition(node); node = node->GetParent())
    if (auto* tryBlock = dynamic_cast<IqvSqlTryBlock*>(node); tryBlock && tryBlock->IsTryBlock())
      RaiseFlowPSM(u"Calling RETURN from within a TRY..CATCH..END block is not supported");
  // A second walk finds the nearest function or procedure. Definitions of other kinds are passed
  // over, and a RETURN with neither around it goes on to the scope test below.
  for (TqvSqlNode* node = GetParent(); node; node = node->GetParent()) {
    TqvSqlRoutineKind routine = RoutineDefinedBy(node);
    if (routine == TqvSqlRoutineKind::Function)
      break;
    if (routine == TqvSqlRoutineKind::Procedure)
      throw EqvInternalSQLException(u"Calling RETURN from a procedure is not allowed");
  }
  {
    // The braces limit type evaluation to computing the result; the flag is off again before the
    // scopes are ended.
    TTypeEvaluationGuard typeEvaluation(aContext);
    if (fValue) {
      platform::Variant value;
      fValue->GetValue(aContext, value);
      // A scalar result travels as a variable under a reserved name in the context, while a table
      // result goes into aResult through the query's Execute.
      aContext.SetValue(qvSqlResultVariable, value, nullptr);
    } else if (fTable) {
      TqvErrorCode code = fTable->Execute(aContext, aResult);
      // A failed query hands its code up without marking the routine as returned; the non-zero
      // code itself makes the enclosing loops stop.
      if (code != 0)
        return code;
    }
  }
  if (!aContext.HasScope())
    throw EqvInternalSQLException(u"RETURN may not appear outside loops");
  // Comes last, once the result is stored. Enclosing loops then find their scope terminated and
  // stop, although this method answers 0.
  aContext.ReturnFromRoutine();
  return 0;
}

bool TqvSqlRETURN::ReferencesTable(std::u16string_view aTable)
{
  return (fValue && fValue->ReferencesTable(aTable)) || (fTable && fTable->ReferencesTable(aTable));
}

bool TqvSqlRETURN::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return (fValue && fValue->ReferencesColumn(aTable, aColumn)) ||
         (fTable && fTable->ReferencesColumn(aTable, aColumn));
}

void TqvSqlRETURN::Unbind()
{
  if (fValue)
    fValue->Unprepare();
  if (fTable)
    fTable->Unbind();
}

// ---------------------------------------------------------------------------

void qvsqlPSMFlowInitialize()
{
  // Covers the concrete node classes only, TqvSqlElseIfBlock included, since LoadFromPSM of the IF
  // statement reads its branches as nodes from the stream.
  RegisterSqlNodeClass(TqvSqlDECLAREStatement::ClassInfo);
  RegisterSqlNodeClass(TqvSqlSETStatement::ClassInfo);
  RegisterSqlNodeClass(TqvSqlWHILE::ClassInfo);
  RegisterSqlNodeClass(TqvSqlREPEAT::ClassInfo);
  RegisterSqlNodeClass(TqvSqlElseIfBlock::ClassInfo);
  RegisterSqlNodeClass(TqvSqlIfStatement::ClassInfo);
  RegisterSqlNodeClass(TqvSqlBreakStatement::ClassInfo);
  RegisterSqlNodeClass(TqvSqlContinueStatement::ClassInfo);
  RegisterSqlNodeClass(TqvSqlRETURN::ClassInfo);
}

}  // namespace quill
