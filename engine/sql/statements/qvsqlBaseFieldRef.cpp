#include "engine/sql/statements/qvsqlBaseFieldRef.h"

#include <atomic>
#include <cmath>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/contracts/qvsqlRoutineContract.h"
#include "engine/sql/expressions/qvsqlCondExpAggregate.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlBaseText.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "engine/sql/statements/qvsqlOwnedList.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE(TqvSqlFieldRef, TqvSqlNode)

namespace {

IqvSqlRoutineCalls* gInstalledRoutineCalls = nullptr;

constexpr int32_t kFieldRefMinNodeBytes = 6;

// StripQuotes without a copy.
std::u16string_view UnquotedName(std::u16string_view aName) noexcept
{
  if (aName.size() >= 2 && (aName.front() == u'"' || aName.front() == u'\'') && aName.back() == aName.front())
    return aName.substr(1, aName.size() - 2);
  return aName;
}

// Whether the first character that is not blank is a double quote.
bool OpensWithDoubleQuote(std::u16string_view aText) noexcept
{
  for (char16_t c : aText)
    if (c > u' ')
      return c == u'"';
  return false;
}

bool HasLocaleType(TqvFieldType aType) noexcept
{
  return aType == qvtBlobMemo || aType == qvtShortString || aType == qvtNullString || aType == qvtWideString ||
         aType == qvtBlobWideMemo;
}

// Type families of the argument and assignment checks.
bool IsStringFamily(TqvFieldType t) noexcept
{
  return t == qvtChar || t == qvtWideChar || t == qvtBlobMemo || t == qvtShortString || t == qvtNullString ||
         t == qvtWideString || t == qvtBlobWideMemo;
}
bool IsBinaryFamily(TqvFieldType t) noexcept
{
  return t == qvtBlob || t == qvtBlobGraphic || t == qvtByteArray;
}
// The numeric types that take part in assignment (RecRev excluded).
bool IsAssignableNumeric(TqvFieldType t) noexcept
{
  return (t >= qvtByte && t <= qvtCurrency) || t == qvtBCD || t == qvtFmtBCD;
}

bool IsAsciiLetter(char16_t c) noexcept
{
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

}  // namespace

TqvSqlFieldRef::~TqvSqlFieldRef()
{
  ReleaseFunction();
}

void TqvSqlFieldRef::ReleaseFunction() noexcept
{
  fArgumentValues.Reset();
  if (TqvSqlAbstractFunc* function = std::exchange(fFunction, nullptr))
    gInstalledRoutineCalls->ReleaseRoutine(function);
}

TqvSqlNode* TqvSqlFieldRef::GetFunction() const noexcept
{
  return fFunction;
}

// --- Names ---

void TqvSqlFieldRef::SetName(TqvSqlName& aName, std::u16string_view aText)
{
  if (aName.Text() != aText)
    aName.SetText(std::u16string(aText));
}

void TqvSqlFieldRef::SetFieldName(std::u16string_view aName)
{
  SetName(fColumn, aName);
  std::u16string trimmed = platform::Trim(aName);
  fQuoted = !trimmed.empty() && trimmed[0] == u'"';
}

void TqvSqlFieldRef::SetTableName(std::u16string_view aName)
{
  SetName(fTable, aName);
}

void TqvSqlFieldRef::SetDatabaseName(std::u16string_view aName)
{
  SetName(fDatabase, aName);
}

bool TqvSqlFieldRef::IsQuoted() const
{
  return fColumn.Token() ? OpensWithDoubleQuote(fColumn.RawView()) : fQuoted;
}

// --- Arguments ---

void TqvSqlFieldRef::AddArgument(TqvSqlSimpleExpression* aArgument)
{
  qvSqlAppendOwned(fArguments, aArgument);
}

TqvSqlSimpleExpression* TqvSqlFieldRef::GetArgument(int32_t aIndex) const
{
  return fArguments.at(static_cast<size_t>(aIndex)).get();
}

void TqvSqlFieldRef::ClearArguments()
{
  fArguments.clear();
  ReleaseFunction();
}

// --- Resolution ---

void TqvSqlFieldRef::ResetResolution() noexcept
{
  fResolved = false;
  fIsVariable = false;
  fExternalIndex = -1;
  fFieldProxy = nullptr;
  fLocale = nullptr;
  fDataType = qvtBoolean;
  fSize = 0;
  fDecimals = 0;
}

bool TqvSqlFieldRef::Resolve(TqvSqlContext* aContext, bool aRaise)
{
  if (!fResolved)
    ResolveReference(aContext, aRaise);
  return fResolved;
}

void TqvSqlFieldRef::EnsureResolved(TqvSqlContext* aContext)
{
  if (!fResolved)
    ResolveReference(aContext, true);
}

namespace {

thread_local TqvSqlSharedColumnResolution* tSharedResolution = nullptr;

// Beside each shared resolution in force, the names of the first answers
// it kept as the statement writes them (views of its text, which outlives
// the check): references written alike in different places of the clause
// (col0 > 1 AND col0 < 5) resolve alike, as the copies of one do. The
// innermost resolution's names are last; a clause names few columns.
struct TWrittenNames {
  static constexpr size_t kCount = 16;
  struct TName {
    std::u16string_view Column;
    std::u16string_view Table;
    bool ColumnOnly;
    // The answer, as the shared resolution keeps it.
    IqvSqlFieldProxy* Field;
    TqvFieldType DataType;
    int32_t Size;
    int32_t Decimals;
    const TqvLocaleDescriptor* Locale;
  };
  TName Names[kCount];
  size_t Count = 0;
};
thread_local std::vector<TWrittenNames> tWrittenNames;

// ResolutionCount.
std::atomic<uint64_t> gResolutions{0};

void NoteResolution() noexcept
{
  gResolutions.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

uint64_t TqvSqlFieldRef::ResolutionCount() noexcept
{
  return gResolutions.load(std::memory_order_relaxed);
}

TqvSqlSharedColumnResolution::TqvSqlSharedColumnResolution(const TqvSqlNode& aQuery, const TqvSqlNode* aClause)
  : fQuery(&aQuery), fClause(aClause), fPrevious(tSharedResolution)
{
  tWrittenNames.emplace_back();
  tSharedResolution = this;
}

TqvSqlSharedColumnResolution::~TqvSqlSharedColumnResolution()
{
  tSharedResolution = fPrevious;
  tWrittenNames.pop_back();
}

const TqvSqlSharedColumnResolution::TAnswer* TqvSqlSharedColumnResolution::Find(const TKey& aKey) const
{
  TRecent& recent = fRecent[RecentSlot(aKey)];
  if (recent.Answer && recent.Key == aKey)
    return recent.Answer;
  const TAnswer* answer = nullptr;
  for (size_t i = 0; i < fInPlaceCount && !answer; ++i)
    if (fInPlace[i].Key == aKey)
      answer = &fInPlace[i].Answer;
  if (!answer && !fMore.empty()) {
    const auto found = fMore.find(aKey);
    if (found != fMore.end())
      answer = &found->second;
  }
  if (answer)
    recent = TRecent{aKey, answer};
  return answer;
}

void TqvSqlSharedColumnResolution::Keep(const TKey& aKey, const TAnswer& aAnswer)
{
  const TAnswer* kept = nullptr;
  if (fInPlaceCount < kInPlace) {
    fInPlace[fInPlaceCount] = TEntry{aKey, aAnswer};
    kept = &fInPlace[fInPlaceCount++].Answer;
  } else {
    // A key already kept keeps its first answer (as emplace leaves it).
    kept = &fMore.emplace(aKey, aAnswer).first->second;
  }
  fRecent[RecentSlot(aKey)] = TRecent{aKey, kept};
}

TqvSqlSharedColumnResolution* TqvSqlFieldRef::SharedResolution() const
{
  TqvSqlSharedColumnResolution* shared = tSharedResolution;
  if (!shared || !shared->fClause || !fColumn.Token() || (!fTable.Token() && !fTable.IsEmpty()) ||
      !fArguments.empty() || fFieldProxy)
    return nullptr;
  // The node that answers this reference's columns must be the query, and
  // the reference must reach it through the clause.
  const TqvSqlNode* child = this;
  for (const TqvSqlNode* node = GetParent(); node; child = node, node = node->GetParent()) {
    if (node == shared->fQuery)
      return child == shared->fClause ? shared : nullptr;
    if (node->AnswersColumns())
      return nullptr;
  }
  return nullptr;
}

void TqvSqlFieldRef::ResolveReference(TqvSqlContext* aContext, bool aRaise)
{
  if (fResolved)
    return;
  TqvSqlSharedColumnResolution* shared = tSharedResolution ? SharedResolution() : nullptr;
  if (!shared) {
    ResolveOnce(aContext, aRaise);
    return;
  }
  const TqvSqlSharedColumnResolution::TKey key{fColumn.Token(), fTable.Token(), fColumnOnly};
  const TqvSqlSharedColumnResolution::TAnswer* found = shared->Find(key);
  TWrittenNames* written = nullptr;
  std::u16string_view column;
  std::u16string_view table;
  if (!found) {
    written = &tWrittenNames.back();
    column = fColumn.RawView();
    table = fTable.RawView();
    for (size_t i = 0; i < written->Count && !found; ++i) {
      const TWrittenNames::TName& name = written->Names[i];
      if (name.ColumnOnly == fColumnOnly && name.Column == column && name.Table == table) {
        shared->Keep(key, TqvSqlSharedColumnResolution::TAnswer{name.Field, name.DataType, name.Size,
                                                               name.Decimals, name.Locale});
        found = shared->Find(key);
      }
    }
  }
  if (found) {
    // What ResolveOnce leaves for a column of the query's own tables.
    const TqvSqlSharedColumnResolution::TAnswer& answer = *found;
    fOuterReference = false;
    fExternalIndex = -1;
    fIsVariable = false;
    ReleaseFunction();
    fFieldProxy = answer.Field;
    fDataType = answer.DataType;
    fSize = answer.Size;
    fDecimals = answer.Decimals;
    fLocale = answer.Locale;
    NoteResolution();
    fResolved = true;
    return;
  }
  ResolveOnce(aContext, aRaise);
  // Only a column found among the query's own tables is shared: anything
  // else (a function, a variable, an external field, an outer column) may
  // depend on more than the names.
  if (fResolved && fFieldProxy && !fFunction && !fIsVariable && fExternalIndex < 0 && !fOuterReference) {
    shared->Keep(key, TqvSqlSharedColumnResolution::TAnswer{fFieldProxy, fDataType, fSize, fDecimals, fLocale});
    // Resolving may have bound a nested query, whose names came and went
    // above this resolution's.
    written = &tWrittenNames.back();
    if (written->Count < TWrittenNames::kCount)
      written->Names[written->Count++] =
          TWrittenNames::TName{column, table, fColumnOnly, fFieldProxy, fDataType, fSize, fDecimals, fLocale};
  }
}

void TqvSqlFieldRef::ResolveOnce(TqvSqlContext* aContext, bool aRaise)
{
  // Before anything is set: a function or a variable counts as well.
  NoteResolution();
  fOuterReference = false;
  fExternalIndex = -1;
  // Resolution sets neither name: views of them serve throughout. The
  // column name's token is read once for its text and for IsQuoted.
  std::u16string_view name;
  bool quoted = fQuoted;
  if (fColumn.Token()) {
    const std::u16string_view raw = fColumn.RawView();
    name = UnquotedName(raw);
    quoted = OpensWithDoubleQuote(raw);
  } else {
    name = fColumn.View();
  }
  const std::u16string_view table = fTable.View();

  // IsFunctionCandidate with the names at hand.
  bool isCall = false;
  if (!fColumnOnly && table.empty() && !quoted)
    isCall = ResolveFunction(aContext, name);

  // A local variable of that name is taken only when no column answers.
  IqvSqlVariableDefinition* variable = nullptr;
  bool variableFound = false;
  if (aContext && table.empty() && aContext->FindVariable(UnquotedName(name), &variable))
    variableFound = true;

  auto takeVariable = [&] {
    fIsVariable = true;
    fFieldProxy = nullptr;
    fDataType = variable ? variable->GetDataType() : qvtBoolean;
    fSize = variable ? variable->GetSize() : 0;
    fDecimals = variable ? variable->GetDecimals() : 0;
    fLocale = aContext->GetVariableLocale(UnquotedName(name));
  };

  fResolved = true;
  fIsVariable = false;
  IqvSqlFieldProxy* field = nullptr;
  try {
    // GetFieldProxy of the reference just marked resolved, with the names
    // at hand.
    if (!isCall && !fFunction)
      field = ColumnProxy(aContext, table, name);
  } catch (...) {
    if (variableFound) {
      takeVariable();
      return;
    }
    ResetResolution();
    if (aRaise)
      throw;
    return;
  }
  try {
    if (field) {
      ReleaseFunction();
      fDataType = field->GetDataType();
      fSize = field->GetUnits();
      fDecimals = field->GetDecimals();
      fLocale = field->GetLocale();
      return;
    }
    if (aContext && aContext->GetExternalFieldLookup()) {
      TqvFieldType type = qvtBoolean;
      const TqvLocaleDescriptor* locale = nullptr;
      int32_t decimals = 0;
      int32_t size = 0;
      int32_t index = aContext->GetExternalFieldLookup()(UnquotedName(name), type, locale, decimals, size);
      if (index >= 0) {
        ReleaseFunction();
        fExternalIndex = index;
        fDataType = type;
        fLocale = locale;
        fDecimals = decimals;
        fSize = size;
        return;
      }
    }
    if (isCall)
      return;
    if (variableFound) {
      takeVariable();
      return;
    }
    // Nothing answered: the reference stays unresolved, so that it is not
    // taken for a column that exists nowhere. Inside a query the query
    // names the column that none of its tables has.
    ResetResolution();
    if (aRaise) {
      // The position is worked out only for the message.
      const std::u16string position = GetPositionTextSafe();
      if (GetOwnerSelect() && GetParent()) {
        bool outer = false;
        GetParent()->ResolveColumn(aContext, false, table, UnquotedName(name), position, this, 0, &outer, true);
      }
      RaiseUnresolvedIdentifier(table, name, position);
    }
  } catch (...) {
    ResetResolution();
    if (aRaise)
      throw;
  }
}

bool TqvSqlFieldRef::ResolveFunction(TqvSqlContext* aContext, std::u16string_view aName)
{
  ReleaseFunction();
  TqvBaseResolverHub* hub = nullptr;
  TqvSqlRootNode* statement = GetOwnerStatement();
  if (IqvSqlDatabaseProxy* database = statement ? statement->GetDatabase() : nullptr)
    if (IqvSqlPSMDictionary* dictionary = database->GetPSMDictionary())
      hub = dictionary->GetResolverHub();
  if (!hub)
    hub = gInstalledRoutineCalls->ServerWideHub();
  TqvBaseSqlFunctionResolver* resolver = nullptr;
  TqvSqlCREATE* node = hub->FindFunction(aName, resolver);
  if (!node)
    return false;
  const std::u16string name = GetFieldName();
  TqvSqlAbstractFunc* function = gInstalledRoutineCalls->AsFunction(node);
  if (!function) {
    gInstalledRoutineCalls->ReleaseRoutine(node);
    throw EqvInternalSQLException(u"Stored procedures can not be called this way");
  }
  fFunction = function;
  try {
    std::u16string position = GetPositionTextSafe();
    auto* stored = dynamic_cast<TqvSqlCREATEFUNC*>(fFunction);
    // A call inside any expression of a routine's body obeys the
    // data-access rule as CALL does.
    if (stored)
      gInstalledRoutineCalls->CheckDataAccess(*this, stored->GetDataAccess());
    // A selection list reads rows: a stored function there may neither
    // change data nor return a table.
    if (stored && IsInSelectionList()) {
      if (stored->GetDataAccess() == qvModifiesSqlData)
        throw EqvInternalSQLException(u"Functions that modify data may not be called in this context:%s",
                                      {name + position});
      if (gInstalledRoutineCalls->ReturnsTable(*stored))
        throw EqvInternalSQLException(
            u"Functions that return a table as result may not be called in this context:%s", {name + position});
    }
    if (fFunction->GetArgumentCount() != GetArgumentCount())
      throw EqvInternalSQLException(u"Incorrect number of arguments between declaration and use:%s",
                                    {name + position});
    if (stored && aContext)
      CheckArgumentTypes(*aContext, *stored, position);
    switch (fFunction->GetResultTypeSource()) {
      case qvResultTypeDeclared:
        fDataType = fFunction->GetResultDataType();
        fSize = fFunction->GetResultSize();
        fDecimals = fFunction->GetResultDecimals();
        break;
      case qvResultTypeFirstArg:
      case qvResultTypeSecondArg: {
        size_t index = fFunction->GetResultTypeSource() == qvResultTypeFirstArg ? 0 : 1;
        if (fArguments.size() <= index)
          throw EqvInternalSQLException(u"Incorrect number of arguments between declaration and use:%s",
                                        {name + position});
        TqvSqlSimpleExpression& argument = *fArguments[index];
        if (argument.IsNullLiteral()) {
          // A bare NULL has no type to hand on: the call gives NULL as a
          // value of the type the function computes with.
          fDataType = fFunction->GetNullArgumentResultType();
          fSize = SqlIsStringType(fDataType) ? 1 : 0;
          fDecimals = 0;
          break;
        }
        fDataType = argument.GetDataType(aContext);
        fSize = argument.GetSize(aContext);
        fDecimals = argument.GetDecimals(aContext);
        break;
      }
      default:
        throw EqvInternalSQLException(u"not impl");
    }
    fLocale = nullptr;
  } catch (...) {
    ReleaseFunction();
    throw;
  }
  return true;
}

void TqvSqlFieldRef::EvaluateCall(TqvSqlContext& aContext, platform::Variant& aValue)
{
  // Without arguments the empty list is made once and kept like the list
  // of a call with arguments.
  if (fArguments.empty() && !fArgumentValues)
    fArgumentValues = CreateTypedVariantList(0);
  if (!fArgumentValues) {
    // Each entry carries the argument's type as the type evaluation sees it
    // (a bare NULL is then a Boolean), its size and its locale.
    platform::TIntfPtr<IqvTypedVariantList> values =
        CreateTypedVariantList(static_cast<int32_t>(fArguments.size()));
    bool typeEvaluation = aContext.TypeEvaluation;
    aContext.TypeEvaluation = true;
    try {
      for (size_t i = 0; i < fArguments.size(); ++i) {
        TqvSqlSimpleExpression& argument = *fArguments[i];
        values->SetTyped(static_cast<int32_t>(i), platform::Variant::Null(), argument.GetDataType(&aContext),
                         argument.GetSize(&aContext), argument.GetLocale(&aContext));
      }
    } catch (...) {
      aContext.TypeEvaluation = typeEvaluation;
      throw;
    }
    aContext.TypeEvaluation = typeEvaluation;
    fArgumentValues = values;
  }
  for (size_t i = 0; i < fArguments.size(); ++i) {
    platform::Variant value;
    fArguments[i]->GetValue(aContext, value);
    fArgumentValues->SetExistingValue(static_cast<int32_t>(i), value);
  }
  // A stored function runs on the database of the calling statement, with
  // arguments or without (its body finds its tables and the functions it
  // calls there); the shared built-ins take it from the caller.
  if (!gInstalledRoutineCalls->IsBuiltin(*fFunction))
    if (TqvSqlRootNode* statement = GetOwnerStatement())
      fFunction->SetDatabase(statement->GetDatabase());
  fFunction->Evaluate(*fArgumentValues, this, aContext, aValue);
  // A function typed as its argument may compute in double precision (ABS):
  // over an integer argument its whole value goes on as the integer its
  // type says, so that arithmetic on it is integer arithmetic (ABS(14) / 3
  // is 4).
  if (fFunction->GetResultTypeSource() != qvResultTypeDeclared && SqlIsIntegerType(fDataType) &&
      (aValue.Type() == platform::varDouble || aValue.Type() == platform::varSingle)) {
    const double value = aValue.AsDouble();
    if (std::trunc(value) == value && std::fabs(value) < 9.2e18)
      aValue = platform::Variant(static_cast<int64_t>(value));
  }
}

void TqvSqlFieldRef::Unresolve()
{
  ResetResolution();
  fOuterReference = false;
  ReleaseFunction();
  for (auto& argument : fArguments)
    argument->Unprepare();
}

IqvSqlFieldProxy* TqvSqlFieldRef::GetFieldProxy(TqvSqlContext* aContext, bool aRaise)
{
  if (!fResolved) {
    ResolveReference(aContext, aRaise);
    if (!fResolved)
      return nullptr;
  }
  if (fIsVariable || fFunction || fExternalIndex >= 0)
    return nullptr;
  return fFieldProxy ? fFieldProxy : ColumnProxy(aContext, fTable.View(), fColumn.View());
}

IqvSqlFieldProxy* TqvSqlFieldRef::ColumnProxy(TqvSqlContext* aContext, std::u16string_view aTable,
                                              std::u16string_view aName)
{
  if (!fFieldProxy && GetParent()) {
    bool outer = fOuterReference;
    // Whether the reference lies inside an aggregate (a walk to the root)
    // is asked by the one check that reads it, not for every resolution.
    fFieldProxy = GetParent()->ResolveColumn(aContext, false, aTable, UnquotedName(aName),
                                             TqvSqlPosition::OfName(fColumn), this, 0, &outer, false);
    fOuterReference = outer;
  }
  return fFieldProxy;
}

void TqvSqlFieldRef::SetFieldProxy(IqvSqlFieldProxy* aField)
{
  ResetResolution();
  fFieldProxy = aField;
  if (aField) {
    NoteResolution();
    fResolved = true;
    fDataType = aField->GetDataType();
    fSize = aField->GetUnits();
    fDecimals = aField->GetDecimals();
    fLocale = aField->GetLocale();
  }
}

// --- Values ---

void TqvSqlFieldRef::GetValue(TqvSqlContext& aContext, platform::Variant& aValue)
{
  EnsureResolved(&aContext);
  if (fIsVariable) {
    IqvSqlVariableDefinition* definition = nullptr;
    std::u16string name = StripQuotes(GetFieldName());
    platform::Variant* value = aContext.FindVariable(name, &definition);
    if (!value) {
      aContext.GetValue(name, aValue);  // raises the unknown-variable error
      return;
    }
    aValue = *value;
    if (definition && definition->GetDataType() == qvtNullString && definition->GetDecimals() > 0 &&
        !aValue.IsNull()) {
      std::u16string text = aValue.AsString();
      int32_t size = definition->GetSize();
      if (static_cast<int32_t>(text.size()) < size)
        text.append(static_cast<size_t>(size) - text.size(), u' ');
      aValue = platform::Variant(text);
    }
    return;
  }
  if (fExternalIndex >= 0) {
    if (!aContext.GetExternalFieldValue())
      platform::AssertionFailure();
    aContext.GetExternalFieldValue()(fExternalIndex, aValue);
    return;
  }
  if (fFunction) {
    EvaluateCall(aContext, aValue);
    return;
  }
  IqvSqlFieldProxy* field = GetFieldProxy(&aContext, true);
  if (!field)
    RaiseUnresolvedIdentifier(GetTableName(), GetFieldName(), GetPositionTextSafe());
  field->GetValue(aValue);
}

bool TqvSqlFieldRef::IsNull(TqvSqlContext& aContext)
{
  EnsureResolved(&aContext);
  if (!fIsVariable && fExternalIndex < 0 && !fFunction) {
    IqvSqlFieldProxy* field = GetFieldProxy(&aContext, true);
    if (field)
      return field->IsNull();
  }
  platform::Variant value;
  GetValue(aContext, value);
  return value.IsNull();
}

const TqvLocaleDescriptor* TqvSqlFieldRef::GetLocale(TqvSqlContext* aContext)
{
  EnsureResolved(aContext);
  if (!HasLocaleType(fDataType))
    return nullptr;
  if (fIsVariable && aContext)
    return aContext->GetVariableLocale(StripQuotes(GetFieldName()));
  if (fIsVariable || fExternalIndex >= 0 || fFunction)
    return fLocale;
  IqvSqlFieldProxy* field = GetFieldProxy(aContext, true);
  return field ? field->GetLocale() : nullptr;
}

// --- Questions ---

bool TqvSqlFieldRef::GetVariableName(TqvSqlContext* aContext, std::u16string& aName)
{
  Resolve(aContext, false);
  if (!fResolved || !fIsVariable)
    return false;
  aName = StripQuotes(GetFieldName());
  return true;
}

bool TqvSqlFieldRef::IsColumnReference() const
{
  if (fFunction) {
    for (const auto& argument : fArguments)
      if (argument->HasColumnReference())
        return true;
    return false;
  }
  return fResolved && !fIsVariable && fExternalIndex < 0;
}

bool TqvSqlFieldRef::IsOuterReference()
{
  Resolve(nullptr, false);
  return fOuterReference;
}

bool TqvSqlFieldRef::IsVariableOrExternalField() const
{
  platform::Assert(fResolved);
  return fIsVariable || fExternalIndex >= 0;
}

bool TqvSqlFieldRef::IsInvariant(TqvSqlContext* aContext, bool aColumnsCount)
{
  if (!fResolved) {
    if (!aContext)
      return false;
    try {
      if (!Resolve(aContext, false))
        return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  if (fIsVariable)
    return true;
  if (fExternalIndex >= 0)
    return false;
  if (fFunction) {
    if (!fFunction->IsDeterministic() || !aContext)
      return false;
    for (auto& argument : fArguments)
      if (!argument->IsIndependent(*aContext, aColumnsCount))
        return false;
    return true;
  }
  return aColumnsCount;
}

bool TqvSqlFieldRef::IsInsideAggregate() const
{
  // A virtual query per node: no class-name comparisons.
  for (TqvSqlNode* node = GetParent(); node; node = node->GetParent())
    if (node->IsAggregateFunction())
      return true;
  return false;
}

bool TqvSqlFieldRef::IsInSelectionList() const
{
  TqvSqlNode* statement = GetOwnerStatement();
  for (TqvSqlNode* node = GetParent(); node && node != statement; node = node->GetParent())
    if (platform::Supports<IqvSqlSelectionList>(node))
      return true;
  return false;
}

bool TqvSqlFieldRef::ArgumentsAreAggregated(bool aStrict)
{
  if (!fFunction || fArguments.empty())
    return false;
  bool holdsAggregate = false;
  for (auto& argument : fArguments) {
    if (!argument->IsAggregate(false))
      return false;
    holdsAggregate = holdsAggregate || argument->IsAggregate(true);
  }
  // Constants alone (ABS(-3)) hold no aggregate.
  return !aStrict || holdsAggregate;
}

bool TqvSqlFieldRef::GetUpperArgument(TqvSqlSimpleExpression*& aArgument)
{
  aArgument = nullptr;
  if (IsQuoted() || !platform::SameText(GetFieldName(), u"UPPER"))
    return false;
  if (fArguments.empty())
    throw EqvInternalSQLException(u"UPPER expression is empty" + GetPositionText());
  if (fArguments.size() != 1)
    return false;
  aArgument = fArguments[0].get();
  return true;
}

bool TqvSqlFieldRef::CollectColumnName(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  std::u16string table = GetTableName();
  if (table.empty())
    return false;
  if (platform::SameText(table, aTable))
    aColumns.push_back(GetFieldName());
  return true;
}

bool TqvSqlFieldRef::ReferencesTableProxy(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  if (!aTable)
    return false;
  if (IsCall() && !fArguments.empty()) {
    for (auto& argument : fArguments)
      if (argument->ReferencesTableRef(aContext, aTable))
        return true;
    if (fFunction)
      return false;
  }
  IqvSqlFieldProxy* field = nullptr;
  try {
    field = GetFieldProxy(aContext, false);
  } catch (const std::exception&) {
    return false;
  }
  IqvSqlTableProxy* proxy = field ? field->GetTableProxy() : nullptr;
  return proxy && platform::SameText(proxy->GetAlias(), aTable->GetCorrelationName());
}

bool TqvSqlFieldRef::IsColumnOfTable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool aRaise,
                                     bool aLookThrough, bool& aDirect, IqvSqlFieldProxy*& aField)
{
  aField = nullptr;
  if (fFunction)
    return false;
  IqvSqlFieldProxy* field = GetFieldProxy(aContext, aRaise);
  if (!field || field->GetTableProxy() != aTable)
    return false;
  aDirect = true;
  aField = field;
  return true;
}

bool TqvSqlFieldRef::ReferencesTable(std::u16string_view aTable)
{
  std::u16string table = GetTableName();
  if (!table.empty() && platform::SameText(table, aTable))
    return true;
  for (auto& argument : fArguments)
    if (argument->ReferencesTable(aTable))
      return true;
  return table.empty() && IsCall() && platform::SameText(GetFieldName(), aTable);
}

bool TqvSqlFieldRef::TreeNamesFunction(TqvSqlNode& aTree, std::u16string_view aFunction)
{
  struct TSearch {
    std::u16string_view Name;
    bool Found = false;
  } search{aFunction};
  aTree.ForEachNode(
      [](void* aUserData, TqvSqlNode* aNode, void*) {
        auto& s = *static_cast<TSearch*>(aUserData);
        if (auto* ref = dynamic_cast<TqvSqlFieldRef*>(aNode))
          s.Found = s.Found || (ref->IsFunctionCandidate() && platform::SameText(ref->GetFieldName(), s.Name));
      },
      &search, nullptr, true);
  return search.Found;
}

bool TqvSqlFieldRef::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  std::u16string table = GetTableName();
  if (platform::SameText(table, aTable) && platform::SameText(GetFieldName(), aColumn))
    return true;
  for (auto& argument : fArguments)
    if (argument->ReferencesColumn(aTable, aColumn))
      return true;
  if (!table.empty() || !platform::SameText(GetFieldName(), aColumn))
    return false;
  TqvSqlRootNode* statement = GetOwnerStatement();
  return statement && platform::Supports<IqvSqlSelect>(statement) && statement->ReferencesTable(aTable);
}

// --- Type checks ---

void TqvSqlFieldRef::CheckArgumentTypes(TqvSqlContext& aContext, TqvSqlCREATEFUNC& aFunction,
                                        std::u16string_view aPosition)
{
  // Types as the call's evaluation sees them. A bare NULL fits every
  // parameter; a '?' parameter takes whatever type its value brings.
  const bool typeEvaluation = aContext.TypeEvaluation;
  aContext.TypeEvaluation = true;
  struct TRestore {
    TqvSqlContext& Context;
    bool Value;
    ~TRestore() { Context.TypeEvaluation = Value; }
  } restore{aContext, typeEvaluation};
  for (size_t i = 0; i < fArguments.size() && int32_t(i) < aFunction.GetParamCount(); ++i) {
    TqvSqlSimpleExpression& argument = *fArguments[i];
    if (argument.IsNullLiteral() || argument.IsParameter())
      continue;
    CheckArgumentType(gInstalledRoutineCalls->GetParam(aFunction, static_cast<int32_t>(i))->GetDataType(),
                      argument.GetDataType(&aContext),
                      platform::Trim(argument.ToString()), aPosition);
  }
}

void TqvSqlFieldRef::CheckArgumentType(TqvFieldType aFormal, TqvFieldType aActual, std::u16string_view aExpression,
                                       std::u16string_view aPosition)
{
  bool ok = aFormal == aActual;
  if (!ok) {
    if ((aFormal >= qvtByte && aFormal <= qvtInt32) || aFormal == qvtAutoInc || aFormal == qvtRecRev)
      ok = true;
    else if (aFormal == qvtInt64)
      ok = aActual >= qvtByte && aActual <= qvtInt64;
    else if ((aFormal >= qvtSingle && aFormal <= qvtCurrency) || aFormal == qvtBCD || aFormal == qvtFmtBCD)
      ok = (aActual >= qvtInt8 && aActual <= qvtInt64) || (aActual >= qvtSingle && aActual <= qvtCurrency) ||
           aActual == qvtBCD || aActual == qvtFmtBCD;
    else if (IsBinaryFamily(aFormal))
      ok = IsBinaryFamily(aActual);
    else if (IsStringFamily(aFormal))
      ok = IsStringFamily(aActual);
  }
  if (!ok)
    throw EqvInternalSQLException(u"Type mismatch between formal and actual argument%s (expression: \"%s\")",
                                  {aPosition, aExpression});
}

void TqvSqlFieldRef::CheckAssignmentType(TqvSqlContext* aContext, TqvFieldType aTarget)
{
  TqvFieldType type = GetDataType(aContext);
  if (type == aTarget)
    return;
  bool ok = false;
  if (type == qvtBoolean)
    ok = SqlStatementOptionIsOne(*this, u"NONSTRICTASSIGNMENT");
  else if (IsStringFamily(type))
    ok = IsStringFamily(aTarget);
  else if (IsAssignableNumeric(type))
    ok = IsAssignableNumeric(aTarget);
  else if (type == qvtDate || type == qvtTime || type == qvtDateTime)
    ok = aTarget == qvtDate || aTarget == qvtTime || aTarget == qvtDateTime;
  else if (type == qvtBlob || type == qvtBlobGraphic)
    ok = aTarget == qvtChar || aTarget == qvtWideChar || aTarget == qvtBlob || aTarget == qvtBlobGraphic ||
         aTarget == qvtShortString || aTarget == qvtNullString || aTarget == qvtWideString;
  if (!ok)
    RaiseTypeMismatch(GetPositionTextSafe());
}

// --- Text ---

bool TqvSqlFieldRef::NeedsQuoting(std::u16string_view aName) noexcept
{
  if (aName.empty())
    return false;
  for (size_t i = 0; i < aName.size(); ++i) {
    char16_t c = aName[i];
    bool ok = IsAsciiLetter(c) || c == u'_' || c == u'@' || (i > 0 && c >= u'0' && c <= u'9');
    if (!ok)
      return true;
  }
  return false;
}

std::u16string TqvSqlFieldRef::GetQualifiedName(bool aWithTable, bool aQuote) const
{
  std::u16string name = StripQuotes(GetFieldName());
  if (aQuote && (NeedsQuoting(name) || (!name.empty() && IsReservedIdentifier(name))))
    name = u"\"" + name + u"\"";
  std::u16string table = GetTableName();
  if (aWithTable && !table.empty())
    return name.empty() ? table + u".*" : table + u"." + name;
  return name;
}

std::u16string TqvSqlFieldRef::ToString() const
{
  if (IsCall()) {
    std::u16string text = u" " + GetFieldName();
    if (!fArguments.empty()) {
      text += u"(";
      for (size_t i = 0; i < fArguments.size(); ++i) {
        if (i > 0)
          text += u", ";
        text += platform::Trim(fArguments[i]->ToString());
      }
      text += u")";
    }
    return text;
  }
  if (fAllColumns)
    return GetTableName().empty() ? u" *" : u" " + GetTableName() + u".*";
  return u" " + GetQualifiedName(true, true);
}

// --- Node operations ---

void TqvSqlFieldRef::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlFieldRef>(aSource);
  // A name empty on both sides (the database, mostly the table of a copy)
  // stays as it is: the rewrite copies many references.
  auto copyName = [](TqvSqlName& aTarget, const TqvSqlName& aSource) {
    if (!aTarget.IsEmpty() || !aSource.IsEmpty())
      aTarget = aSource;
  };
  copyName(fDatabase, source.fDatabase);
  copyName(fTable, source.fTable);
  copyName(fColumn, source.fColumn);
  fQuoted = source.fQuoted;
  fAllColumns = source.fAllColumns;
  fColumnOnly = source.fColumnOnly;
  // Unresolve below lets go of the function ClearArguments would release.
  fArguments.clear();
  for (const auto& argument : source.fArguments)
    fArguments.push_back(CloneChild(argument));
  Unresolve();
}

// The condition rewrite copies every column reference of a distributed
// condition: a new reference is unresolved and holds no function nor
// argument, so the copy only takes the names, the flags and the arguments.
TqvSqlNodePtr TqvSqlFieldRef::Clone(TqvSqlNode* aNewParent) const
{
  if (typeid(*this) != typeid(TqvSqlFieldRef))
    return TqvSqlNode::Clone(aNewParent);
  TqvSqlOwned<TqvSqlFieldRef> copy(platform::Create<TqvSqlFieldRef>(aNewParent));
  copy->fDatabase.CopyFrom(fDatabase);
  copy->fTable.CopyFrom(fTable);
  copy->fColumn.CopyFrom(fColumn);
  copy->fQuoted = fQuoted;
  copy->fAllColumns = fAllColumns;
  copy->fColumnOnly = fColumnOnly;
  if (!fArguments.empty()) {
    copy->fArguments.reserve(fArguments.size());
    for (const auto& argument : fArguments)
      copy->fArguments.push_back(copy->CloneChild(argument));
    for (auto& argument : copy->fArguments)
      argument->Unprepare();
  }
  return copy;
}

bool TqvSqlFieldRef::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlFieldRef>(aOther);
  if (!other || (!fTable.SameToken(other->fTable) && !SqlLiteralTextsEqual(GetTableName(), other->GetTableName())))
    return false;
  if (!fColumn.SameToken(other->fColumn)) {
    std::u16string name = GetFieldName();
    std::u16string otherName = other->GetFieldName();
    bool namesEqual = SqlLiteralTextsEqual(name, otherName) || (fAllColumns && otherName.empty()) ||
                      (other->fAllColumns && name.empty());
    if (!namesEqual)
      return false;
  }
  if (fArguments.size() != other->fArguments.size())
    return false;
  for (size_t i = 0; i < fArguments.size(); ++i)
    if (!fArguments[i]->IsEqual(*other->fArguments[i]))
      return false;
  return true;
}

int32_t TqvSqlFieldRef::GetDecimals(TqvSqlContext* aContext)
{
  EnsureResolved(aContext);
  return fDecimals;
}

int32_t TqvSqlFieldRef::GetSize(TqvSqlContext* aContext)
{
  EnsureResolved(aContext);
  if (fFunction) {
    // The function derives the size of this call from its arguments; the
    // answer belongs to this reference alone.
    std::vector<TqvSqlSimpleExpression*> arguments;
    for (auto& argument : fArguments)
      arguments.push_back(argument.get());
    fSize = fFunction->BindArguments(arguments, aContext);
  }
  return fSize;
}

TqvFieldType TqvSqlFieldRef::GetDataType(TqvSqlContext* aContext)
{
  EnsureResolved(aContext);
  return fDataType;
}

void TqvSqlFieldRef::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  ClearArguments();
  std::u16string column = aReader.ReadAnsiString();
  std::u16string table = aReader.ReadAnsiString();
  // A name written in double quotes is stored with them: read back, it is
  // the plain name with the quoted flag, and so never a function's.
  std::u16string trimmed = platform::Trim(column);
  fQuoted = !trimmed.empty() && trimmed[0] == u'"';
  fColumn = TqvSqlName::FromText(fQuoted ? StripQuotes(trimmed) : column);
  fTable = TqvSqlName::FromText(table);
  int32_t count = aReader.ReadCount(kFieldRefMinNodeBytes);
  for (int32_t i = 0; i < count; ++i)
    fArguments.push_back(aReader.ReadNodeAs<TqvSqlSimpleExpression>(this));
  // "*" and "t.*" are stored with an empty column name.
  fAllColumns = column.empty() && count == 0;
  Unresolve();
}

