/*
 * Implements the GROUP BY column node with its list, a growable list of record numbers, and free
 * helpers for names, locales and column expressions. Column equality and list lookup both go
 * through SqlNamesEqual, so they share one notion of equal names. Display names for the plan log
 * are built from a proxy's name and alias, falling back to a process-wide id table guarded by a
 * mutex. That table relies on each proxy's free notification to drop its entry. The expression
 * helpers dispatch on the node's runtime type, and column expressions are built and released here
 * as a pair.
 */
#include "engine/sql/query/qvsqlTableExpHelpers.h"

#include <mutex>
#include <unordered_map>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlBaseText.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "platform/Locales.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE(TqvSqlGroupColumn, TqvSqlBaseColumn)
QV_IMPLEMENT_SQL_NODE(TqvSqlGroupColumnList, TqvSqlNodeList)
QV_IMPLEMENT_CLASS(TqvSqlRecPosList, TqvObject)

bool SqlNamesEqual(std::u16string_view a, std::u16string_view b)
{
  // Equal units are equal under any collation. Of names that differ, ASCII
  // ones are mostly answered without the locale's collator (whose first use
  // on a thread builds it); the others need it.
  if (a == b)
    return true;
  bool equal = false;
  // The return value tells whether the comparison worked, and the verdict itself arrives in equal.
  // A false return is therefore an error, not "names differ".
  if (!platform::EqualStringsW(platform::LOCALE_USER_DEFAULT, platform::NORM_IGNORECASE, a, b, equal))
    throw NewOSError<EqvInternalSQLException>(0, u"SqlNamesEqual/CompareStringW");
  return equal;
}

// --- TqvSqlGroupColumn ---

TqvSqlGroupColumn::~TqvSqlGroupColumn() = default;

void TqvSqlGroupColumn::SetCompareFlags(TqvSqlCompareFlags* aFlags)
{
  fCompareFlags.reset(aFlags);
}

void TqvSqlGroupColumn::SetCollationName(std::u16string_view aName)
{
  // The comparison is exact, so a change of case alone is stored. An identical name leaves a name
  // held by a token untouched.
  if (fCollationName.Text() != aName)
    fCollationName.SetText(std::u16string(aName));
}

std::u16string TqvSqlGroupColumn::GetQualifiedName() const
{
  std::u16string table = GetTableName();
  return table.empty() ? GetColumnName() : table + u"." + GetColumnName();
}

void TqvSqlGroupColumn::Assign(const TqvSqlNode& aSource)
{
  AssignNames(AssignSource<TqvSqlGroupColumn>(aSource));
}

bool TqvSqlGroupColumn::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlGroupColumn>(aOther);
  // A null candidate compares unequal. A qualified column never equals an unqualified one: T.A
  // against A compares "T" with an empty table name.
  return other && SqlNamesEqual(GetTableName(), other->GetTableName()) &&
         SqlNamesEqual(GetColumnName(), other->GetColumnName());
}

void TqvSqlGroupColumn::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // The reads must keep the order of the writes in SaveToPSM: base column, flags, locale number,
  // collation name. A field added to one needs the same place in the other.
  TqvSqlBaseColumn::LoadFromPSM(aReader);
  fCompareFlags = aReader.ReadOptionalNodeAs<TqvSqlCompareFlags>(this);
  fLocale = aReader.ReadInt32();
  SetCollationName(aReader.ReadAnsiString());
}

void TqvSqlGroupColumn::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  TqvSqlBaseColumn::SaveToPSM(aWriter);
  aWriter.WriteOptionalNode(fCompareFlags.get());
  aWriter.WriteInt32(fLocale);
  aWriter.WriteAnsiString(GetCollationName());
}

std::u16string TqvSqlGroupColumn::ToString() const
{
  return u" " + GetQualifiedName();
}

// --- TqvSqlGroupColumnList ---

TqvSqlGroupColumn* TqvSqlGroupColumnList::GetColumn(int32_t aIndex) const
{
  // Null when the item is a node of another type, so callers must test the result.
  return dynamic_cast<TqvSqlGroupColumn*>(GetItem(aIndex));
}

