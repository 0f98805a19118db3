/*
 * Holds the column definitions of a table being created, compares and merges them, describes index
 * key fields, and gives columns constant defaults. AddField, AddWorkField and InsertField all pass
 * through Insert, which refuses a repeated name and sets the listed units before the list takes
 * ownership. Name searches share Find, which scans a short list and builds a map of folded names
 * once the list is long. Insert then keeps that map in step with the vector. The key field
 * functions and the default setter work apart from the list.
 */
#include "engine/sql/ddl/qvsqlProxiesFieldDefs.h"

#include <algorithm>
#include <exception>

#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/qvsqlException.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSqlFieldDefList, TqvObject)
QV_IMPLEMENT_CLASS(TqvIndexFieldDef, TqvObject)

TqvSqlFieldDefList::~TqvSqlFieldDefList() = default;

namespace {

// From this many definitions on, names are found through the index.
constexpr size_t kIndexedNames = 16;

// A unit of a name as its key holds it: a to z as A to Z.
char16_t FoldedUnit(char16_t aUnit) noexcept
{
  // Folds ASCII letters alone: "id" and "ID" become one name, while é and É stay two.
  return aUnit >= u'a' && aUnit <= u'z' ? char16_t(aUnit - u'a' + u'A') : aUnit;
}

// The names are equal once Key folds them.
bool SameKey(std::u16string_view aName1, std::u16string_view aName2) noexcept
{
  // The loop below indexes both names by the length of the first, so unequal lengths must leave
  // here.
  if (aName1.size() != aName2.size())
    return false;
  for (size_t i = 0; i < aName1.size(); ++i)
    if (FoldedUnit(aName1[i]) != FoldedUnit(aName2[i]))
      return false;
  return true;
}

}  // namespace

// Uses the same folding as SameKey, so a name gives the same answer whether the list is scanned or
// looked up in the index.
std::u16string TqvSqlFieldDefList::Key(std::u16string_view aName)
{
  std::u16string key(aName);
  for (char16_t& c : key)
    c = FoldedUnit(c);
  return key;
}

// Although const, this may fill the mutable fNames, so a search can write to the list. The index
// holds the names as they were when entered; a Name changed later through a returned reference
// would still be found under its old key.
TqvSqlFieldDef* TqvSqlFieldDefList::Find(std::u16string_view aName) const
{
  // An empty map means the index is not built yet. With 15 definitions the names are scanned; the
  // first search with 16 builds the map and then uses it.
  if (fNames.empty()) {
    if (fDefs.size() < kIndexedNames) {
      for (const auto& def : fDefs)
        if (SameKey(def->Name, aName))
          return def.get();
      return nullptr;
    }
    for (const auto& def : fDefs)
      fNames.emplace(Key(def->Name), def.get());
  }
  auto found = fNames.find(Key(aName));
  return found == fNames.end() ? nullptr : found->second;
}

int32_t TqvSqlFieldDefList::ListedUnits(TqvFieldType aType, int32_t aUnits) noexcept
{
  if (aUnits == 0 && (aType == qvtShortString || aType == qvtNullString || aType == qvtWideString))
    return 255;
  return aUnits;
}

// A duplicate throws before anything is changed, and aDef is freed with its pointer. The returned
// reference survives later insertions, since the vector moves the owning pointers and not the
// definitions.
TqvSqlFieldDef& TqvSqlFieldDefList::Insert(size_t aPosition, std::unique_ptr<TqvSqlFieldDef> aDef)
{
  if (Find(aDef->Name))
    throw EqvInternalSQLException(u"Duplicated field name: %s", {aDef->Name});
  aDef->Units = ListedUnits(aDef->Type, aDef->Units);
  TqvSqlFieldDef* def = aDef.get();
  // A position past the end appends: position 9 in a list of 3 becomes 3.
  fDefs.insert(fDefs.begin() + std::ptrdiff_t(std::min(aPosition, fDefs.size())), std::move(aDef));
  // The Find above may just have built the index, without the new definition, so it is entered
  // here. While the map is empty nothing is added, because the search that builds it will take in
  // the whole vector.
  if (!fNames.empty())
    fNames.emplace(Key(def->Name), def);
  return *def;
}

