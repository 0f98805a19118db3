// SQL record filters and CHECK constraints as the SQL engine evaluates them
// for the storage and server engines. Neither engine knows the SQL
// classes: they make their statements through SqlFilterStatementClass and
// SqlCheckStatementClass, which the SQL engine's unit start points at the
// classes below.
//
// Each statement wraps its condition as "SELECT * FROM x WHERE " +
// condition + ";" (so error positions of a one-line condition start at
// column 23), parses it once, and then evaluates that SELECT's WHERE
// clause for each record its engine presents. Column names resolve to the
// fields of the presented record through the context's external-field
// callbacks; the table "x" is never opened.
//
// A filter passes a record only when the condition is true (false and
// unknown reject it); a check fails a record only when the condition is
// false (unknown passes). Inside a CHECK, INSERTING is true without an old
// record and UPDATING with one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/expressions/qvsdFilterEngineSQL.h"
#include "engine/sql/expressions/qvsqlIntegerConjunction.h"
#include "engine/sql/front/CocoaBaseW.h"
#include "engine/sql/query/qvsqlRecordExpression.h"
#include "engine/storage/engines/qvsdValidationEngine.h"
#include "engine/storage/engines/qvsrRuleCursor.h"
#include "platform/Objects.h"

namespace quill {

class TqvAbstractCursor;
class TqvFieldsDescriptor;
class TqvServerBaseCursor;
class TqvSqlBlock;
class TqvSqlContext;
class TqvSqlDatabaseProxy;

class TqvSqlFilterStatement : public TqvBaseSqlFilterStatement {
  QV_CLASS_META(TqvSqlFilterStatement, TqvSqlFilterStatementClass)
 public:
  // Parses and prepares aCondition for the records of aFieldsSource (a
  // cursor or a fields descriptor). Raises the parse errors, and "The
  // statement "<condition>" cannot be used as a stand-alone SQL filter
  // statement" when the text is not one self-contained condition.
  TqvSqlFilterStatement(IqvFieldsSource* aFieldsSource, std::u16string_view aCondition);
  ~TqvSqlFilterStatement() override;

  // True only when the condition is true for the record under test.
  bool Evaluate() override;
  // The ranges of the condition's leading integer comparisons over the
  // records' own layout, once an evaluation has read their right sides.
  const TqvRecordRangeCheck* GetRangeCheck() override;

  TqvAbstractCursor* GetCursor() const noexcept { return fCursor; }
  const std::u16string& GetStatementText() const noexcept { return fStatementText; }
  TqvSqlBlock* GetBatch() const noexcept { return fBatch.get(); }

 private:
  // Where a field lies in the records of the fields descriptor the places
  // were found for (Offset -1: not looked up yet).
  struct TRawPlace {
    int32_t Offset = -1;
    int32_t NullByte = 0;
    uint8_t NullMask = 0;
    bool Plain = false;  // false: the source answers (a short string's length byte)
    uint16_t Type = 0;
  };

  // The raw bytes of field aIndex in the record under test, read straight
  // from the record buffer at the place the records' fields descriptor
  // gives (as the source's GetRecordFieldRaw answers).
  bool ReadFieldRaw(int32_t aIndex, const uint8_t*& aData, bool& aIsNull, uint16_t& aType);
  // The fields descriptor of the records under test (nullptr: none known);
  // a new one clears the places found for the last.
  TqvFieldsDescriptor* RecordFields();
  // The place of field aIndex in the records of the last RecordFields;
  // nullptr for no such field and for a field the source reads itself.
  const TRawPlace* PlaceOf(int32_t aIndex);

  TqvAbstractCursor* fCursor = nullptr;
  // The fields source when it is a fields descriptor itself.
  TqvFieldsDescriptor* fSourceFields = nullptr;
  std::u16string fStatementText;
  std::unique_ptr<TTokenList> fTokens;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> fBatch;
  std::unique_ptr<TqvSqlContext> fContext;
  // The condition's leading integer comparisons, checked on the record
  // before the condition itself.
  TqvSqlIntegerConjunction fShortcut;
  // Field places by field index, for the fields descriptor fPlacesOf.
  const TqvFieldsDescriptor* fPlacesOf = nullptr;
  int32_t fPlacesNullFlags = -1;
  std::vector<TRawPlace> fPlaces;
};

class TqvSqlCheckStatement : public TqvBaseSqlCheckStatement {
  QV_CLASS_META(TqvSqlCheckStatement, TqvSqlCheckStatementClass)
 public:
  // Parses aConstraint; with a cursor of a server database the statement
  // is bound to that database and uses its session's default locale.
  TqvSqlCheckStatement(TqvFieldsDescriptor* aFieldsDescriptor, std::u16string_view aConstraint,
                       IqvRuleCursor* aCursor, TqvFieldDescriptor* aField);
  ~TqvSqlCheckStatement() override;

  // A cursor is there to read BLOB contents.
  bool HasCursor() override;
  // The BLOB value of aField: NULL without a cursor and for an empty BLOB;
  // a wide memo its text, a memo its text converted from the field's code
  // page, other BLOBs a byte array 1 .. length. A failing read raises
  // EqvSqlCheckStatementException with the cursor's code.
  void GetFieldValue(TqvFieldDescriptor* aField, bool aOld, platform::Variant& aValue, uint64_t aBlobNr) override;
  // False only when the condition is false.
  bool Evaluate() override;

  TqvServerBaseCursor* GetServerCursor() const noexcept { return fServerCursor; }
  const std::u16string& GetStatementText() const noexcept { return fStatementText; }

 private:
  TqvServerBaseCursor* fServerCursor = nullptr;
  std::u16string fStatementText;
  std::unique_ptr<TTokenList> fTokens;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> fBatch;
  std::unique_ptr<TqvSqlContext> fContext;
};

// Unit start and end: point the class references at the statements above
// (each only when unset) and clear those that still name them.
void qvsqlFilterStatementsInitialize();
void qvsqlFilterStatementsFinalize();

}  // namespace quill
