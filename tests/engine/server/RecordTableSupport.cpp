/*
 * Builds the record table for the cursor tests, converts rows to record buffers and back, and
 * keeps one process-wide log of record events. Both listeners turn an event's arguments into a
 * TEventCall, add it to the log and then return the code a test stored for that listener, event
 * and phase. The log reads Nr out of record pointers with the fields descriptor last given to
 * Reset, so that descriptor must stay alive while events arrive. Reset also drops stored answers,
 * so a test sets its answers after it.
 */
#include "tests/engine/server/RecordTableSupport.h"

#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"

namespace quill::test {

namespace {

// Gives the value as four raw bytes, lowest first: 1000 (0x3E8) becomes E8 03 00 00. Shifting the
// unsigned form keeps negative values well defined.
std::string Int32Text(int32_t aValue)
{
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i)
    bytes[size_t(i)] = char((uint32_t(aValue) >> (8 * i)) & 0xFF);
  return bytes;
}

// The custom descriptor named "RefIntegrity" that leads the cursor to the
// tests' engine (class name with "Descriptor" replaced by "Engine").
class TTestRefIntDescriptor : public TqvBaseCustomDescriptor {
  QV_CLASS_META(TTestRefIntDescriptor, TqvCustomDescriptorClass)
 public:
  using TqvBaseCustomDescriptor::TqvBaseCustomDescriptor;
};

QV_IMPLEMENT_ITEM_CLASS(TTestRefIntDescriptor, TqvBaseCustomDescriptor, TqvCustomDescriptorClass,
                        EqvBaseCustomDescriptorException, &qvCustomDescriptorFactory<TTestRefIntDescriptor>)

// Logs every event it is told and answers as the log says.
class TTestRefIntEngine : public TqvBaseRefIntegrityEngine {
  QV_CLASS_META(TTestRefIntEngine, TqvRefIntegrityEngineClass)
 public:
  using TqvBaseRefIntegrityEngine::TqvBaseRefIntegrityEngine;

  // Logs the call before looking up the answer, so an event that is answered with an error still
  // appears in the log.
  TqvErrorCode Notify(int32_t aEvent, bool aBefore, std::span<const platform::TVarRec> aArgs) override
  {
    TEventCall call{"RI", aEvent, aBefore, {}, 0};
    for (const platform::TVarRec& arg : aArgs) {
      if (arg.GetKind() == platform::TVarRec::Kind::Pointer) {
        // The address is kept as a number for identity checks only; the buffer behind it may be
        // gone when a test reads the log.
        call.Args.push_back(int64_t(reinterpret_cast<intptr_t>(arg.AsPointer())));
        // Below qvevRecordRead a pointer is not taken for a record buffer, since NrOf would read
        // its memory as one. While Nr is still 0, the next pointer argument is tried too.
        if (call.Nr == 0 && aEvent >= qvevRecordRead)
          call.Nr = TEventLog::Instance().NrOf(arg.AsPointer());
      } else {
        call.Args.push_back(arg.AsInt());
      }
    }
    TEventLog::Instance().Add(call);
    return TEventLog::Instance().AnswerFor("RI", aEvent, aBefore);
  }
};

QV_IMPLEMENT_ENGINE_CLASS(TTestRefIntEngine, TqvBaseRefIntegrityEngine, TqvRefIntegrityEngineClass,
                          &qvRefIntegrityEngineFactory<TTestRefIntEngine>)

}  // namespace

void RegisterTestRefIntegrity()
{
  // Dictionaries with referential integrity are built many times in one process, but both classes
  // are registered once; concurrent callers wait until the first has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    TqvBaseRegisterableDescriptor::Register(TTestRefIntDescriptor::ClassInfo);
    TqvBaseRegisterableEngine::Register(TTestRefIntEngine::ClassInfo);
  });
}

