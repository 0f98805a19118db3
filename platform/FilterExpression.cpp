/*
 * Turns a filter condition into one self-contained block of bytes: a header, a tree of nodes, and
 * the literal bytes the nodes refer to. The builder hands out nodes that it owns and that callers
 * link from the leaves up; Build then gives the nodes their offsets and writes the block. On top
 * of it a recursive-descent parser reads a filter text token by token, finds field names through a
 * caller's lookup, and gives constants the logical type of the field they are compared with. Sizes
 * and offsets in the block are 16 bits wide, so oversized input is refused rather than cut. The
 * builder reports errors as conversion or range errors, which the parser turns into database
 * errors that carry a text position where it has one.
 */
#include "platform/FilterExpression.h"

#include <cmath>
#include <cstring>
#include <unordered_map>

#include "platform/CodePages.h"
#include "platform/DateTime.h"
#include "platform/DbDataSet.h"
#include "platform/DbErrors.h"
#include "platform/Extended.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"

namespace quill::platform {

// An operand word: a value, a reference to another node, or a reference to
// one of the node's literals.
struct TFilterWord {
  // Decides which of the other three members counts; the others keep their neutral values.
  enum class Kind : uint8_t { Value, Node, Literal } WordKind = Kind::Value;
  uint16_t Value = 0;
  TFilterNode* Node = nullptr;
  // An index and not a pointer, because the node's Literals vector may move its elements when it
  // grows.
  size_t Literal = 0;
};

// A node before layout. Words keeps the order in which the Add methods were called, and Build
// writes them in that order, so the order of those calls is part of the format.
struct TFilterNode {
  TNodeClass Class = TNodeClass::nodeNULL;
  TCANOperator Operator = TCANOperator::coNOTDEFINED;
  std::vector<TFilterWord> Words;
  std::vector<std::vector<uint8_t>> Literals;

  void AddValue(uint16_t aValue) { Words.push_back({TFilterWord::Kind::Value, aValue, nullptr, 0}); }
  void AddNode(TFilterNode* aNode)
  {
    // Build follows these pointers without a test, so a null operand is stopped here, where the
    // faulty call is still on the stack.
    if (!aNode)
      AssertionFailure();
    Words.push_back({TFilterWord::Kind::Node, 0, aNode, 0});
  }
  void AddLiteral(std::vector<uint8_t> aBytes)
  {
    // The literal goes in first, so that its index is size() - 1 when the word is made.
    Literals.push_back(std::move(aBytes));
    Words.push_back({TFilterWord::Kind::Literal, 0, nullptr, Literals.size() - 1});
  }
};

namespace {

// Five 16-bit fields, written at offsets 0, 2, 4, 6 and 8 at the end of Build.
constexpr size_t kHeaderSize = 10;
// The node class and the operator, 32 bits each; the node's words of 2 bytes each follow.
constexpr size_t kNodeFixedSize = 8;

// Takes the value as size_t so that a size or offset past 65535 is still seen here and raises,
// instead of being cut to its low 16 bits. The buffer must already reach to aPos + 1.
void PutU16(std::vector<uint8_t>& aOut, size_t aPos, size_t aValue)
{
  if (aValue > 0xFFFF)
    throw EConvertError(u"Filter expression too large");
  aOut[aPos] = static_cast<uint8_t>(aValue);
  aOut[aPos + 1] = static_cast<uint8_t>(aValue >> 8);
}

// A literal larger than the format's 16-bit sizes and offsets can count.
void CheckLiteralSize(size_t aSize)
{
  // Callers run this before they narrow a size to uint16_t for ConstRaw; after the cast an excess
  // could no longer be noticed.
  if (aSize > 0xFFFF)
    throw EConvertError(u"Filter expression too large");
}

void PutU32(std::vector<uint8_t>& aOut, size_t aPos, uint32_t aValue)
{
  for (int i = 0; i < 4; ++i)
    aOut[aPos + i] = static_cast<uint8_t>(aValue >> (8 * i));
}

// The length of the result is sizeof(T), so the argument's type must match the size passed to
// ConstRaw: ConstInt16 gets 2 bytes, ConstInt64 gets 8.
template <class T>
std::vector<uint8_t> LittleEndianBytes(T aValue)
{
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &aValue, sizeof(T));  // the host is little-endian (static_assert in Extended.h)
  return bytes;
}

}  // namespace

// The constructor and destructor are defined here because TFilterNode is complete only in this
// file, and destroying the owned nodes needs the complete type.
TFilterExpressionBuilder::TFilterExpressionBuilder() = default;
TFilterExpressionBuilder::~TFilterExpressionBuilder() = default;

TFilterNode* TFilterExpressionBuilder::NewNode()
{
  // The vector holds pointers to the nodes, so its growth does not move them, and a node handed
  // out stays valid until the builder lets go of it.
  fNodes.push_back(std::make_unique<TFilterNode>());
  return fNodes.back().get();
}

// The words are the field number and a reference to the name, which is stored in the ANSI code
// page with a terminating zero.
TFilterNode* TFilterExpressionBuilder::Field(uint16_t aFieldNumber, std::u16string_view aName)
{
  TFilterNode* node = NewNode();
  node->Class = TNodeClass::nodeFIELD;
  node->AddValue(aFieldNumber);
  std::string name;
  WideToMultiByte(CP_ACP, aName, name);
  node->AddLiteral(std::vector<uint8_t>(name.begin(), name.end()));
  // The terminator is added to the stored literal itself. The word refers to it by index, and
  // Build takes the size later, so the extra byte is counted.
  node->Literals.back().push_back(0);
  return node;
}

