// The builders of the routine and procedural grammar and of aliases,
// assemblies and the DROPs of routines and triggers, through the real
// grammar and parser. Each table row gives the text, the tree as a
// structural walk describes it (expressions in their own text form), and
// for routine definitions the stored source text. Queries come from fake
// builders: a fake SELECT that keeps the text it stands for, and a fake
// all-columns wrapper for RETURN's tables.
#include "engine/sql/front/qvSQLParseRoutines.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/sql/ddl/qvsqlDataDefAlias.h"
#include "engine/sql/ddl/qvsqlDataDefView.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLParseBuilders.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlSelectionList.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/query/qvsqlTableRef.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "tests/engine/sql/fakes/SqlFakes.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill {
namespace qvSQLParseRoutines_test {
namespace {

// Google Test prints and compares narrow strings here, so the UTF-16 names and texts of the nodes
// pass through this conversion before they enter a walk.
std::string U8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

// The enumeration value is used directly as the row index of qvFieldTypeNames, and column 0 of
// that row is the name the expected walks spell out, such as qvtInt32 or qvtNullString. A change
// to that table's order or first column changes the walks of parameters, results and declarations.
std::string TypeName(TqvFieldType aType)
{
  return U8(qvFieldTypeNames[static_cast<int32_t>(aType)][0]);
}

// An empty qualifier drops the dot as well, so "db" and "f" give "db.f" while "" and "f" give "f".
std::string Qualified(const std::u16string& aQualifier, const std::u16string& aName)
{
  return (aQualifier.empty() ? "" : U8(aQualifier) + ".") + U8(aName);
}

// The node's text form, its runs of blanks made one and trimmed.
std::string Text(const TqvSqlNode* aNode)
{
  // A missing expression becomes "-" instead of an empty string, so its absence stays visible in
  // the walk: FETCH without a position reads "FETCH 0 - FROM c".
  if (!aNode)
    return "-";
  std::string text;
  // A blank is copied only when something other than a blank stands before it, which drops leading
  // blanks and shrinks runs: "a +  1" becomes "a + 1". Only the space character counts; line
  // breaks and tabs pass through unchanged.
  for (char c : U8(aNode->ToString())) {
    if (c == ' ' && (text.empty() || text.back() == ' '))
      continue;
    text += c;
  }
  // The loop leaves at most one blank at the end, so removing a single character is enough.
  if (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
}

// ---------------------------------------------------------------------------
// The structural walk

std::string Walk(const TqvSqlNode* aNode);

// Each parameter is written as name:type/size/mode. "OUT x INT" gives "x:qvtInt32/0/1" and "INOUT
// z VARCHAR(5)" gives "z:qvtNullString/5/2"; a parameter without a mode keyword has mode 0. The
// comma depends on whether text is still empty, which works because an entry contributes at least
// its colon and slashes.
std::string Params(const std::vector<const TqvSqlParmDef*>& aParams)
{
  std::string text;
  for (const TqvSqlParmDef* p : aParams) {
    text += (text.empty() ? "" : ",") + U8(p->GetName()) + ":" + TypeName(p->GetDataType()) + "/" +
            std::to_string(p->GetSize()) + "/" + std::to_string(p->GetMode());
    // The collation is added only when one was given, so the expected walks of plain parameters
    // need not mention it.
    if (!p->GetCollation().empty())
      text += " COLLATE " + U8(p->GetCollation());
  }
  return text;
}

// A template lets functions and procedures share this code through their GetParamCount and
// GetParam. The returned pointers are borrowed from the routine and must not be used after its
// batch is released.
template <class T>
std::vector<const TqvSqlParmDef*> ParamsOf(const T& aRoutine)
{
  std::vector<const TqvSqlParmDef*> params;
  for (int32_t i = 0; i < aRoutine.GetParamCount(); ++i)
    params.push_back(aRoutine.GetParam(i));
  return params;
}

// An empty text adds nothing, so the walk cannot tell an empty description from a missing one.
std::string Description(const std::u16string& aText)
{
  return aText.empty() ? "" : " DESC '" + U8(aText) + "'";
}

// Calls back into Walk for each statement, so nested blocks appear as nested braces, as in
// "{ATOMIC LEAVE; ITERATE}". The "; " stands between statements only; a block that lost or gained
// one shows it in the string.
std::string WalkBlock(const TqvSqlStatementBlock* aBlock)
{
  std::string text = aBlock->GetAtomic() ? "{ATOMIC " : "{";
  for (int32_t i = 0; i < aBlock->GetStatementCount(); ++i)
    text += (i ? "; " : "") + Walk(aBlock->GetStatement(i));
  return text + "}";
}

// Tries the node classes one after another and returns at the first dynamic_cast that succeeds, so
// a class derived from another one tested here has to be tested before its base. Child statements
// and queries go through Walk again, expressions through Text. To cover a new statement, add a
// branch whose string shows the parts its builder sets; otherwise it falls through to the "?" form
// at the end.
std::string Walk(const TqvSqlNode* aNode)
{
  // A null child is a valid input: the expected "CATCH TRUE -" stands for a CATCH that has no
  // statements.
  if (!aNode)
    return "-";
  if (auto* f = dynamic_cast<const TqvSqlCREATEFUNC*>(aNode)) {
    std::string text = "FUNCTION " + Qualified(f->GetSchemaName(), f->GetName()) + "(" + Params(ParamsOf(*f)) + ")";
    // A function that returns a table has no scalar result to show, so the word TABLE takes the
    // place of type and size.
    text += f->GetReturnsTableFlag() ? " TABLE"
                                     : " " + TypeName(f->GetResultDataType()) + "/" + std::to_string(f->GetResultSize());
    // The digits are null call, data access, CLR and deterministic, in that order. A definition
    // without characteristics gives [0100]. CALLED ON NULL INPUT, MODIFIES SQL DATA, LANGUAGE CLR
    // and NOT DETERMINISTIC give [2310].
    text += " [" + std::to_string(f->GetNullCall()) + std::to_string(f->GetDataAccess()) +
            std::to_string(f->GetClr()) + std::to_string(f->GetDeterministic()) + "]" +
            Description(f->GetDescription());
    // The body is shown in one of three forms, checked in this order: a block, a returned
    // expression, a returned query. If a builder set two of them, the walk would show the first.
    if (f->GetBlock())
      return text + " " + Walk(f->GetBlock());
    if (f->GetReturnExpression())
      return text + " RETURN " + Text(f->GetReturnExpression());
    if (f->GetReturnQuery())
      return text + " QUERY " + Walk(f->GetReturnQuery());
    // An EXTERNAL NAME function reaches this point, as it has no body in the tree.
    return text + " -";
  }
  // Procedures print three digits, without the deterministic one that functions have, so "[010]"
  // here corresponds to the first three of a function's "[0100]". The block is walked even when
  // null, which would show as "-".
  if (auto* p = dynamic_cast<const TqvSqlCREATEPROC*>(aNode))
    return "PROCEDURE " + Qualified(p->GetSchemaName(), p->GetProcName()) + "(" + Params(ParamsOf(*p)) + ") [" +
           std::to_string(p->GetNullCall()) + std::to_string(p->GetDataAccess()) + std::to_string(p->GetClr()) +
           "]" + Description(p->GetDescription()) + " " + Walk(p->GetBlock());
  // Timing is 0 for BEFORE and 1 for AFTER. Events add up as bits: INSERT 1, UPDATE 2 and DELETE
  // 4, so "INSERT, UPDATE" reads 3 and "DELETE, UPDATE" reads 6.
  if (auto* t = dynamic_cast<const TqvSqlCREATETRIGGER*>(aNode)) {
    std::string text = "TRIGGER " + Qualified(t->GetSchemaName(), t->GetTriggerName()) + " timing " +
                       std::to_string(t->GetTiming()) + " events " + std::to_string(t->GetEvents());
    // The UPDATE OF names are held in the same item class as the column list of an INSERT, which
    // the unchecked static_cast relies on. When OF is given twice, the expected walk holds the
    // later list alone: "UPDATE OF a, UPDATE OF c" shows "OF c".
    if (TqvSqlNodeList* columns = t->GetUpdateColumns()) {
      text += " OF";
      for (int32_t i = 0; i < columns->GetCount(); ++i)
        text += " " + U8(static_cast<TqvSqlInsertItem*>(columns->GetItem(i))->GetColumnName());
    }
    text += " ON " + U8(t->GetTableName());
    // OLD is written before NEW whatever their order in the text, and each has one slot. "OLD ROW
    // AS o NEW n OLD p" therefore walks as "OLD=p NEW=n", the later OLD having replaced the first.
    if (!t->GetOldAlias().empty())
      text += " OLD=" + U8(t->GetOldAlias());
    if (!t->GetNewAlias().empty())
      text += " NEW=" + U8(t->GetNewAlias());
    text += Description(t->GetDescription());
    if (t->GetWhenCondition())
      text += " WHEN " + Text(t->GetWhenCondition());
    return text + " " + Walk(t->GetBlock());
  }
  // Kind is 0 for DROP ROUTINE, 1 for PROCEDURE and 2 for FUNCTION. Restrict is 1 both when
  // RESTRICT is written and when nothing is; NORESTRICT makes it 0.
  if (auto* d = dynamic_cast<const TqvSqlDROPROUTINE*>(aNode))
    return "DROPROUTINE kind " + std::to_string(d->GetKind()) + " " +
           Qualified(d->GetSchemaName(), d->GetRoutineName()) + (d->GetIfExists() ? " IF EXISTS" : "") +
           " restrict " + std::to_string(d->GetRestrict());
  if (auto* d = dynamic_cast<const TqvSqlDROPTRIGGER*>(aNode))
    return "DROPTRIGGER " + Qualified(d->GetSchemaName(), d->GetTriggerName()) + (d->GetIfExists() ? " IF EXISTS" : "");
  // The kind is quoted because it may be empty: CREATE ASSEMBLY without SCRIPT or NET walks as
  // kind ''.
  if (auto* a = dynamic_cast<const TqvsqlCREATEASSEMBLY*>(aNode))
    return "ASSEMBLY kind '" + U8(a->GetAssemblyKind()) + "' " + U8(a->GetAssemblyName()) + " file " +
           U8(a->GetFileName());
  if (auto* a = dynamic_cast<const TqvsqlDROPASSEMBLY*>(aNode))
    return "DROPASSEMBLY " + U8(a->GetAssemblyName()) + (a->GetIfExists() ? " IF EXISTS" : "");
  // Quotes around the path make an empty one visible, which is what FROM MEMORY leaves beside its
  // own flag.
  if (auto* a = dynamic_cast<const TqvSqlCREATEALIAS*>(aNode))
    return "CREATEALIAS " + U8(a->GetAliasName()) + " path '" + U8(a->GetPath()) + "'" +
           (a->GetEnforce() ? " ENFORCE" : "") + (a->GetInMemory() ? " MEMORY" : "");
  // New name and path are both printed although a statement sets one of them, so a value put into
  // the wrong field shows up as well as a missing one.
  if (auto* a = dynamic_cast<const TqvSqlALTERALIAS*>(aNode))
    return "ALTERALIAS " + U8(a->GetAliasName()) + " new '" + U8(a->GetNewName()) + "' path '" +
           U8(a->GetPath()) + "'" + (a->GetEnforce() ? " ENFORCE" : "") + (a->GetInMemory() ? " MEMORY" : "");
  if (auto* a = dynamic_cast<const TqvSqlDROPALIAS*>(aNode))
    return "DROPALIAS " + U8(a->GetAliasName()) + (a->GetIfExists() ? " IF EXISTS" : "");
  // The column list is optional and its pointer null without one, so "VIEW v AS" and "VIEW db.v (a
  // b)" differ by more than an empty pair of parentheses.
  if (auto* v = dynamic_cast<const TqvSqlCREATEVIEW*>(aNode)) {
    std::string text = "VIEW " + Qualified(v->GetDatabaseName(), v->GetViewName());
    if (TqvSqlNodeList* columns = v->GetColumns()) {
      text += " (";
      for (int32_t i = 0; i < columns->GetCount(); ++i)
        text += (i ? " " : "") + U8(static_cast<TqvSqlInsertItem*>(columns->GetItem(i))->GetColumnName());
      text += ")";
    }
    return text + Description(v->GetDescription()) + " AS " + Walk(v->GetQuery());
  }
  if (auto* d = dynamic_cast<const TqvSqlDROPVIEW*>(aNode))
    return "DROPVIEW " + Qualified(d->GetDatabaseName(), d->GetViewName()) + (d->GetIfExists() ? " IF EXISTS" : "");
  // One DECLARE may introduce several variables, and each is printed with its own type and
  // default: "a, b INT DEFAULT 0" yields two entries that share the type and the literal.
  if (auto* d = dynamic_cast<const TqvSqlDECLAREStatement*>(aNode)) {
    std::string text = "DECLARE";
    for (int32_t i = 0; i < d->GetDeclarationCount(); ++i) {
      const TqvSqlParmDef* v = d->GetDeclaration(i);
      // A cursor has a query in place of type, size and default, so it is written in its own form
      // and the rest of the loop body is skipped.
      if (v->IsCursor()) {
        text += " CURSOR " + U8(v->GetName()) + " FOR " + Walk(v->GetCursorQuery());
        continue;
      }
      text += " " + U8(v->GetName()) + ":" + TypeName(v->GetDataType()) + "/" + std::to_string(v->GetSize()) +
              " default " + std::to_string(v->GetDefaultKindValue());
      // The number before says which kind of default was given, and a literal follows for a
      // constant one: DEFAULT 0 reads "default 1 0". CURRENT_DATE reads "default 3" and
      // SESSION_USER "default 7" without a literal, and no default at all reads "default 0".
      if (v->GetDefaultLiteral())
        text += " " + Text(v->GetDefaultLiteral());
    }
    return text;
  }
  if (auto* s = dynamic_cast<const TqvSqlSETStatement*>(aNode)) {
    // GetValueKind indexes this table, so its order must follow the numbering of the kinds: 0 for
    // NULL, 1 for DEFAULT, 2 for an expression. The blank that ends "expr " separates it from the
    // expression text appended directly after it.
    static const char* const kKinds[] = {"NULL", "DEFAULT", "expr "};
    // The qualifier is printed for a column target such as t.x and left out for a plain variable.
    return "SET " + (s->IsColumnTarget() ? U8(s->GetQualifier()) + "." : "") + U8(s->GetTargetName()) + " = " +
           kKinds[s->GetValueKind()] + (s->GetExpression() ? Text(s->GetExpression()) : "");
  }
  if (auto* i = dynamic_cast<const TqvSqlIfStatement*>(aNode)) {
    std::string text = "IF " + Text(i->GetCondition()) + " THEN " + Walk(i->GetThenBlock());
    // The ELSEIF branches are walked in index order, so the string also checks that the builder
    // kept the order of the text, in which conditions are tested at run time.
    for (int32_t e = 0; e < i->GetElseIfCount(); ++e)
      text += " ELSEIF " + Text(i->GetElseIf(e)->GetCondition()) + " THEN " + Walk(i->GetElseIf(e)->GetBlock());
    if (i->GetElseBlock())
      text += " ELSE " + Walk(i->GetElseBlock());
    return text;
  }
  // WHILE prints its condition before the body and REPEAT after it, matching the order in which
  // the grammar delivers them.
  if (auto* w = dynamic_cast<const TqvSqlWHILE*>(aNode))
    return "WHILE " + Text(w->GetCondition()) + " DO " + Walk(w->GetBody());
  if (auto* r = dynamic_cast<const TqvSqlREPEAT*>(aNode))
    return "REPEAT " + Walk(r->GetBody()) + " UNTIL " + Text(r->GetCondition());
  if (auto* b = dynamic_cast<const TqvSqlStatementBlock*>(aNode))
    return WalkBlock(b);
  if (dynamic_cast<const TqvSqlBreakStatement*>(aNode))
    return "LEAVE";
  if (dynamic_cast<const TqvSqlContinueStatement*>(aNode))
    return "ITERATE";
  // A scalar value and a returned table are separate members. "RETURN (SELECT ...)" fills the
  // value with a sub-query expression, while a bare "RETURN SELECT ..." fills the table; the two
  // prefixes keep a mix-up between them from passing.
  if (auto* r = dynamic_cast<const TqvSqlRETURN*>(aNode)) {
    if (r->GetValue())
      return "RETURN " + Text(r->GetValue());
    if (r->GetTable())
      return "RETURN TABLE " + Walk(r->GetTable());
    return "RETURN";
  }
  // The same node class serves "CALL p()" and the bare call "f(3)"; the function-form flag is the
  // difference, shown as CALL or INVOKE.
  if (auto* e = dynamic_cast<const TqvSqlExecStatement*>(aNode)) {
    std::string text = std::string(e->GetFunctionForm() ? "INVOKE " : "CALL ") +
                       Qualified(e->GetQualifier(), e->GetRoutineName()) + "(";
    for (int32_t i = 0; i < e->GetArgumentCount(); ++i)
      text += (i ? "," : "") + Text(e->GetArgument(i));
    return text + ")";
  }
  if (auto* e = dynamic_cast<const TqvSqlExecuteStatement*>(aNode))
    return "EXECUTE " + Text(e->GetExpression());
  // The argument count comes from the node and the rest from its text form, so "LOG 2 LOG('a', 1)"
  // checks both.
  if (auto* l = dynamic_cast<const TqvSqlLogStatement*>(aNode))
    return "LOG " + std::to_string(l->GetArgumentCount()) + " " + Text(l);
  if (auto* o = dynamic_cast<const TqvSqlOpenStatement*>(aNode))
    return "OPEN " + U8(o->GetCursorName()) + " line " + std::to_string(o->GetSourceLine());
  if (auto* c = dynamic_cast<const TqvSqlCloseStatement*>(aNode))
    return "CLOSE " + U8(c->GetCursorName());
  // Orientation is printed as its number, then the position. "FETCH 5 5" is ABSOLUTE with position
  // 5. In "FETCH 0 - FROM" the dash means no position, whereas "FETCH 6 - 1 FROM" is RELATIVE with
  // the expression -1, whose text form has a blank after the sign.
  if (auto* f = dynamic_cast<const TqvSqlFetchStatement*>(aNode)) {
    std::string text = "FETCH " + std::to_string(f->GetOrientation()) + " " + Text(f->GetPosition()) + " FROM " +
                       U8(f->GetCursorName()) + " INTO";
    for (const auto& target : f->GetIntoVariables())
      text += " " + U8(target);
    return text;
  }
  // The CATCH branches keep their order, and each shows its condition followed by its block.
  if (auto* t = dynamic_cast<const TqvSqlTRY*>(aNode)) {
    std::string text = "TRY " + Walk(t->GetBlock());
    for (int32_t i = 0; i < t->GetCatchCount(); ++i)
      text += " CATCH " + Text(t->GetCatch(i)->GetCondition()) + " " + Walk(t->GetCatch(i)->GetBlock());
    return text;
  }
  if (auto* t = dynamic_cast<const TqvSqlTHROW*>(aNode))
    return "SIGNAL " + Text(t->GetExpression());
  if (auto* s = dynamic_cast<const sqltest::TqvSqlSELECT*>(aNode)) {
    // A single "*" column marks the node made by WrapAllColumns, whose Where holds the wrapped
    // query. BuildFakeQuery stores the source text of a whole query there, which starts with a
    // keyword, so the two forms do not collide.
    if (s->Columns.size() == 1 && s->Columns[0] == u"*")
      return "ALL(" + Walk(s->Where.get()) + ")";
    return "Q[" + (s->Columns.empty() ? std::string() : U8(s->Columns[0])) + "]";
  }
  // An unhandled class yields its name, so a failing comparison says at once which node turned up.
  return "?" + U8(aNode->ClassName());
}

// ---------------------------------------------------------------------------
// Fake query builders: a fake SELECT whose one column is the text it
// stands for; the wrapper a fake SELECT "*" holding the table expression.

template <const char16_t* Production>
TqvSqlNode* BuildFakeQuery(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  // The node stays with its owner until release, so it is freed if skipping the production or
  // copying the text throws.
  TqvSqlOwned<sqltest::TqvSqlSELECT> select(platform::Create<sqltest::TqvSqlSELECT>(aParent));
  // The index has to be read before the production is skipped. Afterwards the parser stands on the
  // token behind the query, which is why the source range below ends at the current index minus
  // one.
  const int32_t first = aParser.GetTokenIndex();
  // Steps over the recorded items and the tokens of the production together. A fake that left some
  // behind would put the builders after it out of step and fail the position checks in Build.
  aParser.SkipProduction(Production);
  select->Columns.push_back(aParser.GetSourceText(first, aParser.GetTokenIndex() - 1));
  return select.release();
}
// A string literal cannot be a template argument, so the production names are arrays with static
// storage. BuildFakeQuery passes them on to SkipProduction, so they must match the grammar's names
// exactly.
constexpr char16_t kSelectStatement[] = u"SelectStatement";
constexpr char16_t kTableExp[] = u"TableExp";

// A query standing as a statement.
TqvSqlRootNode* BuildQueryStatement(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  // The cast down is valid because BuildFakeQuery creates a fake SELECT, which is itself a root
  // node, as the return in WrapAllColumns shows.
  return static_cast<TqvSqlRootNode*>(BuildFakeQuery<kTableExp>(aParser, aParent));
}

// Takes over aTableExp: from the reset on, the query belongs to the fake SELECT and is freed with
// it. Where is used merely as a place to keep it, and Walk looks for it there.
TqvSqlRootNode* WrapAllColumns(TqvSqlNode* aTableExp, TqvSqlNode* aParent)
{
  TqvSqlOwned<sqltest::TqvSqlSELECT> select(platform::Create<sqltest::TqvSqlSELECT>(aParent));
  select->Columns.push_back(u"*");
  select->Where.reset(aTableExp);
  return select.release();
}

// Text is a view and is used with string literals, which outlive the table. Build makes its own
// copy.
struct TCase {
  std::u16string_view Text;
  std::string Walk;  // the statements of the batch, " | " between them
};

// The builders are looked up in registries that outlive a single test, so SetUp saves the entries
// it replaces and TearDown puts them back. Without that, later tests in the same program would
// build fake queries.
class SqlRoutineBuildersTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The current entries are read before any is replaced; read later, they would be the fakes and
    // the real builders would be lost for TearDown.
    fSavedQuery[0] = GetSqlQueryBuilder(TqvSqlQueryProduction::SelectStatement);
    fSavedQuery[1] = GetSqlQueryBuilder(TqvSqlQueryProduction::TableExp);
    fSavedWrapper = GetSqlAllColumnsWrapper();
    fSavedStatement = GetSqlStatementBuilder(TqvSqlStatementKind::TableExp);
    RegisterSqlStatementBuilder(TqvSqlStatementKind::TableExp, &BuildQueryStatement);
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::SelectStatement, &BuildFakeQuery<kSelectStatement>);
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::TableExp, &BuildFakeQuery<kTableExp>);
    RegisterSqlAllColumnsWrapper(&WrapAllColumns);
  }
  void TearDown() override
  {
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::SelectStatement, fSavedQuery[0]);
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::TableExp, fSavedQuery[1]);
    RegisterSqlAllColumnsWrapper(fSavedWrapper);
    RegisterSqlStatementBuilder(TqvSqlStatementKind::TableExp, fSavedStatement);
    // The batch goes before the tokens, and the tokens before the text they were made from, so
    // nothing built outlives its source. Build resets in the same order.
    fBatch.reset();
    fTokens.reset();
  }

  // Parses and builds aText; false for a syntax error. The builders must
  // step over exactly the items and tokens recognition recorded.
  bool Build(std::u16string aText)
  {
    fBatch.reset();
    fTokens.reset();
    fText = std::move(aText);
    TqvSQLTokenizer tokenizer;
    // A text the tokenizer refuses and one the grammar refuses both give false, so a test that
    // expects false does not tell which stage objected.
    if (!tokenizer.Tokenize(fText.data(), static_cast<int32_t>(fText.size()), fTokens, false))
      return false;
    TqvSQLParser parser(fTokens.get());
    if (!parser.Parse())
      return false;
    // Parse records its output items and leaves the position at their end. Build then walks them
    // again from the start, and ending at the same position shows that the builders consumed what
    // was recorded, no more and no less.
    const int32_t items = parser.GetOutputPosition();
    parser.Build();
    fBatch = parser.TakeResult();
    EXPECT_EQ(parser.GetOutputPosition(), items) << U8(fText);
    // The token index must likewise end behind the last token. These checks do not stop the test,
    // so the walk is still compared and shows which statement went wrong.
    EXPECT_EQ(parser.GetTokenIndex(), fTokens->GetCount()) << U8(fText);
    return true;
  }
  // The walk of the batch's statements.
  std::string Statements()
  {
    // A batch whose statements build nothing gives an empty string, which is the expected walk of
    // "DISABLE TRIGGER ALL".
    std::string text;
    for (int32_t i = 0; i < fBatch->GetStatementCount(); ++i)
      text += (i ? " | " : "") + Walk(fBatch->GetStatement(i));
    return text;
  }

  // A text that fails to build ends the whole table, because the ASSERT returns from this
  // function; going on would walk a batch that does not exist. A wrong walk is reported and the
  // next case still runs.
  void CheckCases(const std::vector<TCase>& aCases)
  {
    for (const TCase& c : aCases) {
      SCOPED_TRACE(U8(c.Text));
      ASSERT_TRUE(Build(std::u16string(c.Text)));
      EXPECT_EQ(Statements(), c.Walk);
    }
  }

  // Declared first, so it is destroyed last, after the batch and the fake nodes in it are gone.
  sqltest::TFakeNodeRegistration fRegistration;
  std::u16string fText;
  std::unique_ptr<TTokenList> fTokens;
  // Nodes come from platform::Create, so the batch is released through the matching platform
  // deleter.
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> fBatch;
  TqvSqlQueryBuilder fSavedQuery[2] = {};
  TqvSqlAllColumnsWrapper fSavedWrapper = nullptr;
  TqvSqlStatementBuilder fSavedStatement = nullptr;
};

