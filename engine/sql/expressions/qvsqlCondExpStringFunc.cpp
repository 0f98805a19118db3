/*
 * Evaluates the SQL functions POSITION, SUBSTRING, TRIM, CHAR_LENGTH, OCTET_LENGTH and EXTRACT as
 * expression nodes, and registers them together with SYSTEM_ROW#. The shared base takes a request
 * for the type to ResolveType, which checks the operands, and a request for the value to Calc,
 * which fetches the operand values and works on their text or date. The resolved type and the
 * constant cache live in the base, so Assign and Unprepare must clear both before the node is used
 * again. Each LoadFromPSM reads in exactly the order in which the matching SaveToPSM writes.
 * SYSTEM_ROW# stands outside this scheme, as it has no operands.
 */
#include "engine/sql/expressions/qvsqlCondExpStringFunc.h"

#include <algorithm>
#include <limits>

#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "engine/sql/expressions/qvsqlCondExpCase.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"

namespace quill {

using platform::Variant;

std::u16string SqlValueText(const Variant& aValue)
{
  std::u16string text;
  // Bytes take their own conversion so that one byte stays one character; the offsets that
  // SUBSTRING, POSITION and TRIM compute on the result rely on that.
  if (aValue.Type() == platform::varByteArray)
    VariantBytesToString(aValue, text);
  else
    text = aValue.AsString();
  return text;
}

namespace {

bool IsWideType(TqvFieldType aType) noexcept
{
  return aType == qvtWideChar || aType == qvtWideString;
}

// The CheckAssignment methods below state their accepted targets through this test. An enclosing
// function calls them from its ResolveType, so POSITION may serve as a SUBSTRING start, where
// qvtInt32 is asked for.
void RequireTarget(bool aOk)
{
  if (!aOk)
    TqvSqlNode::RaiseTypeMismatch(u"");
}

// The length of a value: the bytes of a byte array, else the text's code
// units; doubled for the wide types when aOctets.
Variant ValueLength(const Variant& aValue, TqvFieldType aType, bool aOctets)
{
  // NULL is answered before aType is looked at, so callers may pass any type along with a NULL
  // value.
  if (aValue.IsNull())
    return Variant::Null();
  // Counted in 64 bits so that the doubling below cannot overflow before the result is limited.
  int64_t length;
  // Byte arrays and strings are measured in place; only other variants are converted to text just
  // to be counted.
  if (aValue.Type() == platform::varByteArray)
    length = int64_t(aValue.AsBytes().size());
  else if (aValue.Type() == platform::varString)
    length = int64_t(aValue.AsStringRef().size());
  else
    length = int64_t(SqlValueText(aValue).size());
  // A three-character value of a wide type gives 3 without aOctets and 6 with it.
  if (aOctets && IsWideType(aType))
    length *= 2;
  // The limit must come before the cast: a length of 3000000000 is reported as 2147483647 instead
  // of turning negative.
  return Variant(static_cast<int32_t>(std::min<int64_t>(length, std::numeric_limits<int32_t>::max())));
}

// Lets ToString describe a node whose operand is not set, with nothing in the operand's place.
std::u16string OptionalText(const TqvSqlNode* aNode)
{
  return aNode ? aNode->ToString() : std::u16string();
}

}  // namespace

// ===== the common base =====

QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlsfValueFunc, TqvSqlSimpleFunc)

bool TqvSqlsfValueFunc::ReferencesTable(std::u16string_view aTable)
{
  // One consulted child that says yes settles the answer; a node without children answers false.
  for (TqvSqlSimpleExpression* c : ConsultedChildren())
    if (c->ReferencesTable(aTable))
      return true;
  return false;
}

bool TqvSqlsfValueFunc::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  for (TqvSqlSimpleExpression* c : ConsultedChildren())
    if (c->ReferencesColumn(aTable, aColumn))
      return true;
  return false;
}

bool TqvSqlsfValueFunc::DependsOnContext(TqvSqlContext& aContext)
{
  for (TqvSqlSimpleExpression* c : ConsultedChildren())
    if (c->DependsOnContext(aContext))
      return true;
  return false;
}

// Here every consulted child must agree, so the loop looks for the first refusal, and a node
// without children counts as independent.
bool TqvSqlsfValueFunc::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  for (TqvSqlSimpleExpression* c : ConsultedChildren())
    if (!c->IsIndependent(aContext, aColumnsAllowed))
      return false;
  return true;
}

