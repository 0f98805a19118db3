// The LIKE predicate: value [NOT] LIKE pattern [ESCAPE escape] [IGNORE CASE]
// (TqvSqlCPLike) and its compiled pattern (TqvSqlLikePattern).
//
// "%" stands for any sequence of characters (also none), "_" for exactly
// one. The escape character makes the character after it literal, a pair
// of escape characters stands for one literal escape character, and an
// escape character at the very end is an ordinary character. Escapes are
// read from left to right on the pattern as written; only then does IGNORE
// CASE upper-case the pattern's characters, so an escape written as a
// letter keeps its meaning and upper-casing never makes new escapes.
//
// A compiled pattern is split at its "%" wildcards into a fixed head, a
// fixed tail and the middle segments between them; a head or tail or
// segment holding "_" carries a mask of the same length ("_" where any
// character matches). Matching checks head and tail in place and then
// places each middle segment at its first occurrence after the previous
// one, inside the region the head and tail leave free: every value
// character is looked at a bounded number of times per segment and nothing
// is tried twice (leftmost placement is always right when only "%" separates
// the segments).
//
// Three-valued outcome: NULL when the value, the pattern or the escape is
// NULL (for LIKE and NOT LIKE alike), else TRUE or FALSE. A constant
// predicate keeps that value, NULL included.
//
// Key conditions on a plain column with a constant pattern and no escape:
// 'ab%' offers "%" (starts with) with the literal 'ab' ("%%" for NOT LIKE),
// 'ab' offers "=" ("<>"); a pattern holding "_" or starting with "%" offers
// none. With IGNORE CASE the column is not offered as a direct key column.
//
// The rewrite turns UPPER(column) LIKE pattern into column LIKE pattern
// IGNORE CASE, so that an index on the column stays usable.
//
// Stored form: Boolean escape present, then (when present) the escape as a
// Node; Boolean IGNORE CASE; Boolean NOT; the pattern as a Node; the value
// as a Node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExpNode.h"

namespace quill {

class TqvWideStringLocaleMappingTransformer;

// A middle segment of a compiled pattern: its text and, when it holds an
// underscore, its mask (else empty).
struct TqvSqlFloatPattern {
  std::u16string Text;
  std::u16string Mask;
};

class TqvSqlLikePattern : public platform::TObject {
  QV_CLASS(TqvSqlLikePattern)

 public:
  // Compiles aPattern; aEscape's first character is the escape character
  // (none when empty). With aIgnoreCase the pattern's characters are
  // upper-cased under aLocale's mapping (the system default without one).
  TqvSqlLikePattern(std::u16string_view aPattern, bool aIgnoreCase, std::u16string_view aEscape,
                    const TqvLocaleDescriptor* aLocale);
  ~TqvSqlLikePattern() override;

  // The value matches; raises "Type mismatch" for a byte array. With
  // IGNORE CASE the value is upper-cased under aValueLocale's mapping.
  bool Matches(const platform::Variant& aValue, const TqvLocaleDescriptor* aValueLocale);
  bool MatchString(std::u16string_view aText) const;
  bool MatchBuffer(const char16_t* aText, int32_t aLength) const;

  const std::u16string& GetHead() const noexcept { return fHead; }
  const std::u16string& GetHeadMask() const noexcept { return fHeadMask; }
  const std::u16string& GetTail() const noexcept { return fTail; }
  const std::u16string& GetTailMask() const noexcept { return fTailMask; }
  const std::vector<TqvSqlFloatPattern>& GetSegments() const noexcept { return fSegments; }
  bool IsExact() const noexcept { return fExact; }
  bool IsMatchAll() const noexcept { return fMatchAll; }
  bool IsUpperCase() const noexcept { return fUpperCase; }

 private:
  // aText upper-cased into fScratch under aLocale's mapping.
  const std::u16string& UpperCase(std::u16string_view aText, const TqvLocaleDescriptor* aLocale);

