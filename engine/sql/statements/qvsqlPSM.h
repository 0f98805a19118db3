// Routine nodes.
//
//   TqvSqlParmDef        one routine parameter, DECLAREd variable or cursor;
//                        the context declares variables from it.
//   TqvSqlAbstractFunc   the common base of every function the SQL engine
//                        can call: stored functions (TqvSqlCREATEFUNC) and
//                        the built-in functions (TqvSqlBuiltinFunc,
//                        qvsqlFunctions.h).
//   TqvSqlCREATEFUNC, TqvSqlCREATEPROC, TqvSqlCREATETRIGGER
//                        the definition statements: executing one checks
//                        the definition and stores the node itself, streamed,
//                        in the database's routine dictionary through the
//                        database's resolvers (qvsqlFunctionOrganizer.h). A
//                        stored routine is read back into a new node of the
//                        same class whenever it is used.
//   TqvSqlExecStatement  CALL and the function-call statement; with the
//                        running of procedures and functions
//                        (qvsqlPSMCall.cpp).
//   TqvSqlOpenStatement, TqvSqlFetchStatement, TqvSqlCloseStatement
//                        the procedural cursors.
//
// A built-in node is created once at start-up and shared by every thread:
// it keeps no per-call state. Its result size may depend on the arguments
// of a call (UPPER of a 20-character column is 20 characters wide), so
// BindArguments answers that size to the calling reference instead of
// storing it in the node.
//
// Built-ins are never streamed, copied or compared: those operations raise
// "Method not implemented:". Procedures and triggers are never copied or
// compared either.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/sql/ddl/qvsqlDataDefBase.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "platform/Variants.h"

namespace quill {

class IqvSqlPSMDictionary;
class IqvTypedVariantList;
class IqvVariantList;
class IqvSqlTableProxy;
class TqvLocaleDescriptor;
class TqvSqlCondExp;
class TqvSqlLiteral;
class TqvSqlNodeList;
class TqvSqlSimpleExpression;

// Where a function's result type comes from.
inline constexpr uint8_t qvResultTypeDeclared = 0;
inline constexpr uint8_t qvResultTypeFirstArg = 1;
inline constexpr uint8_t qvResultTypeSecondArg = 2;
inline constexpr uint8_t qvResultTypeTable = 6;

// Parameter modes.
inline constexpr uint8_t qvParamIn = 0;
inline constexpr uint8_t qvParamOut = 1;
inline constexpr uint8_t qvParamInOut = 2;

// Default kinds of parameters and variables: 0 DEFAULT NULL or none, 1 a
// literal, 2 EMPTY, 3 CURRENT_DATE, 4 CURRENT_TIME / LOCALTIME, 5
// CURRENT_TIMESTAMP / LOCALTIMESTAMP, 6 NEWGUID, 7 CURRENT_USER / USER /
// SESSION_USER. Kinds 0, 2 and 7 give a variable NULL.
inline constexpr int32_t qvDefaultNone = 0;
inline constexpr int32_t qvDefaultLiteral = 1;

// Routine characteristics: the null-call clause (0 none, 1 RETURNS NULL ON
// NULL INPUT, 2 CALLED ON NULL INPUT) and the SQL-data access.
inline constexpr uint8_t qvNoSql = 0;
inline constexpr uint8_t qvContainsSql = 1;
inline constexpr uint8_t qvReadsSqlData = 2;
inline constexpr uint8_t qvModifiesSqlData = 3;

// Trigger events (bits) and timing.
inline constexpr uint8_t qvTriggerInsert = 1;
inline constexpr uint8_t qvTriggerUpdate = 2;
inline constexpr uint8_t qvTriggerDelete = 4;
inline constexpr uint8_t qvTriggerBefore = 0;
inline constexpr uint8_t qvTriggerAfter = 1;

// The local variable that holds a stored function's result.
inline constexpr std::u16string_view qvSqlResultVariable = u"$$RESULT$$";

// What the function checks ask of a RETURN statement (TqvSqlRETURN answers
// it): whether it returns a value, a table, or (neither) nothing.
class IqvSqlReturnStatement {
 public:
  virtual bool ReturnsValue() const = 0;
  virtual bool ReturnsTable() const = 0;

 protected:
  ~IqvSqlReturnStatement() = default;
};

// One routine parameter, DECLAREd variable or DECLAREd cursor. Owns its
// default literal and its cursor query.
class TqvSqlParmDef : public TqvObject, public IqvSqlVariableDefinition {
  QV_CLASS(TqvSqlParmDef)

 public:
  // A parameter or variable; takes the literal over.
  TqvSqlParmDef(std::u16string_view aName, TqvSqlLiteral* aDefault, int32_t aDefaultKind, uint8_t aMode,
                TqvFieldType aDataType, int32_t aSize, int32_t aDecimals, std::u16string_view aCharacterSet,
                int32_t aCodePage, std::u16string_view aCollation, int32_t aLocale);
  ~TqvSqlParmDef() override;
  TqvSqlParmDef(const TqvSqlParmDef&) = delete;
  TqvSqlParmDef& operator=(const TqvSqlParmDef&) = delete;

  // A cursor; takes the SELECT over.
  static std::unique_ptr<TqvSqlParmDef> CreateCursor(std::u16string_view aName, TqvSqlNode* aQuery);
  // A new definition with the same fields and a clone of the default literal
  // (under the literal's parent); the cursor query is not copied.
  std::unique_ptr<TqvSqlParmDef> Copy() const;
  // Equal cursor queries (or none) with equal type, decimals, size, default
  // kind, mode and default literal; or two cursors of the same name (ignoring
  // case) with equal queries. Names of parameters do not count.
  bool IsEqual(const TqvSqlParmDef& aOther) const;
  // The text form: the name.
  std::u16string ToString() const { return fName; }

