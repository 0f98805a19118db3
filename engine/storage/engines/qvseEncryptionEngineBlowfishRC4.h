// The Blowfish/RC4 table encryption engines. Each file has a random 16-byte
// data key; every block except block 0 is encrypted under it with a fresh
// initialisation vector and carries a check value over its plaintext. The
// data key itself is stored in the file's header section, encrypted under a
// key made of a random salt and the table's password (or, for a table
// without password, the engine's built-in passphrase), so a change of
// password re-encrypts only the data key.
//
// The user-side and server-side variants differ only in their passphrase;
// they are registered as "ft4jGfqqqii" in registry 0 and 1.
//
// "Encryption" header section, 48 bytes (words little-endian):
//   0  16  salt (random)
//   16  8  initialisation vector of the key-encrypting cipher (two words)
//   24 16  data key, encrypted by the key-encrypting cipher (two chained blocks)
//   40  8  check value of the key-encrypting cipher after those 16 bytes
// The key-encrypting cipher is keyed with the 16 salt bytes followed by the
// password as 8-bit text in the system code page, or by the passphrase.
//
// Encrypted block of B bytes: bytes 0 .. B-17 (the block's own header
// included) are encrypted with the cipher keyed by the data key; the last 16
// bytes are the trailer:
//   B-16  8  initialisation vector of this block (two words)
//   B-8   8  check value over the block's plaintext (two words)
//
// Several threads may encrypt and decrypt blocks of one engine at once: each
// takes a keyed cipher from the engine's lock-free pool and gives it back.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/foundation/qvllSync.h"
#include "engine/storage/engines/qvsrEncryptionEngineBase.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBlowfishRC4EncryptionEngineException, EqvBaseEncryptionEngineException)

class TqvOwnedBlowFishRC4;

// The name both variants are registered under.
inline constexpr char16_t qvBlowfishRC4EngineName[] = u"ft4jGfqqqii";

class TqvBlowfishRC4EncryptionEngine : public TqvBaseEncryptionEngine {
  QV_CLASS_META(TqvBlowfishRC4EncryptionEngine, TqvEncryptionEngineClass)
 public:
  static constexpr int32_t kHeaderSectionSize = 48;
  static constexpr int32_t kBlockTrailerSize = 16;
  static constexpr size_t kDataKeySize = 16;
  static constexpr size_t kSaltSize = 16;

  ~TqvBlowfishRC4EncryptionEngine() override;

  static int32_t GetBlockTrailerSize(int32_t aBlockSizeIndex);
  static int32_t GetHeaderSectionSize();

  void EncryptBlock(const void* aSource, void* aDest, int32_t aBlockSize, uint32_t aPosition) override;
  void DecryptBlock(void* aBlock, int32_t aBlockSize, uint32_t aPosition) override;
  // The two blocks' keystreams drawn together (TqvBlowFishRC4::DecryptTwo),
  // with two ciphers of the pool.
  unsigned DecryptTwoBlocks(void* aFirst, uint32_t aFirstPosition, void* aSecond, uint32_t aSecondPosition,
                            int32_t aBlockSize) noexcept override;
  // The head of each block deciphered first; two wanted blocks go on
  // together (TqvBlowFishRC4::DecryptTwoOn).
  unsigned DecryptWantedBlocks(void* aFirst, uint32_t aFirstPosition, void* aSecond, uint32_t aSecondPosition,
                               int32_t aBlockSize, TqvWantedBlock aFirstWanted,
                               TqvWantedBlock aSecondWanted) noexcept override;
  // Makes keyed ciphers until aThreads exist.
  void PrepareThreads(int32_t aThreads) override;
  // Passwords compare exactly (letter case counts).
  TqvErrorCode CheckPasswords(const platform::TStringList& aPasswords) const override;
  std::u16string GetPassword() const override;
  // New salt and vector, the same data key: blocks written before stay
  // readable. The caller writes the changed header block.
  void ChangePassword(std::span<uint8_t> aHeaderSection, std::u16string_view aNewPassword) override;

