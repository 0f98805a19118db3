// Fields of the dataset framework. A TField is one column (or calculated
// value) of a dataset: it reads and writes its value through the dataset's
// GetFieldData and SetFieldData in the field type's native buffer layout,
// converts between that value and the other kinds by the rules of
// platform/Variants.h (the As... accessors), and carries the column's
// settings (name, kind, size, read-only, required, lookup definition) and
// its change and validation events. There is one descendant per field type
// the framework maps, and TFields, the ordered field list of a dataset.
//
// Native field buffers (GetData / SetData; DataSize bytes):
//   ftString, ftFixedChar, ftGuid  Size bytes of 8-bit text in the system
//                                  code page, then a zero byte
//   ftWideString, ftFixedWideChar  Size UTF-16 units, then a zero unit
//   ftSmallint int16, ftWord uint16, ftInteger int32, ftLongWord and
//   ftAutoInc uint32, ftLargeint int64
//   ftBoolean                      16-bit: 0 False, else True (written -1)
//   ftFloat, ftCurrency            double
//   ftBCD                          TBcd in its 34-byte stored form
//   ftDate                         int32 day number (0001-01-01 = 1)
//   ftTime                         int32 milliseconds since midnight
//   ftDateTime                     double: day number x 86,400,000 + ms
//   ftBytes                        Size bytes
//   BLOB types, ftVariant          no buffer (DataSize 0): BLOB values go
//                                  through the dataset's BLOB streams
//
// Fields are components: made with Create<T>(owner) (or a TFieldClass's
// factory) and freed with Free(); a field leaves its dataset's list when it
// is freed, and a dataset frees the fields in its list when it is freed.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Component.h"
#include "platform/DbTypes.h"

namespace quill::platform {

class TDataSet;
class TField;
class TStream;
class Variant;
struct TBcd;
struct Currency;
using TDateTime = double;

// Class record of the field classes: the virtual constructor.
struct TFieldClass : TClass {
  TField* (*Create)(TComponent* aOwner);
};

template <class T>
TField* NewField(TComponent* aOwner)
{
  return Create<T>(aOwner);
}

#define QV_FIELD_CLASS(Name) QV_CLASS_META(Name, ::quill::platform::TFieldClass)
#define QV_IMPLEMENT_FIELD_CLASS(Name, Parent) \
  QV_IMPLEMENT_CLASS_META(Name, Parent, ::quill::platform::TFieldClass, &::quill::platform::NewField<Name>)

using TFieldNotifyEvent = std::function<void(TField* aSender)>;

// Where a data field's value lies in its dataset's active record buffer, so
// that a read takes it without asking the dataset: the null flag (byte and
// bit), the value, and the bytes copied as they are (8, 4, 2 or 1), or 0
// and either TextBytes (8-bit text stored as the field's buffer holds it:
// its characters, a zero behind them, TextBytes in all; the bytes are
// copied and the last one made zero, so the buffer holds the text up to its
// first zero and that zero) or Convert, which makes the field's buffer from
// the stored value (given Context). A dataset sets it (TField::SetInPlaceRead) only where its
// GetFieldData answers exactly so in the browse, edit and insert states
// (the active buffer; a browsing dataset without records: NULL), and takes
// it back before the place goes; binding the field again drops it.
struct TInPlaceRead {
  int32_t NullAt = 0;
  int32_t ValueAt = 0;
  uint8_t NullMask = 0;
  uint8_t CopyLength = 0;
  int32_t TextBytes = 0;
  void (*Convert)(const void* aContext, const void* aValue, void* aBuffer) = nullptr;
  const void* Context = nullptr;
};

// Writes the value aPlace finds in aRecord (its null flag clear) into
// aBuffer as the field's buffer holds it.
[[gnu::always_inline]] inline void ReadInPlaceValue(const TInPlaceRead& aPlace, const uint8_t* aRecord, void* aBuffer)
{
  const uint8_t* value = aRecord + aPlace.ValueAt;
  switch (aPlace.CopyLength) {
    case 8:
      std::memcpy(aBuffer, value, 8);
      break;
    case 4:
      std::memcpy(aBuffer, value, 4);
      break;
    case 2:
      std::memcpy(aBuffer, value, 2);
      break;
    case 1:
      std::memcpy(aBuffer, value, 1);
      break;
    default:
      if (aPlace.TextBytes > 0) {
        std::memcpy(aBuffer, value, static_cast<size_t>(aPlace.TextBytes));
        static_cast<uint8_t*>(aBuffer)[aPlace.TextBytes - 1] = 0;
      } else {
        aPlace.Convert(aPlace.Context, value, aBuffer);
      }
  }
}

class TField : public TComponent {
  QV_FIELD_CLASS(TField)
 public:
  explicit TField(TComponent* aOwner);
  // Leaves the dataset's field list.
  ~TField() override;

