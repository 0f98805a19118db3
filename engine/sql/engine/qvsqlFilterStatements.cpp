/*
 * Tests single records against SQL conditions, for record filters and for CHECK constraints. Both
 * constructors parse the condition into a batch, bind it to a database proxy if there is one, and
 * give a context callbacks that turn column names into field numbers and fetch values through the
 * statement itself. Evaluate then runs the batch with that context on the record being presented.
 * The filter has two quicker paths: fields read in place from the record buffer, and integer
 * comparisons tried before the batch. The unit functions publish and withdraw both classes through
 * global class references.
 */
#include "engine/sql/engine/qvsqlFilterStatements.h"

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvSqlFilterStatement, TqvBaseSqlFilterStatement, TqvSqlFilterStatementClass,
                        &qvSqlFilterStatementFactory<TqvSqlFilterStatement>)
QV_IMPLEMENT_CLASS_META(TqvSqlCheckStatement, TqvBaseSqlCheckStatement, TqvSqlCheckStatementClass,
                        &qvSqlCheckStatementFactory<TqvSqlCheckStatement>)

// ---------------------------------------------------------------------------
// Filter statement

TqvSqlFilterStatement::TqvSqlFilterStatement(IqvFieldsSource* aFieldsSource, std::u16string_view aCondition)
    : TqvBaseSqlFilterStatement(aFieldsSource, aCondition)
{
  // A cursor answers itself; a fields descriptor has none.
  fCursor = dynamic_cast<TqvAbstractCursor*>(aFieldsSource->GetCursor());
  ParseSqlCondition(aCondition, fStatementText, fTokens, fBatch);
  TqvSqlDatabaseProxy* proxy = SqlDatabaseProxyOfCursor(fCursor);
  const TqvLocaleDescriptor* locale = nullptr;
  // Without a proxy the batch stays unbound and the context gets a null locale; a session of
  // another class also leaves the locale null.
  if (proxy) {
    fBatch->SetDatabase(proxy);
    if (auto* session = dynamic_cast<TqvServerSession*>(proxy->GetServerDatabase()->GetSession()))
      locale = session->GetDefaultLocale();
  }
  fContext = std::make_unique<TqvSqlContext>(locale, SqlNow());
  fContext->SetExternalFieldCallbacks(
      [this](std::u16string_view aName, TqvFieldType& aType, const TqvLocaleDescriptor*& aLocale, int32_t& aDecimals,
             int32_t& aSize) {
        // GetFieldInfo fills a pointer to a non-const locale, which cannot bind to aLocale, so a
        // local one takes the answer. aLocale changes only when the name was found.
        TqvLocaleDescriptor* found = nullptr;
        const int32_t index = GetFieldInfo(aName, aType, found, aDecimals, aSize);
        if (index >= 0)
          aLocale = found;
        return index;
      },
      [this](int32_t aIndex, platform::Variant& aValue) { GetFieldValue(aIndex, aValue); });
  // Records of a cursor or a fields descriptor hold each field's bytes in
  // the stored layout (key engines answer for their own key layout).
  fSourceFields = dynamic_cast<TqvFieldsDescriptor*>(aFieldsSource);
  if (dynamic_cast<TqvAbstractCursor*>(aFieldsSource) || fSourceFields)
    fContext->SetExternalFieldRaw(
        [](void* aOwner, int32_t aIndex, const uint8_t*& aData, bool& aIsNull, uint16_t& aType) {
          return static_cast<TqvSqlFilterStatement*>(aOwner)->ReadFieldRaw(aIndex, aData, aIsNull, aType);
        },
        this);
  fContext->StandaloneFilter = true;
  // A throw from here on skips the destructor. The members then go in reverse order of
  // declaration, which still frees the batch before the tokens.
  if (!fBatch->CanActAsFilter())
    throw EqvInternalSQLException(u"The statement \"%s\" cannot be used as a stand-alone SQL filter statement",
                                  {std::u16string(aCondition)});
  fBatch->PrepareFilter(*fContext);
  TqvSqlRootNode* statement = fBatch->GetStatement(0);
  if (auto* expression = dynamic_cast<TqvSqlTableExp*>(statement))
    statement = expression->FindFilterSelect();
  // Without a SELECT the shortcut is never built, and Evaluate leaves the decision to the batch.
  if (auto* select = dynamic_cast<TqvSqlSELECT*>(statement))
    fShortcut.Build(select->GetWhere());
}