// All constants end here, as three words: logical type, size in bytes, and a reference to the
// bytes. The bytes are copied, so callers may pass the address of a local buffer.
TFilterNode* TFilterExpressionBuilder::ConstRaw(TLogicalType aType, const void* aValue, uint16_t aSize)
{
  TFilterNode* node = NewNode();
  node->Class = TNodeClass::nodeCONST;
  node->AddValue(static_cast<uint16_t>(aType));
  node->AddValue(aSize);
  const uint8_t* bytes = static_cast<const uint8_t*>(aValue);
  node->AddLiteral(std::vector<uint8_t>(bytes, bytes + aSize));
  return node;
}

TFilterNode* TFilterExpressionBuilder::ConstText(std::u16string_view aText, uint32_t aCodePage)
{
  std::string bytes;
  if (!WideToMultiByte(aCodePage, aText, bytes))
    throw EConvertError(u"Unknown code page in a filter constant");
  // The terminator is part of the size: "abc" gives a literal of 4 bytes. It has to be added
  // before the size is checked and narrowed.
  bytes.push_back('\0');
  CheckLiteralSize(bytes.size());
  return ConstRaw(TLogicalType::ltZString, bytes.data(), static_cast<uint16_t>(bytes.size()));
}

// The literal is a 16-bit count of bytes followed by the UTF-16 units, low byte first, without a
// terminator: "ab" gives 04 00 61 00 62 00, a size of 6.
TFilterNode* TFilterExpressionBuilder::ConstWideText(std::u16string_view aText)
{
  // Counts the 2 bytes of the length prefix too, so the longest text accepted has 32766 units
  // (65534 bytes). Passing here also means that the cast in the next line loses nothing.
  CheckLiteralSize(aText.size() * 2 + 2);
  std::vector<uint8_t> bytes = LittleEndianBytes(static_cast<uint16_t>(aText.size() * 2));
  for (char16_t c : aText) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return ConstRaw(TLogicalType::ltUnicode, bytes.data(), static_cast<uint16_t>(bytes.size()));
}

TFilterNode* TFilterExpressionBuilder::ConstBool(bool aValue)
{
  auto b = LittleEndianBytes<uint16_t>(aValue ? 1 : 0);
  return ConstRaw(TLogicalType::ltBool, b.data(), 2);
}

TFilterNode* TFilterExpressionBuilder::ConstInt16(int16_t aValue)
{
  auto b = LittleEndianBytes(aValue);
  return ConstRaw(TLogicalType::ltInt16, b.data(), 2);
}

TFilterNode* TFilterExpressionBuilder::ConstInt32(int32_t aValue)
{
  auto b = LittleEndianBytes(aValue);
  return ConstRaw(TLogicalType::ltInt32, b.data(), 4);
}

TFilterNode* TFilterExpressionBuilder::ConstInt64(int64_t aValue)
{
  auto b = LittleEndianBytes(aValue);
  return ConstRaw(TLogicalType::ltInt64, b.data(), 8);
}

TFilterNode* TFilterExpressionBuilder::ConstUInt16(uint16_t aValue)
{
  auto b = LittleEndianBytes(aValue);
  return ConstRaw(TLogicalType::ltUInt16, b.data(), 2);
}

TFilterNode* TFilterExpressionBuilder::ConstUInt32(uint32_t aValue)
{
  auto b = LittleEndianBytes(aValue);
  return ConstRaw(TLogicalType::ltUInt32, b.data(), 4);
}

TFilterNode* TFilterExpressionBuilder::ConstDouble(double aValue)
{
  auto b = LittleEndianBytes(aValue);
  return ConstRaw(TLogicalType::ltFloat, b.data(), 8);
}

TFilterNode* TFilterExpressionBuilder::ConstSingle(float aValue)
{
  auto b = LittleEndianBytes(aValue);
  return ConstRaw(TLogicalType::ltSingle, b.data(), 4);
}

TFilterNode* TFilterExpressionBuilder::ConstExtended(long double aValue)
{
  // The extended format takes 10 bytes, whatever sizeof(long double) is on the host, hence the
  // conversion instead of a plain copy.
  uint8_t bytes[10];
  ExtendedToBytes(aValue, bytes);
  return ConstRaw(TLogicalType::ltExtended, bytes, 10);
}

TFilterNode* TFilterExpressionBuilder::ConstDate(int32_t aDayNumber)
{
  auto b = LittleEndianBytes(aDayNumber);
  return ConstRaw(TLogicalType::ltDate, b.data(), 4);
}

TFilterNode* TFilterExpressionBuilder::ConstTime(int32_t aMilliseconds)
{
  auto b = LittleEndianBytes(aMilliseconds);
  return ConstRaw(TLogicalType::ltTime, b.data(), 4);
}

TFilterNode* TFilterExpressionBuilder::ConstTimeStamp(double aMilliseconds)
{
  auto b = LittleEndianBytes(aMilliseconds);
  return ConstRaw(TLogicalType::ltTimeStamp, b.data(), 8);
}

TFilterNode* TFilterExpressionBuilder::Unary(TCANOperator aOperator, TFilterNode* aOperand)
{
  TFilterNode* node = NewNode();
  node->Class = TNodeClass::nodeUNARY;
  node->Operator = aOperator;
  node->AddNode(aOperand);
  return node;
}

TFilterNode* TFilterExpressionBuilder::Binary(TCANOperator aOperator, TFilterNode* aLeft, TFilterNode* aRight)
{
  TFilterNode* node = NewNode();
  node->Class = TNodeClass::nodeBINARY;
  node->Operator = aOperator;
  node->AddNode(aLeft);
  node->AddNode(aRight);
  return node;
}

// The two plain values come before the operands: the case flag, then the partial length, where the
// parser passes 0 for a comparison of the whole value.
TFilterNode* TFilterExpressionBuilder::Compare(TCANOperator aOperator, TFilterNode* aLeft, TFilterNode* aRight,
                                               bool aCaseInsensitive, uint16_t aPartialLength)
{
  TFilterNode* node = NewNode();
  node->Class = TNodeClass::nodeCOMPARE;
  node->Operator = aOperator;
  node->AddValue(aCaseInsensitive ? 1 : 0);
  node->AddValue(aPartialLength);
  node->AddNode(aLeft);
  node->AddNode(aRight);
  return node;
}