// The walk ends at the first child that reports true, so the children after it are not visited in
// that call.
bool TqvSqlsfValueFunc::Rewrite()
{
  for (TqvSqlSimpleExpression* c : AllChildren())
    if (c->Rewrite())
      return true;
  return false;
}

// Asks all children, not the consulted set that ReferencesTable uses, so SUBSTRING's length is
// covered here too.
bool TqvSqlsfValueFunc::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  for (TqvSqlSimpleExpression* c : AllChildren())
    if (c->ReferencesTableRef(aContext, aTable))
      return true;
  return false;
}

void TqvSqlsfValueFunc::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                    bool aIncludeQueries)
{
  // The node reports itself before its children, so the callback sees a parent ahead of its
  // operands.
  aCallback(aUserData, this, aData);
  for (TqvSqlSimpleExpression* c : AllChildren())
    c->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

void TqvSqlsfValueFunc::Unprepare()
{
  for (TqvSqlSimpleExpression* c : PreparedChildren())
    c->Unprepare();
  // Type and constant were derived in the context being left. Clearing them makes the next
  // GetDataType run ResolveType, with its operand checks, again.
  fTypeResolved = false;
  ResetConstant();
}

// The type is resolved once and then kept, whatever context later calls bring, until ForgetType or
// Unprepare clears the flag.
TqvFieldType TqvSqlsfValueFunc::GetDataType(TqvSqlContext* aContext)
{
  if (!fTypeResolved) {
    fType = ResolveType(aContext);
    // Set only after ResolveType has returned: if an operand check throws, the flag stays false
    // and the next call checks again.
    fTypeResolved = true;
  }
  return fType;
}

void TqvSqlsfValueFunc::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  // Calc is handed over as a callback together with fCache, the same pair that CheckConstant
  // passes, so both work on one cached value.
  GetCachedValue(aContext, aValue, fCache, [this](TqvSqlContext& c, Variant& v) { Calc(c, v); });
}

void TqvSqlsfValueFunc::CheckConstant(TqvSqlContext& aContext)
{
  CheckConstantOfChildren(aContext, AllChildren(), fCache, [this](TqvSqlContext& c, Variant& v) { Calc(c, v); });
}

// ===== POSITION =====

QV_IMPLEMENT_SQL_NODE(TqvSqlsfPosition, TqvSqlsfValueFunc)

TqvSqlsfPosition::~TqvSqlsfPosition() = default;

// The order here is the order in which the base visits the operands.
TqvSqlsfValueFunc::TChildren TqvSqlsfPosition::AllChildren() const
{
  TChildren c;
  c.Add(fSearch.get());
  c.Add(fSource.get());
  return c;
}

// Both operands must be usable as text; the result is an integer whatever their types are.
TqvFieldType TqvSqlsfPosition::ResolveType(TqvSqlContext* aContext)
{
  fSearch->CheckAssignment(aContext, qvtShortString);
  fSource->CheckAssignment(aContext, qvtShortString);
  return qvtInt32;
}

void TqvSqlsfPosition::Calc(TqvSqlContext& aContext, Variant& aValue)
{
  Variant search;
  Variant source;
  fSearch->GetValue(aContext, search);
  fSource->GetValue(aContext, source);
  // Both operands have been evaluated by now, and a NULL in either one makes the result NULL.
  if (search.IsNull() || source.IsNull()) {
    aValue = Variant::Null();
    return;
  }
  int32_t position = SqlPosString(SqlValueText(search), SqlValueText(source));
  // Only a wide-string source is scaled. A match at character 3 is reported as 6, and SUBSTRING
  // USING OCTETS halves 6 back to 3.
  if (fOctets == 1 && fSource->GetDataType(&aContext) == qvtWideString)
    position *= 2;
  aValue = Variant(position);
}

void TqvSqlsfPosition::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  RequireTarget(aTargetType == qvtInt32);
}

void TqvSqlsfPosition::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlsfPosition>(aSource);
  fSearch = CloneChild(source.fSearch);
  fSource = CloneChild(source.fSource);
  fOctets = source.fOctets;
  // The kept type and constant belong to the operands just replaced, so both must go; the other
  // Assign methods end the same way for the same reason.
  ForgetType();
  ResetConstant();
}

