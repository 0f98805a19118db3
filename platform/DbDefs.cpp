/*
 * Implements the field, index and parameter definitions that go with a dataset, each a named item
 * in an owning collection. A field definition builds a live TField, asking the collection's
 * dataset for the class to use and falling back to a default one when there is none. Index
 * definitions are looked up by name or by the fields they lead with. Parameters hold a variant
 * together with a data type and a bound flag, and TParams saves them to and loads them from a
 * component stream. Items point back to their collection, so the Assign methods copy contents but
 * keep that pointer.
 */
#include "platform/DbDefs.h"

#include <algorithm>
#include <cstring>

#include "platform/CodePages.h"
#include "platform/DbDataSet.h"
#include "platform/DbErrors.h"
#include "platform/DbFields.h"
#include "platform/Filer.h"

namespace quill::platform {

// Registered with its own metaclass and a creator function, because AddFieldDef creates
// definitions through a TFieldDefClass that the dataset may supply.
QV_IMPLEMENT_CLASS_META(TFieldDef, TPersistent, TFieldDefClass, &NewFieldDef<TFieldDef>)
QV_IMPLEMENT_CLASS(TFieldDefs, TPersistent)
QV_IMPLEMENT_CLASS(TIndexDef, TPersistent)
QV_IMPLEMENT_CLASS(TIndexDefs, TPersistent)
QV_IMPLEMENT_CLASS(TParam, TPersistent)
QV_IMPLEMENT_CLASS(TParams, TPersistent)

namespace {

// Indexed by TParamType when writing and searched to get the value back when reading, so the order
// here must follow the enum's values.
constexpr std::u16string_view kParamTypeNames[] = {u"ptUnknown", u"ptInput", u"ptOutput", u"ptInputOutput",
                                                   u"ptResult"};

// Whether aList begins with the names of aPrefix (ignoring case).
bool StartsWithNames(const std::vector<std::u16string>& aList, const std::vector<std::u16string>& aPrefix)
{
  // An empty prefix matches nothing, so a request without field names doesn't select the first
  // index that comes along.
  if (aPrefix.empty() || aList.size() < aPrefix.size())
    return false;
  for (size_t i = 0; i < aPrefix.size(); ++i)
    if (!SameText(aList[i], aPrefix[i]))
      return false;
  return true;
}

// The identifier under which a field type is streamed: the type's name with "ft" in front.
// FieldTypeFromIdent compares against these same strings, so the two stay in step.
std::u16string FieldTypeIdent(TFieldType aType)
{
  return u"ft" + std::u16string(FieldTypeName(aType));
}

// Goes through the types in order and ignores case. An identifier that matches none is reported as
// a bad property value instead of being mapped to an unknown type.
TFieldType FieldTypeFromIdent(std::u16string_view aIdent)
{
  for (int i = 0; i < FieldTypeCount; ++i)
    if (SameText(FieldTypeIdent(static_cast<TFieldType>(i)), aIdent))
      return static_cast<TFieldType>(i);
  PropValueError();
}

TParamType ParamTypeFromIdent(std::u16string_view aIdent)
{
  for (size_t i = 0; i < std::size(kParamTypeNames); ++i)
    if (SameText(kParamTypeNames[i], aIdent))
      return static_cast<TParamType>(i);
  PropValueError();
}

// Writes a tag followed by the payload. ReadVariant must accept each form produced here, so a new
// case needs its counterpart there. The exact variant type isn't kept: a single comes back as a
// double, and a small integer comes back in whatever width the reader's tag selects.
void WriteVariant(TWriter& aWriter, const Variant& aValue)
{
  switch (aValue.Type()) {
    case varEmpty:
      aWriter.WriteValue(vaNil);
      break;
    case varNull:
      aWriter.WriteValue(vaNull);
      break;
    case varBoolean:
      aWriter.WriteBoolean(aValue.AsBoolean());
      break;
    case varShortInt:
    case varByte:
    case varSmallInt:
    case varWord:
    case varInteger:
    case varLongWord:
    case varInt64:
    case varUInt64:
      aWriter.WriteInteger(aValue.AsInt64());
      break;
    case varSingle:
    case varDouble: {
      double value = aValue.AsDouble();
      aWriter.WriteValue(vaDouble);
      aWriter.Write(&value, 8);
      break;
    }
    // The scaled integer is stored, not a floating point number, so the amount comes back exactly.
    case varCurrency: {
      int64_t scaled = aValue.AsCurrency().Scaled;
      aWriter.WriteValue(vaCurrency);
      aWriter.Write(&scaled, 8);
      break;
    }
    case varDate: {
      double value = aValue.AsDateTime();
      aWriter.WriteValue(vaDate);
      aWriter.Write(&value, 8);
      break;
    }
    // Layout: the tag, a 4-byte count, then that many raw bytes.
    case varByteArray: {
      const std::vector<uint8_t>& bytes = aValue.AsBytes();
      int32_t count = static_cast<int32_t>(bytes.size());
      aWriter.WriteValue(vaBinary);
      aWriter.Write(&count, 4);
      aWriter.Write(bytes.data(), count);
      break;
    }
    default:  // text, decimals; an array has no stream form
      aWriter.WriteString(aValue.AsString());
      break;
  }
}

// Looks at the tag before consuming it. ReadBoolean, ReadInteger, ReadInt64 and ReadString take
// the tag themselves, while the other cases must call ReadValue first to step past it.
Variant ReadVariant(TReader& aReader)
{
  switch (aReader.NextValue()) {
    case vaNil:
      aReader.ReadValue();
      return Variant();
    case vaNull:
      aReader.ReadValue();
      return Variant::Null();
    case vaFalse:
    case vaTrue:
      return Variant(aReader.ReadBoolean());
    case vaInt8:
    case vaInt16:
    case vaInt32:
      return Variant(aReader.ReadInteger());
    case vaInt64:
      return Variant(aReader.ReadInt64());
    case vaDouble:
    case vaCurrency:
    // The three kinds share an 8-byte payload and differ only in how the bits are read. They are
    // copied into both a double and an integer, and the tag then decides which of the two is used.
    case vaDate: {
      TValueType kind = aReader.ReadValue();
      uint8_t bytes[8];
      aReader.Read(bytes, 8);
      double number;
      int64_t scaled;
      std::memcpy(&number, bytes, 8);
      std::memcpy(&scaled, bytes, 8);
      if (kind == vaCurrency)
        return Variant(Currency::FromScaled(scaled));
      return kind == vaDate ? Variant::FromDate(number) : Variant(number);
    }
    case vaBinary: {
      aReader.ReadValue();
      int32_t count = 0;
      aReader.Read(&count, 4);
      // The count is signed in the stream; a negative one is rejected before the loop, which would
      // otherwise take it for an empty value.
      if (count < 0)
        PropValueError();
      // Read in pieces, so that a bad count sizes nothing before the bytes
      // are there.
      std::vector<uint8_t> bytes;
      uint8_t chunk[4096];
      // A count of 10000 is read as 4096, 4096 and 1808 bytes. A count of zero skips the loop and
      // gives an empty byte array, not a null.
      for (int32_t left = count; left > 0;) {
        int32_t n = std::min<int32_t>(left, sizeof chunk);
        aReader.Read(chunk, n);
        bytes.insert(bytes.end(), chunk, chunk + n);
        left -= n;
      }
      return Variant::FromBytes(std::move(bytes), 0);
    }
    case vaString:
    case vaLString:
    case vaWString:
    case vaUTF8String:
      return Variant(aReader.ReadString());
    default:
      PropValueError();
  }
}

}  // namespace

void ItemIndexError(const TComponent* aOwner)
{
  DatabaseError(SFieldIndexError, aOwner);
}

// Splits at semicolons, trims each part and drops the empty ones. "A; B;;" gives "A" and "B", and
// an empty string gives an empty list.
std::vector<std::u16string> SplitFieldNames(std::u16string_view aNames)
{
  std::vector<std::u16string> names;
  size_t start = 0;
  // The test includes the end position, where substr is still valid and yields an empty part.
  // After the last part, start becomes size + 1 and the loop ends.
  while (start <= aNames.size()) {
    size_t end = aNames.find(u';', start);
    if (end == std::u16string_view::npos)
      end = aNames.size();
    std::u16string name = Trim(aNames.substr(start, end - start));
    if (!name.empty())
      names.push_back(std::move(name));
    start = end + 1;
  }
  return names;
}

// ---------------------------------------------------------------------------
// Field definitions

int32_t TFieldDef::Index() const
{
  for (int32_t i = 0; i < fOwner->Count(); ++i)
    if ((*fOwner)[i] == this)
      return i;
  return -1;
}

void TFieldDef::SetRequired(bool aValue)
{
  if (aValue)
    fAttributes |= faRequired;
  else
    fAttributes &= ~faRequired;
}

// A dataset may map a data type to its own field class; the default mapping serves only
// collections without a dataset. The result can be null for a type that has no field class, which
// CreateField checks.
const TFieldClass* TFieldDef::FieldClass() const
{
  TDataSet* dataSet = fOwner->DataSet();
  return dataSet ? dataSet->GetFieldClass(fDataType) : DefaultFieldClass(fDataType);
}

// Builds a field from this definition and attaches it to the collection's dataset, if there is
// one. A type with no class, or with a class that can't be created, raises an error before
// anything is allocated.
TField* TFieldDef::CreateField(TComponent* aOwner) const
{
  TDataSet* dataSet = fOwner->DataSet();
  const TFieldClass* fieldClass = FieldClass();
  if (!fieldClass || !fieldClass->Create)
    DatabaseErrorFmt(SFieldTypeNotSupported, {fName, FieldTypeName(fDataType)}, dataSet);
  TField* field = fieldClass->Create(aOwner);
  try {
    field->SetFieldName(fName);
    field->SetDataType(fDataType);
    // Size is passed on only to the string, bytes, BCD and blob classes; for other fields the
    // definition's size is not used.
    if (field->Is<TStringField>() || field->Is<TWideStringField>() || field->Is<TBytesField>() ||
        field->Is<TBCDField>() || field->Is<TBlobField>())
      field->SetSize(fSize);
    if (TBCDField* bcd = As<TBCDField>(field))
      bcd->SetPrecision(fPrecision);
    field->SetRequired(Required());
    field->SetReadOnly(HasFlag(fAttributes, faReadonly));
    field->SetVisible(!HasFlag(fAttributes, faHiddenCol));
    if (fInternalCalcField)
      field->SetFieldKind(fkInternalCalc);
    // Attached last, when name, type, size and flags are already set, so the dataset doesn't
    // receive a half-configured field.
    field->SetDataSet(dataSet);
  } catch (...) {
    // Any setter above may throw, and so may attaching. The field is released here because the
    // caller never gets a pointer to it.
    field->Free();
    throw;
  }
  return field;
}

void TFieldDef::Assign(TPersistent* aSource)
{
  const TFieldDef* source = As<TFieldDef>(aSource);
  if (!source) {
    TPersistent::Assign(aSource);
    return;
  }
  // Everything but the collection it belongs to.
  TFieldDefs* owner = fOwner;
  *this = *source;
  // The member-wise copy also took over the source's owner. Index, FieldClass and CreateField all
  // go through this pointer, so it must name the collection that holds this item.
  fOwner = owner;
}

TFieldDefs::TFieldDefs(TDataSet* aDataSet) : TNamedItems(aDataSet), fDataSet(aDataSet) {}
TFieldDefs::~TFieldDefs() = default;

// Lets the dataset choose the definition class, so a descendant can carry extra data. The number
// is taken after appending, which makes it one-based: the first definition gets 1.
TFieldDef* TFieldDefs::AddFieldDef()
{
  const TFieldDefClass& defClass = fDataSet ? fDataSet->FieldDefClass() : TFieldDef::ClassInfo;
  TFieldDef* def = Append(defClass.Create(this));
  def->SetFieldNo(Count());
  return def;
}

// Both checks come before AddFieldDef, so a missing or duplicate name leaves the collection as it
// was.
TFieldDef* TFieldDefs::Add(std::u16string_view aName, TFieldType aType, int32_t aSize, bool aRequired)
{
  if (aName.empty())
    DatabaseError(SFieldNameMissing, fDataSet);
  if (IndexOf(aName) >= 0)
    DatabaseErrorFmt(SDuplicateFieldName, {aName}, fDataSet);
  TFieldDef* def = AddFieldDef();
  def->SetName(aName);
  def->SetDataType(aType);
  def->SetSize(aSize);
  def->SetRequired(aRequired);
  return def;
}

TFieldDef* TFieldDefs::Find(std::u16string_view aName) const
{
  int32_t index = IndexOf(aName);
  if (index < 0)
    DatabaseErrorFmt(SFieldNotFound, {aName}, fDataSet);
  return fItems[static_cast<size_t>(index)].get();
}

// TFieldDefs::Update, which reads the definitions from the dataset, is in
// DbDataSet.cpp beside TDataSet::InitFieldDefs.

void TFieldDefs::EndUpdate()
{
  if (fUpdateCount > 0 && --fUpdateCount == 0)
    fUpdated = true;
}

void TFieldDefs::Assign(TPersistent* aSource)
{
  const TFieldDefs* source = As<TFieldDefs>(aSource);
  if (!source) {
    TPersistent::Assign(aSource);
    return;
  }
  BeginUpdate();
  // New items come from AddFieldDef, so they have the class this collection's dataset asks for,
  // whatever dataset the source belongs to.
  CopyItems(*source, [this] { return AddFieldDef(); });
  EndUpdate();
}

// ---------------------------------------------------------------------------
// Index definitions

void TIndexDef::Assign(TPersistent* aSource)
{
  const TIndexDef* source = As<TIndexDef>(aSource);
  if (!source) {
    TPersistent::Assign(aSource);
    return;
  }
  // Everything but the collection it belongs to.
  TIndexDefs* owner = fOwner;
  *this = *source;
  fOwner = owner;
}

TIndexDefs::TIndexDefs(TDataSet* aDataSet) : TNamedItems(aDataSet), fDataSet(aDataSet) {}
TIndexDefs::~TIndexDefs() = default;

TIndexDef* TIndexDefs::AddIndexDef()
{
  return Append(new TIndexDef(this));
}

// The duplicate check runs before anything is appended. Unlike a field definition, an index may
// have an empty name as long as no other item already answers to it.
TIndexDef* TIndexDefs::Add(std::u16string_view aName, std::u16string_view aFields, TIndexOptions aOptions)
{
  if (IndexOf(aName) >= 0)
    DatabaseErrorFmt(SDuplicateIndexName, {aName}, fDataSet);
  TIndexDef* def = AddIndexDef();
  def->SetName(aName);
  def->SetFields(aFields);
  def->SetOptions(aOptions);
  return def;
}

TIndexDef* TIndexDefs::Find(std::u16string_view aName) const
{
  int32_t index = IndexOf(aName);
  if (index < 0)
    DatabaseErrorFmt(SIndexNotFound, {aName}, fDataSet);
  return fItems[static_cast<size_t>(index)].get();
}

// Returns the first usable index whose leading fields are the wanted ones, in the same order. An
// index on "A;B;C" serves "a;b" but not "B" or "B;A". Descending indexes are passed over, and null
// means none fits.
TIndexDef* TIndexDefs::GetIndexForFields(std::u16string_view aFields, bool aCaseInsensitive) const
{
  std::vector<std::u16string> wanted = SplitFieldNames(aFields);
  for (const auto& def : fItems) {
    if (HasFlag(def->Options(), ixDescending))
      continue;
    // The flag only narrows the search: when it is false, case-insensitive indexes are accepted as
    // well.
    if (aCaseInsensitive && !HasFlag(def->Options(), ixCaseInsensitive))
      continue;
    if (StartsWithNames(SplitFieldNames(def->Fields()), wanted))
      return def.get();
  }
  return nullptr;
}

// For callers that can't go on without an index: raises an error where GetIndexForFields would
// return null.
TIndexDef* TIndexDefs::FindIndexForFields(std::u16string_view aFields) const
{
  TIndexDef* def = GetIndexForFields(aFields, false);
  if (!def)
    def = GetIndexForFields(aFields, true);
  if (!def)
    DatabaseErrorFmt(SNoIndexForFields, {aFields}, fDataSet);
  return def;
}

// Asks the dataset once and then relies on fUpdated. The flag is set after the call, so if the
// dataset throws, the next Update tries again. Without a dataset nothing happens and the flag
// stays clear.
void TIndexDefs::Update()
{
  if (fUpdated || !fDataSet)
    return;
  fDataSet->UpdateIndexDefs();
  fUpdated = true;
}

void TIndexDefs::Assign(TPersistent* aSource)
{
  const TIndexDefs* source = As<TIndexDefs>(aSource);
  if (!source) {
    TPersistent::Assign(aSource);
    return;
  }
  CopyItems(*source, [this] { return AddIndexDef(); });
}

// ---------------------------------------------------------------------------
// Parameters

void TParam::SetValue(const Variant& aValue)
{
  if (fDataType == ftUnknown) {
    switch (aValue.Type()) {
      case varBoolean:
        fDataType = ftBoolean;
        break;
      // Types without an exact match go to a wider one: a byte becomes ftSmallint, and an unsigned
      // 32-bit value below becomes ftLargeint, since it may not fit a signed 32-bit integer.
      case varShortInt:
      case varByte:
      case varSmallInt:
        fDataType = ftSmallint;
        break;
      case varWord:
        fDataType = ftWord;
        break;
      case varInteger:
        fDataType = ftInteger;
        break;
      case varLongWord:
      case varInt64:
      case varUInt64:
        fDataType = ftLargeint;
        break;
      case varSingle:
      case varDouble:
        fDataType = ftFloat;
        break;
      case varCurrency:
        fDataType = ftCurrency;
        break;
      case varDate:
        fDataType = ftDateTime;
        break;
      case varString:
        fDataType = ftWideString;
        break;
      case varByteArray:
        fDataType = ftBlob;
        break;
      case varFMTBcd:
        fDataType = ftFMTBcd;
        break;
      // Null, empty and other variants say nothing about a type, so it stays unknown and a later
      // value can still decide it.
      default:
        break;
    }
  }
  fValue = aValue;
  fBound = true;
}

// Sets the value to null but leaves the data type and the bound flag alone; AssignFieldValue
// relies on this and sets the flag itself.
void TParam::Clear()
{
  fValue = Variant::Null();
}

// This and the other typed getters return an empty or zero value for a null parameter instead of
// converting it. Callers that must tell null from zero have to ask IsNull.
std::u16string TParam::AsString() const
{
  return IsNull() ? std::u16string() : fValue.AsString();
}

// The typed setters fix the data type first, which also replaces an earlier one and keeps SetValue
// from inferring it. Without that step this text would become ftWideString.
void TParam::SetAsString(std::u16string_view aValue)
{
  fDataType = ftString;
  SetValue(Variant(aValue));
}

void TParam::SetAsWideString(std::u16string_view aValue)
{
  fDataType = ftWideString;
  SetValue(Variant(aValue));
}

int32_t TParam::AsInteger() const
{
  return IsNull() ? 0 : fValue.AsInteger();
}

void TParam::SetAsInteger(int32_t aValue)
{
  fDataType = ftInteger;
  SetValue(Variant(aValue));
}

int64_t TParam::AsLargeInt() const
{
  return IsNull() ? 0 : fValue.AsInt64();
}

void TParam::SetAsLargeInt(int64_t aValue)
{
  fDataType = ftLargeint;
  SetValue(Variant(aValue));
}

double TParam::AsFloat() const
{
  return IsNull() ? 0.0 : fValue.AsDouble();
}

void TParam::SetAsFloat(double aValue)
{
  fDataType = ftFloat;
  SetValue(Variant(aValue));
}

bool TParam::AsBoolean() const
{
  return !IsNull() && fValue.AsBoolean();
}

void TParam::SetAsBoolean(bool aValue)
{
  fDataType = ftBoolean;
  SetValue(Variant(aValue));
}

TDateTime TParam::AsDateTime() const
{
  return IsNull() ? 0.0 : fValue.AsDateTime();
}

void TParam::SetAsDateTime(TDateTime aValue)
{
  fDataType = ftDateTime;
  SetValue(Variant::FromDate(aValue));
}

void TParam::SetAsCurrency(Currency aValue)
{
  fDataType = ftCurrency;
  SetValue(Variant(aValue));
}

void TParam::SetAsBytes(std::vector<uint8_t> aValue)
{
  fDataType = ftBlob;
  SetValue(Variant::FromBytes(std::move(aValue), 0));
}

// Bytes needed for the value in its data type's buffer form, with zero for null and for types not
// listed. Text includes its terminator: "abc" takes 4 bytes as ftString and (3 + 1) * 2 = 8 as
// ftWideString.
int32_t TParam::GetDataSize() const
{
  if (IsNull())
    return 0;
  switch (fDataType) {
    case ftString:
    case ftFixedChar:
    case ftMemo: {
      std::string bytes;
      // The length has to be measured after conversion to the ANSI code page, because one
      // character may take more than one byte there.
      WideToMultiByte(CP_ACP, fValue.AsString(), bytes);
      return static_cast<int32_t>(bytes.size()) + 1;
    }
    case ftWideString:
    case ftFixedWideChar:
    case ftWideMemo:
      return (static_cast<int32_t>(fValue.AsString().size()) + 1) * 2;
    case ftGuid:
      return 39;
    case ftSmallint:
    case ftWord:
    case ftBoolean:
      return 2;
    case ftInteger:
    case ftLongWord:
    case ftAutoInc:
    case ftDate:
    case ftTime:
      return 4;
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftDateTime:
      return 8;
    case ftBCD:
    case ftFMTBcd:
      return SizeOfTBcd;
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
    case ftTypedBinary:
      return fValue.Type() == varByteArray ? static_cast<int32_t>(fValue.AsBytes().size())
                                           : static_cast<int32_t>(fValue.AsString().size());
    default:
      return 0;
  }
}

// Takes over value and name, and the type too if none was set yet. A null field leaves the
// parameter untouched.
void TParam::AssignField(const TField* aField)
{
  if (!aField)
    return;
  AssignFieldValue(aField, aField->GetAsVariant());
  fName = aField->FieldName();
}

void TParam::AssignFieldValue(const TField* aField, const Variant& aValue)
{
  if (!aField)
    return;
  if (fDataType == ftUnknown)
    fDataType = aField->DataType();
  // An empty variant is stored as null too, so both count as a deliberate null and the parameter
  // still ends up bound.
  if (aValue.IsNull() || aValue.IsEmpty())
    Clear();
  else
    fValue = aValue;
  fBound = true;
}

void TParam::Assign(TPersistent* aSource)
{
  const TParam* source = As<TParam>(aSource);
  if (!source) {
    TPersistent::Assign(aSource);
    return;
  }
  // Everything but the collection it belongs to.
  TParams* owner = fOwner;
  *this = *source;
  fOwner = owner;
}

// Names are compared exactly, including case. Two nulls are equal once the other attributes agree,
// whatever variant stands behind them.
bool TParam::IsEqual(const TParam& aOther) const
{
  if (fName != aOther.fName || fDataType != aOther.fDataType || fParamType != aOther.fParamType ||
      fBound != aOther.fBound || IsNull() != aOther.IsNull())
    return false;
  if (IsNull())
    return true;
  // Values of different variant types are unequal even if they would print alike, such as the
  // integer 5 and the string "5". Byte arrays are compared directly and the rest through their
  // text.
  if (fValue.Type() != aOther.fValue.Type())
    return false;
  if (fValue.Type() == varByteArray)
    return fValue.AsBytes() == aOther.fValue.AsBytes();
  return fValue.AsString() == aOther.fValue.AsString();
}

TParams::TParams(TComponent* aOwner) : TNamedItems(aOwner), fOwner(aOwner) {}
TParams::~TParams() = default;

TParam* TParams::AddParam()
{
  return Append(new TParam(this));
}

TParam* TParams::CreateParam(TFieldType aType, std::u16string_view aName, TParamType aParamType)
{
  TParam* param = AddParam();
  param->SetName(aName);
  param->SetDataType(aType);
  param->SetParamType(aParamType);
  return param;
}

// Returns null for an unknown name; ParamByName is the variant that raises an error instead.
TParam* TParams::FindParam(std::u16string_view aName) const
{
  int32_t index = IndexOf(aName);
  return index < 0 ? nullptr : fItems[static_cast<size_t>(index)].get();
}

TParam* TParams::ParamByName(std::u16string_view aName) const
{
  TParam* param = FindParam(aName);
  if (!param)
    DatabaseErrorFmt(SParameterNotFound, {aName}, fOwner);
  return param;
}

void TParams::Assign(TPersistent* aSource)
{
  const TParams* source = As<TParams>(aSource);
  if (!source) {
    TPersistent::Assign(aSource);
    return;
  }
  CopyItems(*source, [this] { return AddParam(); });
}

// Carries values over to the parameters of the same name. Source items without a counterpart are
// ignored, and parameters here without one keep what they have. Order and number of items don't
// change.
void TParams::AssignValues(const TParams& aSource)
{
  for (const auto& item : aSource.fItems) {
    if (TParam* param = FindParam(item->Name())) {
      // Assign replaces all attributes, including parameter type and bound flag. The name is put
      // back to keep this collection's own spelling, and the old data type returns only if the
      // source's was unknown.
      std::u16string name = param->Name();
      TFieldType type = param->DataType();
      param->Assign(item.get());
      param->SetName(name);
      if (param->DataType() == ftUnknown)
        param->SetDataType(type);
    }
  }
}

// Compares position by position, so the same parameters in another order are not equal. The count
// is checked first, which keeps the index into the other list in range.
bool TParams::IsEqual(const TParams& aOther) const
{
  if (Count() != aOther.Count())
    return false;
  for (size_t i = 0; i < fItems.size(); ++i)
    if (!fItems[i]->IsEqual(*aOther.fItems[i]))
      return false;
  return true;
}

// Writes a collection tag, then for each parameter a list of property names and values closed by
// an end marker, and one more end marker for the collection. ReadData expects this nesting.
void TParams::WriteData(TWriter& aWriter) const
{
  aWriter.WriteValue(vaCollection);
  for (const auto& param : fItems) {
    aWriter.WriteListBegin();
    aWriter.WriteStr(u"DataType");
    aWriter.WriteIdent(FieldTypeIdent(param->DataType()));
    aWriter.WriteStr(u"Name");
    aWriter.WriteString(param->Name());
    aWriter.WriteStr(u"ParamType");
    aWriter.WriteIdent(kParamTypeNames[param->ParamType()]);
    // Reading a Value binds the parameter through SetValue, so an unbound one is written without
    // it to stay unbound after loading.
    if (param->Bound()) {
      aWriter.WriteStr(u"Value");
      WriteVariant(aWriter, param->IsNull() ? Variant::Null() : param->Value());
    }
    aWriter.WriteListEnd();
  }
  aWriter.WriteListEnd();
}

// Reads what WriteData writes, but accepts properties in any order and skips the values of names
// it doesn't know.
void TParams::ReadData(TReader& aReader)
{
  aReader.CheckValue(vaCollection);
  // Items are gathered here and replace fItems only after the closing marker has been read. If the
  // stream turns out to be bad, the exception frees them and the current parameters remain.
  std::vector<std::unique_ptr<TParam>> items;
  while (!aReader.EndOfList()) {
    TValueType next = aReader.NextValue();
    if (next == vaInt8 || next == vaInt16 || next == vaInt32)
      aReader.ReadInteger();  // an order number, not used
    aReader.ReadListBegin();
    auto param = std::make_unique<TParam>(this);
    while (!aReader.EndOfList()) {
      std::u16string property = aReader.ReadStr();
      if (SameText(property, u"DataType"))
        param->SetDataType(FieldTypeFromIdent(aReader.ReadIdent()));
      else if (SameText(property, u"Name"))
        param->SetName(aReader.ReadString());
      else if (SameText(property, u"ParamType"))
        param->SetParamType(ParamTypeFromIdent(aReader.ReadIdent()));
      else if (SameText(property, u"Value")) {
        // SetValue would infer a type while it is unknown, so the type is put back afterwards. A
        // parameter saved as ftUnknown with an integer value thus loads as ftUnknown, not
        // ftInteger.
        TFieldType type = param->DataType();
        param->SetValue(ReadVariant(aReader));
        param->SetDataType(type);
      } else
        aReader.SkipValue();
    }
    aReader.ReadListEnd();
    items.push_back(std::move(param));
  }
  aReader.ReadListEnd();
  // Frees the previous parameters, so pointers obtained earlier from FindParam or ParamByName are
  // no longer valid.
  fItems = std::move(items);
}

}  // namespace quill::platform
