// A name in an expression: TqvSqlFieldRef. Written as a plain name, as
// table.name, as database.table.name, as table.* or as name(arguments), it
// is resolved once, on first need, into a column of the statement's tables,
// a local variable of the execution context, or a field the caller supplies
// through the context's callbacks (in that order of preference: a column
// shadows a variable of its name, a qualified name never reaches the
// variables, and external fields are asked only when no column answered).
// The column-reference factor holds one.
//
// An unqualified, unquoted name is first looked up as a function in the
// function-resolver hub of the statement's database (the process-wide hub
// without one): a function shadows a column of its name. The reference
// then holds the routine node: a shared built-in, or a stored function
// read for this reference alone, which it frees when it lets it go. The
// result size of a call is computed per reference (GetSize), never kept in
// the shared node.
//
// Names come from the parser's tokens or from texts set later; setting a
// name that differs from the current one drops its token.
//
// Stored form: AnsiString column name (in double quotes when it was written
// so), AnsiString table qualifier, Int32 argument count, that many Nodes
// (value expressions). The first part of a three-part name and the
// all-columns flag are not stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/sql/ddl/qvsqlProxiesVariantList.h"
#include "engine/sql/statements/qvsqlBase.h"
#include "platform/Variants.h"

namespace quill {

class TqvLocaleDescriptor;
class TqvSqlSimpleExpression;
class IqvSqlTableProxy;
class IqvSqlTableRef;
class TqvSqlAbstractFunc;
class TqvSqlCREATEFUNC;
class IqvSqlRoutineCalls;

// While a query checks one of its clauses, the column references of that
// clause written with the same name tokens (the copies the condition
// rewrite makes of one reference) resolve to the same column of the
// query's own tables: the first one is resolved as usual and the others
// take its answer. Made on the stack for the extent of the check; one is
// in force per thread, a nested query's own replaces it until it ends.
class TqvSqlSharedColumnResolution {
 public:
  TqvSqlSharedColumnResolution(const TqvSqlNode& aQuery, const TqvSqlNode* aClause);
  ~TqvSqlSharedColumnResolution();
  TqvSqlSharedColumnResolution(const TqvSqlSharedColumnResolution&) = delete;
  TqvSqlSharedColumnResolution& operator=(const TqvSqlSharedColumnResolution&) = delete;

 private:
  friend class TqvSqlFieldRef;
  struct TKey {
    const TqvSqlToken* Column;
    const TqvSqlToken* Table;
    bool ColumnOnly;
    bool operator==(const TKey&) const = default;
  };
  struct TKeyHash {
    size_t operator()(const TKey& aKey) const noexcept
    {
      return std::hash<const void*>()(aKey.Column) ^ (std::hash<const void*>()(aKey.Table) << 1) ^
             static_cast<size_t>(aKey.ColumnOnly);
    }
  };
  struct TAnswer {
    IqvSqlFieldProxy* Field;
    TqvFieldType DataType;
    int32_t Size;
    int32_t Decimals;
    const TqvLocaleDescriptor* Locale;
  };

  // The answer kept for aKey; nullptr when none is.
  const TAnswer* Find(const TKey& aKey) const;
  void Keep(const TKey& aKey, const TAnswer& aAnswer);

  const TqvSqlNode* fQuery;
  const TqvSqlNode* fClause;
  TqvSqlSharedColumnResolution* fPrevious;
  // A clause names few columns: the first answers are kept in place and
  // searched in order (a check that copies nothing then costs next to no
  // more than before); the map takes the rest.
  static constexpr size_t kInPlace = 16;
  struct TEntry {
    TKey Key;
    TAnswer Answer;
  };
  TEntry fInPlace[kInPlace];
  size_t fInPlaceCount = 0;
  std::unordered_map<TKey, TAnswer, TKeyHash> fMore;
  // The answers last found or kept, one per slot of the column token's
  // hash: the copies of a large condition look up the same few references
  // over and over, past what the in-place entries hold.
  static constexpr size_t kRecentBits = 7;
  struct TRecent {
    TKey Key;
    const TAnswer* Answer;
  };
  static size_t RecentSlot(const TKey& aKey) noexcept
  {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(aKey.Column) * 0x9E3779B97F4A7C15ull) >>
                               (64 - kRecentBits));
  }
  mutable TRecent fRecent[size_t(1) << kRecentBits] = {};
};