  // The variant's 64-byte passphrase as 8-bit text in code page 1252.
  virtual std::string GetBuiltinPassphrase() const = 0;

  // Keyed ciphers waiting in the pool.
  int32_t PooledCipherCount() const noexcept { return fPool.Count(); }

 protected:
  TqvBlowfishRC4EncryptionEngine() = default;

  // The virtual constructor of variant T: makes the object, then keys it
  // (keying needs the variant's passphrase, so it runs once T is complete).
  template <class T>
  static TqvBaseEncryptionEngine* CreateVariant(const platform::TStringList& aPasswords,
                                                std::span<uint8_t> aHeaderSection, bool aCreating)
  {
    T* engine = platform::Create<T>();
    try {
      static_cast<TqvBlowfishRC4EncryptionEngine*>(engine)->Open(aPasswords, aHeaderSection, aCreating);
    } catch (...) {
      engine->Free();
      throw;
    }
    return engine;
  }

 private:
  // A cipher taken from the pool for one block, given back when it ends.
  class TCipherLease;

  // Without a section the blocks are keyed with the passphrase. Creating
  // takes at most one password and writes a new section; opening verifies
  // the passwords in order, then the passphrase.
  void Open(const platform::TStringList& aPasswords, std::span<uint8_t> aHeaderSection, bool aCreating);
  // Writes a new salt, a new data key and its encryption under aKeyText.
  void InitSection(std::span<uint8_t> aHeaderSection, std::string_view aKeyText);
  // True when aKeyText decrypts the section's data key; the data key is then
  // taken over.
  bool VerifyKeyText(std::span<const uint8_t> aHeaderSection, std::string_view aKeyText);
  // Encrypts the data key into aSection (whose salt is set) under aKeyText.
  void SealDataKey(uint8_t* aSection, std::string_view aKeyText) const;

  TqvOwnedBlowFishRC4* TakeCipher();
  void ReturnCipher(TqvOwnedBlowFishRC4* aCipher) noexcept;

  uint8_t fDataKey[kDataKeySize] = {};
  std::u16string fPasswordInUse;
  // Key text of the block ciphers: the data key, or the passphrase for an
  // engine without header section.
  std::string fBlockKey;
  bool fHasSection = false;
  TqvThreadSafeStack fPool;
  std::atomic<int32_t> fCiphersMade{0};
};

class TqvUserBlowfishRC4EncryptionEngine : public TqvBlowfishRC4EncryptionEngine {
  QV_CLASS_META(TqvUserBlowfishRC4EncryptionEngine, TqvEncryptionEngineClass)
 public:
  TqvUserBlowfishRC4EncryptionEngine() = default;
  static TqvBaseEncryptionEngine* Create(std::u16string_view aName, const platform::TStringList& aPasswords,
                                         std::span<uint8_t> aHeaderSection, bool aCreating, int32_t aKind);
  std::string GetBuiltinPassphrase() const override;
};

class TqvServerBlowfishRC4EncryptionEngine : public TqvBlowfishRC4EncryptionEngine {
  QV_CLASS_META(TqvServerBlowfishRC4EncryptionEngine, TqvEncryptionEngineClass)
 public:
  TqvServerBlowfishRC4EncryptionEngine() = default;
  static TqvBaseEncryptionEngine* Create(std::u16string_view aName, const platform::TStringList& aPasswords,
                                         std::span<uint8_t> aHeaderSection, bool aCreating, int32_t aKind);
  std::string GetBuiltinPassphrase() const override;
};

// Unit start and end: register both variants as "ft4jGfqqqii" (user side in
// registry 0, server side in registry 1) and unregister them again.
void qvseEncryptionEngineBlowfishRC4Initialize();
void qvseEncryptionEngineBlowfishRC4Finalize();

}  // namespace quill
