// Builders of the data-manipulation, transaction and table-assertion
// statements (qvSQLParseBuilders.h): INSERT with its column list and VALUES
// rows, UPDATE with its SET list, DELETE, START TRANSACTION, COMMIT,
// ROLLBACK, SET PASSWORDS and ASSERT TABLE. The targets of UPDATE and
// DELETE are table references and the column list of INSERT is a
// ColumnNameList (qvSQLParseTables.cpp).
//
// Merging: an INSERT ... VALUES of the batch itself whose rows are all
// constant hands its rows to the INSERT just before it when that one names
// the same table and columns the same way and is constant too, and the
// batch has met no '?' so far. The batch then runs one INSERT instead of
// many; the VALUES list remembers where each statement's rows began, so the
// INSERT still commits each statement's rows on their own (qvsqlDataManip.h).
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLParseBuildSupport.h"
#include "engine/sql/front/qvSQLParseBuilders.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/query/qvsqlTableExpValues.h"
#include "engine/sql/query/qvsqlTableRef.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBasePasswords.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlDataManip.h"
#include "engine/sql/statements/qvsqlDataManipTransaction.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"

namespace quill {

using namespace sqlbuild;

namespace {

// ValueItem = "DEFAULT" | "NULL" | SimpleExpression
// The item is complete before its row takes it: the row's constant flag
// asks the finished item.
TqvSqlValueItem* BuildValueItem(TqvSQLParser& aParser, TqvSqlNode* aRow)
{
  TqvSqlOwned<TqvSqlValueItem> item(platform::Create<TqvSqlValueItem>(aRow));
  switch (Alternative(aParser, 3)) {
    case 0:
      aParser.SkipTokens(1);
      item->SetDefault(true);
      break;
    case 1:
      aParser.SkipTokens(1);
      break;
    default:
      item->SetExpression(BuildSqlSimpleExpression(aParser, item.get()));
      break;
  }
  return item.release();
}

// "(" ValueList ")" with ValueList = ValueItem { "," ValueItem }: one row,
// complete before its list takes it.
TqvSqlValueList* BuildValueRow(TqvSQLParser& aParser, TqvSqlNode* aList)
{
  TqvSqlOwned<TqvSqlValueList> row(platform::Create<TqvSqlValueList>(aList));
  aParser.SkipTokens(1);
  // The row takes its items at once: the commas outside parentheses up to
  // the closing one count them (a merged INSERT of many rows keeps no
  // outgrown item lists in its arena).
  const int32_t count = aParser.GetTokens()->GetCount();
  int32_t items = 1;
  for (int32_t i = aParser.GetTokenIndex(), depth = 0; i < count; ++i) {
    const int32_t kind = aParser.CodeAt(i);
    if (kind == qvTokLeftParen) {
      ++depth;
    } else if (kind == qvTokRightParen) {
      if (depth-- == 0)
        break;
    } else if (kind == qvTokComma && depth == 0) {
      ++items;
    } else if (kind == qvTokSemicolon || kind == qvTokEof) {
      break;
    }
  }
  row->Reserve(items);
  while (Present(aParser)) {
    row->Add(BuildValueItem(aParser, row.get()));
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  aParser.SkipTokens(1);
  return row.release();
}

}  // namespace

// ValuesClause = "VALUES" "(" ValueList ")" { "," "(" ValueList ")" }
TqvSqlValueListList* BuildSqlValuesClause(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<TqvSqlValueListList> rows(platform::Create<TqvSqlValueListList>(aParent));
  aParser.SkipTokens(1);
  rows->Add(BuildValueRow(aParser, rows.get()));
  while (Present(aParser)) {
    aParser.SkipTokens(1);
    rows->Add(BuildValueRow(aParser, rows.get()));
  }
  return rows.release();
}

namespace {

// Moves the rows of aInsert into the INSERT the batch holds last, when the
// two may run as one statement; true when it did (aInsert is then empty).
bool MergeIntoPrevious(TqvSqlINSERT& aInsert, TqvSqlNode* aParent)
{
  // Only statements of the batch itself: not inside BEGIN ... END, IF,
  // loops or routine bodies.
  auto* batch = dynamic_cast<TqvSqlBlock*>(aParent);
  if (!batch || &batch->ClassType() != &TqvSqlBlock::ClassInfo)
    return false;
  auto* previous = dynamic_cast<TqvSqlINSERT*>(batch->GetLastStatement());
  if (!previous || previous->GetDefaultValues() || previous->GetQuery() || !previous->GetValues())
    return false;
  if (!previous->GetTableToken() || !aInsert.GetTableToken() ||
      !TokensEqual(previous->GetTableToken(), aInsert.GetTableToken()) ||
      !TokensEqual(previous->GetDatabaseToken(), aInsert.GetDatabaseToken()))  // both absent, or equal
    return false;
  // A '?' anywhere in the batch so far ends merging for good: the
  // parameters are numbered by statement.
  if (aInsert.GetParamCount() != 0 || previous->GetParamCount() != 0)
    return false;
  auto* rows = dynamic_cast<TqvSqlValueListList*>(aInsert.GetValues());
  auto* previousRows = dynamic_cast<TqvSqlValueListList*>(previous->GetValues());
  if (!rows || !previousRows || !rows->IsConstant() || !previousRows->IsConstant())
    return false;
  if (!TqvSqlNodeList::ListsEqual(previous->GetColumns(), aInsert.GetColumns()))
    return false;
  previousRows->TakeRows(*rows);
  return true;
}

// The token codes of NULL and DEFAULT (checked at start-up).
constexpr int32_t kTokNull = 57;
constexpr int32_t kTokDefault = 53;

// True when every token from aFirst to the end of the statement (a ";" or
// the end of the text) may stand in rows of literals: parentheses, commas,
// signs, NULL, DEFAULT and number and string literals. Such rows hold no
// '?', no name and no sub-query.
bool LiteralRowsFollow(const TqvSQLParser& aParser, int32_t aFirst)
{
  const int32_t count = aParser.GetTokens()->GetCount();
  for (int32_t i = aFirst; i < count; ++i) {
    switch (aParser.CodeAt(i)) {
      case qvTokSemicolon:
      case qvTokEof:
        return true;
      case qvTokLeftParen:
      case qvTokRightParen:
      case qvTokComma:
      case qvTokMinus:
      case qvTokPlus:
      case qvTokIntegerLiteral:
      case qvTokFloatLiteral:
      case qvTokStringLiteral:
      case kTokNull:
      case kTokDefault:
        break;
      default:
        return false;
    }
  }
  return true;
}

// A row of a merged INSERT. A row whose items are each one token of NULL,
// DEFAULT, an unsigned number or a string literal becomes a compact row
// made straight from its tokens (a few bytes per item, no item nodes);
// the recognizer's items of its ValueList are stepped over. Any other row
// is built whole.
TqvSqlValueList* BuildMergedValueRow(TqvSQLParser& aParser, TqvSqlNode* aList)
{
  // The items up to the closing parenthesis: one token each, separated by
  // commas.
  const TTokenList& tokens = *aParser.GetTokens();
  const int32_t open = aParser.GetTokenIndex();
  int32_t close = -1;
  for (int32_t i = open + 1; close < 0 && i < tokens.GetCount(); ++i) {
    const bool separator = (i - open) % 2 == 0;
    switch (aParser.CodeAt(i)) {
      case qvTokRightParen:
        if (!separator)
          return BuildValueRow(aParser, aList);
        close = i;
        break;
      case qvTokComma:
        if (!separator)
          return BuildValueRow(aParser, aList);
        break;
      case qvTokIntegerLiteral:
      case qvTokFloatLiteral:
      case qvTokStringLiteral:
      case kTokNull:
      case kTokDefault:
        if (separator)
          return BuildValueRow(aParser, aList);
        break;
      default:
        return BuildValueRow(aParser, aList);
    }
  }
  if (close < 0)
    return BuildValueRow(aParser, aList);
  using TEntry = TqvSqlValueList::TEntry;
  TqvSqlValueList::TEntries entries;
  entries.reserve(static_cast<size_t>((close - open) / 2));
  for (int32_t i = open + 1; i < close; i += 2) {
    TEntry& entry = entries.emplace_back();
    switch (aParser.CodeAt(i)) {
      case qvTokIntegerLiteral:
        entry.Kind = TEntry::TKind::Integer;
        entry.Integer = tokens.GetInt64(i);  // the value the literal's builder takes
        break;
      case qvTokFloatLiteral:
        entry.Kind = TEntry::TKind::Float;
        entry.Token = tokens.GetToken(i);
        break;
      case qvTokStringLiteral:
        entry.Kind = TEntry::TKind::String;
        entry.Token = tokens.GetToken(i);
        break;
      case kTokNull:
        entry.Kind = TEntry::TKind::Null;
        break;
      default:
        entry.Kind = TEntry::TKind::Default;
        break;
    }
  }
  aParser.SkipTokens(1);
  // The rows of a long batch are mostly alike: their items are compared
  // with the last row's, not walked through the grammar again.
  static const int32_t valueList = TqvSQLParser::ProductionNumber(u"ValueList");
  aParser.SkipProductionLikeLast(valueList);
  platform::Assert(aParser.GetTokenIndex() == close);
  aParser.SkipTokens(1);
  return TqvSqlValueList::MakeCompact(std::move(entries), aList);
}

// The VALUES rows of the INSERT the batch holds last, when an INSERT of
// the batch itself may still hand its rows to it: that INSERT has constant
// VALUES rows and no column list, and the batch has met no '?' so far.
// Asked once per INSERT of a long batch: the class tests are pointer walks
// (a failing dynamic_cast compares type names).
TqvSqlValueListList* PendingMergeRows(TqvSqlNode* aParent, TqvSqlINSERT*& aPrevious)
{
  auto* batch = platform::As<TqvSqlBlock>(aParent);
  if (!batch || &batch->ClassType() != &TqvSqlBlock::ClassInfo || batch->GetParamCount() != 0)
    return nullptr;
  auto* previous = platform::As<TqvSqlINSERT>(batch->GetLastStatement());
  if (!previous || previous->GetDefaultValues() || previous->GetQuery() || previous->GetColumns() ||
      !previous->GetTableToken())
    return nullptr;
  auto* rows = platform::As<TqvSqlValueListList>(previous->GetValues());
  if (!rows || !rows->IsConstant())
    return nullptr;
  aPrevious = previous;
  return rows;
}

// InsertStatement = "INSERT" "INTO" Name [ "." Name ] ( "DEFAULT" "VALUES" |
//   [ "(" ColumnNameList ")" ] ( ValuesClause | TableExp ) )
// Where the INSERT merges into the one before it and its rows are literals
// (the common form of a long batch of INSERTs), its rows are made straight
// under the earlier INSERT's VALUES list, without an INSERT of their own
// to build, compare and empty; the outcome is the tree the merge below
// gives. Otherwise the INSERT is built whole and then offered to the merge.
TqvSqlRootNode* BuildInsert(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlINSERT* previous = nullptr;
  if (TqvSqlValueListList* pending = PendingMergeRows(aParent, previous)) {
    const int32_t startToken = aParser.GetTokenIndex();
    const int32_t startItem = aParser.GetOutputPosition();
    aParser.SkipTokens(2);
    const TqvSqlToken* database;
    const TqvSqlToken* table = BuildSqlTableName(aParser, database);
    // Same table, neither DEFAULT VALUES nor a column list nor a query, and
    // literal rows.
    if (TokensEqual(previous->GetTableToken(), table) && TokensEqual(previous->GetDatabaseToken(), database) &&
        Alternative(aParser, 2) == 1 && !Present(aParser) && Alternative(aParser, 2) == 0 &&
        LiteralRowsFollow(aParser, aParser.GetTokenIndex() + 1)) {
      // Most statements of a long batch have one row: it is held on its
      // own, and only further rows go into a list (an allocation per
      // statement otherwise).
      aParser.SkipTokens(1);
      TqvSqlOwned<TqvSqlValueList> firstRow(BuildMergedValueRow(aParser, pending));
      bool constant = firstRow->IsConstant();
      std::vector<TqvSqlOwned<TqvSqlValueList>> more;
      while (Present(aParser)) {
        aParser.SkipTokens(1);
        if (more.empty())
          more.push_back(std::move(firstRow));
        more.emplace_back(BuildMergedValueRow(aParser, pending));
        constant = constant && more.back()->IsConstant();
      }
      const std::span<TqvSqlOwned<TqvSqlValueList>> all = more.empty() ? std::span(&firstRow, 1) : std::span(more);
      if (constant) {
        pending->TakeStatementRows(all);
        return nullptr;
      }
      // Rows that are not constant stay with an INSERT of their own.
      TqvSqlOwned<TqvSqlINSERT> insert(platform::Create<TqvSqlINSERT>(aParent));
      insert->SetDatabaseToken(database);
      insert->SetTableToken(table);
      TqvSqlOwned<TqvSqlValueListList> values(platform::Create<TqvSqlValueListList>(insert.get()));
      for (TqvSqlOwned<TqvSqlValueList>& row : all) {
        row->MoveTo(values.get());
        values->Add(row.release());
      }
      insert->SetValues(values.release());
      return insert.release();
    }
    aParser.SetTokenIndex(startToken);
    aParser.SetOutputPosition(startItem);
  }
  TqvSqlOwned<TqvSqlINSERT> insert(platform::Create<TqvSqlINSERT>(aParent));
  aParser.SkipTokens(2);
  const TqvSqlToken* first = BuildSqlName(aParser);
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    insert->SetDatabaseToken(first);
    insert->SetTableToken(BuildSqlName(aParser));
  } else {
    insert->SetTableToken(first);
  }
  if (Alternative(aParser, 2) == 0) {
    aParser.SkipTokens(2);
    insert->SetDefaultValues(true);
    return insert.release();
  }
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    insert->SetColumns(BuildSqlColumnNameList(aParser, insert.get()));
    aParser.SkipTokens(1);
  }
  if (Alternative(aParser, 2) == 1) {
    // The source query: built by the query family's TableExp builder
    // (12289 while none is installed).
    insert->SetQuery(BuildSqlQuery(TqvSqlQueryProduction::TableExp, aParser, insert.get()));
    return insert.release();
  }
  insert->SetValues(BuildSqlValuesClause(aParser, insert.get()));
  if (MergeIntoPrevious(*insert, aParent))
    return nullptr;  // the owned INSERT, now without rows, goes
  return insert.release();
}

// UpdateItem = Name [ "." Name ] "=" ( "NULL" | SimpleExpression | "DEFAULT" )
// A qualified column keeps its column name only. NULL leaves the value
// empty.
TqvSqlUpdateItem* BuildUpdateItem(TqvSQLParser& aParser, TqvSqlUPDATE& aUpdate)
{
  TqvSqlOwned<TqvSqlUpdateItem> item(platform::Create<TqvSqlUpdateItem>(&aUpdate));
  const TqvSqlToken* name = BuildSqlName(aParser);
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    name = BuildSqlName(aParser);
  }
  item->SetColumnToken(name);
  aParser.SkipTokens(1);
  switch (Alternative(aParser, 3)) {
    case 0:
      aParser.SkipTokens(1);
      break;
    case 1:
      item->SetExpression(BuildSqlSimpleExpression(aParser, item.get()));
      break;
    default:
      aParser.SkipTokens(1);
      item->SetDefault(true);
      break;
  }
  return item.release();
}