  // ---- Place in the dataset
  TDataSet* DataSet() const { return fDataSet; }
  // Moves the field to aDataSet's field list; both datasets must be closed.
  // A field name the new dataset has already raises "Doppelter Feldname".
  void SetDataSet(TDataSet* aDataSet);
  const std::u16string& FieldName() const { return fFieldName; }
  void SetFieldName(std::u16string_view aName);
  // The name by which the dataset's field definitions know the field.
  std::u16string FullName() const { return fFieldName; }
  const std::u16string& DisplayLabel() const { return fDisplayLabel; }
  void SetDisplayLabel(std::u16string_view aLabel) { fDisplayLabel = aLabel; }
  // The display label, else the field name.
  std::u16string DisplayName() const;
  // 1-based column number of the record; 0 or below for calculated and
  // lookup fields. Set when the dataset binds its fields.
  int32_t FieldNo() const { return fFieldNo; }
  TFieldKind FieldKind() const { return fFieldKind; }
  void SetFieldKind(TFieldKind aKind);
  TFieldType DataType() const { return fDataType; }
  int32_t Size() const { return fSize; }
  virtual void SetSize(int32_t aSize);
  int32_t DataSize() const { return GetDataSize(); }
  // Place of the value (its flag byte first) in the calculated-fields area
  // of a record buffer; set when the dataset binds its fields.
  int32_t Offset() const { return fOffset; }
  // Position in the dataset's field list (-1 without dataset).
  int32_t Index() const;
  bool ReadOnly() const { return fReadOnly; }
  void SetReadOnly(bool aValue) { fReadOnly = aValue; }
  bool Required() const { return fRequired; }
  void SetRequired(bool aValue) { fRequired = aValue; }
  bool Visible() const { return fVisible; }
  void SetVisible(bool aValue) { fVisible = aValue; }
  TProviderFlags ProviderFlags() const { return fProviderFlags; }
  void SetProviderFlags(TProviderFlags aValue) { fProviderFlags = aValue; }
  bool Calculated() const { return fFieldKind == fkCalculated; }
  bool Lookup() const { return fFieldKind == fkLookup; }
  virtual bool IsBlob() const { return false; }
  // Whether the dataset's current index covers the field.
  bool IsIndexField() const;
  // Data fields of a modifiable dataset that are not read-only; key fields
  // while the dataset edits a key.
  bool CanModify() const;
  bool IsNull() const;

  // ---- Lookup fields: the value of LookupResultField in the record of
  // LookupDataSet whose LookupKeyFields equal this dataset's KeyFields.
  TDataSet* LookupDataSet() const { return fLookupDataSet; }
  void SetLookupDataSet(TDataSet* aDataSet);
  const std::u16string& KeyFields() const { return fKeyFields; }
  void SetKeyFields(std::u16string_view aValue) { fKeyFields = aValue; }
  const std::u16string& LookupKeyFields() const { return fLookupKeyFields; }
  void SetLookupKeyFields(std::u16string_view aValue) { fLookupKeyFields = aValue; }
  const std::u16string& LookupResultField() const { return fLookupResultField; }
  void SetLookupResultField(std::u16string_view aValue) { fLookupResultField = aValue; }

