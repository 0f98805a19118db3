// Statements and the batch. Every statement node derives from
// TqvSqlRootNode, which adds the statement life cycle (Bind, Execute,
// Unbind), the filter use of a statement, the questions the batch asks
// (IsDDL, ReferencesTable, ...) and rewriting (Simplify).
// TqvSqlStatementBlock is a list of statements run as one (BEGIN ... END,
// optionally ATOMIC); TqvSqlBlock, the batch, adds the hints, the '?'
// parameter values, the statement log and the transaction rules.
//
// Life of a batch (driven by the server statement): parse; set the
// executing statement and Simplify once; Prepare(database, locale); Execute
// for each execution; the statement frees the batch.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/contracts/qvsqlServerContract.h"
#include "engine/sql/contracts/qvsqlTruthValue.h"
#include "engine/sql/ddl/qvsqlProxiesVariantList.h"
#include "engine/sql/statements/qvsqlBase.h"
#include "platform/Variants.h"

namespace quill {

class TqvAbstractCursor;
class TqvLocaleDescriptor;
class IqvSqlDatabaseProxy;
class TqvSqlBlock;

// What Execute hands back. Live is in/out: true when a live result is
// asked for; the statement clears it for a read-only result. The cursor
// is the result of the last statement run and belongs to whoever holds the
// result: a block, a loop or a statement that runs after it and puts
// another result (or none) in its place frees it first (ReleaseCursor), so
// only the batch's last result reaches the caller. The rows are those of
// the statement's own run.
struct TqvSqlExecResult {
  bool Live = false;
  TqvAbstractCursor* Cursor = nullptr;
  int32_t RowsRead = 0;
  int32_t RowsAffected = 0;

  // Frees the cursor, if any, and forgets it.
  void ReleaseCursor() noexcept;
};

class TqvSqlRootNode : public TqvSqlLockNode {
  QV_SQL_NODE(TqvSqlRootNode)

 public:
  // Optimise and simplify on, copy-BLOBs off; registers the statement with
  // its owning statement.
  explicit TqvSqlRootNode(TqvSqlNode* aParent);
  ~TqvSqlRootNode() override;