bool TqvSqlGroupColumnList::ContainsColumnName(std::u16string_view aName) const
{
  // "*" matches even when the list is empty.
  if (aName == u"*")
    return true;
  for (int32_t i = 0; i < GetCount(); ++i) {
    // Tests for the base column type, which is wider than GetColumn's. The table qualifier takes
    // no part, so T.A is found by "a".
    auto* column = dynamic_cast<const TqvSqlBaseColumn*>(GetItem(i));
    if (column && SqlNamesEqual(column->GetColumnName(), aName))
      return true;
  }
  return false;
}

// --- TqvSqlRecPosList ---

void TqvSqlRecPosList::Add(TqvSqlRefNr aRefNr)
{
  // The vector's size is the capacity, while fCount marks the used part. The first Add makes 512
  // slots and the 513th raises them to 1024; after Clear the existing slots are overwritten first.
  if (fCount == GetCapacity())
    fItems.resize(fItems.size() + GrowBy);
  fItems[static_cast<size_t>(fCount)] = aRefNr;
  ++fCount;
}

TqvSqlRefNr TqvSqlRecPosList::GetItem(int32_t aIndex) const
{
  // Checked against fCount, not the vector's size, as slots beyond the count hold zeros or entries
  // left from before a Clear.
  if (aIndex < 0 || aIndex >= fCount)
    throw platform::ERangeError(platform::SRangeError);
  return fItems[static_cast<size_t>(aIndex)];
}

// --- Helpers ---

bool SqlLocalesCompatible(const TqvLocaleDescriptor* aFirst, const TqvLocaleDescriptor* aSecond,
                          const TqvLocaleDescriptor*& aEffective)
{
  // Set first so that the early return for an incompatible pair also leaves no effective locale.
  aEffective = nullptr;
  const TqvLocaleDescriptor* effective;
  if (aFirst && aFirst->GetLocale() != 0) {
    if (aSecond && aSecond->GetLocale() != 0 && !aFirst->IsEqual(aSecond))
      return false;
    effective = aFirst;
  } else {
    effective = aSecond;
  }
  // If neither descriptor has a locale number, the pair is compatible and aEffective stays null,
  // so callers can't read null as a conflict.
  if (effective && effective->GetLocale() != 0)
    aEffective = effective;
  return true;
}

namespace {

// Ids of the unnamed tables shown in the plan log: handed out on first
// use, dropped when the proxy is freed, never reused while the counter has
// not gone round (and then only ids no live proxy holds).
class TTableIds {
 public:
  uint32_t IdOf(IqvSqlTableProxy* aTable)
  {
    uint32_t id;
    {
      std::lock_guard<std::mutex> guard(fMutex);
      auto found = fIds.find(aTable);
      if (found != fIds.end())
        return found->second;
      do {
        // After the highest 32-bit value the counter wraps to 0, which is skipped; 1 is tried
        // next, then 2, until no live proxy holds the candidate.
        id = ++fLast;
      } while (id == 0 || IdInUse(id));
      fIds.emplace(aTable, id);
    }
    // A proxy is used by one statement's thread: nobody else asks for its id
    // before the notification is in place.
    aTable->AddFreeNotification(this, [this, aTable] {
      std::lock_guard<std::mutex> guard(fMutex);
      // Entries are keyed by address. Without this erase, a later proxy allocated at the same
      // address would inherit the old id.
      fIds.erase(aTable);
    });
    return id;
  }

 private:
  // Call with fMutex held, since it walks the map.
  bool IdInUse(uint32_t aId) const
  {
    for (const auto& entry : fIds)
      if (entry.second == aId)
        return true;
    return false;
  }

  std::mutex fMutex;
  std::unordered_map<IqvSqlTableProxy*, uint32_t> fIds;
  uint32_t fLast = 0;
};

TTableIds& TableIds()
{
  // Never freed: proxies may be freed after the process's statics.
  static TTableIds* ids = new TTableIds();
  return *ids;
}

}  // namespace

std::u16string TableDisplayName(IqvSqlTableProxy* aTable)
{
  if (!aTable)
    return std::u16string();
  std::u16string name = aTable->GetTableName();
  std::u16string alias = aTable->GetAlias();
  // With name T, alias A gives "T (A)" and an empty alias gives "T". An alias without a name trims
  // to "(A)", which is not empty and so needs no id.
  std::u16string text = platform::Trim(alias != name ? name + BracketedAlias(alias) : name);
  if (!text.empty())
    return text;
  return u"#INTERNAL_" + platform::IntToHex(TableIds().IdOf(aTable), 8);
}

