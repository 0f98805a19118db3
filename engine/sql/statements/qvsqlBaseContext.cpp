/*
 * Keeps the run-time state of one execution: variables, statement time, scopes and end actions.
 * DeclareVariables builds a sorted name list and a parallel value list, and the variable accessors
 * find their slot by binary search in the first and use the same index in the second. BREAK,
 * CONTINUE and RETURN walk the scope stack from the innermost scope outwards and only mark scopes
 * as ended; removing them is left to PopScope. The statement time is read lazily from a
 * process-wide clock source, and destroying the context runs the remaining end actions.
 */
#include "engine/sql/statements/qvsqlBaseContext.h"

#include <algorithm>
#include <atomic>

#include "engine/sql/qvsqlException.h"
#include "platform/Guid.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSqlExecScope, TqvObject)
QV_IMPLEMENT_CLASS(TqvSqlContext, TqvObject)

namespace {
// Shared by all contexts of the process, hence atomic; null selects the platform clock.
std::atomic<TqvSqlNowSource> gNowSource{nullptr};
}  // namespace

TqvSqlNowSource SetSqlNow(TqvSqlNowSource aSource) noexcept
{
  // Returns the previous source, so a caller can put it back afterwards.
  return gNowSource.exchange(aSource);
}

platform::TDateTime SqlNow()
{
  // Loaded once, so the null test and the call see the same pointer even if another thread
  // replaces the source in between.
  TqvSqlNowSource source = gNowSource.load();
  return source ? source() : platform::Now();
}

void TqvSqlExecScope::RestartLoop()
{
  if (fKind != qvScopeLoopBody)
    throw EqvInternalSQLException(u"Continue is not allowed here");
  // With the end at 5 the position becomes 5, and Next then compares 6 with 5 and returns false.
  // fTerminated stays unset, which distinguishes this from Terminate.
  fPosition = fEnd;
}

TqvSqlContext::TqvSqlContext(const TqvLocaleDescriptor* aLocale, platform::TDateTime aStatementTime)
    : fStatementTime(aStatementTime), fLocale(aLocale)
{
}

TqvSqlContext::~TqvSqlContext()
{
  while (!fEndActions.empty()) {
    // The action is taken out before it runs, so it may itself add or remove end actions without
    // disturbing the loop.
    std::function<void()> action = std::move(fEndActions.back().second);
    fEndActions.pop_back();
    try {
      action();
    } catch (...) {
      // Nothing leaves a destructor; an end action only forgets state.
    }
  }
}

void TqvSqlContext::AddEndAction(const void* aKey, std::function<void()> aAction)
{
  // Removing first also moves a repeated key to the end: after adding A, B and A again, A runs
  // before B.
  RemoveEndAction(aKey);
  fEndActions.emplace_back(aKey, std::move(aAction));
}

void TqvSqlContext::RemoveEndAction(const void* aKey)
{
  std::erase_if(fEndActions, [aKey](const auto& aEntry) { return aEntry.first == aKey; });
}

// The names are kept sorted ignoring case together with their values, so a
// list handed over in another order still finds every variable.
void TqvSqlContext::DeclareVariables(const std::vector<TqvSqlVariableDeclaration>& aDeclarations)
{
  fNames.clear();
  fValues.Reset();
  for (const TqvSqlVariableDeclaration& decl : aDeclarations) {
    auto it = std::lower_bound(fNames.begin(), fNames.end(), decl.Name,
                               [](const TVariable& v, const std::u16string& n) {
                                 return platform::CompareText(v.Name, n) < 0;
                               });
    // lower_bound stops at the first name not less than the new one, so an equal name can only be
    // here. Declaring b, A, B leaves A in slot 0 and the first b in slot 1.
    if (it != fNames.end() && platform::SameText(it->Name, decl.Name))
      continue;
    fNames.insert(it, TVariable{decl.Name, decl.Definition});
  }
  // Without declarations no name resolves either way: most statements
  // declare nothing and go without the list.
  if (fNames.empty())
    return;
  // Created only after all names are in, because each insertion can shift the indices of the names
  // behind it.
  fValues = platform::Create<TqvVariantList>(static_cast<int32_t>(fNames.size()));
  for (int32_t i = 0; i < GetVariableCount(); ++i)
    fValues->SetValue(i, platform::Variant::Null());
  // A second pass, since a literal default receives this context and must find every slot already
  // filled. Defaults are set in sorted order, not in the order of declaration.
  for (const TVariable& var : fNames)
    SetDefaultValue(var.Name);
}

int32_t TqvSqlContext::IndexOf(std::u16string_view aName) const
{
  auto it = std::lower_bound(fNames.begin(), fNames.end(), aName, [](const TVariable& v, std::u16string_view n) {
    // Must compare the same way as the insertion in DeclareVariables, or the binary search misses
    // names.
    return platform::CompareText(v.Name, n) < 0;
  });
  if (it == fNames.end() || !platform::SameText(it->Name, aName))
    return -1;
  return static_cast<int32_t>(it - fNames.begin());
}

int32_t TqvSqlContext::IndexOfVariable(std::u16string_view aName) const
{
  return fValues ? IndexOf(aName) : -1;
}

