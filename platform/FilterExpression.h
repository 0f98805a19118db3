// Compiled filter expressions of the dataset framework: a byte blob of nodes
// and literals that a filter text compiles to and that the engine evaluates
// against records. This unit builds such blobs from a small tree API; the
// text parser of the dataset framework feeds it.
//
// Blob layout (all numbers little-endian):
//   header, 10 bytes:
//     +0 u16 format version (1)    +2 u16 total size of the blob
//     +4 u16 node count            +6 u16 start of the node area
//     +8 u16 start of the literal area
//   node area: the nodes, the root first (node offset 0); a node is
//     +0 u32 node class            +4 u32 operator
//     +8 u16 operand words, by class:
//       unary    +8 operand node
//       binary   +8 left node, +10 right node
//       compare  +8 case-insensitive flag, +10 partial length,
//                +12 left node, +14 right node
//       field    +8 field number (1 = first field), +10 literal offset of
//                the field's name (zero-terminated 8-bit text)
//       constant +8 logical data type, +10 size in bytes, +12 literal offset
//                of the value
//       continue +8 flag
//     node references are offsets within the node area;
//   literal area: the literals; references are offsets within it.
// Constant values: zero-terminated 8-bit text (type 1), 32-bit day number
// (2), 16-bit Boolean (4), signed 16/32/64-bit integers (5, 6, 18), unsigned
// 16/32-bit integers (12, 13), double (7), single (27), 10-byte extended
// (14), 32-bit milliseconds of the day (10), double milliseconds of a time
// stamp (11), UTF-16 text as a 16-bit byte count and the code units
// ($1007).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quill::platform {

enum class TNodeClass : uint32_t {
  nodeNULL = 0,
  nodeUNARY = 1,
  nodeBINARY = 2,
  nodeCOMPARE = 3,
  nodeFIELD = 4,
  nodeCONST = 5,
  nodeTUPLE = 6,
  nodeCONTINUE = 7,
  nodeUDF = 8,
  nodeLIST = 9,
  nodeFUNC = 10,
  nodeLISTELEM = 11,
};

enum class TCANOperator : uint32_t {
  coNOTDEFINED = 0,
  coISBLANK = 1,
  coNOTBLANK = 2,
  coEQ = 3,
  coNE = 4,
  coGT = 5,
  coLT = 6,
  coGE = 7,
  coLE = 8,
  coNOT = 9,
  coAND = 10,
  coOR = 11,
  coLIKE = 30,
};

// Logical data types of constants.
enum class TLogicalType : uint16_t {
  ltZString = 1,
  ltDate = 2,
  ltBool = 4,
  ltInt16 = 5,
  ltInt32 = 6,
  ltFloat = 7,
  ltTime = 10,
  ltTimeStamp = 11,
  ltUInt16 = 12,
  ltUInt32 = 13,
  ltExtended = 14,
  ltInt64 = 18,
  ltSingle = 27,
  ltUnicode = 0x1007,
};

// A node of an expression under construction; owned by its builder.
struct TFilterNode;

class TFilterExpressionBuilder {
 public:
  TFilterExpressionBuilder();
  ~TFilterExpressionBuilder();
  TFilterExpressionBuilder(const TFilterExpressionBuilder&) = delete;
  TFilterExpressionBuilder& operator=(const TFilterExpressionBuilder&) = delete;

  // Leaves: a field by its 1-based number and name, and constants.
  TFilterNode* Field(uint16_t aFieldNumber, std::u16string_view aName);
  // 8-bit text in the code page aCodePage (0 = the system code page).
  TFilterNode* ConstText(std::u16string_view aText, uint32_t aCodePage = 0);
  TFilterNode* ConstWideText(std::u16string_view aText);
  TFilterNode* ConstBool(bool aValue);
  TFilterNode* ConstInt16(int16_t aValue);
  TFilterNode* ConstInt32(int32_t aValue);
  TFilterNode* ConstInt64(int64_t aValue);
  TFilterNode* ConstUInt16(uint16_t aValue);
  TFilterNode* ConstUInt32(uint32_t aValue);
  TFilterNode* ConstDouble(double aValue);
  TFilterNode* ConstSingle(float aValue);
  TFilterNode* ConstExtended(long double aValue);
  TFilterNode* ConstDate(int32_t aDayNumber);
  TFilterNode* ConstTime(int32_t aMilliseconds);
  TFilterNode* ConstTimeStamp(double aMilliseconds);
  // A constant of any logical type with raw value bytes.
  TFilterNode* ConstRaw(TLogicalType aType, const void* aValue, uint16_t aSize);

  // Inner nodes.
  TFilterNode* Unary(TCANOperator aOperator, TFilterNode* aOperand);
  TFilterNode* Binary(TCANOperator aOperator, TFilterNode* aLeft, TFilterNode* aRight);
  TFilterNode* Compare(TCANOperator aOperator, TFilterNode* aLeft, TFilterNode* aRight,
                       bool aCaseInsensitive = false, uint16_t aPartialLength = 0);
  TFilterNode* Continue(bool aFlag);
  // A node of any class with the given operator and raw operand words.
  TFilterNode* Raw(TNodeClass aClass, TCANOperator aOperator, std::vector<uint16_t> aWords);

  // The blob with aRoot at node offset 0. Raises EConvertError when the
  // expression does not fit the 16-bit offsets of the format.
  std::vector<uint8_t> Build(TFilterNode* aRoot) const;

 private:
  TFilterNode* NewNode();
  std::vector<std::unique_ptr<TFilterNode>> fNodes;
};

}  // namespace quill::platform