TFilterNode* TFilterExpressionBuilder::Continue(bool aFlag)
{
  TFilterNode* node = NewNode();
  node->Class = TNodeClass::nodeCONTINUE;
  node->AddValue(aFlag ? 1 : 0);
  return node;
}

// Makes nodes of plain values only; references to nodes or literals cannot be given this way,
// since Build writes these words unchanged.
TFilterNode* TFilterExpressionBuilder::Raw(TNodeClass aClass, TCANOperator aOperator, std::vector<uint16_t> aWords)
{
  TFilterNode* node = NewNode();
  node->Class = aClass;
  node->Operator = aOperator;
  for (uint16_t w : aWords)
    node->AddValue(w);
  return node;
}

// Works in two passes: the first gives each reachable node and literal its offset, the second
// writes them, so a word can refer to a node that comes later. Nodes not reachable from aRoot are
// left out. Example: an Int32 field "A" compared with a constant gives nodes of 16, 12 and 14
// bytes at offsets 0, 16 and 28, so the literals start at 10 + 42 = 52 and the block ends at 58.
std::vector<uint8_t> TFilterExpressionBuilder::Build(TFilterNode* aRoot) const
{
  if (!aRoot)
    AssertionFailure();
  // Lay the nodes out in pre-order, the root first; a node reached twice is
  // laid out once. Literals follow in the same order.
  std::vector<const TFilterNode*> order;
  std::unordered_map<const TFilterNode*, size_t> nodeOffset;
  size_t nodeArea = 0;
  // An explicit stack instead of recursion: a long chain of ANDs makes a tree as deep as the
  // chain, which the parser's nesting limit does not count.
  std::vector<const TFilterNode*> stack{aRoot};
  while (!stack.empty()) {
    const TFilterNode* node = stack.back();
    stack.pop_back();
    // Tested when a node is taken off, not when it is pushed, because a shared node may be on the
    // stack twice before its first visit.
    if (nodeOffset.count(node))
      continue;
    nodeOffset[node] = nodeArea;
    nodeArea += kNodeFixedSize + 2 * node->Words.size();
    order.push_back(node);
    // Pushed from last to first, so that the leftmost operand is taken off next and the order is
    // pre-order.
    for (auto it = node->Words.rbegin(); it != node->Words.rend(); ++it)
      if (it->WordKind == TFilterWord::Kind::Node)
        stack.push_back(it->Node);
  }
  // Keyed by the address of the literal, which holds because nothing changes the nodes while Build
  // runs. Equal literals are stored separately.
  std::unordered_map<const std::vector<uint8_t>*, size_t> literalOffset;
  size_t literalArea = 0;
  for (const TFilterNode* node : order)
    for (const auto& literal : node->Literals) {
      literalOffset[&literal] = literalArea;
      literalArea += literal.size();
    }

  const size_t nodeStart = kHeaderSize, literalStart = kHeaderSize + nodeArea;
  std::vector<uint8_t> blob(literalStart + literalArea, 0);
  PutU16(blob, 0, 1);
  // The whole size is checked here, before any other offset is written. Every offset lies within
  // the block, so once this passes the later PutU16 calls for offsets pass as well.
  PutU16(blob, 2, blob.size());
  PutU16(blob, 4, order.size());
  PutU16(blob, 6, nodeStart);
  PutU16(blob, 8, literalStart);
  for (const TFilterNode* node : order) {
    // Node offsets count from the start of the node area and literal offsets from the start of the
    // literal area; only the two starts in the header count from the start of the block.
    size_t pos = nodeStart + nodeOffset[node];
    PutU32(blob, pos, static_cast<uint32_t>(node->Class));
    PutU32(blob, pos + 4, static_cast<uint32_t>(node->Operator));
    pos += kNodeFixedSize;
    for (const TFilterWord& word : node->Words) {
      switch (word.WordKind) {
        case TFilterWord::Kind::Value: PutU16(blob, pos, word.Value); break;
        case TFilterWord::Kind::Node: PutU16(blob, pos, nodeOffset[word.Node]); break;
        case TFilterWord::Kind::Literal: PutU16(blob, pos, literalOffset[&node->Literals[word.Literal]]); break;
      }
      pos += 2;
    }
    for (const auto& literal : node->Literals)
      std::memcpy(blob.data() + literalStart + literalOffset[&literal], literal.data(), literal.size());
  }
  return blob;
}

// ---------------------------------------------------------------------------
// Constants of a field's logical type

namespace {

// An integer value of a constant: integers as they are, text that reads as
// an integer, floats without a fraction; anything else does not convert.
int64_t IntegerValue(const Variant& aValue, const TFormatSettings& aSettings)
{
  switch (aValue.Type()) {
    case varString: {
      int64_t value = 0;
      if (!TryStrToInt64(aValue.AsString(), value))
        throw EConvertError(aValue.AsString());
      return value;
    }
    case varSingle:
    case varDouble:
    case varCurrency:
    case varFMTBcd: {
      double value = aValue.AsDouble(aSettings);
      // Refuses instead of rounding: 3.0 passes and 2.5 raises. A NaN raises too, since it is
      // unequal to itself.
      if (value != std::floor(value))
        throw EConvertError(aValue.AsString(aSettings));
      return aValue.AsInt64(aSettings);
    }
    default:
      return aValue.AsInt64(aSettings);
  }
}

// The range is checked in 64 bits before the caller narrows the result: 70000 for a 16-bit type
// raises, where a bare cast would give 4464.
int64_t CheckedInteger(const Variant& aValue, const TFormatSettings& aSettings, int64_t aMin, int64_t aMax)
{
  int64_t value = IntegerValue(aValue, aSettings);
  if (value < aMin || value > aMax)
    throw ERangeError(SRangeError);
  return value;
}

// A Boolean constant: True, False, 1, 0, or the texts of these.
bool BooleanValue(const Variant& aValue, const TFormatSettings& aSettings)
{
  if (aValue.Type() == varBoolean)
    return aValue.AsBoolean();
  // Texts are handled apart from numbers, so "1" and " True " are accepted, while "1.0" or "yes"
  // raises.
  if (aValue.Type() == varString) {
    std::u16string text = Trim(aValue.AsString());
    if (SameText(text, u"true") || text == u"1")
      return true;
    if (SameText(text, u"false") || text == u"0")
      return false;
    throw EConvertError(text);
  }
  double number = aValue.AsDouble(aSettings);
  if (number != 0 && number != 1)
    throw EConvertError(aValue.AsString(aSettings));
  return number != 0;
}

}  // namespace