TqvSqlFieldDef& TqvSqlFieldDefList::AddField(TqvSqlFieldDef aDef, const TqvLocaleDescriptor* aLocale)
{
  auto def = std::make_unique<TqvSqlFieldDef>(std::move(aDef));
  // A locale held by aDef is dropped; the listed one comes from aLocale alone, as a copy, so the
  // caller keeps its own object.
  def->Locale.reset();
  if (aLocale) {
    def->Locale.reset(qvNewItem<TqvLocaleDescriptor>(nullptr));
    def->Locale->Assign(const_cast<TqvLocaleDescriptor*>(aLocale));
  }
  return Insert(fDefs.size(), std::move(def));
}

// aListed has been through Insert, so its units are already adjusted and just aDef's need
// ListedUnits: a WideString given with 0 units matches a listed 255. Names must match in letter
// case too, unlike in Find. The locale compared is aLocale and not aDef.Locale, which AddField
// would discard.
bool TqvSqlFieldDefList::SameAsListed(const TqvSqlFieldDef& aListed, const TqvSqlFieldDef& aDef,
                                      const TqvLocaleDescriptor* aLocale)
{
  // Defaults are not compared: a definition with one is never the same.
  if (aListed.Name != aDef.Name || aListed.Description != aDef.Description || aListed.Type != aDef.Type ||
      aListed.Units != ListedUnits(aDef.Type, aDef.Units) || aListed.Decimals != aDef.Decimals ||
      aListed.AutoIncStart != aDef.AutoIncStart || aListed.AutoIncStep != aDef.AutoIncStep ||
      aListed.Required != aDef.Required || aListed.DefaultKind != aDef.DefaultKind ||
      !aListed.Default.IsEmpty() || !aDef.Default.IsEmpty() || aListed.Hidden != aDef.Hidden ||
      aListed.WorkColumn != aDef.WorkColumn || aListed.Expression != aDef.Expression)
    return false;
  const TqvLocaleDescriptor* listed = aListed.Locale.get();
  if (!listed || !aLocale)
    return !listed && !aLocale;
  return &listed->ClassType() == &aLocale->ClassType() && listed->GetLocale() == aLocale->GetLocale() &&
         listed->GetCompareFlags() == aLocale->GetCompareFlags() &&
         listed->GetStorageCodePageOverride() == aLocale->GetStorageCodePageOverride() &&
         listed->GetStringLiteralDefault() == aLocale->GetStringLiteralDefault();
}

TqvSqlFieldDef& TqvSqlFieldDefList::InsertField(int32_t aPosition, TqvSqlFieldDef aDef)
{
  // A negative position inserts at the front: -1 becomes 0. The clamp must come before the cast to
  // size_t, which would turn -1 into a huge position and append instead.
  return Insert(size_t(std::max(aPosition, 0)), std::make_unique<TqvSqlFieldDef>(std::move(aDef)));
}

TqvSqlFieldDef& TqvSqlFieldDefList::AddWorkField(TqvSqlFieldDef aDef, const TqvLocaleDescriptor* aLocale)
{
  aDef.WorkColumn = true;
  return AddField(std::move(aDef), aLocale);
}

bool TqvSqlFieldDefList::HasField(std::u16string_view aName) const
{
  return Find(aName) != nullptr;
}

void TqvSqlFieldDefList::SetRequired(std::u16string_view aName)
{
  TqvSqlFieldDef* def = Find(aName);
  if (!def)
    throw EqvInternalSQLException(u"Column not found:\"%s\"", {std::u16string(aName)});
  def->Required = true;
}