// Routine definitions: the walk and the stored source text.
struct TRoutineCase {
  std::u16string_view Text;
  std::string Walk;
  // Compared character for character, blanks included, with the source kept by the first statement
  // of the batch.
  std::u16string_view Source;
};

// The pointer leads into the node and is valid until the next Build. Null means the statement is
// of a class that stores no source.
const std::u16string* SourceOf(const TqvSqlNode* aNode)
{
  if (auto* f = dynamic_cast<const TqvSqlCREATEFUNC*>(aNode))
    return &f->GetSource();
  if (auto* p = dynamic_cast<const TqvSqlCREATEPROC*>(aNode))
    return &p->GetSource();
  if (auto* t = dynamic_cast<const TqvSqlCREATETRIGGER*>(aNode))
    return &t->GetSource();
  if (auto* v = dynamic_cast<const TqvSqlCREATEVIEW*>(aNode))
    return &v->GetSource();
  return nullptr;
}

// The SELECT that follows some definitions shows where the stored source stops. For "BEGIN ...
// END; SELECT 1 FROM t" a function keeps the text up to END, while a procedure keeps the ";" too,
// so the two must not be made alike by accident. A view at the end of the text even keeps its
// trailing blanks.
TEST_F(SqlRoutineBuildersTest, RoutineDefinitionsKeepTheirPartsAndSourceSpans)
{
  const std::vector<TRoutineCase> cases = {
      // A RETURN body: the source runs through the token after it.
      {u"CREATE FUNCTION f(a INT) RETURNS INT RETURN a + 1",
       "FUNCTION f(a:qvtInt32/0/0) qvtInt32/0 [0100] RETURN a + 1",
       u"CREATE FUNCTION f(a INT) RETURNS INT RETURN a + 1"},
      {u"CREATE FUNCTION f(a INT) RETURNS INT RETURN a + 1 ; SELECT 1 FROM t",
       "FUNCTION f(a:qvtInt32/0/0) qvtInt32/0 [0100] RETURN a + 1 | Q[SELECT 1 FROM t]",
       u"CREATE FUNCTION f(a INT) RETURNS INT RETURN a + 1 ;"},
      // A compound body: the source ends at END, without the ";".
      {u"CREATE FUNCTION db.f() RETURNS VARCHAR(20) BEGIN RETURN 1; END; SELECT 1 FROM t",
       "FUNCTION db.f() qvtNullString/20 [0100] {RETURN 1} | Q[SELECT 1 FROM t]",
       u"CREATE FUNCTION db.f() RETURNS VARCHAR(20) BEGIN RETURN 1; END"},
      {u"CREATE FUNCTION f() RETURNS TABLE RETURN (SELECT * FROM t)",
       "FUNCTION f() TABLE [0100] QUERY Q[SELECT * FROM t]",
       u"CREATE FUNCTION f() RETURNS TABLE RETURN (SELECT * FROM t)"},
      {u"CREATE FUNCTION f() RETURNS TABLE RETURN ((SELECT 1 FROM t));",
       "FUNCTION f() TABLE [0100] QUERY Q[SELECT 1 FROM t]",
       u"CREATE FUNCTION f() RETURNS TABLE RETURN ((SELECT 1 FROM t));"},
      {u"CREATE FUNCTION f(a AS INT, \"b c\" DATE) RETURNS INT LANGUAGE SQL NO SQL DETERMINISTIC "
       u"RETURNS NULL ON NULL INPUT DESCRIPTION 'doc' AS RETURN a",
       "FUNCTION f(a:qvtInt32/0/0,b c:qvtDate/0/0) qvtInt32/0 [1001] DESC 'doc' RETURN a",
       u"CREATE FUNCTION f(a AS INT, \"b c\" DATE) RETURNS INT LANGUAGE SQL NO SQL DETERMINISTIC "
       u"RETURNS NULL ON NULL INPUT DESCRIPTION 'doc' AS RETURN a"},
      // The last characteristic of a kind wins.
      {u"CREATE FUNCTION f() RETURNS INT DETERMINISTIC NOT DETERMINISTIC LANGUAGE CLR READS SQL DATA "
       u"MODIFIES SQL DATA CALLED ON NULL INPUT EXTERNAL NAME a.b.c",
       "FUNCTION f() qvtInt32/0 [2310] -",
       u"CREATE FUNCTION f() RETURNS INT DETERMINISTIC NOT DETERMINISTIC LANGUAGE CLR READS SQL DATA "
       u"MODIFIES SQL DATA CALLED ON NULL INPUT EXTERNAL NAME a.b.c"},
      {u"CREATE PROCEDURE p(OUT x INT, y INT, INOUT z VARCHAR(5) COLLATE 'DE') CONTAINS SQL "
       u"BEGIN SET x = y; END; SELECT 1 FROM t",
       "PROCEDURE p(x:qvtInt32/0/1,y:qvtInt32/0/0,z:qvtNullString/5/2 COLLATE DE) [010] {SET x = expr y} | "
       "Q[SELECT 1 FROM t]",
       u"CREATE PROCEDURE p(OUT x INT, y INT, INOUT z VARCHAR(5) COLLATE 'DE') CONTAINS SQL "
       u"BEGIN SET x = y; END;"},
      // A single-statement body is a block of one statement.
      {u"CREATE PROCEDURE db.p() DESCRIPTION 'x' AS CALL q()",
       "PROCEDURE db.p() [010] DESC 'x' {CALL q()}", u"CREATE PROCEDURE db.p() DESCRIPTION 'x' AS CALL q()"},
      {u"CREATE TRIGGER tr AFTER INSERT, UPDATE OF a, b ON t FOR EACH ROW BEGIN LEAVE; END",
       "TRIGGER tr timing 1 events 3 OF a b ON t {LEAVE}",
       u"CREATE TRIGGER tr AFTER INSERT, UPDATE OF a, b ON t FOR EACH ROW BEGIN LEAVE; END"},
      {u"CREATE TRIGGER db.tr BEFORE DELETE, UPDATE OF a, UPDATE OF c ON t REFERENCING OLD ROW AS o NEW n "
       u"OLD p DESCRIPTION 'd' AS WHEN (o.a > 1) SET x = 1;",
       "TRIGGER db.tr timing 0 events 6 OF c ON t OLD=p NEW=n DESC 'd' WHEN o.a > 1 {SET x = expr 1}",
       u"CREATE TRIGGER db.tr BEFORE DELETE, UPDATE OF a, UPDATE OF c ON t REFERENCING OLD ROW AS o NEW n "
       u"OLD p DESCRIPTION 'd' AS WHEN (o.a > 1) SET x = 1;"},
      // A view's source runs through its ";" or the end of the text.
      {u"CREATE VIEW v AS SELECT * FROM t; SELECT 1 FROM t", "VIEW v AS Q[SELECT * FROM t] | Q[SELECT 1 FROM t]",
       u"CREATE VIEW v AS SELECT * FROM t;"},
      {u"CREATE VIEW db.v (a, \"b\") DESCRIPTION 'd' AS SELECT x, y FROM t  ",
       "VIEW db.v (a b) DESC 'd' AS Q[SELECT x, y FROM t]",
       u"CREATE VIEW db.v (a, \"b\") DESCRIPTION 'd' AS SELECT x, y FROM t  "},
  };
  for (const TRoutineCase& c : cases) {
    SCOPED_TRACE(U8(c.Text));
    ASSERT_TRUE(Build(std::u16string(c.Text)));
    EXPECT_EQ(Statements(), c.Walk);
    // The definition under test is the first statement; those after it appear in the walk alone.
    const std::u16string* source = SourceOf(fBatch->GetStatement(0));
    // Has to be an ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(U8(*source), U8(c.Source));
  }
}

