// Definitions of the dataset framework: the field definitions of a dataset
// (TFieldDefs: what the storage offers, from which fields are made), the
// index definitions (TIndexDefs: the indices a table has, with the search
// for an index over given fields) and query parameters (TParams: name,
// type, kind, value; streamed as the property "ParamData").
//
// Field lists in index definitions and searches are field names separated
// by ";"; names are compared ignoring case.
//
// Value of the property "ParamData" (platform/Filer.h values; its owner
// writes the property name before it): vaCollection, then per parameter a
// list of properties, each a raw short string name and a value: "DataType" (an
// identifier such as ftInteger), "Name" (a string), "ParamType" (an
// identifier ptUnknown .. ptResult) and, for a bound parameter, "Value"
// (vaNull, vaFalse, vaTrue, an integer, vaDouble, vaCurrency, vaDate,
// vaBinary or a string); each list ends with vaNull, the collection too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DbTypes.h"
#include "platform/Objects.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"

namespace quill::platform {

class TComponent;
class TDataSet;
class TField;
class TFieldDef;
class TFieldDefs;
class TReader;
class TWriter;
struct TFieldClass;

// Splits a ";"-separated list of names (blanks around a name are dropped,
// empty names skipped).
std::vector<std::u16string> SplitFieldNames(std::u16string_view aNames);

// Raises "Feldindex außerhalb des gültigen Bereichs" for aOwner.
[[noreturn]] void ItemIndexError(const TComponent* aOwner);

// The list part of the definition collections: owned items, in order,
// that are found by name ignoring case (Item has Name()).
template <class Item>
class TNamedItems {
 public:
  int32_t Count() const { return static_cast<int32_t>(fItems.size()); }
  // Raises "Feldindex außerhalb des gültigen Bereichs" outside the items.
  Item* Items(int32_t aIndex) const
  {
    if (aIndex < 0 || aIndex >= Count())
      ItemIndexError(fErrorOwner);
    return fItems[static_cast<size_t>(aIndex)].get();
  }
  Item* operator[](int32_t aIndex) const { return Items(aIndex); }
  // -1 when absent.
  int32_t IndexOf(std::u16string_view aName) const
  {
    for (size_t i = 0; i < fItems.size(); ++i)
      if (SameText(fItems[i]->Name(), aName))
        return static_cast<int32_t>(i);
    return -1;
  }
  void Delete(int32_t aIndex)
  {
    Items(aIndex);
    fItems.erase(fItems.begin() + aIndex);
  }
  void Clear() { fItems.clear(); }

 protected:
  explicit TNamedItems(const TComponent* aErrorOwner) : fErrorOwner(aErrorOwner) {}
  // Replaces the items by copies of aSource's, each made by aAdd().
  template <class Add>
  void CopyItems(const TNamedItems& aSource, Add aAdd)
  {
    if (&aSource == this)
      return;
    Clear();
    for (const auto& item : aSource.fItems)
      aAdd()->Assign(item.get());
  }
  ~TNamedItems() = default;
  Item* Append(Item* aItem)
  {
    fItems.emplace_back(aItem);
    return aItem;
  }

  std::vector<std::unique_ptr<Item>> fItems;
  const TComponent* fErrorOwner;
};

// ---------------------------------------------------------------------------
// Field definitions

struct TFieldDefClass : TClass {
  TFieldDef* (*Create)(TFieldDefs* aOwner);
};

template <class T>
TFieldDef* NewFieldDef(TFieldDefs* aOwner)
{
  return new T(aOwner);
}

class TFieldDef : public TPersistent {
  QV_CLASS_META(TFieldDef, TFieldDefClass)
 public:
  explicit TFieldDef(TFieldDefs* aOwner) : fOwner(aOwner) {}

  TFieldDefs* Collection() const { return fOwner; }
  int32_t Index() const;
  const std::u16string& Name() const { return fName; }
  void SetName(std::u16string_view aName) { fName = aName; }
  TFieldType DataType() const { return fDataType; }
  void SetDataType(TFieldType aType) { fDataType = aType; }
  // Text and byte types: the length; BCD: the places.
  int32_t Size() const { return fSize; }
  void SetSize(int32_t aSize) { fSize = aSize; }
  // BCD: the number of digits.
  int32_t Precision() const { return fPrecision; }
  void SetPrecision(int32_t aValue) { fPrecision = aValue; }
  // The same as faRequired in the attributes.
  bool Required() const { return HasFlag(fAttributes, faRequired); }
  void SetRequired(bool aValue);
  int32_t FieldNo() const { return fFieldNo; }
  void SetFieldNo(int32_t aValue) { fFieldNo = aValue; }
  TFieldAttributes Attributes() const { return fAttributes; }
  void SetAttributes(TFieldAttributes aValue) { fAttributes = aValue; }
  // A value the storage computes: its field becomes an fkInternalCalc field.
  bool InternalCalcField() const { return fInternalCalcField; }
  void SetInternalCalcField(bool aValue) { fInternalCalcField = aValue; }

