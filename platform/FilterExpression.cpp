#include "platform/FilterExpression.h"

#include <cstring>
#include <unordered_map>

#include "platform/CodePages.h"
#include "platform/Extended.h"
#include "platform/SysUtils.h"

namespace quill::platform {

// An operand word: a value, a reference to another node, or a reference to
// one of the node's literals.
struct TFilterWord {
  enum class Kind : uint8_t { Value, Node, Literal } WordKind = Kind::Value;
  uint16_t Value = 0;
  TFilterNode* Node = nullptr;
  size_t Literal = 0;
};

struct TFilterNode {
  TNodeClass Class = TNodeClass::nodeNULL;
  TCANOperator Operator = TCANOperator::coNOTDEFINED;
  std::vector<TFilterWord> Words;
  std::vector<std::vector<uint8_t>> Literals;

  void AddValue(uint16_t aValue) { Words.push_back({TFilterWord::Kind::Value, aValue, nullptr, 0}); }
  void AddNode(TFilterNode* aNode)
  {
    if (!aNode)
      AssertionFailure();
    Words.push_back({TFilterWord::Kind::Node, 0, aNode, 0});
  }
  void AddLiteral(std::vector<uint8_t> aBytes)
  {
    Literals.push_back(std::move(aBytes));
    Words.push_back({TFilterWord::Kind::Literal, 0, nullptr, Literals.size() - 1});
  }
};

namespace {

constexpr size_t kHeaderSize = 10;
constexpr size_t kNodeFixedSize = 8;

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
  if (aSize > 0xFFFF)
    throw EConvertError(u"Filter expression too large");
}

void PutU32(std::vector<uint8_t>& aOut, size_t aPos, uint32_t aValue)
{
  for (int i = 0; i < 4; ++i)
    aOut[aPos + i] = static_cast<uint8_t>(aValue >> (8 * i));
}

template <class T>
std::vector<uint8_t> LittleEndianBytes(T aValue)
{
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &aValue, sizeof(T));  // the host is little-endian (static_assert in Extended.h)
  return bytes;
}

}  // namespace

TFilterExpressionBuilder::TFilterExpressionBuilder() = default;
TFilterExpressionBuilder::~TFilterExpressionBuilder() = default;

TFilterNode* TFilterExpressionBuilder::NewNode()
{
  fNodes.push_back(std::make_unique<TFilterNode>());
  return fNodes.back().get();
}

TFilterNode* TFilterExpressionBuilder::Field(uint16_t aFieldNumber, std::u16string_view aName)
{
  TFilterNode* node = NewNode();
  node->Class = TNodeClass::nodeFIELD;
  node->AddValue(aFieldNumber);
  std::string name;
  WideToMultiByte(CP_ACP, aName, name);
  node->AddLiteral(std::vector<uint8_t>(name.begin(), name.end()));
  node->Literals.back().push_back(0);
  return node;
}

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
  bytes.push_back('\0');
  CheckLiteralSize(bytes.size());
  return ConstRaw(TLogicalType::ltZString, bytes.data(), static_cast<uint16_t>(bytes.size()));
}

TFilterNode* TFilterExpressionBuilder::ConstWideText(std::u16string_view aText)
{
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

TFilterNode* TFilterExpressionBuilder::Raw(TNodeClass aClass, TCANOperator aOperator, std::vector<uint16_t> aWords)
{
  TFilterNode* node = NewNode();
  node->Class = aClass;
  node->Operator = aOperator;
  for (uint16_t w : aWords)
    node->AddValue(w);
  return node;
}

std::vector<uint8_t> TFilterExpressionBuilder::Build(TFilterNode* aRoot) const
{
  if (!aRoot)
    AssertionFailure();
  // Lay the nodes out in pre-order, the root first; a node reached twice is
  // laid out once. Literals follow in the same order.
  std::vector<const TFilterNode*> order;
  std::unordered_map<const TFilterNode*, size_t> nodeOffset;
  size_t nodeArea = 0;
  std::vector<const TFilterNode*> stack{aRoot};
  while (!stack.empty()) {
    const TFilterNode* node = stack.back();
    stack.pop_back();
    if (nodeOffset.count(node))
      continue;
    nodeOffset[node] = nodeArea;
    nodeArea += kNodeFixedSize + 2 * node->Words.size();
    order.push_back(node);
    for (auto it = node->Words.rbegin(); it != node->Words.rend(); ++it)
      if (it->WordKind == TFilterWord::Kind::Node)
        stack.push_back(it->Node);
  }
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
  PutU16(blob, 2, blob.size());
  PutU16(blob, 4, order.size());
  PutU16(blob, 6, nodeStart);
  PutU16(blob, 8, literalStart);
  for (const TFilterNode* node : order) {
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

}  // namespace quill::platform