// Some cases pin what is left out: an external procedure adds no statement, so "LEAVE" alone
// remains, and "DECLARE c, d CURSOR" yields one cursor, c. Keep such results in mind when changing
// the builders of lists.
TEST_F(SqlRoutineBuildersTest, ProceduralStatements)
{
  const std::vector<TCase> cases = {
      {u"BEGIN SELECT 1 FROM t; END", "{Q[SELECT 1 FROM t]}"},
      {u"BEGIN ATOMIC LEAVE; ITERATE; END; BEGIN NOT ATOMIC LEAVE; END", "{ATOMIC LEAVE; ITERATE} | {LEAVE}"},
      // Statements that build nothing add nothing; the others keep their order.
      {u"BEGIN LEAVE; ENABLE TRIGGER ALL; ITERATE; DISABLE PROCEDURE p; END", "{LEAVE; ITERATE}"},
      {u"DISABLE TRIGGER ALL", ""},
      {u"CREATE PROCEDURE p() EXTERNAL NAME a.b; LEAVE", "LEAVE"},
      {u"DECLARE a, b INT DEFAULT 0", "DECLARE a:qvtInt32/0 default 1 0 b:qvtInt32/0 default 1 0"},
      {u"DECLARE d DATE DEFAULT CURRENT_DATE; DECLARE u VARCHAR(9) DEFAULT SESSION_USER; DECLARE n INT",
       "DECLARE d:qvtDate/0 default 3 | DECLARE u:qvtNullString/9 default 7 | DECLARE n:qvtInt32/0 default 0"},
      {u"DECLARE c CURSOR FOR SELECT * FROM t", "DECLARE CURSOR c FOR Q[SELECT * FROM t]"},
      {u"DECLARE c, d CURSOR FOR SELECT a FROM t", "DECLARE CURSOR c FOR Q[SELECT a FROM t]"},
      {u"SET x = NULL; SET x = DEFAULT; SET t.x = a * 2", "SET x = NULL | SET x = DEFAULT | SET t.x = expr a * 2"},
      {u"IF a > 1 THEN LEAVE; ELSEIF a = 0 THEN ITERATE; ELSEIF a < 0 THEN SET a = 1; LEAVE; ELSE RETURN; END IF",
       "IF a > 1 THEN {LEAVE} ELSEIF a = 0 THEN {ITERATE} ELSEIF a < 0 THEN {SET a = expr 1; LEAVE} ELSE {RETURN}"},
      {u"WHILE i < 3 DO SET i = i + 1; END WHILE; REPEAT SET i = i - 1; UNTIL i = 0 END REPEAT",
       "WHILE i < 3 DO {SET i = expr i + 1} | REPEAT {SET i = expr i - 1} UNTIL i = 0"},
      // A bare query returns a table through the wrapper; a parenthesized
      // one is a scalar sub-query.
      {u"RETURN SELECT * FROM t", "RETURN TABLE ALL(Q[SELECT * FROM t])"},
      // (the fake SELECT writes "SELECT " before the text it stands for)
      {u"RETURN (SELECT COUNT(*) FROM t)", "RETURN (SELECT SELECT COUNT(*) FROM t)"},
      {u"RETURN; RETURN x + 1", "RETURN | RETURN x + 1"},
      {u"CALL db.p(1, x + 2); CALL p(); f(3)", "CALL db.p(1,x + 2) | CALL p() | INVOKE f(3)"},
      {u"EXECUTE IMMEDIATE 'SELECT ' || x; LOGMESSAGE(); LOGMESSAGE('a', 1)",
       "EXECUTE 'SELECT ' || x | LOG 0 LOG() | LOG 2 LOG('a', 1)"},
      {u"FETCH ABSOLUTE 5 FROM c INTO a, b; FETCH FROM c INTO a; FETCH PRIOR FROM c INTO x; "
       u"FETCH RELATIVE -1 FROM c INTO y",
       "FETCH 5 5 FROM c INTO a b | FETCH 0 - FROM c INTO a | FETCH 2 - FROM c INTO x | FETCH 6 - 1 FROM c INTO y"},
      {u"TRY SIGNAL 'x'; CATCH TRUE CATCH a = 1 SET b = 2; LEAVE; END",
       "TRY {SIGNAL 'x'} CATCH TRUE - CATCH a = 1 {SET b = expr 2; LEAVE}"},
      {u"CLOSE c; OPEN c", "CLOSE c | OPEN c line 1"},
      {u"DROP PROCEDURE IF EXISTS p NORESTRICT; DROP FUNCTION db.f RESTRICT; DROP ROUTINE r",
       "DROPROUTINE kind 1 p IF EXISTS restrict 0 | DROPROUTINE kind 2 db.f restrict 1 | "
       "DROPROUTINE kind 0 r restrict 1"},
      {u"DROP TRIGGER IF EXISTS db.tr; DROP TRIGGER tr", "DROPTRIGGER db.tr IF EXISTS | DROPTRIGGER tr"},
      {u"DROP VIEW IF EXISTS db.v RESTRICT; DROP VIEW v", "DROPVIEW db.v IF EXISTS | DROPVIEW v"},
  };
  CheckCases(cases);
}

