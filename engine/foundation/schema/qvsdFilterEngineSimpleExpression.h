// The simple-expression filter: carries the dataset framework's compiled
// filter expression (the blob of nodes and literals that
// platform/FilterExpression.h describes and builds) to the engine and
// evaluates it on each record buffer, reading field values through the
// fields source. The descriptor holds the blob, the filter's source text
// (for information only) and the code page of the blob's 8-bit text
// constants; the engine walks the blob in place for every record.
//
// Descriptor stream form (raw bytes, little-endian, not in the filer
// format):
//   u8   n, the length of the class name
//   n    the class name in the system ANSI code page
//        ("TqvSimpleExpressionFilterDescriptor")
//   u8   version v: 1 when the filter text is empty, otherwise 3; 4 instead
//        when the dictionary stream version is above 30001 and a code page
//        is given
//   u16  m, the expression's length in bytes
//   m    the expression
//   v >= 3: u16 t, the filter text's length in UTF-16 code units, and 2t
//        bytes of UTF-16 text
//   v = 4:  i32 the code page
// Version 2 is never written but read: after the expression, a u16 length
// and that many bytes of 8-bit text in the system code page.
//
// The engine checks the blob when it is made: the header, every node that
// the root reaches and every constant's value must lie inside the blob's
// total size, no node may contain itself, and the nesting may not exceed
// 2048 levels (a full-size blob of comparisons nests about 1100 deep). A
// blob that fails is refused with 10051 "Invalid Filter", so the
// evaluation never reads outside the blob.
//
// Evaluation of a node gives True or False. Node classes and operators
// that the engine does not know evaluate to False. A comparison reads both
// operands in the way the first operand's kind selects (integer, float,
// date-time, Boolean, text or bytes); an operand that cannot be read that
// way (a text against a number, say) makes the comparison False. NULL sorts
// before every value and two NULLs are equal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFilterEngineBase.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseSimpleExpressionFilterDescriptorException, EqvBaseFilterDescriptorException)
QV_DECLARE_EXCEPTION(EqvSimpleExpressionFilterDescriptorException, EqvBaseSimpleExpressionFilterDescriptorException)
QV_DECLARE_EXCEPTION(EqvBaseSimpleExpressionFilterEngineException, EqvBaseFilterEngineException)
QV_DECLARE_EXCEPTION(EqvSimpleExpressionFilterEngineException, EqvBaseSimpleExpressionFilterEngineException)

// A compiled filter expression, shared between descriptors and engines; an
// empty blob means no expression.
using TqvFilterExpression = std::shared_ptr<const std::vector<uint8_t>>;

class TqvBaseSimpleExpressionFilterDescriptor : public TqvBaseFilterDescriptor {
  QV_CLASS_META(TqvBaseSimpleExpressionFilterDescriptor, TqvFilterDescriptorClass)
 public:
  // A negative code page means none given.
  TqvBaseSimpleExpressionFilterDescriptor(TqvFilterExpression aExpression, int32_t aCodePage);

  // Never nullptr.
  const TqvFilterExpression& GetExpression() const noexcept { return fExpression; }
  int32_t GetCodePage() const noexcept { return fCodePage; }
  const std::u16string& GetFilterText() const noexcept { return fFilterText; }

 protected:
  TqvFilterExpression fExpression;
  int32_t fCodePage = -1;
  std::u16string fFilterText;
};

class TqvSimpleExpressionFilterDescriptor : public TqvBaseSimpleExpressionFilterDescriptor {
  QV_CLASS_META(TqvSimpleExpressionFilterDescriptor, TqvFilterDescriptorClass)
 public:
  // The expression and the code page (negative: none given); the filter
  // text stays empty.
  TqvSimpleExpressionFilterDescriptor(std::vector<uint8_t> aExpression, int32_t aCodePage);
  TqvSimpleExpressionFilterDescriptor(TqvFilterExpression aExpression, int32_t aCodePage);
  // Reads the class's own data (behind the class name). A version byte of 0
  // or above 4, or a stream that ends early, raises
  // EqvSimpleExpressionFilterDescriptorException 15498.
  explicit TqvSimpleExpressionFilterDescriptor(platform::TStream* aStream);

  // A descriptor of the blob at aBuffer, whose length is the blob's
  // total-size field; nullptr or a total size of 0 give an empty
  // expression. aBuffer must hold at least that many bytes.
  static TqvSimpleExpressionFilterDescriptor* CreateFromBuffer(const uint8_t* aBuffer, int32_t aCodePage);

  // Writes the stream form for dictionary stream version aVersion; 0, or
  // 9986 when the expression or the text is longer than 65535 bytes or
  // code units.
  TqvErrorCode WriteToStream(platform::TStream* aStream, int32_t aVersion) override;
};

class TqvBaseSimpleExpressionFilterEngine : public TqvBaseFilterEngine {
  QV_CLASS_META(TqvBaseSimpleExpressionFilterEngine, TqvFilterEngineClass)
 public:
  using TqvBaseFilterEngine::TqvBaseFilterEngine;
};

// One operand of a comparison while it is evaluated.
struct TqvFilterOperand;

class TqvSimpleExpressionFilterEngine : public TqvBaseSimpleExpressionFilterEngine {
  QV_CLASS_META(TqvSimpleExpressionFilterEngine, TqvFilterEngineClass)
 public:
  // aDescriptor must be a TqvSimpleExpressionFilterDescriptor (EInvalidCast
  // otherwise). Without a code page the engine's default code page applies.
  // A damaged blob raises EqvSimpleExpressionFilterEngineException 10051.
  TqvSimpleExpressionFilterEngine(TqvBaseFilterDescriptor* aDescriptor, IqvFieldsSource* aFieldsSource);

  bool GetCodePageGiven() const noexcept { return fCodePageGiven; }
  uint16_t GetCodePage() const noexcept { return fCodePage; }

  // The expression and the code page when one was given, else -1.
  TqvBaseFilterDescriptor* CreateDescriptor() override;
  // True when the engine is inactive or the expression empty; otherwise the
  // root node's value for aRecord. A text constant or field whose code page
  // cannot convert raises the operating-system error (action
  // "ConvertStringValue").
  bool MatchRecord(const uint8_t* aRecord) override;

 private:
  // Addresses inside the checked blob.
  const uint8_t* GetNode(uint16_t aOffset) const noexcept;
  const uint8_t* GetLiteral(uint16_t aOffset) const noexcept;

  bool EvaluateNode(uint16_t aNode, TqvFilterOperand* aOperand, const uint8_t* aRecord);
  bool EvaluateAndOr(const uint8_t* aNode, uint32_t aOperator, const uint8_t* aRecord);
  bool EvaluateCompare(uint32_t aOperator, uint16_t aLeft, uint16_t aRight, uint16_t aPartialLength,
                       bool aCaseInsensitive, const uint8_t* aRecord);

  TqvFilterExpression fExpression;
  size_t fNodeStart = 0;
  size_t fLiteralStart = 0;
  bool fCodePageGiven = false;
  uint16_t fCodePage = 0;
};

// Start-up: registers the descriptor and the engine; the end unregisters
// them.
void qvsdFilterEngineSimpleExpressionInitialize();
void qvsdFilterEngineSimpleExpressionFinalize();

}  // namespace quill
