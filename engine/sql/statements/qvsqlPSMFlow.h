// The procedural statements of batches and routine bodies.
//
//   TqvSqlDECLAREStatement  DECLARE of local variables and cursors; does
//                           nothing when run: routines and batches collect
//                           its declarations before they run
//                           (BuildVariableList, SqlCollectDeclaredVariables).
//   TqvSqlSETStatement      SET of a variable or of a column an enclosing
//                           node resolves.
//   TqvPSMSqlStatementBlock the base of the loops: a condition and a body.
//   TqvSqlWHILE, TqvSqlREPEAT, TqvSqlIfStatement (with TqvSqlElseIfBlock),
//   TqvSqlBreakStatement (LEAVE), TqvSqlContinueStatement (ITERATE),
//   TqvSqlRETURN.
//
// Control flow works on the context's scope stack: a block runs its
// statements one position at a time in a scope of its own and stops when
// the position reaches the end; LEAVE, ITERATE and RETURN move scopes to
// their end. IF pushes a block scope around the branch it runs, the loops a
// loop scope around each round of the body; every push is popped again,
// also when an exception passes. A condition takes a branch or a loop only
// when it is true: unknown counts as not true.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/statements/qvsqlPSM.h"

namespace quill {

class TqvSqlCondExp;

// A TRY block answers it: RETURN refuses to leave one.
class IqvSqlTryBlock {
 public:
  virtual bool IsTryBlock() const { return true; }

 protected:
  ~IqvSqlTryBlock() = default;
};

// DECLARE name [, name] type [DEFAULT literal] | DECLARE name CURSOR FOR
// select. Variable declarations have mode INOUT.
//
// Stored form (version 1): Int32 -3 (the format mark), Int32 count, per
// declaration AnsiString name, Int32 data type, Int32 decimals, Int32 size,
// AnsiString character set, AnsiString collation, Int32 locale, Int32 code
// page, Int32 default kind, Optional default literal, Optional cursor
// query. Older writers: a first Int32 that is not negative is the count and
// the declarations have no cursor query; -2 is followed by the count, the
// declarations without cursor query and one Optional cursor query of the
// last declared name.
class TqvSqlDECLAREStatement : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlDECLAREStatement)

 public:
  explicit TqvSqlDECLAREStatement(TqvSqlNode* aParent);
  ~TqvSqlDECLAREStatement() override;

  // One variable per name, each with the type settings, the default kind
  // and a copy of the default literal of its own; the literal given is
  // freed. With a cursor query set, the first name becomes the cursor and a
  // second raises "DECLARE CURSOR must have only one local name".
  void AddVariables(const std::vector<TqvSqlName>& aNames, TqvFieldType aType, int32_t aSize, int32_t aDecimals,
                    int32_t aCodePage, std::u16string_view aCharacterSet, int32_t aLocale,
                    std::u16string_view aCollation, TqvSqlLiteral* aDefault, int32_t aDefaultKind);
  // Appends a cursor declaration holding a copy of aQuery (a node answering
  // IqvSqlSelect; not taken over).
  void AddCursor(std::u16string_view aName, const TqvSqlNode& aQuery);
  // The statement's own cursor query, made under this node and taken over.
  void SetCursorQuery(TqvSqlRootNode* aQuery);
  TqvSqlRootNode* GetCursorQuery() const noexcept { return fCursorQuery.get(); }
  int32_t GetDeclarationCount() const noexcept { return static_cast<int32_t>(fDeclarations.size()); }
  // A list index error outside the declarations.
  TqvSqlParmDef* GetDeclaration(int32_t aIndex) const;

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override {}
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override { return 0; }
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool Simplify() override;
  void Unbind() override;

 private:
  TqvSqlParmDefList fDeclarations;
  TqvSqlOwned<TqvSqlRootNode> fCursorQuery;
};

// Adds the declarations of every DECLARE statement in aRoot's tree (nested
// blocks included) to aNames, sorted ignoring case; a name already there
// keeps its first definition. The definitions stay with their statements.
void SqlCollectDeclaredVariables(TqvSqlNode& aRoot, TqvSqlLocalNames& aNames);
// The same as a ForEachNode visitor; aUserData is the TqvSqlLocalNames.
void SqlCollectDeclaredVariable(void* aUserData, TqvSqlNode* aNode, void* aData);