// The statements are built several to a batch, so a builder that leaves a flag or path behind for
// its successor would show it: the ENFORCE of the first alias must not appear on the second.
TEST_F(SqlRoutineBuildersTest, AliasesAndAssemblies)
{
  const std::vector<TCase> cases = {
      {u"CREATE ALIAS a FROM 'C:\\data\\x' ENFORCE; CREATE ALIAS b FROM MEMORY; CREATE ALIAS c FROM '/d'",
       "CREATEALIAS a path 'C:\\data\\x' ENFORCE | CREATEALIAS b path '' MEMORY | CREATEALIAS c path '/d'"},
      {u"ALTER ALIAS a SET NAME TO b; ALTER ALIAS a SET PATH TO '/p' ENFORCE; ALTER ALIAS a SET PATH TO MEMORY",
       "ALTERALIAS a new 'b' path '' | ALTERALIAS a new '' path '/p' ENFORCE | ALTERALIAS a new '' path '' MEMORY"},
      {u"DROP ALIAS IF EXISTS a; DROP ALIAS \"b\"", "DROPALIAS a IF EXISTS | DROPALIAS b"},
      {u"CREATE SCRIPT ASSEMBLY s AUTHORIZATION me FROM 'f.js'; CREATE NET ASSEMBLY n FROM 'n.dll'; "
       u"CREATE ASSEMBLY x FROM 'x'",
       "ASSEMBLY kind 'SCRIPT' s file f.js | ASSEMBLY kind 'NET' n file n.dll | ASSEMBLY kind '' x file x"},
      {u"DROP ASSEMBLY IF EXISTS s; DROP ASSEMBLY n", "DROPASSEMBLY s IF EXISTS | DROPASSEMBLY n"},
  };
  CheckCases(cases);
}