std::u16string BracketedAlias(std::u16string_view aText)
{
  if (aText.empty())
    return std::u16string();
  return u" (" + std::u16string(aText) + u")";
}

void SplitQualifiedNameUpper(char16_t aSeparator, std::u16string_view aText, std::u16string& aBefore,
                             std::u16string& aAfter)
{
  std::u16string before;
  std::u16string after;
  // Splitting into locals first lets aText view the caller's aBefore or aAfter, because it is no
  // longer read once those are written.
  SplitAtChar(aSeparator, aText, before, after);
  if (!platform::LCMapString(platform::LOCALE_USER_DEFAULT, platform::LCMAP_UPPERCASE, before, aBefore) ||
      !platform::LCMapString(platform::LOCALE_USER_DEFAULT, platform::LCMAP_UPPERCASE, after, aAfter))
    throw NewOSError<EqvInternalSQLException>(0, u"SplitQualifiedNameUpper/LCMapString");
}

bool ExpressionReferencesTable(TqvSqlNode* aExpression, TqvSqlContext& aContext, IqvSqlTableRef* aTable)
{
  // A null node fails both casts and gives false, as does any other node type.
  if (auto* expression = dynamic_cast<TqvSqlSimpleExpression*>(aExpression))
    return expression->ReferencesTableRef(&aContext, aTable);
  if (auto* list = dynamic_cast<TqvSqlSimpleExpressionList*>(aExpression))
    return list->ReferencesTableRef(&aContext, aTable);
  return false;
}

bool ExpressionIsConstant(TqvSqlNode* aExpression, TqvSqlContext& aContext)
{
  if (auto* expression = dynamic_cast<TqvSqlSimpleExpression*>(aExpression))
    return expression->IsConstant(aContext);
  if (auto* list = dynamic_cast<TqvSqlSimpleExpressionList*>(aExpression)) {
    // The list's IsConstant takes no context, so PrepareConstant must be given it beforehand.
    list->PrepareConstant(aContext);
    return list->IsConstant();
  }
  return false;
}

TqvSqlSimpleExpression* CreateColumnExpression(TqvSqlNode* aParent, std::u16string_view aTableName,
                                               IqvSqlFieldProxy* aField, std::u16string_view aColumnName)
{
  // The owner frees the half-built expression if a later step throws; release then hands it to the
  // caller.
  TqvSqlOwned<TqvSqlSimpleExpression> expression(platform::Create<TqvSqlSimpleExpression>(aParent));
  TqvSqlTerm* term = expression->AddNewTerm();
  auto* factor = static_cast<TqvSqlFacColumn*>(term->AddFactor(platform::Create<TqvSqlFacColumn>(term)));
  auto* reference = platform::Create<TqvSqlFieldRef>(factor);
  factor->SetFieldRef(reference);
  reference->SetTableName(aTableName);
  reference->SetFieldName(aColumnName);
  reference->SetFieldProxy(aField);
  return expression.release();
}

void ClearColumnExpressions(platform::TStringList& aColumns)
{
  for (int i = 0; i < aColumns.Count(); ++i) {
    // Unchecked cast: every object in the list must be a value expression or null.
    auto* expression = static_cast<TqvSqlSimpleExpression*>(aColumns.GetObject(i));
    // The slot is emptied before Free, so the list never holds a pointer to a freed expression.
    aColumns.PutObject(i, nullptr);
    if (expression)
      expression->Free();
  }
  aColumns.Clear();
}


bool SqlInsideRoutineOrLoop(const TqvSqlNode* aNode)
{
  for (const TqvSqlNode* node = aNode; node; node = node->GetParent())
    if (node->InheritsFrom(TqvSqlCREATEPROC::ClassInfo) || node->InheritsFrom(TqvSqlCREATEFUNC::ClassInfo) ||
        node->InheritsFrom(TqvSqlCREATETRIGGER::ClassInfo) || node->InheritsFrom(TqvSqlWHILE::ClassInfo) ||
        node->InheritsFrom(TqvSqlREPEAT::ClassInfo))
      return true;
  return false;
}

}  // namespace quill