  const std::u16string& GetName() const noexcept { return fName; }
  uint8_t GetMode() const noexcept { return fMode; }
  const std::u16string& GetCharacterSet() const noexcept { return fCharacterSet; }
  int32_t GetCodePage() const noexcept { return fCodePage; }
  const std::u16string& GetCollation() const noexcept { return fCollation; }
  int32_t GetLocale() const noexcept { return fLocale; }
  int32_t GetDefaultKindValue() const noexcept { return fDefaultKind; }
  TqvSqlLiteral* GetDefaultLiteral() const noexcept { return fDefault.get(); }
  TqvSqlNode* GetCursorQuery() const noexcept { return fCursorQuery.get(); }
  bool IsCursor() const noexcept { return fCursorQuery != nullptr; }
  // The result table of the open cursor (belongs to the cursor query).
  IqvSqlTableProxy* GetOpenCursorTable() const noexcept { return fOpenCursorTable; }
  void SetOpenCursorTable(IqvSqlTableProxy* aTable) noexcept { fOpenCursorTable = aTable; }
  // A handle naming this definition while it lives (made on first use):
  // work left for later (closing the cursor when an execution ends) finds
  // the definition through it and never reaches a freed one.
  TqvObjectHandle GetHandle();

  // IqvSqlVariableDefinition
  uint8_t GetDefaultKind() const override { return static_cast<uint8_t>(fDefaultKind); }
  void GetDefaultLiteralValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  TqvFieldType GetDataType() const override { return fDataType; }
  int32_t GetSize() const override { return fSize; }
  int32_t GetDecimals() const override { return fDecimals; }

 private:
  std::u16string fName;
  TqvFieldType fDataType;
  uint8_t fMode;
  int32_t fSize;
  int32_t fDecimals;
  std::u16string fCharacterSet;
  int32_t fCodePage;
  std::u16string fCollation;
  int32_t fLocale;
  int32_t fDefaultKind;
  TqvSqlOwned<TqvSqlLiteral> fDefault;
  TqvSqlNodePtr fCursorQuery;
  IqvSqlTableProxy* fOpenCursorTable = nullptr;
  TqvObjectHandle fHandle = 0;
};

using TqvSqlParmDefList = std::vector<std::unique_ptr<TqvSqlParmDef>>;

// The local names of a routine, sorted by name ignoring case; the
// definitions belong to the routine.
using TqvSqlLocalNames = std::vector<TqvSqlVariableDeclaration>;

class TqvSqlAbstractFunc : public TqvSqlCREATE {
  QV_SQL_NODE(TqvSqlAbstractFunc)

 public:
  explicit TqvSqlAbstractFunc(TqvSqlNode* aParent) : TqvSqlCREATE(aParent) {}

  TqvSqlRoutineKind DefinedRoutine() const final { return TqvSqlRoutineKind::Function; }

  // --- Virtual operations, in slot order. ---
  virtual int32_t GetArgumentCount() const = 0;
  virtual int32_t GetResultSize() const { return fResultSize; }
  // UPPER, LOWER and OPTION answer true.
  virtual bool LooksThroughFirstArgument() const { return false; }
  // The result type of a function typed by an argument when that argument
  // is a bare NULL, which has no type of its own: the call's value is NULL,
  // its column is of the type the function computes with. A number unless
  // the function says otherwise (LOWER and UPPER: text).
  virtual TqvFieldType GetNullArgumentResultType() const { return qvtInt32; }
  virtual bool IsDeterministic() const = 0;
  // The result size of one call with these argument expressions; the
  // declared size unless the function derives it from its arguments.
  virtual int32_t BindArguments(const std::vector<TqvSqlSimpleExpression*>& aArguments, TqvSqlContext* aContext)
  {
    return GetResultSize();
  }
  // Computes the value of one call. aCaller is the calling field reference
  // (its statement gives the database).
  virtual void Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode* aCaller, TqvSqlContext& aContext,
                        platform::Variant& aResult) = 0;
  // Frees the node; shared nodes do nothing.
  virtual void ReleaseInstance() { Free(); }

  // Appends a parameter (taking the literal over); a name already in the
  // list (ignoring case) raises "Duplicate name in parameter list:"%s" %s"
  // with the name and the position of the routine's name.
  void AddParam(std::u16string_view aName, uint8_t aMode, TqvSqlLiteral* aDefault, int32_t aDefaultKind,
                TqvFieldType aDataType, int32_t aSize, int32_t aDecimals, std::u16string_view aCharacterSet,
                int32_t aCodePage, std::u16string_view aCollation, int32_t aLocale);
  // A list index error outside the parameters.
  TqvSqlParmDef* GetParam(int32_t aIndex) const;
  int32_t GetParamCount() const noexcept { return static_cast<int32_t>(fParams.size()); }

  std::u16string GetName() const { return fName.Text(); }
  void SetName(std::u16string_view aName) { fName.SetText(std::u16string(aName)); }
  void SetNameToken(const TqvSqlToken* aToken) { fName = TqvSqlName(aToken); }
  std::u16string GetDescription() const { return fDescription.Text(); }
  void SetDescription(std::u16string_view aValue) { fDescription.SetText(std::u16string(aValue)); }
  void SetDescriptionToken(const TqvSqlToken* aToken) { fDescription = TqvSqlName(aToken); }
  TqvFieldType GetResultDataType() const noexcept { return fResultDataType; }
  uint8_t GetResultTypeSource() const noexcept { return fResultTypeSource; }
  int32_t GetResultDecimals() const noexcept { return fResultDecimals; }
  const std::u16string& GetResultCharacterSet() const noexcept { return fResultCharacterSet; }
  int32_t GetResultCodePage() const noexcept { return fResultCodePage; }
  const std::u16string& GetResultCollation() const noexcept { return fResultCollation; }
  int32_t GetResultLocale() const noexcept { return fResultLocale; }