// The text forms of the alias statements (their stored and copied forms
// are checked with the engine tests).
TEST_F(SqlRoutineBuildersTest, AliasTextForms)
{
  ASSERT_TRUE(Build(u"CREATE ALIAS a FROM '/x' ENFORCE; CREATE ALIAS m FROM MEMORY; ALTER ALIAS a SET PATH TO '/y'; "
                    u"ALTER ALIAS a SET NAME TO b; DROP ALIAS IF EXISTS a"));
  std::vector<std::string> texts;
  // Uses the raw text form instead of Text, which would trim the blank that "CREATE ALIAS m FROM "
  // ends with for an in-memory alias. The expected DROP has no IF EXISTS, although the statement
  // was written with it.
  for (int32_t i = 0; i < fBatch->GetStatementCount(); ++i)
    texts.push_back(U8(fBatch->GetStatement(i)->ToString()));
  EXPECT_EQ(texts, (std::vector<std::string>{"CREATE ALIAS a FROM /x ENFORCE", "CREATE ALIAS m FROM ",
                                             "ALTER ALIAS a SET PATH TO /y", "ALTER ALIAS a SET NAME TO b",
                                             "DROP ALIAS a"}));
}

// OPEN keeps the line of its own keyword: first in the batch, on a later
// line than the statement before it, and inside a block.
TEST_F(SqlRoutineBuildersTest, OpenRecordsTheLineOfItsKeyword)
{
  ASSERT_TRUE(Build(u"OPEN a;\nLEAVE;\n\n  OPEN\n b;\nBEGIN\n  LEAVE;\n  OPEN c;\nEND"));
  EXPECT_EQ(Statements(), "OPEN a line 1 | LEAVE | OPEN b line 4 | {LEAVE; OPEN c line 8}");
}

