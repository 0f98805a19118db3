/*
 * Moves values between typed accessors and the records of a dataset. A reading accessor fetches
 * the field's native bytes by GetData or ReadData and decodes them by the data type; a writing one
 * encodes the value and hands the bytes to the dataset, where a null buffer stands for NULL. BLOB
 * fields go through streams of the dataset instead. An accessor that a class does not override
 * converts through the field's variant. A field and the TFields list of its dataset refer to each
 * other, so SetDataSet and the destructor keep both sides in step.
 */
#include "platform/DbFields.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/CodePages.h"
#include "platform/DateTime.h"
#include "platform/DbDataSet.h"
#include "platform/DbErrors.h"
#include "platform/Streams.h"
#include "platform/Variants.h"

namespace quill::platform {

// The second name is the direct base, in line with the C++ inheritance. A new field class needs
// its line here and, to be made by default for a data type, a case in DefaultFieldClass.
QV_IMPLEMENT_FIELD_CLASS(TField, TComponent)
QV_IMPLEMENT_FIELD_CLASS(TStringField, TField)
QV_IMPLEMENT_FIELD_CLASS(TGuidField, TStringField)
QV_IMPLEMENT_FIELD_CLASS(TWideStringField, TField)
QV_IMPLEMENT_FIELD_CLASS(TNumericField, TField)
QV_IMPLEMENT_FIELD_CLASS(TIntegerField, TNumericField)
QV_IMPLEMENT_FIELD_CLASS(TSmallintField, TIntegerField)
QV_IMPLEMENT_FIELD_CLASS(TWordField, TIntegerField)
QV_IMPLEMENT_FIELD_CLASS(TLongWordField, TIntegerField)
QV_IMPLEMENT_FIELD_CLASS(TAutoIncField, TIntegerField)
QV_IMPLEMENT_FIELD_CLASS(TLargeintField, TNumericField)
QV_IMPLEMENT_FIELD_CLASS(TFloatField, TNumericField)
QV_IMPLEMENT_FIELD_CLASS(TCurrencyField, TFloatField)
QV_IMPLEMENT_FIELD_CLASS(TBCDField, TNumericField)
QV_IMPLEMENT_FIELD_CLASS(TBooleanField, TField)
QV_IMPLEMENT_FIELD_CLASS(TDateTimeField, TField)
QV_IMPLEMENT_FIELD_CLASS(TDateField, TDateTimeField)
QV_IMPLEMENT_FIELD_CLASS(TTimeField, TDateTimeField)
QV_IMPLEMENT_FIELD_CLASS(TBytesField, TField)
QV_IMPLEMENT_FIELD_CLASS(TVariantField, TField)
QV_IMPLEMENT_FIELD_CLASS(TBlobField, TField)
QV_IMPLEMENT_FIELD_CLASS(TMemoField, TBlobField)
QV_IMPLEMENT_FIELD_CLASS(TWideMemoField, TBlobField)
QV_IMPLEMENT_FIELD_CLASS(TGraphicField, TBlobField)

namespace {

// Text that the largest string field can hold.
constexpr int32_t kMaxStringSize = 8192;

// Copies with memcpy because the byte pointer need not be aligned for T, and reading through a
// cast pointer would break the aliasing rules. At least sizeof(T) bytes must be readable.
template <class T>
T Load(const uint8_t* aBytes)
{
  T value;
  std::memcpy(&value, aBytes, sizeof(T));
  return value;
}

// Writes exactly sizeof(T) bytes, so the type of the argument decides the stored width; it has to
// match the type that the reading side passes to Load.
template <class T>
void Store(uint8_t* aBytes, T aValue)
{
  std::memcpy(aBytes, &aValue, sizeof(T));
}

}  // namespace

// ---------------------------------------------------------------------------
// TField

TField::TField(TComponent* aOwner) : TComponent(aOwner) {}

TField::~TField()
{
  // Goes to the list directly, past the CheckInactive of SetDataSet. Without the removal the
  // dataset's list would keep a pointer to a destroyed field.
  if (fDataSet)
    fDataSet->fFields->Remove(this);
  if (fLookupDataSet)
    RemoveFreeNotification(fLookupDataSet);
}

void TField::CheckInactive() const
{
  // A dataset that is being destroyed is not checked, so its fields can still be detached during
  // the teardown.
  if (fDataSet && !fDataSet->InState(csDestroying))
    fDataSet->CheckInactive();
}

void TField::SetDataSet(TDataSet* aDataSet)
{
  if (aDataSet == fDataSet)
    return;
  // The old dataset is checked here and the new one below, both before anything changes, so an
  // error leaves the field where it was.
  CheckInactive();
  if (aDataSet) {
    aDataSet->CheckInactive();
    // The field has not joined the new dataset yet, so a hit is a different field of the same
    // name. A field that has no name so far skips the test; SetFieldName makes it later.
    if (!fFieldName.empty() && aDataSet->FindField(fFieldName))
      DatabaseErrorFmt(SDuplicateFieldName, {fFieldName}, aDataSet);
  }
  if (fDataSet)
    fDataSet->fFields->Remove(this);
  // Switched between the two list calls, since Remove needs the old dataset and Add the new one.
  fDataSet = aDataSet;
  if (fDataSet)
    fDataSet->fFields->Add(this);
}

void TField::SetFieldName(std::u16string_view aName)
{
  if (fDataSet) {
    TField* other = fDataSet->FindField(aName);
    // Finding the field itself is no conflict, so a name can be set again or changed in case only.
    if (other && other != this)
      DatabaseErrorFmt(SDuplicateFieldName, {aName}, fDataSet);
  }
  fFieldName = aName;
  if (fDataSet)
    fDataSet->Fields().NameChanged();
}

std::u16string TField::DisplayName() const
{
  // The access and range errors name the field by this text, so the user sees the label when there
  // is one.
  return fDisplayLabel.empty() ? fFieldName : fDisplayLabel;
}

void TField::SetFieldKind(TFieldKind aKind)
{
  if (aKind == fFieldKind)
    return;
  CheckInactive();
  fFieldKind = aKind;
}

// Stores the size without a range test. TStringField and TWideStringField put theirs in front, and
// field constructors call this version by its qualified name to set a default.
void TField::SetSize(int32_t aSize)
{
  CheckInactive();
  fSize = aSize;
}

int32_t TField::Index() const
{
  return fDataSet ? fDataSet->fFields->IndexOf(this) : -1;
}

bool TField::IsIndexField() const
{
  return fDataSet && fDataSet->GetIsIndexField(this);
}

bool TField::CanModify() const
{
  if (!fDataSet || fFieldNo <= 0)
    return false;
  // While a search key is entered only index fields take input; the read-only flag and the
  // dataset's CanModify are not asked then.
  if (fDataSet->State() == dsSetKey)
    return IsIndexField();
  return !fReadOnly && fDataSet->CanModify();
}

bool TField::IsNull() const
{
  // A null buffer asks only whether there is a value; nothing is copied.
  return !GetData(nullptr);
}

void TField::SetLookupDataSet(TDataSet* aDataSet)
{
  if (fLookupDataSet == aDataSet)
    return;
  if (fLookupDataSet)
    RemoveFreeNotification(fLookupDataSet);
  fLookupDataSet = aDataSet;
  // Asks to be told when the lookup dataset is freed, so that Notification can drop the pointer
  // before it dangles.
  if (fLookupDataSet)
    FreeNotification(fLookupDataSet);
}

// Reads straight from the active record at the place given by fInPlaceRead. Answers 1 for a value,
// 0 for NULL and -1 when the dataset's state rules this way out, upon which the caller turns to
// GetFieldData. Needs fDataSet and fInPlaceRead to be set; GetData and ReadData see to both.
[[gnu::always_inline]] inline int TField::ReadInPlace(void* aBuffer) const
{
  const TDataSetState state = fDataSet->State();
  static_assert(dsEdit == dsBrowse + 1 && dsInsert == dsBrowse + 2);
  // One unsigned comparison covers three states: less dsBrowse, they give 0, 1 and 2, while a
  // state below dsBrowse wraps round to a large number and fails as well. The static_assert holds
  // the order of the states that this relies on.
  if (static_cast<unsigned>(state - dsBrowse) > dsInsert - dsBrowse)
    return -1;
  // Browsing an empty dataset there is no record to read, so the field is NULL. When a record is
  // being inserted into an empty dataset the active buffer does count, hence the test of the
  // state.
  const uint8_t* record = state == dsBrowse && fDataSet->IsEmpty() ? nullptr : fDataSet->ActiveBuffer();
  const TInPlaceRead& place = *fInPlaceRead;
  // The NULL mark is a bit in the record itself; when it is set the value bytes are not looked at.
  if (!record || (record[place.NullAt] & place.NullMask))
    return 0;
  if (aBuffer)
    ReadInPlaceValue(place, record, aBuffer);
  return 1;
}

bool TField::GetData(void* aBuffer) const
{
  if (!fDataSet)
    DatabaseError(SNoDataSet, this);
  // While OnValidate runs, the field shows the value under test instead of the stored one, so the
  // handler can read it by the usual accessors. A null fValidating means that NULL is about to be
  // written. The caller's buffer must hold DataSize() bytes.
  if (fIsValidating) {
    if (fValidating && aBuffer)
      std::memcpy(aBuffer, fValidating, static_cast<size_t>(DataSize()));
    return fValidating != nullptr;
  }
  // A negative answer means only that the direct way does not apply, not that the field is NULL.
  if (fInPlaceRead)
    if (const int read = ReadInPlace(aBuffer); read >= 0)
      return read != 0;
  return fDataSet->GetFieldData(this, aBuffer);
}

// GetData's and SetData's common case (a bound field, no OnValidate
// running) without their call.
[[gnu::always_inline]] inline bool TField::ReadData(void* aBuffer) const
{
  if (fDataSet && !fIsValidating) [[likely]] {
    if (fInPlaceRead)
      if (const int read = ReadInPlace(aBuffer); read >= 0)
        return read != 0;
    return fDataSet->GetFieldData(this, aBuffer);
  }
  // Left for GetData are the two rare cases: the error for a missing dataset and the value under
  // test during OnValidate.
  return GetData(aBuffer);
}

[[gnu::always_inline]] inline void TField::WriteData(const void* aBuffer)
{
  // Without a dataset the call goes to SetData, which raises SNoDataSet.
  if (fDataSet) [[likely]]
    fDataSet->SetFieldData(this, aBuffer);
  else
    SetData(aBuffer);
}

void TField::SetData(const void* aBuffer)
{
  if (!fDataSet)
    DatabaseError(SNoDataSet, this);
  fDataSet->SetFieldData(this, aBuffer);
}

void TField::Clear()
{
  SetData(nullptr);
}

void TField::Validate(const void* aBuffer)
{
  if (!fOnValidate)
    return;
  // Resets both members even when the handler raises to reject the value. If fIsValidating stayed
  // set, later reads would still go to the caller's buffer, which may be gone by then.
  struct TGuard {
    TField& Field;
    ~TGuard()
    {
      Field.fIsValidating = false;
      Field.fValidating = nullptr;
    }
  } guard{*this};
  fValidating = aBuffer;
  fIsValidating = true;
  fOnValidate(this);
}

void TField::Bind(bool aBinding)
{
  // Only lookup fields are checked, and only when binding, not when unbinding. Such a field needs
  // the lookup dataset, the key fields on both sides and the result field; one of them missing is
  // enough for the error.
  if (aBinding && fFieldKind == fkLookup &&
      (!fLookupDataSet || fKeyFields.empty() || fLookupKeyFields.empty() || fLookupResultField.empty()))
    DatabaseErrorFmt(SLookupInfoError, {DisplayName()}, fDataSet);
}

void TField::FocusControl()
{
  // The field travels as the event's integer argument, so a receiver has to cast it back to
  // TField*.
  if (fDataSet && fDataSet->Active())
    fDataSet->DataEvent(deFocusControl, reinterpret_cast<intptr_t>(this));
}

bool TField::ClearIfEmpty(const Variant& aValue)
{
  // Null and Empty variants are treated alike: both clear the field. The answer true tells the
  // calling setter that nothing is left to convert.
  if (!aValue.IsNull() && !aValue.IsEmpty())
    return false;
  Clear();
  return true;
}

void TField::Notification(TComponent* aComponent, TOperation aOperation)
{
  TComponent::Notification(aComponent, aOperation);
  // The lookup dataset is going away; with the pointer cleared, neither the destructor nor
  // SetLookupDataSet calls RemoveFreeNotification on it afterwards.
  if (aOperation == opRemove && aComponent == fLookupDataSet)
    fLookupDataSet = nullptr;
}

void TField::Change()
{
  if (fOnChange)
    fOnChange(this);
}

void TField::AccessError(std::u16string_view aTypeName) const
{
  // Raised without a component, so no prefix is put in front and the text names the field alone.
  DatabaseErrorFmt(SFieldAccessError, {DisplayName(), aTypeName});
}

void TField::RangeError(std::u16string_view aValue, std::u16string_view aMin, std::u16string_view aMax) const
{
  // The arguments follow the order of SFieldRangeError: value, field, minimum, maximum.
  DatabaseErrorFmt(SFieldRangeError, {aValue, DisplayName(), aMin, aMax});
}

// The base's accessors go through the field's variant by the conversion
// rules of the variants; NULL reads as the kind's empty value.

Variant TField::GetAsVariant() const
{
  // The base's reading accessors end here, so a class that overrides neither its variant nor the
  // typed accessor raises instead of answering an invented value.
  AccessError(u"Variant");
}

void TField::SetAsVariant(const Variant&)
{
  AccessError(u"Variant");
}

std::u16string TField::GetAsString() const
{
  Variant v = GetAsVariant();
  return v.IsNull() || v.IsEmpty() ? std::u16string() : v.AsString();
}

void TField::SetAsString(std::u16string_view aValue)
{
  // Empty text becomes NULL here. TStringField and TWideStringField override this and pass empty
  // text on as a value.
  if (aValue.empty())
    Clear();
  else
    SetAsVariant(Variant(aValue));
}

std::string TField::GetAsAnsiString() const
{
  std::string text;
  WideToMultiByte(CP_ACP, GetAsString(), text);
  return text;
}

void TField::SetAsAnsiString(std::string_view aValue)
{
  std::u16string text;
  MultiByteToWide(CP_ACP, aValue, text);
  SetAsString(text);
}

int32_t TField::GetAsInteger() const
{
  Variant v = GetAsVariant();
  return v.IsNull() || v.IsEmpty() ? 0 : v.AsInteger();
}

void TField::SetAsInteger(int32_t aValue)
{
  SetAsVariant(Variant(aValue));
}

int64_t TField::GetAsLargeInt() const
{
  Variant v = GetAsVariant();
  return v.IsNull() || v.IsEmpty() ? 0 : v.AsInt64();
}

void TField::SetAsLargeInt(int64_t aValue)
{
  SetAsVariant(Variant(aValue));
}

double TField::GetAsFloat() const
{
  Variant v = GetAsVariant();
  return v.IsNull() || v.IsEmpty() ? 0.0 : v.AsDouble();
}

void TField::SetAsFloat(double aValue)
{
  SetAsVariant(Variant(aValue));
}

Currency TField::GetAsCurrency() const
{
  Variant v = GetAsVariant();
  return v.IsNull() || v.IsEmpty() ? Currency() : v.AsCurrency();
}

void TField::SetAsCurrency(Currency aValue)
{
  SetAsVariant(Variant(aValue));
}

bool TField::GetAsBoolean() const
{
  Variant v = GetAsVariant();
  return !v.IsNull() && !v.IsEmpty() && v.AsBoolean();
}

void TField::SetAsBoolean(bool aValue)
{
  SetAsVariant(Variant(aValue));
}

TDateTime TField::GetAsDateTime() const
{
  Variant v = GetAsVariant();
  return v.IsNull() || v.IsEmpty() ? 0.0 : v.AsDateTime();
}

void TField::SetAsDateTime(TDateTime aValue)
{
  // Built with FromDate so that the variant carries a date and not a bare number.
  SetAsVariant(Variant::FromDate(aValue));
}

TBcd TField::GetAsBCD() const
{
  Variant v = GetAsVariant();
  TBcd zero;
  TryIntToBcd(0, zero);
  return v.IsNull() || v.IsEmpty() ? zero : v.AsBcd();
}

void TField::SetAsBCD(const TBcd& aValue)
{
  SetAsVariant(Variant(aValue));
}

std::vector<uint8_t> TField::GetAsBytes() const
{
  Variant v = GetAsVariant();
  if (v.IsNull() || v.IsEmpty())
    return {};
  // Other kinds of variant are converted to a byte array first; NULL has already left with an
  // empty vector.
  return VarAsType(v, varByteArray).AsBytes();
}

void TField::SetAsBytes(const std::vector<uint8_t>& aValue)
{
  SetAsVariant(Variant::FromBytes(aValue, 0));
}

// ---------------------------------------------------------------------------
// Text fields

TStringField::TStringField(TComponent* aOwner) : TField(aOwner)
{
  SetDataType(ftString);
  // The qualified call sets the default size without the range test of this class.
  TField::SetSize(20);
}

void TStringField::SetFixedChar(bool aValue)
{
  // The choice is kept as the data type, ftFixedChar or ftString, hence the check that the dataset
  // is inactive.
  CheckInactive();
  SetDataType(aValue ? ftFixedChar : ftString);
}

void TStringField::SetSize(int32_t aSize)
{
  // Sizes from 1 to 8192 are accepted, which also bounds the buffers that reading and writing set
  // up.
  if (aSize < 1 || aSize > kMaxStringSize)
    DatabaseError(SInvalidFieldSize, DataSet());
  TField::SetSize(aSize);
}

namespace {

// The bytes of a text field's value, read for conversion: on the stack for
// the usual sizes (a scan reads every text field of every row), zeroed.
class TFieldTextBuffer {
 public:
  explicit TFieldTextBuffer(size_t aSize)
  {
    // Up to 512 bytes stay in the object, and only the part in use is cleared, not the whole
    // array.
    if (aSize > sizeof(fLocal)) {
      fHeap = std::make_unique<char[]>(aSize);
      fData = fHeap.get();
    } else {
      std::memset(fLocal, 0, aSize);
      fData = fLocal;
    }
    fSize = aSize;
  }
  char* Data() { return fData; }
  size_t Size() const { return fSize; }