bool TqvSqlsfPosition::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlsfPosition>(aOther);
  return other && NodesEqual(fSearch.get(), other->fSearch.get()) && NodesEqual(fSource.get(), other->fSource.get());
}

void TqvSqlsfPosition::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fSearch = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  fSource = aReader.ReadOptionalNodeAs<TqvSqlSimpleExpression>(this);
  // The stored form marks the source as optional, but ResolveType and Calc use it without a test,
  // so a stream that lacks it is refused here.
  if (!fSource)
    throw EqvSqlPSMException(qvErrIncompatibleStream);
  fOctets = static_cast<uint8_t>(aReader.ReadInt32());
}

void TqvSqlsfPosition::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // The search operand is dereferenced and must be set; the source goes out in the optional form
  // that LoadFromPSM expects.
  aWriter.WriteNode(*fSearch);
  aWriter.WriteOptionalNode(fSource.get());
  aWriter.WriteInt32(fOctets);
}

std::u16string TqvSqlsfPosition::ToString() const
{
  return u" POSITION(" + OptionalText(fSearch.get()) + u" IN " + OptionalText(fSource.get()) + u")";
}

// ===== SUBSTRING =====

QV_IMPLEMENT_SQL_NODE(TqvSqlsfSubString, TqvSqlsfValueFunc)

TqvSqlsfSubString::~TqvSqlsfSubString() = default;

// A missing length is skipped by Add, so the list holds two or three entries. Three is also the
// capacity kMaxChildren gives TChildren; a further operand needs that raised first.
TqvSqlsfValueFunc::TChildren TqvSqlsfSubString::AllChildren() const
{
  TChildren c;
  c.Add(fSource.get());
  c.Add(fStart.get());
  c.Add(fLength.get());
  return c;
}

TqvSqlsfValueFunc::TChildren TqvSqlsfSubString::ConsultedChildren() const
{
  TChildren c;
  c.Add(fSource.get());
  c.Add(fStart.get());
  return c;
}

// Start and length must be assignable to an integer, the length only when FOR was given. The
// result keeps the source's own type, so a wide source gives a wide result.
TqvFieldType TqvSqlsfSubString::ResolveType(TqvSqlContext* aContext)
{
  fSource->CheckAssignment(aContext, qvtShortString);
  fStart->CheckAssignment(aContext, qvtInt32);
  if (fLength)
    fLength->CheckAssignment(aContext, qvtInt32);
  return fSource->GetDataType(aContext);
}

namespace {

// A SUBSTRING position or length as a 64-bit whole number (a start beyond
// the text gives the empty text, a length beyond it the rest); a value
// that has none fails the statement with the conversion's message.
int64_t SubstringNumber(const Variant& aValue)
{
  try {
    return aValue.AsInt64();
  } catch (const platform::EVariantError& e) {
    throw EqvInternalSQLException(e.Message());
  }
}

}  // namespace

void TqvSqlsfSubString::Calc(TqvSqlContext& aContext, Variant& aValue)
{
  // NULL is the answer for each early return below, so it is set before anything is evaluated.
  aValue = Variant::Null();
  Variant source;
  fSource->GetValue(aContext, source);
  // A NULL source ends the call before start and length are evaluated.
  if (source.IsNull())
    return;
  std::u16string text = SqlValueText(source);
  Variant startValue;
  fStart->GetValue(aContext, startValue);
  if (startValue.IsNull())
    return;
  int64_t start = SubstringNumber(startValue);
  // A missing FOR is kept apart from a count of 0: the first takes the rest of the text, the
  // second gives the empty text.
  bool unlimited = true;
  int64_t count = 0;
  if (fLength) {
    Variant lengthValue;
    fLength->GetValue(aContext, lengthValue);
    if (lengthValue.IsNull())
      return;
    count = SubstringNumber(lengthValue);
    unlimited = false;
  }
  // Octet offsets become code units, with odd values rounded toward zero: start 6 and count 5
  // become 3 and 2. A start of 1 becomes 0 and is raised to 1 below.
  if (fOctets == 1 && fSource->GetDataType(&aContext) == qvtWideString) {
    start /= 2;
    count /= 2;
  }
  // Only the start is raised, the count stays as it is: FROM 0 FOR 2 on 'abcdef' gives 'ab'.
  if (start < 1)
    start = 1;
  const int64_t size = static_cast<int64_t>(text.size());
  // Must precede the substr call, which throws for an offset beyond the text. An empty source
  // always ends here, as start is at least 1 and size is 0. A negative count gives the empty text,
  // not an error.
  if (start > size || (!unlimited && count < 0)) {
    aValue = Variant(std::u16string());
    return;
  }
  // For 'abcdef' FROM 3 FOR 2, rest is 6 - 2 = 4 and take is min(2, 4) = 2, so substr(2, 2) gives
  // 'cd'. With FOR 9, take stops at 4 and gives 'cdef'.
  int64_t rest = size - (start - 1);
  int64_t take = unlimited ? rest : std::min(count, rest);
  aValue = Variant(text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(take)));
}