 protected:
  TqvSqlName fName;
  TqvSqlName fDescription;
  TqvSqlParmDefList fParams;
  TqvFieldType fResultDataType = qvtBoolean;
  uint8_t fResultTypeSource = qvResultTypeDeclared;
  int32_t fResultDecimals = 0;
  int32_t fResultSize = 0;
  std::u16string fResultCharacterSet;
  int32_t fResultCodePage = 0;
  std::u16string fResultCollation;
  int32_t fResultLocale = 0;
};

// Frees a routine node that a lookup handed out: stored routines are freed,
// shared built-ins stay.
void SqlReleaseRoutine(TqvSqlCREATE* aRoutine);

// The data-access rule between a call and the routine it calls: the
// caller's level is that of the nearest CREATE FUNCTION or CREATE PROCEDURE
// above aCall (MODIFIES SQL DATA outside any routine), and a callee above
// it raises "You only call procedures and functions with SQL Data access
// lower or equal to that of the calling scope". CALL, a function standing
// as a statement and a function called inside an expression all check it.
uint8_t SqlCallerDataAccess(const TqvSqlNode& aCall);
void SqlCheckDataAccess(const TqvSqlNode& aCall, uint8_t aCalleeAccess);

// What running a routine shares with the CALL statement: entry aIndex of an
// argument list (an entry never written counts as NULL); whether a value is
// NULL or empty; a body's code other than 0 raised with the code's own text.
platform::Variant SqlArgumentValue(const IqvVariantList& aArguments, int32_t aIndex);
bool SqlIsNullValue(const platform::Variant& aValue);
void SqlCheckBodyCode(TqvErrorCode aCode);

// Opens aTable of aDatabase for exclusive use, as CREATE TRIGGER and DROP
// TRIGGER need it; nullptr when another user (or another cursor of this
// session) has it open. Other failures raise.
std::unique_ptr<IqvSqlTableProxy> SqlOpenTableExclusive(IqvSqlDatabaseProxy& aDatabase, TqvSqlNode* aOwner,
                                                        std::u16string_view aQualifier, std::u16string_view aTable);

class TqvSqlBuiltinFunc : public TqvSqlAbstractFunc {
  QV_SQL_NODE(TqvSqlBuiltinFunc)

 public:
  explicit TqvSqlBuiltinFunc(TqvSqlNode* aParent) : TqvSqlAbstractFunc(aParent) {}

  int32_t GetArgumentCount() const override { return fArgumentCount; }
  bool IsDeterministic() const override { return true; }
  void ReleaseInstance() override {}

  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  void Unbind() override {}

  void Assign(const TqvSqlNode& aSource) override;
  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override;
  TqvSqlNodePtr Clone(TqvSqlNode* aNewParent) const override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  bool Simplify() override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 protected:
  // The shape: argument count, result type, its source, decimals and size.
  void SetShape(int32_t aArguments, TqvFieldType aType, uint8_t aSource, int32_t aDecimals, int32_t aSize)
  {
    fArgumentCount = aArguments;
    fResultDataType = aType;
    fResultTypeSource = aSource;
    fResultDecimals = aDecimals;
    fResultSize = aSize;
  }

 private:
  int32_t fArgumentCount = 0;
};

// CREATE FUNCTION [db.]name (params) RETURNS type | RETURNS TABLE ... with a
// BEGIN ... END body, a RETURN expression, a RETURN SELECT, or no body
// (EXTERNAL NAME; refused when executed: this engine runs no external
// routines).
//
// Stored form (version 1): Int32 30400 (read, not checked), AnsiString
// name, WideString description, Int32 parameter count, per parameter
// AnsiString name, Int32 data type, Int32 size, Int32 decimals, AnsiString
// character set, AnsiString collation, Int32 locale, Int32 code page; Int32
// result data type, Int32 result size, Int32 result decimals; Optional
// block body, Optional RETURN-expression body, Optional SELECT body;
// WideString source, Int32 null-call clause, Int32 data access, Boolean
// deterministic. Parameters come back as IN parameters without defaults;
// the qualifier, the result character settings, the result-type source,
// the RETURNS TABLE and CLR flags are not stored.
class TqvSqlCREATEFUNC : public TqvSqlAbstractFunc {
  QV_SQL_NODE(TqvSqlCREATEFUNC)

 public:
  explicit TqvSqlCREATEFUNC(TqvSqlNode* aParent);
  ~TqvSqlCREATEFUNC() override;

  void SetReturnType(TqvFieldType aType, int32_t aDecimals, int32_t aLocale, std::u16string_view aCollation,
                     int32_t aCodePage, std::u16string_view aCharacterSet, int32_t aSize);
  // A block body: every RETURN in it returns a table; otherwise the body is
  // a SELECT.
  bool ReturnsTable() const;
  std::u16string GetSchemaName() const { return fQualifier.Text(); }
  void SetSchemaName(std::u16string_view aName) { fQualifier.SetText(std::u16string(aName)); }
  void SetSchemaToken(const TqvSqlToken* aToken) { fQualifier = TqvSqlName(aToken); }
  // The parameters, the DECLAREd names of the body (any nested block), then
  // (name "$$RESULT$$") the result: built once; the first definition of a
  // name wins.
  const TqvSqlLocalNames& BuildVariableList();

  // The body: one of a block, a RETURN expression or a SELECT (a node that
  // answers IqvSqlSelect), each made under this node and taken over; setting
  // one drops the others.
  void SetBlock(TqvSqlStatementBlock* aBlock);
  void SetReturnExpression(TqvSqlCondExp* aExpression);
  void SetReturnQuery(TqvSqlRootNode* aQuery);
  TqvSqlStatementBlock* GetBlock() const noexcept { return fBlock.get(); }
  TqvSqlCondExp* GetReturnExpression() const noexcept { return fReturnExpression.get(); }
  TqvSqlRootNode* GetReturnQuery() const noexcept { return fReturnQuery.get(); }
  bool HasBody() const noexcept { return fBlock || fReturnExpression || fReturnQuery; }

