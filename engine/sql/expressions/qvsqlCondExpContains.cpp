/*
 * Models a full-text search predicate as a tree: the predicate holds a target name and a list of
 * OR terms, a term holds a list of AND factors, and a factor holds one expression with an optional
 * NOT. Copying, comparing, storing, printing and walking all start at the predicate and pass down
 * level by level, each node handling its own fields and leaving the rest to its children. The tree
 * only describes the search: asking the predicate for a value raises an exception.
 */
#include "engine/sql/expressions/qvsqlCondExpContains.h"

#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlOwnedList.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE(TqvSqlFullTextSearchFactor, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlFullTextSearchTerm, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlCPContains, TqvSqlCP)

namespace {

// A node stored as a Node takes at least its envelope.
constexpr int32_t kContainsMinNodeBytes = 6;

// Compares pairwise by position, so the same children in another order are not equal: a AND b
// differs from b AND a.
template <class T>
bool ContainsChildrenEqual(const std::vector<TqvSqlOwned<T>>& a, const std::vector<TqvSqlOwned<T>>& b)
{
  // The size test must come first, as the loop indexes b with positions taken from a.
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i]->IsEqual(*b[i]))
      return false;
  return true;
}

template <class T>
std::u16string JoinContainsTexts(const std::vector<TqvSqlOwned<T>>& aItems, std::u16string_view aSeparator)
{
  std::u16string text;
  for (size_t i = 0; i < aItems.size(); ++i) {
    // The separator goes between items only, so a single item yields its own text and an empty
    // list an empty string.
    if (i > 0)
      text += aSeparator;
    text += aItems[i]->ToString();
  }
  return text;
}

}  // namespace

// ===== TqvSqlFullTextSearchFactor =====

TqvSqlFullTextSearchFactor::~TqvSqlFullTextSearchFactor() = default;

// Takes ownership of aExpression and releases the expression held before, so callers must not keep
// pointers to the old one.
void TqvSqlFullTextSearchFactor::SetExpression(TqvSqlSimpleExpression* aExpression)
{
  fExpression.reset(aExpression);
}

void TqvSqlFullTextSearchFactor::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlFullTextSearchFactor>(aSource);
  fExpression = CloneChild(source.fExpression);
  fNot = source.fNot;
}

bool TqvSqlFullTextSearchFactor::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlFullTextSearchFactor>(aOther);
  return other && other->fNot == fNot && NodesEqual(fExpression.get(), other->fExpression.get());
}

void TqvSqlFullTextSearchFactor::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fExpression = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  fNot = aReader.ReadBoolean();
}

// The expression must be set before storing, since it is dereferenced here without a test. The
// order, expression then NOT flag, has to match LoadFromPSM.
void TqvSqlFullTextSearchFactor::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteNode(*fExpression);
  aWriter.WriteBoolean(fNot);
}

std::u16string TqvSqlFullTextSearchFactor::ToString() const
{
  return (fNot ? u" NOT " : u" ") + (fExpression ? fExpression->ToString() : std::u16string());
}

void TqvSqlFullTextSearchFactor::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                             bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fExpression.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ===== TqvSqlFullTextSearchTerm =====

TqvSqlFullTextSearchTerm::~TqvSqlFullTextSearchTerm() = default;

void TqvSqlFullTextSearchTerm::AddFactor(TqvSqlFullTextSearchFactor* aFactor)
{
  qvSqlAppendOwned(fFactors, aFactor);
}

// An index out of range throws std::out_of_range. A negative one does too, because the cast turns
// it into a huge unsigned value.
TqvSqlFullTextSearchFactor* TqvSqlFullTextSearchTerm::GetFactor(int32_t aIndex) const
{
  return fFactors.at(static_cast<size_t>(aIndex)).get();
}

void TqvSqlFullTextSearchTerm::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlFullTextSearchTerm>(aSource);
  // Clearing first makes this a replacement instead of an append. The source must be another node,
  // as clearing this one would leave nothing to copy.
  fFactors.clear();
  for (const auto& factor : source.fFactors)
    fFactors.push_back(CloneChild(factor));
}

bool TqvSqlFullTextSearchTerm::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlFullTextSearchTerm>(aOther);
  return other && ContainsChildrenEqual(fFactors, other->fFactors);
}

void TqvSqlFullTextSearchTerm::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fFactors.clear();
  int32_t count = aReader.ReadCount(kContainsMinNodeBytes);
  for (int32_t i = 0; i < count; ++i)
    fFactors.push_back(aReader.ReadNodeAs<TqvSqlFullTextSearchFactor>(this));
}