void TqvSqlsfSubString::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  RequireTarget(SqlIsConcatType(aTargetType));
}

const TqvLocaleDescriptor* TqvSqlsfSubString::GetLocale(TqvSqlContext* aContext)
{
  return fSource->GetLocale(aContext);
}

// The source's size serves as an upper bound, since a part is never longer than the whole; start
// and length are not evaluated for it.
int32_t TqvSqlsfSubString::GetSize(TqvSqlContext* aContext)
{
  return fSource->GetSize(aContext);
}

void TqvSqlsfSubString::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlsfSubString>(aSource);
  fSource = CloneChild(source.fSource);
  fStart = CloneChild(source.fStart);
  fLength = CloneChild(source.fLength);
  fOctets = source.fOctets;
  ForgetType();
  ResetConstant();
}

bool TqvSqlsfSubString::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlsfSubString>(aOther);
  return other && NodesEqual(fSource.get(), other->fSource.get()) && NodesEqual(fStart.get(), other->fStart.get()) &&
         NodesEqual(fLength.get(), other->fLength.get());
}

void TqvSqlsfSubString::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fSource = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  fStart = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  // Stays null when the statement had no FOR, which Calc reads as an unlimited length.
  fLength = aReader.ReadOptionalNodeAs<TqvSqlSimpleExpression>(this);
  fOctets = static_cast<uint8_t>(aReader.ReadInt32());
}

void TqvSqlsfSubString::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteNode(*fSource);
  aWriter.WriteNode(*fStart);
  aWriter.WriteOptionalNode(fLength.get());
  aWriter.WriteInt32(fOctets);
}

std::u16string TqvSqlsfSubString::ToString() const
{
  std::u16string text = u" SUBSTRING(" + OptionalText(fSource.get()) + u" FROM " + OptionalText(fStart.get());
  if (fLength)
    text += u" FOR " + fLength->ToString();
  return text + u")";
}

// ===== TRIM =====

QV_IMPLEMENT_SQL_NODE(TqvSqlsfTrim, TqvSqlsfValueFunc)

TqvSqlsfTrim::~TqvSqlsfTrim() = default;

TqvSqlsfValueFunc::TChildren TqvSqlsfTrim::AllChildren() const
{
  TChildren c;
  c.Add(fFirst.get());
  c.Add(fSource.get());
  return c;
}

// With both operands present, the first is the trim character and must be a single character,
// while the source gives the result type. With only one operand, that operand is the text and
// gives the type itself.
TqvFieldType TqvSqlsfTrim::ResolveType(TqvSqlContext* aContext)
{
  if (fFirst)
    fFirst->CheckAssignment(aContext, qvtShortString);
  if (fSource) {
    fSource->CheckAssignment(aContext, qvtShortString);
    if (fFirst) {
      // A character type passes by its type alone. A string type has to be evaluated to learn its
      // length, which needs a context: without one, or with a NULL or a length other than 1, the
      // mismatch is raised.
      TqvFieldType type = fFirst->GetDataType(aContext);
      bool single = type == qvtChar || type == qvtWideChar;
      if (!single && (type == qvtNullString || type == qvtWideString) && aContext) {
        Variant value;
        fFirst->GetValue(*aContext, value);
        single = !value.IsNull() && SqlValueText(value).size() == 1;
      }
      if (!single)
        RaiseTypeMismatch(qvSqlTrimCharDetail);
    }
    return fSource->GetDataType(aContext);
  }
  return fFirst ? fFirst->GetDataType(aContext) : qvtNullString;
}