// SET [qualifier.]name = NULL | DEFAULT | expression.
//
// Stored form (version 1): AnsiString target name, Int32 value kind,
// Optional expression, Boolean column target, AnsiString qualifier.
class TqvSqlSETStatement : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlSETStatement)

 public:
  static constexpr uint8_t kValueNull = 0;
  static constexpr uint8_t kValueDefault = 1;
  static constexpr uint8_t kValueExpression = 2;

  explicit TqvSqlSETStatement(TqvSqlNode* aParent);
  ~TqvSqlSETStatement() override;

  // A variable name, or with a qualifier a column (the column-target flag
  // set).
  void SetTarget(TqvSqlName aName) { fTarget = std::move(aName); }
  void SetQualifier(TqvSqlName aQualifier)
  {
    fQualifier = std::move(aQualifier);
    fColumnTarget = true;
  }
  std::u16string GetTargetName() const { return fTarget.Text(); }
  std::u16string GetQualifier() const { return fQualifier.Text(); }
  bool IsColumnTarget() const noexcept { return fColumnTarget; }
  uint8_t GetValueKind() const noexcept { return fValueKind; }
  // Kind NULL or DEFAULT; drops the expression.
  void SetValueKind(uint8_t aKind);
  // Value kind 2 with the expression, made under this node and taken over.
  void SetExpression(TqvSqlCondExp* aExpression);
  TqvSqlCondExp* GetExpression() const noexcept { return fExpression.get(); }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  // Outside the prepare pass: refuses a TIME expression for a TIMESTAMP
  // variable.
  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool Simplify() override;
  void Unbind() override;

 private:
  void CheckTimeToTimestamp(TqvSqlContext& aContext);

  TqvSqlName fTarget;
  TqvSqlName fQualifier;
  bool fColumnTarget = false;
  uint8_t fValueKind = kValueNull;
  TqvSqlOwned<TqvSqlCondExp> fExpression;
};

// The procedural block: the base of WHILE and REPEAT, which keep a
// condition and a body instead of the inherited statement list. Not used on
// its own and not registered.
//
// Stored form of both loops (version 1): Node condition, Node body.
class TqvPSMSqlStatementBlock : public TqvSqlStatementBlock {
  QV_SQL_NODE(TqvPSMSqlStatementBlock)

 public:
  explicit TqvPSMSqlStatementBlock(TqvSqlNode* aParent);
  ~TqvPSMSqlStatementBlock() override;

  bool IsProceduralBlock() const override { return true; }

  // Made under this node and taken over.
  void SetCondition(TqvSqlCondExp* aCondition);
  void SetBody(TqvSqlStatementBlock* aBody);
  TqvSqlCondExp* GetCondition() const noexcept { return fCondition.get(); }
  TqvSqlStatementBlock* GetBody() const noexcept { return fBody.get(); }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  void Unbind() override;

 protected:
  bool ConditionTrue(TqvSqlContext& aContext);

  TqvSqlOwned<TqvSqlCondExp> fCondition;
  TqvSqlOwned<TqvSqlStatementBlock> fBody;
};

// WHILE condition DO statements END WHILE.
class TqvSqlWHILE : public TqvPSMSqlStatementBlock {
  QV_SQL_NODE(TqvSqlWHILE)

 public:
  explicit TqvSqlWHILE(TqvSqlNode* aParent) : TqvPSMSqlStatementBlock(aParent) {}

  std::u16string ToString() const override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  // The condition only.
  bool Simplify() override;
};

// REPEAT statements UNTIL condition END REPEAT: the body runs at least
// once, and again while the condition is not true (false or unknown).
class TqvSqlREPEAT : public TqvPSMSqlStatementBlock {
  QV_SQL_NODE(TqvSqlREPEAT)

 public:
  explicit TqvSqlREPEAT(TqvSqlNode* aParent) : TqvPSMSqlStatementBlock(aParent) {}

  std::u16string ToString() const override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  // The condition, else the body.
  bool Simplify() override;
};