TqvItemPtr<TqvServerDataDict> RecordDictionary(bool aWithRefIntegrity)
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  dict->EnsureIndicesDescriptor();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  // The order of the AddField calls must match TRecordField, because rfNr to rfTouched are used as
  // field indexes by the keys, MakeRecord, ReadRow and NrOf.
  fields->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
  fields->AddField(u"Id", u"", qvtAutoInc, 0, 0, false);
  fields->AddField(u"Name", u"", qvtNullString, 20, 0, false);
  fields->AddField(u"Memo", u"", qvtBlobMemo, 0, 0, false);
  fields->AddField(u"Rev", u"", qvtRecRev, 0, 0, false);
  TqvFieldDescriptor* qty = fields->AddField(u"Qty", u"", qvtInt32, 0, 0, false);
  TqvFieldDescriptor* touched = fields->AddField(u"Touched", u"", qvtInt32, 0, 0, false);
  dict->AddBlobDescriptor();
  dict->AddAutoIncDescriptor();

  auto* qtyDefault =
      static_cast<TqvConstDefaultValueDescriptor*>(qty->AddDefaultValue(&TqvConstDefaultValueDescriptor::ClassInfo));
  qtyDefault->SetAsVariant(platform::Variant(int32_t{1}));
  auto* range = static_cast<TqvMinMaxValidationDescriptor*>(
      qty->AddValidations()->AddValidation(u"Range", &TqvMinMaxValidationDescriptor::ClassInfo));
  // The bounds are handed over in the field's raw byte form, not as text, so they have to be four
  // bytes wide like the Int32 field.
  range->SetMinimum(Int32Text(0));
  range->SetMaximum(Int32Text(1000));
  auto* touchedDefault = static_cast<TqvConstDefaultValueDescriptor*>(
      touched->AddDefaultValue(&TqvConstDefaultValueDescriptor::ClassInfo));
  touchedDefault->SetAsVariant(platform::Variant(int32_t{1}));
  // Moves the default from insert to modify. With overwriting on, a row whose Touched is 5 gets 1
  // when modified, which lets a test see that the modify defaults ran.
  touchedDefault->SetApplyOnInsert(false);
  touchedDefault->SetApplyOnModify(true);
  touchedDefault->SetOverwriteNonNull(true);

  TqvIndexDescriptor* byNr = dict->GetIndicesDescriptor()->AddIndex(u"ByNr", 0, idUnique, u"");
  static_cast<TqvCompKeyDescriptor*>(byNr->GetKeyDescriptor())->AddKeyField(rfNr);
  TqvIndexDescriptor* byName = dict->GetIndicesDescriptor()->AddIndex(u"ByName", 0, idAllowDuplicates, u"");
  static_cast<TqvCompKeyDescriptor*>(byName->GetKeyDescriptor())->AddKeyField(rfName);
  if (aWithRefIntegrity) {
    // Registration comes first so that both classes are known before the descriptor is added to
    // the dictionary.
    RegisterTestRefIntegrity();
    dict->GetCustomDescsDescriptor()->AddCustomDescriptor(u"RefIntegrity", &TTestRefIntDescriptor::ClassInfo);
  }
  return dict;
}

// Starts from an initialised record and sets just the fields that have a value, so an absent
// optional keeps what InitRecord left there.
std::vector<uint8_t> MakeRecord(TqvFieldsDescriptor* aFields, const TRecordRow& aRow)
{
  std::vector<uint8_t> record(size_t(aFields->GetRecordLength()));
  aFields->InitRecord(record.data());
  aFields->SetRecordFieldValue(record.data(), rfNr, platform::Variant(aRow.Nr));
  // Id and Rev are unsigned 32-bit values and pass through int64_t, so 4294967295 does not turn
  // into -1. ReadRow narrows them again.
  if (aRow.Id)
    aFields->SetRecordFieldValue(record.data(), rfId, platform::Variant(int64_t(*aRow.Id)));
  if (aRow.Name)
    aFields->SetRecordFieldValue(record.data(), rfName, platform::Variant(*aRow.Name));
  if (aRow.Rev)
    aFields->SetRecordFieldValue(record.data(), rfRev, platform::Variant(int64_t(*aRow.Rev)));
  if (aRow.Qty)
    aFields->SetRecordFieldValue(record.data(), rfQty, platform::Variant(*aRow.Qty));
  if (aRow.Touched)
    aFields->SetRecordFieldValue(record.data(), rfTouched, platform::Variant(*aRow.Touched));
  return record;
}

// Reverses MakeRecord, except that Memo is not read. A NULL Nr comes back as 0 and cannot be told
// from a stored 0.
TRecordRow ReadRow(TqvFieldsDescriptor* aFields, const uint8_t* aRecord)
{
  TRecordRow row;
  platform::Variant value;
  aFields->GetRecordFieldValue(aRecord, rfNr, value);
  row.Nr = value.IsNull() ? 0 : value.AsInteger();
  aFields->GetRecordFieldValue(aRecord, rfId, value);
  if (!value.IsNull())
    row.Id = uint32_t(value.AsInt64());
  aFields->GetRecordFieldValue(aRecord, rfName, value);
  if (!value.IsNull())
    row.Name = value.AsString();
  aFields->GetRecordFieldValue(aRecord, rfRev, value);
  if (!value.IsNull())
    row.Rev = uint32_t(value.AsInt64());
  aFields->GetRecordFieldValue(aRecord, rfQty, value);
  if (!value.IsNull())
    row.Qty = value.AsInteger();
  aFields->GetRecordFieldValue(aRecord, rfTouched, value);
  if (!value.IsNull())
    row.Touched = value.AsInteger();
  return row;
}

