/*
 * Keeps tables, stored routines, passwords and transactions in memory and serves them through the
 * engine's SQL proxy interfaces. Tables are filled by chained Column, Index and Row calls, then
 * opened through the database, which hands out table proxies that act as cursors. A successful
 * move copies one row into the proxy's buffer, field proxies read and change that buffer, and only
 * InsertRecord or PostRecord carries it back to the table. Proxies on the same table share its
 * rows, so each move works on the rows as they are then. A table must outlive its proxies, because
 * a proxy still updates the table's open counters when destroyed.
 */
#include "tests/engine/sql/fakes/SqlFakeDatabase.h"

#include <algorithm>

#include "engine/foundation/qvllBde.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpNode.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/CodePages.h"
#include "platform/SysUtils.h"

namespace quill::sqltest {

using platform::Variant;

namespace {

bool IsStringValue(const Variant& v)
{
  return v.Type() == platform::varString;
}

std::u16string BoolText(bool aValue)
{
  return aValue ? u"1" : u"0";
}

}  // namespace

// Three-way comparison used for ranges, index order and unique checks. Null and empty count as the
// same value and sort before anything else. Two strings compare by code unit, so "10" comes before
// "9", while the number 10 against the string "9" compares as doubles and comes after it.
int CompareFakeValues(const Variant& a, const Variant& b)
{
  bool aNull = a.IsNull() || a.IsEmpty(), bNull = b.IsNull() || b.IsEmpty();
  if (aNull || bNull)
    return aNull == bNull ? 0 : (aNull ? -1 : 1);
  if (IsStringValue(a) && IsStringValue(b)) {
    std::u16string x = a.AsString(), y = b.AsString();
    return x < y ? -1 : (x == y ? 0 : 1);
  }
  try {
    double x = a.AsDouble(), y = b.AsDouble();
    return x < y ? -1 : (x == y ? 0 : 1);
  } catch (const platform::Exception&) {
    // A value that cannot be read as a number, such as the string "abc" against 5, ends up here
    // and both sides are compared as text.
    std::u16string x = a.AsString(), y = b.AsString();
    return x < y ? -1 : (x == y ? 0 : 1);
  }
}

// ---------------------------------------------------------------------------
// TFakeTable

TFakeTable& TFakeTable::Column(std::u16string aName, TqvFieldType aType, std::optional<Variant> aDefault)
{
  // Rows that already exist get null for the new column, not its default. This keeps every row as
  // long as Columns, which lets other code index Values by column without a check.
  Columns.push_back(TFakeColumn{std::move(aName), aType, false, std::move(aDefault)});
  for (TFakeRow& row : Rows)
    row.Values.push_back(Variant::Null());
  return *this;
}

TFakeTable& TFakeTable::Index(std::u16string aName, std::vector<int32_t> aColumns, bool aUnique,
                              std::vector<bool> aDescending)
{
  Indices.push_back(TFakeIndex{std::move(aName), std::move(aColumns), aUnique, std::move(aDescending)});
  return *this;
}

// Columns must be declared first, because the values are fitted to the current column count: a
// short list is padded with nulls and a surplus is cut off. With three columns, a row given one
// value stores that value and two nulls.
TFakeTable& TFakeTable::Row(std::vector<Variant> aValues)
{
  aValues.resize(Columns.size(), Variant::Null());
  Rows.push_back(TFakeRow{NextRefNr++, std::move(aValues)});
  return *this;
}

// Names match without regard to case, and -1 means that no such column exists.
int32_t TFakeTable::ColumnIndex(std::u16string_view aName) const
{
  for (size_t i = 0; i < Columns.size(); ++i)
    if (platform::SameText(Columns[i].Name, aName))
      return static_cast<int32_t>(i);
  return -1;
}

// Gives one text per row in storage order, with nulls shown as a marker so that they differ from
// an empty string.
std::vector<std::u16string> TFakeTable::ColumnTexts(int32_t aColumn) const
{
  std::vector<std::u16string> texts;
  for (const TFakeRow& row : Rows)
    texts.push_back(row.Values[aColumn].IsNull() ? u"<null>" : row.Values[aColumn].AsString());
  return texts;
}

// ---------------------------------------------------------------------------
// TFakeFieldProxy

std::u16string TFakeFieldProxy::GetName() const
{
  return fTable.Table().Columns[fIndex].Name;
}

TqvFieldType TFakeFieldProxy::GetDataType() const
{
  return fTable.Table().Columns[fIndex].Type;
}

int32_t TFakeFieldProxy::GetUnits() const
{
  return fTable.Table().Columns[fIndex].Units;
}

int32_t TFakeFieldProxy::GetDecimals() const
{
  return fTable.Table().Columns[fIndex].Decimals;
}

const TqvLocaleDescriptor* TFakeFieldProxy::GetLocale() const
{
  return fTable.Table().Columns[fIndex].Locale;
}

// Builds the raw byte form of the buffered value in fBytes, which this field proxy owns. The
// returned pointer is good only until the next call, which refills fBytes. A null value yields 16
// zero bytes, so callers must ask IsNull to tell it from a real zero.
uint8_t* TFakeFieldProxy::GetDataPtr()
{
  fBytes.assign(16, 0);
  if (IsNull())
    return fBytes.data();
  const Variant& v = fTable.Buffer()[fIndex];
  // Writes the low bytes first and drops the rest. The value 258 in a four-byte column gives 2, 1,
  // 0, 0, and -1 in a two-byte column gives 255, 255.
  auto put = [&](uint64_t aValue, size_t aBytes) {
    for (size_t i = 0; i < aBytes; ++i)
      fBytes[i] = static_cast<uint8_t>(aValue >> (8 * i));
  };
  switch (GetDataType()) {
    case qvtBoolean:
      put(v.AsBoolean() ? 1 : 0, 1);
      break;
    case qvtByte:
    case qvtInt8:
      put(static_cast<uint64_t>(v.AsInt64()), 1);
      break;
    case qvtWord16:
    case qvtInt16:
      put(static_cast<uint64_t>(v.AsInt64()), 2);
      break;
    case qvtWord32:
    case qvtInt32:
    case qvtAutoInc:
      put(static_cast<uint64_t>(v.AsInt64()), 4);
      break;
    case qvtInt64:
      put(static_cast<uint64_t>(v.AsInt64()), 8);
      break;
    case qvtWideString: {
      std::u16string text = v.AsString();
      // Two bytes per code unit, low byte first, plus a two-byte zero terminator already supplied
      // by the zero fill.
      fBytes.assign(2 * text.size() + 2, 0);
      for (size_t i = 0; i < text.size(); ++i) {
        fBytes[2 * i] = static_cast<uint8_t>(text[i]);
        fBytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
      }
      break;
    }
    case qvtShortString:
    case qvtNullString: {
      std::string bytes;
      platform::WideToMultiByte(platform::GetACP(), v.AsString(), bytes);
      if (GetDataType() == qvtShortString) {
        // The length has to fit in the single leading byte, so the text is cut at 255 bytes after
        // conversion, not at 255 characters. A two-byte text becomes 2, the two bytes and a
        // closing zero, which is why the size is the length plus two.
        bytes.resize(std::min<size_t>(bytes.size(), 255));
        fBytes.assign(bytes.size() + 2, 0);
        fBytes[0] = static_cast<uint8_t>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), fBytes.begin() + 1);
      } else {
        fBytes.assign(bytes.size() + 1, 0);
        std::copy(bytes.begin(), bytes.end(), fBytes.begin());
      }
      break;
    }
    default:
      break;
  }
  return fBytes.data();
}