TqvSqlFilterStatement::~TqvSqlFilterStatement()
{
  // The tree points into the tokens: the batch goes first.
  fShortcut.Clear();
  fBatch.reset();
  fTokens.reset();
  fContext.reset();
}

// Asks the cursor's table anew on each call, so a changed descriptor is noticed. It must run
// before PlaceOf, which trusts fPlacesOf as it stands.
TqvFieldsDescriptor* TqvSqlFilterStatement::RecordFields()
{
  TqvFieldsDescriptor* fields = fSourceFields;
  if (!fields && fCursor)
    if (TqvBaseTableDescriptor* table = fCursor->GetTableDescriptor())
      fields = table->GetFieldsDescriptor();
  // A cursor's table may get another descriptor: the places are found
  // again for it (and for one whose data part changed length).
  if (fields && (fields != fPlacesOf || fields->GetNullFlagsOffset() != fPlacesNullFlags)) {
    fPlaces.clear();
    // The shortcut got its places from PlaceOf through Evaluate's callback, so they go stale
    // together with fPlaces.
    fShortcut.ForgetPlaces();
    fPlacesOf = fields;
    fPlacesNullFlags = fields->GetNullFlagsOffset();
  }
  return fields;
}

// Fills the cache on first use of a field. The pointer returned is good only until a call with a
// higher index, which may resize the vector and move its entries.
const TqvSqlFilterStatement::TRawPlace* TqvSqlFilterStatement::PlaceOf(int32_t aIndex)
{
  if (!fPlacesOf || aIndex < 0)
    return nullptr;
  // An index inside the vector passed the field count test when the vector grew. Asking for field
  // 5 first makes six entries, with 0 to 4 still at Offset -1.
  if (size_t(aIndex) >= fPlaces.size()) {
    if (aIndex >= fPlacesOf->GetFieldCount())
      return nullptr;
    fPlaces.resize(size_t(aIndex) + 1);
  }
  TRawPlace& place = fPlaces[size_t(aIndex)];
  if (place.Offset < 0) {
    const TqvFieldDescriptor* field = fPlacesOf->GetField(aIndex);
    place.Offset = field->GetOffset();
    // One null bit per field, lowest bit first: field 10 has its bit in the second flag byte (10
    // >> 3 = 1) under mask 4 (1 << 2).
    place.NullByte = fPlacesOf->GetNullFlagsOffset() + (aIndex >> 3);
    place.NullMask = uint8_t(1u << (aIndex & 7));
    place.Type = uint16_t(field->GetType());
    place.Plain = field->GetType() != qvtShortString;
  }
  // A field that is not plain stays cached too, so later calls refuse it without looking it up
  // again.
  return place.Plain ? &place : nullptr;
}

bool TqvSqlFilterStatement::ReadFieldRaw(int32_t aIndex, const uint8_t*& aData, bool& aIsNull, uint16_t& aType)
{
  const uint8_t* record = GetRecordBuffer();
  const TRawPlace* place = record && RecordFields() ? PlaceOf(aIndex) : nullptr;
  // Without a record buffer, a known layout or a plain field, the fields source answers instead.
  if (!place)
    return GetFieldRaw(aIndex, aData, aIsNull, aType);
  aIsNull = (record[place->NullByte] & place->NullMask) != 0;
  aType = place->Type;
  // Points into the record buffer without copying, and is set for a null field too: callers must
  // look at aIsNull first.
  aData = record + place->Offset;
  return true;
}

bool TqvSqlFilterStatement::Evaluate()
{
  if (!fShortcut.IsEmpty()) {
    // With the records' layout known, the comparisons read their columns
    // in place.
    const uint8_t* record = GetRecordBuffer();
    const TqvSqlTruthValue truth =
        record && fContext->HasExternalFieldRaw() && RecordFields()
            ? fShortcut.CheckRecord(
                  *fContext, record,
                  [](void* aOwner, int32_t aExternal, TqvSqlIntegerConjunction::TPlace& aPlace) {
                    const TRawPlace* place = static_cast<TqvSqlFilterStatement*>(aOwner)->PlaceOf(aExternal);
                    if (!place)
                      return false;
                    aPlace = {place->Offset, place->NullByte, place->NullMask, TqvFieldType(place->Type)};
                    return true;
                  },
                  this)
            : fShortcut.Check(*fContext);
    // A decided result ends the test here, and anything but true rejects the record. Only
    // kUndecided goes on to the whole condition.
    if (truth != TqvSqlIntegerConjunction::kUndecided)
      return truth == qvSqlTrue;
  }
  return fBatch->EvaluateFilter(*fContext) == qvSqlTrue;
}

