// The SQL parser: recognizes a token list with the grammar of
// qvSQLParse.grammar (qvSQLParseGrammar.h), recording its choices as items,
// then builds the batch (TqvSqlBlock) by replaying them. Also the front end
// the statement layer reaches through IqvSqlFrontEnd: text to token list
// and batch, or why not.
//
// Failure memoisation (on by default): the recognizer remembers that a
// production or an alternative of a group failed at a token index, with
// what that attempt offered to the syntax-error message and how deep it
// needed the save stack, and answers a later attempt there at once (unless
// the later attempt, started deeper, would overflow the stack where the
// first did not). So parentheses that two alternatives both try cost
// quadratic rather than exponential time, while the language, the items,
// the farthest failure and the expected codes stay exactly as without it.
// The memo holds at most one entry per (construct, token index).
//
// Kept statements (while no expected codes are collected, as in the front
// end's first recognition): an accepted HintedStatement is kept per thread
// with the token codes from its first token to the last one it looked at,
// and where a statement starts before the same codes again, in the same
// batch or a later one, its items are recorded at once. A few parts of
// statements are kept the same way (a selected expression, a value
// expression, a comparison, CASE, IN, BETWEEN): statements that differ as
// a whole repeat them. What an attempt decides depends on nothing but
// those codes, so the items, the tokens taken and the farthest failure are
// those of recognizing it afresh.
//
// Statement builders: Build reads the batch and its hints itself and hands
// each statement to the builder registered for its alternative of
// `Statement` (RegisterSqlStatementBuilder); a statement whose family has
// registered none is refused with EqvSqlException 12289.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/sql/front/CocoaBaseWParser.h"
#include "engine/sql/front/qvSQLParseGrammar.h"
#include "platform/Objects.h"

namespace quill {

class TqvSqlBlock;
class TqvSqlNode;
class TqvSqlRootNode;
class TqvSQLParser;

// The alternatives of `Statement`, in the grammar's order.
enum class TqvSqlStatementKind : int32_t {
  Insert, Update, Delete, LogMessage, Create, Drop, Alter, Assert, TableExp, Return, Declare, Set, Leave,
  Iterate, If, While, Repeat, Call, RoutineInvocation, StartTransaction, Commit, Rollback, Try, Signal,
  SetPasswords, Block, ExecuteImmediate, Open, Fetch, Close, Enable
};
inline constexpr int32_t qvSqlStatementKindCount = 31;

// Builds one statement under aParent from the parser's items and tokens,
// which stand after the alternative number of `Statement`; yields the
// statement or nullptr (a statement that builds nothing).
using TqvSqlStatementBuilder = TqvSqlRootNode* (*)(TqvSQLParser& aParser, TqvSqlNode* aParent);
void RegisterSqlStatementBuilder(TqvSqlStatementKind aKind, TqvSqlStatementBuilder aBuilder);
TqvSqlStatementBuilder GetSqlStatementBuilder(TqvSqlStatementKind aKind);

// CREATE, DROP and ALTER are built per alternative of their rules: the
// statement builders of the three kinds (installed by the parser's unit)
// step over the leading keyword, read the alternative and call the builder
// registered for it, which starts at the alternative's first token and
// item; an alternative without one answers 12289. The kinds follow the
// alternatives of `CreateStatement`, `DropStatement` and `AlterStatement`
// in order.
enum class TqvSqlDdlKind : int32_t {
  CreateFunction, CreateIndex, CreateProcedure, CreateTable, CreateTrigger, CreateView, CreateAssembly, CreateAlias,
  DropTable, DropIndex, DropRoutine, DropTrigger, DropView, DropAssembly, DropAlias,
  AlterTable, AlterAlias
};
inline constexpr int32_t qvSqlDdlKindCount = 17;
void RegisterSqlDdlBuilder(TqvSqlDdlKind aKind, TqvSqlStatementBuilder aBuilder);
TqvSqlStatementBuilder GetSqlDdlBuilder(TqvSqlDdlKind aKind);

class TqvSQLParser : public TBaseParser {
  QV_CLASS(TqvSQLParser)