// Converts aValue to the form the logical type aType asks for and raises when that is impossible.
// The cases must stay in step with the list in ComparableType, which lets exactly these types
// through; a type added only there would end in the default branch.
TFilterNode* TFilterExpressionBuilder::ConstOfType(uint16_t aType, const Variant& aValue, uint32_t aCodePage,
                                                   const TFormatSettings& aSettings)
{
  switch (aType) {
    case 1: {  // text
      std::u16string text = aValue.AsString(aSettings);
      std::string bytes;
      bool lossy = false;
      if (!WideToMultiByte(aCodePage, text, bytes, &lossy))
        throw EConvertError(u"Unknown code page in a filter constant");
      // A text that the code page cannot hold in full goes out as UTF-16, so no character is
      // replaced by a substitute that could match other data.
      return lossy ? ConstWideText(text) : ConstText(text, aCodePage);
    }
    case 2:  // date
      // Only the day part is used, so a time of day in the value has no effect; the time case
      // below likewise drops the day.
      return ConstDate(DateTimeToTimeStamp(aValue.AsDateTime(aSettings)).Date);
    case 4:
      return ConstBool(BooleanValue(aValue, aSettings));
    case 5:
      return ConstInt16(static_cast<int16_t>(CheckedInteger(aValue, aSettings, INT16_MIN, INT16_MAX)));
    case 6:
      return ConstInt32(static_cast<int32_t>(CheckedInteger(aValue, aSettings, INT32_MIN, INT32_MAX)));
    case 12:
      return ConstUInt16(static_cast<uint16_t>(CheckedInteger(aValue, aSettings, 0, UINT16_MAX)));
    case 13:
      // The limits are compared as int64_t, so UINT32_MAX keeps its value and a negative number is
      // refused instead of wrapping round.
      return ConstUInt32(static_cast<uint32_t>(CheckedInteger(aValue, aSettings, 0, UINT32_MAX)));
    case 18:
      return ConstInt64(IntegerValue(aValue, aSettings));
    case 7:
    case 8:
      return ConstDouble(aValue.AsDouble(aSettings));
    case 9:
    case 15: {
      std::vector<uint8_t> bytes;
      // A byte array is taken as it is; any other value is written as text in the code page.
      // Unlike ConstText, no terminator is added, so the size is that of the data alone.
      if (aValue.Type() == varByteArray) {
        bytes = aValue.AsBytes();
      } else {
        std::string text;
        WideToMultiByte(aCodePage, aValue.AsString(aSettings), text);
        bytes.assign(text.begin(), text.end());
      }
      CheckLiteralSize(bytes.size());
      return ConstRaw(static_cast<TLogicalType>(aType), bytes.data(), static_cast<uint16_t>(bytes.size()));
    }
    case 10:
      return ConstTime(DateTimeToTimeStamp(aValue.AsDateTime(aSettings)).Time);
    case 11:
      return ConstTimeStamp(TimeStampToMSecs(DateTimeToTimeStamp(aValue.AsDateTime(aSettings))));
    default:
      throw EConvertError(u"The field's values cannot be compared in a filter");
  }
}

// ---------------------------------------------------------------------------
// Filter texts

namespace {

enum class TTok : uint8_t {
  End,
  Name,
  String,
  Number,
  LParen,
  RParen,
  Eq,
  Ne,
  Lt,
  Gt,
  Le,
  Ge,
  And,
  Or,
  Not,
  Is,
  Null,
  Like,
  True,
  False,
};

struct TToken {
  TTok Kind = TTok::End;
  std::u16string Text;  // names, text and numbers
  // Kept for error messages. For End it is the length of the text plus one.
  int32_t Pos = 0;      // 1-based
};

// Nesting deeper than this is refused rather than followed into the stack.
constexpr int kMaxDepth = 256;

// Each UTF-16 unit from 0x80 up counts as a letter, surrogate halves included, so names in any
// script can be written without brackets.
bool IsNameStart(char16_t c)
{
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c >= 0x80;
}

bool IsNameChar(char16_t c)
{
  return IsNameStart(c) || (c >= u'0' && c <= u'9');
}

bool IsDigit(char16_t c)
{
  return c >= u'0' && c <= u'9';
}

// Parses one text once. Next keeps exactly one token of look-ahead in fToken, and each Parse
// method starts on the first token of its part and leaves the token after it. The lookup, the
// field map and the settings are held by reference and the text as a view, so they must outlive
// the parser. Errors leave by exception, and the nodes made so far go with fBuilder.
class TFilterParser {
 public:
  TFilterParser(std::u16string_view aText, TFilterOptions aOptions, const TFilterFieldLookup& aLookup,
                const TFilterFieldMap& aFieldMap, uint32_t aCodePage, const TFormatSettings& aSettings)
      : fText(aText),
        fOptions(aOptions),
        fLookup(aLookup),
        fFieldMap(aFieldMap),
        fCodePage(aCodePage),
        fSettings(aSettings)
  {
  }