bool TFakeFieldProxy::IsHidden() const
{
  return fTable.Table().Columns[fIndex].Hidden;
}

IqvSqlTableProxy* TFakeFieldProxy::GetTableProxy() const
{
  return &fTable;
}

bool TFakeFieldProxy::IsNull() const
{
  const Variant& v = fTable.Buffer()[fIndex];
  return v.IsNull() || v.IsEmpty();
}

// Counts each read in the table's ValueReads, and turns an empty variant into null so that callers
// see just one form of missing value.
void TFakeFieldProxy::GetValue(Variant& aValue) const
{
  ++fTable.Table().ValueReads;
  aValue = IsNull() ? Variant::Null() : fTable.Buffer()[fIndex];
}

void TFakeFieldProxy::SetValue(const Variant& aValue, uint32_t aFlags)
{
  if (!fTable.Writable())
    throw EqvInternalSQLException(u"The value of column %s.%s cannot be modified in this context",
                                  {fTable.GetTableName(), GetName()});
  // Only the row buffer changes here. The stored row keeps its old value until PostRecord, and
  // another successful move before that overwrites the change.
  fTable.Buffer()[fIndex] = aValue;
}

void TFakeFieldProxy::SetNull()
{
  fTable.Buffer()[fIndex] = Variant::Null();
}

// Returns false and leaves the buffered value alone when the column has no default, so a null set
// by InitRecord stays null.
bool TFakeFieldProxy::ApplyDefault()
{
  const TFakeColumn& column = fTable.Table().Columns[fIndex];
  if (!column.Default)
    return false;
  fTable.Buffer()[fIndex] = *column.Default;
  return true;
}