 public:
  explicit TqvSQLParser(const TTokenList* aTokens);
  // With another grammar (tests): its start production is `Batch`.
  TqvSQLParser(const TTokenList* aTokens, const TGrammar& aGrammar);
  ~TqvSQLParser() override;

  // Recognizes the tokens as a `Batch`. False on a syntax error, and when
  // the parser's own exceptions end it (stack overflow, its assertions):
  // the items are then freed, the farthest failure and the expected codes
  // stay readable. Other exceptions (memory) pass on.
  bool Parse() override;
  // Replays the items of a successful Parse into a new batch, which the
  // caller takes with TakeResult. A builder's exception passes on, the
  // partial batch freed.
  void Build() override;
  std::u16string_view GetTokenName(int32_t aCode) const override;

  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> TakeResult();

  void SetMemoise(bool aOn) noexcept { fMemoise = aOn; }
  bool GetMemoise() const noexcept { return fMemoise; }
  // Look-ahead (on by default): a construct that cannot start with the
  // current token fails at once, with the effect its exploration would
  // have (qvSQLParseGrammar.h).
  void SetLookahead(bool aOn) noexcept { fLookahead = aOn; }

  // Builders' helpers: step over the items and tokens of a production (by
  // name) or of a grammar node, as recognition recorded them.
  void SkipProduction(std::u16string_view aName);
  void SkipNode(int32_t aNode);
  // Steps over a production as SkipProduction does, for a long run of
  // alike constructs (the rows of a merged INSERT): stepping reads nothing
  // but the items, so where the items at the output position begin with
  // those the last step over this production read, it steps over them and
  // the same number of tokens at once.
  void SkipProductionLikeLast(int32_t aProduction);
  // The production's number in the grammar ("Invalid production" when
  // there is none).
  static int32_t ProductionNumber(std::u16string_view aName);

 private:
  bool Recognize(int32_t aNode);
  bool RecognizeComposite(int32_t aNode);
  // The same once the look-ahead has let the node through.
  bool RecognizeChecked(int32_t aNode);
  bool RecognizeProduction(int32_t aProduction);
  bool RecognizeMemoised(int32_t aNode, int32_t aSlot);
  bool Misses(int32_t aNode);
  // The success cache (see qvSQLParse.cpp): replays an earlier accepted
  // attempt of the production over the same codes, or keeps this one.
  bool ReplaySuccess(int32_t aProduction, int32_t aIndex, int32_t aDepth);
  void KeepSuccess(int32_t aProduction, int32_t aIndex, int32_t aOutputStart, int32_t aDepth);

  void BuildBatch();
  void BuildHintedStatement(TqvSqlBlock& aBlock);

  struct TMemoEntry {
    int32_t Need;      // stack entries the failed attempt held at most
    int32_t Farthest;  // its farthest failure, -1 for none
    int32_t Looked;    // the last token it looked at
    uint32_t FirstCode;
    int32_t CodeCount;
  };

  const TGrammar& fGrammar;
  int32_t fStart;
  bool fMemoise = true;
  bool fLookahead = true;
  std::unordered_map<uint64_t, TMemoEntry> fMemo;
  std::vector<int16_t> fMemoCodes;
  std::vector<uint8_t> fMemoAt;  // 1 where an entry starts at the token
  // Per production: 1 where accepted attempts are kept for replay.
  const std::vector<uint8_t>* fCached = nullptr;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> fResult;
  // The last step of SkipProductionLikeLast: its production (-1: none),
  // the items it read and the tokens it stepped over.
  int32_t fLastSkipProduction = -1;
  std::vector<TRecordedItem> fLastSkipItems;
  int32_t fLastSkipTokens = 0;
};

// The front end of the statement layer (installed at start-up).
class IqvSqlFrontEnd;
IqvSqlFrontEnd& SqlFrontEnd();

// Unit start (reads the grammar, installs the front end) and end.
void qvSQLParseInitialize();
void qvSQLParseFinalize();

}  // namespace quill
