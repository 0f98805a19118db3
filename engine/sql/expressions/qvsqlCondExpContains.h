// The full-text predicate CONTAINS (index, term { OR term }), term :=
// factor { AND factor }, factor := [NOT] value-expression (one word).
// TqvSqlCPContains names the full-text index and holds the OR list of
// TqvSqlFullTextSearchTerm, each an AND list of TqvSqlFullTextSearchFactor.
//
// The predicate is not evaluated row by row: the query engine turns it into
// a set of record references through the index; asking it for a row value
// raises "CONTAINS cannot be called in this context". Term and factor never
// stand where a value is expected (asking them for a type is an internal
// error).
//
// Stored forms: CONTAINS writes the index name as an AnsiString, Int32 term
// count and each term as a Node; a term Int32 factor count and each factor
// as a Node; a factor its expression as a Node and Boolean NOT. All three
// are in the node registry, so stored views and routines holding CONTAINS
// read back.
#pragma once

#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExpNode.h"

namespace quill {

class TqvSqlFullTextSearchFactor : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlFullTextSearchFactor)

 public:
  explicit TqvSqlFullTextSearchFactor(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}
  ~TqvSqlFullTextSearchFactor() override;

  // Takes the expression over (its parent must be this factor).
  void SetExpression(TqvSqlSimpleExpression* aExpression);
  TqvSqlSimpleExpression* GetExpression() const noexcept { return fExpression.get(); }
  bool GetNot() const noexcept { return fNot; }
  void SetNot(bool aValue) noexcept { fNot = aValue; }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // " NOT " or " ", then the expression's text.
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  TqvSqlOwned<TqvSqlSimpleExpression> fExpression;
  bool fNot = false;
};

class TqvSqlFullTextSearchTerm : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlFullTextSearchTerm)

 public:
  explicit TqvSqlFullTextSearchTerm(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}
  ~TqvSqlFullTextSearchTerm() override;

  // Takes the factor over (its parent must be this term).
  void AddFactor(TqvSqlFullTextSearchFactor* aFactor);
  int32_t GetFactorCount() const noexcept { return static_cast<int32_t>(fFactors.size()); }
  TqvSqlFullTextSearchFactor* GetFactor(int32_t aIndex) const;

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // The factors' texts joined by "AND ".
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  std::vector<TqvSqlOwned<TqvSqlFullTextSearchFactor>> fFactors;
};

class TqvSqlCPContains : public TqvSqlCP {
  QV_SQL_NODE(TqvSqlCPContains)

 public:
  explicit TqvSqlCPContains(TqvSqlNode* aParent) : TqvSqlCP(aParent) {}
  ~TqvSqlCPContains() override;

  // Takes the term over (its parent must be this predicate).
  void AddTerm(TqvSqlFullTextSearchTerm* aTerm);
  int32_t GetTermCount() const noexcept { return static_cast<int32_t>(fTerms.size()); }
  TqvSqlFullTextSearchTerm* GetTerm(int32_t aIndex) const;
  // The index name: the token's text without quotes, else the stored name.
  std::u16string GetTargetName() const { return fTarget.Text(); }
  void SetTargetToken(const TqvSqlToken* aToken) { fTarget = TqvSqlName(aToken); }
  // A name that differs from the current one replaces the token.
  void SetTargetName(std::u16string_view aName);

  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override
  {
    return true;
  }
  void ClearOperands() override { fTerms.clear(); }
  bool IsContainsPredicate() const override { return true; }
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override { return false; }
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override { aName = u"CONTAINS"; }
  // Raises "CONTAINS cannot be called in this context".
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  bool IsCorrelated(TqvSqlContext& aContext) override { return false; }
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override { return true; }
  bool IsSelfContained() override { return false; }
  bool ReferencesTable(std::u16string_view aTable) override { return false; }
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override { return false; }
  bool DependsOnContext(TqvSqlContext& aContext) override { return false; }
  bool Rewrite() override;
  void Unprepare() override;
  void BindTypes(TqvSqlContext* aContext) override {}

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  TqvSqlName fTarget;
  std::vector<TqvSqlOwned<TqvSqlFullTextSearchTerm>> fTerms;
};

// Registers the CONTAINS classes (start-up).
void qvsqlCondExpContainsInitialize();

}  // namespace quill