// ---------------------------------------------------------------------------
// TFakeTableProxy

TFakeTableProxy::TFakeTableProxy(TFakeDatabase& aDatabase, TFakeTable& aTable, std::u16string aAlias, bool aWritable)
    : fDatabase(aDatabase), fTable(aTable), fAlias(std::move(aAlias)), fWritable(aWritable)
{
  // The field list and buffer are sized from the columns present now, so a table's columns should
  // be complete before it is opened.
  for (size_t i = 0; i < aTable.Columns.size(); ++i)
    fFields.push_back(std::make_unique<TFakeFieldProxy>(*this, static_cast<int32_t>(i)));
  fBuffer.assign(aTable.Columns.size(), Variant::Null());
  ++fTable.OpenProxies;
}

TFakeTableProxy::~TFakeTableProxy()
{
  --fTable.OpenProxies;
  if (fExclusive)
    fTable.OpenExclusive = false;
  // The list is moved out before the handlers run, so a handler that calls RemoveFreeNotification
  // does not alter the list being walked. The open count and exclusive flag are already released
  // by then.
  auto notifications = std::move(fFreeNotifications);
  for (auto& [key, handler] : notifications)
    handler();
}

void TFakeTableProxy::RemoveFreeNotification(const void* aKey)
{
  std::erase_if(fFreeNotifications, [&](const auto& entry) { return entry.first == aKey; });
}

// Assignment is strict unless the option can be read and holds exactly "1". A failed lookup, as
// happens when no SessionOptions are set, therefore means strict.
bool TFakeTableProxy::IsStrictAssignment()
{
  std::u16string value;
  return !(fDatabase.GetSessionOption(u"NONSTRICTASSIGNMENT", value) == 0 && value == u"1");
}

IqvSqlFieldProxy* TFakeTableProxy::GetField(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetFieldCount())
    throw platform::ERangeError(platform::SRangeError);
  return fFields[aIndex].get();
}

IqvSqlFieldProxy* TFakeTableProxy::FieldByName(std::u16string_view aName) const
{
  int32_t index = fTable.ColumnIndex(aName);
  return index < 0 ? nullptr : fFields[index].get();
}

IqvSqlFieldProxy* TFakeTableProxy::FirstVisibleField() const
{
  for (const auto& field : fFields)
    if (!field->IsHidden())
      return field.get();
  return nullptr;
}

// Tells whether a row lies between the bounds of the active index; without an active index every
// row passes. A bound may cover just the leading index columns, and the remaining ones then count
// as equal. With an index on two columns and a low bound of 5, row (5, 1) compares as 0, so it is
// kept if the bound is inclusive and dropped if not.
bool TFakeTableProxy::InRange(const TFakeRow& aRow) const
{
  if (fActiveIndex < 0)
    return true;
  const TFakeIndex& index = fTable.Indices[fActiveIndex];
  auto compare = [&](const std::vector<Variant>& aBound) {
    for (size_t i = 0; i < aBound.size() && i < index.Columns.size(); ++i)
      if (int c = CompareFakeValues(aRow.Values[index.Columns[i]], aBound[i]))
        return index.IsDescending(i) ? -c : c;
    return 0;
  };
  if (fLow) {
    int c = compare(*fLow);
    if (c < 0 || (c == 0 && !fLowInclusive))
      return false;
  }
  if (fHigh) {
    int c = compare(*fHigh);
    if (c > 0 || (c == 0 && !fHighInclusive))
      return false;
  }
  return true;
}

// Lists the positions in Rows that the cursor can visit, in visiting order. It is worked out
// afresh on each call, so inserts, deletes and changed keys show up at once, and positions must
// not be kept across such changes.
std::vector<size_t> TFakeTableProxy::View() const
{
  std::vector<size_t> view;
  for (size_t i = 0; i < fTable.Rows.size(); ++i)
    if (InRange(fTable.Rows[i]))
      view.push_back(i);
  if (fActiveIndex >= 0) {
    const TFakeIndex& index = fTable.Indices[fActiveIndex];
    // A stable sort keeps rows with equal keys in storage order, which makes the visiting order
    // repeatable.
    std::stable_sort(view.begin(), view.end(), [&](size_t a, size_t b) {
      for (size_t i = 0; i < index.Columns.size(); ++i)
        if (int c = CompareFakeValues(fTable.Rows[a].Values[index.Columns[i]], fTable.Rows[b].Values[index.Columns[i]]))
          return index.IsDescending(i) ? c > 0 : c < 0;
      return false;
    });
  }
  return view;
}