  // ---- Native buffer
  // Copies the value into aBuffer (DataSize bytes; nullptr asks only for
  // NULL); false when the field is NULL. While OnValidate runs, the value
  // being validated.
  bool GetData(void* aBuffer) const;
  // Hands the value to the dataset; nullptr makes the field NULL.
  void SetData(const void* aBuffer);
  virtual void Clear();
  // Runs OnValidate with aBuffer as the field's value.
  virtual void Validate(const void* aBuffer);
  // Called by the dataset when it binds (True) and unbinds its fields.
  virtual void Bind(bool aBinding);
  // Frees what the field keeps of the record being edited; called when an
  // edit ends.
  virtual void FreeBuffers() {}
  // Asks the controls to put the focus on the field.
  void FocusControl();

  // ---- Values (NULL reads as the empty text, 0, False or the empty array)
  virtual Variant GetAsVariant() const;
  // Null or Empty clear the field.
  virtual void SetAsVariant(const Variant& aValue);
  virtual std::u16string GetAsString() const;
  // The empty text clears a field that does not hold text.
  virtual void SetAsString(std::u16string_view aValue);
  virtual std::u16string GetAsWideString() const { return GetAsString(); }
  virtual void SetAsWideString(std::u16string_view aValue) { SetAsString(aValue); }
  // The text in the system code page.
  virtual std::string GetAsAnsiString() const;
  virtual void SetAsAnsiString(std::string_view aValue);
  virtual int32_t GetAsInteger() const;
  virtual void SetAsInteger(int32_t aValue);
  virtual int64_t GetAsLargeInt() const;
  virtual void SetAsLargeInt(int64_t aValue);
  virtual double GetAsFloat() const;
  virtual void SetAsFloat(double aValue);
  virtual Currency GetAsCurrency() const;
  virtual void SetAsCurrency(Currency aValue);
  virtual bool GetAsBoolean() const;
  virtual void SetAsBoolean(bool aValue);
  virtual TDateTime GetAsDateTime() const;
  virtual void SetAsDateTime(TDateTime aValue);
  virtual TBcd GetAsBCD() const;
  virtual void SetAsBCD(const TBcd& aValue);
  virtual std::vector<uint8_t> GetAsBytes() const;
  virtual void SetAsBytes(const std::vector<uint8_t>& aValue);

  // ---- Events
  const TFieldNotifyEvent& OnChange() const { return fOnChange; }
  void SetOnChange(TFieldNotifyEvent aEvent) { fOnChange = std::move(aEvent); }
  const TFieldNotifyEvent& OnValidate() const { return fOnValidate; }
  void SetOnValidate(TFieldNotifyEvent aEvent) { fOnValidate = std::move(aEvent); }
  // Fires OnChange; the dataset calls it after a value was set.
  virtual void Change();
  // Forgets a lookup dataset that is freed.
  void Notification(TComponent* aComponent, TOperation aOperation) override;

  // Sets FieldNo and Offset; the dataset calls it while binding. The place
  // of an in-place read goes with the old binding.
  void SetBinding(int32_t aFieldNo, int32_t aOffset)
  {
    fFieldNo = aFieldNo;
    fOffset = aOffset;
    fInPlaceRead = nullptr;
  }
  // The place reads take the value from (see TInPlaceRead); nullptr: reads
  // ask the dataset. Kept by the dataset, which sets it after binding.
  void SetInPlaceRead(const TInPlaceRead* aRead) { fInPlaceRead = aRead; }
  const TInPlaceRead* InPlaceRead() const { return fInPlaceRead; }