// ELSEIF condition THEN statements.
//
// Stored form (version 1): Node condition, Node block.
class TqvSqlElseIfBlock : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlElseIfBlock)

 public:
  explicit TqvSqlElseIfBlock(TqvSqlNode* aParent);
  ~TqvSqlElseIfBlock() override;

  // Made under this node and taken over.
  void SetCondition(TqvSqlCondExp* aCondition);
  void SetBlock(TqvSqlStatementBlock* aBlock);
  TqvSqlCondExp* GetCondition() const noexcept { return fCondition.get(); }
  TqvSqlStatementBlock* GetBlock() const noexcept { return fBlock.get(); }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  TqvSqlOwned<TqvSqlCondExp> fCondition;
  TqvSqlOwned<TqvSqlStatementBlock> fBlock;
};

// IF condition THEN statements {ELSEIF ...} [ELSE statements] END IF.
//
// Stored form (version 1): Node condition, Optional THEN block, Optional
// ELSE block, Int32 ELSEIF count, that many TqvSqlElseIfBlock Nodes.
class TqvSqlIfStatement : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlIfStatement)

 public:
  explicit TqvSqlIfStatement(TqvSqlNode* aParent);
  ~TqvSqlIfStatement() override;

  // Each made under this node and taken over.
  void SetCondition(TqvSqlCondExp* aCondition);
  void SetThenBlock(TqvSqlStatementBlock* aBlock);
  void SetElseBlock(TqvSqlStatementBlock* aBlock);
  // A branch of the condition and block (made under this node).
  void AddElseIf(TqvSqlCondExp* aCondition, TqvSqlStatementBlock* aBlock);
  TqvSqlCondExp* GetCondition() const noexcept { return fCondition.get(); }
  TqvSqlStatementBlock* GetThenBlock() const noexcept { return fThen.get(); }
  TqvSqlStatementBlock* GetElseBlock() const noexcept { return fElse.get(); }
  int32_t GetElseIfCount() const noexcept { return static_cast<int32_t>(fElseIfs.size()); }
  TqvSqlElseIfBlock* GetElseIf(int32_t aIndex) const;

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  // Binds the blocks, not the conditions.
  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  // The condition, else the THEN block, else the ELSE block.
  bool Simplify() override;
  void Unbind() override;

 private:
  TqvSqlOwned<TqvSqlCondExp> fCondition;
  TqvSqlOwned<TqvSqlStatementBlock> fThen;
  TqvSqlOwned<TqvSqlStatementBlock> fElse;
  std::vector<TqvSqlOwned<TqvSqlElseIfBlock>> fElseIfs;
};

// LEAVE: ends the innermost loop. Stored form: nothing.
class TqvSqlBreakStatement : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlBreakStatement)

 public:
  explicit TqvSqlBreakStatement(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

  void Assign(const TqvSqlNode& aSource) override { AssignSource<TqvSqlBreakStatement>(aSource); }
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override {}
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override {}
  std::u16string ToString() const override { return u"BREAK"; }
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override {}
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override {}
};

// ITERATE: ends the current round of the innermost loop. Stored form:
// nothing.
class TqvSqlContinueStatement : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlContinueStatement)

 public:
  explicit TqvSqlContinueStatement(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

  void Assign(const TqvSqlNode& aSource) override { AssignSource<TqvSqlContinueStatement>(aSource); }
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override {}
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override {}
  std::u16string ToString() const override { return u"CONTINUE"; }
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override {}
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override {}
};

// RETURN [expression | SELECT ...]: stores the value in "$$RESULT$$" (or
// runs the query, whose cursor becomes the routine's result) and ends the
// routine. Binding raises "Method not implemented:TqvSqlRETURN.Bind", so a
// RETURN that a batch's prepare pass reaches fails the batch; routine
// definitions do not bind their bodies.
//
// Stored form (version 1): Int32 kind (0 value, 1 table, 2 neither), then
// the value or the table as a Node for kinds 0 and 1.
class TqvSqlRETURN : public TqvSqlRootNode, public IqvSqlReturnStatement {
  QV_SQL_NODE(TqvSqlRETURN)

 public:
  explicit TqvSqlRETURN(TqvSqlNode* aParent);
  ~TqvSqlRETURN() override;

  // Made under this node and taken over; setting one drops the other.
  void SetValue(TqvSqlCondExp* aValue);
  // A node answering IqvSqlSelect.
  void SetTable(TqvSqlRootNode* aTable);
  TqvSqlCondExp* GetValue() const noexcept { return fValue.get(); }
  TqvSqlRootNode* GetTable() const noexcept { return fTable.get(); }