  std::vector<uint8_t> Parse()
  {
    Next();
    TFilterNode* root = ParseOr();
    // ParseOr stops at the first token it cannot use, so without this test the rest of "A = 1 B =
    // 2" would be ignored silently.
    if (fToken.Kind != TTok::End)
      Unexpected();
    // What a single constant's own check does not catch, such as many nodes adding up to more than
    // 65535 bytes, shows only here, where no text position can be named.
    try {
      return fBuilder.Build(root);
    } catch (const EConvertError&) {
      DatabaseError(SExprTooLarge);
    }
  }

 private:
  // An operand as written: a field, a constant or NULL.
  struct TOperand {
    // Constant is the default, so ParseOperand sets the kind only for fields and NULL.
    enum class Kind : uint8_t { Field, Constant, Null } OperandKind = Kind::Constant;
    TFilterField Field;
    Variant Value;
    bool IsText = false;  // a quoted text constant
    int32_t Pos = 0;
  };

  // ---- Symbols

  [[noreturn]] void Unexpected()
  {
    if (fToken.Kind == TTok::End)
      DatabaseErrorFmt(SExprUnexpectedEnd, {fToken.Pos});
    // The token's text has lost its quotes, so they are put back for the message.
    std::u16string text = fToken.Kind == TTok::String ? u"'" + fToken.Text + u"'" : fToken.Text;
    DatabaseErrorFmt(SExprUnexpected, {text, fToken.Pos});
  }

  void Expect(TTok aKind)
  {
    if (fToken.Kind != aKind)
      Unexpected();
    Next();
  }

  // Tells whether the current token can end an operand. After such a token a "+" or "-" is not the
  // sign of a number.
  bool OperandBefore() const
  {
    return fToken.Kind == TTok::Name || fToken.Kind == TTok::String || fToken.Kind == TTok::Number ||
           fToken.Kind == TTok::RParen || fToken.Kind == TTok::True || fToken.Kind == TTok::False ||
           fToken.Kind == TTok::Null;
  }

  void Next()
  {
    // Must be read before fToken is reset below, as it looks at the previous token.
    bool operandBefore = fPos > 0 && OperandBefore();
    while (fPos < fText.size() && (fText[fPos] == u' ' || fText[fPos] == u'\t' || fText[fPos] == u'\r' ||
                                   fText[fPos] == u'\n'))
      ++fPos;
    // The fresh token has the kind End, which stands when only blanks were left.
    fToken = TToken();
    fToken.Pos = static_cast<int32_t>(fPos) + 1;
    if (fPos >= fText.size())
      return;
    char16_t c = fText[fPos];
    // Zero at the end of the text, which matches none of the second characters tested below.
    char16_t n = fPos + 1 < fText.size() ? fText[fPos + 1] : u'\0';
    auto symbol = [&](TTok aKind, size_t aLength) {
      fToken.Kind = aKind;
      fToken.Text = fText.substr(fPos, aLength);
      fPos += aLength;
    };
    switch (c) {
      case u'(':
        return symbol(TTok::LParen, 1);
      case u')':
        return symbol(TTok::RParen, 1);
      case u'=':
        return symbol(TTok::Eq, 1);
      case u'<':
        if (n == u'>')
          return symbol(TTok::Ne, 2);
        return n == u'=' ? symbol(TTok::Le, 2) : symbol(TTok::Lt, 1);
      case u'>':
        return n == u'=' ? symbol(TTok::Ge, 2) : symbol(TTok::Gt, 1);
      case u'\'':
        return ReadString();
      case u'[':
        return ReadBracketedName();
      default:
        break;
    }
    // In "A = -5" the token before is "=", so "-5" is one number. In "A -5" it is a name, so the
    // "-" is refused further down; there is no arithmetic.
    bool sign = (c == u'-' || c == u'+') && !operandBefore && (IsDigit(n) || n == u'.');
    if (IsDigit(c) || sign || (c == u'.' && IsDigit(n)))
      return ReadNumber();
    if (IsNameStart(c))
      return ReadName();
    // Makes the unknown character the token's text, so that Unexpected can show it.
    symbol(TTok::Name, 1);
    Unexpected();
  }

  void ReadString()
  {
    fToken.Kind = TTok::String;
    size_t p = fPos + 1;
    for (;;) {
      if (p >= fText.size())
        DatabaseErrorFmt(SExprUnterminatedString, {fToken.Pos});
      if (fText[p] == u'\'') {
        // A doubled quote stands for one quote: 'it''s' gives it's. For '' the second quote is
        // seen as the closing one, because p starts behind the first, and the text is empty.
        if (p + 1 < fText.size() && fText[p + 1] == u'\'') {
          fToken.Text += u'\'';
          p += 2;
          continue;
        }
        break;
      }
      fToken.Text += fText[p++];
    }
    fPos = p + 1;
  }

  // The content is taken as it stands, without the keyword test of ReadName, so [Order Date] and
  // [Not] can name fields. The first "]" ends the name; there is no way to write one inside it.
  void ReadBracketedName()
  {
    size_t end = fText.find(u']', fPos + 1);
    if (end == std::u16string_view::npos)
      DatabaseErrorFmt(SExprUnexpectedEnd, {static_cast<int32_t>(fText.size()) + 1});
    fToken.Kind = TTok::Name;
    fToken.Text = fText.substr(fPos + 1, end - fPos - 1);
    fPos = end + 1;
  }