 protected:
  virtual int32_t GetDataSize() const { return 0; }
  void SetDataType(TFieldType aType) { fDataType = aType; }
  friend class TFieldDef;  // sets the type of the definition
  // Raises "Zugriff auf Feld '%s' als Typ %s nicht möglich".
  [[noreturn]] void AccessError(std::u16string_view aTypeName) const;
  // Raises the range error of the field for aValue outside aMin..aMax.
  [[noreturn]] void RangeError(std::u16string_view aValue, std::u16string_view aMin,
                               std::u16string_view aMax) const;
  // Clears the field for Null or Empty; false for other values.
  bool ClearIfEmpty(const Variant& aValue);
  // The dataset's inactive check (no dataset: nothing).
  void CheckInactive() const;
  // GetData and SetData taken in line by the typed getters and setters
  // (defined beside them): every field read of a scan, every field write
  // of a load.
  bool ReadData(void* aBuffer) const;
  void WriteData(const void* aBuffer);

 private:
  // The dataset's GetFieldData answered from the in-place read: 1 a value,
  // 0 NULL, -1 the dataset's state keeps the value elsewhere.
  int ReadInPlace(void* aBuffer) const;

  TDataSet* fDataSet = nullptr;
  const TInPlaceRead* fInPlaceRead = nullptr;
  TDataSet* fLookupDataSet = nullptr;
  std::u16string fFieldName;
  std::u16string fDisplayLabel;
  std::u16string fKeyFields;
  std::u16string fLookupKeyFields;
  std::u16string fLookupResultField;
  int32_t fFieldNo = 0;
  int32_t fOffset = 0;
  int32_t fSize = 0;
  TFieldKind fFieldKind = fkData;
  TProviderFlags fProviderFlags = pfInUpdate | pfInWhere;
  TFieldType fDataType = ftUnknown;
  bool fReadOnly = false;
  bool fRequired = false;
  bool fVisible = true;
  // The value being validated, readable through GetData while OnValidate
  // runs.
  const void* fValidating = nullptr;
  bool fIsValidating = false;
  TFieldNotifyEvent fOnChange;
  TFieldNotifyEvent fOnValidate;
};

// ---------------------------------------------------------------------------
// Text

class TStringField : public TField {
  QV_FIELD_CLASS(TStringField)
 public:
  // Size 20, Transliterate on.
  explicit TStringField(TComponent* aOwner);
  // A fixed-width field (ftFixedChar): values read without trailing blanks.
  bool FixedChar() const { return DataType() == ftFixedChar; }
  void SetFixedChar(bool aValue);
  // Whether the value passes through the dataset's Translate.
  bool Transliterate() const { return fTransliterate; }
  void SetTransliterate(bool aValue) { fTransliterate = aValue; }
  // The code page of the field's bytes: CP_ACP (the system code page)
  // unless the dataset binds the field to text stored in another page, whose
  // bytes it then holds unchanged (a UTF-8 column's field holds UTF-8).
  uint32_t CodePage() const { return fCodePage; }
  void SetCodePage(uint32_t aCodePage) { fCodePage = aCodePage; }
  void SetSize(int32_t aSize) override;

  Variant GetAsVariant() const override;
  void SetAsVariant(const Variant& aValue) override;
  std::u16string GetAsString() const override;
  // Cut to Size bytes at a whole character of the field's code page.
  void SetAsString(std::u16string_view aValue) override;
  // The text in the system code page.
  std::string GetAsAnsiString() const override;
  // Text in the system code page, cut to Size bytes.
  void SetAsAnsiString(std::string_view aValue) override;

 protected:
  int32_t GetDataSize() const override { return Size() + 1; }

 private:
  // Bytes in the field's code page, cut to Size bytes.
  void SetFieldBytes(std::string_view aValue);
  bool HoldsSystemPage() const;

