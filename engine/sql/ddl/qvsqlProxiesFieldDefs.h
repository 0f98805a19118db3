// Column definition lists (the columns of a table being created: by DDL, by
// CREATE TABLE ... AS, by the query engine's result tables) and the key
// field definitions of an index being created.
//
// A column definition list keeps its definitions in order and finds them by
// name, letter case ignored (a long list through an index); a second
// definition of a name raises "Duplicated field name: %s". Text columns (ShortString, NullString,
// WideString) declared with 0 units get 255.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllMemMan.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "platform/Variants.h"

namespace quill {

class TqvFieldDescriptor;
class TqvSqlSimpleExpression;

// Default kinds of a column.
enum TqvSqlDefaultKind : uint8_t {
  dkNone = 0,
  dkConstant = 1,
  dkEmpty = 2,
  dkCurrentDate = 3,
  dkCurrentTime = 4,
  dkCurrentDateTime = 5,
  dkNewGuid = 6,
  dkCurrentUser = 7,
};

// One column definition.
struct TqvSqlFieldDef {
  std::u16string Name;
  std::u16string Description;
  TqvFieldType Type = qvtInt32;
  int32_t Units = 0;
  int32_t Decimals = 0;
  int64_t AutoIncStart = 0;
  int64_t AutoIncStep = 0;
  bool Required = false;
  TqvSqlDefaultKind DefaultKind = dkNone;
  platform::Variant Default;
  bool Hidden = false;
  // Intermediate columns of aggregates.
  bool WorkColumn = false;
  // The expression computing the column (not owned), or nullptr.
  TqvSqlSimpleExpression* Expression = nullptr;
  // Owned, may be empty.
  std::unique_ptr<TqvLocaleDescriptor> Locale;
};

class TqvSqlFieldDefList : public TqvObject {
  QV_CLASS(TqvSqlFieldDefList)
 public:
  TqvSqlFieldDefList() = default;
  ~TqvSqlFieldDefList() override;

  // Appends aDef with a copy of aLocale (nullptr: none).
  TqvSqlFieldDef& AddField(TqvSqlFieldDef aDef, const TqvLocaleDescriptor* aLocale = nullptr);
  // Inserts aDef at aPosition, taking over the locale aDef holds.
  TqvSqlFieldDef& InsertField(int32_t aPosition, TqvSqlFieldDef aDef);
  // AddField of a work column.
  TqvSqlFieldDef& AddWorkField(TqvSqlFieldDef aDef, const TqvLocaleDescriptor* aLocale = nullptr);

  int32_t GetCount() const noexcept { return static_cast<int32_t>(fDefs.size()); }
  TqvSqlFieldDef& GetFieldDef(int32_t aIndex) const { return *fDefs.at(size_t(aIndex)); }
  bool HasField(std::u16string_view aName) const;
  // Unknown names raise "Column not found:"<name>"".
  void SetRequired(std::u16string_view aName);
  // aDef with a copy of aLocale, as AddField would list it, equals aListed
  // in everything a table made of the list takes from it.
  static bool SameAsListed(const TqvSqlFieldDef& aListed, const TqvSqlFieldDef& aDef,
                           const TqvLocaleDescriptor* aLocale);
  // Column i takes the SQL result type of (own type, aOther's type); an
  // incompatible pair raises "Union/except/intersect error: Types %s and
  // %s are not compatible".
  void MergeSetOperandTypes(const TqvSqlFieldDefList& aOther);

 private:
  TqvSqlFieldDef& Insert(size_t aPosition, std::unique_ptr<TqvSqlFieldDef> aDef);
  // The units a definition of aType is listed with.
  static int32_t ListedUnits(TqvFieldType aType, int32_t aUnits) noexcept;
  static std::u16string Key(std::u16string_view aName);
  // The definition of aName (letter case ignored), or nullptr.
  TqvSqlFieldDef* Find(std::u16string_view aName) const;

  std::vector<std::unique_ptr<TqvSqlFieldDef>> fDefs;
  // The names' index, made once the list is long (a result table's few
  // columns are compared in place: every run of a query lists them anew)
  // and kept up to date from then on; empty before.
  mutable std::map<std::u16string, TqvSqlFieldDef*> fNames;
};

// One key field of an index being created.
class TqvIndexFieldDef : public TqvObject {
  QV_CLASS(TqvIndexFieldDef)
 public:
  TqvIndexFieldDef(int32_t aFieldNumber, TqvNullBehaviour aNullBehaviour, bool aIgnoreCase, bool aDescending,
                   int32_t aLocaleId, bool aIgnoreKanaType, bool aIgnoreNonSpace, bool aIgnoreSymbols,
                   bool aIgnoreWidth, bool aUseStringSort);
  // The options from a comparison flag word: ignore non-space 2, ignore
  // symbols 4, string sort 0x1000, ignore kana type 0x10000, ignore width
  // 0x20000.
  static std::unique_ptr<TqvIndexFieldDef> CreateFromFlags(int32_t aFieldNumber, TqvNullBehaviour aNullBehaviour,
                                                           int32_t aLocaleId, uint32_t aCompareFlags,
                                                           bool aIgnoreCase, bool aDescending);

  int32_t FieldNumber;
  bool Descending;
  bool IgnoreCase;
  bool IgnoreKanaType;
  bool IgnoreNonSpace;
  bool IgnoreSymbols;
  bool IgnoreWidth;
  int32_t LocaleId;
  bool UseStringSort;
  TqvNullBehaviour NullBehaviour;
};

// 2 with a locale id other than 0 and 2048 or any of the five options
// (localized text key), else 1 when it ignores case (text key), else 0.
int32_t KeyFieldKind(const TqvIndexFieldDef& aDef);

// Gives a column a constant default in its own type. A value the type
// cannot hold (beyond its range, text that is no number) fails as the SQL
// engine's error with the conversion's text, as a value written into a
// column does.
void qvSqlSetConstantDefault(TqvFieldDescriptor* aField, const platform::Variant& aValue);

}  // namespace quill