  void ReadNumber()
  {
    size_t p = fPos;
    if (fText[p] == u'-' || fText[p] == u'+')
      ++p;
    while (p < fText.size() && IsDigit(fText[p]))
      ++p;
    if (p < fText.size() && fText[p] == u'.') {
      ++p;
      while (p < fText.size() && IsDigit(fText[p]))
        ++p;
    }
    if (p < fText.size() && (fText[p] == u'e' || fText[p] == u'E')) {
      size_t q = p + 1;
      if (q < fText.size() && (fText[q] == u'-' || fText[q] == u'+'))
        ++q;
      // The "e" belongs to the number only when a digit follows, after an optional sign. In "1e"
      // the number ends before the "e", which the test at the end then refuses.
      if (q < fText.size() && IsDigit(fText[q])) {
        p = q;
        while (p < fText.size() && IsDigit(fText[p]))
          ++p;
      }
    }
    fToken.Kind = TTok::Number;
    fToken.Text = fText.substr(fPos, p - fPos);
    fPos = p;
    // A number must not run into a name: "12abc" is an error and not the number 12 followed by a
    // name.
    if (fPos < fText.size() && IsNameChar(fText[fPos]))
      Unexpected();
  }

  void ReadName()
  {
    size_t p = fPos;
    while (p < fText.size() && IsNameChar(fText[p]))
      ++p;
    fToken.Kind = TTok::Name;
    fToken.Text = fText.substr(fPos, p - fPos);
    fPos = p;
    static constexpr struct {
      std::u16string_view Word;
      TTok Kind;
    } kKeywords[] = {{u"AND", TTok::And},   {u"OR", TTok::Or},     {u"NOT", TTok::Not},
                     {u"IS", TTok::Is},     {u"NULL", TTok::Null}, {u"LIKE", TTok::Like},
                     {u"TRUE", TTok::True}, {u"FALSE", TTok::False}};
    // The whole word is compared, so ORDER remains a name although it starts with OR.
    for (const auto& keyword : kKeywords)
      if (SameText(fToken.Text, keyword.Word))
        fToken.Kind = keyword.Kind;
  }

  // ---- Grammar

  void Enter()
  {
    if (++fDepth > kMaxDepth)
      DatabaseError(SExprTooLarge);
  }

  // Lowest precedence. Chains group to the left: a OR b OR c becomes OR(OR(a, b), c), built in a
  // loop that adds no nesting depth.
  TFilterNode* ParseOr()
  {
    Enter();
    TFilterNode* node = ParseAnd();
    while (fToken.Kind == TTok::Or) {
      Next();
      node = fBuilder.Binary(TCANOperator::coOR, node, ParseAnd());
    }
    --fDepth;
    return node;
  }

  TFilterNode* ParseAnd()
  {
    TFilterNode* node = ParseFactor();
    while (fToken.Kind == TTok::And) {
      Next();
      node = fBuilder.Binary(TCANOperator::coAND, node, ParseFactor());
    }
    return node;
  }

  // NOT takes only the next factor: NOT A = 1 AND B = 2 is read as (NOT A = 1) AND B = 2.
  // Parentheses enclose conditions, not operands, so "(A) = 1" is refused.
  TFilterNode* ParseFactor()
  {
    if (fToken.Kind == TTok::Not) {
      Enter();
      Next();
      TFilterNode* operand = ParseFactor();
      --fDepth;
      return fBuilder.Unary(TCANOperator::coNOT, operand);
    }
    if (fToken.Kind == TTok::LParen) {
      Next();
      TFilterNode* node = ParseOr();
      Expect(TTok::RParen);
      return node;
    }
    return ParsePredicate();
  }

  TOperand ParseOperand()
  {
    TOperand operand;
    operand.Pos = fToken.Pos;
    switch (fToken.Kind) {
      case TTok::Name:
        operand.OperandKind = TOperand::Kind::Field;
        // An empty lookup function makes every name unknown, instead of being called.
        if (!fLookup || !fLookup(fToken.Text, operand.Field))
          DatabaseErrorFmt(SExprUnknownField, {fToken.Text, fToken.Pos});
        break;
      case TTok::String:
        operand.Value = Variant(fToken.Text);
        operand.IsText = true;
        break;
      case TTok::Number:
        operand.Value = NumberValue(fToken);
        break;
      case TTok::True:
      case TTok::False:
        operand.Value = Variant(fToken.Kind == TTok::True);
        break;
      case TTok::Null:
        operand.OperandKind = TOperand::Kind::Null;
        break;
      default:
        Unexpected();
    }
    // Comes last because the cases above still read the kind, text and position of the operand's
    // token.
    Next();
    return operand;
  }

  Variant NumberValue(const TToken& aToken) const
  {
    // Tried as an integer first so that whole numbers stay exact: 5 becomes a 32-bit value,
    // 3000000000 a 64-bit one, and 1.5 goes on to the floating-point branch.
    int64_t integer = 0;
    if (TryStrToInt64(aToken.Text, integer))
      return integer >= INT32_MIN && integer <= INT32_MAX ? Variant(static_cast<int32_t>(integer))
                                                          : Variant(integer);
    // Filter texts use a point whatever the caller's settings say, so the separator is replaced in
    // a copy of them.
    TFormatSettings point = fSettings;
    point.DecimalSeparator = u'.';
    double value = 0;
    if (!TryStrToFloat(aToken.Text, value, point))
      DatabaseErrorFmt(SExprUnexpected, {aToken.Text, aToken.Pos});
    return Variant(value);
  }

  TFilterNode* ParsePredicate()
  {
    TOperand left = ParseOperand();
    TCANOperator op;
    switch (fToken.Kind) {
      case TTok::Eq:
        op = TCANOperator::coEQ;
        break;
      case TTok::Ne:
        op = TCANOperator::coNE;
        break;
      case TTok::Lt:
        op = TCANOperator::coLT;
        break;
      case TTok::Gt:
        op = TCANOperator::coGT;
        break;
      case TTok::Le:
        op = TCANOperator::coLE;
        break;
      case TTok::Ge:
        op = TCANOperator::coGE;
        break;
      case TTok::Is: {
        Next();
        bool negated = fToken.Kind == TTok::Not;
        if (negated)
          Next();
        Expect(TTok::Null);
        return Blank(left, negated);
      }
      case TTok::Not:
      case TTok::Like: {
        // NOT at this place can only begin NOT LIKE; the LIKE is then required and its result
        // negated by a node around it.
        bool negated = fToken.Kind == TTok::Not;
        Next();
        if (negated)
          Expect(TTok::Like);
        TFilterNode* node = Like(left, ParseOperand());
        return negated ? fBuilder.Unary(TCANOperator::coNOT, node) : node;
      }
      default:
        // A Boolean field alone is the condition that it is True.
        if (left.OperandKind == TOperand::Kind::Field && left.Field.DataType == ftBoolean)
          return fBuilder.Compare(TCANOperator::coEQ, FieldNode(left), fBuilder.ConstBool(true));
        DatabaseErrorFmt(SExprNotCondition, {left.Pos});
    }
    Next();
    return Compare(op, left, ParseOperand());
  }