  bool fTransliterate = true;
  uint32_t fCodePage = 0;
};

// ftGuid: the 38-character text form of a GUID.
class TGuidField : public TStringField {
  QV_FIELD_CLASS(TGuidField)
 public:
  explicit TGuidField(TComponent* aOwner);
  // The size stays 38.
  void SetSize(int32_t aSize) override;
};

class TWideStringField : public TField {
  QV_FIELD_CLASS(TWideStringField)
 public:
  explicit TWideStringField(TComponent* aOwner);
  void SetSize(int32_t aSize) override;

  Variant GetAsVariant() const override;
  void SetAsVariant(const Variant& aValue) override;
  std::u16string GetAsString() const override;
  // Cut to Size units.
  void SetAsString(std::u16string_view aValue) override;

 protected:
  int32_t GetDataSize() const override { return (Size() + 1) * 2; }
};

// ---------------------------------------------------------------------------
// Numbers

class TNumericField : public TField {
  QV_FIELD_CLASS(TNumericField)
 public:
  explicit TNumericField(TComponent* aOwner) : TField(aOwner) {}
};

// ftInteger; TSmallintField, TWordField, TLongWordField and TAutoIncField
// use the same class with their own width and range.
class TIntegerField : public TNumericField {
  QV_FIELD_CLASS(TIntegerField)
 public:
  explicit TIntegerField(TComponent* aOwner);

  int64_t MinValue() const { return fMinValue; }
  int64_t MaxValue() const { return fMaxValue; }
  // A range inside the type's own; 0 and 0 give the type's range.
  void SetRange(int64_t aMin, int64_t aMax);

  Variant GetAsVariant() const override;
  void SetAsVariant(const Variant& aValue) override;
  int32_t GetAsInteger() const override;
  int64_t GetAsLargeInt() const override;
  // Outside the range: the field's range error.
  void SetAsLargeInt(int64_t aValue) override;
  void SetAsInteger(int32_t aValue) override { SetAsLargeInt(aValue); }

 protected:
  int32_t GetDataSize() const override;
  // The type's own range.
  void TypeRange(int64_t& aMin, int64_t& aMax) const;

 private:
  int64_t fMinValue = 0;
  int64_t fMaxValue = 0;
};

class TSmallintField : public TIntegerField {
  QV_FIELD_CLASS(TSmallintField)
 public:
  explicit TSmallintField(TComponent* aOwner);
};

class TWordField : public TIntegerField {
  QV_FIELD_CLASS(TWordField)
 public:
  explicit TWordField(TComponent* aOwner);
};

// ftLongWord: unsigned 32-bit, read as its value (0 to 4294967295).
class TLongWordField : public TIntegerField {
  QV_FIELD_CLASS(TLongWordField)
 public:
  explicit TLongWordField(TComponent* aOwner);
};

// ftAutoInc: unsigned 32-bit, as the engine numbers its rows.
class TAutoIncField : public TIntegerField {
  QV_FIELD_CLASS(TAutoIncField)
 public:
  explicit TAutoIncField(TComponent* aOwner);
};

class TLargeintField : public TNumericField {
  QV_FIELD_CLASS(TLargeintField)
 public:
  explicit TLargeintField(TComponent* aOwner);

  Variant GetAsVariant() const override;
  void SetAsVariant(const Variant& aValue) override;
  int64_t GetAsLargeInt() const override;
  void SetAsLargeInt(int64_t aValue) override;

 protected:
  int32_t GetDataSize() const override { return 8; }
};

// ftFloat, and ftCurrency through TCurrencyField.
class TFloatField : public TNumericField {
  QV_FIELD_CLASS(TFloatField)
 public:
  explicit TFloatField(TComponent* aOwner);
  // Significant digits of the text form (15).
  int32_t Precision() const { return fPrecision; }
  void SetPrecision(int32_t aValue) { fPrecision = aValue; }
  bool IsCurrency() const { return fCurrency; }
  void SetCurrency(bool aValue) { fCurrency = aValue; }

