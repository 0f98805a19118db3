// The execution context: the state of one execution that is not part of
// the tree. Local variables (DECLARE, routine parameters), the statement
// time that CURRENT_DATE/TIME/TIMESTAMP read, the session locale, the row
// counters of the last statement, the scope stack that BREAK, CONTINUE and
// RETURN act on, the callbacks through which a caller supplies extra named
// fields, and the flags and slots the query engine and the filter and
// check statements set. Created for one execution and freed by its creator.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllMemMan.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/sql/ddl/qvsqlProxiesVariantList.h"
#include "platform/DateTime.h"
#include "platform/Variants.h"

namespace quill {

class TqvLocaleDescriptor;
class TqvSqlContext;
class TqvSqlNodeList;

// What the context needs of a variable's declaration (a routine parameter
// or DECLARE definition implements it).
class IqvSqlVariableDefinition {
 public:
  // 0 none, 1 constant (GetDefaultLiteralValue), 3 current date, 4 current
  // time, 5 current date and time, 6 new GUID; others give NULL.
  virtual uint8_t GetDefaultKind() const = 0;
  // The value of the DEFAULT literal (default kind 1).
  virtual void GetDefaultLiteralValue(TqvSqlContext& aContext, platform::Variant& aValue) = 0;
  // The declared type, size (units) and decimals (a padded NULLSTRING has
  // decimals above 0).
  virtual TqvFieldType GetDataType() const = 0;
  virtual int32_t GetSize() const = 0;
  virtual int32_t GetDecimals() const = 0;

 protected:
  ~IqvSqlVariableDefinition() = default;
};

// One declared variable as the caller hands it over.
struct TqvSqlVariableDeclaration {
  std::u16string Name;
  IqvSqlVariableDefinition* Definition = nullptr;  // not owned
};

// Scope kinds.
inline constexpr uint8_t qvScopeRoutineBody = 0;
inline constexpr uint8_t qvScopeStatementBlock = 1;
inline constexpr uint8_t qvScopeLoopBody = 2;

class TqvSqlExecScope : public TqvObject {
  QV_CLASS(TqvSqlExecScope)

 public:
  explicit TqvSqlExecScope(uint8_t aKind) : fKind(aKind) {}

  uint8_t GetKind() const noexcept { return fKind; }
  int32_t GetPosition() const noexcept { return fPosition; }
  int32_t GetEnd() const noexcept { return fEnd; }
  void SetEnd(int32_t aEnd) noexcept { fEnd = aEnd; }
  bool IsTerminated() const noexcept { return fTerminated; }

  // position + 1; true while position < end.
  bool Next() noexcept { return ++fPosition < fEnd; }
  // position := end, terminated.
  void Terminate() noexcept
  {
    fPosition = fEnd;
    fTerminated = true;
  }
  // Loop bodies only ("Continue is not allowed here"): the body ends, the
  // loop goes on with its next round.
  void RestartLoop();

 private:
  uint8_t fKind;
  int32_t fPosition = -1;
  int32_t fEnd = -1;
  bool fTerminated = false;
};

class TqvSqlContext : public TqvObject {
  QV_CLASS(TqvSqlContext)

 public:
  // Field lookup by name: the field's index (-1 when unknown) with its type,
  // locale, decimals and size.
  using TExternalFieldLookup = std::function<int32_t(std::u16string_view aName, TqvFieldType& aType,
                                                     const TqvLocaleDescriptor*& aLocale, int32_t& aDecimals,
                                                     int32_t& aSize)>;
  // The current value of the field at an index.
  using TExternalFieldValue = std::function<void(int32_t aIndex, platform::Variant& aValue)>;
  // The stored bytes of the field at an index in the current record: false
  // when there is no record; else its NULL flag, stored type and data.
  using TExternalFieldRaw = bool (*)(void* aOwner, int32_t aIndex, const uint8_t*& aData, bool& aIsNull,
                                     uint16_t& aType);

  TqvSqlContext(const TqvLocaleDescriptor* aLocale, platform::TDateTime aStatementTime);
  ~TqvSqlContext() override;

  // --- Variables (names ignore case). ---
  // Declares the variables (a later duplicate of a name is ignored), every
  // one NULL, then gives each its default.
  void DeclareVariables(const std::vector<TqvSqlVariableDeclaration>& aDeclarations);
  int32_t GetVariableCount() const noexcept { return static_cast<int32_t>(fNames.size()); }
  // -1 when unknown or nothing is declared.
  int32_t IndexOfVariable(std::u16string_view aName) const;
  // The value and its definition; nullptr when unknown.
  platform::Variant* FindVariable(std::u16string_view aName, IqvSqlVariableDefinition** aDefinition = nullptr);
  // Unknown names raise "Error in TqvSqlContext.GetValue - local variable
  // %s not found" / "Error in TqvSqlContext.SetValue - ...".
  void GetValue(std::u16string_view aName, platform::Variant& aValue) const;
  void SetValue(std::u16string_view aName, const platform::Variant& aValue, const TqvLocaleDescriptor* aLocale);
  // nullptr when unknown.
  const TqvLocaleDescriptor* GetVariableLocale(std::u16string_view aName) const;
  // Clears the value, then sets the definition's default.
  void SetDefaultValue(std::u16string_view aName);