void TqvSqlFieldRef::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  std::u16string name = GetFieldName();
  if (IsQuoted() && (name.empty() || name.front() != u'"'))
    name = u"\"" + name + u"\"";
  aWriter.WriteAnsiString(name);
  aWriter.WriteAnsiString(GetTableName());
  aWriter.WriteInt32(static_cast<int32_t>(fArguments.size()));
  for (const auto& argument : fArguments)
    aWriter.WriteNode(*argument);
}

void TqvSqlFieldRef::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  for (auto& argument : fArguments)
    argument->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

void qvsqlBaseFieldRefInitialize()
{
  RegisterSqlNodeClass(TqvSqlFieldRef::ClassInfo);
}

void RegisterSqlRoutineCalls(IqvSqlRoutineCalls* aCalls)
{
  gInstalledRoutineCalls = aCalls;
}

// TqvSqlRootNode::QualifyColumns lives with the column references it
// renames, so that the statement base never needs their file.

namespace {

struct TQualifyData {
  TqvSqlRootNode* Statement;
  std::u16string Table;
};

void QualifyCallback(void* aUserData, TqvSqlNode* aNode, void*)
{
  auto* data = static_cast<TQualifyData*>(aUserData);
  auto* ref = dynamic_cast<TqvSqlFieldRef*>(aNode);
  if (ref && ref->GetOwnerStatement() == data->Statement && !ref->IsCall() && ref->GetTableName().empty() &&
      !ref->GetFieldName().empty())
    ref->SetTableName(data->Table);
}

}  // namespace

