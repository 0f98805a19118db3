/*
 * Hands out rising 32-bit numbers from a counter kept in a section of a file's header block. The
 * constructor creates or finds the section and keeps its offset; the counter methods then reach
 * the value through a fresh header access plus that offset. GetNextValue and SetValue fetch the
 * header for update under the caller's transaction, while GetValue fetches it for reading.
 */
#include "engine/storage/engines/qvseAutoIncEngine.h"

#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/CodePages.h"

namespace quill {

QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvSimpleAutoIncEngine, TqvBaseAutoIncEngine, TqvAutoIncEngineClass,
                              &TqvSimpleAutoIncEngine::Create, &TqvSimpleAutoIncEngine::CheckDescriptor)

namespace {

constexpr int32_t kSectionSize = 4;
// Held in 64 bits so that GetNextValue can compare its sum with the limit before narrowing it to
// the stored 32 bits.
constexpr uint64_t kMaxValue = 0xFFFFFFFF;

// A step of 0 would hand out the same number again and again, and an initial value of 0 would be
// stored as 0, which reads as no value yet.
void CheckSettings(int32_t aInitialValue, int32_t aStep)
{
  if (aStep < 1)
    throw EqvseAutoIncEngineException(qvErrInvalidDesc, u"The AutoInc step must be above 0: %d", {aStep});
  if (aInitialValue < 1)
    throw EqvseAutoIncEngineException(qvErrInvalidDesc, u"The AutoInc initial value must be above 0: %d",
                                      {aInitialValue});
}

}  // namespace

TqvSimpleAutoIncEngine::TqvSimpleAutoIncEngine(TqvBaseAutoIncDescriptor* aDescriptor,
                                               TqvBaseTransaction* aTransaction,
                                               const TqvBlockAccessList& aFileAccesses)
    : TqvBaseAutoIncEngine(aDescriptor, aTransaction, aFileAccesses)
{
  if (auto* advanced = platform::As<TqvAdvAutoIncDescriptor>(aDescriptor)) {
    fInitialValue = advanced->GetInitialValue();
    fStep = advanced->GetStep();
  }
  std::u16string name;
  platform::MultiByteToWide(platform::CP_ACP, aDescriptor->GetHeaderSection(), name);
  TqvBlockAccess* access = GetBlockAccess();
  if (aTransaction) {
    CheckSettings(fInitialValue, fStep);
    auto header = access->GetHeaderAccess(aTransaction, true);
    fSectionOffset = header->FindSection(name, kSectionSize, false, true);
    // Initial value 10 with step 3 stores 7, so the first GetNextValue gives 10. Initial value 2
    // with step 5 gives -3, which is stored as 0.
    const int64_t start = int64_t(fInitialValue) - fStep;
    qvStoreUInt32(header->GetHeaderData() + fSectionOffset, start > 0 ? uint32_t(start) : 0);
  } else {
    fSectionOffset = access->GetHeaderAccess(nullptr, false)->FindSection(name, kSectionSize, false, false);
  }
}

TqvBaseAutoIncEngine* TqvSimpleAutoIncEngine::Create(TqvBaseAutoIncDescriptor* aDescriptor,
                                                     TqvBaseTransaction* aTransaction,
                                                     const TqvBlockAccessList& aFileAccesses)
{
  return new TqvSimpleAutoIncEngine(aDescriptor, aTransaction, aFileAccesses);
}

void TqvSimpleAutoIncEngine::CheckDescriptor(TqvBaseAutoIncDescriptor* aDescriptor)
{
  if (auto* advanced = platform::As<TqvAdvAutoIncDescriptor>(aDescriptor))
    CheckSettings(advanced->GetInitialValue(), advanced->GetStep());
}

uint32_t TqvSimpleAutoIncEngine::GetNextValue(TqvBaseTransaction* aTransaction)
{
  CheckSettings(fInitialValue, fStep);
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, true);
  uint8_t* section = header->GetHeaderData() + fSectionOffset;
  // With a stored 4294967295 and step 1 the sum is 4294967296; the throw comes before the store,
  // so the section is left as it was.
  const uint64_t value = qvLoadUInt32(section);
  const uint64_t next = value == 0 ? uint64_t(fInitialValue) : value + uint64_t(fStep);
  if (next > kMaxValue)
    throw EqvseAutoIncEngineException(qvErrMaxValErr, u"Maximum AutoInc value has been reached");
  qvStoreUInt32(section, uint32_t(next));
  return uint32_t(next);
}

// On a new table this can be a number that was never handed out, such as 7 for initial value 10
// and step 3.
uint32_t TqvSimpleAutoIncEngine::GetValue(TqvBaseTransaction* aTransaction)
{
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, false);
  return qvLoadUInt32(header->GetHeaderData() + fSectionOffset);
}

// The value counts as the last one handed out: after 100 with step 5 the next is 105, and 0
// restarts at the initial value.
void TqvSimpleAutoIncEngine::SetValue(TqvBaseTransaction* aTransaction, uint32_t aValue)
{
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, true);
  qvStoreUInt32(header->GetHeaderData() + fSectionOffset, aValue);
}

void qvseAutoIncEngineInitialize()
{
  TqvBaseSubEngine::RegisterEngine(TqvSimpleAutoIncEngine::ClassInfo, u"ft4jGfqqqii");
}

void qvseAutoIncEngineFinalize()
{
  TqvBaseSubEngine::UnregisterEngine(TqvSimpleAutoIncEngine::ClassInfo);
}

}  // namespace quill