// Text for failure messages: a row with Nr 3 and Qty 1 gives {Nr 3, Id NULL, Name NULL, Rev NULL,
// Qty 1, Touched NULL}.
std::string RowText(const TRecordRow& aRow)
{
  auto number = [](const auto& aValue) { return aValue ? std::to_string(*aValue) : std::string("NULL"); };
  return "{Nr " + std::to_string(aRow.Nr) + ", Id " + number(aRow.Id) + ", Name " +
         (aRow.Name ? platform::Utf16ToUtf8(*aRow.Name) : std::string("NULL")) + ", Rev " + number(aRow.Rev) +
         ", Qty " + number(aRow.Qty) + ", Touched " + number(aRow.Touched) + "}";
}

// ---------------------------------------------------------------------------
// The log

TEventLog& TEventLog::Instance()
{
  static TEventLog log;
  return log;
}

void TEventLog::Reset(TqvFieldsDescriptor* aFields)
{
  // The mutex is not recursive, so no method of the log may call another one while it holds the
  // guard.
  std::lock_guard guard(fMutex);
  fFields = aFields;
  fCalls.clear();
  fAnswers.clear();
}

void TEventLog::Add(TEventCall aCall)
{
  std::lock_guard guard(fMutex);
  fCalls.push_back(std::move(aCall));
}

std::vector<TEventCall> TEventLog::Calls()
{
  // Returns a copy made under the lock, so the caller can walk it while listeners go on adding.
  std::lock_guard guard(fMutex);
  return fCalls;
}

void TEventLog::Answer(const std::string& aListener, int32_t aEvent, bool aBefore, TqvErrorCode aCode)
{
  std::lock_guard guard(fMutex);
  fAnswers[{aListener, aEvent, aBefore}] = aCode;
}

TqvErrorCode TEventLog::AnswerFor(const std::string& aListener, int32_t aEvent, bool aBefore)
{
  std::lock_guard guard(fMutex);
  auto found = fAnswers.find({aListener, aEvent, aBefore});
  // Without a stored answer the listener reports 0, which lets the operation go on.
  return found == fAnswers.end() ? 0 : found->second;
}

int32_t TEventLog::NrOf(const void* aRecord)
{
  std::lock_guard guard(fMutex);
  // Before the first Reset with a descriptor, no pointer is decoded and each event gets Nr 0.
  if (!fFields || !aRecord)
    return 0;
  platform::Variant value;
  fFields->GetRecordFieldValue(static_cast<const uint8_t*>(aRecord), rfNr, value);
  return value.IsNull() ? 0 : value.AsInteger();
}

QV_IMPLEMENT_CLASS(TRecordEventExtender, TqvBaseEngineExtender)

TqvErrorCode TRecordEventExtender::Notify(uint8_t aEvent, bool aBefore, TqvNotifyArgs aArgs)
{
  // Other events are neither logged nor answered from the log, so an answer stored for one of them
  // has no effect here.
  if (aEvent < qvevRecordRead || aEvent > qvevRecordDelete)
    return 0;
  TEventCall call{"extender", aEvent, aBefore, {}, 0};
  for (const TqvNotifyArg& arg : aArgs) {
    switch (arg.Kind()) {
      case TqvArgKind::Integer:
        call.Args.push_back(arg.AsInteger());
        break;
      case TqvArgKind::Boolean:
        call.Args.push_back(arg.AsBoolean() ? 1 : 0);
        break;
      case TqvArgKind::Pointer:
        call.Args.push_back(int64_t(reinterpret_cast<intptr_t>(arg.AsPointer())));
        if (call.Nr == 0)
          call.Nr = TEventLog::Instance().NrOf(arg.AsPointer());
        break;
      case TqvArgKind::Int64Ptr:
        // Stores the number as it is at this moment; a later change through the reference does not
        // alter the log.
        call.Args.push_back(*arg.AsInt64Ptr());
        break;
      default:
        // A placeholder keeps the later arguments at their positions.
        call.Args.push_back(-1);
        break;
    }
  }
  TEventLog::Instance().Add(call);
  return TEventLog::Instance().AnswerFor("extender", aEvent, aBefore);
}

}  // namespace quill::test
