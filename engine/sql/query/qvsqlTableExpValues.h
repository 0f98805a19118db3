// VALUES lists: the rows an INSERT inserts, VALUES (a, b), (c, DEFAULT),
// (NULL, e). TqvSqlValueListList holds the rows, each a TqvSqlValueList of
// TqvSqlValueItem, each item the keyword DEFAULT, the keyword NULL, or a
// value expression. INSERT reads them through IqvSqlValueListList and
// IqvSqlValueList.
//
// Constant flags: an item is constant when it is DEFAULT, NULL, or an
// expression that can be computed without a current row (IsIndependent
// with columns not allowed). Asked without a context, a name (a column, a
// variable, a function called by name) counts as not constant, since
// nothing resolves it yet. A row and a list start constant and stay so
// while every added item or row is; the builder merges the rows of
// consecutive INSERT statements only when both lists are constant, moving
// them with TakeRows.
//
// Statement boundaries: a list that took the rows of other statements
// remembers where each one's rows begin (StartsStatement), so that INSERT
// can run them as the separate statements they were written as. Copies
// keep the boundaries; the stored form has none, since only rows of the
// batch itself are merged and a batch is never stored.
//
// Compact rows: a constant row of a long batch of INSERTs keeps its items
// as small entries in place of item nodes with expression trees when every
// item is DEFAULT, NULL or a literal alone (an integer, a float, a string
// of one part without N; no sign): a few bytes per item instead of about a
// kilobyte per row. Asked for its nodes (GetValueItem, a copy, a
// comparison, its text or stored form, an item's expression), such a row
// makes them then, as the parser would have made them; INSERT reads the
// entries through GetItemConstant. ForEachNode finds no item nodes in it:
// literals name nothing, hold no parameter and no query.
//
// Stored forms: TqvSqlValueItem writes Boolean DEFAULT, then the
// expression as an Optional node; TqvSqlValueList and TqvSqlValueListList
// the node list's (Int32 count, then each item or row as a Node), read back
// through their Add, which works the constant flags out again.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/statements/qvsqlBase.h"

namespace quill {

class TqvSqlSimpleExpression;

class TqvSqlValueItem : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlValueItem)

 public:
  explicit TqvSqlValueItem(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}
  ~TqvSqlValueItem() override;

  bool GetDefault() const noexcept { return fDefault; }
  void SetDefault(bool aValue) noexcept { fDefault = aValue; }
  TqvSqlSimpleExpression* GetExpression() const noexcept { return fExpression.get(); }
  // Takes aExpression over (its parent must be this item); nullptr for
  // DEFAULT and NULL.
  void SetExpression(TqvSqlSimpleExpression* aExpression);

  // See the header comment; aContext may be nullptr.
  bool IsConstant(TqvSqlContext* aContext);
  // No expression: true for DEFAULT as well, so callers test DEFAULT first.
  bool IsNull() const noexcept { return fExpression == nullptr; }
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  // The expression forgets its resolved types.
  void Unbind();

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  // The expression's; 0 without one.
  int32_t GetDecimals(TqvSqlContext* aContext) override;
  // The expression's; 1 without one.
  int32_t GetSize(TqvSqlContext* aContext) override;
  // The expression's; DEFAULT and NULL raise "undefined".
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // "DEFAULT ", the expression's text, or "NULL ".
  std::u16string ToString() const override;
  // The item, then its expression.
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  bool fDefault = false;
  TqvSqlOwned<TqvSqlSimpleExpression> fExpression;
};

class TqvSqlValueList : public TqvSqlNodeList, public IqvSqlValueList {
  QV_SQL_NODE(TqvSqlValueList)

 public:
  explicit TqvSqlValueList(TqvSqlNode* aParent) : TqvSqlNodeList(aParent) {}
  ~TqvSqlValueList() override;