void TqvSqlsfTrim::Calc(TqvSqlContext& aContext, Variant& aValue)
{
  aValue = Variant::Null();
  // The blank stays in force unless both operands are present, since a lone operand is the text to
  // trim.
  char16_t trimmed = u' ';
  std::u16string text;
  Variant value;
  if (fFirst && fSource) {
    fFirst->GetValue(aContext, value);
    // A NULL trim character makes the result NULL without evaluating the source.
    if (value.IsNull())
      return;
    std::u16string character = SqlValueText(value);
    // An empty trim character has no defined meaning: refused as at binding.
    if (character.empty())
      RaiseTypeMismatch(qvSqlTrimCharDetail);
    trimmed = character[0];
    // The variable that held the trim character is reused, so from here on value is the text in
    // all three cases.
    fSource->GetValue(aContext, value);
  } else if (fFirst) {
    fFirst->GetValue(aContext, value);
  } else if (fSource) {
    fSource->GetValue(aContext, value);
  }
  // The second test covers a node with neither operand, where value was never filled.
  if (value.IsNull() || value.IsEmpty())
    return;
  text = SqlValueText(value);
  size_t first = 0;
  size_t last = text.size();
  // Each mode switches off one of the two loops, and qvTrimBoth runs both. For '  a ' first moves
  // to 2 and last from 4 to 3, leaving substr(2, 1), 'a'.
  if (fMode != qvTrimTrailing)
    while (first < last && text[first] == trimmed)
      ++first;
  if (fMode != qvTrimLeading)
    while (last > first && text[last - 1] == trimmed)
      --last;
  aValue = Variant(text.substr(first, last - first));
}

void TqvSqlsfTrim::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  RequireTarget(SqlIsConcatType(aTargetType));
}

const TqvLocaleDescriptor* TqvSqlsfTrim::GetLocale(TqvSqlContext* aContext)
{
  if (fFirst)
    return fFirst->GetLocale(aContext);
  return fSource ? fSource->GetLocale(aContext) : nullptr;
}

// Trimming never lengthens a text, so the size of the operand being trimmed is a valid upper
// bound. The source is asked first because fFirst is then only the trim character.
int32_t TqvSqlsfTrim::GetSize(TqvSqlContext* aContext)
{
  if (fSource)
    return fSource->GetSize(aContext);
  return fFirst ? fFirst->GetSize(aContext) : 0;
}

// An aggregate in either operand makes the whole TRIM one; a missing operand counts as no.
bool TqvSqlsfTrim::IsAggregate(bool aStrict)
{
  return (fFirst && fFirst->IsAggregate(aStrict)) || (fSource && fSource->IsAggregate(aStrict));
}

void TqvSqlsfTrim::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlsfTrim>(aSource);
  fFirst = CloneChild(source.fFirst);
  fSource = CloneChild(source.fSource);
  fMode = source.fMode;
  ForgetType();
  ResetConstant();
}

bool TqvSqlsfTrim::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlsfTrim>(aOther);
  return other && NodesEqual(fFirst.get(), other->fFirst.get()) && NodesEqual(fSource.get(), other->fSource.get());
}

void TqvSqlsfTrim::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // The first node is required in the stream, so a TRIM saved with only a source comes back with
  // that operand in fFirst. Calc treats both shapes alike.
  fFirst = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  fSource = aReader.ReadOptionalNodeAs<TqvSqlSimpleExpression>(this);
  fMode = static_cast<uint8_t>(aReader.ReadInt32());
}

void TqvSqlsfTrim::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // TRIM(mode FROM x) trims blanks from x as TRIM(mode x) does.
  if (fFirst) {
    aWriter.WriteNode(*fFirst);
    aWriter.WriteOptionalNode(fSource.get());
  } else {
    // At least one operand must be set before saving, as the source is dereferenced here.
    aWriter.WriteNode(*fSource);
    // The empty optional entry keeps the stream in step, because LoadFromPSM always reads one
    // before the mode.
    aWriter.WriteOptionalNode(nullptr);
  }
  aWriter.WriteInt32(fMode);
}

std::u16string TqvSqlsfTrim::ToString() const
{
  std::u16string text = u" TRIM(" + std::u16string(SqlTrimKindName(fMode)) + u" ";
  if (fFirst)
    text += fFirst->ToString();
  if (fSource)
    text += u" FROM " + fSource->ToString();
  return text + u")";
}

// ===== CHAR_LENGTH and OCTET_LENGTH =====