// All cursor movement ends here. The position is stored even when it falls outside the view, and
// the buffer then keeps its previous contents, but fCurrentRefNr becomes 0 so that PostRecord and
// DeleteRecord find no row. End of file is set only for positions at or past the end, not for
// those before the start.
bool TFakeTableProxy::MoveTo(int64_t aPosition)
{
  std::vector<size_t> view = View();
  fPosition = aPosition;
  if (aPosition < 0 || aPosition >= static_cast<int64_t>(view.size())) {
    fEof = aPosition >= static_cast<int64_t>(view.size());
    fCurrentRefNr = 0;
    return false;
  }
  fEof = false;
  const TFakeRow& row = fTable.Rows[view[aPosition]];
  fBuffer = row.Values;
  fCurrentRefNr = row.RefNr;
  return true;
}

// Copies all the table's rows, whatever range is active here, into a new temporary table sorted by
// every column from left to right. Rows with equal values thus end up next to each other. The
// result is read-only and already stands on its first row. The table stays in the database until
// CloseTempTables, so the proxy must be gone before that call.
std::unique_ptr<IqvSqlTableProxy> TFakeTableProxy::CreateSortTable(TqvSqlNode*)
{
  std::u16string name;
  // The test for an empty name forces the first pass; after that the number rises until a name is
  // free. If #sorted1 is taken, the result is #sorted2.
  for (int32_t n = 1; name.empty() || fDatabase.FindTable(name); ++n)
    name = platform::Format(u"#sorted%d", {n});
  TFakeTable& sorted = fDatabase.AddTempTable(name);
  sorted.Columns = fTable.Columns;
  sorted.Rows = fTable.Rows;
  const auto& columns = fTable.Columns;
  std::stable_sort(sorted.Rows.begin(), sorted.Rows.end(), [&](const TFakeRow& a, const TFakeRow& b) {
    for (size_t i = 0; i < columns.size(); ++i) {
      const Variant& x = a.Values[i];
      const Variant& y = b.Values[i];
      // Nulls are settled before SqlCompareValues is called: a lone null sorts first, and two
      // nulls count as equal and pass the decision to the next column.
      if (x.IsNull() || y.IsNull()) {
        if (x.IsNull() != y.IsNull())
          return x.IsNull();
        continue;
      }
      if (SqlCompareValues(qvRelOpLess, x, y, columns[i].Locale, columns[i].Locale, false, false, true))
        return true;
      // Less-than is asked both ways round, because a false first answer may mean greater or
      // equal. Only when neither side is less does the next column decide.
      if (SqlCompareValues(qvRelOpLess, y, x, columns[i].Locale, columns[i].Locale, false, false, true))
        return false;
    }
    return false;
  });
  auto proxy = std::make_unique<TFakeTableProxy>(fDatabase, sorted, u"", false);
  proxy->First();
  return proxy;
}

bool TFakeTableProxy::First()
{
  return MoveTo(0);
}

bool TFakeTableProxy::Last()
{
  return MoveTo(static_cast<int64_t>(View().size()) - 1);
}

bool TFakeTableProxy::Next()
{
  return MoveTo(fPosition + 1);
}

bool TFakeTableProxy::Prior()
{
  return fPosition > 0 && MoveTo(fPosition - 1);
}

// Hands each row of the view to the callback until it returns false. The row is in the buffer at
// that time, so the callback reads it through the fields.
void TFakeTableProxy::FindMatching(TqvSqlContext& aContext, bool aBackwards, const std::function<bool()>& aRow)
{
  for (bool ok = aBackwards ? Last() : First(); ok; ok = aBackwards ? Prior() : Next())
    if (!aRow())
      break;
}

void TFakeTableProxy::InitRecord()
{
  fBuffer.assign(fTable.Columns.size(), Variant::Null());
  ApplyDefaults();
}

void TFakeTableProxy::ClearRecord()
{
  fBuffer.assign(fTable.Columns.size(), Variant::Null());
  fCurrentRefNr = 0;
}

void TFakeTableProxy::ApplyDefaults()
{
  for (auto& field : fFields)
    field->ApplyDefault();
}

