/*
 * Encrypts and decrypts table blocks in place and manages the header section that holds the
 * table's data key. Open must run before the first block call, because it settles fBlockKey, the
 * key text from which each cipher is made. The block methods then borrow keyed ciphers from the
 * shared pool through TCipherLease, so threads share the engine but not a cipher. VerifyKeyText
 * and SealDataKey are the two directions of the section format and must stay in step.
 * ChangePassword rewrites only the section, so pooled ciphers and blocks already written stay
 * valid.
 */
#include "engine/storage/engines/qvseEncryptionEngineBlowfishRC4.h"

#include <string.h>

#include <cstring>
#include <utility>

#include "engine/storage/engines/qvllBlowfishRC4.h"
#include "platform/CodePages.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

// The base gets no creation function (nullptr) since GetBuiltinPassphrase is pure virtual and no
// object of it can exist. The two sizes are static functions, so they can be asked for before
// there is an engine.
QV_IMPLEMENT_CLASS_META(TqvBlowfishRC4EncryptionEngine, TqvBaseEncryptionEngine, TqvEncryptionEngineClass, nullptr,
                        &TqvBlowfishRC4EncryptionEngine::GetBlockTrailerSize,
                        &TqvBlowfishRC4EncryptionEngine::GetHeaderSectionSize)
QV_IMPLEMENT_CLASS_META(TqvUserBlowfishRC4EncryptionEngine, TqvBlowfishRC4EncryptionEngine, TqvEncryptionEngineClass,
                        &TqvUserBlowfishRC4EncryptionEngine::Create,
                        &TqvUserBlowfishRC4EncryptionEngine::GetBlockTrailerSize,
                        &TqvUserBlowfishRC4EncryptionEngine::GetHeaderSectionSize)
QV_IMPLEMENT_CLASS_META(TqvServerBlowfishRC4EncryptionEngine, TqvBlowfishRC4EncryptionEngine,
                        TqvEncryptionEngineClass, &TqvServerBlowfishRC4EncryptionEngine::Create,
                        &TqvServerBlowfishRC4EncryptionEngine::GetBlockTrailerSize,
                        &TqvServerBlowfishRC4EncryptionEngine::GetHeaderSectionSize)