  bool GetReturnsTableFlag() const noexcept { return fReturnsTableFlag; }
  void SetReturnsTableFlag(bool aValue) noexcept { fReturnsTableFlag = aValue; }
  uint8_t GetNullCall() const noexcept { return fNullCall; }
  void SetNullCall(uint8_t aValue) noexcept { fNullCall = aValue; }
  uint8_t GetDataAccess() const noexcept { return fDataAccess; }
  void SetDataAccess(uint8_t aValue) noexcept { fDataAccess = aValue; }
  bool GetClr() const noexcept { return fClr; }
  void SetClr(bool aValue) noexcept { fClr = aValue; }
  bool GetDeterministic() const noexcept { return fDeterministic; }
  void SetDeterministic(bool aValue) noexcept { fDeterministic = aValue; }
  const std::u16string& GetSource() const noexcept { return fSource; }
  void SetSource(std::u16string_view aSource) { fSource = aSource; }
  // True for a node built by the parser, false for one read from its stored
  // form.
  bool GetParsed() const noexcept { return fParsed; }

  // TqvSqlAbstractFunc
  int32_t GetArgumentCount() const override { return GetParamCount(); }
  bool IsDeterministic() const override { return fDeterministic; }
  // The value of one call inside an expression, run in a context of its
  // own (qvsqlPSMCall.cpp): RETURNS NULL ON NULL INPUT with a NULL argument
  // gives NULL without running the body; a block body gives "$$RESULT$$"
  // (NULL without RETURN) and raises EqvSqlDatabaseProxyException for a
  // nonzero code; a function without a body raises 12289.
  void Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode* aCaller, TqvSqlContext& aContext,
                platform::Variant& aResult) override;
  // Runs a function that returns a table and wraps its cursor through the
  // database proxy. The table belongs to this node until its user frees it
  // (the node then forgets it through the table's free notification); the
  // next call, Unbind and the node's end free a table still owned.
  IqvSqlTableProxy* ExecuteTableFunction(TqvSqlContext& aCaller, IqvVariantList* aArguments);
  // Runs the function as a statement: the body's code (a RETURN expression's
  // value as an integer) and its cursor in aResult.
  TqvErrorCode ExecuteAsStatement(TqvSqlContext& aCaller, IqvVariantList* aArguments, TqvSqlExecResult& aResult);
  IqvSqlTableProxy* GetResultTable() const noexcept { return fResultTable.get(); }

  int32_t GetStreamVersion() const override { return 1; }
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override { return u"TqvSqlCREATEFUNC.ToString - not impl"; }
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override {}
  // Checks the definition and stores it (see the source for the order).
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool Simplify() override;
  void Unbind() override;

 private:
  void ClearBody();

  TqvSqlName fQualifier;
  TqvSqlOwned<TqvSqlStatementBlock> fBlock;
  TqvSqlOwned<TqvSqlCondExp> fReturnExpression;
  TqvSqlOwned<TqvSqlRootNode> fReturnQuery;
  bool fReturnsTableFlag = false;
  uint8_t fNullCall = 0;
  uint8_t fDataAccess = qvContainsSql;
  bool fClr = false;
  bool fDeterministic = false;
  std::u16string fSource;
  bool fParsed = true;
  bool fLocalNamesBuilt = false;
  TqvSqlLocalNames fLocalNames;
  std::unique_ptr<TqvSqlParmDef> fResultDefinition;
  std::unique_ptr<IqvSqlTableProxy> fResultTable;

  void ForgetResultTable();
};

// CREATE PROCEDURE [db.]name ([IN|OUT|INOUT] name type, ...) ... BEGIN ... END.
//
// Stored form (version 2): Int32 30400 (read, not checked), Int32 locale
// of the procedure (0 none; only in version 2), AnsiString name, WideString
// description, Int32 parameter count, per parameter AnsiString name, Int32
// data type, Int32 size, Int32 decimals, Int32 mode, AnsiString character
// set, AnsiString collation, Int32 locale, Int32 code page; Node body,
// WideString source, Int32 null-call clause, Int32 data access.
class TqvSqlCREATEPROC : public TqvSqlCREATE {
  QV_SQL_NODE(TqvSqlCREATEPROC)

 public:
  explicit TqvSqlCREATEPROC(TqvSqlNode* aParent);
  ~TqvSqlCREATEPROC() override;

  TqvSqlRoutineKind DefinedRoutine() const final { return TqvSqlRoutineKind::Procedure; }

  // As TqvSqlAbstractFunc::AddParam.
  void AddParam(std::u16string_view aName, uint8_t aMode, TqvSqlLiteral* aDefault, int32_t aDefaultKind,
                TqvFieldType aDataType, int32_t aSize, int32_t aDecimals, std::u16string_view aCharacterSet,
                int32_t aCodePage, std::u16string_view aCollation, int32_t aLocale);
  TqvSqlParmDef* GetParam(int32_t aIndex) const;
  int32_t GetParamCount() const noexcept { return static_cast<int32_t>(fParams.size()); }
  std::u16string GetProcName() const { return fName.Text(); }
  void SetProcName(std::u16string_view aName) { fName.SetText(std::u16string(aName)); }
  void SetProcNameToken(const TqvSqlToken* aToken) { fName = TqvSqlName(aToken); }
  std::u16string GetSchemaName() const { return fQualifier.Text(); }
  void SetSchemaName(std::u16string_view aName) { fQualifier.SetText(std::u16string(aName)); }
  void SetSchemaToken(const TqvSqlToken* aToken) { fQualifier = TqvSqlName(aToken); }
  std::u16string GetDescription() const { return fDescription.Text(); }
  void SetDescription(std::u16string_view aValue) { fDescription.SetText(std::u16string(aValue)); }
  void SetDescriptionToken(const TqvSqlToken* aToken) { fDescription = TqvSqlName(aToken); }
  // The parameters, then the DECLAREd names of the body: built once.
  const TqvSqlLocalNames& BuildVariableList();