  Variant GetAsVariant() const override;
  void SetAsVariant(const Variant& aValue) override;
  double GetAsFloat() const override;
  void SetAsFloat(double aValue) override;

 protected:
  int32_t GetDataSize() const override { return 8; }

 private:
  int32_t fPrecision = 15;
  bool fCurrency = false;
};

class TCurrencyField : public TFloatField {
  QV_FIELD_CLASS(TCurrencyField)
 public:
  explicit TCurrencyField(TComponent* aOwner);
};

// ftBCD: a decimal of Precision digits with Size places, held as a TBcd.
class TBCDField : public TNumericField {
  QV_FIELD_CLASS(TBCDField)
 public:
  explicit TBCDField(TComponent* aOwner);
  int32_t Precision() const { return fPrecision; }
  void SetPrecision(int32_t aValue) { fPrecision = aValue; }

  // Currency when the value fits, else the decimal itself.
  Variant GetAsVariant() const override;
  void SetAsVariant(const Variant& aValue) override;
  TBcd GetAsBCD() const override;
  void SetAsBCD(const TBcd& aValue) override;

 protected:
  int32_t GetDataSize() const override;

 private:
  int32_t fPrecision = 0;
};

class TBooleanField : public TField {
  QV_FIELD_CLASS(TBooleanField)
 public:
  explicit TBooleanField(TComponent* aOwner);

  Variant GetAsVariant() const override;
  void SetAsVariant(const Variant& aValue) override;
  bool GetAsBoolean() const override;
  void SetAsBoolean(bool aValue) override;

 protected:
  int32_t GetDataSize() const override { return 2; }
};

// ---------------------------------------------------------------------------
// Dates and times

// ftDateTime; TDateField and TTimeField keep their own buffer layouts.
class TDateTimeField : public TField {
  QV_FIELD_CLASS(TDateTimeField)
 public:
  explicit TDateTimeField(TComponent* aOwner);

  Variant GetAsVariant() const override;
  void SetAsVariant(const Variant& aValue) override;
  // DateTimeToStr, DateToStr or TimeToStr in the default format settings.
  std::u16string GetAsString() const override;
  TDateTime GetAsDateTime() const override;
  // A value outside the years 1..9999 raises EConvertError.
  void SetAsDateTime(TDateTime aValue) override;

 protected:
  int32_t GetDataSize() const override;
};

class TDateField : public TDateTimeField {
  QV_FIELD_CLASS(TDateField)
 public:
  explicit TDateField(TComponent* aOwner);
};

class TTimeField : public TDateTimeField {
  QV_FIELD_CLASS(TTimeField)
 public:
  explicit TTimeField(TComponent* aOwner);
};

// ---------------------------------------------------------------------------
// Bytes, variants, BLOBs

class TBytesField : public TField {
  QV_FIELD_CLASS(TBytesField)
 public:
  explicit TBytesField(TComponent* aOwner);

  // A byte array with the low bound 0.
  Variant GetAsVariant() const override;
  void SetAsVariant(const Variant& aValue) override;
  std::vector<uint8_t> GetAsBytes() const override;
  // Cut or zero-padded to Size bytes.
  void SetAsBytes(const std::vector<uint8_t>& aValue) override;

 protected:
  int32_t GetDataSize() const override { return Size(); }
};

// ftVariant: a field whose value a descendant supplies (the framework
// keeps no variant values in record buffers); the base reads as Null and
// refuses values.
class TVariantField : public TField {
  QV_FIELD_CLASS(TVariantField)
 public:
  explicit TVariantField(TComponent* aOwner);

  Variant GetAsVariant() const override;
  void SetAsVariant(const Variant& aValue) override;
};

// BLOB fields: the value is read and written through the dataset's BLOB
// streams (CreateBlobStream); Modified tells that a stream changed it.
class TBlobField : public TField {
  QV_FIELD_CLASS(TBlobField)
 public:
  explicit TBlobField(TComponent* aOwner);