void TqvSqlRootNode::QualifyColumns(std::u16string_view aTable)
{
  TQualifyData data{this, std::u16string(aTable)};
  ForEachNode(QualifyCallback, &data, nullptr, true);
}

// Whether a sub-query reads a table of an enclosing query is a question of
// the column references inside it, so it lives beside them.

namespace {

struct TOuterTableRead {
  TqvSqlContext* Context;
  IqvSqlTableRef* Table;
  bool Found = false;
};

void OuterTableReadVisit(void* aUserData, TqvSqlNode* aNode, void*)
{
  auto& read = *static_cast<TOuterTableRead*>(aUserData);
  if (read.Found)
    return;
  auto* ref = platform::As<TqvSqlFieldRef>(aNode);
  // Resolved with the context first: the outer mark is known only then.
  if (ref && ref->ReferencesTableProxy(read.Context, read.Table) && ref->IsOuterReference())
    read.Found = true;
}

void FirstUnboundVisit(void* aUserData, TqvSqlNode* aNode, void*)
{
  auto& unbound = *static_cast<IqvSqlSelect**>(aUserData);
  if (unbound)
    return;
  if (auto* select = platform::Supports<IqvSqlSelect>(aNode); select && !select->IsBound())
    unbound = select;
}

}  // namespace

bool SqlSubQueryReadsTableRef(TqvSqlNode* aQuery, TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  if (!aQuery || !aContext || !aTable)
    return false;
  if (platform::Supports<IqvSqlSelect>(aQuery)) {
    // Every query inside is bound first, the outermost first: only a bound
    // query resolves its columns, and a binding may rewrite what lies below
    // it, so the search starts again after each. A query that cannot be
    // bound may read any table.
    for (;;) {
      IqvSqlSelect* unbound = nullptr;
      aQuery->ForEachNode(&FirstUnboundVisit, &unbound, nullptr, true);
      if (!unbound)
        break;
      try {
        unbound->IsCorrelated(*aContext);
      } catch (const std::exception&) {
        return true;
      }
      if (!unbound->IsBound())
        return true;
    }
    // The outer columns it reads, in every part and nested query (also
    // inside an OR, or two levels down): a reference that resolved through
    // the enclosing queries names the table it was found in.
    TOuterTableRead read{aContext, aTable};
    aQuery->ForEachNode(&OuterTableReadVisit, &read, nullptr, true);
    return read.Found;
  }
  auto* expression = platform::Supports<IqvSqlTableExp>(aQuery);
  return expression && expression->DependsOnTable(*aContext, aTable);
}

}  // namespace quill