  // IqvSqlReturnStatement
  bool ReturnsValue() const override { return fValue != nullptr; }
  bool ReturnsTable() const override { return fTable != nullptr; }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool Simplify() override { return false; }
  void Unbind() override;

 private:
  TqvSqlOwned<TqvSqlCondExp> fValue;
  TqvSqlOwned<TqvSqlRootNode> fTable;
};

// Start of the unit: registers the procedural statements.
void qvsqlPSMFlowInitialize();

// ---------------------------------------------------------------------------
// Dynamic SQL, log lines and error handling (qvsqlPSMTry.cpp):
//
//   TqvSqlExecuteStatement  EXECUTE IMMEDIATE text: compiles the text through
//                           the installed front end and runs it as a batch in
//                           the caller's context.
//   TqvSqlLogStatement      LOGMESSAGE(expression, ...): one line in the
//                           batch's statement log while that log is on.
//   TqvSqlTRY, TqvSqlCatchBlock
//                           TRY statements {CATCH condition [statements]} END.
//   TqvSqlTHROW             SIGNAL expression: EqvSqlSignalException 15507.
//   TqvSqlAssertion         ASSERT TABLE a = b [IGNORE ORDER]: compares two
//                           tables and raises EqvSqlTestException at the
//                           first difference.
//
// A TRY keeps the message of the exception it caught in the context's
// ErrorText (for 15507 the SIGNAL text alone), where ERROR_MESSAGE reads it.

// EXECUTE IMMEDIATE expression. The nested batch shares the caller's
// context (its variables, scopes and result outputs) and is freed with its
// tokens however it ends. Without a front end it raises 12289.
//
// Stored form (version 1): Node expression.
class TqvSqlExecuteStatement : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlExecuteStatement)

 public:
  explicit TqvSqlExecuteStatement(TqvSqlNode* aParent);
  ~TqvSqlExecuteStatement() override;

  // Made under this node and taken over.
  void SetExpression(TqvSqlSimpleExpression* aExpression);
  TqvSqlSimpleExpression* GetExpression() const noexcept { return fExpression.get(); }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override {}
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool Simplify() override;
  void Unbind() override;

 private:
  TqvSqlOwned<TqvSqlSimpleExpression> fExpression;
};

// LOGMESSAGE(expression [, expression ...]): while the owning batch logs,
// the values joined by ", " ("<null>" for NULL) become one log line; while
// it does not, nothing is evaluated.
//
// Stored form (version 1): Int32 count, that many expression Nodes.
class TqvSqlLogStatement : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlLogStatement)

 public:
  explicit TqvSqlLogStatement(TqvSqlNode* aParent);
  ~TqvSqlLogStatement() override;

  // Made under this node and taken over; nullptr is ignored.
  void AddArgument(TqvSqlSimpleExpression* aExpression);
  int32_t GetArgumentCount() const noexcept { return static_cast<int32_t>(fArguments.size()); }

  void Assign(const TqvSqlNode& aSource) override;
  // Raises "Method not implemented".
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override {}
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool Simplify() override { return false; }
  void Unbind() override;

 private:
  std::vector<TqvSqlOwned<TqvSqlSimpleExpression>> fArguments;
};

// CATCH condition [statements]: one branch of a TRY. Tree walks visit its
// condition and block, so the routine checks (RETURN, data access, DECLARE)
// see inside CATCH as they see inside TRY.
//
// Stored form (version 1): Node condition, Optional block.
class TqvSqlCatchBlock : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlCatchBlock)

 public:
  explicit TqvSqlCatchBlock(TqvSqlNode* aParent);
  ~TqvSqlCatchBlock() override;

  // Made under this node and taken over.
  void SetCondition(TqvSqlCondExp* aCondition);
  void SetBlock(TqvSqlStatementBlock* aBlock);
  TqvSqlCondExp* GetCondition() const noexcept { return fCondition.get(); }
  TqvSqlStatementBlock* GetBlock() const noexcept { return fBlock.get(); }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // " CATCH " + condition + block.
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  TqvSqlOwned<TqvSqlCondExp> fCondition;
  TqvSqlOwned<TqvSqlStatementBlock> fBlock;
};

