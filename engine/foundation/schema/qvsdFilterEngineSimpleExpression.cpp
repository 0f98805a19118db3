/*
 * Evaluates a filter, held as a compact binary tree of nodes, against one record at a time. A
 * descriptor keeps the bytes, the filter text and a code page and moves them to and from a stream;
 * the engine shares the bytes, checks them once while it is built and from then on follows their
 * offsets without bounds checks. MatchRecord starts at node 0 and recurses through EvaluateNode,
 * which gives a truth value or fills an operand. A comparison collects two operands, reads both in
 * the form the left one calls for and turns their order into true or false.
 */
#include "engine/foundation/schema/qvsdFilterEngineSimpleExpression.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFmtBcd.h"
#include "engine/foundation/schema/qvsdTypeClasses.h"
#include "platform/CodePages.h"
#include "platform/Extended.h"
#include "platform/FilterExpression.h"
#include "platform/Guid.h"
#include "platform/Locales.h"
#include "platform/Streams.h"

namespace quill {

constinit const TqvFilterDescriptorClass TqvBaseSimpleExpressionFilterDescriptor::ClassInfo{
    {{"TqvBaseSimpleExpressionFilterDescriptor", &TqvBaseFilterDescriptor::ClassInfo},
     &TqvBaseSimpleExpressionFilterDescriptor::GetRegistry},
    &TqvBaseSimpleExpressionFilterDescriptor::CreateFromStream};

constinit const TqvFilterDescriptorClass TqvSimpleExpressionFilterDescriptor::ClassInfo{
    {{"TqvSimpleExpressionFilterDescriptor", &TqvBaseSimpleExpressionFilterDescriptor::ClassInfo},
     &TqvSimpleExpressionFilterDescriptor::GetRegistry},
    &qvFilterDescriptorFactory<TqvSimpleExpressionFilterDescriptor>};

constinit const TqvFilterEngineClass TqvBaseSimpleExpressionFilterEngine::ClassInfo{
    {{"TqvBaseSimpleExpressionFilterEngine", &TqvBaseFilterEngine::ClassInfo},
     &TqvBaseSimpleExpressionFilterEngine::GetRegistry},
    nullptr};

constinit const TqvFilterEngineClass TqvSimpleExpressionFilterEngine::ClassInfo{
    {{"TqvSimpleExpressionFilterEngine", &TqvBaseSimpleExpressionFilterEngine::ClassInfo},
     &TqvSimpleExpressionFilterEngine::GetRegistry},
    &qvFilterEngineFactory<TqvSimpleExpressionFilterEngine>};

using platform::TCANOperator;
using platform::TLogicalType;
using platform::TNodeClass;

namespace {

// ---------------------------------------------------------------------------
// Little-endian reads

uint16_t U16(const uint8_t* p) noexcept
{
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t U32(const uint8_t* p) noexcept
{
  // The top byte is widened to unsigned first: shifting a byte of 0x80 or more left by 24 as a
  // signed int would run into the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A value of type T stored at any address (the host is little-endian).
template <class T>
T Load(const uint8_t* p) noexcept
{
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

constexpr uint32_t Cls(TNodeClass aClass) noexcept
{
  return static_cast<uint32_t>(aClass);
}

constexpr uint32_t Op(TCANOperator aOperator) noexcept
{
  return static_cast<uint32_t>(aOperator);
}

constexpr uint16_t Lt(TLogicalType aType) noexcept
{
  return static_cast<uint16_t>(aType);
}

// ---------------------------------------------------------------------------
// The blob check

constexpr size_t kHeaderSize = 10;
// The class and the operator, four bytes each; the operand words follow from offset 8.
constexpr size_t kNodeFixedSize = 8;
// The deepest nesting evaluated; deeper blobs are refused so that the
// recursive evaluation stays within a small stack.
constexpr int32_t kMaxNesting = 2048;

// The operand words of a node of class aClass.
size_t WordCount(uint32_t aClass) noexcept
{
  switch (aClass) {
    case Cls(TNodeClass::nodeUNARY): return 1;
    case Cls(TNodeClass::nodeBINARY): return 2;
    case Cls(TNodeClass::nodeCOMPARE): return 4;
    case Cls(TNodeClass::nodeFIELD): return 2;
    case Cls(TNodeClass::nodeCONST): return 3;
    case Cls(TNodeClass::nodeCONTINUE): return 1;
    default: return 0;
  }
}

// The nodes the evaluation of aNode goes on to (at most two).
int ChildNodes(const uint8_t* aNode, uint16_t aChild[2]) noexcept
{
  // These offsets must stay in step with EvaluateNode. A compare node keeps its case flag at 8 and
  // its partial length at 10, so its children start at 12.
  switch (U32(aNode)) {
    case Cls(TNodeClass::nodeUNARY): aChild[0] = U16(aNode + 8); return 1;
    case Cls(TNodeClass::nodeBINARY):
      aChild[0] = U16(aNode + 8);
      aChild[1] = U16(aNode + 10);
      return 2;
    case Cls(TNodeClass::nodeCOMPARE):
      aChild[0] = U16(aNode + 12);
      aChild[1] = U16(aNode + 14);
      return 2;
    default: return 0;
  }
}

// Whether every byte the evaluation can read lies inside the blob's total
// size: the header, each node the root reaches with its operand words, and
// each constant's value; whether the reachable nodes form a tree (shared
// nodes allowed, no node inside itself) no deeper than kMaxNesting.
bool CheckExpression(const std::vector<uint8_t>& aBlob)
{
  if (aBlob.empty())
    return true;
  if (aBlob.size() < kHeaderSize)
    return false;
  const uint8_t* blob = aBlob.data();
  // The total size stated at offset 2 can narrow the buffer but never widen it: 300 stated in a
  // buffer of 200 bytes gives 200.
  const size_t limit = std::min<size_t>(aBlob.size(), U16(blob + 2));
  if (limit < kHeaderSize)
    return false;
  // Both starts are kept as size_t, so that adding 16-bit offsets and sizes cannot wrap and slip
  // past the limit: 65535 + 65535 stays 131070.
  const size_t nodeStart = U16(blob + 6);
  const size_t literalStart = U16(blob + 8);
  auto nodeFits = [&](uint16_t aOffset) {
    const size_t at = nodeStart + aOffset;
    // The fixed part has to fit before the class in it can be read, and the class has to be known
    // before the operand words can be counted.
    if (at + kNodeFixedSize > limit)
      return false;
    const uint8_t* node = blob + at;
    if (at + kNodeFixedSize + 2 * WordCount(U32(node)) > limit)
      return false;
    // The constant's value is checked here because GetLiteral and the readers do not look at the
    // blob's end.
    if (U32(node) == Cls(TNodeClass::nodeCONST) && literalStart + U16(node + 12) + U16(node + 10) > limit)
      return false;
    return true;
  };

  // Depth first with an explicit path. Per node offset: 0 not seen, -1 on
  // the current path, otherwise the height of its finished subtree. A node
  // starts inside the blob, so its offset is below the limit.
  std::vector<int32_t> state(limit, 0);
  struct TStep {
    uint16_t Offset;
    int Next;
  };
  std::vector<TStep> path;
  if (!nodeFits(0))
    return false;
  state[0] = -1;
  path.push_back({0, 0});
  while (!path.empty()) {
    const uint16_t offset = path.back().Offset;
    uint16_t children[2];
    const int count = ChildNodes(blob + nodeStart + offset, children);
    // All children are finished, so their heights are known. The path limit alone is not enough,
    // because a shared node is not walked twice: a subtree of height 1500 met again below 1000
    // nodes makes 2500 levels.
    if (path.back().Next == count) {
      int32_t height = 1;
      for (int i = 0; i < count; ++i)
        height = std::max(height, state[children[i]] + 1);
      if (height > kMaxNesting)
        return false;
      state[offset] = height;
      path.pop_back();
      continue;
    }
    // The child is tested against the limit before it indexes state. A state of -1 means that the
    // child lies on the path leading to it, a loop in which the evaluation would recurse without
    // end.
    const uint16_t child = children[path.back().Next++];
    if (child >= limit || state[child] == -1)
      return false;
    if (state[child] > 0)
      continue;
    if (!nodeFits(child) || path.size() >= static_cast<size_t>(kMaxNesting))
      return false;
    state[child] = -1;
    path.push_back({child, 0});
  }
  return true;
}

// ---------------------------------------------------------------------------
// Readings of operands

constexpr double kMsPerDay = 86400000.0;
// The day on which a time lies, 1899-12-30.
constexpr double kTimeDay = 693594.0;

// The common form into which both sides of a comparison are read. None marks a field type that
// cannot be compared.
enum class TCompareKind : uint8_t { None, Integer, Float, DateTime, Boolean, Text, Bytes };

// A type that is not listed falls back to Bytes, whereas KindOfField gives None, which makes the
// comparison fail.
TCompareKind KindOfConstant(uint16_t aType) noexcept
{
  switch (aType) {
    case Lt(TLogicalType::ltZString):
    // UTF-16 text compares as text; as bytes its byte count would be
    // compared with the other side's characters.
    case Lt(TLogicalType::ltUnicode): return TCompareKind::Text;
    case Lt(TLogicalType::ltDate):
    case Lt(TLogicalType::ltTime):
    case Lt(TLogicalType::ltTimeStamp): return TCompareKind::DateTime;
    case Lt(TLogicalType::ltBool): return TCompareKind::Boolean;
    case Lt(TLogicalType::ltInt16):
    case Lt(TLogicalType::ltInt32):
    case Lt(TLogicalType::ltUInt16):
    case Lt(TLogicalType::ltUInt32):
    case Lt(TLogicalType::ltInt64): return TCompareKind::Integer;
    case Lt(TLogicalType::ltFloat):
    case Lt(TLogicalType::ltExtended):
    // A single compares as a number, as it does on the right-hand side.
    case Lt(TLogicalType::ltSingle): return TCompareKind::Float;
    default: return TCompareKind::Bytes;
  }
}

TCompareKind KindOfField(uint16_t aType) noexcept
{
  if (qvIsValidFieldType(aType) && qvIsIntegerFieldType(static_cast<TqvFieldType>(aType)))
    return TCompareKind::Integer;
  switch (aType) {
    case qvtBoolean: return TCompareKind::Boolean;
    case qvtSingle:
    case qvtDouble:
    case qvtExtended:
    case qvtCurrency:
    case qvtBCD:
    case qvtFmtBCD: return TCompareKind::Float;
    case qvtDate:
    case qvtTime:
    case qvtDateTime:
    case qvtInterval: return TCompareKind::DateTime;
    case qvtBlob:
    case qvtBlobMemo:
    case qvtBlobGraphic:
    case qvtByteArray:
    case qvtBlobWideMemo: return TCompareKind::Bytes;
    case qvtChar:
    case qvtWideChar:
    case qvtShortString:
    case qvtNullString:
    case qvtWideString:
    case qvtGuid: return TCompareKind::Text;
    default: return TCompareKind::None;
  }
}

}  // namespace

// A field or constant as the comparison reads it: a field's type and units
// (a short string's current length) and its bytes in the record, or a
// constant's logical type, size and bytes in the literal area.
struct TqvFilterOperand {
  // Read together with IsConstant: a TLogicalType for a constant, a TqvFieldType for a field. One
  // must not be tested against the other's names.
  uint16_t Type = 0;
  uint16_t Size = 0;
  // Points into the record or the expression and owns nothing, so the operand must not outlive
  // either.
  const uint8_t* Value = nullptr;
  uint16_t CodePage = 0;
  // When set, Value may be null; test this before reading Value.
  bool IsNull = false;
  bool IsConstant = false;
  // Set by a field or constant node; other nodes leave the operand empty.
  bool IsFilled = false;
};

namespace {

TCompareKind KindOf(const TqvFilterOperand& aOperand) noexcept
{
  return aOperand.IsConstant ? KindOfConstant(aOperand.Type) : KindOfField(aOperand.Type);
}

// Widens to 64 bits so that signed and unsigned types compare by value: a 32-bit 0xFFFFFFFF is
// 4294967295 when unsigned and -1 when signed. Other types are refused, not converted.
bool ReadInteger(const TqvFilterOperand& aOperand, int64_t& aValue) noexcept
{
  const uint8_t* p = aOperand.Value;
  if (aOperand.IsConstant) {
    // CheckExpression has shown only that Size bytes exist, so each type also needs Size to cover
    // its width. A field's width follows from its type.
    switch (aOperand.Type) {
      case Lt(TLogicalType::ltInt16):
        if (aOperand.Size < 2)
          return false;
        aValue = Load<int16_t>(p);
        return true;
      case Lt(TLogicalType::ltInt32):
        if (aOperand.Size < 4)
          return false;
        aValue = Load<int32_t>(p);
        return true;
      case Lt(TLogicalType::ltUInt16):
        if (aOperand.Size < 2)
          return false;
        aValue = Load<uint16_t>(p);
        return true;
      case Lt(TLogicalType::ltUInt32):
        if (aOperand.Size < 4)
          return false;
        aValue = Load<uint32_t>(p);
        return true;
      case Lt(TLogicalType::ltInt64):
        if (aOperand.Size < 8)
          return false;
        aValue = Load<int64_t>(p);
        return true;
      default: return false;
    }
  }
  switch (aOperand.Type) {
    case qvtByte: aValue = Load<uint8_t>(p); return true;
    case qvtWord16: aValue = Load<uint16_t>(p); return true;
    case qvtWord32:
    case qvtAutoInc:
    case qvtRecRev: aValue = Load<uint32_t>(p); return true;
    case qvtInt8: aValue = Load<int8_t>(p); return true;
    case qvtInt16: aValue = Load<int16_t>(p); return true;
    case qvtInt32: aValue = Load<int32_t>(p); return true;
    case qvtInt64: aValue = Load<int64_t>(p); return true;
    default: return false;
  }
}

bool ReadFloat(const TqvFilterOperand& aOperand, long double& aValue)
{
  const uint8_t* p = aOperand.Value;
  if (aOperand.IsConstant) {
    switch (aOperand.Type) {
      case Lt(TLogicalType::ltFloat):
        if (aOperand.Size < 8)
          return false;
        aValue = Load<double>(p);
        return true;
      case Lt(TLogicalType::ltExtended):
        if (aOperand.Size < platform::SizeOfExtended)
          return false;
        aValue = platform::BytesToExtended(p);
        return true;
      case Lt(TLogicalType::ltSingle):
        if (aOperand.Size < 4)
          return false;
        aValue = Load<float>(p);
        return true;
      default: return false;
    }
  }
  switch (aOperand.Type) {
    case qvtSingle: aValue = Load<float>(p); return true;
    case qvtDouble: aValue = Load<double>(p); return true;
    case qvtExtended: aValue = platform::BytesToExtended(p); return true;
    case qvtCurrency:
    // Stored as a 64-bit integer in units of 1/10000: 123400 is read as 12.34.
    case qvtBCD: aValue = static_cast<long double>(Load<int64_t>(p)) / 10000.0L; return true;
    case qvtFmtBCD: {
      // The scaled form of the field's precision: the leading bytes of a
      // TBcd.
      const size_t length = std::min<size_t>((aOperand.Size + 1u) / 2u + 2u, platform::SizeOfTBcd);
      aValue = BcdToDouble(platform::BytesToBcd(p, length));
      return true;
    }
    default: return false;
  }
}

// Milliseconds on the scale of qvtDateTime.
bool ReadDateTime(const TqvFilterOperand& aOperand, double& aValue) noexcept
{
  const uint8_t* p = aOperand.Value;
  if (aOperand.IsConstant) {
    switch (aOperand.Type) {
      case Lt(TLogicalType::ltDate):
        if (aOperand.Size < 4)
          return false;
        // Days become milliseconds. The product is formed in double because it does not fit 32
        // bits: 693594 days are about 6E13 ms.
        aValue = Load<int32_t>(p) * kMsPerDay;
        return true;
      case Lt(TLogicalType::ltTime):
        if (aOperand.Size < 4)
          return false;
        // A time of day is put on 1899-12-30 so that it shares the scale: 01:00 is the start of
        // that day plus 3600000.
        aValue = kTimeDay * kMsPerDay + Load<int32_t>(p);
        return true;
      case Lt(TLogicalType::ltTimeStamp):
        if (aOperand.Size < 8)
          return false;
        aValue = Load<double>(p);
        return true;
      default: return false;
    }
  }
  switch (aOperand.Type) {
    case qvtDate: aValue = Load<int32_t>(p) * kMsPerDay; return true;
    case qvtTime: aValue = kTimeDay * kMsPerDay + Load<int32_t>(p); return true;
    case qvtDateTime:
    case qvtInterval: aValue = Load<double>(p); return true;
    default: return false;
  }
}

bool ReadBoolean(const TqvFilterOperand& aOperand, bool& aValue) noexcept
{
  if (aOperand.IsConstant) {
    if (aOperand.Type != Lt(TLogicalType::ltBool) || aOperand.Size < 2)
      return false;
    aValue = Load<uint16_t>(aOperand.Value) != 0;
    return true;
  }
  if (aOperand.Type != qvtBoolean)
    return false;
  aValue = aOperand.Value[0] != 0;
  return true;
}

bool ReadBytes(const TqvFilterOperand& aOperand, const uint8_t*& aData, size_t& aSize) noexcept
{
  if (KindOf(aOperand) != TCompareKind::Bytes)
    return false;
  aData = aOperand.Value;
  aSize = aOperand.Size;
  return true;
}

// A text operand: its code units with their length. Texts of a known
// length keep it; texts that end at a terminating zero are measured there.
// Converted 8-bit texts, GUID texts and UTF-16 texts at odd addresses live
// in the buffer.
struct TText {
  // Points into Buffer, the record or the expression. A copied TText would still view the first
  // one's Buffer, so pass it by reference.
  std::u16string_view View;
  std::u16string Buffer;
};

// Converts 8-bit text; a code page that cannot convert raises the
// operating-system error.
void ConvertText(const uint8_t* aBytes, size_t aLength, uint16_t aCodePage, TText& aText)
{
  const uint32_t codePage = aCodePage == 0 ? qvDefaultAnsiCodePage() : aCodePage;
  if (!platform::MultiByteToWide(codePage, std::string_view(reinterpret_cast<const char*>(aBytes), aLength),
                                 aText.Buffer))
    qvRaiseLastOSError(u"ConvertStringValue");
  aText.View = aText.Buffer;
}

// aUnits UTF-16 code units at aData, in place when they are aligned.
void WideOperandText(const uint8_t* aData, size_t aUnits, TText& aText)
{
  if (reinterpret_cast<uintptr_t>(aData) % alignof(char16_t) == 0) {
    aText.View = std::u16string_view(reinterpret_cast<const char16_t*>(aData), aUnits);
    return;
  }
  aText.Buffer.resize(aUnits);
  std::memcpy(aText.Buffer.data(), aData, aUnits * sizeof(char16_t));
  aText.View = aText.Buffer;
}

// The bytes before the first zero among the first aMax bytes.
size_t ZeroTerminatedLength(const uint8_t* aData, size_t aMax) noexcept
{
  const void* zero = std::memchr(aData, 0, aMax);
  return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - aData) : aMax;
}

// The code units before the first zero unit among the first aMax units.
size_t ZeroTerminatedUnits(const uint8_t* aData, size_t aMax) noexcept
{
  for (size_t i = 0; i < aMax; ++i)
    if (aData[2 * i] == 0 && aData[2 * i + 1] == 0)
      return i;
  return aMax;
}

bool ReadText(const TqvFilterOperand& aOperand, TText& aText)
{
  const uint8_t* p = aOperand.Value;
  if (aOperand.IsConstant) {
    switch (aOperand.Type) {
      case Lt(TLogicalType::ltZString):
        ConvertText(p, ZeroTerminatedLength(p, aOperand.Size), aOperand.CodePage, aText);
        return true;
      case Lt(TLogicalType::ltUnicode): {
        // The constant starts with its text length in bytes. Size 8 with a prefix of 6 gives three
        // characters, while a prefix of 7 is refused. Size is tested first, since Size - 2u would
        // wrap for 0 or 1.
        if (aOperand.Size < 2 || U16(p) > aOperand.Size - 2u)
          return false;
        WideOperandText(p + 2, U16(p) / 2u, aText);
        return true;
      }
      default: return false;
    }
  }
  switch (aOperand.Type) {
    case qvtChar:
    case qvtShortString: ConvertText(p, aOperand.Size, aOperand.CodePage, aText); return true;
    case qvtWideChar: WideOperandText(p, 1, aText); return true;
    // The stored text and its zero fill up to units + 1 characters.
    case qvtNullString:
      ConvertText(p, ZeroTerminatedLength(p, aOperand.Size + 1u), aOperand.CodePage, aText);
      return true;
    case qvtWideString: WideOperandText(p, ZeroTerminatedUnits(p, aOperand.Size + 1u), aText); return true;
    case qvtGuid: {
      platform::TGUID guid;
      guid.D1 = Load<uint32_t>(p);
      guid.D2 = Load<uint16_t>(p + 4);
      guid.D3 = Load<uint16_t>(p + 6);
      std::memcpy(guid.D4, p + 8, 8);
      aText.Buffer = qvGuidToStr(guid);
      aText.View = aText.Buffer;
      return true;
    }
    default: return false;
  }
}

std::u16string_view CutAtZero(std::u16string_view aText) noexcept
{
  const size_t zero = aText.find(u'\0');
  return zero == std::u16string_view::npos ? aText : aText.substr(0, zero);
}

std::u16string LowerCase(std::u16string_view aText)
{
  std::u16string lower;
  if (!platform::LCMapString(platform::LOCALE_SYSTEM_DEFAULT, platform::LCMAP_LOWERCASE, aText, lower))
    qvRaiseLastOSError(u"CompareValues/LCMapStringW/1");
  return lower;
}

int32_t Sign(int64_t aValue) noexcept
{
  return aValue < 0 ? -1 : (aValue > 0 ? 1 : 0);
}

// Gives 0 for equal, below 0 for less and above 0 for greater. The order of the branches matters:
// LIKE ignores aPartialLength, and the case-insensitive branch takes coEQ before the exact
// comparison can.
int32_t CompareTexts(const TText& a, const TText& b, uint32_t aOperator, bool aLike, uint16_t aPartialLength,
                     bool aCaseInsensitive)
{
  if (aLike) {
    // The whole texts up to their terminating zero; an empty pattern or one
    // longer than the text never matches.
    std::u16string_view text = CutAtZero(a.View), pattern = CutAtZero(b.View);
    // LIKE is a plain substring search without wildcards: the pattern bc matches abcd, and a
    // percent sign matches only itself. Every miss gives -1, as coLIKE tests for 0 alone.
    if (pattern.empty() || pattern.size() > text.size())
      return -1;
    if (aCaseInsensitive)
      return LowerCase(text).find(LowerCase(pattern)) != std::u16string::npos ? 0 : -1;
    return text.find(pattern) != std::u16string_view::npos ? 0 : -1;
  }
  std::u16string_view va = a.View, vb = b.View;
  // Only the first aPartialLength units of both sides count: with 3, abcdef equals abcxyz. Zero
  // means the whole text, and substr accepts a text that is shorter.
  if (aPartialLength > 0) {
    va = va.substr(0, aPartialLength);
    vb = vb.substr(0, aPartialLength);
  }
  if (aCaseInsensitive) {
    int32_t order = 0;
    if (!platform::CompareStringW(platform::LOCALE_SYSTEM_DEFAULT, platform::NORM_IGNORECASE, va, vb, order))
      qvRaiseLastOSError(u"CompareValues/CompareStringW/1");
    return order;
  }
  // Equality asks for the same code units, whereas the ordering operators below go by locale.
  // Testing the sizes first keeps memcmp within both texts.
  if (aOperator == Op(TCANOperator::coEQ) || aOperator == Op(TCANOperator::coNE)) {
    if (va.size() != vb.size())
      return va.size() < vb.size() ? -1 : 1;
    return Sign(std::memcmp(va.data(), vb.data(), va.size() * sizeof(char16_t)));
  }
  return qvCompareStrLocale(va, vb);
}

// Equal within a relative tolerance aEpsilon (and an absolute one of the
// same size near zero); NaN equals NaN and sorts after every number.
template <class F>
int32_t CompareWithTolerance(F a, F b, F aEpsilon) noexcept
{
  // NaN is settled first, because it is neither equal to, below nor above anything. The exact test
  // that follows also catches equal infinities, whose difference would be NaN.
  if (std::isnan(a) || std::isnan(b))
    return std::isnan(a) ? (std::isnan(b) ? 0 : 1) : -1;
  if (a == b)
    return 0;
  // With aEpsilon 1E-12 the tolerance near 1000000 is 1E-6; for 0 against a small number the
  // product is 0 and aEpsilon itself applies.
  const F tolerance = std::max(std::min(std::fabs(a), std::fabs(b)) * aEpsilon, aEpsilon);
  if (std::fabs(a - b) <= tolerance)
    return 0;
  return a < b ? -1 : 1;
}

// Compares two non-NULL operands in the way op1's kind selects; false when
// either cannot be read that way.
bool CompareValues(const TqvFilterOperand& aOp1, const TqvFilterOperand& aOp2, bool aLike, uint32_t aOperator,
                   uint16_t aPartialLength, bool aCaseInsensitive, int32_t& aResult)
{
  // The left operand alone picks the reading. An integer field against an ltFloat constant is
  // therefore not compared at all, and the caller answers false.
  switch (KindOf(aOp1)) {
    case TCompareKind::Integer: {
      int64_t a = 0, b = 0;
      if (!ReadInteger(aOp1, a) || !ReadInteger(aOp2, b))
        return false;
      aResult = qvCompareInt64(a, b);
      return true;
    }
    case TCompareKind::Float: {
      long double a = 0, b = 0;
      if (!ReadFloat(aOp1, a) || !ReadFloat(aOp2, b))
        return false;
      aResult = CompareWithTolerance<long double>(a, b, 1E-16L);
      return true;
    }
    case TCompareKind::DateTime: {
      double a = 0, b = 0;
      if (!ReadDateTime(aOp1, a) || !ReadDateTime(aOp2, b))
        return false;
      // A timestamp around the year 1900 is about 6E13 ms on this scale, so two of them within
      // about 60 ms count as equal.
      aResult = CompareWithTolerance<double>(a, b, 1E-12);
      return true;
    }
    case TCompareKind::Boolean: {
      bool a = false, b = false;
      if (!ReadBoolean(aOp1, a) || !ReadBoolean(aOp2, b))
        return false;
      aResult = a == b ? 0 : (a ? 1 : -1);
      return true;
    }
    case TCompareKind::Bytes: {
      const uint8_t *a = nullptr, *b = nullptr;
      size_t sizeA = 0, sizeB = 0;
      if (!ReadBytes(aOp1, a, sizeA) || !ReadBytes(aOp2, b, sizeB))
        return false;
      // Only the bytes both sides have are compared, so 3 bytes equal a 5 byte value that starts
      // with them, and an empty value equals every other.
      const size_t common = std::min(sizeA, sizeB);
      aResult = common == 0 ? 0 : Sign(std::memcmp(a, b, common));
      return true;
    }
    case TCompareKind::Text: {
      TText a, b;
      if (!ReadText(aOp1, a) || !ReadText(aOp2, b))
        return false;
      aResult = CompareTexts(a, b, aOperator, aLike, aPartialLength, aCaseInsensitive);
      return true;
    }
    case TCompareKind::None: break;
  }
  return false;
}

// NULL sorts before every value; two NULLs are equal.
bool CompareOperands(const TqvFilterOperand& aOp1, const TqvFilterOperand& aOp2, bool aLike, uint32_t aOperator,
                     uint16_t aPartialLength, bool aCaseInsensitive, int32_t& aResult)
{
  // NULL is settled before any value is read, since Value may then be null. A NULL field is thus
  // less than 5 and different from 5.
  if (aOp1.IsNull) {
    aResult = aOp2.IsNull ? 0 : -1;
    return true;
  }
  if (aOp2.IsNull) {
    aResult = 1;
    return true;
  }
  return CompareValues(aOp1, aOp2, aLike, aOperator, aPartialLength, aCaseInsensitive, aResult);
}

// ---------------------------------------------------------------------------
// Stream form

constexpr uint8_t kVersionWithoutText = 1;
// Accepted when reading only; WriteToStream picks one of the other three.
constexpr uint8_t kVersionAnsiText = 2;
constexpr uint8_t kVersionText = 3;
constexpr uint8_t kVersionCodePage = 4;
// The first dictionary stream version whose filters keep their code page.
constexpr int32_t kLastVersionWithoutCodePage = 30001;

// A short read raises an error instead of leaving part of the buffer unset. For a count of 0 the
// stream is not touched, so aBuffer may be null, as it can be for an empty vector.
void ReadExact(platform::TStream* aStream, void* aBuffer, size_t aCount)
{
  if (aCount > 0 && aStream->Read(aBuffer, static_cast<int32_t>(aCount)) != static_cast<int32_t>(aCount))
    throw EqvSimpleExpressionFilterDescriptorException(qvErrIncompatibleStream);
}

uint16_t ReadU16(platform::TStream* aStream)
{
  uint8_t bytes[2];
  ReadExact(aStream, bytes, 2);
  return U16(bytes);
}

void WriteU16(std::vector<uint8_t>& aOut, uint16_t aValue)
{
  aOut.push_back(static_cast<uint8_t>(aValue));
  aOut.push_back(static_cast<uint8_t>(aValue >> 8));
}

// The bytes become constant here, so descriptors and engines can share one block, and the check an
// engine makes once stays valid.
TqvFilterExpression NewExpression(std::vector<uint8_t> aBytes)
{
  return std::make_shared<const std::vector<uint8_t>>(std::move(aBytes));
}

}  // namespace

// ---------------------------------------------------------------------------
// Descriptors

TqvBaseSimpleExpressionFilterDescriptor::TqvBaseSimpleExpressionFilterDescriptor(TqvFilterExpression aExpression,
                                                                                 int32_t aCodePage)
    : fExpression(aExpression ? std::move(aExpression) : NewExpression({})), fCodePage(aCodePage)
{
}

TqvSimpleExpressionFilterDescriptor::TqvSimpleExpressionFilterDescriptor(std::vector<uint8_t> aExpression,
                                                                         int32_t aCodePage)
    : TqvBaseSimpleExpressionFilterDescriptor(NewExpression(std::move(aExpression)), aCodePage)
{
}

// Shares an existing expression, as the engine's CreateDescriptor does, without copying its bytes.
// A null pointer becomes an empty expression in the base class.
TqvSimpleExpressionFilterDescriptor::TqvSimpleExpressionFilterDescriptor(TqvFilterExpression aExpression,
                                                                         int32_t aCodePage)
    : TqvBaseSimpleExpressionFilterDescriptor(std::move(aExpression), aCodePage)
{
}

// Reads what WriteToStream wrote, from the version byte on; the class name before it must already
// have been consumed. The nodes are not checked here but when an engine is built on them.
TqvSimpleExpressionFilterDescriptor::TqvSimpleExpressionFilterDescriptor(platform::TStream* aStream)
    : TqvBaseSimpleExpressionFilterDescriptor(nullptr, -1)
{
  uint8_t version = 0;
  ReadExact(aStream, &version, 1);
  if (version == 0 || version > kVersionCodePage)
    throw EqvSimpleExpressionFilterDescriptorException(qvErrIncompatibleStream);
  std::vector<uint8_t> expression(ReadU16(aStream));
  ReadExact(aStream, expression.data(), expression.size());
  fExpression = NewExpression(std::move(expression));
  if (version == kVersionAnsiText) {
    std::string text(ReadU16(aStream), '\0');
    ReadExact(aStream, text.data(), text.size());
    // The text is decoded with the ANSI code page of the machine that reads it, as this version of
    // the stream names none.
    if (!platform::MultiByteToWide(platform::CP_ACP, text, fFilterText))
      qvRaiseLastOSError(u"TqvSimpleExpressionFilterDescriptor.CreateFromStream/MultiByteToWideChar/1");
  } else if (version >= kVersionText) {
    // The count is in UTF-16 units: 5 means 10 bytes. Each unit is then put together from two
    // bytes, low byte first, whatever the byte order of the host.
    std::vector<uint8_t> bytes(2 * static_cast<size_t>(ReadU16(aStream)));
    ReadExact(aStream, bytes.data(), bytes.size());
    fFilterText.resize(bytes.size() / 2);
    for (size_t i = 0; i < fFilterText.size(); ++i)
      fFilterText[i] = static_cast<char16_t>(U16(bytes.data() + 2 * i));
  }
  if (version == kVersionCodePage) {
    uint8_t bytes[4];
    ReadExact(aStream, bytes, 4);
    fCodePage = static_cast<int32_t>(U32(bytes));
  }
}

TqvSimpleExpressionFilterDescriptor* TqvSimpleExpressionFilterDescriptor::CreateFromBuffer(const uint8_t* aBuffer,
                                                                                           int32_t aCodePage)
{
  std::vector<uint8_t> expression;
  // The buffer tells its own length in the word at offset 2, so a non-null aBuffer must hold at
  // least four bytes and as many as that word says. A null one gives an empty expression, which
  // passes every record.
  if (aBuffer)
    expression.assign(aBuffer, aBuffer + U16(aBuffer + 2));
  return platform::Create<TqvSimpleExpressionFilterDescriptor>(std::move(expression), aCodePage);
}

TqvErrorCode TqvSimpleExpressionFilterDescriptor::WriteToStream(platform::TStream* aStream, int32_t aVersion)
{
  const std::vector<uint8_t>& expression = *fExpression;
  // Both lengths are stored in 16 bits. The test comes before any output, so a refusal leaves the
  // stream as it was.
  if (expression.size() > 0xFFFF || fFilterText.size() > 0xFFFF)
    return qvErrInvalidParam;
  // Picks the lowest version that holds the content. A filter with code page 1252 and no text
  // becomes version 4 for aVersion 30002, but version 1 for 30001, where the code page is dropped.
  uint8_t version = fFilterText.empty() ? kVersionWithoutText : kVersionText;
  if (aVersion > kLastVersionWithoutCodePage && fCodePage >= 0)
    version = kVersionCodePage;

  // Class names are ASCII, the same in every ANSI code page.
  const char* name = ClassType().Name;
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(std::strlen(name)));
  out.insert(out.end(), name, name + std::strlen(name));
  out.push_back(version);
  WriteU16(out, static_cast<uint16_t>(expression.size()));
  out.insert(out.end(), expression.begin(), expression.end());
  // Version 4 has this part too, with a count of 0 when there is no text, because the reader
  // expects it.
  if (version >= kVersionText) {
    WriteU16(out, static_cast<uint16_t>(fFilterText.size()));
    for (char16_t c : fFilterText)
      WriteU16(out, c);
  }
  if (version == kVersionCodePage)
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(fCodePage) >> (8 * i)));
  aStream->WriteBuffer(out.data(), static_cast<int32_t>(out.size()));
  return qvErrNone;
}

