// Small building blocks of the query engine: the GROUP BY column node and
// its list, the list of record reference numbers that holds the groups of
// a merge join, the locale-compatibility test of the order checks, and
// helpers for table names, qualified names and column expressions.
//
// Names are compared ignoring case under the user's default locale
// (SqlNamesEqual); a failing locale comparison raises.
//
// Stored form of TqvSqlGroupColumn (after the base column's AnsiString
// table qualifier and AnsiString column name): the compare flags as an
// Optional node, Int32 locale number, AnsiString collation name.
// TqvSqlGroupColumnList: the node list's form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "platform/StringList.h"

namespace quill {

class TqvLocaleDescriptor;
class TqvSqlSimpleExpression;
class IqvSqlTableRef;

// a and b equal ignoring case under the user's default locale.
bool SqlNamesEqual(std::u16string_view a, std::u16string_view b);

// Whether aNode or a node above it is a stored procedure, function or
// trigger, or a WHILE or REPEAT loop: statements there run again and again
// over results that must be read anew.
bool SqlInsideRoutineOrLoop(const TqvSqlNode* aNode);

class TqvSqlGroupColumn : public TqvSqlBaseColumn {
  QV_SQL_NODE(TqvSqlGroupColumn)

 public:
  explicit TqvSqlGroupColumn(TqvSqlNode* aParent) : TqvSqlBaseColumn(aParent) {}
  ~TqvSqlGroupColumn() override;

  // The collation clause.
  TqvSqlCompareFlags* GetCompareFlags() const noexcept { return fCompareFlags.get(); }
  // Takes aFlags over (its parent must be this node); nullptr removes them.
  void SetCompareFlags(TqvSqlCompareFlags* aFlags);
  int32_t GetLocale() const noexcept { return fLocale; }
  void SetLocale(int32_t aLocale) noexcept { fLocale = aLocale; }
  // The token's unquoted text, else the stored name; setting a different
  // name stores it and drops the token.
  std::u16string GetCollationName() const { return fCollationName.Text(); }
  void SetCollationName(std::u16string_view aName);
  void SetCollationToken(const TqvSqlToken* aToken) { fCollationName = TqvSqlName(aToken); }

  // table.column, or the column alone.
  std::u16string GetQualifiedName() const;

  // Copies the table qualifier and the column name; the collation clause
  // is not copied.
  void Assign(const TqvSqlNode& aSource) override;
  // Qualifiers and column names equal ignoring case (the collation clause
  // takes no part).
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // " table.column" or " column".
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }

 private:
  TqvSqlOwned<TqvSqlCompareFlags> fCompareFlags;
  int32_t fLocale = 0;
  TqvSqlName fCollationName;
};

class TqvSqlGroupColumnList : public TqvSqlNodeList {
  QV_SQL_NODE(TqvSqlGroupColumnList)

 public:
  explicit TqvSqlGroupColumnList(TqvSqlNode* aParent) : TqvSqlNodeList(aParent) {}

  TqvSqlGroupColumn* GetColumn(int32_t aIndex) const;
  // True for "*"; else whether some group column's column name equals
  // aName ignoring case.
  bool ContainsColumnName(std::u16string_view aName) const;
};

// Record reference numbers in the order added; the capacity grows by 512
// entries at a time.
class TqvSqlRecPosList : public TqvObject {
  QV_CLASS(TqvSqlRecPosList)

 public:
  static constexpr int32_t GrowBy = 512;

  TqvSqlRecPosList() = default;

  void Add(TqvSqlRefNr aRefNr);
  // Count 0, capacity kept.
  void Clear() noexcept { fCount = 0; }
  int32_t GetCount() const noexcept { return fCount; }
  int32_t GetCapacity() const noexcept { return static_cast<int32_t>(fItems.size()); }
  TqvSqlRefNr GetItem(int32_t aIndex) const;

 private:
  std::vector<TqvSqlRefNr> fItems;  // sized to the capacity
  int32_t fCount = 0;
};

// Whether two locales may order the same key: with a locale number in the
// first, the second must be absent, have none, or equal the first, and the
// effective locale is the first; without one in the first, always, and the
// effective locale is the second. An effective descriptor without a locale
// number, and any incompatible pair, give nullptr as effective locale.
bool SqlLocalesCompatible(const TqvLocaleDescriptor* aFirst, const TqvLocaleDescriptor* aSecond,
                          const TqvLocaleDescriptor*& aEffective);

// The table's name for the plan log: its name, with " (alias)" when it has
// an alias other than its name, trimmed; an unnamed table is "#INTERNAL_"
// and a hexadecimal id of the proxy, unique among the proxies alive.
std::u16string TableDisplayName(IqvSqlTableProxy* aTable);
// " (" + text + ")", empty for an empty text.
std::u16string BracketedAlias(std::u16string_view aText);
// Splits aText at the first aSeparator and upper-cases both parts under the
// user's default locale (without the separator: all of it before).
void SplitQualifiedNameUpper(char16_t aSeparator, std::u16string_view aText, std::u16string& aBefore,
                             std::u16string& aAfter);

// A value expression (TqvSqlSimpleExpression), or some member of an
// expression list, reads a column of aTable.
bool ExpressionReferencesTable(TqvSqlNode* aExpression, TqvSqlContext& aContext, IqvSqlTableRef* aTable);
// A value expression, or every member of an expression list, is constant.
bool ExpressionIsConstant(TqvSqlNode* aExpression, TqvSqlContext& aContext);

// A value expression under aParent of one term holding one column factor,
// whose field reference carries the table name, the column name and the
// already resolved field (the merged columns of NATURAL and USING joins).
TqvSqlSimpleExpression* CreateColumnExpression(TqvSqlNode* aParent, std::u16string_view aTableName,
                                               IqvSqlFieldProxy* aField, std::u16string_view aColumnName);
// Frees every value expression held as object of aColumns (made by
// CreateColumnExpression) and clears the list.
void ClearColumnExpressions(platform::TStringList& aColumns);


}  // namespace quill
