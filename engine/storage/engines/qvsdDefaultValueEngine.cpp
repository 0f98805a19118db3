/*
 * Fills record fields with their default values at run time. CreateForFields walks a table's
 * fields and, for each default that applies on the requested side, has CreateForDescriptor look up
 * the engine class registered for the descriptor's class and build an engine. The handler owns
 * these engines and sorts them into insert and modify lists, each split by whether a value already
 * in the field is kept or overwritten. Applying defaults walks two of those lists: each engine
 * writes straight into the field's bytes in the record, and its result decides the field's NULL
 * flag. The engine classes must be registered by qvsdDefaultValueEngineInitialize before a handler
 * can be built.
 */
#include "engine/storage/engines/qvsdDefaultValueEngine.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "engine/storage/engines/qvsrRuleCursor.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/DateTime.h"
#include "platform/Guid.h"
#include "platform/StringList.h"
#include "platform/Variants.h"

namespace quill {

// The base passes nullptr as its factory because it cannot be instantiated; CreateForDescriptor
// tests for this before calling Create.
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseDefaultValueEngine, TqvBaseRegisterableEngine, TqvDefaultValueEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvConstDefaultValueEngine, TqvBaseDefaultValueEngine, TqvDefaultValueEngineClass,
                          &qvDefaultValueEngineFactory<TqvConstDefaultValueEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvCurrentDateTimeDefaultValueEngine, TqvBaseDefaultValueEngine,
                          TqvDefaultValueEngineClass,
                          &qvDefaultValueEngineFactory<TqvCurrentDateTimeDefaultValueEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvCurrentUserDefaultValueEngine, TqvBaseDefaultValueEngine, TqvDefaultValueEngineClass,
                          &qvDefaultValueEngineFactory<TqvCurrentUserDefaultValueEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvAutoGuidDefaultValueEngine, TqvBaseDefaultValueEngine, TqvDefaultValueEngineClass,
                          &qvDefaultValueEngineFactory<TqvAutoGuidDefaultValueEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvEmptyDefaultValueEngine, TqvBaseDefaultValueEngine, TqvDefaultValueEngineClass,
                          &qvDefaultValueEngineFactory<TqvEmptyDefaultValueEngine>)
QV_IMPLEMENT_CLASS(TqvDefaultValueHandler, TqvObject)