void TqvSqlFieldDefList::MergeSetOperandTypes(const TqvSqlFieldDefList& aOther)
{
  // Columns are paired by position, not by name; those beyond the shorter list stay as they are.
  // Each pair is merged in place, so when a later pair throws, the earlier columns keep their
  // merged types.
  const int32_t count = std::min(GetCount(), aOther.GetCount());
  for (int32_t i = 0; i < count; ++i) {
    TqvSqlFieldDef& own = GetFieldDef(i);
    const TqvSqlFieldDef& other = aOther.GetFieldDef(i);
    if (!qvSqlCompatible(own.Type, other.Type))
      throw EqvInternalSQLException(u"Union/except/intersect error: Types %s and %s are not compatible",
                                    {std::u16string(qvFieldTypeToSqlName(own.Type, false)),
                                     std::u16string(qvFieldTypeToSqlName(other.Type, false))});
    // The steps below test the result type, since own.Type is overwritten here. For the types in
    // the switch the larger size wins, so 20 and 50 units give 50; other result types keep their
    // own units.
    own.Type = qvSqlResultType(own.Type, other.Type);
    switch (own.Type) {
      case qvtByteArray:
      case qvtShortString:
      case qvtNullString:
      case qvtWideString:
      case qvtBCD:
      case qvtFmtBCD:
        own.Units = std::max(own.Units, other.Units);
        break;
      default:
        break;
    }
    // For a string result, 0 decimals on either side gives 0: 2 and 0 give 0, 2 and 4 give 4. For
    // other types the larger count wins, so 2 and 0 give 2.
    if (SqlIsStringType(own.Type))
      own.Decimals = own.Decimals != 0 && other.Decimals != 0 ? std::max(own.Decimals, other.Decimals) : 0;
    else
      own.Decimals = std::max(own.Decimals, other.Decimals);
  }
}

TqvIndexFieldDef::TqvIndexFieldDef(int32_t aFieldNumber, TqvNullBehaviour aNullBehaviour, bool aIgnoreCase,
                                   bool aDescending, int32_t aLocaleId, bool aIgnoreKanaType, bool aIgnoreNonSpace,
                                   bool aIgnoreSymbols, bool aIgnoreWidth, bool aUseStringSort)
    : FieldNumber(aFieldNumber),
      Descending(aDescending),
      IgnoreCase(aIgnoreCase),
      IgnoreKanaType(aIgnoreKanaType),
      IgnoreNonSpace(aIgnoreNonSpace),
      IgnoreSymbols(aIgnoreSymbols),
      IgnoreWidth(aIgnoreWidth),
      LocaleId(aLocaleId),
      UseStringSort(aUseStringSort),
      NullBehaviour(aNullBehaviour)
{
}

// Each tested bit sets one option: 0x10002 turns on IgnoreKanaType and IgnoreNonSpace and leaves
// the other three off. Case handling comes from aIgnoreCase; no bit of the flag word changes it.
std::unique_ptr<TqvIndexFieldDef> TqvIndexFieldDef::CreateFromFlags(int32_t aFieldNumber,
                                                                    TqvNullBehaviour aNullBehaviour, int32_t aLocaleId,
                                                                    uint32_t aCompareFlags, bool aIgnoreCase,
                                                                    bool aDescending)
{
  return std::make_unique<TqvIndexFieldDef>(aFieldNumber, aNullBehaviour, aIgnoreCase, aDescending, aLocaleId,
                                            (aCompareFlags & 0x10000) != 0, (aCompareFlags & 0x2) != 0,
                                            (aCompareFlags & 0x4) != 0, (aCompareFlags & 0x20000) != 0,
                                            (aCompareFlags & 0x1000) != 0);
}

int32_t KeyFieldKind(const TqvIndexFieldDef& aDef)
{
  // This test comes first, so a localized key gives 2 whether or not it ignores case. Locale 2048
  // with IgnoreCase and no other option falls through to 1. Descending and NullBehaviour play no
  // part.
  if ((aDef.LocaleId != 0 && aDef.LocaleId != 2048) || aDef.IgnoreKanaType || aDef.IgnoreNonSpace ||
      aDef.IgnoreSymbols || aDef.IgnoreWidth || aDef.UseStringSort)
    return 2;
  return aDef.IgnoreCase ? 1 : 0;
}

void qvSqlSetConstantDefault(TqvFieldDescriptor* aField, const platform::Variant& aValue)
{
  // The cast relies on AddDefaultValue returning an object of the class passed to it.
  auto* descriptor =
      static_cast<TqvConstDefaultValueDescriptor*>(aField->AddDefaultValue(&TqvConstDefaultValueDescriptor::ClassInfo));
  try {
    descriptor->SetAsVariant(aValue);
  } catch (const EqvBaseException&) {
    // Engine errors pass on unchanged; other standard exceptions are wrapped below, with the
    // field's name added to their text.
    throw;
  } catch (const std::exception& e) {
    throw EqvInternalSQLException(u"%s [Field: %s]", {platform::Utf8ToUtf16(e.what()), aField->GetName()});
  }
}

}  // namespace quill