 private:
  char fLocal[512];
  std::unique_ptr<char[]> fHeap;  // value-initialised: zeroed
  // May point into this same object, so a moved buffer would still refer to the old one's bytes;
  // hand it on by reference.
  char* fData = nullptr;
  size_t fSize = 0;
};

// aField's text in its code page (the bytes the field holds, through the
// dataset's Translate), viewed in aBuffer; empty for NULL.
std::string_view ReadFieldText(const TStringField& aField, TFieldTextBuffer& aBuffer)
{
  char* data = aBuffer.Data();
  if (!aField.GetData(data))
    return {};
  // Ends the text even if the dataset filled the buffer to the brim. As the last byte is
  // overwritten, callers make the buffer one byte larger than DataSize().
  data[aBuffer.Size() - 1] = '\0';
  std::string_view text;
  int32_t length = -1;
  // Source and target are the same bytes, so the conversion happens in place. The last argument
  // gives the direction: false on reading, true on writing in SetFieldBytes.
  if (aField.Transliterate() && aField.DataSet())
    length = aField.DataSet()->Translate(data, data, false);
  // The length Translate answers saves counting again, where it is one.
  if (length >= 0 && static_cast<size_t>(length) < aBuffer.Size() && data[length] == '\0')
    text = std::string_view(data, static_cast<size_t>(length));
  else
    text = std::string_view(data);
  // Trailing blanks of a fixed-length field do not count as part of its value: "AB   " reads as
  // "AB", and blanks alone as empty text, which is still not NULL.
  if (aField.FixedChar()) {
    size_t end = text.find_last_not_of(' ');
    text = text.substr(0, end == std::string_view::npos ? 0 : end + 1);
  }
  return text;
}

}  // namespace

bool TStringField::HoldsSystemPage() const
{
  // CP_ACP is only an alias of the system's code page, so the field may name that page in either
  // form. In both cases narrow text needs no conversion.
  return fCodePage == CP_ACP || fCodePage == GetACP();
}

std::string TStringField::GetAsAnsiString() const
{
  TFieldTextBuffer buffer(static_cast<size_t>(DataSize()) + 1);
  if (HoldsSystemPage())
    return std::string(ReadFieldText(*this, buffer));
  std::u16string wide;
  MultiByteToWide(fCodePage, ReadFieldText(*this, buffer), wide);
  std::string text;
  WideToMultiByte(CP_ACP, wide, text);
  return text;
}

void TStringField::SetAsAnsiString(std::string_view aValue)
{
  if (HoldsSystemPage()) {
    SetFieldBytes(aValue);
    return;
  }
  std::u16string wide;
  MultiByteToWide(CP_ACP, aValue, wide);
  // Goes on through SetAsString, which converts to the field's code page and cuts overlong text at
  // a whole character.
  SetAsString(wide);
}

void TStringField::SetFieldBytes(std::string_view aValue)
{
  // Zeroed, on the stack for every field size but the largest.
  TFieldTextBuffer buffer(static_cast<size_t>(DataSize()) + 1);
  // Surplus bytes are dropped without an error: with a size of 20, a text of 25 bytes keeps its
  // first 20. The zeros left in the buffer end the text.
  size_t count = std::min(aValue.size(), static_cast<size_t>(Size()));
  char* data = buffer.Data();
  std::memcpy(data, aValue.data(), count);
  TDataSet* dataSet = DataSet();
  if (!dataSet) {
    // There is no dataset here, so SetData raises SNoDataSet and nothing is stored.
    SetData(data);
    return;
  }
  // The text's length goes with it: Translate answers it, where it is one.
  int32_t length = -1;
  if (fTransliterate)
    length = dataSet->Translate(data, data, true);
  // Translate's answer is taken only if it lies inside the buffer with a zero byte at that place.
  // Otherwise the bytes are counted, and strnlen keeps the count within the buffer.
  if (length < 0 || static_cast<size_t>(length) >= buffer.Size() || data[length] != '\0')
    length = static_cast<int32_t>(::strnlen(data, buffer.Size()));
  dataSet->SetFieldText(this, data, static_cast<size_t>(length));
}

std::u16string TStringField::GetAsString() const
{
  // Straight from the field's bytes to UTF-16, without a narrow copy.
  TFieldTextBuffer buffer(static_cast<size_t>(DataSize()) + 1);
  std::u16string text;
  MultiByteToWide(fCodePage, ReadFieldText(*this, buffer), text);
  return text;
}

void TStringField::SetAsString(std::u16string_view aValue)
{
  // Cut to the size at a whole character of the field's code page: every
  // character takes at least one byte, so no more than twice Size units
  // (surrogate pairs) can fit.
  const size_t size = static_cast<size_t>(Size());
  std::string bytes;
  // In a single-byte page each byte is a character of its own, so the bytes can be cut after the
  // conversion without splitting one.
  if (IsSingleByteCodePage(fCodePage)) {
    WideToMultiByte(fCodePage, aValue, bytes);
    bytes.resize(std::min(bytes.size(), size));
    SetFieldBytes(bytes);
    return;
  }
  size_t units = std::min(aValue.size(), 2 * size);
  // Converts ever shorter beginnings of the text until the bytes fit. With a size of 5 and four
  // characters of two bytes each, the tries give 8, 6 and 4 bytes, so two characters are stored.
  // At zero units the loop ends in any case.
  for (;;) {
    WideToMultiByte(fCodePage, aValue.substr(0, units), bytes);
    if (bytes.size() <= size || units == 0)
      break;
    --units;
    // If the first unit left out is the second half of a surrogate pair, the first half would now
    // stand alone at the end, so it goes too.
    if (units > 0 && (aValue[units] & 0xFC00) == 0xDC00)
      --units;
  }
  SetFieldBytes(bytes);
}

Variant TStringField::GetAsVariant() const
{
  // Asked before the text is read, because GetAsString answers empty text for NULL and for an
  // empty value alike.
  if (IsNull())
    return Variant::Null();
  return Variant(GetAsString());
}

void TStringField::SetAsVariant(const Variant& aValue)
{
  if (!ClearIfEmpty(aValue))
    SetAsString(aValue.AsString());
}

TGuidField::TGuidField(TComponent* aOwner) : TStringField(aOwner)
{
  SetDataType(ftGuid);
  TField::SetSize(38);
}

void TGuidField::SetSize(int32_t)
{
  // The requested size is ignored and stays at 38. TField::SetSize still runs, so the call is
  // refused on an active dataset as for other fields.
  TField::SetSize(38);
}

TWideStringField::TWideStringField(TComponent* aOwner) : TField(aOwner)
{
  SetDataType(ftWideString);
  TField::SetSize(20);
}

void TWideStringField::SetSize(int32_t aSize)
{
  if (aSize < 1 || aSize > kMaxStringSize)
    DatabaseError(SInvalidFieldSize, DataSet());
  TField::SetSize(aSize);
}

std::u16string TWideStringField::GetAsString() const
{
  // Two units more than the size: one for the terminating zero, and a last one that is cleared
  // after the read, so that the text ends inside the buffer whatever was copied. The result stops
  // at the first zero unit.
  std::vector<char16_t> buffer(static_cast<size_t>(Size()) + 2, u'\0');
  if (!GetData(buffer.data()))
    return {};
  buffer.back() = u'\0';
  return std::u16string(buffer.data());
}

void TWideStringField::SetAsString(std::u16string_view aValue)
{
  std::vector<char16_t> buffer(static_cast<size_t>(Size()) + 1, u'\0');
  size_t count = std::min(aValue.size(), static_cast<size_t>(Size()));
  // Only a cut can split a pair, so text that fits is left alone. With a size of 5 and a longer
  // text whose fifth unit is a first half, four units are stored.
  if (count > 0 && count < aValue.size() && (aValue[count - 1] & 0xFC00) == 0xD800)
    --count;  // never half a surrogate pair
  std::copy_n(aValue.data(), count, buffer.data());
  WriteData(buffer.data());
}

Variant TWideStringField::GetAsVariant() const
{
  if (IsNull())
    return Variant::Null();
  return Variant(GetAsString());
}

void TWideStringField::SetAsVariant(const Variant& aValue)
{
  if (!ClearIfEmpty(aValue))
    SetAsString(aValue.AsString());
}

// ---------------------------------------------------------------------------
// Integers

TIntegerField::TIntegerField(TComponent* aOwner) : TNumericField(aOwner)
{
  SetDataType(ftInteger);
}

TSmallintField::TSmallintField(TComponent* aOwner) : TIntegerField(aOwner)
{
  SetDataType(ftSmallint);
}

TWordField::TWordField(TComponent* aOwner) : TIntegerField(aOwner)
{
  SetDataType(ftWord);
}

TLongWordField::TLongWordField(TComponent* aOwner) : TIntegerField(aOwner)
{
  SetDataType(ftLongWord);
}

TAutoIncField::TAutoIncField(TComponent* aOwner) : TIntegerField(aOwner)
{
  SetDataType(ftAutoInc);
}

int32_t TIntegerField::GetDataSize() const
{
  // Follows the data type, not the class. The accessors' buffers of four bytes cover both widths.
  return DataType() == ftSmallint || DataType() == ftWord ? 2 : 4;
}

// The limits of the stored form, in 64 bits so that signed and unsigned types share one
// comparison: ftWord runs from 0 to 65535, ftLongWord and ftAutoInc from 0 to 4294967295.
void TIntegerField::TypeRange(int64_t& aMin, int64_t& aMax) const
{
  switch (DataType()) {
    case ftSmallint:
      aMin = INT16_MIN;
      aMax = INT16_MAX;
      break;
    case ftWord:
      aMin = 0;
      aMax = UINT16_MAX;
      break;
    case ftLongWord:
    case ftAutoInc:
      aMin = 0;
      aMax = UINT32_MAX;
      break;
    default:
      aMin = INT32_MIN;
      aMax = INT32_MAX;
      break;
  }
}

void TIntegerField::SetRange(int64_t aMin, int64_t aMax)
{
  // Both bounds at 0 mean that no range is set, so a range of 0 to 0 cannot be expressed. The
  // bounds are not checked here; SetAsLargeInt combines them with the limits of the type.
  fMinValue = aMin;
  fMaxValue = aMax;
}

int64_t TIntegerField::GetAsLargeInt() const
{
  uint8_t bytes[4] = {};
  if (!ReadData(bytes))
    return 0;
  // The type loaded decides about the sign: the bytes FF FF are -1 for ftSmallint but 65535 for
  // ftWord.
  switch (DataType()) {
    case ftSmallint:
      return Load<int16_t>(bytes);
    case ftWord:
      return Load<uint16_t>(bytes);
    case ftLongWord:
    case ftAutoInc:
      return Load<uint32_t>(bytes);
    default:
      return Load<int32_t>(bytes);
  }
}

int32_t TIntegerField::GetAsInteger() const
{
  // Keeps the low 32 bits: an ftLongWord value of 4294967295 comes out as -1. Values above
  // 2147483647 need GetAsLargeInt.
  return static_cast<int32_t>(GetAsLargeInt());
}

void TIntegerField::SetAsLargeInt(int64_t aValue)
{
  int64_t min = 0, max = 0;
  TypeRange(min, max);
  // The field's own range can narrow the limits of the type but never widen them: ftSmallint with
  // a range of 0 to 100000 accepts 0 to 32767. The error text shows the limits that result.
  if (fMinValue != 0 || fMaxValue != 0) {
    min = std::max(min, fMinValue);
    max = std::min(max, fMaxValue);
  }
  if (aValue < min || aValue > max)
    RangeError(IntToStr(aValue), IntToStr(min), IntToStr(max));
  uint8_t bytes[4] = {};
  // The unsigned casts keep the low bits, so one store serves signed and unsigned types: -2 is
  // stored as 65534 in two bytes, and Load<int16_t> makes it -2 again. The range test above
  // ensures that no bits of the value are lost.
  if (GetDataSize() == 2)
    Store(bytes, static_cast<uint16_t>(aValue));
  else
    Store(bytes, static_cast<uint32_t>(aValue));
  WriteData(bytes);
}

Variant TIntegerField::GetAsVariant() const
{
  if (IsNull())
    return Variant::Null();
  int64_t value = GetAsLargeInt();
  // The variant's kind follows the field's type. The casts lose nothing, as GetAsLargeInt loaded
  // the value at this same width.
  switch (DataType()) {
    case ftSmallint:
      return Variant::FromSmallInt(static_cast<int16_t>(value));
    case ftWord:
      return Variant::FromWord(static_cast<uint16_t>(value));
    case ftLongWord:
      return Variant::FromLongWord(static_cast<uint32_t>(value));
    case ftAutoInc:
      // An Integer as the other integer fields give, while it holds the
      // value.
      return value <= INT32_MAX ? Variant(static_cast<int32_t>(value))
                                : Variant::FromLongWord(static_cast<uint32_t>(value));
    default:
      return Variant(static_cast<int32_t>(value));
  }
}

void TIntegerField::SetAsVariant(const Variant& aValue)
{
  if (!ClearIfEmpty(aValue))
    SetAsLargeInt(aValue.AsInt64());
}

TLargeintField::TLargeintField(TComponent* aOwner) : TNumericField(aOwner)
{
  SetDataType(ftLargeint);
}

int64_t TLargeintField::GetAsLargeInt() const
{
  uint8_t bytes[8] = {};
  return ReadData(bytes) ? Load<int64_t>(bytes) : 0;
}

void TLargeintField::SetAsLargeInt(int64_t aValue)
{
  // No range test is needed, since every int64_t fits the eight bytes; the parameter itself serves
  // as the buffer.
  WriteData(&aValue);
}

Variant TLargeintField::GetAsVariant() const
{
  if (IsNull())
    return Variant::Null();
  return Variant(GetAsLargeInt());
}

void TLargeintField::SetAsVariant(const Variant& aValue)
{
  if (!ClearIfEmpty(aValue))
    SetAsLargeInt(aValue.AsInt64());
}

// ---------------------------------------------------------------------------
// Floats, currency and BCD

TFloatField::TFloatField(TComponent* aOwner) : TNumericField(aOwner)
{
  SetDataType(ftFloat);
}

TCurrencyField::TCurrencyField(TComponent* aOwner) : TFloatField(aOwner)
{
  // The base class's accessors work on a double; this constructor changes the data type and turns
  // the currency setting on.
  SetDataType(ftCurrency);
  SetCurrency(true);
}

double TFloatField::GetAsFloat() const
{
  uint8_t bytes[8] = {};
  return ReadData(bytes) ? Load<double>(bytes) : 0.0;
}

void TFloatField::SetAsFloat(double aValue)
{
  WriteData(&aValue);
}

Variant TFloatField::GetAsVariant() const
{
  if (IsNull())
    return Variant::Null();
  return Variant(GetAsFloat());
}

void TFloatField::SetAsVariant(const Variant& aValue)
{
  if (!ClearIfEmpty(aValue))
    SetAsFloat(aValue.AsDouble());
}

TBCDField::TBCDField(TComponent* aOwner) : TNumericField(aOwner)
{
  SetDataType(ftBCD);
  // For BCD the size counts decimal places, not bytes.
  TField::SetSize(4);
}

int32_t TBCDField::GetDataSize() const
{
  // The same for every field, whatever its size and precision.
  return SizeOfTBcd;
}

TBcd TBCDField::GetAsBCD() const
{
  uint8_t bytes[SizeOfTBcd] = {};
  // For NULL the base version finds a Null variant and answers a BCD zero.
  if (!ReadData(bytes))
    return TField::GetAsBCD();
  return BytesToBcd(bytes, SizeOfTBcd);
}

void TBCDField::SetAsBCD(const TBcd& aValue)
{
  // Tested before the conversion to bytes, so an invalid value raises and the stored one stays.
  if (!BcdIsValid(aValue))
    DatabaseErrorFmt(SFieldValueError, {DisplayName()}, DataSet());
  uint8_t bytes[SizeOfTBcd];
  BcdToBytes(aValue, bytes);
  WriteData(bytes);
}

Variant TBCDField::GetAsVariant() const
{
  if (IsNull())
    return Variant::Null();
  TBcd value = GetAsBCD();
  Currency currency;
  // A value that does not convert to Currency is given as BCD, so the variant's kind can differ
  // from record to record of one field.
  if (TryBcdToCurr(value, currency))
    return Variant(currency);
  return Variant(value);
}

void TBCDField::SetAsVariant(const Variant& aValue)
{
  if (!ClearIfEmpty(aValue))
    SetAsBCD(aValue.AsBcd());
}

// ---------------------------------------------------------------------------
// Boolean

TBooleanField::TBooleanField(TComponent* aOwner) : TField(aOwner)
{
  SetDataType(ftBoolean);
}

bool TBooleanField::GetAsBoolean() const
{
  uint8_t bytes[2] = {};
  // The value takes two bytes, and anything but 0 counts as true, not just the -1 that
  // SetAsBoolean writes. NULL reads as false.
  return ReadData(bytes) && Load<int16_t>(bytes) != 0;
}

void TBooleanField::SetAsBoolean(bool aValue)
{
  // True sets all sixteen bits, so the stored bytes are FF FF.
  int16_t value = aValue ? -1 : 0;
  WriteData(&value);
}

Variant TBooleanField::GetAsVariant() const
{
  if (IsNull())
    return Variant::Null();
  return Variant(GetAsBoolean());
}

void TBooleanField::SetAsVariant(const Variant& aValue)
{
  if (!ClearIfEmpty(aValue))
    SetAsBoolean(aValue.AsBoolean());
}

// ---------------------------------------------------------------------------
// Dates and times

TDateTimeField::TDateTimeField(TComponent* aOwner) : TField(aOwner)
{
  SetDataType(ftDateTime);
}

TDateField::TDateField(TComponent* aOwner) : TDateTimeField(aOwner)
{
  SetDataType(ftDate);
}

TTimeField::TTimeField(TComponent* aOwner) : TDateTimeField(aOwner)
{
  SetDataType(ftTime);
}

int32_t TDateTimeField::GetDataSize() const
{
  // Dates and times are four-byte integers, the combined form is an eight-byte double.
  return DataType() == ftDateTime ? 8 : 4;
}

TDateTime TDateTimeField::GetAsDateTime() const
{
  uint8_t bytes[8] = {};
  if (!ReadData(bytes))
    return 0.0;
  switch (DataType()) {
    // The stored day count begins DateDelta days before day 0 of TDateTime: a stored DateDelta + 1
    // gives 1.0.
    case ftDate:
      return static_cast<double>(Load<int32_t>(bytes)) - DateDelta;
    // Stored are milliseconds since midnight, which become a fraction of a day: 43200000 gives
    // 0.5, noon.
    case ftTime:
      return static_cast<double>(Load<int32_t>(bytes)) / MSecsPerDay;
    // The combined form is one count of milliseconds in a double, which is split into day and time
    // of day first.
    default:
      return TimeStampToDateTime(MSecsToTimeStamp(Load<double>(bytes)));
  }
}

void TDateTimeField::SetAsDateTime(TDateTime aValue)
{
  TTimeStamp stamp = DateTimeToTimeStamp(aValue);
  uint8_t bytes[8] = {};
  // Only the part that the type holds is kept: ftDate drops the time of day, ftTime the date. Each
  // case must store the form that GetAsDateTime loads for the same type.
  switch (DataType()) {
    case ftDate:
      Store(bytes, stamp.Date);
      break;
    case ftTime:
      Store(bytes, stamp.Time);
      break;
    default:
      Store(bytes, TimeStampToMSecs(stamp));
      break;
  }
  WriteData(bytes);
}

std::u16string TDateTimeField::GetAsString() const
{
  // Without this test a NULL would read as 0.0 and appear as a real date or time.
  if (IsNull())
    return {};
  TDateTime value = GetAsDateTime();
  switch (DataType()) {
    case ftDate:
      return DateToStr(value, DefaultFormatSettings());
    case ftTime:
      return TimeToStr(value, DefaultFormatSettings());
    default:
      return DateTimeToStr(value, DefaultFormatSettings());
  }
}

Variant TDateTimeField::GetAsVariant() const
{
  if (IsNull())
    return Variant::Null();
  return Variant::FromDate(GetAsDateTime());
}

void TDateTimeField::SetAsVariant(const Variant& aValue)
{
  if (!ClearIfEmpty(aValue))
    SetAsDateTime(aValue.AsDateTime());
}

// ---------------------------------------------------------------------------
// Bytes and variants

TBytesField::TBytesField(TComponent* aOwner) : TField(aOwner)
{
  SetDataType(ftBytes);
  TField::SetSize(16);
}

std::vector<uint8_t> TBytesField::GetAsBytes() const
{
  // A negative size counts as 0; cast as it is, it would ask for an enormous vector.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max(Size(), 0)));
  if (!GetData(bytes.data()))
    return {};
  return bytes;
}

void TBytesField::SetAsBytes(const std::vector<uint8_t>& aValue)
{
  std::vector<uint8_t> bytes(aValue);
  // Exactly Size bytes are written, longer values being cut and shorter ones filled with zeros.
  // With the default size of 16, a value of 3 bytes is stored with 13 zeros behind it and reads
  // back as 16 bytes.
  bytes.resize(static_cast<size_t>(std::max(Size(), 0)), 0);
  WriteData(bytes.data());
}

Variant TBytesField::GetAsVariant() const
{
  if (IsNull())
    return Variant::Null();
  return Variant::FromBytes(GetAsBytes(), 0);
}

void TBytesField::SetAsVariant(const Variant& aValue)
{
  if (!ClearIfEmpty(aValue))
    SetAsBytes(VarAsType(aValue, varByteArray).AsBytes());
}

TVariantField::TVariantField(TComponent* aOwner) : TField(aOwner)
{
  SetDataType(ftVariant);
}

Variant TVariantField::GetAsVariant() const
{
  return Variant::Null();
}

void TVariantField::SetAsVariant(const Variant&)
{
  AccessError(u"Variant");
}

// ---------------------------------------------------------------------------
// BLOB fields

TBlobField::TBlobField(TComponent* aOwner) : TField(aOwner)
{
  SetDataType(ftBlob);
}

void TBlobField::SetBlobType(TFieldType aType)
{
  CheckInactive();
  SetDataType(aType);
}

std::string TBlobField::ReadAll() const
{
  if (!DataSet())
    DatabaseError(SNoDataSet, this);
  // The deleter frees the stream on every way out, also when a read raises. CreateBlobStream wants
  // a field that is not const, hence the cast.
  std::unique_ptr<TStream, void (*)(TStream*)> stream(DataSet()->CreateBlobStream(const_cast<TBlobField*>(this),
                                                                                   bmRead),
                                                      [](TStream* s) { FreeObject(s); });
  std::string bytes;
  char chunk[4096];
  // Collects pieces of at most 4096 bytes until Read answers 0 or less, so the length need not be
  // known: 10000 bytes may come as 4096, 4096 and 1808.
  for (int32_t n; (n = stream->Read(chunk, sizeof chunk)) > 0;)
    bytes.append(chunk, static_cast<size_t>(n));
  return bytes;
}

void TBlobField::WriteAll(std::string_view aBytes)
{
  if (!DataSet())
    DatabaseError(SNoDataSet, this);
  std::unique_ptr<TStream, void (*)(TStream*)> stream(DataSet()->CreateBlobStream(this, bmWrite),
                                                      [](TStream* s) { FreeObject(s); });
  // For an empty value the write stream is still created and freed, only nothing is written to it;
  // Clear depends on this.
  if (!aBytes.empty())
    stream->WriteBuffer(aBytes.data(), static_cast<int32_t>(aBytes.size()));
}

int64_t TBlobField::BlobSize() const
{
  // Spares opening a stream for NULL. IsNull also raises when there is no dataset, so DataSet()
  // can be used below.
  if (IsNull())
    return 0;
  std::unique_ptr<TStream, void (*)(TStream*)> stream(DataSet()->CreateBlobStream(const_cast<TBlobField*>(this),
                                                                                   bmRead),
                                                      [](TStream* s) { FreeObject(s); });
  return stream->Size();
}

void TBlobField::LoadFromStream(TStream* aStream)
{
  std::string bytes;
  char chunk[4096];
  // Reads from the start wherever the stream stands, so the source must be able to seek.
  aStream->SetPosition(0);
  for (int32_t n; (n = aStream->Read(chunk, sizeof chunk)) > 0;)
    bytes.append(chunk, static_cast<size_t>(n));
  // The source has been read to its end before the field's stream is opened, so an error while
  // reading it leaves the field unchanged.
  WriteAll(bytes);
}

void TBlobField::SaveToStream(TStream* aStream) const
{
  // The contents go to the target's current position; unlike LoadFromStream, this does not rewind.
  // Empty contents write nothing.
  std::string bytes = ReadAll();
  if (!bytes.empty())
    aStream->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TBlobField::Clear()
{
  // A BLOB is cleared by writing empty contents through its stream, not by the null buffer that
  // TField::Clear passes.
  WriteAll({});
}

std::string TBlobField::GetAsAnsiString() const
{
  if (IsNull())
    return {};
  std::string bytes = ReadAll();
  // Converted in place, and the string keeps its length whatever Translate answers, so this suits
  // only conversions that do not change the number of bytes.
  if (fTransliterate && DataSet())
    DataSet()->Translate(bytes.c_str(), bytes.data(), false);
  return bytes;
}

void TBlobField::SetAsAnsiString(std::string_view aValue)
{
  std::string bytes(aValue);
  if (fTransliterate && DataSet())
    DataSet()->Translate(bytes.c_str(), bytes.data(), true);
  WriteAll(bytes);
}

std::u16string TBlobField::GetAsString() const
{
  std::u16string text;
  // The bytes are taken as text in the system's code page; there is no code page of the field's
  // own as in TStringField.
  MultiByteToWide(CP_ACP, GetAsAnsiString(), text);
  return text;
}

void TBlobField::SetAsString(std::u16string_view aValue)
{
  std::string bytes;
  WideToMultiByte(CP_ACP, aValue, bytes);
  SetAsAnsiString(bytes);
}

std::vector<uint8_t> TBlobField::GetAsBytes() const
{
  if (IsNull())
    return {};
  std::string bytes = ReadAll();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void TBlobField::SetAsBytes(const std::vector<uint8_t>& aValue)
{
  WriteAll(std::string_view(reinterpret_cast<const char*>(aValue.data()), aValue.size()));
}

Variant TBlobField::GetAsVariant() const
{
  if (IsNull())
    return Variant::Null();
  return Variant::FromBytes(GetAsBytes(), 0);
}

void TBlobField::SetAsVariant(const Variant& aValue)
{
  if (ClearIfEmpty(aValue))
    return;
  // Byte arrays are stored as they are. Every other kind is turned into text first, so the number
  // 12 is stored as the characters "12".
  if (aValue.Type() == varByteArray)
    SetAsBytes(aValue.AsBytes());
  else
    SetAsString(aValue.AsString());
}

TMemoField::TMemoField(TComponent* aOwner) : TBlobField(aOwner)
{
  SetDataType(ftMemo);
  // Memo text passes through the dataset's Translate in both directions unless this is switched
  // off.
  SetTransliterate(true);
}

Variant TMemoField::GetAsVariant() const
{
  if (IsNull())
    return Variant::Null();
  // Text, where TBlobField would give a byte array.
  return Variant(GetAsString());
}

TWideMemoField::TWideMemoField(TComponent* aOwner) : TBlobField(aOwner)
{
  SetDataType(ftWideMemo);
}

std::u16string TWideMemoField::GetAsString() const
{
  if (IsNull())
    return {};
  std::string bytes = ReadAll();
  // The contents are UTF-16 units in memory order, taken over without conversion or Translate. An
  // odd byte at the end is dropped: 7 bytes give three units.
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

void TWideMemoField::SetAsString(std::u16string_view aValue)
{
  // Writes the bare units, without a terminating zero or a byte order mark, as GetAsString expects
  // them.
  WriteAll(std::string_view(reinterpret_cast<const char*>(aValue.data()), aValue.size() * 2));
}

Variant TWideMemoField::GetAsVariant() const
{
  if (IsNull())
    return Variant::Null();
  return Variant(GetAsString());
}

TGraphicField::TGraphicField(TComponent* aOwner) : TBlobField(aOwner)
{
  SetDataType(ftGraphic);
}

// ---------------------------------------------------------------------------
// TFields

TField* TFields::Fields(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= Count())
    DatabaseError(SFieldIndexError, fDataSet);
  return fList[static_cast<size_t>(aIndex)];
}

TField* TFields::FindField(std::u16string_view aName) const
{
  // Takes the first match ignoring case. Absence gives nullptr here, while FieldByName raises for
  // it.
  for (TField* field : fList)
    if (SameText(field->FieldName(), aName))
      return field;
  return nullptr;
}

TField* TFields::FieldByName(std::u16string_view aName) const
{
  TField* field = FindField(aName);
  if (!field)
    DatabaseErrorFmt(SFieldNotFound, {aName}, fDataSet);
  return field;
}

TField* TFields::FieldByNumber(int32_t aFieldNo) const
{
  // The first field with the number wins; none gives nullptr, not an error.
  for (TField* field : fList)
    if (field->FieldNo() == aFieldNo)
      return field;
  return nullptr;
}

int32_t TFields::IndexOf(const TField* aField) const
{
  auto it = std::find(fList.begin(), fList.end(), aField);
  return it == fList.end() ? -1 : static_cast<int32_t>(it - fList.begin());
}

void TFields::Add(TField* aField)
{
  // Stores the bare pointer and tests no names; SetDataSet has done so before it calls this.
  fList.push_back(aField);
  ++fGeneration;
}

void TFields::Remove(TField* aField)
{
  auto it = std::find(fList.begin(), fList.end(), aField);
  // Only the pointer leaves the list, the field itself is not freed. A field that is not listed is
  // no error, though the generation still counts up.
  if (it != fList.end())
    fList.erase(it);
  ++fGeneration;
}

// Several types share a class, so the class alone does not carry the exact type: ftFixedChar leads
// to TStringField, whose constructor sets ftString, and ftFmtMemo to TBlobField, which starts as
// ftBlob. A type without a case gives nullptr, which callers have to test for.
const TFieldClass* DefaultFieldClass(TFieldType aType) noexcept
{
  switch (aType) {
    case ftString:
    case ftFixedChar:
      return &TStringField::ClassInfo;
    case ftWideString:
    case ftFixedWideChar:
      return &TWideStringField::ClassInfo;
    case ftGuid:
      return &TGuidField::ClassInfo;
    case ftSmallint:
      return &TSmallintField::ClassInfo;
    case ftInteger:
      return &TIntegerField::ClassInfo;
    case ftWord:
      return &TWordField::ClassInfo;
    case ftLongWord:
      return &TLongWordField::ClassInfo;
    case ftAutoInc:
      return &TAutoIncField::ClassInfo;
    case ftLargeint:
      return &TLargeintField::ClassInfo;
    case ftFloat:
      return &TFloatField::ClassInfo;
    case ftCurrency:
      return &TCurrencyField::ClassInfo;
    case ftBCD:
      return &TBCDField::ClassInfo;
    case ftBoolean:
      return &TBooleanField::ClassInfo;
    case ftDate:
      return &TDateField::ClassInfo;
    case ftTime:
      return &TTimeField::ClassInfo;
    case ftDateTime:
      return &TDateTimeField::ClassInfo;
    case ftBytes:
      return &TBytesField::ClassInfo;
    case ftVariant:
      return &TVariantField::ClassInfo;
    case ftBlob:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
      return &TBlobField::ClassInfo;
    case ftMemo:
      return &TMemoField::ClassInfo;
    case ftWideMemo:
      return &TWideMemoField::ClassInfo;
    case ftGraphic:
      return &TGraphicField::ClassInfo;
    default:
      return nullptr;
  }
}

}  // namespace quill::platform