// Returns qvErrKeyViol if another row has the same key in a unique index. A key with a null in any
// part is exempt, so several rows may hold null there. The row numbered aSelf is skipped,
// otherwise posting a row with an unchanged key would clash with itself.
TqvErrorCode TFakeTableProxy::CheckUnique(const std::vector<Variant>& aValues, TqvSqlRefNr aSelf) const
{
  for (const TFakeIndex& index : fTable.Indices) {
    if (!index.Unique)
      continue;
    if (std::any_of(index.Columns.begin(), index.Columns.end(), [&](int32_t c) { return aValues[c].IsNull(); }))
      continue;
    for (const TFakeRow& row : fTable.Rows) {
      if (row.RefNr == aSelf)
        continue;
      if (std::all_of(index.Columns.begin(), index.Columns.end(),
                      [&](int32_t c) { return CompareFakeValues(row.Values[c], aValues[c]) == 0; }))
        return qvErrKeyViol;
    }
  }
  return 0;
}

// Adds the buffer as a new row and makes it current, so a PostRecord straight afterwards changes
// that same row. The call is logged before the key check, which means a rejected insert also
// appears in the log.
TqvErrorCode TFakeTableProxy::InsertRecord()
{
  fDatabase.Log(u"Insert " + fTable.Name);
  if (TqvErrorCode code = CheckUnique(fBuffer, 0))
    return code;
  fTable.Rows.push_back(TFakeRow{fTable.NextRefNr++, fBuffer});
  fCurrentRefNr = fTable.Rows.back().RefNr;
  return 0;
}

// Looks the row up by its number, not its position, because other proxies may have added or
// removed rows since the move. The pointer leads into the Rows vector and becomes invalid once
// rows are added or erased.
TFakeRow* TFakeTableProxy::CurrentRow()
{
  for (TFakeRow& row : fTable.Rows)
    if (fCurrentRefNr != 0 && row.RefNr == fCurrentRefNr)
      return &row;
  return nullptr;
}

TqvErrorCode TFakeTableProxy::PostRecord()
{
  fDatabase.Log(u"Post " + fTable.Name);
  TFakeRow* row = CurrentRow();
  if (!row)
    return qvErrRecDeleted;
  if (TqvErrorCode code = CheckUnique(fBuffer, row->RefNr))
    return code;
  row->Values = fBuffer;
  return 0;
}

TqvErrorCode TFakeTableProxy::DeleteRecord()
{
  fDatabase.Log(u"Delete " + fTable.Name);
  TFakeRow* row = CurrentRow();
  if (!row)
    return qvErrRecDeleted;
  // Subtracting the start of the vector turns the row pointer into its index for erase.
  fTable.Rows.erase(fTable.Rows.begin() + (row - fTable.Rows.data()));
  // The next record moves into the position.
  --fPosition;
  fCurrentRefNr = 0;
  return 0;
}

// Searches only the current view, so a row outside the active range is also reported as
// qvErrRecDeleted. In that case the cursor and buffer stay as they were.
TqvErrorCode TFakeTableProxy::GetRecordByID(int32_t aLockKind, TqvSqlRefNr aRefNr)
{
  std::vector<size_t> view = View();
  for (size_t i = 0; i < view.size(); ++i)
    if (fTable.Rows[view[i]].RefNr == aRefNr) {
      MoveTo(static_cast<int64_t>(i));
      return 0;
    }
  return qvErrRecDeleted;
}

std::u16string TFakeTableProxy::GetIndexName(int32_t aIndex) const
{
  return fTable.Indices.at(aIndex).Name;
}

int32_t TFakeTableProxy::FindIndex(std::u16string_view aName) const
{
  for (size_t i = 0; i < fTable.Indices.size(); ++i)
    if (platform::SameText(fTable.Indices[i].Name, aName))
      return static_cast<int32_t>(i);
  return -1;
}

bool TFakeTableProxy::HasIndex(std::u16string_view aName) const
{
  return FindIndex(aName) >= 0;
}

// An empty name selects storage order. An unknown name throws before anything changes, so the
// previous index and range stay in force.
void TFakeTableProxy::SetActiveIndex(std::u16string_view aName)
{
  if (aName.empty()) {
    fActiveIndex = -1;
  } else {
    int32_t index = FindIndex(aName);
    if (index < 0)
      throw EqvInternalSQLException(u"Index %s of table %s cannot be used: it does not exist",
                                    {aName, fTable.Name});
    fActiveIndex = index;
  }
  // The old bounds were values for the previous index's columns and would be compared with the
  // wrong ones if kept.
  CancelRange();
}

// Reports an unknown index by returning false with the output arguments untouched. Each segment
// carries an ascending flag, the reverse of how the index stores its direction.
bool TFakeTableProxy::GetIndexInfo(std::u16string_view aName, int32_t& aDuplicatesMode, std::u16string& aDescription,
                                   std::vector<TqvSqlIndexSegmentInfo>& aSegments, bool& aFiltered) const
{
  int32_t index = FindIndex(aName);
  if (index < 0)
    return false;
  const TFakeIndex& idx = fTable.Indices[index];
  aDuplicatesMode = idx.Unique ? 1 : 2;
  aDescription.clear();
  aFiltered = false;
  aSegments.clear();
  for (size_t i = 0; i < idx.Columns.size(); ++i)
    aSegments.push_back(TqvSqlIndexSegmentInfo{idx.Columns[i], 0, !idx.IsDescending(i)});
  return true;
}