void TqvSqlFullTextSearchTerm::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // The count goes before the factors because the reader uses it to know how many nodes follow.
  aWriter.WriteInt32(static_cast<int32_t>(fFactors.size()));
  for (const auto& factor : fFactors)
    aWriter.WriteNode(*factor);
}

std::u16string TqvSqlFullTextSearchTerm::ToString() const
{
  return JoinContainsTexts(fFactors, u"AND ");
}

void TqvSqlFullTextSearchTerm::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                           bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  for (auto& factor : fFactors)
    factor->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

// ===== TqvSqlCPContains =====

TqvSqlCPContains::~TqvSqlCPContains() = default;

void TqvSqlCPContains::AddTerm(TqvSqlFullTextSearchTerm* aTerm)
{
  qvSqlAppendOwned(fTerms, aTerm);
}

TqvSqlFullTextSearchTerm* TqvSqlCPContains::GetTerm(int32_t aIndex) const
{
  return fTerms.at(static_cast<size_t>(aIndex)).get();
}

// The comparison is exact, so a change of case alone is still stored, although IsEqual ignores
// case in the name.
void TqvSqlCPContains::SetTargetName(std::u16string_view aName)
{
  if (aName != GetTargetName())
    fTarget.SetText(std::u16string(aName));
}

void TqvSqlCPContains::GetValue(TqvSqlContext& aContext, platform::Variant& aValue)
{
  throw EqvInternalSQLException(u"CONTAINS cannot be called in this context");
}

// Stops at the first expression that reports a rewrite and returns true; later factors are not
// visited in that call. Only false means that every expression was asked and none changed.
bool TqvSqlCPContains::Rewrite()
{
  for (auto& term : fTerms)
    for (int32_t i = 0; i < term->GetFactorCount(); ++i)
      if (TqvSqlSimpleExpression* expression = term->GetFactor(i)->GetExpression(); expression && expression->Rewrite())
        return true;
  return false;
}

// Unlike Rewrite, this reaches every factor of every term, skipping those without an expression.
void TqvSqlCPContains::Unprepare()
{
  for (auto& term : fTerms)
    for (int32_t i = 0; i < term->GetFactorCount(); ++i)
      if (TqvSqlSimpleExpression* expression = term->GetFactor(i)->GetExpression())
        expression->Unprepare();
}

void TqvSqlCPContains::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCPContains>(aSource);
  fTerms.clear();
  SetTargetName(source.GetTargetName());
  for (const auto& term : source.fTerms)
    fTerms.push_back(CloneChild(term));
}

bool TqvSqlCPContains::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCPContains>(aOther);
  // Target names match regardless of case, so Docs and DOCS are equal, while the terms must agree
  // in number and order.
  return other && platform::SameText(GetTargetName(), other->GetTargetName()) && ContainsChildrenEqual(fTerms, other->fTerms);
}

void TqvSqlCPContains::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fTerms.clear();
  fTarget.SetText(aReader.ReadAnsiString());
  int32_t count = aReader.ReadCount(kContainsMinNodeBytes);
  for (int32_t i = 0; i < count; ++i)
    fTerms.push_back(aReader.ReadNodeAs<TqvSqlFullTextSearchTerm>(this));
}

// Stored as target name, term count, then the terms; LoadFromPSM reads in the same order, so both
// must change together.
void TqvSqlCPContains::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetTargetName());
  aWriter.WriteInt32(static_cast<int32_t>(fTerms.size()));
  for (const auto& term : fTerms)
    aWriter.WriteNode(*term);
}

std::u16string TqvSqlCPContains::ToString() const
{
  return u"CONTAINS(" + GetTargetName() + u"," + JoinContainsTexts(fTerms, u"OR ") + u")";
}

// Visits parents before children: the predicate, then each term followed by its factors and their
// expressions. The target name gets no callback of its own here.
void TqvSqlCPContains::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  for (auto& term : fTerms)
    term->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

void qvsqlCondExpContainsInitialize()
{
  RegisterSqlNodeClass(TqvSqlCPContains::ClassInfo);
  RegisterSqlNodeClass(TqvSqlFullTextSearchFactor::ClassInfo);
  RegisterSqlNodeClass(TqvSqlFullTextSearchTerm::ClassInfo);
}

}  // namespace quill