  bool IsBlob() const override { return true; }
  TFieldType BlobType() const { return DataType(); }
  void SetBlobType(TFieldType aType);
  bool Modified() const { return fModified; }
  void SetModified(bool aValue) { fModified = aValue; }
  bool Transliterate() const { return fTransliterate; }
  void SetTransliterate(bool aValue) { fTransliterate = aValue; }
  // The BLOB's size in bytes (0 when NULL).
  int64_t BlobSize() const;

  void LoadFromStream(TStream* aStream);
  void SaveToStream(TStream* aStream) const;
  // Writes an empty BLOB.
  void Clear() override;

  // A byte array (a text for memo fields).
  Variant GetAsVariant() const override;
  void SetAsVariant(const Variant& aValue) override;
  // The bytes as text in the system code page.
  std::u16string GetAsString() const override;
  void SetAsString(std::u16string_view aValue) override;
  std::string GetAsAnsiString() const override;
  void SetAsAnsiString(std::string_view aValue) override;
  std::vector<uint8_t> GetAsBytes() const override;
  void SetAsBytes(const std::vector<uint8_t>& aValue) override;

 protected:
  // Every byte of the BLOB, or its bytes replaced.
  std::string ReadAll() const;
  void WriteAll(std::string_view aBytes);

 private:
  bool fModified = false;
  bool fTransliterate = false;
};

// ftMemo: text in the system code page; Transliterate on.
class TMemoField : public TBlobField {
  QV_FIELD_CLASS(TMemoField)
 public:
  explicit TMemoField(TComponent* aOwner);
  Variant GetAsVariant() const override;
};

// ftWideMemo: UTF-16 text.
class TWideMemoField : public TBlobField {
  QV_FIELD_CLASS(TWideMemoField)
 public:
  explicit TWideMemoField(TComponent* aOwner);
  Variant GetAsVariant() const override;
  std::u16string GetAsString() const override;
  void SetAsString(std::u16string_view aValue) override;
};

class TGraphicField : public TBlobField {
  QV_FIELD_CLASS(TGraphicField)
 public:
  explicit TGraphicField(TComponent* aOwner);
};

// ---------------------------------------------------------------------------
// Field list

// The fields of a dataset in their order; it does not own them (see the
// unit comment).
class TFields {
 public:
  explicit TFields(TDataSet* aDataSet) : fDataSet(aDataSet) {}
  TFields(const TFields&) = delete;
  TFields& operator=(const TFields&) = delete;

  int32_t Count() const { return static_cast<int32_t>(fList.size()); }
  // Raises "Feldindex außerhalb des gültigen Bereichs" outside 0..Count-1.
  TField* Fields(int32_t aIndex) const;
  TField* operator[](int32_t aIndex) const { return Fields(aIndex); }
  auto begin() const { return fList.begin(); }
  auto end() const { return fList.end(); }

  // By name, ignoring case; nullptr when absent.
  TField* FindField(std::u16string_view aName) const;
  // The same; raises "Feld '%s' nicht gefunden" for the dataset.
  TField* FieldByName(std::u16string_view aName) const;
  // By FieldNo; nullptr when absent.
  TField* FieldByNumber(int32_t aFieldNo) const;
  int32_t IndexOf(const TField* aField) const;

  void Add(TField* aField);
  void Remove(TField* aField);
  // Counts the changes of the list and of its fields' names: what a caller
  // found by name stays valid while the count is the same.
  uint64_t Generation() const { return fGeneration; }
  void NameChanged() { ++fGeneration; }

 private:
  TDataSet* fDataSet;
  std::vector<TField*> fList;
  uint64_t fGeneration = 0;
};

// The field class of a field type (nullptr for types without one).
const TFieldClass* DefaultFieldClass(TFieldType aType) noexcept;

}  // namespace quill::platform
