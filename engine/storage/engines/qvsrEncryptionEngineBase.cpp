/*
 * Keeps two lists of encryption engine classes, one per side, and answers name lookups, engine
 * creation and size queries from them. The first registration creates a side's list and the
 * removal of its last entry frees it, so a null list means that side has no engines. Creation and
 * the by-name size queries share one lookup that raises for an unknown name, then call through the
 * function pointers of the class record it found. The remaining methods are the defaults engines
 * inherit, with pair decryption built on the virtual DecryptBlock.
 */
#include "engine/storage/engines/qvsrEncryptionEngineBase.h"

#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvBaseEncryptionEngine, TqvObject, TqvEncryptionEngineClass, nullptr,
                        &TqvBaseEncryptionEngine::GetBlockTrailerSize,
                        &TqvBaseEncryptionEngine::GetHeaderSectionSize)

namespace {

constexpr int32_t kRegistryCount = 2;

// Name -> class record, one list per side.
platform::TStringList* gRegistries[kRegistryCount] = {nullptr, nullptr};

const TqvEncryptionEngineClass* FindEngineClass(std::u16string_view aName, int32_t aKind)
{
  // The range test must come first, because aKind indexes the array in the last operand: with
  // aKind 2 the test stops before gRegistries[2] is read.
  if (aKind < 0 || aKind >= kRegistryCount || !gRegistries[aKind])
    return nullptr;
  const platform::TStringList& registry = *gRegistries[aKind];
  int index = registry.IndexOf(aName);
  // The cast back is valid because RegisterEngine puts nothing but TqvEncryptionEngineClass
  // pointers into these lists.
  return index < 0 ? nullptr : static_cast<const TqvEncryptionEngineClass*>(registry.GetObject(index));
}

const TqvEncryptionEngineClass& GetEngineClass(std::u16string_view aName, int32_t aKind)
{
  // An aKind out of range and a name not registered end in the same exception, since the lookup
  // answers nullptr for both.
  const TqvEncryptionEngineClass* cls = FindEngineClass(aName, aKind);
  if (!cls)
    throw EqvBaseEncryptionEngineException(qvErrUnknownSubEngine, u"Unknown encryption engine: \"%s\"", {aName});
  return *cls;
}

}  // namespace

int32_t TqvBaseEncryptionEngine::GetBlockTrailerSize(int32_t)
{
  return 0;
}

int32_t TqvBaseEncryptionEngine::GetHeaderSectionSize()
{
  return 0;
}

TqvErrorCode TqvBaseEncryptionEngine::CheckPasswords(const platform::TStringList&) const
{
  return 0;
}

std::u16string TqvBaseEncryptionEngine::GetPassword() const
{
  return {};
}

void TqvBaseEncryptionEngine::ChangePassword(std::span<uint8_t>, std::u16string_view)
{
  throw EqvBaseEncryptionEngineException(qvErrNotSupported);
}

void TqvBaseEncryptionEngine::RegisterEngine(const TqvEncryptionEngineClass& aClass, std::u16string_view aName,
                                             int32_t aKind)
{
  platform::Assert(aKind >= 0 && aKind < kRegistryCount);
  // A reference to the array slot, so that creating or freeing the list below changes the slot
  // itself and not a copy of the pointer.
  platform::TStringList*& registry = gRegistries[aKind];
  if (!registry) {
    registry = new platform::TStringList();
    registry->SetSorted(true);
    registry->SetDuplicates(platform::TDuplicates::dupError);
  }
  try {
    // The list keeps the address of the record, not a copy, so aClass must outlive its
    // registration. The const_cast only fits the list's untyped slot; lookups hand the record out
    // as const again.
    registry->AddObject(aName, const_cast<TqvEncryptionEngineClass*>(&aClass));
  } catch (...) {
    // When the very first registration fails, the new list is still empty and is freed, which
    // keeps the rule that a list exists only while it has entries. A refused duplicate finds
    // entries there and leaves the list alone.
    if (registry->Count() == 0)
      platform::FreeAndNil(registry);
    throw;
  }
}

void TqvBaseEncryptionEngine::UnregisterEngine(const TqvEncryptionEngineClass& aClass)
{
  for (platform::TStringList*& registry : gRegistries) {
    if (!registry)
      continue;
    // Runs backwards because Delete moves later entries down. With the class at 1 and 2, a forward
    // loop would delete 1, move the other entry to 1 and go on at 2, missing it.
    for (int i = registry->Count() - 1; i >= 0; --i)
      if (registry->GetObject(i) == &aClass)
        registry->Delete(i);
    if (registry->Count() == 0)
      platform::FreeAndNil(registry);
  }
}