  std::u16string fHead;
  std::u16string fTail;
  std::u16string fHeadMask;
  std::u16string fTailMask;
  std::vector<TqvSqlFloatPattern> fSegments;
  bool fExact = false;
  bool fMatchAll = false;
  int32_t fHeadLength = 0;
  int32_t fTailLength = 0;
  bool fUpperCase = false;
  // The mapping of the last value locale used, and the text it made.
  std::unique_ptr<TqvWideStringLocaleMappingTransformer> fValueMapping;
  uint32_t fValueMappingLocale = 0;
  std::u16string fScratch;
};

class TqvSqlCPLike : public TqvSqlCP {
  QV_SQL_NODE(TqvSqlCPLike)

 public:
  explicit TqvSqlCPLike(TqvSqlNode* aParent) : TqvSqlCP(aParent) {}
  ~TqvSqlCPLike() override;

  // --- Building (each takes the node over; its parent must be this). ---
  void SetValue(TqvSqlSimpleExpression* aValue);
  void SetPattern(TqvSqlSimpleExpression* aPattern);
  void SetEscape(TqvSqlSimpleExpression* aEscape);
  void SetNot(bool aValue);
  void SetIgnoreCase(bool aValue);
  TqvSqlSimpleExpression* GetValue() const noexcept { return fValue.get(); }
  TqvSqlSimpleExpression* GetPattern() const noexcept { return fPattern.get(); }
  TqvSqlSimpleExpression* GetEscape() const noexcept { return fEscape.get(); }
  bool GetNot() const noexcept { return fNot; }
  bool GetIgnoreCase() const noexcept { return fIgnoreCase; }
  // The pattern compiled for the current row (nullptr before the first).
  const TqvSqlLikePattern* GetCompiledPattern() const noexcept { return fCompiled.get(); }

  // --- TqvSqlCP ---
  void Prepare(TqvSqlContext& aContext) override;
  bool GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aNullKey, bool& aDirect,
                       TqvSqlNode*& aValue, TqvSqlRelOp& aOperator, IqvSqlFieldProxy*& aField,
                       bool& aSameCase) override;
  bool IsRestrictionOnTable(std::u16string_view aTable) override;
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override;
  void ClearOperands() override;
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override { aName = u"LIKE"; }
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  bool IsIndexable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable) override;
  bool GetIndexableColumn(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, std::u16string& aColumn) override;
  bool IsCorrelated(TqvSqlContext& aContext) override { return false; }
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override;
  bool IsSelfContained() override { return true; }
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool DependsOnContext(TqvSqlContext& aContext) override;
  bool IsRewriteBarrier() override;
  bool Rewrite() override;
  void Unprepare() override;
  void BindTypes(TqvSqlContext* aContext) override;

  // --- Node operations. ---
  void CheckConstant(TqvSqlContext& aContext) override;
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  // The value for the current row, no constant cache.
  void Evaluate(TqvSqlContext& aContext, platform::Variant& aValue);
  // The constant pattern's text, evaluated without a row; false when the
  // pattern is not constant or NULL.
  bool ConstantPatternText(TqvSqlContext* aContext, std::u16string& aText);
  void Reset();

  platform::Variant fCachedValue;
  TqvSqlOwned<TqvSqlSimpleExpression> fKeyLiteral;
  TqvSqlOwned<TqvSqlSimpleExpression> fEscape;
  bool fIgnoreCase = false;
  bool fNot = false;
  TqvSqlOwned<TqvSqlSimpleExpression> fValue;
  TqvSqlOwned<TqvSqlSimpleExpression> fPattern;
  std::unique_ptr<TqvSqlLikePattern> fCompiled;
  const TqvLocaleDescriptor* fValueLocale = nullptr;
  bool fTrim = false;
  // Scratch value of the row evaluation.
  platform::Variant fRowValue;
};

// Registers the LIKE predicate (start-up).
void qvsqlCondExpLikeInitialize();

}  // namespace quill
