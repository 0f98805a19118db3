/*
 * Supplies what record engines share: finding the engine class for a table's record descriptor,
 * checking the table against it, creating the engine, and default versions of the optional
 * operations. CheckDictionary and CreateForDescriptor both resolve the name through EngineClassOf,
 * and the class record found does the rest. The constructor binds the engine to one block access,
 * a fixed record length and a work buffer of that size, which HandOver lends out. Engine classes
 * must be registered before either path runs.
 */
#include "engine/storage/qvsrRecordEngineBase.h"

#include <cstring>

#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFilterEngineBase.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "platform/StringList.h"

namespace quill {

QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvBaseRecordEngine, TqvBaseSubEngine, TqvRecordEngineClass, nullptr,
                              &TqvBaseRecordEngine::AdjustDictionary)

namespace {

platform::TStringList* gRecordEngines = nullptr;

[[noreturn]] void RaiseUnknownEngine(std::u16string_view aName)
{
  throw EqvBaseRecordEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                     {u"Record", std::u16string(aName)});
}

const TqvRecordEngineClass& EngineClassOf(TqvBaseRecordDescriptor* aDescriptor)
{
  auto* cls = static_cast<const TqvRecordEngineClass*>(
      TqvBaseSubEngine::FindEngineClass(TqvBaseRecordEngine::ClassInfo, aDescriptor->GetEngineName()));
  if (!cls)
    RaiseUnknownEngine(aDescriptor->GetEngineName());
  return *cls;
}

TqvBlockAccess* AccessOf(TqvBaseRecordDescriptor* aDescriptor, const TqvBlockAccessList& aBlockAccesses)
{
  // The file number indexes the list directly: with two accesses only 0 and 1 pass, and the entry
  // must not be nullptr.
  int32_t number = aDescriptor->GetFileNumber();
  platform::Assert(number >= 0 && size_t(number) < aBlockAccesses.size() && aBlockAccesses[size_t(number)]);
  return aBlockAccesses[size_t(number)];
}

int32_t RecordLengthOf(TqvBaseRecordDescriptor* aDescriptor)
{
  auto* table = aDescriptor->GetParent<TqvBaseTableDescriptor>();
  int32_t length = table->GetFieldsDescriptor()->GetRecordLength();
  // The length has to fit in 16 bits: 65535 passes, 65536 raises.
  if (length < 0 || length > 0xFFFF)
    throw EqvBaseRecordEngineException(qvErrRecordTooBig, u"Maximum record size has been exceeded");
  return length;
}

}  // namespace

// AccessOf runs twice because the base class needs the file version before fBlockAccess is
// initialized. fWorkBuffer takes its size from fRecordLength, so fRecordLength must stay declared
// before it.
TqvBaseRecordEngine::TqvBaseRecordEngine(TqvBaseRecordDescriptor* aDescriptor, TqvBaseTransaction*,
                                         const TqvBlockAccessList& aBlockAccesses)
    : TqvBaseSubEngine(int32_t(aDescriptor->GetID()), AccessOf(aDescriptor, aBlockAccesses)->GetFile()->GetFileVersion()),
      fBlockAccess(AccessOf(aDescriptor, aBlockAccesses)),
      fRecordLength(RecordLengthOf(aDescriptor)),
      fWorkBuffer(size_t(fRecordLength))
{
}

platform::TStringList** TqvBaseRecordEngine::GetEngineList()
{
  return &gRecordEngines;
}

void TqvBaseRecordEngine::CheckDictionary(TqvBaseTableDescriptor* aTable)
{
  TqvBaseSubEngine::CheckDictionary(aTable);
  if (TqvBaseRecordDescriptor* descriptor = aTable->GetRecordDescriptor())
    EngineClassOf(descriptor).AdjustDictionary(aTable);
}

void TqvBaseRecordEngine::AdjustDictionary(TqvBaseTableDescriptor*) {}

TqvRecordEnginePtr TqvBaseRecordEngine::CreateForDictionary(TqvBaseTableDescriptor* aTable,
                                                            const TqvBlockAccessList& aBlockAccesses,
                                                            TqvBaseTransaction* aTransaction)
{
  return CreateForDescriptor(aTable->GetRecordDescriptor(), aBlockAccesses, aTransaction);
}

