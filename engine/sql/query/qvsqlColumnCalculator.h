// The column calculator: one SQL value expression compiled once against a
// table's record layout and evaluated over any record buffer of that
// layout. Live results use it for their computed columns: plain fields are
// read straight from the buffer, BLOB fields through the table's cursor
// (the server cursor's inner operations when it is one). Without a cursor
// a BLOB field is unknown to the expression.
//
// The expression is compiled as "SELECT * FROM x WHERE " + expression +
// ";", so error positions of a one-line expression start at column 23.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/qvllMemMan.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/sql/front/CocoaBaseW.h"
#include "platform/Objects.h"
#include "platform/Variants.h"

namespace quill {

class TqvAbstractCursor;
class TqvFieldsDescriptor;
class TqvLocaleDescriptor;
class TqvServerBaseCursor;
class TqvSqlBlock;
class TqvSqlContext;

class TqvSqlColumnCalculator : public TqvObject {
  QV_CLASS(TqvSqlColumnCalculator)
 public:
  // aFields: the layout the expression reads (not owned). aCursor: nullptr,
  // or a cursor of that table (any other object raises EInvalidCast).
  // Tokenizer and parser errors raise.
  TqvSqlColumnCalculator(TqvFieldsDescriptor* aFields, std::u16string_view aExpression, platform::TObject* aCursor);
  ~TqvSqlColumnCalculator() override;

  // The expression's value for aRecord; evaluation errors pass through.
  void Calculate(const uint8_t* aRecord, platform::Variant& aValue);
  bool HasCursor() const noexcept { return fCursor != nullptr; }

  // The context's callbacks: the index of the field named aName (letter
  // case ignored) with its attributes, a negative value when unknown (and
  // -1 for a BLOB field without a cursor); the field's value in the
  // current record.
  int32_t GetFieldInfo(std::u16string_view aName, TqvFieldType& aType, int32_t& aSize, int32_t& aDecimals,
                       const TqvLocaleDescriptor*& aLocale);
  void GetFieldValue(int32_t aIndex, platform::Variant& aValue);

  const std::u16string& GetStatementText() const noexcept { return fStatementText; }

 private:
  TqvFieldsDescriptor* fFields;
  platform::TObject* fCursorObject;
  TqvAbstractCursor* fCursor = nullptr;
  TqvServerBaseCursor* fServerCursor = nullptr;
  std::u16string fStatementText;
  std::unique_ptr<TTokenList> fTokens;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> fBatch;
  std::unique_ptr<TqvSqlContext> fContext;
  const uint8_t* fRecord = nullptr;
};

}  // namespace quill