  // The body, made under this node and taken over.
  void SetBlock(TqvSqlStatementBlock* aBlock);
  TqvSqlStatementBlock* GetBlock() const noexcept { return fBlock.get(); }
  uint8_t GetNullCall() const noexcept { return fNullCall; }
  void SetNullCall(uint8_t aValue) noexcept { fNullCall = aValue; }
  uint8_t GetDataAccess() const noexcept { return fDataAccess; }
  void SetDataAccess(uint8_t aValue) noexcept { fDataAccess = aValue; }
  bool GetClr() const noexcept { return fClr; }
  void SetClr(bool aValue) noexcept { fClr = aValue; }
  const std::u16string& GetSource() const noexcept { return fSource; }
  void SetSource(std::u16string_view aSource) { fSource = aSource; }
  // The locale the procedure was created under (a copy of the executing
  // context's, or read from the stored locale id); nullptr when none.
  const TqvLocaleDescriptor* GetLocale() const noexcept { return fLocale.get(); }
  // Runs the procedure in a context of its own (qvsqlPSMCall.cpp): the
  // argument list (one entry per parameter, or nullptr) gives the IN and
  // INOUT values and receives the OUT and INOUT values after a body that
  // did not raise. Answers the body's code.
  TqvErrorCode ExecuteProcedure(TqvSqlContext& aCaller, IqvVariantList* aArguments, TqvSqlExecResult& aResult);

  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TqvSqlNode& aSource) override;
  TqvSqlNodePtr Clone(TqvSqlNode* aNewParent) const override;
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
  TqvSqlName fName;
  TqvSqlName fQualifier;
  TqvSqlName fDescription;
  TqvSqlParmDefList fParams;
  TqvSqlOwned<TqvSqlStatementBlock> fBlock;
  uint8_t fNullCall = 0;
  uint8_t fDataAccess = qvContainsSql;
  bool fClr = false;
  std::u16string fSource;
  std::unique_ptr<TqvLocaleDescriptor> fLocale;
  bool fLocalNamesBuilt = false;
  TqvSqlLocalNames fLocalNames;
};

// CREATE TRIGGER [db.]name BEFORE|AFTER events ON table [REFERENCING OLD AS
// o NEW AS n] [WHEN (condition)] BEGIN ... END. A definition only: stored,
// listed and dropped; nothing fires it.
//
// Stored form (version 2): Int32 30400 (read, not checked), Int32 locale
// (0 none; only in version 2), AnsiString trigger name, AnsiString
// qualifier, AnsiString table name, WideString description, Int32 events,
// Int32 timing, Node body, WideString source, Optional FOR UPDATE OF column
// list, AnsiString OLD alias, AnsiString NEW alias, Optional WHEN condition.
class TqvSqlCREATETRIGGER : public TqvSqlCREATE {
  QV_SQL_NODE(TqvSqlCREATETRIGGER)

 public:
  explicit TqvSqlCREATETRIGGER(TqvSqlNode* aParent);
  ~TqvSqlCREATETRIGGER() override;

  TqvSqlRoutineKind DefinedRoutine() const final { return TqvSqlRoutineKind::Trigger; }

  std::u16string GetTriggerName() const { return fName.Text(); }
  void SetTriggerName(std::u16string_view aName) { fName.SetText(std::u16string(aName)); }
  void SetTriggerNameToken(const TqvSqlToken* aToken) { fName = TqvSqlName(aToken); }
  std::u16string GetSchemaName() const { return fQualifier.Text(); }
  void SetSchemaName(std::u16string_view aName) { fQualifier.SetText(std::u16string(aName)); }
  void SetSchemaToken(const TqvSqlToken* aToken) { fQualifier = TqvSqlName(aToken); }
  std::u16string GetTableName() const { return fTable.Text(); }
  void SetTableName(std::u16string_view aName) { fTable.SetText(std::u16string(aName)); }
  void SetTableToken(const TqvSqlToken* aToken) { fTable = TqvSqlName(aToken); }
  std::u16string GetDescription() const { return fDescription.Text(); }
  void SetDescription(std::u16string_view aValue) { fDescription.SetText(std::u16string(aValue)); }
  void SetDescriptionToken(const TqvSqlToken* aToken) { fDescription = TqvSqlName(aToken); }
  std::u16string GetOldAlias() const { return fOldAlias.Text(); }
  void SetOldAlias(std::u16string_view aName) { fOldAlias.SetText(std::u16string(aName)); }
  std::u16string GetNewAlias() const { return fNewAlias.Text(); }
  void SetNewAlias(std::u16string_view aName) { fNewAlias.SetText(std::u16string(aName)); }
  uint8_t GetEvents() const noexcept { return fEvents; }
  void SetEvents(uint8_t aValue) noexcept { fEvents = aValue; }
  uint8_t GetTiming() const noexcept { return fTiming; }
  void SetTiming(uint8_t aValue) noexcept { fTiming = aValue; }
  const std::u16string& GetSource() const noexcept { return fSource; }
  void SetSource(std::u16string_view aSource) { fSource = aSource; }
  const TqvLocaleDescriptor* GetLocale() const noexcept { return fLocale.get(); }

  // Children made under this node and taken over.
  void SetBlock(TqvSqlStatementBlock* aBlock);
  TqvSqlStatementBlock* GetBlock() const noexcept { return fBlock.get(); }
  // FOR UPDATE OF: a list of column names (TqvSqlColumn or TqvSqlInsertItem).
  void SetUpdateColumns(TqvSqlNodeList* aColumns);
  TqvSqlNodeList* GetUpdateColumns() const noexcept { return fUpdateColumns.get(); }
  void SetWhenCondition(TqvSqlCondExp* aCondition);
  TqvSqlCondExp* GetWhenCondition() const noexcept { return fWhen.get(); }