const TqvRecordRangeCheck* TqvSqlFilterStatement::GetRangeCheck()
{
  // The same conditions as Evaluate's reading in place.
  if (fShortcut.IsEmpty() || !fContext->HasExternalFieldRaw() || !RecordFields())
    return nullptr;
  // RecordFields has run by now, so places of an earlier layout are dropped before the ranges are
  // handed out.
  return fShortcut.RangeCheck();
}

// ---------------------------------------------------------------------------
// Check statement

TqvSqlCheckStatement::TqvSqlCheckStatement(TqvFieldsDescriptor* aFieldsDescriptor, std::u16string_view aConstraint,
                                           IqvRuleCursor* aCursor, TqvFieldDescriptor* aField)
    : TqvBaseSqlCheckStatement(aFieldsDescriptor, aConstraint, aCursor, aField)
{
  fServerCursor = aCursor ? dynamic_cast<TqvServerBaseCursor*>(aCursor) : nullptr;
  ParseSqlCondition(aConstraint, fStatementText, fTokens, fBatch);
  const TqvLocaleDescriptor* locale = nullptr;
  // Bound to the database of the rule cursor: a table cursor's own, or the
  // one a restructure writes the new table for.
  if (TqvSqlDatabaseProxy* proxy = SqlDatabaseProxyOfDatabase(aCursor ? aCursor->GetRuleDatabase() : nullptr)) {
    fBatch->SetDatabase(proxy);
    TqvServerDatabase* database = proxy->GetServerDatabase();
    // Stricter than the filter: once a proxy is found, a missing database or a session of another
    // class is an assertion failure, not a null locale.
    platform::Assert(database != nullptr);
    auto* session = dynamic_cast<TqvServerSession*>(database->GetSession());
    platform::Assert(session != nullptr);
    locale = session->GetDefaultLocale();
  }
  // This context gets no raw reader, so a check's field values come through GetValue.
  fContext = std::make_unique<TqvSqlContext>(locale, SqlNow());
  fContext->SetExternalFieldCallbacks(
      [this](std::u16string_view aName, TqvFieldType& aType, const TqvLocaleDescriptor*& aLocale, int32_t& aDecimals,
             int32_t& aSize) {
        TqvLocaleDescriptor* found = nullptr;
        const int32_t handle = ResolveName(aName, aType, found, aDecimals, aSize);
        if (handle >= 0)
          aLocale = found;
        return handle;
      },
      [this](int32_t aHandle, platform::Variant& aValue) { GetValue(aHandle, aValue); });
}

TqvSqlCheckStatement::~TqvSqlCheckStatement()
{
  fBatch.reset();
  fTokens.reset();
  fContext.reset();
}

bool TqvSqlCheckStatement::HasCursor()
{
  return GetCursor() != nullptr;
}

void TqvSqlCheckStatement::GetFieldValue(TqvFieldDescriptor* aField, bool aOld, platform::Variant& aValue,
                                         uint64_t aBlobNr)
{
  // The field is found by name, so the number is its position in the statement's own fields
  // descriptor.
  const int32_t number = GetFieldsDescriptor()->IndexOfField(aField->GetName());
  ReadSqlBlobValue(GetCursor(), aField, number, aOld, aBlobNr, aValue);
}

// The action is set on every call because one statement can meet both inserts (1) and updates (2).
bool TqvSqlCheckStatement::Evaluate()
{
  // INSERTING and UPDATING read the record action.
  fContext->RecordAction = GetOldRecord() ? 2 : 1;
  // For "a > 5" with a NULL in a, the result is unknown: the check passes, where a filter would
  // reject the record.
  return fBatch->EvaluateFilter(*fContext) != qvSqlFalse;
}

// ---------------------------------------------------------------------------
// Unit

void qvsqlFilterStatementsInitialize()
{
  // A class already registered by someone else is kept.
  if (!SqlFilterStatementClass)
    SqlFilterStatementClass = &TqvSqlFilterStatement::ClassInfo;
  if (!SqlCheckStatementClass)
    SqlCheckStatementClass = &TqvSqlCheckStatement::ClassInfo;
}

void qvsqlFilterStatementsFinalize()
{
  // Withdraws only this unit's own class, so a replacement set meanwhile survives.
  if (SqlFilterStatementClass == &TqvSqlFilterStatement::ClassInfo)
    SqlFilterStatementClass = nullptr;
  if (SqlCheckStatementClass == &TqvSqlCheckStatement::ClassInfo)
    SqlCheckStatementClass = nullptr;
}

}  // namespace quill