platform::Variant* TqvSqlContext::FindVariable(std::u16string_view aName, IqvSqlVariableDefinition** aDefinition)
{
  int32_t index = IndexOfVariable(aName);
  if (aDefinition)
    *aDefinition = index >= 0 ? fNames[index].Definition : nullptr;
  // Points into the value list, so it must not be kept across another DeclareVariables.
  return index >= 0 ? fValues->ValueRef(index) : nullptr;
}

void TqvSqlContext::GetValue(std::u16string_view aName, platform::Variant& aValue) const
{
  int32_t index = IndexOfVariable(aName);
  if (index < 0)
    throw EqvInternalSQLException(u"Error in TqvSqlContext.GetValue - local variable %s not found", {aName});
  fValues->GetValue(index, aValue);
}

void TqvSqlContext::SetValue(std::u16string_view aName, const platform::Variant& aValue,
                             const TqvLocaleDescriptor* aLocale)
{
  int32_t index = IndexOfVariable(aName);
  if (index < 0)
    throw EqvInternalSQLException(u"Error in TqvSqlContext.SetValue - local variable %s not found", {aName});
  fValues->SetWithLocale(index, aValue, aLocale);
}

const TqvLocaleDescriptor* TqvSqlContext::GetVariableLocale(std::u16string_view aName) const
{
  int32_t index = IndexOfVariable(aName);
  return index >= 0 ? fValues->GetLocale(index) : nullptr;
}

void TqvSqlContext::SetDefaultValue(std::u16string_view aName)
{
  int32_t index = IndexOfVariable(aName);
  if (index < 0)
    throw EqvInternalSQLException(u"Error in TqvSqlContext.SetValue - local variable %s not found", {aName});
  platform::Variant value = platform::Variant::Null();
  // Clears the old value and locale before the default is worked out; a kind without a case below
  // leaves NULL.
  fValues->SetWithLocale(index, value, nullptr);
  IqvSqlVariableDefinition* definition = fNames[index].Definition;
  switch (definition ? definition->GetDefaultKind() : 0) {
    case 1:
      definition->GetDefaultLiteralValue(*this, value);
      break;
    case 3:
      // The cast cuts off the time of day: 45000.75 becomes 45000.
      value = platform::Variant::FromDate(static_cast<double>(static_cast<int64_t>(GetStatementTime())));
      break;
    case 4: {
      const platform::TDateTime time = GetStatementTime();
      // Keeps only the fraction of the day: 45000.75 gives 0.75, which is 18:00.
      value = platform::Variant::FromDate(time - static_cast<double>(static_cast<int64_t>(time)));
      break;
    }
    case 5:
      value = platform::Variant::FromDate(GetStatementTime());
      break;
    case 6: {
      platform::TGUID guid;
      platform::CreateGUID(guid);
      value = platform::Variant(platform::GUIDToString(guid));
      break;
    }
    default:
      break;
  }
  fValues->SetValue(index, value);
}

platform::TDateTime TqvSqlContext::GetStatementTime() const
{
  // The time read is kept until UpdateStatementTime marks it stale again, so all reads within one
  // statement agree. The fields are mutable because this method is const.
  if (fStatementTimeStale) {
    fStatementTime = SqlNow();
    fStatementTimeStale = false;
  }
  return fStatementTime;
}

void TqvSqlContext::PushScope(std::unique_ptr<TqvSqlExecScope> aScope)
{
  fScopes.push_back(std::move(aScope));
}

void TqvSqlContext::PopScope()
{
  platform::Assert(!fScopes.empty());
  fScopes.pop_back();
}

TqvSqlExecScope& TqvSqlContext::InnermostScope() const
{
  platform::Assert(!fScopes.empty());
  return *fScopes.back();
}

void TqvSqlContext::BreakLoop()
{
  platform::Assert(!fScopes.empty());
  // With a routine, a loop body and a block open, the block and the loop body are terminated and
  // the routine goes on. Without a loop body, every scope is already terminated when the exception
  // is thrown.
  for (auto it = fScopes.rbegin(); it != fScopes.rend(); ++it) {
    (*it)->Terminate();
    if ((*it)->GetKind() == qvScopeLoopBody)
      return;
  }
  throw EqvInternalSQLException(u"BREAK may not appear outside loops");
}

TqvSqlExecScope* TqvSqlContext::ContinueLoop()
{
  platform::Assert(!fScopes.empty());
  for (auto it = fScopes.rbegin(); it != fScopes.rend(); ++it) {
    // The kind is tested before Terminate, unlike in BreakLoop, so the loop body itself is
    // restarted and not marked terminated.
    if ((*it)->GetKind() == qvScopeLoopBody) {
      (*it)->RestartLoop();
      return it->get();
    }
    (*it)->Terminate();
  }
  throw EqvInternalSQLException(u"CONTINUE may not appear outside loops");
}

void TqvSqlContext::ReturnFromRoutine()
{
  platform::Assert(!fScopes.empty());
  // Loop bodies on the way are terminated as well, so no enclosing loop of the routine starts
  // another round.
  for (auto it = fScopes.rbegin(); it != fScopes.rend(); ++it) {
    (*it)->Terminate();
    if ((*it)->GetKind() == qvScopeRoutineBody)
      return;
  }
  throw EqvInternalSQLException(u"RETURN may not appear outside loops");
}

}  // namespace quill