// Syntax errors come back as false from Build, while refusals by the builders or nodes are
// exceptions thrown after the parse succeeded. In the last case "a" and "A" clash, so parameter
// names are compared without regard to case; the reported position lies before the first
// parameter.
TEST_F(SqlRoutineBuildersTest, RefusalsAndSyntaxErrors)
{
  // Every statement of a list ends with ";".
  EXPECT_FALSE(Build(u"BEGIN SELECT 1 FROM t END"));
  // A statement list needs at least one statement, in a block as well as in an IF branch.
  EXPECT_FALSE(Build(u"BEGIN END"));
  EXPECT_FALSE(Build(u"IF a THEN END IF"));
  // Variables and cursors are identifiers, never quoted names.
  EXPECT_FALSE(Build(u"DECLARE \"a\" INT"));
  EXPECT_FALSE(Build(u"OPEN \"c\""));
  // A returned table needs the query family's wrapper.
  RegisterSqlAllColumnsWrapper(nullptr);
  // The text itself is valid and parses; the error arises while building, when no wrapper is
  // registered. The null entry lasts until TearDown restores the saved wrapper.
  try {
    Build(u"RETURN SELECT * FROM t");
    // Reached only if Build returned normally, so a missing exception fails the test instead of
    // passing unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const EqvSqlException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrNotSupported);
  }
  // A duplicate parameter is refused by the routine node, naming its place.
  EXPECT_EQ(U8(sqltest::MessageOf<EqvBaseException>([&] { Build(u"CREATE PROCEDURE p(a INT, A INT) LEAVE"); })),
            "Duplicate name in parameter list:\"A\"  at line 1, pos 18");
}