  TFilterNode* FieldNode(const TOperand& aField) { return fBuilder.Field(aField.Field.FieldNo, aField.Field.Name); }

  // IS [NOT] NULL; a constant is never NULL.
  TFilterNode* Blank(const TOperand& aOperand, bool aNegated)
  {
    TCANOperator op = aNegated ? TCANOperator::coNOTBLANK : TCANOperator::coISBLANK;
    // The answer is known without data, so a constant condition is made: true for NULL IS NULL,
    // false for NULL IS NOT NULL.
    if (aOperand.OperandKind == TOperand::Kind::Null)
      return fBuilder.Continue(!aNegated);
    TFilterNode* operand = aOperand.OperandKind == TOperand::Kind::Field ? FieldNode(aOperand)
                                                                          : PlainConstant(aOperand);
    return fBuilder.Unary(op, operand);
  }

  // The logical type of constants compared with a field; raises for a
  // field whose values cannot be compared.
  uint16_t ComparableType(const TOperand& aField) const
  {
    // The bound is tested before the map is indexed; a data type outside the map counts as 0,
    // which is refused below.
    uint16_t type = aField.Field.DataType < FieldTypeCount ? fFieldMap[aField.Field.DataType] : 0;
    switch (type) {
      case 1:
      case 2:
      case 4:
      case 5:
      case 6:
      case 7:
      case 8:
      case 9:
      case 10:
      case 11:
      case 12:
      case 13:
      case 15:
      case 18:
        return type;
      default:
        DatabaseErrorFmt(SExprNotComparable, {aField.Field.Name, aField.Pos});
    }
  }

  // A constant typed by how it is written.
  TFilterNode* PlainConstant(const TOperand& aConstant)
  {
    const Variant& value = aConstant.Value;
    switch (value.Type()) {
      case varBoolean:
        return fBuilder.ConstBool(value.AsBoolean());
      case varInteger:
        return fBuilder.ConstInt32(value.AsInteger());
      case varInt64:
        return fBuilder.ConstInt64(value.AsInt64());
      case varDouble:
        return fBuilder.ConstDouble(value.AsDouble());
      default:
        return fBuilder.ConstOfType(1, value, fCodePage, fSettings);
    }
  }

  // A constant compared with aField, in the field's logical type.
  TFilterNode* FieldConstant(const TOperand& aConstant, const TOperand& aField, uint16_t aType)
  {
    try {
      // Conversion and range errors know nothing of the filter text, so they are replaced by a
      // message with the value, its position and the field. Database errors pass unchanged, which
      // is why their handler stands first.
      return fBuilder.ConstOfType(aType, aConstant.Value, fCodePage, fSettings);
    } catch (const EDatabaseError&) {
      throw;
    } catch (const Exception&) {
      DatabaseErrorFmt(SExprBadValue, {aConstant.Value.AsString(fSettings), aConstant.Pos, aField.Field.Name});
    }
  }

  // aOtherType is the logical type of aOther and is used only when aOther is a field; for two
  // constants it is 0 and each is typed by its own spelling.
  TFilterNode* Operand(const TOperand& aOperand, const TOperand& aOther, uint16_t aOtherType)
  {
    if (aOperand.OperandKind == TOperand::Kind::Field)
      return FieldNode(aOperand);
    if (aOther.OperandKind == TOperand::Kind::Field)
      return FieldConstant(aOperand, aOther, aOtherType);
    return PlainConstant(aOperand);
  }

