/*
 * Filters records by an SQL condition. A descriptor carries the condition's text and moves it
 * through a stream; an engine takes the text from its descriptor, has the class in
 * SqlFilterStatementClass make a statement from it, and puts each record to that statement. During
 * an evaluation the statement keeps the record's pointer in fRecord, and the condition reads its
 * columns through GetFieldValue and GetFieldRaw, which have no data to give outside one.
 * SqlFilterStatementClass must therefore be set before the first engine is made.
 */
#include "engine/sql/expressions/qvsdFilterEngineSQL.h"

#include <climits>
#include <cstring>
#include <exception>
#include <vector>

#include "engine/foundation/qvllException.h"
#include "platform/CodePages.h"
#include "platform/Streams.h"
#include "platform/Variants.h"

namespace quill {

constinit const TqvFilterDescriptorClass TqvBaseSqlFilterDescriptor::ClassInfo{
    {{"TqvBaseSqlFilterDescriptor", &TqvBaseFilterDescriptor::ClassInfo}, &TqvBaseSqlFilterDescriptor::GetRegistry},
    &TqvBaseSqlFilterDescriptor::CreateFromStream};

constinit const TqvFilterDescriptorClass TqvSqlFilterDescriptor::ClassInfo{
    {{"TqvSqlFilterDescriptor", &TqvBaseSqlFilterDescriptor::ClassInfo}, &TqvSqlFilterDescriptor::GetRegistry},
    &qvFilterDescriptorFactory<TqvSqlFilterDescriptor>};

// Has no factory, unlike TqvSqlFilterEngine below: it serves as a base class.
constinit const TqvFilterEngineClass TqvBaseSqlFilterEngine::ClassInfo{
    {{"TqvBaseSqlFilterEngine", &TqvBaseFilterEngine::ClassInfo}, &TqvBaseSqlFilterEngine::GetRegistry}, nullptr};

constinit const TqvFilterEngineClass TqvSqlFilterEngine::ClassInfo{
    {{"TqvSqlFilterEngine", &TqvBaseSqlFilterEngine::ClassInfo}, &TqvSqlFilterEngine::GetRegistry},
    &qvFilterEngineFactory<TqvSqlFilterEngine>};

QV_IMPLEMENT_CLASS_META(TqvBaseSqlFilterStatement, TqvObject, TqvSqlFilterStatementClass, nullptr)

const TqvSqlFilterStatementClass* SqlFilterStatementClass = nullptr;

namespace {

// The kind byte tells how the text is stored: 1 for single bytes in the process ANSI code page, 2
// for 16-bit units. WriteToStream produces only kind 2; kind 1 is still read.
constexpr uint8_t kKindAnsi = 1;
constexpr uint8_t kKindWide = 2;

// Puts the value together byte by byte, low byte first, so neither alignment nor the host's byte
// order matters: 41 04 gives 0x0441.
uint16_t U16(const uint8_t* p) noexcept
{
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened before its shift; a top byte of 0x80 or more would otherwise run into the
// sign of an int.
uint32_t U32(const uint8_t* p) noexcept
{
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

[[noreturn]] void RaiseIncompatible()
{
  throw EqvSqlFilterDescriptorException(qvErrIncompatibleStream);
}

// A short read counts as a malformed stream. A count of 0 reads nothing, which covers an empty
// condition. The cast needs a count within int32_t, which the constructor checks first.
void ReadExact(platform::TStream* aStream, void* aBuffer, int64_t aCount)
{
  if (aCount > 0 && aStream->Read(aBuffer, static_cast<int32_t>(aCount)) != aCount)
    RaiseIncompatible();
}

}  // namespace

// ---------------------------------------------------------------------------
// Descriptor

TqvSqlFilterDescriptor::TqvSqlFilterDescriptor(platform::TStream* aStream) : TqvBaseSqlFilterDescriptor(u"")
{
  // Starts at the kind byte, so the class name that WriteToStream puts in front must already have
  // been consumed.
  uint8_t kind = 0;
  ReadExact(aStream, &kind, 1);
  if (kind != kKindAnsi && kind != kKindWide)
    RaiseIncompatible();
  uint8_t lengthBytes[4];
  ReadExact(aStream, lengthBytes, 4);
  const int32_t length = static_cast<int32_t>(U32(lengthBytes));
  // The count is checked against what the stream still holds before it
  // sizes anything.
  const int64_t bytes = static_cast<int64_t>(length) * (kind == kKindWide ? 2 : 1);
  const int64_t remaining = aStream->Size() - aStream->Position();
  // The product is 64-bit and cannot wrap: a wide length of 0x7FFFFFFF asks for 4294967294 bytes
  // and is refused. FF FF FF FF reads as -1 and is refused too.
  if (length < 0 || bytes > remaining || bytes > INT32_MAX)
    RaiseIncompatible();
  std::vector<uint8_t> data(static_cast<size_t>(bytes));
  ReadExact(aStream, data.data(), bytes);
  // For ANSI text the length counts bytes, and the conversion decides how many units result; for
  // wide text it counts units, so 3 units take 6 bytes.
  if (kind == kKindAnsi) {
    std::string text(data.begin(), data.end());
    if (!platform::MultiByteToWide(platform::CP_ACP, text, fCondition))
      qvRaiseLastOSError(u"TqvSqlFilterDescriptor.CreateFromStream/MultiByteToWideChar");
  } else {
    fCondition.resize(static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i)
      fCondition[i] = static_cast<char16_t>(U16(data.data() + 2 * i));
  }
}

TqvErrorCode TqvSqlFilterDescriptor::WriteToStream(platform::TStream* aStream, int32_t)
{
  // Class names are ASCII, the same in every ANSI code page.
  const char* name = ClassType().Name;
  const size_t nameLength = std::strlen(name);
  std::vector<uint8_t> out;
  // One byte for the name's length, the name, five for kind and count, two per unit. With the
  // 22-letter name TqvSqlFilterDescriptor and the condition A>1 that makes 1 + 22 + 5 + 6 = 34
  // bytes.
  out.reserve(1 + nameLength + 5 + 2 * fCondition.size());
  out.push_back(static_cast<uint8_t>(nameLength));
  out.insert(out.end(), name, name + nameLength);
  out.push_back(kKindWide);
  const auto length = static_cast<uint32_t>(fCondition.size());
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  for (char16_t c : fCondition) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  aStream->WriteBuffer(out.data(), static_cast<int32_t>(out.size()));
  return qvErrNone;
}

// ---------------------------------------------------------------------------
// Filter statement

TqvBaseSqlFilterStatement::TqvBaseSqlFilterStatement(IqvFieldsSource* aFieldsSource, std::u16string_view aCondition)
    : fFieldsSource(aFieldsSource), fCondition(aCondition)
{
}

TqvBaseSqlFilterStatement::~TqvBaseSqlFilterStatement() = default;

bool TqvBaseSqlFilterStatement::EvaluateRecord(const uint8_t* aRecord)
{
  // The destructor runs on a normal return and on an exception alike, so no record pointer or kept
  // value outlives its record. Repeated is left set on purpose: what was learned about a column
  // serves the records that follow.
  struct TClearRecord {
    TqvBaseSqlFilterStatement& Statement;
    ~TClearRecord()
    {
      Statement.fRecord = nullptr;
      for (TFieldRead& read : Statement.fFieldReads)
        read.ReadThisRecord = read.Kept = false;
    }
  } clear{*this};
  fRecord = aRecord;
  try {
    return Evaluate();
  } catch (const std::exception&) {
    // A condition that fails on this record (a division by zero, a value
    // that does not convert) rejects it; the scan goes on.
    return false;
  }
}

// Returns the field's index, or a negative number when the column cannot be used; the output
// parameters are written only on success. A blob column counts as unusable when the source has no
// cursor.
int32_t TqvBaseSqlFilterStatement::GetFieldInfo(std::u16string_view aName, TqvFieldType& aType,
                                                TqvLocaleDescriptor*& aLocale, int32_t& aDecimals, int32_t& aUnits)
{
  IqvFieldsSource* source = fFieldsSource.Get();
  if (!source)
    return -1;
  const int32_t index = source->IndexOfField(aName);
  if (index < 0)
    return index;
  IqvFieldInfo* info = source->GetFieldInfo(index);
  if (!info)
    return -1;
  const TqvFieldType type = info->GetFieldType();
  const bool blob = type == qvtBlob || type == qvtBlobMemo || type == qvtBlobGraphic || type == qvtBlobWideMemo;
  if (blob && source->HasCursor() == 0)
    return -1;
  aType = type;
  aUnits = info->GetUnits();
  aDecimals = info->GetDecPl();
  aLocale = info->GetLocaleDescriptor();
  return index;
}

// Keeps a copy only of columns the condition reads more than once per record. Say a column is read
// twice: on the first record both reads fetch, and the second sets Repeated. On the next record
// the first read fetches and keeps the value, and the second is answered from the copy. A column
// read once never pays for a copy.
void TqvBaseSqlFilterStatement::GetFieldValue(int32_t aIndex, platform::Variant& aValue)
{
  if (!fRecord || !fFieldsSource) {
    aValue = platform::Variant::Null();
    return;
  }
  TFieldRead* read = nullptr;
  for (TFieldRead& entry : fFieldReads)
    if (entry.Index == aIndex) {
      read = &entry;
      break;
    }
  if (!read)
    read = &fFieldReads.emplace_back(TFieldRead{aIndex, false, false, false, platform::Variant()});
  if (read->Kept) {
    aValue = read->Value;
    return;
  }
  fFieldsSource->GetRecordFieldValue(fRecord, aIndex, aValue);
  if (read->Repeated) {
    read->Value = aValue;
    read->Kept = true;
  } else if (read->ReadThisRecord) {
    read->Repeated = true;
  }
  // Set after the fetch, so a fetch that raises does not count as a read.
  read->ReadThisRecord = true;
}

// Goes to the source on each call, past the values GetFieldValue keeps. The code page and units
// the source reports are dropped.
bool TqvBaseSqlFilterStatement::GetFieldRaw(int32_t aIndex, const uint8_t*& aData, bool& aIsNull, uint16_t& aType)
{
  if (!fRecord || !fFieldsSource)
    return false;
  uint16_t codePage = 0;
  uint16_t units = 0;
  return fFieldsSource->GetRecordFieldRaw(aIndex, codePage, aData, aIsNull, units, aType, fRecord);
}

// ---------------------------------------------------------------------------
// Engine

TqvSqlFilterEngine::TqvSqlFilterEngine(TqvBaseFilterDescriptor* aDescriptor, IqvFieldsSource* aFieldsSource)
    : TqvBaseSqlFilterEngine(aDescriptor, aFieldsSource)
{
  auto* descriptor = platform::As<TqvBaseSqlFilterDescriptor>(aDescriptor);
  if (!descriptor)
    throw platform::EInvalidCast(u"Invalid class typecast");
  fCondition = descriptor->GetCondition();
  // A missing statement class or one without a Create function is refused here, at construction,
  // instead of at the first record.
  const TqvSqlFilterStatementClass* cls = SqlFilterStatementClass;
  if (!cls || !cls->Create)
    throw EqvSqlFilterEngineException(qvErrNotSupported);
  fStatement.reset(cls->Create(aFieldsSource, fCondition));
}

TqvSqlFilterEngine::~TqvSqlFilterEngine() = default;

TqvBaseFilterDescriptor* TqvSqlFilterEngine::CreateDescriptor()
{
  return platform::Create<TqvSqlFilterDescriptor>(std::u16string_view(fCondition));
}

// An inactive filter or a null record lets the record pass; the condition is not consulted.
bool TqvSqlFilterEngine::MatchRecord(const uint8_t* aRecord)
{
  if (!GetActive() || !aRecord)
    return true;
  if (!fStatement)
    throw EqvSqlFilterEngineException(qvErrNotSupported);
  return fStatement->EvaluateRecord(aRecord);
}

// Null while inactive, in step with MatchRecord, which then accepts every record; a range check
// handed out here could contradict that.
const TqvRecordRangeCheck* TqvSqlFilterEngine::GetRangeCheck()
{
  return GetActive() && fStatement ? fStatement->GetRangeCheck() : nullptr;
}

void qvsdFilterEngineSQLInitialize()
{
  TqvBaseRegisterableDescriptor::Register(TqvSqlFilterDescriptor::ClassInfo);
  TqvBaseRegisterableEngine::Register(TqvSqlFilterEngine::ClassInfo);
}

// Undoes the registrations in reverse order, the engine before the descriptor it is built from.
void qvsdFilterEngineSQLFinalize()
{
  TqvBaseRegisterableEngine::Unregister(TqvSqlFilterEngine::ClassInfo);
  TqvBaseRegisterableDescriptor::Unregister(TqvSqlFilterDescriptor::ClassInfo);
}

}  // namespace quill