// ---------------------------------------------------------------------------
// Engine

TqvSimpleExpressionFilterEngine::TqvSimpleExpressionFilterEngine(TqvBaseFilterDescriptor* aDescriptor,
                                                                 IqvFieldsSource* aFieldsSource)
    : TqvBaseSimpleExpressionFilterEngine(aDescriptor, aFieldsSource)
{
  auto* descriptor = platform::As<TqvSimpleExpressionFilterDescriptor>(aDescriptor);
  if (!descriptor)
    throw platform::EInvalidCast(u"Invalid class typecast");
  fExpression = descriptor->GetExpression();
  // A negative code page means that none was given. The flag remembers this, so that
  // CreateDescriptor hands back -1 rather than this machine's default.
  if (descriptor->GetCodePage() >= 0) {
    fCodePageGiven = true;
    fCodePage = static_cast<uint16_t>(descriptor->GetCodePage() & 0xFFFF);
  } else {
    fCodePage = qvDefaultAnsiCodePage();
  }
  // This has to come before any evaluation and before the header is read below: GetNode,
  // GetLiteral and EvaluateNode follow offsets without checking them.
  if (!CheckExpression(*fExpression))
    throw EqvSimpleExpressionFilterEngineException(qvErrInvalidFilter);
  if (!fExpression->empty()) {
    fNodeStart = U16(fExpression->data() + 6);
    fLiteralStart = U16(fExpression->data() + 8);
  }
}