  // Refuses (frees, then raises the incompatible-node error) anything but
  // a TqvSqlValueItem; the row stays constant only while each item is.
  TqvSqlNode* Add(TqvSqlNode* aNode) override;
  // Makes the nodes of a compact row first.
  TqvSqlValueItem* GetValueItem(int32_t aIndex) const;
  // The number of items, also of a compact row.
  int32_t GetCount() const noexcept
  {
    return fEntries.empty() ? TqvSqlNodeList::GetCount() : static_cast<int32_t>(fEntries.size());
  }
  // An item of a compact row: DEFAULT, NULL, an integer literal (its
  // value), a float literal or a string literal of one part without N (its
  // token).
  struct TEntry {
    enum class TKind : uint8_t { Default, Null, Integer, Float, String };
    TKind Kind = TKind::Null;
    union {
      int64_t Integer = 0;       // Integer
      const TqvSqlToken* Token;  // Float, String
    };
  };
  using TEntries = std::vector<TEntry, TqvSqlArenaAllocator<TEntry>>;
  // A compact row (made under aParent) of aEntries (at least one).
  static TqvSqlValueList* MakeCompact(TEntries&& aEntries, TqvSqlNode* aParent);
  bool IsCompact() const noexcept { return !fEntries.empty(); }
  bool IsConstant() const noexcept { return fConstant; }
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  void Unbind();

  // Clears the row and adds a copy of each source item (made under this
  // row).
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  // Another class than an item is an invalid cast.
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // "(" + the items' texts separated by ", " + ")".
  std::u16string ToString() const override;

  // IqvSqlValueList.
  int32_t GetItemCount() const override { return GetCount(); }
  TItemKind GetItemKind(int32_t aIndex) const override;
  TqvSqlNode* GetItemExpression(int32_t aIndex) const override;
  // A literal entry of a compact row: its value and type as the literal
  // node gives them (a float's text is read here; a bad one raises).
  bool GetItemConstant(int32_t aIndex, platform::Variant& aValue, TqvFieldType& aType) const override;
  bool GetItemBytes(int32_t aIndex, TqvFieldType& aType, const uint8_t*& aData, int32_t& aLength,
                    uint8_t (&aScratch)[8]) const override;

 private:
  // Makes the item nodes of a compact row, which then is one no more.
  void Expand() const;

  bool fConstant = true;
  TEntries fEntries;
};

class TqvSqlValueListList : public TqvSqlNodeList, public IqvSqlValueListList {
  QV_SQL_NODE(TqvSqlValueListList)

 public:
  explicit TqvSqlValueListList(TqvSqlNode* aParent) : TqvSqlNodeList(aParent) {}

  // Refuses anything but a TqvSqlValueList; the list stays constant only
  // while each row is.
  TqvSqlNode* Add(TqvSqlNode* aNode) override;
  TqvSqlValueList* GetValueRow(int32_t aIndex) const;
  bool IsConstant() const noexcept { return fConstant; }
  // Appends every row of aOther, in order, and leaves aOther empty; the
  // rows (and everything below them) become children of this list and
  // belong to its statement. The constant flag stays as it is: only
  // constant lists are merged. aOther's first row becomes a statement
  // boundary of this list, and aOther's own boundaries come along.
  void TakeRows(TqvSqlValueListList& aOther);
  // The same for the rows of one more statement that were made under this
  // list and are in no list yet: the list takes them over, in order, the
  // first as a statement boundary, and leaves aRows' pointers empty.
  void TakeStatementRows(std::span<TqvSqlOwned<TqvSqlValueList>> aRows);
  // The rows at which merged statements begin, in ascending order.
  const std::vector<int32_t>& GetStatementStarts() const noexcept { return fStatementStarts; }
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  void Unbind();

  // Clears the list and adds a copy of each source row (made under this
  // list); the boundaries are copied too.
  void Assign(const TqvSqlNode& aSource) override;
  // Equal rows and equal statement boundaries.
  bool IsEqual(const TqvSqlNode& aOther) const override;
  // Another class than a row is an invalid cast.
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  // "VALUES " + the rows' texts separated by "," and CR LF.
  std::u16string ToString() const override;

  // IqvSqlValueListList.
  int32_t GetRowCount() const override { return GetCount(); }
  IqvSqlValueList* GetRow(int32_t aIndex) const override { return GetValueRow(aIndex); }
  bool StartsStatement(int32_t aIndex) const override;

 private:
  bool fConstant = true;
  std::vector<int32_t> fStatementStarts;
  // Where StartsStatement looks first: INSERT asks row by row in order,
  // so the start after the last one found answers most questions. Only a
  // hint: every answer is checked against the starts.
  mutable size_t fNextStart = 0;
};


}  // namespace quill