  // --- Virtual operations, in slot order. ---
  // The owning batch's '?' count; 0 without a batch.
  virtual int32_t GetParamCount();
  // Frees a cached result (a SELECT's live result).
  virtual void ReleaseResult() {}
  // Whether some node below the statement may be a query of its own, whose
  // cached result new parameter values make stale. A statement that knows
  // it has none (while bound) answers false, so that setting parameters
  // need not walk its tree.
  virtual bool MayHoldNestedQueries() { return true; }
  // The prepare pass (aPrepareOnly) does only what needs no open tables;
  // execution completes the binding.
  virtual void Bind(bool aPrepareOnly, TqvSqlContext& aContext) = 0;
  virtual bool CanActAsFilter() { return false; }
  virtual void PrepareFilter(TqvSqlContext& aContext) {}
  virtual TqvSqlTruthValue EvaluateFilter(TqvSqlContext& aContext) { return qvSqlTrue; }
  virtual void GetFilterValue(TqvSqlContext& aContext, platform::Variant& aValue)
  {
    aValue = platform::Variant::Null();
  }
  // An engine code: 0 success; a nonzero code stops the batch. Failures
  // inside statements are raised.
  virtual TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) = 0;
  // Statements that create, drop or alter tables, indices, views, aliases,
  // routines, triggers and assemblies answer true.
  virtual bool IsDDL() const { return false; }
  // DROP TABLE and ALTER TABLE: the batch unbinds the statements before.
  virtual bool InvalidatesEarlierStatements() const { return false; }
  // How running the statement changes the transaction depth of its batch:
  // +1 for BEGIN, -1 for COMMIT and ROLLBACK, 0 for every other statement.
  virtual int32_t TransactionDepthChange() const { return 0; }
  virtual bool ReferencesTable(std::u16string_view aTable) = 0;
  virtual bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) = 0;
  virtual bool UsesVariables(TqvSqlContext& aContext) { return false; }
  // One rewriting step; true when the statement changed.
  virtual bool Simplify() = 0;
  // Forgets everything Bind found.
  virtual void Unbind() = 0;
  // A new run of the statement holding this query begins: what the last
  // run computed for it (a sub-query's result, the rows of its derived
  // tables) is computed again when next read. Queries answer; other
  // statements have nothing to forget.
  virtual void ForgetLastRun() {}

  // --- The statement. ---
  // Calls ForgetLastRun on every query nested in this statement (not on
  // the statement itself): a prepared statement run again reads the
  // tables its sub-queries and derived tables read anew.
  void ForgetNestedQueryRuns();
  // The nearest batch among this node and its ancestors; kept once found.
  TqvSqlBlock* GetOwnerBlock() { return fOwnerBlockKnown ? fOwnerBlock : FindOwnerBlock(); }
  void AddParam();
  // Parameter n (0-based) of the batch: nullptr without values or past
  // their end (and for a value never set).
  const platform::Variant* GetParamValue(int32_t aIndex);
  TqvFieldType GetParamType(int32_t aIndex);
  const TqvLocaleDescriptor* GetParamLocale(int32_t aIndex);

  // Set on the statement and, recursively, on its sub-statements.
  void SetCopyBlobs(bool aValue);
  void SetOptimize(bool aValue);
  void SetDatabase(IqvSqlDatabaseProxy* aDatabase);
  // Gives every column reference of this statement without a table
  // qualifier the name aTable (function calls keep their names). The
  // references of its sub-queries keep theirs: an unqualified name there
  // means the sub-query's own tables first.
  void QualifyColumns(std::u16string_view aTable);
  bool GetCopyBlobs() const noexcept { return fCopyBlobs; }
  bool GetOptimize() const noexcept { return fOptimize; }
  IqvSqlDatabaseProxy* GetDatabase() const noexcept { return fDatabase; }
  // The #S hint: the statement alone.
  bool GetSimplifyFlag() const noexcept { return fSimplify; }
  void SetSimplifyFlag(bool aValue) noexcept { fSimplify = aValue; }

  // Root nodes whose owning statement this is (not owned).
  const std::vector<TqvSqlRootNode*>& GetSubStatements() const noexcept { return fSubStatements; }
  void AddSubStatement(TqvSqlRootNode* aStatement);
  void RemoveSubStatement(TqvSqlRootNode* aStatement);

  // Root nodes keep no own data in the stored form; subclasses do.
  void Assign(const TqvSqlNode& aSource) override;

 private:
  TqvSqlBlock* FindOwnerBlock();

  std::vector<TqvSqlRootNode*> fSubStatements;
  TqvSqlBlock* fOwnerBlock = nullptr;
  bool fOwnerBlockKnown = false;
  IqvSqlDatabaseProxy* fDatabase = nullptr;
  bool fOptimize = true;
  bool fSimplify = true;
  bool fCopyBlobs = false;
};

// A statement with no node below it and nothing to bind (CREATE and DROP
// INDEX, DROP ROUTINE, OPEN, ...): it visits only itself, refers to no
// table or column, never rewrites and has nothing to forget.
template <class TBase>
class TqvSqlLeafStatement : public TBase {
 public:
  using TBase::TBase;

  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool) override
  {
    aCallback(aUserData, this, aData);
  }
  void Bind(bool, TqvSqlContext&) override {}
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override {}
};

// BEGIN [ATOMIC] ... END: statements run as one.
//
// Stored form: Int32 statement count, that many Nodes (each a root node),
// Boolean ATOMIC.
class TqvSqlStatementBlock : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlStatementBlock)

 public:
  explicit TqvSqlStatementBlock(TqvSqlNode* aParent);
  ~TqvSqlStatementBlock() override;

  // True for the procedural blocks (loops).
  virtual bool IsProceduralBlock() const { return false; }

  // Takes the statement over; nullptr is ignored.
  void AddStatement(TqvSqlRootNode* aStatement);
  void ClearStatements();
  TqvSqlRootNode* GetLastStatement() const noexcept;
  int32_t GetStatementCount() const noexcept { return static_cast<int32_t>(fStatements.size()); }
  TqvSqlRootNode* GetStatement(int32_t aIndex) const
  {
    if (aIndex < 0 || aIndex >= GetStatementCount())
      RaiseStatementIndex(aIndex);
    return fStatements[size_t(aIndex)].get();
  }
  bool GetAtomic() const noexcept { return fAtomic; }
  void SetAtomic(bool aValue) noexcept { fAtomic = aValue; }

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
  bool Simplify() override;
  void Unbind() override;

 protected:
  // Runs one statement: time-out check, row counters reset, Execute, rows
  // copied into the context and into aResult.
  TqvErrorCode RunStatement(TqvSqlRootNode& aStatement, TqvSqlContext& aContext, TqvSqlExecResult& aResult);

 private:
  [[noreturn]] static void RaiseStatementIndex(int32_t aIndex);

  std::vector<TqvSqlOwned<TqvSqlRootNode>> fStatements;
  bool fAtomic = false;
};

