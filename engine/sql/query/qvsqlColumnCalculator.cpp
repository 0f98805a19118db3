/*
 * Evaluates one SQL expression against raw record buffers. The constructor parses the text into a
 * batch and gives the evaluation context two callbacks into this object, one resolving a field
 * name to an index and attributes, the other fetching a field's value by that index. Calculate
 * parks the record pointer in fRecord, which the value callback reads while the batch is
 * evaluated. That shared pointer makes an instance unfit for overlapping Calculate calls.
 */
#include "engine/sql/query/qvsqlColumnCalculator.h"

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/query/qvsqlRecordExpression.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSqlColumnCalculator, TqvObject)

namespace {

bool IsCalcBlobField(TqvFieldType aType) noexcept
{
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobGraphic || aType == qvtBlobWideMemo;
}

}  // namespace

TqvSqlColumnCalculator::TqvSqlColumnCalculator(TqvFieldsDescriptor* aFields, std::u16string_view aExpression,
                                               platform::TObject* aCursor)
    : fFields(aFields), fCursorObject(aCursor)
{
  if (aCursor) {
    fCursor = dynamic_cast<TqvAbstractCursor*>(aCursor);
    if (!fCursor)
      throw platform::EInvalidCast(u"Invalid class typecast");
    fServerCursor = dynamic_cast<TqvServerBaseCursor*>(aCursor);
  }
  ParseSqlCondition(aExpression, fStatementText, fTokens, fBatch);
  if (TqvSqlDatabaseProxy* proxy = SqlDatabaseProxyOfCursor(fCursor))
    fBatch->SetDatabase(proxy);
  fContext = std::make_unique<TqvSqlContext>(nullptr, SqlNow());
  // The callback and GetFieldInfo order their parameters differently. Decimals and size are both
  // int32_t&, so swapping them would still compile. Both lambdas capture this, so the object must
  // stay at its address while the context lives.
  fContext->SetExternalFieldCallbacks(
      [this](std::u16string_view aName, TqvFieldType& aType, const TqvLocaleDescriptor*& aLocale, int32_t& aDecimals,
             int32_t& aSize) { return GetFieldInfo(aName, aType, aSize, aDecimals, aLocale); },
      [this](int32_t aIndex, platform::Variant& aValue) { GetFieldValue(aIndex, aValue); });
}

TqvSqlColumnCalculator::~TqvSqlColumnCalculator()
{
  // The tree points into the tokens: the batch goes first.
  fBatch.reset();
  fTokens.reset();
  fContext.reset();
}

void TqvSqlColumnCalculator::Calculate(const uint8_t* aRecord, platform::Variant& aValue)
{
  // Clears fRecord even when evaluation throws, so no pointer to the caller's buffer outlives the
  // call.
  struct TRecordScope {
    const uint8_t*& Slot;
    ~TRecordScope() { Slot = nullptr; }
  } scope{fRecord};
  fRecord = aRecord;
  fBatch->GetFilterValue(*fContext, aValue);
}

int32_t TqvSqlColumnCalculator::GetFieldInfo(std::u16string_view aName, TqvFieldType& aType, int32_t& aSize,
                                             int32_t& aDecimals, const TqvLocaleDescriptor*& aLocale)
{
  const int32_t index = fFields->IndexOfField(aName);
  if (index < 0)
    return index;
  TqvFieldDescriptor* field = fFields->GetField(index);
  // Refusing the field here keeps the BLOB branch of GetFieldValue from being reached through this
  // index with a null cursor.
  if (IsCalcBlobField(field->GetType()) && !fCursor)
    return -1;
  aType = field->GetType();
  aSize = field->GetUnits();
  aDecimals = field->GetDecPl();
  aLocale = field->GetLocaleDescriptor();
  return index;
}

void TqvSqlColumnCalculator::GetFieldValue(int32_t aIndex, platform::Variant& aValue)
{
  // Set first so that both early returns, no current record and no field data, leave NULL.
  aValue = platform::Variant::Null();
  if (!fRecord)
    return;
  const uint8_t* data = nullptr;
  uint16_t length = 0;
  TqvFieldType type = qvtBoolean;
  if (!fFields->GetRecordFieldBuffer(aIndex, fRecord, data, length, type))
    return;
  TqvFieldDescriptor* field = fFields->GetField(aIndex);
  if (IsCalcBlobField(field->GetType())) {
    uint64_t blobNr = 0;
    // The record holds the BLOB number as eight bytes, lowest first, so the loop starts at the top
    // byte: 2C 01 followed by six zeros gives 0x012C, 300.
    for (int i = 7; i >= 0; --i)
      blobNr = (blobNr << 8) | data[i];
    ReadSqlBlobValue(fServerCursor, fCursor, field, aIndex, false, blobNr, aValue);
    return;
  }
  VariantFromNative(field->GetType(), field->GetStorageCodePage(), field->GetUnits(), aValue, field->GetLength(),
                    data, field->GetDecPl());
}

}  // namespace quill