  // The dataset's field class for the type (nullptr when it has none).
  const TFieldClass* FieldClass() const;
  // A field of FieldClass owned by aOwner, with the definition's name,
  // size, precision, required and read-only settings, added to the
  // dataset. A type without field class raises "Feld '%s' hat einen nicht
  // unterstützten Typ".
  TField* CreateField(TComponent* aOwner) const;

  void Assign(TPersistent* aSource) override;

 private:
  TFieldDefs* fOwner;
  std::u16string fName;
  TFieldType fDataType = ftUnknown;
  int32_t fSize = 0;
  int32_t fPrecision = 0;
  int32_t fFieldNo = 0;
  TFieldAttributes fAttributes = faNone;
  bool fInternalCalcField = false;
};

class TFieldDefs : public TPersistent, public TNamedItems<TFieldDef> {
  QV_CLASS(TFieldDefs)
 public:
  explicit TFieldDefs(TDataSet* aDataSet);
  ~TFieldDefs() override;

  TDataSet* DataSet() const { return fDataSet; }

  // A new definition of the dataset's FieldDefClass (TFieldDef without a
  // dataset), numbered after the last.
  TFieldDef* AddFieldDef();
  // Raises "Doppelter Feldname" for a name present.
  TFieldDef* Add(std::u16string_view aName, TFieldType aType, int32_t aSize = 0, bool aRequired = false);
  // Raises "Feld '%s' nicht gefunden".
  TFieldDef* Find(std::u16string_view aName) const;

  // Whether the definitions reflect the dataset; a property change of the
  // dataset clears it.
  bool Updated() const { return fUpdated; }
  void SetUpdated(bool aValue) { fUpdated = aValue; }
  // Has the dataset fill the definitions when they are not up to date.
  void Update();
  // Changes between BeginUpdate and EndUpdate are one change; EndUpdate of
  // the outermost pair marks the definitions up to date.
  void BeginUpdate() { ++fUpdateCount; }
  void EndUpdate();

  void Assign(TPersistent* aSource) override;

 private:
  TDataSet* fDataSet;
  int32_t fUpdateCount = 0;
  bool fUpdated = false;
};

// ---------------------------------------------------------------------------
// Index definitions

class TIndexDefs;

class TIndexDef : public TPersistent {
  QV_CLASS(TIndexDef)
 public:
  explicit TIndexDef(TIndexDefs* aOwner) : fOwner(aOwner) {}

  TIndexDefs* Collection() const { return fOwner; }
  const std::u16string& Name() const { return fName; }
  void SetName(std::u16string_view aName) { fName = aName; }
  // The key fields, ";"-separated.
  const std::u16string& Fields() const { return fFields; }
  void SetFields(std::u16string_view aValue) { fFields = aValue; }
  // The key fields that ignore case, and those in descending order.
  const std::u16string& CaseInsFields() const { return fCaseInsFields; }
  void SetCaseInsFields(std::u16string_view aValue) { fCaseInsFields = aValue; }
  const std::u16string& DescFields() const { return fDescFields; }
  void SetDescFields(std::u16string_view aValue) { fDescFields = aValue; }
  TIndexOptions Options() const { return fOptions; }
  void SetOptions(TIndexOptions aValue) { fOptions = aValue; }

  void Assign(TPersistent* aSource) override;

 private:
  TIndexDefs* fOwner;
  std::u16string fName;
  std::u16string fFields;
  std::u16string fCaseInsFields;
  std::u16string fDescFields;
  TIndexOptions fOptions = ixNone;
};

class TIndexDefs : public TPersistent, public TNamedItems<TIndexDef> {
  QV_CLASS(TIndexDefs)
 public:
  explicit TIndexDefs(TDataSet* aDataSet);
  ~TIndexDefs() override;

  TDataSet* DataSet() const { return fDataSet; }

  TIndexDef* AddIndexDef();
  // Raises "Doppelter Indexname" for a name present.
  TIndexDef* Add(std::u16string_view aName, std::u16string_view aFields, TIndexOptions aOptions);
  // Raises "Index '%s' nicht gefunden".
  TIndexDef* Find(std::u16string_view aName) const;