// Needs an active index, since the bounds are matched to its columns. It sets the position to -1
// without loading a row, so the caller must move first; Next then lands on the first row in range.
void TFakeTableProxy::SetRange(const std::vector<Variant>& aLow, const std::vector<Variant>& aHigh,
                               int32_t aLowFieldCount, int32_t aHighFieldCount, bool aLowInclusive,
                               bool aHighInclusive, int32_t aPartialLength)
{
  platform::Assert(fActiveIndex >= 0);
  int32_t keyFields = static_cast<int32_t>(fTable.Indices[fActiveIndex].Columns.size());
  auto cut = [&](const std::vector<Variant>& aValues, int32_t aCount) -> std::optional<std::vector<Variant>> {
    // The count is limited by the request, the index width and the values supplied. Asking for 3
    // fields on a two-column index keeps 2, and a count of 0 leaves that side of the range open.
    aCount = std::min({aCount, keyFields, static_cast<int32_t>(aValues.size())});
    if (aCount <= 0)
      return std::nullopt;
    return std::vector<Variant>(aValues.begin(), aValues.begin() + aCount);
  };
  fLow = cut(aLow, aLowFieldCount);
  fHigh = cut(aHigh, aHighFieldCount);
  fLowInclusive = aLowInclusive;
  fHighInclusive = aHighInclusive;
  fPosition = -1;
}

void TFakeTableProxy::CancelRange()
{
  fLow.reset();
  fHigh.reset();
  fPosition = -1;
}

// ---------------------------------------------------------------------------
// TFakePSMDictionary

TFakePSMDictionary::TKey TFakePSMDictionary::Key(TRoutineKind aKind, std::u16string_view aName)
{
  return {aKind, platform::UpperCase(aName)};
}

const TFakePSMDictionary::TRoutine* TFakePSMDictionary::Find(TRoutineKind aKind, std::u16string_view aName) const
{
  auto it = fRoutines.find(Key(aKind, aName));
  return it == fRoutines.end() ? nullptr : &it->second;
}

bool TFakePSMDictionary::RoutineExists(TRoutineKind aKind, std::u16string_view aName)
{
  return Find(aKind, aName) != nullptr;
}

// Starts storing a routine: the caller writes its code to the returned stream and then calls
// AddEnd, which files it. The dictionary owns the stream and holds one at a time, so starting
// another routine discards an unfinished one. A blank or already used name throws.
platform::TStream* TFakePSMDictionary::AddBegin(TRoutineKind aKind, std::u16string_view aName)
{
  // Indexed by the enum value, so the order of these texts must match the order of TRoutineKind.
  static const char16_t* const kKinds[] = {u"Function", u"Procedure", u"Trigger", u"View"};
  std::u16string kind = kKinds[static_cast<int>(aKind)];
  if (platform::Trim(aName).empty())
    throw EqvInternalSQLException(kind + u" name cannot be blank");
  if (Find(aKind, aName))
    throw EqvInternalSQLException(u"Error in " + kind + u"AddBegin: " + kind + u" already exists: %s", {aName});
  fPending = std::make_unique<platform::TMemoryStream>();
  return fPending.get();
}

void TFakePSMDictionary::AddEnd(TRoutineKind aKind, std::u16string_view aName, std::u16string_view aTarget,
                                std::u16string_view aDescription, std::u16string_view aSource)
{
  platform::Assert(fPending != nullptr);
  TRoutine& routine = fRoutines[Key(aKind, aName)];
  routine = TRoutine{std::u16string(aName), std::u16string(aTarget), std::u16string(aDescription),
                     std::u16string(aSource), {}};
  // The bytes are copied before the stream is freed; the pointer given out by AddBegin is invalid
  // from here on.
  routine.Code.assign(fPending->Memory(), fPending->Memory() + fPending->Size());
  fPending.reset();
  fDatabase.Log(u"AddRoutine " + std::u16string(aName));
}