  // The OLD and NEW row tables that OLD. and NEW. columns resolve against
  // (not owned; nothing in the engine runs a trigger, so they stay unset).
  void SetOldRowTable(IqvSqlTableProxy* aTable) noexcept { fOldRows = aTable; }
  void SetNewRowTable(IqvSqlTableProxy* aTable) noexcept { fNewRows = aTable; }

  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TqvSqlNode& aSource) override;
  TqvSqlNodePtr Clone(TqvSqlNode* aNewParent) const override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  // A qualifier OLD or the OLD alias names the old row, NEW or the NEW alias
  // the new row; any other qualifier is unresolved here.
  IqvSqlFieldProxy* ResolveColumn(TqvSqlContext* aContext, bool aInAggregate, std::u16string_view aTable,
                                  std::u16string_view aColumn, const TqvSqlPosition& aPosition,
                                  TqvSqlNode* aRequester, uint8_t aFlags, bool* aOuterReference,
                                  bool aRaiseIfUnresolved) override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override {}
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  // A FROM item of the body names the table (the target table itself does
  // not count).
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool Simplify() override;
  void Unbind() override;

 private:
  TqvSqlName fName;
  TqvSqlName fQualifier;
  TqvSqlName fTable;
  TqvSqlName fDescription;
  TqvSqlName fOldAlias;
  TqvSqlName fNewAlias;
  uint8_t fEvents = 0;
  uint8_t fTiming = qvTriggerBefore;
  std::u16string fSource;
  TqvSqlOwned<TqvSqlStatementBlock> fBlock;
  TqvSqlOwned<TqvSqlNodeList> fUpdateColumns;
  TqvSqlOwned<TqvSqlCondExp> fWhen;
  IqvSqlTableProxy* fOldRows = nullptr;
  IqvSqlTableProxy* fNewRows = nullptr;
  std::unique_ptr<TqvLocaleDescriptor> fLocale;
};

// ---------------------------------------------------------------------------
// Dropping routines and triggers; loading and unloading assemblies
// (qvsqlPSMDrop.cpp). Each runs under the lock of the target database's
// routine dictionary.

// DROP ROUTINE | PROCEDURE | FUNCTION [IF EXISTS] [db.]name [NORESTRICT].
// A routine that another stored tree refers to is not dropped (checked in
// the order triggers, functions, procedures, views); DROP ROUTINE checks
// only while RESTRICT is set, PROCEDURE and FUNCTION always. A procedure may
// drop a routine that only it refers to.
//
// Stored form: version 1: AnsiString qualifier, AnsiString name, Boolean IF
// EXISTS, Boolean RESTRICT (read back as a DROP ROUTINE); version 2 adds
// Int32 kind, so that a DROP PROCEDURE stored inside a routine stays one.
class TqvSqlDROPROUTINE : public TqvSqlLeafStatement<TqvSqlDROP> {
  QV_SQL_NODE(TqvSqlDROPROUTINE)

 public:
  enum TKind : uint8_t { kRoutine = 0, kProcedure = 1, kFunction = 2 };

  explicit TqvSqlDROPROUTINE(TqvSqlNode* aParent) : TqvSqlLeafStatement(aParent) {}

  std::u16string GetRoutineName() const { return fName.Text(); }
  void SetRoutineName(std::u16string_view aName) { fName.SetText(std::u16string(aName)); }
  void SetRoutineNameToken(const TqvSqlToken* aToken) { fName = TqvSqlName(aToken); }
  std::u16string GetSchemaName() const { return fQualifier.Text(); }
  void SetSchemaName(std::u16string_view aName) { fQualifier.SetText(std::u16string(aName)); }
  void SetSchemaToken(const TqvSqlToken* aToken) { fQualifier = TqvSqlName(aToken); }
  uint8_t GetKind() const noexcept { return fKind; }
  void SetKind(uint8_t aKind) noexcept { fKind = aKind; }
  bool GetIfExists() const noexcept { return fIfExists; }
  void SetIfExists(bool aValue) noexcept { fIfExists = aValue; }
  bool GetRestrict() const noexcept { return fRestrict; }
  void SetRestrict(bool aValue) noexcept { fRestrict = aValue; }

  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // "DROP ROUTINE [qualifier.]name[ IF EXISTS]" for every kind.
  std::u16string ToString() const override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;

 private:
  // Raises when a stored tree other than the routine itself refers to it.
  void CheckReferences(IqvSqlPSMDictionary& aDictionary, const std::u16string& aName);

  TqvSqlName fName;
  TqvSqlName fQualifier;
  uint8_t fKind = kRoutine;
  bool fIfExists = false;
  bool fRestrict = true;
};

// DROP TRIGGER [IF EXISTS] [db.]name: the trigger's table, when it still
// exists, must open exclusively first.
//
// Stored form (version 1): AnsiString name, AnsiString qualifier, Boolean
// IF EXISTS.
class TqvSqlDROPTRIGGER : public TqvSqlLeafStatement<TqvSqlDROP> {
  QV_SQL_NODE(TqvSqlDROPTRIGGER)

 public:
  explicit TqvSqlDROPTRIGGER(TqvSqlNode* aParent) : TqvSqlLeafStatement(aParent) {}

  std::u16string GetTriggerName() const { return fName.Text(); }
  void SetTriggerName(std::u16string_view aName) { fName.SetText(std::u16string(aName)); }
  void SetTriggerNameToken(const TqvSqlToken* aToken) { fName = TqvSqlName(aToken); }
  std::u16string GetSchemaName() const { return fQualifier.Text(); }
  void SetSchemaName(std::u16string_view aName) { fQualifier.SetText(std::u16string(aName)); }
  void SetSchemaToken(const TqvSqlToken* aToken) { fQualifier = TqvSqlName(aToken); }
  bool GetIfExists() const noexcept { return fIfExists; }
  void SetIfExists(bool aValue) noexcept { fIfExists = aValue; }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override { return u"DROP TRIGGER " + GetTriggerName(); }
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;