QV_IMPLEMENT_SQL_NODE(TqvSqlsfCharLen, TqvSqlsfValueFunc)
QV_IMPLEMENT_SQL_NODE(TqvSqlsfOctetLen, TqvSqlsfValueFunc)

TqvSqlsfCharLen::~TqvSqlsfCharLen() = default;
TqvSqlsfOctetLen::~TqvSqlsfOctetLen() = default;

TqvSqlsfValueFunc::TChildren TqvSqlsfCharLen::AllChildren() const
{
  TChildren c;
  c.Add(fValue.get());
  return c;
}

TqvFieldType TqvSqlsfCharLen::ResolveType(TqvSqlContext* aContext)
{
  fValue->CheckAssignment(aContext, qvtShortString);
  return qvtInt32;
}

void TqvSqlsfCharLen::Calc(TqvSqlContext& aContext, Variant& aValue)
{
  Variant value;
  fValue->GetValue(aContext, value);
  // For a NULL value the type is not asked for; qvtInt32 only fills the parameter, since
  // ValueLength returns before using it.
  aValue = ValueLength(value, value.IsNull() ? qvtInt32 : fValue->GetDataType(&aContext), fOctets == 1);
}

void TqvSqlsfCharLen::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  RequireTarget(aTargetType == qvtInt32);
}

// The length of an aggregate is itself an aggregate expression, so the question goes to the
// argument.
bool TqvSqlsfCharLen::IsAggregate(bool aStrict)
{
  return fValue->IsAggregate(aStrict);
}

void TqvSqlsfCharLen::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlsfCharLen>(aSource);
  fValue = CloneChild(source.fValue);
  fOctets = source.fOctets;
  ForgetType();
  ResetConstant();
}

bool TqvSqlsfCharLen::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlsfCharLen>(aOther);
  // The octets flag takes part because it changes the result for wide values: the same argument
  // may give 3 or 6.
  return other && other->fOctets == fOctets && NodesEqual(fValue.get(), other->fValue.get());
}

void TqvSqlsfCharLen::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fValue = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  fOctets = static_cast<uint8_t>(aReader.ReadInt32());
}

void TqvSqlsfCharLen::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteNode(*fValue);
  aWriter.WriteInt32(fOctets);
}

std::u16string TqvSqlsfCharLen::ToString() const
{
  return u" CHAR_LENGTH(" + OptionalText(fValue.get()) + (fOctets == 1 ? u" USING OCTETS " : u"") + u")";
}

TqvSqlsfValueFunc::TChildren TqvSqlsfOctetLen::AllChildren() const
{
  TChildren c;
  c.Add(fValue.get());
  return c;
}

TqvFieldType TqvSqlsfOctetLen::ResolveType(TqvSqlContext* aContext)
{
  fValue->CheckAssignment(aContext, qvtShortString);
  return qvtInt32;
}

void TqvSqlsfOctetLen::Calc(TqvSqlContext& aContext, Variant& aValue)
{
  Variant value;
  fValue->GetValue(aContext, value);
  // The last argument is fixed to true, so this equals CHAR_LENGTH USING OCTETS on the same
  // argument.
  aValue = ValueLength(value, value.IsNull() ? qvtInt32 : fValue->GetDataType(&aContext), true);
}

void TqvSqlsfOctetLen::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  RequireTarget(aTargetType == qvtInt32);
}

bool TqvSqlsfOctetLen::IsAggregate(bool aStrict)
{
  return fValue->IsAggregate(aStrict);
}

void TqvSqlsfOctetLen::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlsfOctetLen>(aSource);
  fValue = CloneChild(source.fValue);
  ForgetType();
  ResetConstant();
}

bool TqvSqlsfOctetLen::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlsfOctetLen>(aOther);
  return other && NodesEqual(fValue.get(), other->fValue.get());
}

void TqvSqlsfOctetLen::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fValue = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
}

void TqvSqlsfOctetLen::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteNode(*fValue);
}

std::u16string TqvSqlsfOctetLen::ToString() const
{
  return u" OCTET_LENGTH(" + OptionalText(fValue.get()) + u")";
}

// ===== EXTRACT =====

QV_IMPLEMENT_SQL_NODE(TqvSqlsfExtract, TqvSqlsfValueFunc)

TqvSqlsfExtract::~TqvSqlsfExtract() = default;