// Returns a stream over a copy of the stored code, or null for an unknown routine. It remains
// valid until GetEnd or the next GetBegin, as both replace or free the single read stream.
platform::TStream* TFakePSMDictionary::GetBegin(TRoutineKind aKind, std::u16string_view aName)
{
  const TRoutine* routine = Find(aKind, aName);
  if (!routine)
    return nullptr;
  fReading = std::make_unique<platform::TMemoryStream>();
  if (!routine->Code.empty())
    fReading->WriteBuffer(routine->Code.data(), static_cast<int32_t>(routine->Code.size()));
  // Writing left the position at the end, so it must go back to the start before the caller can
  // read.
  fReading->SetPosition(0);
  return fReading.get();
}

void TFakePSMDictionary::GetEnd(TRoutineKind aKind, std::u16string_view aName)
{
  fReading.reset();
}

void TFakePSMDictionary::Delete(TRoutineKind aKind, std::u16string_view aName)
{
  fRoutines.erase(Key(aKind, aName));
  fDatabase.Log(u"DeleteRoutine " + std::u16string(aName));
}

// Finds a routine of the given kind whose code refers to aName, by rebuilding its statement tree
// from the stored bytes and asking the tree. The routine called aName and the one called aSkip are
// passed over, and the search stops at the first hit.
bool TFakePSMDictionary::FindReferencing(TRoutineKind aKind, std::u16string_view aName, std::u16string& aReferrer,
                                         std::u16string_view aSkip)
{
  for (const auto& [key, routine] : fRoutines) {
    if (key.first != aKind || platform::SameText(routine.Name, aName) ||
        (!aSkip.empty() && platform::SameText(routine.Name, aSkip)))
      continue;
    // A local stream is used so that a read in progress between GetBegin and GetEnd is not
    // disturbed.
    platform::TMemoryStream stream;
    if (!routine.Code.empty())
      stream.WriteBuffer(routine.Code.data(), static_cast<int32_t>(routine.Code.size()));
    stream.SetPosition(0);
    TqvSqlPSMReader reader(stream);
    TqvSqlNodePtr tree = reader.ReadNode(nullptr);
    if (auto* statement = dynamic_cast<TqvSqlRootNode*>(tree.get()); statement && statement->ReferencesTable(aName)) {
      aReferrer = routine.Name;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// TFakeDatabase

TFakeDatabase::TFakeDatabase(TCallLog* aLog) : fLog(aLog), fDictionary(*this) {}

TFakeDatabase::~TFakeDatabase() = default;

// Does nothing without a log. The log belongs to the caller and must live as long as the database
// uses it.
void TFakeDatabase::Log(std::u16string aEntry)
{
  if (fLog)
    fLog->push_back(std::move(aEntry));
}

// Tables are held by pointer, so the returned reference stays valid while other tables are added.
// Adding a name that already exists, in any case, destroys the earlier table, which must have no
// open proxies left.
TFakeTable& TFakeDatabase::AddTable(std::u16string aName)
{
  auto table = std::make_unique<TFakeTable>();
  table->Name = aName;
  TFakeTable& result = *table;
  fTables[platform::UpperCase(aName)] = std::move(table);
  return result;
}

TFakeTable& TFakeDatabase::AddTempTable(std::u16string aName)
{
  TFakeTable& table = AddTable(std::move(aName));
  table.Temporary = true;
  return table;
}

TFakeTable* TFakeDatabase::FindTable(std::u16string_view aName)
{
  auto it = fTables.find(platform::UpperCase(aName));
  return it == fTables.end() ? nullptr : it->second.get();
}

// Returns null instead of throwing when the table is unknown or cannot be shared. An exclusively
// opened table refuses every further open, and an exclusive open, mode 2, also needs that no proxy
// is open and no other session holds the table.
std::unique_ptr<IqvSqlTableProxy> TFakeDatabase::OpenTable(TqvSqlNode* aOwner, std::u16string_view aDatabaseName,
                                                           bool aWritable, int32_t aOpenMode,
                                                           std::u16string_view aTableName)
{
  Log(u"OpenTable " + std::u16string(aTableName));
  TFakeTable* table = FindTable(aTableName);
  if (!table || table->OpenExclusive)
    return nullptr;
  bool exclusive = aOpenMode == 2;
  if (exclusive && (table->OpenProxies > 0 || table->HeldByOtherSession))
    return nullptr;
  // The proxy's constructor raises OpenProxies, so the exclusive check has to come before this
  // line or it would count the new proxy itself.
  auto proxy = std::make_unique<TFakeTableProxy>(*this, *table, std::u16string(), aWritable);
  proxy->fExclusive = exclusive;
  table->OpenExclusive = exclusive;
  return proxy;
}

// Serves the table named in WrapTable in place of the cursor, read-only and under the given alias.
// Null is returned if WrapTable is blank or names no table.
std::unique_ptr<IqvSqlTableProxy> TFakeDatabase::WrapCursor(TqvSqlNode*, std::u16string_view aAlias,
                                                            std::u16string_view aName, TqvAbstractCursor*)
{
  Log(u"WrapCursor " + std::u16string(aName));
  TFakeTable* table = WrapTable.empty() ? nullptr : FindTable(WrapTable);
  if (!table)
    return nullptr;
  return std::make_unique<TFakeTableProxy>(*this, *table, std::u16string(aAlias), false);
}

void TFakeDatabase::CloseTempTables()
{
  Log(u"CloseTempTables");
  std::erase_if(fTables, [](const auto& entry) { return entry.second->Temporary; });
}

// Saves a copy of each table's rows and next row number on a stack, so transactions can nest.
// Column and index definitions are not saved. A set StartFailCode is returned before anything is
// pushed, leaving no transaction to end.
TqvErrorCode TFakeDatabase::StartTransaction(bool aFirstFlag, bool aSecondFlag)
{
  Log(u"StartTransaction(" + BoolText(aFirstFlag) + u"," + BoolText(aSecondFlag) + u")");
  if (StartFailCode)
    return StartFailCode;
  TSnapshot snapshot;
  for (const auto& [name, table] : fTables)
    snapshot.Tables[name] = {table->Rows, table->NextRefNr};
  fTransactions.push_back(std::move(snapshot));
  return 0;
}

// On failure aReturnCode decides how the caller learns of it: by the returned code if true, by an
// exception if false.
TqvErrorCode TFakeDatabase::StartTransactionWith(std::span<IqvSqlTableProxy* const> aTables, bool aFlag,
                                                 bool aReturnCode)
{
  TqvErrorCode code = StartTransaction(aFlag, false);
  if (code && !aReturnCode)
    throw EqvSqlDatabaseProxyException(code);
  return code;
}

void TFakeDatabase::Commit()
{
  Log(u"Commit");
  // Throwing before the pop keeps the transaction open, so a caller can still roll back after a
  // failed commit.
  if (CommitFailCode)
    throw EqvSqlDatabaseProxyException(CommitFailCode);
  if (fTransactions.empty())
    throw EqvSqlDatabaseProxyException(qvErrNoActiveTran);
  // Only the saved copy is dropped; the rows already hold the changes. An outer transaction keeps
  // its own older copy, so rolling it back also undoes what was committed inside it.
  fTransactions.pop_back();
}

// Puts back the rows saved by the innermost transaction. Without one, it only writes the log
// entry.
void TFakeDatabase::Rollback()
{
  Log(u"Rollback");
  if (fTransactions.empty())
    return;
  // Tables removed since the start are skipped, and tables added since then are not in the copy
  // and keep their rows. Row numbers restart too: if the next number was 4 at the start, the next
  // insert gets 4 again.
  for (auto& [name, state] : fTransactions.back().Tables)
    if (TFakeTable* table = FindTable(name)) {
      table->Rows = state.first;
      table->NextRefNr = state.second;
    }
  fTransactions.pop_back();
}

void TFakeDatabase::SetInTransaction(bool aValue)
{
  fInTransaction = aValue;
}

void TFakeDatabase::AddPasswords(const std::vector<std::u16string>& aPasswords)
{
  Log(u"AddPasswords");
  Passwords.insert(Passwords.end(), aPasswords.begin(), aPasswords.end());
}

// Removes every equal entry, so one call also clears a password that was added twice.
void TFakeDatabase::RemovePasswords(const std::vector<std::u16string>& aPasswords)
{
  Log(u"RemovePasswords");
  for (const std::u16string& password : aPasswords)
    std::erase(Passwords, password);
}

void TFakeDatabase::ClearPasswords()
{
  Log(u"ClearPasswords");
  Passwords.clear();
}

// The resolvers are built on first use, when the database that owns this dictionary is fully
// constructed. The once-flag makes sure that simultaneous first calls from several threads share a
// single instance.
TqvSqlDatabaseResolvers& TFakePSMDictionary::Resolvers()
{
  std::call_once(fResolversMade, [this] { fResolvers = std::make_unique<TqvSqlDatabaseResolvers>(&fDatabase); });
  return *fResolvers;
}

TqvBaseResolverHub* TFakePSMDictionary::GetResolverHub()
{
  return Resolvers().Hub();
}

TqvErrorCode TFakeDatabase::GetSessionOption(std::u16string_view aName, std::u16string& aValue)
{
  return SessionOptions ? SessionOptions->InternalGetOption(aName, aValue) : qvErrObjNotFound;
}

}  // namespace quill::sqltest