  // --- Statement time and counters. ---
  // The statement time; after UpdateStatementTime the clock is read at the
  // first call, so an execution that never asks for the time (most do not)
  // costs no clock and time-zone reading.
  platform::TDateTime GetStatementTime() const;
  void SetStatementTime(platform::TDateTime aTime) noexcept
  {
    fStatementTime = aTime;
    fStatementTimeStale = false;
  }
  // Statement time := now (the clock is the process's, see SetSqlNow), read
  // when the time is first asked for.
  void UpdateStatementTime() noexcept { fStatementTimeStale = true; }
  int32_t GetRowsAffected() const noexcept { return fRowsAffected; }
  void SetRowsAffected(int32_t aValue) noexcept { fRowsAffected = aValue; }
  int32_t GetRowsRead() const noexcept { return fRowsRead; }
  void SetRowsRead(int32_t aValue) noexcept { fRowsRead = aValue; }
  const TqvLocaleDescriptor* GetLocale() const noexcept { return fLocale; }

  // --- Scopes (innermost last). All but PushScope need an open scope. ---
  bool HasScope() const noexcept { return !fScopes.empty(); }
  void PushScope(std::unique_ptr<TqvSqlExecScope> aScope);
  void PushScope(uint8_t aKind) { PushScope(std::make_unique<TqvSqlExecScope>(aKind)); }
  void PopScope();
  TqvSqlExecScope& InnermostScope() const;
  bool NextInScope() { return InnermostScope().Next(); }
  int32_t GetScopePosition() const { return InnermostScope().GetPosition(); }
  void SetScopeEnd(int32_t aCount) { InnermostScope().SetEnd(aCount); }
  bool IsScopeTerminated() const { return InnermostScope().IsTerminated(); }
  // BREAK: terminates scopes outwards up to and including the first loop
  // body; "BREAK may not appear outside loops" without one.
  void BreakLoop();
  // CONTINUE: terminates the scopes inside the first loop body and restarts
  // that one, which is the result; "CONTINUE may not appear outside loops".
  TqvSqlExecScope* ContinueLoop();
  // RETURN: terminates scopes outwards up to and including the first
  // routine body; "RETURN may not appear outside loops" without one.
  void ReturnFromRoutine();

  // --- End of the context. ---
  // Work that must happen when the context ends (a cursor opened in it is
  // closed): the actions run once each, latest first, when the context is
  // freed. A key added again replaces its action; RemoveEndAction drops it.
  void AddEndAction(const void* aKey, std::function<void()> aAction);
  void RemoveEndAction(const void* aKey);

  // --- Caller-supplied fields. ---
  void SetExternalFieldCallbacks(TExternalFieldLookup aLookup, TExternalFieldValue aValue)
  {
    fExternalLookup = std::move(aLookup);
    fExternalValue = std::move(aValue);
  }
  const TExternalFieldLookup& GetExternalFieldLookup() const noexcept { return fExternalLookup; }
  const TExternalFieldValue& GetExternalFieldValue() const noexcept { return fExternalValue; }
  // The raw reader beside the value callback (a filter's record under test).
  void SetExternalFieldRaw(TExternalFieldRaw aRaw, void* aOwner) noexcept
  {
    fExternalRaw = aRaw;
    fExternalRawOwner = aOwner;
  }
  bool GetExternalFieldRaw(int32_t aIndex, const uint8_t*& aData, bool& aIsNull, uint16_t& aType) const
  {
    return fExternalRaw && fExternalRaw(fExternalRawOwner, aIndex, aData, aIsNull, aType);
  }
  bool HasExternalFieldRaw() const noexcept { return fExternalRaw != nullptr; }
  // The current key buffer during key iteration, and what describes it.
  void SetExternalRecord(const uint8_t* aBuffer, const void* aSource) noexcept
  {
    fExternalRecord = aBuffer;
    fExternalRecordSource = aSource;
  }
  const uint8_t* GetExternalRecord() const noexcept { return fExternalRecord; }
  const void* GetExternalRecordSource() const noexcept { return fExternalRecordSource; }

  // --- Flags and slots. ---
  bool FilterContext = false;      // the filter statement's contexts: sub-queries evaluated afresh
  bool StandaloneFilter = false;   // a one-statement batch evaluated as a filter
  bool DirectExecution = false;    // copied from the statement; SELECT reads it
  bool ReEvaluate = false;         // forces sub-queries to be rebuilt
  bool KeepTables = false;         // a bound SELECT keeps tables holding temporary sort indices
  bool KeepBinding = false;        // copied from the statement at execution
  bool TypeEvaluation = false;     // a bare NULL literal then has the type qvtBoolean
  uint8_t RecordAction = 0;        // 1 inserting, 2 updating, 3 deleting
  int32_t FetchStatus = -1;        // set by FETCH
  std::u16string ErrorText;        // the message a TRY caught
  TqvSqlNodeList* RangeFilter = nullptr;  // the filter factors of a running row range

 private:
  struct TVariable {
    std::u16string Name;
    IqvSqlVariableDefinition* Definition;
  };
  int32_t IndexOf(std::u16string_view aName) const;

  std::vector<TVariable> fNames;  // sorted ignoring case
  platform::TIntfPtr<TqvVariantList> fValues;
  std::vector<std::unique_ptr<TqvSqlExecScope>> fScopes;
  std::vector<std::pair<const void*, std::function<void()>>> fEndActions;
  TExternalFieldLookup fExternalLookup;
  TExternalFieldValue fExternalValue;
  TExternalFieldRaw fExternalRaw = nullptr;
  void* fExternalRawOwner = nullptr;
  const uint8_t* fExternalRecord = nullptr;
  const void* fExternalRecordSource = nullptr;
  mutable platform::TDateTime fStatementTime;
  mutable bool fStatementTimeStale = false;
  int32_t fRowsAffected = 0;
  int32_t fRowsRead = 0;
  const TqvLocaleDescriptor* fLocale;
};

// The local date and time statements take as "now"; tests replace it.
using TqvSqlNowSource = platform::TDateTime (*)();
TqvSqlNowSource SetSqlNow(TqvSqlNowSource aSource) noexcept;
platform::TDateTime SqlNow();

}  // namespace quill