// One #OPT owner::name[::value] hint.
struct TqvSqlCustomSwitch {
  TqvSqlName Owner;
  TqvSqlName Name;
  std::optional<TqvSqlName> Value;
};

// The batch.
class TqvSqlBlock : public TqvSqlStatementBlock {
  QV_SQL_NODE(TqvSqlBlock)

 public:
  // A batch has no parent; the argument exists for the virtual constructor.
  explicit TqvSqlBlock(TqvSqlNode* aParent = nullptr);
  ~TqvSqlBlock() override;

  // Binds every statement to aDatabase in a temporary context.
  void Prepare(IqvSqlDatabaseProxy* aDatabase, const TqvLocaleDescriptor* aLocale);

  // '?' parameters. SetParamValue on a batch without parameters raises
  // "Error: Attempt to set parameter on non-parameterized query"; an index
  // outside the parameters raises ERangeError. GetParamValue raises "Error:
  // Attempt to get parameter on non-parameterized query" without
  // parameters or values.
  int32_t GetParamCount() override { return fParamCount; }
  void IncParamCount() noexcept { ++fParamCount; }
  void SetParamValue(int32_t aIndex, const platform::Variant& aValue, TqvFieldType aType, int32_t aSize);
  void GetParamValue(int32_t aIndex, platform::Variant& aValue) const;
  TqvTypedVariantList* GetParamValues() const noexcept { return fParamValues.Get(); }
  // Parameter values given as the stored bytes of their type, for the
  // kinds whose bytes read into a value without a failure
  // (CanKeepParamBytes: integers of their full width, UTF-16 text). The
  // bytes are kept as they are and become the value only when something
  // reads it (ParamPlace, GetParamValue, the parameter's factor); an
  // INSERT whose column has the bytes' type copies them into its record
  // without a value (GetParamBytes). The value read is the one
  // SetParamValue would have been given for those bytes; the errors are
  // those of SetParamValue.
  static bool CanKeepParamBytes(TqvFieldType aType, int32_t aLength) noexcept
  {
    // The kinds whose bytes read into a value without a failure: integers
    // of at least their width and UTF-16 text.
    switch (aType) {
      case qvtInt16: return aLength >= 2;
      case qvtInt32: return aLength >= 4;
      case qvtInt64: return aLength >= 8;
      case qvtWideString: return aLength > 0;
      default: return false;
    }
  }
  // A parameter whose entries exist (every run of a prepared statement
  // after its first) is set in line; the first setting and every failure
  // go out of line.
  void SetParamBytes(int32_t aIndex, TqvFieldType aType, const uint8_t* aData, int32_t aLength, int32_t aSize)
  {
    if (size_t(aIndex) < fKept.size() && fKept.size() == size_t(fParamCount) && fParamValues &&
        fParamValues->SetExistingTypeOnly(aIndex, aType, aSize, nullptr)) {
      TKeptParam& kept = fKept[size_t(aIndex)];
      kept.Assign(aData, aLength);
      kept.Type = aType;
      kept.Valid = kept.Pending = true;
      return;
    }
    SetParamBytesOutOfLine(aIndex, aType, aData, aLength, aSize);
  }
  // Whether the value of parameter aIndex waits for its kept bytes.
  bool IsParamPending(int32_t aIndex) const noexcept
  {
    return size_t(aIndex) < fKept.size() && fKept[size_t(aIndex)].Pending;
  }
  // The bytes kept for parameter aIndex; false when its value was set
  // otherwise.
  bool GetParamBytes(int32_t aIndex, TqvFieldType& aType, const uint8_t*& aData, int32_t& aLength) const noexcept
  {
    if (size_t(aIndex) >= fKept.size() || !fKept[size_t(aIndex)].Valid)
      return false;
    const TKeptParam& kept = fKept[size_t(aIndex)];
    aType = kept.Type;
    aData = kept.Data();
    aLength = kept.Length;
    return true;
  }
  // The value of parameter aIndex in place, made from kept bytes first;
  // nullptr while the parameter has no value.
  const platform::Variant* ParamPlace(int32_t aIndex) const;