// TRY statements {CATCH condition [statements]} END. The block runs in a
// routine scope of its own; a block ending with a nonzero code counts as an
// EqvSqlTestException with that code. An exception derived from
// std::exception sets the context's ErrorText and goes to the first branch
// whose condition is true; with none it propagates unchanged, as does any
// exception raised by a condition or a CATCH block. Binding checks that
// every condition is Boolean, and a condition that names local variables
// (which do not exist while a batch is prepared) is checked again when an
// exception is handled; the block is bound when it runs.
//
// Stored form (version 1): Node block, Int32 branch count, that many
// TqvSqlCatchBlock Nodes.
class TqvSqlTRY : public TqvSqlRootNode, public IqvSqlTryBlock {
  QV_SQL_NODE(TqvSqlTRY)

 public:
  explicit TqvSqlTRY(TqvSqlNode* aParent);
  ~TqvSqlTRY() override;

  // Made under this node and taken over.
  void SetBlock(TqvSqlStatementBlock* aBlock);
  TqvSqlStatementBlock* GetBlock() const noexcept { return fBlock.get(); }
  // A branch of the condition and the block (nullptr for none), both made
  // under this node and taken over.
  void AddCatchBlock(TqvSqlCondExp* aCondition, TqvSqlStatementBlock* aBlock);
  int32_t GetCatchCount() const noexcept { return static_cast<int32_t>(fCatches.size()); }
  TqvSqlCatchBlock* GetCatch(int32_t aIndex) const;

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  // Raises EqvSqlTestException "CATCH phrases must be Boolean expressions"
  // for a condition of another type.
  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool Simplify() override;
  void Unbind() override;

 private:
  // Raises "CATCH phrases must be Boolean expressions" for a branch whose
  // condition is not Boolean; with aWhereKnown a condition whose type
  // cannot be found yet (a variable not declared at bind) is skipped.
  void CheckCatchConditions(TqvSqlContext& aContext, bool aWhereKnown);

  TqvSqlOwned<TqvSqlStatementBlock> fBlock;
  std::vector<TqvSqlOwned<TqvSqlCatchBlock>> fCatches;
};

// SIGNAL expression: raises EqvSqlSignalException 15507 with the value as
// its text (trimmed; an empty text gives the code's standard text).
//
// Stored form (version 1): Node expression.
class TqvSqlTHROW : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlTHROW)

 public:
  explicit TqvSqlTHROW(TqvSqlNode* aParent);
  ~TqvSqlTHROW() override;

  // Made under this node and taken over.
  void SetExpression(TqvSqlSimpleExpression* aExpression);
  TqvSqlSimpleExpression* GetExpression() const noexcept { return fExpression.get(); }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override {}
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool Simplify() override;
  void Unbind() override;

 private:
  TqvSqlOwned<TqvSqlSimpleExpression> fExpression;
};

// ASSERT TABLE first = second [IGNORE ORDER]. Both tables open shared
// read-only and are closed however the statement ends. Column counts,
// then each column's name (with regard to case), type and size, then the
// rows in order (with IGNORE ORDER in the order of sorted copies), then the
// row counts; the first difference raises EqvSqlTestException without a
// code.
//
// Stored form (version 1): AnsiString first table, AnsiString second
// table, Boolean IGNORE ORDER.
class TqvSqlAssertion : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlAssertion)

 public:
  explicit TqvSqlAssertion(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

  void SetFirstTable(TqvSqlName aName) { fFirst = std::move(aName); }
  void SetSecondTable(TqvSqlName aName) { fSecond = std::move(aName); }
  void SetIgnoreOrder(bool aValue) noexcept { fIgnoreOrder = aValue; }
  std::u16string GetFirstTable() const { return fFirst.Text(); }
  std::u16string GetSecondTable() const { return fSecond.Text(); }
  bool GetIgnoreOrder() const noexcept { return fIgnoreOrder; }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override {}
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override {}

 private:
  TqvSqlName fFirst;
  TqvSqlName fSecond;
  bool fIgnoreOrder = false;
};

// Start of the unit: registers EXECUTE IMMEDIATE, LOGMESSAGE, TRY, CATCH,
// SIGNAL and ASSERT TABLE.
void qvsqlPSMTryInitialize();

}  // namespace quill