std::unique_ptr<TqvBaseEncryptionEngine> TqvBaseEncryptionEngine::CreateByName(
    std::u16string_view aName, const platform::TStringList& aPasswords, int32_t aKind, bool aCreating,
    std::span<uint8_t> aHeaderSection)
{
  const TqvEncryptionEngineClass& cls = GetEngineClass(aName, aKind);
  // Only classes that can be made are registered.
  platform::Assert(cls.Create != nullptr);
  // Create takes the last three arguments in the reverse of this method's order: header section,
  // aCreating, aKind.
  return std::unique_ptr<TqvBaseEncryptionEngine>(cls.Create(aName, aPasswords, aHeaderSection, aCreating, aKind));
}

int32_t TqvBaseEncryptionEngine::GetHeaderSectionSize(std::u16string_view aName, int32_t aKind)
{
  if (aName.empty())
    return 0;
  return GetEngineClass(aName, aKind).GetHeaderSectionSize();
}

int32_t TqvBaseEncryptionEngine::GetBlockTrailerSize(std::u16string_view aName, int32_t aKind,
                                                     int32_t aBlockSizeIndex)
{
  // Unlike the header-section query there is no shortcut for an empty name: it goes to the lookup
  // like any other, so callers without encryption must not ask.
  return GetEngineClass(aName, aKind).GetBlockTrailerSize(aBlockSizeIndex);
}

void TqvBaseEncryptionEngine::ListEngineNames(platform::TStringList& aStrings, int32_t aKind)
{
  aStrings.Clear();
  // Added before the registry is looked at, so the list has this entry even when aKind is out of
  // range or the side has no engines.
  aStrings.Add(u"");
  if (aKind < 0 || aKind >= kRegistryCount || !gRegistries[aKind])
    return;
  const platform::TStringList& registry = *gRegistries[aKind];
  for (int i = 0; i < registry.Count(); ++i)
    aStrings.Add(registry[i]);
}

unsigned TqvBaseEncryptionEngine::DecryptTwoBlocks(void* aFirst, uint32_t aFirstPosition, void* aSecond,
                                                   uint32_t aSecondPosition, int32_t aBlockSize) noexcept
{
  unsigned decrypted = 0;
  const auto decrypt = [&](void* aBlock, uint32_t aPosition, unsigned aBit) {
    // Each block has its own try, so a failure in the first does not keep the second from being
    // decrypted, and nothing escapes the noexcept method, which would end the program. First
    // failed and second good answers 2.
    try {
      DecryptBlock(aBlock, aBlockSize, aPosition);
      decrypted |= aBit;
    } catch (...) {
      // Answered as a block that did not decrypt.
    }
  };
  decrypt(aFirst, aFirstPosition, 1);
  decrypt(aSecond, aSecondPosition, 2);
  return decrypted;
}

unsigned TqvBaseEncryptionEngine::DecryptWantedBlocks(void* aFirst, uint32_t aFirstPosition, void* aSecond,
                                                      uint32_t aSecondPosition, int32_t aBlockSize,
                                                      TqvWantedBlock aFirstWanted,
                                                      TqvWantedBlock aSecondWanted) noexcept
{
  unsigned answer = 0;
  const auto decrypt = [&](void* aBlock, uint32_t aPosition, TqvWantedBlock aWanted, unsigned aBit) {
    try {
      DecryptBlock(aBlock, aBlockSize, aPosition);
    } catch (...) {
      // Answered as a block that did not decrypt.
      return;
    }
    // The test reads plaintext, so it can run only after DecryptBlock has returned. Shifting by 2
    // turns bit 1 into 4 and bit 2 into 8: a wanted first block and an unwanted second one answer
    // 1 + 8 = 9. A block that failed sets neither of its bits.
    if (aWanted.Test && !aWanted.Test(static_cast<const uint8_t*>(aBlock), aWanted.Arg))
      answer |= aBit << 2;
    else
      answer |= aBit;
  };
  decrypt(aFirst, aFirstPosition, aFirstWanted, 1);
  if (aSecond)
    decrypt(aSecond, aSecondPosition, aSecondWanted, 2);
  return answer;
}

}  // namespace quill