namespace {

// Offsets inside the header section.
constexpr size_t kSaltOffset = 0;
// Each offset is the end of the field before it: 16 salt bytes, then 8 for the vector (16 to 23),
// 16 for the data key (24 to 39) and 8 for the check value (40 to 47), which fills the 48 bytes of
// kHeaderSectionSize. Moving one makes existing files unreadable.
constexpr size_t kIVOffset = 16;
constexpr size_t kDataKeyOffset = 24;
constexpr size_t kCheckOffset = 40;

// Builds the word from single bytes, so the result depends neither on the host's byte order nor on
// alignment: 78 56 34 12 gives 0x12345678.
uint32_t LoadSectionLE(const uint8_t* aBytes) noexcept
{
  return uint32_t(aBytes[0]) | uint32_t(aBytes[1]) << 8 | uint32_t(aBytes[2]) << 16 | uint32_t(aBytes[3]) << 24;
}

void StoreSectionLE(uint8_t* aBytes, uint32_t aValue) noexcept
{
  aBytes[0] = uint8_t(aValue);
  aBytes[1] = uint8_t(aValue >> 8);
  aBytes[2] = uint8_t(aValue >> 16);
  aBytes[3] = uint8_t(aValue >> 24);
}

// A password as the key-encrypting cipher takes it: 8-bit text in the
// system code page.
std::string PasswordKeyText(std::u16string_view aPassword)
{
  std::string text;
  // The conversion that fills text runs inside the argument of Assert. A check that may skip its
  // argument, such as the standard assert under NDEBUG, would leave the key text empty.
  platform::Assert(platform::WideToMultiByte(platform::CP_ACP, aPassword, text));
  return text;
}

// The passphrases are fixed bytes shared by every build that reads the same
// files, whatever the system code page.
std::string PassphraseBytes(std::u16string_view aText)
{
  std::string text;
  // The code page is fixed, unlike in PasswordKeyText: a system code page would turn the non-ASCII
  // characters into different bytes on different machines and so change the key.
  platform::Assert(platform::WideToMultiByte(1252, aText, text));
  return text;
}

// Key text of the key-encrypting cipher: the section's salt, then aKeyText.
std::string SaltedKey(const uint8_t* aSection, std::string_view aKeyText)
{
  // The length is passed explicitly because the random salt may contain zero bytes. The salt must
  // already be in aSection; a three-letter ASCII password then gives a key of 16 + 3 = 19 bytes.
  std::string key(reinterpret_cast<const char*>(aSection + kSaltOffset), TqvBlowfishRC4EncryptionEngine::kSaltSize);
  key.append(aKeyText);
  return key;
}

void CheckSectionSize(std::span<const uint8_t> aHeaderSection)
{
  // Open and ChangePassword call this before touching the section, since the copies that follow
  // use fixed sizes. A longer section is accepted, and only its first 48 bytes are used.
  if (aHeaderSection.size() < size_t(TqvBlowfishRC4EncryptionEngine::kHeaderSectionSize))
    throw EqvBlowfishRC4EncryptionEngineException(qvErrHeaderCorrupt);
}

// The encrypted area of a block of aBlockSize bytes: everything but the
// trailer, a whole number of cipher blocks.
size_t EncryptedArea(int32_t aBlockSize)
{
  // For a block of 4096 bytes the area is 4080. The trailer is itself a multiple of the cipher
  // block size, so a block size that passes the test leaves a whole number of cipher blocks.
  platform::Assert(aBlockSize > TqvBlowfishRC4EncryptionEngine::kBlockTrailerSize &&
                   aBlockSize % int32_t(TqvBlowFishRC4::kBlockSize) == 0);
  return size_t(aBlockSize - TqvBlowfishRC4EncryptionEngine::kBlockTrailerSize);
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvBlowfishRC4EncryptionEngine

class TqvBlowfishRC4EncryptionEngine::TCipherLease {
 public:
  // Takes a cipher for the life of the lease; the destructor gives it back on every way out of the
  // scope, exceptions included.
  explicit TCipherLease(TqvBlowfishRC4EncryptionEngine& aEngine) : fEngine(aEngine), fCipher(aEngine.TakeCipher()) {}
  ~TCipherLease() { fEngine.ReturnCipher(fCipher); }
  // A copy would give the same cipher back twice, and two threads could then draw on one cipher
  // state.
  TCipherLease(const TCipherLease&) = delete;
  TCipherLease& operator=(const TCipherLease&) = delete;
  TqvOwnedBlowFishRC4* operator->() const noexcept { return fCipher; }

 private:
  TqvBlowfishRC4EncryptionEngine& fEngine;
  TqvOwnedBlowFishRC4* fCipher;
};

TqvBlowfishRC4EncryptionEngine::~TqvBlowfishRC4EncryptionEngine()
{
  // Only ciphers lying in the pool are deleted here, so every lease must have ended before the
  // engine is destroyed.
  while (void* cipher = fPool.Pop())
    delete static_cast<TqvOwnedBlowFishRC4*>(cipher);
  // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
  // go away.
  explicit_bzero(fDataKey, sizeof fDataKey);
  explicit_bzero(fBlockKey.data(), fBlockKey.size());
}

int32_t TqvBlowfishRC4EncryptionEngine::GetBlockTrailerSize(int32_t)
{
  return kBlockTrailerSize;
}

int32_t TqvBlowfishRC4EncryptionEngine::GetHeaderSectionSize()
{
  return kHeaderSectionSize;
}

void TqvBlowfishRC4EncryptionEngine::Open(const platform::TStringList& aPasswords, std::span<uint8_t> aHeaderSection,
                                          bool aCreating)
{
  // fHasSection stays false on this path, which makes ChangePassword refuse later, and
  // fPasswordInUse stays empty, so CheckPasswords accepts any list.
  if (aHeaderSection.empty()) {
    fBlockKey = GetBuiltinPassphrase();
    return;
  }
  CheckSectionSize(aHeaderSection);
  fHasSection = true;

  if (aCreating) {
    // No password and a single empty password lead to the same result: the section is sealed with
    // the passphrase.
    if (aPasswords.Count() > 1)
      throw EqvBlowfishRC4EncryptionEngineException(qvErrInvalidParam,
                                                    u"More then one key specified when creating new table");
    std::u16string password = aPasswords.Count() == 1 ? aPasswords[0] : std::u16string();
    // An empty password means the table has none: the passphrase keys it.
    InitSection(aHeaderSection, password.empty() ? GetBuiltinPassphrase() : PasswordKeyText(password));
    fPasswordInUse = std::move(password);
  } else {
    bool verified = false;
    // Set once an empty password has been tried from the list, which is the same key as the salt
    // alone. With the list "abc", "" the last trial below would only repeat the second one, so it
    // is skipped.
    bool triedEmpty = false;
    for (int i = 0; i < aPasswords.Count() && !verified; ++i) {
      const std::u16string& password = aPasswords[i];
      triedEmpty = triedEmpty || password.empty();
      if (VerifyKeyText(aHeaderSection, PasswordKeyText(password))) {
        // Only a password from the list is remembered. If the passphrase or the salt alone opens
        // the section, fPasswordInUse stays empty and the table counts as having no password.
        fPasswordInUse = password;
        verified = true;
      }
    }
    if (!verified)
      verified = VerifyKeyText(aHeaderSection, GetBuiltinPassphrase());
    // A section keyed with the salt alone (a table given an empty password
    // when it was created) belongs to a table without password.
    if (!verified && !triedEmpty)
      verified = VerifyKeyText(aHeaderSection, {});
    if (!verified)
      throw EqvBlowfishRC4EncryptionEngineException(qvErrInvalidPassword);
  }
  // Done last, when fDataKey is final, because TakeCipher and PrepareThreads key new ciphers from
  // fBlockKey. The size is given since the random key may contain zero bytes.
  fBlockKey.assign(reinterpret_cast<const char*>(fDataKey), kDataKeySize);
}

void TqvBlowfishRC4EncryptionEngine::InitSection(std::span<uint8_t> aHeaderSection, std::string_view aKeyText)
{
  // The section is built in a local buffer and copied at the end, so an exception on the way
  // leaves the caller's header unchanged.
  uint8_t body[kHeaderSectionSize] = {};
  TqvBlowFishRC4::RandomBlock(body + kSaltOffset);
  TqvBlowFishRC4::RandomBlock(body + kSaltOffset + 8);
  TqvBlowFishRC4::RandomBlock(fDataKey);
  TqvBlowFishRC4::RandomBlock(fDataKey + 8);
  // Needs both the salt in body and fDataKey, so it must follow the four random blocks.
  SealDataKey(body, aKeyText);
  std::memcpy(aHeaderSection.data(), body, sizeof body);
}

void TqvBlowfishRC4EncryptionEngine::SealDataKey(uint8_t* aSection, std::string_view aKeyText) const
{
  // The plain data key is placed in the section and encrypted there, so a caller must pass a
  // buffer of its own and publish it only after this method returns.
  std::memcpy(aSection + kDataKeyOffset, fDataKey, kDataKeySize);
  std::string key = SaltedKey(aSection, aKeyText);
  TqvBlowFishRC4 cipher(key);
  explicit_bzero(key.data(), key.size());
  uint32_t iv0 = 0, iv1 = 0;
  // The order is fixed: the vector is set before Encrypt, and the check value is taken after it,
  // when it covers the data key. VerifyKeyText repeats the same sequence with the stored vector.
  cipher.NewIV(iv0, iv1);
  StoreSectionLE(aSection + kIVOffset, iv0);
  StoreSectionLE(aSection + kIVOffset + 4, iv1);
  cipher.Encrypt(aSection + kDataKeyOffset, kDataKeySize);
  cipher.GetCheck(aSection + kCheckOffset);
}

bool TqvBlowfishRC4EncryptionEngine::VerifyKeyText(std::span<const uint8_t> aHeaderSection, std::string_view aKeyText)
{
  const uint8_t* section = aHeaderSection.data();
  uint8_t dataKey[kDataKeySize];
  // Works on a copy, so a failed trial leaves the section intact for the next key text that Open
  // tries.
  std::memcpy(dataKey, section + kDataKeyOffset, kDataKeySize);
  std::string key = SaltedKey(section, aKeyText);
  TqvBlowFishRC4 cipher(key);
  explicit_bzero(key.data(), key.size());
  cipher.SetIV(LoadSectionLE(section + kIVOffset), LoadSectionLE(section + kIVOffset + 4));
  cipher.Decrypt(dataKey, kDataKeySize);
  uint8_t check[TqvBlowFishRC4::kCheckSize];
  cipher.GetCheck(check);
  bool verified = std::memcmp(check, section + kCheckOffset, sizeof check) == 0;
  // fDataKey changes only when the check value matches; the deciphered copy is wiped in either
  // case.
  if (verified)
    std::memcpy(fDataKey, dataKey, kDataKeySize);
  explicit_bzero(dataKey, sizeof dataKey);
  return verified;
}

TqvOwnedBlowFishRC4* TqvBlowfishRC4EncryptionEngine::TakeCipher()
{
  // An empty pool is no error: a new cipher is made and later joins the pool, so the pool grows to
  // the largest number of ciphers in use at once.
  if (void* cipher = fPool.Pop())
    return static_cast<TqvOwnedBlowFishRC4*>(cipher);
  auto* cipher = new TqvOwnedBlowFishRC4(this, fBlockKey);
  // Counts the ciphers that exist, leased or pooled. Relaxed order is enough because the counter
  // guards no other data.
  fCiphersMade.fetch_add(1, std::memory_order_relaxed);
  return cipher;
}

void TqvBlowfishRC4EncryptionEngine::PrepareThreads(int32_t aThreads)
{
  // With 3 ciphers made and aThreads 5, two more are added; with 5 or more nothing happens.
  // Decrypting a pair holds two ciphers at once, so TakeCipher may still go beyond this number.
  while (fCiphersMade.load(std::memory_order_relaxed) < aThreads) {
    auto* cipher = new TqvOwnedBlowFishRC4(this, fBlockKey);
    fCiphersMade.fetch_add(1, std::memory_order_relaxed);
    ReturnCipher(cipher);
  }
}

void TqvBlowfishRC4EncryptionEngine::ReturnCipher(TqvOwnedBlowFishRC4* aCipher) noexcept
{
  // Runs from the lease's destructor, possibly during unwinding, so an exception from Push must
  // not leave this method.
  try {
    fPool.Push(aCipher);
  } catch (...) {
    // The pool could not grow: the cipher is simply not kept.
    delete aCipher;
    fCiphersMade.fetch_sub(1, std::memory_order_relaxed);
  }
}

void TqvBlowfishRC4EncryptionEngine::EncryptBlock(const void* aSource, void* aDest, int32_t aBlockSize, uint32_t)
{
  size_t area = EncryptedArea(aBlockSize);
  uint8_t* dest = static_cast<uint8_t*>(aDest);
  // Source and destination may be the same block or overlap, hence memmove. Only the area is
  // copied; the trailer is written new below.
  if (aDest != aSource)
    std::memmove(dest, aSource, area);
  TCipherLease cipher(*this);
  uint32_t iv0 = 0, iv1 = 0;
  cipher->NewIV(iv0, iv1);
  // In a block of 4096 bytes the vector goes to 4080 to 4087 and the check value to 4088 to 4095.
  // The vector stays in plain form, as decryption needs it first.
  StoreSectionLE(dest + area, iv0);
  StoreSectionLE(dest + area + 4, iv1);
  cipher->Encrypt(dest, area);
  cipher->GetCheck(dest + area + 8);
}

void TqvBlowfishRC4EncryptionEngine::DecryptBlock(void* aBlock, int32_t aBlockSize, uint32_t)
{
  size_t area = EncryptedArea(aBlockSize);
  uint8_t* block = static_cast<uint8_t*>(aBlock);
  uint8_t check[TqvBlowFishRC4::kCheckSize];
  {
    TCipherLease cipher(*this);
    // The vector must be set before Decrypt, since a pooled cipher still carries the state of its
    // previous block.
    cipher->SetIV(LoadSectionLE(block + area), LoadSectionLE(block + area + 4));
    cipher->Decrypt(block, area);
    cipher->GetCheck(check);
  }
  // The check value covers the plaintext, so a wrong data key shows here too.
  if (std::memcmp(check, block + area + 8, sizeof check) != 0)
    throw EqvBlowfishRC4EncryptionEngineException(qvErrFileCorrupt);
}

// Bit 1 of the answer stands for the first block and bit 2 for the second, so 3 means both check
// values matched. A failure is reported only through a missing bit, and that block has already
// been overwritten.
unsigned TqvBlowfishRC4EncryptionEngine::DecryptTwoBlocks(void* aFirst, uint32_t, void* aSecond, uint32_t,
                                                          int32_t aBlockSize) noexcept
{
  try {
    const size_t area = EncryptedArea(aBlockSize);
    uint8_t* first = static_cast<uint8_t*>(aFirst);
    uint8_t* second = static_cast<uint8_t*>(aSecond);
    uint8_t checks[2][TqvBlowFishRC4::kCheckSize];
    {
      // Two leases are needed because each block has a chain state of its own, which one cipher
      // could not hold for both.
      TCipherLease cipher(*this);
      TCipherLease other(*this);
      TqvBlowFishRC4::TRun runs[2];
      runs[0] = {LoadSectionLE(first + area), LoadSectionLE(first + area + 4), first, checks[0]};
      runs[1] = {LoadSectionLE(second + area), LoadSectionLE(second + area + 4), second, checks[1]};
      cipher->DecryptTwo(*other.operator->(), runs[0], runs[1], area);
    }
    return (std::memcmp(checks[0], first + area + 8, sizeof checks[0]) == 0 ? 1u : 0u) |
           (std::memcmp(checks[1], second + area + 8, sizeof checks[1]) == 0 ? 2u : 0u);
  } catch (...) {
    // A cipher that could not be made: neither block counts as decrypted.
    return 0;
  }
}

// Adds to the answer of DecryptTwoBlocks the bits 4 and 8 for a first or second block that its
// test turned down. Such a block has only its head deciphered and its check value was not
// compared, so its content must not be used. For example, an unwanted first block with a good
// second one gives 4 + 2 = 6.
unsigned TqvBlowfishRC4EncryptionEngine::DecryptWantedBlocks(void* aFirst, uint32_t, void* aSecond, uint32_t,
                                                             int32_t aBlockSize, TqvWantedBlock aFirstWanted,
                                                             TqvWantedBlock aSecondWanted) noexcept
{
  constexpr size_t kHead = TqvBlowFishRC4::kBlockSize;
  // A block without a test is wanted. The test sees the head before the check value is compared,
  // so it must cope with the bytes of a damaged block.
  const auto wants = [](const TqvWantedBlock& aWanted, const uint8_t* aHead) {
    return !aWanted.Test || aWanted.Test(aHead, aWanted.Arg);
  };
  const auto checked = [](const uint8_t* aCheck, const uint8_t* aStored) {
    return std::memcmp(aCheck, aStored, TqvBlowFishRC4::kCheckSize) == 0;
  };
  try {
    const size_t area = EncryptedArea(aBlockSize);
    uint8_t* first = static_cast<uint8_t*>(aFirst);
    uint8_t* second = static_cast<uint8_t*>(aSecond);
    uint8_t checks[2][TqvBlowFishRC4::kCheckSize];
    // aSecond may be null; the first block is then handled alone with one cipher, and the answer
    // is 4, 1 or 0.
    if (!second) {
      TCipherLease cipher(*this);
      cipher->SetIV(LoadSectionLE(first + area), LoadSectionLE(first + area + 4));
      cipher->Decrypt(first, kHead);
      if (!wants(aFirstWanted, first))
        return 4;
      // Continues from the state the head left in the cipher, so no new vector is set. For 4096
      // bytes that is 8 and then 4072, together the area of 4080.
      cipher->Decrypt(first + kHead, area - kHead);
      cipher->GetCheck(checks[0]);
      return checked(checks[0], first + area + 8) ? 1 : 0;
    }
    TCipherLease cipher(*this);
    TCipherLease other(*this);
    cipher->SetIVTwo(*other.operator->(), LoadSectionLE(first + area), LoadSectionLE(first + area + 4),
                     LoadSectionLE(second + area), LoadSectionLE(second + area + 4));
    cipher->Decrypt(first, kHead);
    other->Decrypt(second, kHead);
    const bool wantFirst = wants(aFirstWanted, first);
    const bool wantSecond = wants(aSecondWanted, second);
    // Each cipher must go on with the block whose head it deciphered. The joint call is used only
    // when both blocks are wanted; otherwise the rest of an unwanted block is left encrypted.
    if (wantFirst && wantSecond)
      cipher->DecryptTwoOn(*other.operator->(), first + kHead, second + kHead, area - kHead);
    else if (wantFirst)
      cipher->Decrypt(first + kHead, area - kHead);
    else if (wantSecond)
      other->Decrypt(second + kHead, area - kHead);
    unsigned answer = (wantFirst ? 0u : 4u) | (wantSecond ? 0u : 8u);
    if (wantFirst) {
      cipher->GetCheck(checks[0]);
      answer |= checked(checks[0], first + area + 8) ? 1u : 0u;
    }
    if (wantSecond) {
      other->GetCheck(checks[1]);
      answer |= checked(checks[1], second + area + 8) ? 2u : 0u;
    }
    return answer;
  } catch (...) {
    // A cipher that could not be made: no block counts as decrypted.
    return 0;
  }
}

TqvErrorCode TqvBlowfishRC4EncryptionEngine::CheckPasswords(const platform::TStringList& aPasswords) const
{
  // A table without password accepts any list, even an empty one.
  if (fPasswordInUse.empty())
    return 0;
  // Compares with the password remembered by Open or ChangePassword; the header section is not
  // read again.
  for (int i = 0; i < aPasswords.Count(); ++i)
    if (aPasswords[i] == fPasswordInUse)
      return 0;
  return qvErrInvalidPassword;
}

std::u16string TqvBlowfishRC4EncryptionEngine::GetPassword() const
{
  return fPasswordInUse;
}

void TqvBlowfishRC4EncryptionEngine::ChangePassword(std::span<uint8_t> aHeaderSection,
                                                    std::u16string_view aNewPassword)
{
  // Without a section the blocks are keyed with the passphrase and there is
  // no data key to re-seal.
  if (!fHasSection)
    throw EqvBlowfishRC4EncryptionEngineException(qvErrNotSupported);
  CheckSectionSize(aHeaderSection);
  // fDataKey and fBlockKey are left alone; only the salt, the vector and the sealed copy of the
  // data key are new. As in InitSection, the caller's section is replaced only once the new one is
  // complete.
  uint8_t body[kHeaderSectionSize] = {};
  TqvBlowFishRC4::RandomBlock(body + kSaltOffset);
  TqvBlowFishRC4::RandomBlock(body + kSaltOffset + 8);
  SealDataKey(body, aNewPassword.empty() ? GetBuiltinPassphrase() : PasswordKeyText(aNewPassword));
  std::memcpy(aHeaderSection.data(), body, sizeof body);
  // Set after the section was replaced, so a failed change keeps the old password in use.
  fPasswordInUse = aNewPassword;
}

// ---------------------------------------------------------------------------
// Variants

TqvBaseEncryptionEngine* TqvUserBlowfishRC4EncryptionEngine::Create(std::u16string_view,
                                                                    const platform::TStringList& aPasswords,
                                                                    std::span<uint8_t> aHeaderSection, bool aCreating,
                                                                    int32_t)
{
  // The name and the kind are not used. The object is created first and keyed afterwards, because
  // Open calls this variant's GetBuiltinPassphrase.
  return CreateVariant<TqvUserBlowfishRC4EncryptionEngine>(aPasswords, aHeaderSection, aCreating);
}

std::string TqvUserBlowfishRC4EncryptionEngine::GetBuiltinPassphrase() const
{
  // Part of the file format: changing a character makes this variant's tables without password,
  // and its blocks written without a header section, unreadable.
  return PassphraseBytes(u"q7rw2tkp9zl4mxb8vn1c&jd6fh3gys5e/tu0wa2iq7oe\u00A7k4rz9nmb1lp8\u00E4jc6wy3");
}

TqvBaseEncryptionEngine* TqvServerBlowfishRC4EncryptionEngine::Create(std::u16string_view,
                                                                      const platform::TStringList& aPasswords,
                                                                      std::span<uint8_t> aHeaderSection,
                                                                      bool aCreating, int32_t)
{
  return CreateVariant<TqvServerBlowfishRC4EncryptionEngine>(aPasswords, aHeaderSection, aCreating);
}

std::string TqvServerBlowfishRC4EncryptionEngine::GetBuiltinPassphrase() const
{
  // Differs from the user variant's text, so a section sealed with one variant's passphrase does
  // not verify with the other's. It is as fixed as that one.
  return PassphraseBytes(u"k9m2pq7w$tz4/nb6rv8x3c\u00A7ja5hf1dg0ys7eu2iw4o&lq9kz6mx3bp8nv1rc5tj7");
}

// ---------------------------------------------------------------------------
// Unit start and end

void qvseEncryptionEngineBlowfishRC4Initialize()
{
  // Both variants share one name, so the side given here is what tells them apart.
  TqvBaseEncryptionEngine::RegisterEngine(TqvUserBlowfishRC4EncryptionEngine::ClassInfo, qvBlowfishRC4EngineName,
                                          qvEncryptionUserSide);
  TqvBaseEncryptionEngine::RegisterEngine(TqvServerBlowfishRC4EncryptionEngine::ClassInfo, qvBlowfishRC4EngineName,
                                          qvEncryptionServerSide);
}

void qvseEncryptionEngineBlowfishRC4Finalize()
{
  // Undoes the registrations in reverse order.
  TqvBaseEncryptionEngine::UnregisterEngine(TqvServerBlowfishRC4EncryptionEngine::ClassInfo);
  TqvBaseEncryptionEngine::UnregisterEngine(TqvUserBlowfishRC4EncryptionEngine::ClassInfo);
}

}  // namespace quill