// UpdateStatement = "UPDATE" TableRef "SET" UpdateList [ "WHERE" CondExp ]
// UpdateList = UpdateItem { "," UpdateItem }
TqvSqlRootNode* BuildUpdate(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<TqvSqlUPDATE> update(platform::Create<TqvSqlUPDATE>(aParent));
  aParser.SkipTokens(1);
  update->SetTableRef(BuildSqlTableRef(aParser, update.get()));
  aParser.SkipTokens(1);
  TqvSqlUpdateList& items = update->GetUpdateList();
  while (Present(aParser)) {
    items.Add(BuildUpdateItem(aParser, *update));
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    update->SetCondition(BuildSqlCondExp(aParser, update.get()));
  }
  return update.release();
}

// DeleteStatement = "DELETE" "FROM" TableRef [ "WHERE" CondExp ]
TqvSqlRootNode* BuildDelete(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<TqvSqlDELETE> statement(platform::Create<TqvSqlDELETE>(aParent));
  aParser.SkipTokens(2);
  statement->SetTableRef(BuildSqlTableRef(aParser, statement.get()));
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    statement->SetCondition(BuildSqlCondExp(aParser, statement.get()));
  }
  return statement.release();
}

// StartTransactionStatement = "START" "TRANSACTION" [ "SERIALIZABLE" | "SNAPSHOT" ]
TqvSqlRootNode* BuildStartTransaction(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<TqvSqlBeginTransaction> begin(platform::Create<TqvSqlBeginTransaction>(aParent));
  aParser.SkipTokens(2);
  if (Present(aParser)) {
    begin->SetSnapshot(Alternative(aParser, 2) == 1);
    aParser.SkipTokens(1);
  }
  return begin.release();
}