  // Takes the operands by value because the prefix rule below rewrites the text constant.
  TFilterNode* Compare(TCANOperator aOperator, TOperand aLeft, TOperand aRight)
  {
    bool leftNull = aLeft.OperandKind == TOperand::Kind::Null;
    bool rightNull = aRight.OperandKind == TOperand::Kind::Null;
    if (leftNull || rightNull) {
      // Only = and <> have a meaning with NULL and become IS NULL and IS NOT NULL; "A < NULL" and
      // "NULL = NULL" are errors.
      if ((aOperator != TCANOperator::coEQ && aOperator != TCANOperator::coNE) || (leftNull && rightNull))
        DatabaseErrorFmt(SExprNullCompare, {leftNull ? aLeft.Pos : aRight.Pos});
      return Blank(leftNull ? aRight : aLeft, aOperator == TCANOperator::coNE);
    }
    uint16_t leftType = aLeft.OperandKind == TOperand::Kind::Field ? ComparableType(aLeft) : 0;
    uint16_t rightType = aRight.OperandKind == TOperand::Kind::Field ? ComparableType(aRight) : 0;
    // A text constant ending in "*" compares as a prefix.
    uint16_t partial = 0;
    // With two text constants only the left one is examined, so a "*" at the end of the right one
    // stays an ordinary character.
    TOperand* text = aLeft.IsText ? &aLeft : aRight.IsText ? &aRight : nullptr;
    if (text && !HasFlag(fOptions, foNoPartialCompare)) {
      std::u16string value = text->Value.AsString();
      if (!value.empty() && value.back() == u'*') {
        value.pop_back();
        TOperand& other = text == &aLeft ? aRight : aLeft;
        // '*' alone is a prefix of every text, so = asks only whether the field has a value and <>
        // whether it has none.
        if (value.empty() && other.OperandKind == TOperand::Kind::Field &&
            (aOperator == TCANOperator::coEQ || aOperator == TCANOperator::coNE))
          return Blank(other, aOperator == TCANOperator::coEQ);
        if (value.size() > 0xFFFF)
          DatabaseError(SExprTooLarge);
        // Counted in UTF-16 units without the star: 'Sm*' compares "Sm" with a partial length of
        // 2.
        partial = static_cast<uint16_t>(value.size());
        text->Value = Variant(value);
      }
    }
    // Each side gets the type of the other one, since a constant is converted to the type of the
    // field it faces.
    TFilterNode* left = Operand(aLeft, aRight, rightType);
    TFilterNode* right = Operand(aRight, aLeft, leftType);
    TFilterNode* compare = fBuilder.Compare(aOperator, left, right, HasFlag(fOptions, foCaseInsensitive), partial);
    // The engine sorts NULL before every value; a field compared with a
    // constant matches only when it has a value.
    bool fieldLeft = aLeft.OperandKind == TOperand::Kind::Field;
    // True for two fields and for two constants; both are left as they are.
    if (fieldLeft == (aRight.OperandKind == TOperand::Kind::Field))
      return compare;
    // Lists the operators that a NULL sorted first would satisfy. They mirror with the side: A <
    // 10 and 10 > A both let it through, so A < 10 becomes A IS NOT NULL AND A < 10, while A >= 10
    // needs no addition.
    bool nullPasses = aOperator == TCANOperator::coNE ||
                      (fieldLeft ? aOperator == TCANOperator::coLT || aOperator == TCANOperator::coLE
                                 : aOperator == TCANOperator::coGT || aOperator == TCANOperator::coGE);
    if (!nullPasses)
      return compare;
    TFilterNode* present = fBuilder.Unary(TCANOperator::coNOTBLANK, FieldNode(fieldLeft ? aLeft : aRight));
    return fBuilder.Binary(TCANOperator::coAND, present, compare);
  }

  // Whether the text contains the pattern.
  TFilterNode* Like(const TOperand& aLeft, TOperand aPattern)
  {
    if (!aPattern.IsText)
      DatabaseErrorFmt(SExprUnexpected, {aPattern.Value.IsNull() ? u"NULL" : aPattern.Value.AsString(),
                                         aPattern.Pos});
    std::u16string pattern = aPattern.Value.AsString();
    size_t first = pattern.find_first_not_of(u'%');
    bool wildcard = pattern.find(u'%') != std::u16string::npos;
    std::u16string core = first == std::u16string::npos ? std::u16string()
                                                         : pattern.substr(first, pattern.find_last_not_of(u'%') -
                                                                                     first + 1);
    // A "%" between other characters, as in 'a%b', cannot be expressed by a plain search for the
    // core and is refused.
    if (core.find(u'%') != std::u16string::npos)
      DatabaseErrorFmt(SExprLikePattern, {pattern, aPattern.Pos});
    // A pattern of nothing but "%" matches any value, so it asks only for its presence. As this
    // comes before the type check, it also works on a field that holds no text. An empty pattern
    // without "%" goes on as a search for the empty text.
    if (core.empty() && wildcard)
      return Blank(aLeft, true);
    aPattern.Value = Variant(core);
    uint16_t leftType = aLeft.OperandKind == TOperand::Kind::Field ? ComparableType(aLeft) : 0;
    if (aLeft.OperandKind == TOperand::Kind::Field && leftType != 1)
      DatabaseErrorFmt(SExprNotComparable, {aLeft.Field.Name, aLeft.Pos});
    TFilterNode* left = aLeft.OperandKind == TOperand::Kind::Field ? FieldNode(aLeft) : PlainConstant(aLeft);
    TFilterNode* right = fBuilder.ConstOfType(1, aPattern.Value, fCodePage, fSettings);
    return fBuilder.Compare(TCANOperator::coLIKE, left, right, HasFlag(fOptions, foCaseInsensitive), 0);
  }

  std::u16string_view fText;
  TFilterOptions fOptions;
  const TFilterFieldLookup& fLookup;
  const TFilterFieldMap& fFieldMap;
  uint32_t fCodePage;
  const TFormatSettings& fSettings;
  TFilterExpressionBuilder fBuilder;
  TToken fToken;
  size_t fPos = 0;
  // Open nesting levels, kept by Enter and the matching decrements.
  int fDepth = 0;
};

}  // namespace

// The returned function refers to aDataSet, so it must not be used after the data set is gone.
TFilterFieldLookup DataSetFieldLookup(const TDataSet& aDataSet)
{
  return [&aDataSet](std::u16string_view aName, TFilterField& aField) {
    TField* field = aDataSet.FindField(aName);
    // Fields without a positive number are reported as unknown, and numbers above 65535 too, as
    // the field node has only 16 bits for them.
    if (!field || field->FieldNo() <= 0 || field->FieldNo() > 0xFFFF)
      return false;
    aField.FieldNo = static_cast<uint16_t>(field->FieldNo());
    // The data set's own spelling of the name goes into the expression, not the one typed in the
    // filter.
    aField.Name = field->FieldName();
    aField.DataType = field->DataType();
    return true;
  };
}

// The parser lives only for this call, so the references it keeps to the arguments stay valid; the
// result is a block of bytes that no longer depends on the nodes.
std::vector<uint8_t> ParseFilterExpression(std::u16string_view aText, TFilterOptions aOptions,
                                           const TFilterFieldLookup& aLookup, const TFilterFieldMap& aFieldMap,
                                           uint32_t aCodePage, const TFormatSettings& aSettings)
{
  return TFilterParser(aText, aOptions, aLookup, aFieldMap, aCodePage, aSettings).Parse();
}

}  // namespace quill::platform