  // The statement log. The first line of a log switched on is "Engine
  // version: %5.4f %s"; verbose on also switches logging on and logs
  // "Verbose=ON".
  void SetLogging(bool aOn);
  void SetVerbose(bool aOn);
  bool GetLogging() const noexcept { return fLogging; }
  bool GetVerbose() const noexcept { return fVerbose; }
  void Log(std::u16string_view aText);
  void LogVerbose(std::u16string_view aText);
  void IncLogIndent() noexcept { ++fLogIndent; }
  void DecLogIndent() noexcept
  {
    if (fLogIndent > 0)
      --fLogIndent;
  }
  std::u16string GetLogIndent() const { return std::u16string(static_cast<size_t>(fLogIndent) * 2, u' '); }
  // nullptr while logging is off.
  const std::vector<std::u16string>* GetLogLines() const noexcept { return fLogLines.get(); }
  void ClearLogLines();

  // Hints.
  void SetTimeoutToken(const TqvSqlToken* aToken);  // #T n (the value refused when out of range)
  void SetTimeoutHint(std::optional<int32_t> aMilliseconds) noexcept { fTimeoutHint = aMilliseconds; }
  std::optional<int32_t> GetTimeoutHint() const noexcept { return fTimeoutHint; }
  void AddOptionSwitch(TqvSqlName aOwner, TqvSqlName aName, std::optional<TqvSqlName> aValue);
  const std::vector<TqvSqlCustomSwitch>& GetOptionSwitches() const noexcept { return fSwitches; }

  void SetExecutingStatement(IqvSqlExecutingStatement* aStatement) noexcept { fExecutingStatement = aStatement; }
  IqvSqlExecutingStatement* GetExecutingStatement() const noexcept { return fExecutingStatement; }

  // The batch as a record filter: exactly one statement.
  bool CanActAsFilter() override;
  void PrepareFilter(TqvSqlContext& aContext) override;
  TqvSqlTruthValue EvaluateFilter(TqvSqlContext& aContext) override;
  void GetFilterValue(TqvSqlContext& aContext, platform::Variant& aValue) override;

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  std::u16string ToString() const override;
  bool Simplify() override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  // Execute for the statement that runs the batch: a failure of the
  // statements' run is cleaned up as Execute does (temporary tables closed,
  // the transaction rolled back) and handed back in aFailure instead of
  // raised again, so that it unwinds once.
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult, std::exception_ptr& aFailure);

 private:
  void ApplyOptionSwitches();
  bool AutoCommitOnDDL();
  int32_t InitialTransactionDepth();
  TqvSqlRootNode& SingleStatement() const;
  TqvErrorCode RunStatements(TqvSqlContext& aContext, TqvSqlExecResult& aResult, bool aAutoCommit);

  // Makes the value of a parameter whose kept bytes are newer than it.
  void ReadKeptParam(int32_t aIndex) const;
  // SetParamBytes with its checks, making the entries the first time.
  void SetParamBytesOutOfLine(int32_t aIndex, TqvFieldType aType, const uint8_t* aData, int32_t aLength,
                              int32_t aSize);

  int32_t fParamCount = 0;
  platform::TIntfPtr<TqvTypedVariantList> fParamValues;
  // Per parameter, the bytes SetParamBytes kept (Valid) and whether the
  // value in fParamValues still has to be made from them (Pending).
  struct TKeptParam {
    // The bytes: in Small when they fit (integers, short text: no heap
    // and no vector bookkeeping per run), else in Large.
    static constexpr int32_t kSmall = 32;
    uint8_t Small[kSmall];
    std::vector<uint8_t> Large;
    int32_t Length = 0;
    const uint8_t* Data() const noexcept { return Length <= kSmall ? Small : Large.data(); }
    void Assign(const uint8_t* aData, int32_t aLength)
    {
      if (aLength <= kSmall) {
        if (aLength > 0)
          std::memcpy(Small, aData, size_t(aLength));
      } else {
        Large.assign(aData, aData + aLength);
      }
      Length = aLength;
    }
    TqvFieldType Type = qvtBoolean;
    bool Valid = false;
    bool Pending = false;
  };
  mutable std::vector<TKeptParam> fKept;
  int32_t fLogIndent = 0;
  bool fLogging = false;
  bool fVerbose = false;
  std::unique_ptr<std::vector<std::u16string>> fLogLines;
  std::optional<int32_t> fTimeoutHint;
  std::vector<TqvSqlCustomSwitch> fSwitches;
  IqvSqlExecutingStatement* fExecutingStatement = nullptr;
};

// Start and end of the unit: registers the node classes of the statement
// base.
void qvsqlBaseInitialize();
void qvsqlBaseFinalize();

}  // namespace quill