TqvBaseFilterDescriptor* TqvSimpleExpressionFilterEngine::CreateDescriptor()
{
  // Hands back the same shared bytes, with the code page only if one was given. The filter text is
  // not passed on.
  return platform::Create<TqvSimpleExpressionFilterDescriptor>(fExpression, fCodePageGiven ? fCodePage : -1);
}

bool TqvSimpleExpressionFilterEngine::MatchRecord(const uint8_t* aRecord)
{
  if (!GetActive() || fExpression->empty())
    return true;
  return EvaluateNode(0, nullptr, aRecord);
}

const uint8_t* TqvSimpleExpressionFilterEngine::GetNode(uint16_t aOffset) const noexcept
{
  return fExpression->data() + fNodeStart + aOffset;
}

const uint8_t* TqvSimpleExpressionFilterEngine::GetLiteral(uint16_t aOffset) const noexcept
{
  return fExpression->data() + fLiteralStart + aOffset;
}

// Evaluates one node in one of two ways. Without aOperand the result is the node's truth value.
// With aOperand a field or constant fills it and the result says whether that worked; the other
// classes still give a truth value and leave the operand empty. The recursion ends because
// CheckExpression has ruled out loops and excess depth.
bool TqvSimpleExpressionFilterEngine::EvaluateNode(uint16_t aNode, TqvFilterOperand* aOperand,
                                                   const uint8_t* aRecord)
{
  if (aOperand)
    *aOperand = TqvFilterOperand{};
  const uint8_t* node = GetNode(aNode);
  const uint32_t op = U32(node + 4);
  switch (U32(node)) {
    // NOT turns a failed child into true, and that includes a field that could not be read. The
    // two blank tests answer false for such a field. A child that is a true comparison counts as
    // not blank, as its operand stays empty.
    case Cls(TNodeClass::nodeUNARY): {
      TqvFilterOperand operand;
      if (!EvaluateNode(U16(node + 8), &operand, aRecord))
        return op == Op(TCANOperator::coNOT);
      if (op == Op(TCANOperator::coISBLANK))
        return operand.IsNull;
      if (op == Op(TCANOperator::coNOTBLANK))
        return !operand.IsNull;
      return false;
    }
    case Cls(TNodeClass::nodeBINARY):
      // The other operators of a binary node are comparisons, made over the full length and with
      // case respected.
      if (op == Op(TCANOperator::coAND) || op == Op(TCANOperator::coOR))
        return EvaluateAndOr(node, op, aRecord);
      return EvaluateCompare(op, U16(node + 8), U16(node + 10), 0, false, aRecord);
    case Cls(TNodeClass::nodeCOMPARE):
      return EvaluateCompare(op, U16(node + 12), U16(node + 14), U16(node + 10), U16(node + 8) != 0, aRecord);
    case Cls(TNodeClass::nodeFIELD): {
      IqvFieldsSource* source = GetFieldsSource();
      // Field numbers in the expression start at 1, while the source counts from 0.
      const int32_t number = U16(node + 8);
      if (!source)
        return false;
      // Standing alone, a field is true when its number exists, whatever value it holds.
      if (!aOperand)
        return number >= 1 && number <= source->GetFieldCount();
      const uint8_t* data = nullptr;
      bool isNull = true;
      uint16_t codePage = 0, units = 0, type = 0;
      if (!source->GetRecordFieldRaw(number - 1, codePage, data, isNull, units, type, aRecord))
        return false;
      // The readers use Value without testing it, so a value that is not NULL must come with data.
      if (!isNull && !data)
        return false;
      if (type == qvtShortString && !isNull) {
        // A damaged length byte never reaches beyond the field.
        if (IqvFieldInfo* info = source->GetFieldInfo(number - 1))
          units = static_cast<uint16_t>(std::min<int32_t>(units, info->GetUnits()));
      }
      aOperand->Type = type;
      aOperand->Size = units;
      aOperand->Value = data;
      aOperand->CodePage = codePage;
      aOperand->IsNull = isNull;
      aOperand->IsConstant = false;
      aOperand->IsFilled = true;
      return true;
    }
    case Cls(TNodeClass::nodeCONST):
      // Without an operand a constant has no truth value.
      if (!aOperand)
        return false;
      // The words are type, size and literal offset. Constant text is in the engine's code page,
      // whereas a field's code page comes from the source.
      aOperand->Type = U16(node + 8);
      aOperand->Size = U16(node + 10);
      aOperand->Value = GetLiteral(U16(node + 12));
      aOperand->CodePage = fCodePage;
      aOperand->IsNull = false;
      aOperand->IsConstant = true;
      aOperand->IsFilled = true;
      return true;
    case Cls(TNodeClass::nodeCONTINUE): return U16(node + 8) != 0;
    default: return false;
  }
}