// CommitStatement = "COMMIT" [ "WORK" ]; RollbackStatement = "ROLLBACK" [ "WORK" ]
template <class T>
TqvSqlRootNode* BuildTransactionEnd(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<T> statement(platform::Create<T>(aParent));
  aParser.SkipTokens(1);
  if (Present(aParser))
    aParser.SkipTokens(1);
  return statement.release();
}

// SetPasswordsStatement = "SET" "PASSWORDS" [ [ "ADD" | "REMOVE" ] PasswordList ]
// PasswordList = <character_string_literal> { "," <character_string_literal> }
TqvSqlRootNode* BuildSetPasswords(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<TqvSqlSetPasswords> statement(platform::Create<TqvSqlSetPasswords>(aParent));
  aParser.SkipTokens(2);
  statement->SetMode(TqvSqlSetPasswords::kClear);
  if (!Present(aParser))
    return statement.release();
  statement->SetMode(TqvSqlSetPasswords::kReplace);
  if (Present(aParser)) {
    statement->SetMode(Alternative(aParser, 2) == 0 ? TqvSqlSetPasswords::kAdd : TqvSqlSetPasswords::kRemove);
    aParser.SkipTokens(1);
  }
  while (Present(aParser)) {
    statement->AddPasswordToken(Take(aParser));
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  return statement.release();
}

// AssertStatement = "ASSERT" "TABLE" Name "=" "TABLE" Name [ "IGNORE" "ORDER" ]
TqvSqlRootNode* BuildAssert(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<TqvSqlAssertion> assertion(platform::Create<TqvSqlAssertion>(aParent));
  aParser.SkipTokens(2);
  assertion->SetFirstTable(TqvSqlName(BuildSqlName(aParser)));
  aParser.SkipTokens(2);
  assertion->SetSecondTable(TqvSqlName(BuildSqlName(aParser)));
  if (Present(aParser)) {
    aParser.SkipTokens(2);
    assertion->SetIgnoreOrder(true);
  }
  return assertion.release();
}

}  // namespace

void qvSQLParseDataManipInitialize()
{
  platform::Assert(SqlTokenName(kTokNull) == u"NULL" && SqlTokenName(kTokDefault) == u"DEFAULT");
  RegisterSqlStatementBuilder(TqvSqlStatementKind::Insert, &BuildInsert);
  RegisterSqlStatementBuilder(TqvSqlStatementKind::Update, &BuildUpdate);
  RegisterSqlStatementBuilder(TqvSqlStatementKind::Delete, &BuildDelete);
  RegisterSqlStatementBuilder(TqvSqlStatementKind::StartTransaction, &BuildStartTransaction);
  RegisterSqlStatementBuilder(TqvSqlStatementKind::Commit, &BuildTransactionEnd<TqvSqlCommitTransaction>);
  RegisterSqlStatementBuilder(TqvSqlStatementKind::Rollback, &BuildTransactionEnd<TqvSqlRollbackTransaction>);
  RegisterSqlStatementBuilder(TqvSqlStatementKind::SetPasswords, &BuildSetPasswords);
  RegisterSqlStatementBuilder(TqvSqlStatementKind::Assert, &BuildAssert);
}

}  // namespace quill