class TqvSqlFieldRef : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlFieldRef)

 public:
  explicit TqvSqlFieldRef(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}
  ~TqvSqlFieldRef() override;

  // --- Names. ---
  std::u16string GetFieldName() const { return fColumn.Text(); }
  // Also sets the quoted flag: the trimmed name begins with a double quote.
  void SetFieldName(std::u16string_view aName);
  void SetFieldToken(const TqvSqlToken* aToken) { fColumn = TqvSqlName(aToken); }
  std::u16string GetTableName() const { return fTable.Text(); }
  void SetTableName(std::u16string_view aName);
  void SetTableToken(const TqvSqlToken* aToken) { fTable = TqvSqlName(aToken); }
  std::u16string GetDatabaseName() const { return fDatabase.Text(); }
  void SetDatabaseName(std::u16string_view aName);
  void SetDatabaseToken(const TqvSqlToken* aToken) { fDatabase = TqvSqlName(aToken); }
  bool IsQuoted() const;
  // " at line %d, pos %d" of the column-name token; empty without one.
  std::u16string GetPositionText() const { return fColumn.PositionText(); }
  std::u16string GetPositionTextSafe() const { return fColumn.Token() ? fColumn.PositionText() : std::u16string(); }
  bool IsAllColumns() const noexcept { return fAllColumns; }
  void SetAllColumns(bool aValue) noexcept { fAllColumns = aValue; }
  bool IsColumnOnly() const noexcept { return fColumnOnly; }
  void SetColumnOnly(bool aValue) noexcept { fColumnOnly = aValue; }
  // Unqualified, unquoted and not column-only: resolution looks the name up
  // as a function first. With or without an argument list such a name calls
  // the function of its name while one exists (the stored form keeps no
  // trace of an empty list: f() and f read back alike).
  bool IsFunctionCandidate() const { return !fColumnOnly && fTable.View().empty() && !IsQuoted(); }

  // --- Arguments (owned value expressions). ---
  void AddArgument(TqvSqlSimpleExpression* aArgument);
  TqvSqlSimpleExpression* GetArgument(int32_t aIndex) const;
  int32_t GetArgumentCount() const noexcept { return static_cast<int32_t>(fArguments.size()); }
  void ClearArguments();
  // A function is bound (none before the function organizer exists) or
  // arguments were written.
  bool IsCall() const noexcept { return fFunction != nullptr || !fArguments.empty(); }

  // --- Resolution. ---
  // ResolveReference while unresolved; answers the resolved flag.
  bool Resolve(TqvSqlContext* aContext, bool aRaise);
  void ResolveReference(TqvSqlContext* aContext, bool aRaise);
  // Forgets the resolution, the cached field proxy and the function; the
  // arguments forget their types.
  void Unresolve();
  bool IsResolved() const noexcept { return fResolved; }
  // How many resolutions the process has begun. References start
  // unresolved (made, copied or read from a stream), and only a resolution
  // changes that: a tree whose references were all unresolved when the
  // count stood at N holds no resolved one while it still stands at N.
  static uint64_t ResolutionCount() noexcept;
  // The column's field proxy (resolving first); nullptr for variables,
  // external fields and calls.
  IqvSqlFieldProxy* GetFieldProxy(TqvSqlContext* aContext, bool aRaise);
  // Presets the resolution to a column.
  void SetFieldProxy(IqvSqlFieldProxy* aField);
  // Lets the function go (a stored function read for this reference is
  // freed).
  void ReleaseFunction() noexcept;
  TqvSqlNode* GetFunction() const noexcept;
  int32_t GetExternalIndex() const noexcept { return fExternalIndex; }
  bool IsVariable() const noexcept { return fIsVariable; }
  // The column was found outside the query the reference lies in (as its
  // resolution said; false before).
  bool WasOuterReference() const noexcept { return fOuterReference; }

  // --- Values. ---
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue);
  bool IsNull(TqvSqlContext& aContext);
  // For TEXT, SHORTSTRING, NULLSTRING, NVARCHAR and NTEXT values only.
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext);

  // --- Questions. ---
  bool GetVariableName(TqvSqlContext* aContext, std::u16string& aName);
  bool IsColumnReference() const;
  bool IsPlainColumn() const noexcept { return fFunction == nullptr; }
  bool IsOuterReference();
  bool IsVariableOrExternalField() const;
  bool IsInvariant(TqvSqlContext* aContext, bool aColumnsCount);
  bool IsInsideAggregate() const;
  bool IsInSelectionList() const;
  // A function call whose arguments are aggregates or constants; with
  // aStrict some argument must hold an aggregate.
  bool ArgumentsAreAggregated(bool aStrict);
  // True with the argument for UPPER(x); UPPER without arguments raises
  // "UPPER expression is empty" with the position.
  bool GetUpperArgument(TqvSqlSimpleExpression*& aArgument);
  // Whether the reference is qualified; adds the column name to aColumns
  // when the qualifier is aTable.
  bool CollectColumnName(std::u16string_view aTable, std::vector<std::u16string>& aColumns);
  // The resolved column (or for a call some argument) reads the table the
  // FROM item names.
  bool ReferencesTableProxy(TqvSqlContext* aContext, IqvSqlTableRef* aTable);
  bool IsColumnOfTable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool aRaise, bool aLookThrough,
                       bool& aDirect, IqvSqlFieldProxy*& aField);
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  // Some reference in aTree is a function candidate named aFunction: while
  // the function exists, the tree calls it.
  static bool TreeNamesFunction(TqvSqlNode& aTree, std::u16string_view aFunction);

  // --- Type checks. ---
  // Raises "Type mismatch between formal and actual argument%s (expression:
  // \"%s\")" unless an actual argument of aActual may stand for a formal
  // parameter of aFormal.
  static void CheckArgumentType(TqvFieldType aFormal, TqvFieldType aActual, std::u16string_view aExpression,
                                std::u16string_view aPosition);
  // Checks each argument of a call of the stored function aFunction
  // against its parameter's type.
  void CheckArgumentTypes(TqvSqlContext& aContext, TqvSqlCREATEFUNC& aFunction, std::u16string_view aPosition);
  // Raises the type mismatch unless the reference's value may be assigned
  // to aTarget (Boolean only with NONSTRICTASSIGNMENT "1").
  void CheckAssignmentType(TqvSqlContext* aContext, TqvFieldType aTarget);

  // --- Text. ---
  std::u16string GetQualifiedName(bool aWithTable, bool aQuote) const;
  // A name needs quoting when its first character is not an ASCII letter,
  // "_" or "@", or a later one is not an ASCII letter, digit, "_" or "@".
  static bool NeedsQuoting(std::u16string_view aName) noexcept;

  // --- Node operations. ---
  void Assign(const TqvSqlNode& aSource) override;
  // What Assign makes of a new reference, without clearing what a new one
  // does not hold.
  TqvSqlNodePtr Clone(TqvSqlNode* aNewParent) const override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  int32_t GetDecimals(TqvSqlContext* aContext) override;
  int32_t GetSize(TqvSqlContext* aContext) override;
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  static void SetName(TqvSqlName& aName, std::u16string_view aText);
  void ResetResolution() noexcept;
  // Resolves with errors raised when not yet resolved.
  void EnsureResolved(TqvSqlContext* aContext);
  // ResolveReference's work, without the shared answers.
  void ResolveOnce(TqvSqlContext* aContext, bool aRaise);
  // The shared answers in force when this reference lies in their clause
  // (no node between that answers columns itself) and is written with
  // tokens alone; else nullptr.
  TqvSqlSharedColumnResolution* SharedResolution() const;

  TqvSqlName fColumn;
  TqvSqlName fTable;
  TqvSqlName fDatabase;
  bool fQuoted = false;
  std::vector<TqvSqlOwned<TqvSqlSimpleExpression>> fArguments;
  bool fAllColumns = false;
  bool fColumnOnly = false;
  // Resolution.
  bool fResolved = false;
  TqvFieldType fDataType = qvtBoolean;
  int32_t fSize = 0;
  int32_t fDecimals = 0;
  const TqvLocaleDescriptor* fLocale = nullptr;
  // Looks aName (the column name's text) up as a function and takes it
  // (step one of resolving); false when no function has the name.
  bool ResolveFunction(TqvSqlContext* aContext, std::u16string_view aName);
  // The field proxy of a resolved column reference: the one found before,
  // else the column the parents find for aTable and aName (the names'
  // texts).
  IqvSqlFieldProxy* ColumnProxy(TqvSqlContext* aContext, std::u16string_view aTable, std::u16string_view aName);
  void EvaluateCall(TqvSqlContext& aContext, platform::Variant& aValue);

  TqvSqlAbstractFunc* fFunction = nullptr;  // released through the routine unit
  platform::TIntfPtr<IqvTypedVariantList> fArgumentValues;
  bool fIsVariable = false;
  int32_t fExternalIndex = -1;
  IqvSqlFieldProxy* fFieldProxy = nullptr;
  bool fOuterReference = false;
};

// Registers the field reference (start-up).
void qvsqlBaseFieldRefInitialize();

// The routine unit's answers to a call (start-up; not owned).
void RegisterSqlRoutineCalls(IqvSqlRoutineCalls* aCalls);

}  // namespace quill
