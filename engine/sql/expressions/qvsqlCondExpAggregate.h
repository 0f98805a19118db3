// The aggregate functions COUNT, MIN, MAX, SUM, AVG, MED, STD and LIST
// (each optionally DISTINCT) and COUNT(*): the syntax node TqvSqlAggregate,
// its factor TqvSqlFacAgg and the counters that accumulate one group.
//
// The query engine drives an aggregate per group:
//   StartOnExpression / StartOnColumn   once, creates the counter
//   ResetCounter                        at the start of each group
//   AddRow                              once per row of the group
//   GetValue                            the group's result
//   Finish                              frees the counter
//
// NULL values are passed over (COUNT(*) counts every row). An empty or
// all-NULL group gives NULL for every kind but COUNT (0) and LIST ('').
// Sums are exact: integers in checked 64-bit arithmetic, Currency in its
// units and decimal (BCD) values digit by digit (9985 beyond 64 digits); an
// overflow raises the variant overflow error. AVG of an integer type divides
// the exact sum and truncates toward zero; the other averages, STD and MED
// work in double over the values they hold.
//
// Stored form of TqvSqlAggregate: Int32 kind, Boolean distinct, Boolean
// argument present, then (when present) the argument as a Node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpUnique.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"

namespace quill {

class IqvSqlAggregateList;
class IqvSqlSelect;

using TqvSqlAggregateKind = uint8_t;
inline constexpr TqvSqlAggregateKind qvAggCount = 0;
inline constexpr TqvSqlAggregateKind qvAggMin = 1;
inline constexpr TqvSqlAggregateKind qvAggMax = 2;
inline constexpr TqvSqlAggregateKind qvAggSum = 3;
inline constexpr TqvSqlAggregateKind qvAggAvg = 4;
inline constexpr TqvSqlAggregateKind qvAggMed = 5;
inline constexpr TqvSqlAggregateKind qvAggStd = 6;
inline constexpr TqvSqlAggregateKind qvAggList = 7;

// The exact sum of a group's numeric values: Int64 (checked), Currency
// (units), FMTBcd (exact decimal) or Double, by the kinds added.
class TAggExactSum {
 public:
  void Reset() noexcept { fSum = platform::Variant(); }
  bool IsEmpty() const noexcept { return fSum.IsEmpty(); }
  void Add(const platform::Variant& aValue);
  // The sum; integers as Int64.
  platform::Variant Value() const;
  const platform::Variant& Raw() const noexcept { return fSum; }

 private:
  platform::Variant fSum;
};

// The sum of two decimals, exact; EqvBcdOverflow (9985) beyond 64 digits.
platform::TBcd SqlBcdAdd(const platform::TBcd& a, const platform::TBcd& b);

// The counter base: every getter raises "Not implemented" unless the
// counter of its aggregate overrides it.
class TAggCounter : public TqvObject {
  QV_CLASS(TAggCounter)

 public:
  TAggCounter() = default;

  virtual void GetMax(platform::Variant& aValue);
  virtual void GetMin(platform::Variant& aValue);
  virtual void GetSum(platform::Variant& aValue);
  virtual void GetAvg(platform::Variant& aValue);
  virtual void GetMed(platform::Variant& aValue);
  virtual void GetStd(platform::Variant& aValue);
  virtual void GetList(std::u16string& aValue);
  virtual void Add(const platform::Variant& aValue) = 0;
  virtual void AddRow();
  // aCount rows at once, as aCount AddRow calls.
  virtual void AddRows(int64_t aCount)
  {
    for (int64_t i = 0; i < aCount; ++i)
      AddRow();
  }
  virtual void Reset() { fCount = 0; }

  int64_t GetCount() const noexcept { return fCount; }
  bool GetDistinct() const noexcept { return fDistinct; }
  void SetDistinct(bool aValue) noexcept { fDistinct = aValue; }
  // The locale id and comparison flags texts are ordered by (MIN, MAX);
  // 0 and 0 compare them ordinally.
  void SetCollation(uint32_t aLocale, uint32_t aFlags) noexcept
  {
    fLocale = aLocale;
    fFlags = aFlags;
  }

 protected:
  int64_t fCount = 0;
  bool fDistinct = false;
  uint32_t fLocale = 0;
  uint32_t fFlags = 0;
};

class TAggCounterCount : public TAggCounter {
  QV_CLASS(TAggCounterCount)

 public:
  void Add(const platform::Variant& aValue) override { ++fCount; }
  void AddRow() override { ++fCount; }
  void AddRows(int64_t aCount) override { fCount += aCount; }
};

// MIN and MAX keep the first of equal values.
class TAggCounterMin : public TAggCounter {
  QV_CLASS(TAggCounterMin)

 public:
  void Add(const platform::Variant& aValue) override;
  void GetMin(platform::Variant& aValue) override;
  void Reset() override;

 private:
  platform::Variant fKept;
};

class TAggCounterMax : public TAggCounter {
  QV_CLASS(TAggCounterMax)

 public:
  void Add(const platform::Variant& aValue) override;
  void GetMax(platform::Variant& aValue) override;
  void Reset() override;

 private:
  platform::Variant fKept;
};

class TAggCounterSum : public TAggCounter {
  QV_CLASS(TAggCounterSum)

 public:
  void Add(const platform::Variant& aValue) override;
  void GetSum(platform::Variant& aValue) override;
  void Reset() override;

 private:
  TAggExactSum fSum;
};

class TAggCounterAvg : public TAggCounter {
  QV_CLASS(TAggCounterAvg)