bool TqvSimpleExpressionFilterEngine::EvaluateAndOr(const uint8_t* aNode, uint32_t aOperator, const uint8_t* aRecord)
{
  const bool left = EvaluateNode(U16(aNode + 8), nullptr, aRecord);
  // The right side is evaluated only when the left leaves the answer open: after false for coAND
  // or true for coOR it is skipped.
  if (aOperator == Op(TCANOperator::coAND))
    return left && EvaluateNode(U16(aNode + 10), nullptr, aRecord);
  return left || EvaluateNode(U16(aNode + 10), nullptr, aRecord);
}

bool TqvSimpleExpressionFilterEngine::EvaluateCompare(uint32_t aOperator, uint16_t aLeft, uint16_t aRight,
                                                      uint16_t aPartialLength, bool aCaseInsensitive,
                                                      const uint8_t* aRecord)
{
  // The test relies on the numeric order of the operators from coEQ to coLE and refuses the rest
  // before any field is read.
  if (aOperator != Op(TCANOperator::coLIKE) &&
      (aOperator < Op(TCANOperator::coEQ) || aOperator > Op(TCANOperator::coLE)))
    return false;
  TqvFilterOperand op1, op2;
  if (!EvaluateNode(aLeft, &op1, aRecord) || !EvaluateNode(aRight, &op2, aRecord))
    return false;
  // Only fields and constants have values to compare.
  if (!op1.IsFilled || !op2.IsFilled)
    return false;
  int32_t r = 0;
  // Operands that cannot be compared give false for every operator, coNE included. NOT around a
  // coEQ is therefore not the same as coNE: for such operands the first is true and the second
  // false.
  if (!CompareOperands(op1, op2, aOperator == Op(TCANOperator::coLIKE), aOperator, aPartialLength, aCaseInsensitive,
                       r))
    return false;
  // r is the order of the left side against the right; for LIKE, 0 means found.
  switch (aOperator) {
    case Op(TCANOperator::coEQ):
    case Op(TCANOperator::coLIKE): return r == 0;
    case Op(TCANOperator::coNE): return r != 0;
    case Op(TCANOperator::coGT): return r > 0;
    case Op(TCANOperator::coLT): return r < 0;
    case Op(TCANOperator::coGE): return r >= 0;
    case Op(TCANOperator::coLE): return r <= 0;
    default: return false;
  }
}

void qvsdFilterEngineSimpleExpressionInitialize()
{
  // Only the concrete classes are registered; their two base classes are not.
  TqvBaseRegisterableDescriptor::Register(TqvSimpleExpressionFilterDescriptor::ClassInfo);
  TqvBaseRegisterableEngine::Register(TqvSimpleExpressionFilterEngine::ClassInfo);
}

void qvsdFilterEngineSimpleExpressionFinalize()
{
  // Undoes the registration in reverse order, engine before descriptor.
  TqvBaseRegisterableEngine::Unregister(TqvSimpleExpressionFilterEngine::ClassInfo);
  TqvBaseRegisterableDescriptor::Unregister(TqvSimpleExpressionFilterDescriptor::ClassInfo);
}

}  // namespace quill
