// Compiled filter expressions of the dataset framework: a byte blob of nodes
// and literals that a filter text compiles to and that the engine evaluates
// against records. This unit builds such blobs from a small tree API, and
// parses filter texts into them (ParseFilterExpression, grammar below).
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
//
// Filter texts:
//   condition  := term { OR term }          term := factor { AND factor }
//   factor     := NOT factor | "(" condition ")" | predicate
//   predicate  := operand compare operand | operand IS [NOT] NULL
//               | operand [NOT] LIKE operand | a Boolean field alone
//   compare    := "=" | "<>" | "<" | ">" | "<=" | ">="
//   operand    := field | 'text' | number | TRUE | FALSE | NULL
// Keywords in any letter case; a field is named as in the dataset (ignoring
// case), in brackets ("[Due date]") when the name is no identifier. Text
// constants stand in single quotes, a quote inside doubled; numbers are
// written with "." (an optional "-", digits, fraction and exponent).
// A constant compared with a field is converted to the logical type the
// field map gives the field's type, by the rules of platform/Variants.h in
// the given format settings (so dates are written as those settings write
// them); a constant that does not convert raises. Every comparison carries
// the foCaseInsensitive option; a text constant ending in "*" compares as a
// prefix (its length before the "*" is the partial length) unless
// foNoPartialCompare is given ("*" alone: the field is not NULL). A field
// compared with a constant matches only when it is not NULL (the engine
// itself sorts NULL before every value). "= NULL" and "<> NULL" mean IS
// NULL and IS NOT NULL. LIKE tests whether the text
// contains the pattern; "%" may stand at the pattern's ends only. Errors
// raise EDatabaseError with the 1-based position of the offending symbol.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DbTypes.h"

namespace quill::platform {

class TDataSet;
class Variant;
struct TFormatSettings;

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
  // A constant of logical type aType (a field map's type) holding aValue
  // converted by the variant rules in aSettings: text in aCodePage (as
  // UTF-16 when the code page cannot hold it), day numbers, milliseconds,
  // Booleans, integers that fit the type, doubles (also for BCD, type 8,
  // which the engine compares as floats), bytes (types 9 and 15). A value
  // that does not convert raises EConvertError or the variant's error; a
  // type that has no comparable constants raises EConvertError.
  TFilterNode* ConstOfType(uint16_t aType, const Variant& aValue, uint32_t aCodePage,
                           const TFormatSettings& aSettings);

  // The blob with aRoot at node offset 0. Raises EConvertError when the
  // expression does not fit the 16-bit offsets of the format.
  std::vector<uint8_t> Build(TFilterNode* aRoot) const;

 private:
  TFilterNode* NewNode();
  std::vector<std::unique_ptr<TFilterNode>> fNodes;
};

// ---------------------------------------------------------------------------
// Filter texts

// A field a filter text names: its number (1 = first field of the record),
// its name and its type.
struct TFilterField {
  uint16_t FieldNo = 0;
  std::u16string Name;
  TFieldType DataType = ftUnknown;
};

// Finds a field by name (ignoring case); false when there is none.
using TFilterFieldLookup = std::function<bool(std::u16string_view aName, TFilterField& aField)>;

// Names the data fields of a dataset (ignoring case). Calculated and
// lookup fields have no place in the record, so a filter cannot name them.
TFilterFieldLookup DataSetFieldLookup(const TDataSet& aDataSet);

// The logical type that constants compared with a field of each type take,
// indexed by TFieldType.
using TFilterFieldMap = std::array<uint16_t, FieldTypeCount>;

// The compiled expression of a filter text (see the unit comment); text
// constants in aCodePage (0: the system code page).
std::vector<uint8_t> ParseFilterExpression(std::u16string_view aText, TFilterOptions aOptions,
                                           const TFilterFieldLookup& aLookup, const TFilterFieldMap& aFieldMap,
                                           uint32_t aCodePage, const TFormatSettings& aSettings);

}  // namespace quill::platform