TqvSqlsfValueFunc::TChildren TqvSqlsfExtract::AllChildren() const
{
  TChildren c;
  c.Add(fValue.get());
  return c;
}

// Seconds carry a fraction and need a floating type; the other parts are whole numbers.
TqvFieldType TqvSqlsfExtract::ResolveType(TqvSqlContext* aContext)
{
  fValue->CheckAssignment(aContext, qvtDateTime);
  return fField == qvDatePartSecond ? qvtDouble : qvtInt32;
}

void TqvSqlsfExtract::Calc(TqvSqlContext& aContext, Variant& aValue)
{
  Variant value;
  fValue->GetValue(aContext, value);
  if (value.IsNull()) {
    aValue = Variant::Null();
    return;
  }
  platform::TDateTime moment = value.AsDateTime();
  // Date and time are both decoded whatever the field is; the switch then picks one part.
  int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  platform::DecodeDate(moment, year, month, day);
  platform::DecodeTime(moment, hour, minute, second, millisecond);
  switch (fField) {
    case qvDatePartYear:
      aValue = Variant::FromWord(static_cast<uint16_t>(year));
      return;
    case qvDatePartMonth:
      aValue = Variant::FromWord(static_cast<uint16_t>(month));
      return;
    case qvDatePartDay:
      aValue = Variant::FromWord(static_cast<uint16_t>(day));
      return;
    case qvDatePartHour:
      aValue = Variant::FromWord(static_cast<uint16_t>(hour));
      return;
    case qvDatePartMinute:
      aValue = Variant::FromWord(static_cast<uint16_t>(minute));
      return;
    default:
      // Seconds take this branch. Dividing by 1000.0 keeps the fraction: 30 seconds and 250
      // milliseconds give 30.25.
      aValue = Variant(second + millisecond / 1000.0);
  }
}

void TqvSqlsfExtract::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  // The range test depends on the declaration order of TqvFieldType: a type inserted between
  // qvtByte and qvtCurrency becomes an accepted target. The three types named after it are tested
  // one by one.
  RequireTarget((aTargetType >= qvtByte && aTargetType <= qvtCurrency) || aTargetType == qvtRecRev ||
                aTargetType == qvtBCD || aTargetType == qvtFmtBCD);
}

void TqvSqlsfExtract::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlsfExtract>(aSource);
  fValue = CloneChild(source.fValue);
  fField = source.fField;
  ForgetType();
  ResetConstant();
}

bool TqvSqlsfExtract::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlsfExtract>(aOther);
  // The field is compared as well, so the year and the month of one value are different
  // expressions.
  return other && other->fField == fField && NodesEqual(fValue.get(), other->fValue.get());
}

void TqvSqlsfExtract::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fValue = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  fField = static_cast<uint8_t>(aReader.ReadInt32());
}

void TqvSqlsfExtract::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteNode(*fValue);
  aWriter.WriteInt32(fField);
}

std::u16string TqvSqlsfExtract::ToString() const
{
  return u" EXTRACT(" + std::u16string(SqlDatePartName(fField)) + u" FROM " + OptionalText(fValue.get()) + u")";
}

// ===== SYSTEM_ROW# =====

QV_IMPLEMENT_SQL_NODE(TqvSqlsfSystemRow, TqvSqlSimpleFunc)

void TqvSqlsfSystemRow::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  // Matches the type that GetDataType reports. Any other target is refused, so SYSTEM_ROW# cannot
  // be a SUBSTRING start, which asks for qvtInt32.
  RequireTarget(aTargetType == qvtWord32);
}

// Covers the concrete classes only; the abstract TqvSqlsfValueFunc is not registered. A new
// function class in this unit needs its own line here.
void qvsqlCondExpStringFuncInitialize()
{
  RegisterSqlNodeClass(TqvSqlsfCharLen::ClassInfo);
  RegisterSqlNodeClass(TqvSqlsfExtract::ClassInfo);
  RegisterSqlNodeClass(TqvSqlsfOctetLen::ClassInfo);
  RegisterSqlNodeClass(TqvSqlsfPosition::ClassInfo);
  RegisterSqlNodeClass(TqvSqlsfSubString::ClassInfo);
  RegisterSqlNodeClass(TqvSqlsfSystemRow::ClassInfo);
  RegisterSqlNodeClass(TqvSqlsfTrim::ClassInfo);
}

}  // namespace quill