 private:
  TqvSqlName fName;
  TqvSqlName fQualifier;
  bool fIfExists = false;
};

// CREATE [SCRIPT | NET] ASSEMBLY name FROM 'file': loads a function
// resolver of that kind into the process-wide hub (TqvAssemblyResolver,
// qvsqlFunctionOrganizer.h; this engine has none, so every kind is
// refused).
//
// Stored form (version 1): WideString kind, WideString name, WideString
// file name.
class TqvsqlCREATEASSEMBLY : public TqvSqlLeafStatement<TqvSqlCREATE> {
  QV_SQL_NODE(TqvsqlCREATEASSEMBLY)

 public:
  explicit TqvsqlCREATEASSEMBLY(TqvSqlNode* aParent) : TqvSqlLeafStatement(aParent) {}

  // "SCRIPT", "NET" or empty.
  const std::u16string& GetAssemblyKind() const noexcept { return fKind; }
  void SetAssemblyKind(std::u16string_view aKind) { fKind = aKind; }
  std::u16string GetAssemblyName() const { return fName.Text(); }
  void SetAssemblyName(std::u16string_view aName) { fName.SetText(std::u16string(aName)); }
  void SetAssemblyNameToken(const TqvSqlToken* aToken) { fName = TqvSqlName(aToken); }
  std::u16string GetFileName() const { return fFileName.Text(); }
  void SetFileName(std::u16string_view aName) { fFileName.SetText(std::u16string(aName)); }
  void SetFileNameToken(const TqvSqlToken* aToken) { fFileName = TqvSqlName(aToken); }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;

 private:
  std::u16string fKind;
  TqvSqlName fName;
  TqvSqlName fFileName;
  bool fFound = false;
};

// DROP ASSEMBLY [IF EXISTS] name: frees the first resolver of the
// process-wide hub of that name. The resolvers the engine itself keeps
// (not unloadable, such as the built-in functions' "InternalStorage") are
// refused.
//
// Stored form (version 1): WideString name (IF EXISTS is not stored).
class TqvsqlDROPASSEMBLY : public TqvSqlLeafStatement<TqvSqlDROP> {
  QV_SQL_NODE(TqvsqlDROPASSEMBLY)

 public:
  explicit TqvsqlDROPASSEMBLY(TqvSqlNode* aParent) : TqvSqlLeafStatement(aParent) {}

  std::u16string GetAssemblyName() const { return fName.Text(); }
  void SetAssemblyName(std::u16string_view aName) { fName.SetText(std::u16string(aName)); }
  void SetAssemblyNameToken(const TqvSqlToken* aToken) { fName = TqvSqlName(aToken); }
  bool GetIfExists() const noexcept { return fIfExists; }
  void SetIfExists(bool aValue) noexcept { fIfExists = aValue; }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;

 private:
  TqvSqlName fName;
  bool fIfExists = false;
};

// Registers the drop and assembly statements.
void qvsqlPSMDropInitialize();

// ---------------------------------------------------------------------------
// Routine invocation and procedural cursors (qvsqlPSMCall.cpp).

// CALL [db.]name (args) and the function-call statement name (args). The
// routine is loaded on first execution and kept, hung under this statement
// (so that a CALL inside it finds it as the enclosing routine), until
// Unbind; each execution runs it in a context of its own.
//
// Stored form (version 1): AnsiString qualifier, AnsiString routine name,
// Int32 argument count, each argument expression as a Node, Boolean
// function form.
class TqvSqlExecStatement : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlExecStatement)

 public:
  explicit TqvSqlExecStatement(TqvSqlNode* aParent);
  ~TqvSqlExecStatement() override;

  std::u16string GetRoutineName() const { return fName.Text(); }
  void SetRoutineName(std::u16string_view aName) { fName.SetText(std::u16string(aName)); }
  void SetRoutineNameToken(const TqvSqlToken* aToken) { fName = TqvSqlName(aToken); }
  std::u16string GetQualifier() const { return fQualifier.Text(); }
  void SetQualifier(std::u16string_view aName) { fQualifier.SetText(std::u16string(aName)); }
  void SetQualifierToken(const TqvSqlToken* aToken) { fQualifier = TqvSqlName(aToken); }
  bool GetFunctionForm() const noexcept { return fFunctionForm; }
  void SetFunctionForm(bool aValue) noexcept { fFunctionForm = aValue; }
  // Takes the expression (made under this node) over.
  void AddArgument(TqvSqlSimpleExpression* aExpression);
  int32_t GetArgumentCount() const noexcept { return static_cast<int32_t>(fArguments.size()); }
  TqvSqlSimpleExpression* GetArgument(int32_t aIndex) const { return fArguments.at(aIndex).get(); }
  // The routine loaded by the last execution (nullptr before or after
  // Unbind).
  TqvSqlCREATEPROC* GetLoadedProcedure() const noexcept { return fProcedure.get(); }
  TqvSqlCREATE* GetLoadedFunction() const noexcept { return fFunction; }

  // The data access of the nearest enclosing routine; MODIFIES SQL DATA
  // outside any.
  uint8_t GetCallerDataAccess() const;
  // The result table of the call as a table source: kept by the statement
  // until it is cleared or freed.
  IqvSqlTableProxy* ExecuteForTable(TqvSqlContext& aContext);
  // Raises "Type mismatch between formal and actual argument%s (expression:
  // "%s")" unless a value of aActual passes for a parameter of aFormal. A
  // NULL fits any type.
  static void CheckArgumentType(TqvFieldType aFormal, TqvFieldType aActual, const platform::Variant& aValue,
                                std::u16string_view aExpression, std::u16string_view aPosition);

  // Copies the call (names, form, arguments), not the loaded routine or
  // the result table.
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
  bool Simplify() override { return false; }
  // Unbinds the arguments and frees the loaded routine.
  void Unbind() override;

 private:
  TqvErrorCode ExecuteProcedureCall(TqvSqlContext& aContext, TqvSqlExecResult& aResult);
  TqvErrorCode ExecuteFunctionCall(TqvSqlContext& aContext, TqvSqlExecResult& aResult);
  void LoadProcedure();
  void LoadFunction();
  void CheckArgumentCount(int32_t aDeclared) const;
  platform::TIntfPtr<IqvVariantList> FillArguments(TqvSqlContext& aContext,
                                                   const std::vector<TqvSqlParmDef*>& aParams);
  void WriteBack(TqvSqlContext& aContext, const std::vector<TqvSqlParmDef*>& aParams, IqvVariantList& aValues);
  void ReleaseRoutines();

  TqvSqlName fName;
  TqvSqlName fQualifier;
  std::vector<TqvSqlOwned<TqvSqlSimpleExpression>> fArguments;
  TqvSqlOwned<TqvSqlCREATEPROC> fProcedure;
  TqvSqlCREATE* fFunction = nullptr;  // released with SqlReleaseRoutine
  std::unique_ptr<IqvSqlTableProxy> fResultTable;
  bool fFunctionForm = false;
};