// With the query family's own builders, RETURN of a bare query is a SELECT
// of every column of one FROM item that holds the query.
TEST_F(SqlRoutineBuildersTest, AReturnedQueryIsWrappedInASelectOfAllItsColumns)
{
  // Undoes the fakes of SetUp for this one test. TearDown registers the same saved entries again,
  // which changes nothing.
  RegisterSqlQueryBuilder(TqvSqlQueryProduction::SelectStatement, fSavedQuery[0]);
  RegisterSqlQueryBuilder(TqvSqlQueryProduction::TableExp, fSavedQuery[1]);
  RegisterSqlAllColumnsWrapper(fSavedWrapper);
  ASSERT_TRUE(Build(u"RETURN SELECT a FROM t UNION SELECT b FROM u"));
  auto* ret = dynamic_cast<TqvSqlRETURN*>(fBatch->GetStatement(0));
  ASSERT_NE(ret, nullptr);
  // The unqualified name is the engine's own SELECT class, not the fake in sqltest, so this cast
  // also proves that the real wrapper ran.
  auto* select = dynamic_cast<TqvSqlSELECT*>(ret->GetTable());
  ASSERT_NE(select, nullptr);
  // The parent links must lead from the query through the FROM item and the SELECT to the RETURN.
  EXPECT_EQ(select->GetParent(), ret);
  ASSERT_EQ(select->GetSelectionList()->GetCount(), 1);
  // The UNION stays whole inside one table reference; its two SELECTs do not become two FROM
  // items.
  ASSERT_EQ(select->GetFromItemCount(), 1);
  auto* item = dynamic_cast<TqvSqlTableRef*>(select->GetFromItem(0));
  ASSERT_NE(item, nullptr);
  ASSERT_NE(item->GetTableExp(), nullptr);
  EXPECT_EQ(item->GetTableExp()->GetParent(), item);
  // A find result of 0 means the text begins with "SELECT *"; a match further in would not do.
  EXPECT_EQ(U8(select->ToString()).find("SELECT *"), 0u) << U8(select->ToString());
  EXPECT_NE(U8(select->ToString()).find("UNION"), std::string::npos) << U8(select->ToString());
}

}  // namespace
}  // namespace qvSQLParseRoutines_test
}  // namespace quill