 public:
  void Add(const platform::Variant& aValue) override;
  // The mean as a double; NULL without values.
  void GetAvg(platform::Variant& aValue) override;
  // The exact integer sum divided by the number of values, truncated toward
  // zero; false when no integer value was added.
  bool GetIntegerAvg(int64_t& aValue) const;
  void Reset() override;

 private:
  TAggExactSum fSum;
  int64_t fNumeric = 0;
};

class TAggCounterMed : public TAggCounter {
  QV_CLASS(TAggCounterMed)

 public:
  void Add(const platform::Variant& aValue) override;
  void GetMed(platform::Variant& aValue) override;
  void Reset() override;

 private:
  std::vector<double> fValues;
};

// The sample standard deviation of the values held.
class TAggCounterStd : public TAggCounter {
  QV_CLASS(TAggCounterStd)

 public:
  void Add(const platform::Variant& aValue) override;
  void GetStd(platform::Variant& aValue) override;
  void Reset() override;
  double GetMean() const;

 private:
  double fSum = 0;
  std::vector<double> fValues;
};

// Lists string values, ", "-separated; distinct keeps them sorted and drops
// a text the list holds already (letter case ignored).
class TAggCounterList : public TAggCounter {
  QV_CLASS(TAggCounterList)

 public:
  void Add(const platform::Variant& aValue) override;
  void GetList(std::u16string& aValue) override;
  void Reset() override;
  // aText without leading and trailing characters up to 32, CR and LF
  // excepted.
  static std::u16string TrimValue(std::u16string_view aText);

 private:
  std::unique_ptr<std::vector<std::u16string>> fEntries;
};

class TqvSqlAggregate : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlAggregate)

 public:
  explicit TqvSqlAggregate(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}
  ~TqvSqlAggregate() override;

  bool IsAggregateFunction() const noexcept override { return true; }

  TqvSqlAggregateKind GetKind() const noexcept { return fKind; }
  void SetKind(TqvSqlAggregateKind aKind) noexcept { fKind = aKind; }
  bool GetDistinct() const noexcept { return fDistinct; }
  void SetDistinct(bool aValue) noexcept { fDistinct = aValue; }
  TqvSqlSimpleExpression* GetArgument() const noexcept { return fArgument.get(); }
  // Takes aArgument over (its parent must be this node); nullptr for *.
  void SetArgument(TqvSqlSimpleExpression* aArgument);
  TAggCounter* GetCounter() const noexcept { return fCounter.get(); }

  void AddToList(IqvSqlAggregateList& aList) { aList.AddAggregate(this); }
  void MarkSelect(IqvSqlSelect& aSelect);
  // "KIND(" ["DISTINCT "] argument's display name ")".
  void GetName(TqvSqlContext* aContext, std::u16string& aName);
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext);
  // SUM, AVG, MED and STD take numeric types only.
  bool IsTypeAllowed(TqvFieldType aType) const noexcept;
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType);
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable);
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  bool DependsOnContext(TqvSqlContext& aContext);
  bool HasCorrelatedColumn();
  bool Rewrite();
  void Unprepare();
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns);

  // The accumulation protocol (see the header comment).
  void StartOnExpression(TqvSqlSimpleExpression* aExpression, TqvSqlContext& aContext);
  void StartOnColumn(IqvSqlFieldProxy* aColumn);
  void ResetCounter();
  // Puts aCounter in place of the running counter and answers that one
  // (grouping that folds its rows keeps a counter per group).
  std::unique_ptr<TAggCounter> ExchangeCounter(std::unique_ptr<TAggCounter> aCounter) noexcept
  {
    fCounter.swap(aCounter);
    return aCounter;
  }
  void AddRow(TqvSqlContext& aContext);
  // aCount rows that only count (COUNT(*) without DISTINCT; nothing else
  // takes rows unread).
  void AddCountedRows(int64_t aCount);
  void GetValue(platform::Variant& aValue);
  void Finish();

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  int32_t GetDecimals(TqvSqlContext* aContext) override;
  int32_t GetSize(TqvSqlContext* aContext) override;
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  void SetCollation(const TqvLocaleDescriptor* aLocale);
  void CreateCounter();

  TqvSqlAggregateKind fKind = qvAggCount;
  TqvSqlOwned<TqvSqlSimpleExpression> fArgument;
  bool fDistinct = false;
  std::unique_ptr<TAggCounter> fCounter;
  IqvSqlFieldProxy* fSourceColumn = nullptr;
  TqvSqlSimpleExpression* fSourceExpression = nullptr;
  std::unique_ptr<TqvSqlUniqueVariantList> fSeen;
};

// The aggregate factor: owns one TqvSqlAggregate; never constant; its value
// is the aggregate's result so far.
class TqvSqlFacAgg : public TqvSqlFacOperand {
  QV_SQL_NODE(TqvSqlFacAgg)

 public:
  explicit TqvSqlFacAgg(TqvSqlNode* aParent) : TqvSqlFacOperand(aParent) {}

  TqvSqlAggregate& Aggregate() const;

  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) override;
  bool Rewrite() override;
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override;
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext) override;
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override;
  bool IsCorrelated(TqvSqlContext& aContext) override { return false; }
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override { return false; }
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool DependsOnContext(TqvSqlContext& aContext) override;
  void Unprepare() override;
  bool IsAggregate(bool aStrict) override { return true; }

 protected:
  void GetOperandValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  TqvSqlNodePtr ReadOperand(TqvSqlPSMReader& aReader) override;
};

// Registers TqvSqlAggregate and TqvSqlFacAgg (start-up).
void qvsqlCondExpAggregateInitialize();

}  // namespace quill