namespace {

// Shared by all engine classes here; GetRegistry hands out the address of this pointer, not its
// value, so the caller can also set it.
platform::TStringList* gDefaultValueEngineRegistry = nullptr;

// Removes aCount UTF-16 units from the end of aText, and the high surrogate
// a cut would leave behind.
void DropLastCharacters(std::u16string& aText, size_t aCount)
{
  // The min keeps the unsigned subtraction from wrapping: dropping 5 units from a text of 3 leaves
  // 0.
  aText.resize(aText.size() - std::min(aCount, aText.size()));
  // Example: cutting one unit from "a" plus a surrogate pair leaves "a" and a lone high surrogate,
  // which is removed too, so the result is "a".
  if (!aText.empty() && aText.back() >= 0xD800 && aText.back() <= 0xDBFF)
    aText.pop_back();
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvBaseDefaultValueEngine

TqvBaseDefaultValueEngine::TqvBaseDefaultValueEngine(TqvBaseDefaultValueDescriptor* aDescriptor, IqvRuleCursor*)
    : fDescriptor(aDescriptor), fField(aDescriptor->GetField())
{
}

platform::TStringList** TqvBaseDefaultValueEngine::GetRegistry()
{
  return &gDefaultValueEngineRegistry;
}

TqvBaseDefaultValueEngine* TqvBaseDefaultValueEngine::CreateForDescriptor(TqvBaseDefaultValueDescriptor* aDescriptor,
                                                                          IqvRuleCursor* aCursor)
{
  platform::Assert(aDescriptor != nullptr);
  const TqvRegisterableEngineClass* cls = FindClassForDescriptor(ClassInfo, aDescriptor->ClassType());
  // The order of the tests matters: the cast to TqvDefaultValueEngineClass, and so the read of
  // Create, is valid only once the class is known to descend from this base.
  if (!cls || !cls->InheritsFrom(ClassInfo) || !static_cast<const TqvDefaultValueEngineClass*>(cls)->Create)
    throw EqvBaseDefaultValueEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                             {u"DefaultValue", qvEngineClassNameFor(aDescriptor->ClassName())});
  return static_cast<const TqvDefaultValueEngineClass*>(cls)->Create(aDescriptor, aCursor);
}

// ---------------------------------------------------------------------------
// The engines

bool TqvConstDefaultValueEngine::GetValue(uint8_t* aFieldData)
{
  // A value made for other field attributes never reaches beyond the field.
  const TqvDynByteArray& value = static_cast<TqvConstDefaultValueDescriptor*>(GetDescriptor())->GetValue();
  // Exactly the field's length is written in every case. With a length of 8 and a stored value of
  // 5 bytes, 5 are copied and 3 zeroed; with 12 stored bytes, 8 are copied and none zeroed.
  const size_t length = static_cast<size_t>(GetField()->GetLength());
  const size_t copied = std::min(value.size(), length);
  // An empty vector may answer a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (copied > 0)
    std::memcpy(aFieldData, value.data(), copied);
  std::memset(aFieldData + copied, 0, length - copied);
  return true;
}

bool TqvCurrentDateTimeDefaultValueEngine::GetValue(uint8_t* aFieldData)
{
  // The clock is read once, so day and time of day belong to the same moment even when the call
  // falls around midnight.
  const platform::TTimeStamp now = platform::DateTimeToTimeStamp(platform::Now());
  switch (GetField()->GetType()) {
    case qvtDate: qvStoreInt32(aFieldData, now.Date); return true;
    case qvtTime: qvStoreInt32(aFieldData, now.Time); return true;
    case qvtDateTime:
      // Stores the bit pattern of the result unchanged; a numeric cast here could change the
      // stored format.
      qvStoreInt64(aFieldData, std::bit_cast<int64_t>(platform::TimeStampToMSecs(now)));
      return true;
    // Nothing has been written at this point; the false makes ApplyEngine mark the field NULL.
    default: return false;
  }
}

TqvCurrentUserDefaultValueEngine::TqvCurrentUserDefaultValueEngine(TqvBaseDefaultValueDescriptor* aDescriptor,
                                                                   IqvRuleCursor* aCursor)
    : TqvBaseDefaultValueEngine(aDescriptor, aCursor)
{
  TqvFieldDescriptor* field = GetField();
  // Sized once to the field's length. The conversion writes into this buffer and GetValue copies
  // all of it, so the copy fills the field exactly.
  fValue.assign(static_cast<size_t>(field->GetLength()), 0);
  std::u16string name = aCursor ? aCursor->GetSessionUserName() : std::u16string();
  // Cut to the field's characters; a length-prefixed text whose bytes still
  // do not fit (several bytes per character) loses characters at its end
  // until they do.
  const size_t units = static_cast<size_t>(std::max(field->GetUnits(), 0));
  // With 10 units and a name of 12, two units go; if the tenth is then a high surrogate, it goes
  // as well and 9 remain.
  if (name.size() > units)
    DropLastCharacters(name, name.size() - units);
  // Ends in every case: each failed conversion shortens the name by at least one unit, and a
  // failure with the empty name is passed on, so the engine is not created.
  for (;;) {
    try {
      VariantToNativeUsingFormat(platform::DefaultFormatSettings(), field->GetType(), field->GetStorageCodePage(),
                                 field->GetUnits(), field->GetLength(), fValue.data(), platform::Variant(name),
                                 field->GetDecPl(), true);
      return;
    } catch (const platform::Exception&) {
      if (name.empty())
        throw;
      DropLastCharacters(name, 1);
    }
  }
}

// Copies the bytes prepared by the constructor, so every record gets the same name without another
// conversion.
bool TqvCurrentUserDefaultValueEngine::GetValue(uint8_t* aFieldData)
{
  if (!fValue.empty())
    std::memcpy(aFieldData, fValue.data(), fValue.size());
  return true;
}

bool TqvAutoGuidDefaultValueEngine::GetValue(uint8_t* aFieldData)
{
  platform::TGUID guid;
  if (!platform::CreateGUID(guid))
    return false;
  // The fields take bytes 0-3, 4-5, 6-7 and 8-15. A D1 of 0x11223344 is stored as 44 33 22 11,
  // while D4 is already a byte array and is copied in order.
  qvStoreUInt32(aFieldData, guid.D1);
  qvStoreUInt16(aFieldData + 4, guid.D2);
  qvStoreUInt16(aFieldData + 6, guid.D3);
  std::memcpy(aFieldData + 8, guid.D4, sizeof guid.D4);
  return true;
}

bool TqvEmptyDefaultValueEngine::GetValue(uint8_t* aFieldData)
{
  std::memset(aFieldData, 0, static_cast<size_t>(GetField()->GetLength()));
  // True although only zeros were written: this makes ApplyEngine clear the NULL flag, which
  // separates an empty value from a missing one.
  return true;
}

// ---------------------------------------------------------------------------
// TqvDefaultValueHandler

TqvDefaultValueHandler::TqvDefaultValueHandler(TqvFieldsDescriptor* aFieldsDescriptor)
    : fFieldsDescriptor(aFieldsDescriptor),
      fEngineByField(static_cast<size_t>(aFieldsDescriptor->GetFieldCount()), nullptr)
{
}

// Frees the engines through TEngineFree, which calls Free(). The other lists hold plain pointers
// to the same engines and own nothing.
TqvDefaultValueHandler::~TqvDefaultValueHandler() = default;

namespace {

// Turns a side number into its bit in the apply-at set: side 0 gives 1, side 1 gives 2. A number
// outside 0 to 7 gives the empty set, which matches no descriptor.
TqvApplyAtSet ApplyAtOfSide(int32_t aSide) noexcept
{
  return aSide >= 0 && aSide < 8 ? static_cast<TqvApplyAtSet>(1u << aSide) : 0;
}

}  // namespace

bool TqvDefaultValueHandler::AnyForFields(TqvFieldsDescriptor* aFieldsDescriptor, int32_t aSide)
{
  const TqvApplyAtSet side = ApplyAtOfSide(aSide);
  for (int32_t i = 0; i < aFieldsDescriptor->GetFieldCount(); ++i)
    if (TqvBaseDefaultValueDescriptor* descriptor = aFieldsDescriptor->GetField(i)->GetDefaultValue();
        descriptor && (descriptor->GetApplyAt() & side) != 0)
      return true;
  return false;
}

// The handler keeps aFieldsDescriptor as a plain pointer and uses it whenever defaults are
// applied, so the descriptor must outlive it. If creating an engine throws, the engines made so
// far are freed with the handler.
std::unique_ptr<TqvDefaultValueHandler> TqvDefaultValueHandler::CreateForFields(
    TqvFieldsDescriptor* aFieldsDescriptor, int32_t aSide, IqvRuleCursor* aCursor)
{
  platform::Assert(aFieldsDescriptor != nullptr);
  // Most tables have no defaults: nothing is allocated for them.
  if (!AnyForFields(aFieldsDescriptor, aSide))
    return nullptr;
  const TqvApplyAtSet side = ApplyAtOfSide(aSide);
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<TqvDefaultValueHandler> handler(new TqvDefaultValueHandler(aFieldsDescriptor));
  for (int32_t i = 0; i < aFieldsDescriptor->GetFieldCount(); ++i) {
    TqvBaseDefaultValueDescriptor* descriptor = aFieldsDescriptor->GetField(i)->GetDefaultValue();
    if (!descriptor || (descriptor->GetApplyAt() & side) == 0)
      continue;
    // The new engine is wrapped in its owning pointer before the vector grows, so it is freed if
    // that growth fails.
    handler->fEngines.push_back(decltype(handler->fEngines)::value_type(TqvBaseDefaultValueEngine::CreateForDescriptor(descriptor, aCursor)));
    TqvBaseDefaultValueEngine* engine = handler->fEngines.back().get();
    handler->fEngineByField[static_cast<size_t>(i)] = engine;
    // For each event an engine lands in at most one of the two lists, but one that applies on both
    // insert and modify is shared by both events. One that applies on neither is still reachable
    // through ApplyFieldDefault.
    const bool overwrite = descriptor->GetOverwriteNonNull();
    if (descriptor->GetApplyOnInsert())
      (overwrite ? handler->fInsertAlways : handler->fInsertNullOnly).push_back(engine);
    if (descriptor->GetApplyOnModify())
      (overwrite ? handler->fModifyAlways : handler->fModifyNullOnly).push_back(engine);
  }
  if (handler->fEngines.empty())
    handler.reset();
  return handler;
}

TqvBaseDefaultValueEngine* TqvDefaultValueHandler::GetFieldEngine(int32_t aFieldNumber) const noexcept
{
  if (aFieldNumber < 0 || static_cast<size_t>(aFieldNumber) >= fEngineByField.size())
    return nullptr;
  return fEngineByField[static_cast<size_t>(aFieldNumber)];
}

// The value goes in first, because only its result tells whether the field is NULL. The flag is
// written either way, so an old NULL mark is cleared when a value was produced.
bool TqvDefaultValueHandler::ApplyEngine(uint8_t* aRecord, TqvBaseDefaultValueEngine* aEngine)
{
  TqvFieldDescriptor* field = aEngine->GetField();
  const bool produced = aEngine->GetValue(aRecord + field->GetOffset());
  fFieldsDescriptor->SetRecordFieldNull(field->GetNumber(), aRecord, !produced);
  return produced;
}

void TqvDefaultValueHandler::Apply(uint8_t* aRecord, const TEngineList& aNullOnly, const TEngineList& aAlways)
{
  // The NULL test runs on the record at hand, so a value already supplied by the caller stays
  // untouched.
  for (TqvBaseDefaultValueEngine* engine : aNullOnly)
    if (fFieldsDescriptor->IsRecordFieldNull(engine->GetField()->GetNumber(), aRecord))
      ApplyEngine(aRecord, engine);
  for (TqvBaseDefaultValueEngine* engine : aAlways)
    ApplyEngine(aRecord, engine);
}

void TqvDefaultValueHandler::ApplyInsertDefaults(uint8_t* aRecord)
{
  Apply(aRecord, fInsertNullOnly, fInsertAlways);
}

void TqvDefaultValueHandler::ApplyModifyDefaults(uint8_t* aRecord)
{
  Apply(aRecord, fModifyNullOnly, fModifyAlways);
}

// False has two meanings: the field has no engine and the record is unchanged, or the engine
// produced nothing and the field is now NULL.
bool TqvDefaultValueHandler::ApplyFieldDefault(uint8_t* aRecord, int32_t aFieldNumber)
{
  TqvBaseDefaultValueEngine* engine = GetFieldEngine(aFieldNumber);
  return engine && ApplyEngine(aRecord, engine);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// The abstract base is left out, as it has no factory. A new engine class must be added here to be
// found by CreateForDescriptor.
const TqvRegisterableEngineClass* const kEngines[] = {
    &TqvConstDefaultValueEngine::ClassInfo,       &TqvCurrentDateTimeDefaultValueEngine::ClassInfo,
    &TqvCurrentUserDefaultValueEngine::ClassInfo, &TqvAutoGuidDefaultValueEngine::ClassInfo,
    &TqvEmptyDefaultValueEngine::ClassInfo,
};

}  // namespace

void qvsdDefaultValueEngineInitialize()
{
  for (const TqvRegisterableEngineClass* cls : kEngines)
    TqvBaseRegisterableEngine::Register(*cls);
}

// Unregisters in the reverse order of registration.
void qvsdDefaultValueEngineFinalize()
{
  for (auto it = std::rbegin(kEngines); it != std::rend(kEngines); ++it)
    TqvBaseRegisterableEngine::Unregister(**it);
}

}  // namespace quill