TqvRecordEnginePtr TqvBaseRecordEngine::CreateForDescriptor(TqvBaseRecordDescriptor* aDescriptor,
                                                            const TqvBlockAccessList& aBlockAccesses,
                                                            TqvBaseTransaction* aTransaction)
{
  if (!aDescriptor)
    return nullptr;
  const TqvRecordEngineClass& cls = EngineClassOf(aDescriptor);
  // CheckDictionary accepts a class without a constructor; creating an engine cannot, so such a
  // class is reported as unknown here.
  if (!cls.Create)
    RaiseUnknownEngine(aDescriptor->GetEngineName());
  return TqvRecordEnginePtr(cls.Create(aDescriptor, aTransaction, aBlockAccesses));
}

void TqvBaseRecordEngine::FlushHeap(TqvBaseTransaction*) {}

void TqvBaseRecordEngine::AddRecords(TqvBaseTransaction* aTransaction, const uint8_t* const* aRecords, size_t aCount,
                                     TqvRefNr* aRefNrs)
{
  // When AddRecord raises for record i, the records before it are already added and their numbers
  // stand in aRefNrs; nothing is undone here.
  for (size_t i = 0; i < aCount; ++i)
    AddRecord(aTransaction, aRefNrs[i], aRecords[i]);
}

bool TqvBaseRecordEngine::IsEmptyInAddOrder(TqvBaseTransaction*)
{
  return false;
}

bool TqvBaseRecordEngine::HoldsFirstAddedOnly(TqvBaseTransaction*, uint8_t*, TqvRefNr*)
{
  return false;
}

void TqvBaseRecordEngine::ReadRecord(TqvRecordBlockHold& aHold, TqvBaseTransaction* aTransaction, uint8_t* aRecord,
                                     TqvRefNr aRefNr)
{
  // The base puts no block into the hold, so a pin left from an earlier call is dropped before the
  // overload without a hold, resolved virtually, reads the record.
  aHold.Release();
  ReadRecord(aTransaction, aRecord, aRefNr);
}

void TqvBaseRecordEngine::DeleteRecord(TqvRecordBlockHold& aHold, TqvBaseTransaction* aTransaction, TqvRefNr aRefNr)
{
  aHold.Release();
  DeleteRecord(aTransaction, aRefNr);
}

const uint8_t* TqvBaseRecordEngine::HeldRecord(TqvRecordBlockHold& aHold, TqvBaseTransaction*, TqvRefNr)
{
  aHold.Release();
  return nullptr;
}

uint8_t TqvBaseRecordEngine::ProcessRecord(TqvRecordBlockHold& aHold, TqvBaseTransaction* aTransaction,
                                           uint8_t** aRecordPtr, TqvBaseFilterEngine* aFilter, void* aParameter,
                                           const TqvRecordCallback& aCallback, TqvRefNr aRefNr)
{
  aHold.Release();
  return ProcessRecord(aTransaction, aRecordPtr, aFilter, aParameter, aCallback, aRefNr);
}

TqvBaseFilterEngine* TqvBaseRecordEngine::ActiveFilter(TqvBaseFilterEngine* aFilter)
{
  return aFilter && aFilter->AnyActive() ? aFilter : nullptr;
}

void TqvBaseRecordEngine::HandOver(uint8_t** aRecordPtr, const uint8_t* aRecord)
{
  if (!aRecordPtr)
    return;
  // The caller's pointer stays set to the work buffer, so the next record handed over through it
  // overwrites this one.
  if (!*aRecordPtr)
    *aRecordPtr = fWorkBuffer.data();
  // The record may already lie in the target, for instance when an engine built it in the work
  // buffer; memcpy must not get overlapping ranges.
  if (*aRecordPtr != aRecord)
    std::memcpy(*aRecordPtr, aRecord, size_t(fRecordLength));
}

void TqvWalkTimeout::NextBlock()
{
  TimeoutCheck();
}

void TqvWalkTimeout::NextSlot()
{
  // The count runs on across blocks, and the check falls on slots 2, 1002, 2002 and so on; a walk
  // of a single slot makes none here.
  if (++fSlots % 1000 == 2)
    TimeoutCheck();
}

void qvsrRecordEngineBaseInitialize()
{
  TqvBaseSubEngine::RegisterFamily(TqvBaseRecordEngine::ClassInfo);
}

void qvsrRecordEngineBaseFinalize()
{
  TqvBaseSubEngine::UnregisterFamily(TqvBaseRecordEngine::ClassInfo);
}

}  // namespace quill