  // The first ascending index whose key begins with the fields of aFields
  // (in that order); with aCaseInsensitive only indices that ignore case
  // count. nullptr when there is none.
  TIndexDef* GetIndexForFields(std::u16string_view aFields, bool aCaseInsensitive) const;
  // GetIndexForFields, first among all indices, then among those that
  // ignore case; raises "Kein Index für die Felder '%s' vorhanden" for the
  // dataset when neither finds one.
  TIndexDef* FindIndexForFields(std::u16string_view aFields) const;

  bool Updated() const { return fUpdated; }
  void SetUpdated(bool aValue) { fUpdated = aValue; }
  // Has the dataset fill the definitions when they are not up to date.
  void Update();

  void Assign(TPersistent* aSource) override;

 private:
  TDataSet* fDataSet;
  bool fUpdated = false;
};

// ---------------------------------------------------------------------------
// Parameters

class TParams;

class TParam : public TPersistent {
  QV_CLASS(TParam)
 public:
  explicit TParam(TParams* aOwner) : fOwner(aOwner) {}

  TParams* Collection() const { return fOwner; }
  const std::u16string& Name() const { return fName; }
  void SetName(std::u16string_view aName) { fName = aName; }
  TFieldType DataType() const { return fDataType; }
  void SetDataType(TFieldType aType) { fDataType = aType; }
  TParamType ParamType() const { return fParamType; }
  void SetParamType(TParamType aType) { fParamType = aType; }
  // Whether a value was given (assigning a value sets it).
  bool Bound() const { return fBound; }
  void SetBound(bool aValue) { fBound = aValue; }
  bool IsNull() const { return fValue.IsNull() || fValue.IsEmpty(); }

  const Variant& Value() const { return fValue; }
  // Also sets Bound; a parameter of unknown type takes the value's kind.
  void SetValue(const Variant& aValue);
  // Null, keeping the type.
  void Clear();

  // The typed setters also set the data type.
  std::u16string AsString() const;
  void SetAsString(std::u16string_view aValue);
  void SetAsWideString(std::u16string_view aValue);
  int32_t AsInteger() const;
  void SetAsInteger(int32_t aValue);
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t aValue);
  double AsFloat() const;
  void SetAsFloat(double aValue);
  bool AsBoolean() const;
  void SetAsBoolean(bool aValue);
  TDateTime AsDateTime() const;
  void SetAsDateTime(TDateTime aValue);
  void SetAsCurrency(Currency aValue);
  void SetAsBytes(std::vector<uint8_t> aValue);

  // Bytes of the value in the type's native field buffer: text with its
  // terminating zero, numbers and dates at their width, BLOBs and bytes
  // their length; 0 when NULL.
  int32_t GetDataSize() const;

  // Type and value of a field.
  void AssignField(const TField* aField);
  // The field's value, keeping this parameter's type unless it is unknown.
  void AssignFieldValue(const TField* aField, const Variant& aValue);

  void Assign(TPersistent* aSource) override;
  bool IsEqual(const TParam& aOther) const;

 private:
  TParams* fOwner;
  std::u16string fName;
  Variant fValue = Variant::Null();
  TFieldType fDataType = ftUnknown;
  TParamType fParamType = ptUnknown;
  bool fBound = false;
};

class TParams : public TPersistent, public TNamedItems<TParam> {
  QV_CLASS(TParams)
 public:
  // aOwner names the parameters' owner in messages (may be nullptr).
  explicit TParams(TComponent* aOwner = nullptr);
  ~TParams() override;

  TParam* AddParam();
  TParam* CreateParam(TFieldType aType, std::u16string_view aName, TParamType aParamType);
  TParam* FindParam(std::u16string_view aName) const;
  // Raises "Parameter '%s' nicht gefunden".
  TParam* ParamByName(std::u16string_view aName) const;

  // Copies the parameters of aSource (a TParams).
  void Assign(TPersistent* aSource) override;
  // Takes the values of aSource's parameters of the same names.
  void AssignValues(const TParams& aSource);
  // Same count, and parameters equal in order.
  bool IsEqual(const TParams& aOther) const;

  // The "ParamData" property (see the unit comment).
  void WriteData(TWriter& aWriter) const;
  // Replaces the parameters by those of the stream; a value of an
  // unexpected kind raises EReadError.
  void ReadData(TReader& aReader);

 private:
  TComponent* fOwner;
};

// The property name under which parameters are streamed.
inline constexpr char16_t SParamDataProperty[] = u"ParamData";

}  // namespace quill::platform