// Fetch orientations.
inline constexpr uint8_t qvFetchCurrent = 0;
inline constexpr uint8_t qvFetchNext = 1;
inline constexpr uint8_t qvFetchPrior = 2;
inline constexpr uint8_t qvFetchFirst = 3;
inline constexpr uint8_t qvFetchLast = 4;
inline constexpr uint8_t qvFetchAbsolute = 5;
inline constexpr uint8_t qvFetchRelative = 6;

// OPEN cursor: runs the cursor's query as a table and keeps it as the
// cursor's open table; the fetch status becomes 0. The context that ran
// the OPEN closes the cursor again when it ends (a routine call or a batch
// execution), so a tree run again finds its cursors closed.
//
// Stored form (version 1): AnsiString cursor name, Int32 source line.
class TqvSqlOpenStatement : public TqvSqlLeafStatement<TqvSqlRootNode> {
  QV_SQL_NODE(TqvSqlOpenStatement)

 public:
  explicit TqvSqlOpenStatement(TqvSqlNode* aParent) : TqvSqlLeafStatement(aParent) {}

  std::u16string GetCursorName() const { return fCursor.Text(); }
  void SetCursorName(std::u16string_view aName) { fCursor.SetText(std::u16string(aName)); }
  // The cursor's token; the source line is its line.
  void SetCursorToken(const TqvSqlToken* aToken, int32_t aLine)
  {
    fCursor = TqvSqlName(aToken);
    fLine = aLine;
  }
  int32_t GetSourceLine() const noexcept { return fLine; }
  void SetSourceLine(int32_t aLine) noexcept { fLine = aLine; }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override { return u"OPEN " + GetCursorName(); }
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;

 private:
  TqvSqlName fCursor;
  int32_t fLine = 0;
};

// CLOSE cursor: forgets the open table (its query keeps it); the fetch
// status becomes -1.
//
// Stored form (version 1): AnsiString cursor name.
class TqvSqlCloseStatement : public TqvSqlLeafStatement<TqvSqlRootNode> {
  QV_SQL_NODE(TqvSqlCloseStatement)

 public:
  explicit TqvSqlCloseStatement(TqvSqlNode* aParent) : TqvSqlLeafStatement(aParent) {}

  std::u16string GetCursorName() const { return fCursor.Text(); }
  void SetCursorName(std::u16string_view aName) { fCursor.SetText(std::u16string(aName)); }
  void SetCursorToken(const TqvSqlToken* aToken) { fCursor = TqvSqlName(aToken); }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override { return u"CLOSE " + GetCursorName(); }
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;

 private:
  TqvSqlName fCursor;
};

// FETCH [orientation] FROM cursor INTO v, ...: moves in the open table and
// copies the first columns of the row reached into the variables. The
// fetch status becomes 0 on a row and 1 past the ends (nothing copied).
//
// Stored form (version 1): AnsiString cursor name, Byte orientation,
// Optional position node, Int32 target count, that many AnsiStrings.
class TqvSqlFetchStatement : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlFetchStatement)

 public:
  explicit TqvSqlFetchStatement(TqvSqlNode* aParent);
  ~TqvSqlFetchStatement() override;

  std::u16string GetCursorName() const { return fCursor.Text(); }
  void SetCursorName(std::u16string_view aName) { fCursor.SetText(std::u16string(aName)); }
  void SetCursorToken(const TqvSqlToken* aToken) { fCursor = TqvSqlName(aToken); }
  uint8_t GetOrientation() const noexcept { return fOrientation; }
  void SetOrientation(uint8_t aValue) noexcept { fOrientation = aValue; }
  // The ABSOLUTE / RELATIVE expression, made under this node and taken over.
  void SetPosition(TqvSqlSimpleExpression* aExpression);
  TqvSqlSimpleExpression* GetPosition() const noexcept { return fPosition.get(); }
  void SetIntoVariables(std::vector<std::u16string> aNames) { fTargets = std::move(aNames); }
  const std::vector<std::u16string>& GetIntoVariables() const noexcept { return fTargets; }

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
  int64_t PositionValue(TqvSqlContext& aContext, std::u16string_view aMessage);

  TqvSqlName fCursor;
  uint8_t fOrientation = qvFetchCurrent;
  TqvSqlOwned<TqvSqlSimpleExpression> fPosition;
  std::vector<std::u16string> fTargets;
};

// Start of the call and cursor statements: registers their node classes.
void qvsqlPSMCallInitialize();

// Start of the unit: registers the three definition statements.
void qvsqlPSMInitialize();

}  // namespace quill
