// Table encryption engines: the base of the engines that encrypt the blocks
// of a table file, and the two registries from which the file layer creates
// them by the engine name stored in the file header.
//
// An encrypted file hands its engine every block except block 0 (the header
// block) on the way to and from the disk. An engine may reserve a trailer at
// the end of every block (the header format shrinks the usable block size by
// it) and a section of the header block (the "Encryption" section), whose
// body only the engine reads and writes.
//
// Registries. Index 0 holds the engines of the user side, index 1 those of
// the server side; the server engine decides which one a table uses. Each is
// a sorted name list (names compared without case, duplicates refused),
// created by its first registration and freed when its last entry goes. They
// are filled and emptied only by the start-up functions and read without a
// lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllMemMan.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseEncryptionEngineException, EqvBaseException)

class TqvBaseEncryptionEngine;

// Whether a reader wants a whole block, judged by the first 8 bytes of its
// plaintext (Test(head, Arg)); without Test every block is wanted.
struct TqvWantedBlock {
  bool (*Test)(const uint8_t* aHead, unsigned aArg) noexcept = nullptr;
  unsigned Arg = 0;
};

// Registry indices.
constexpr int32_t qvEncryptionUserSide = 0;
constexpr int32_t qvEncryptionServerSide = 1;

// Class record of encryption engines: the virtual constructor and the class
// functions.
struct TqvEncryptionEngineClass : platform::TClass {
  // Makes an engine for a file. aPasswords are the passwords to try (or, when
  // aCreating, the one password of the new file); aHeaderSection is the
  // file's "Encryption" section, empty for an engine without one. nullptr for
  // abstract classes.
  TqvBaseEncryptionEngine* (*Create)(std::u16string_view aName, const platform::TStringList& aPasswords,
                                     std::span<uint8_t> aHeaderSection, bool aCreating, int32_t aKind);
  // Bytes the engine reserves at the end of every block of the block size.
  int32_t (*GetBlockTrailerSize)(int32_t aBlockSizeIndex);
  // Bytes of the engine's header section.
  int32_t (*GetHeaderSectionSize)();
};

class TqvBaseEncryptionEngine : public TqvObject {
  QV_CLASS_META(TqvBaseEncryptionEngine, TqvEncryptionEngineClass)
 public:
  TqvBaseEncryptionEngine() = default;

  // Class functions; the base reserves nothing.
  static int32_t GetBlockTrailerSize(int32_t aBlockSizeIndex);
  static int32_t GetHeaderSectionSize();

  // Encrypts the block of aBlockSize bytes at aSource into aDest (another
  // buffer of the same size). aPosition is the low 32 bits of the block's
  // byte position in the file.
  virtual void EncryptBlock(const void* aSource, void* aDest, int32_t aBlockSize, uint32_t aPosition) = 0;
  // Decrypts the block at aBlock in place; a block that does not decrypt to
  // what was encrypted raises 8962.
  virtual void DecryptBlock(void* aBlock, int32_t aBlockSize, uint32_t aPosition) = 0;
  // Decrypts two blocks of aBlockSize bytes in place (aFirst at byte
  // position aFirstPosition, aSecond at aSecondPosition) as DecryptBlock
  // does each, and answers which of them decrypted to what was encrypted
  // (bit 0 the first, bit 1 the second) instead of raising. An engine that
  // deciphers two blocks faster together than one after the other says so
  // here; the base decrypts them in turn.
  virtual unsigned DecryptTwoBlocks(void* aFirst, uint32_t aFirstPosition, void* aSecond, uint32_t aSecondPosition,
                                    int32_t aBlockSize) noexcept;
  // DecryptTwoBlocks for blocks a reader may not want: each block's first
  // 8 bytes are deciphered first and, when aFirstWanted (aSecondWanted)
  // does not want them, the rest of the block is left as it is. aSecond
  // may be nullptr (one block). Answers bit 0 (1) for a block decrypted to
  // what was encrypted and bit 2 (3) for a block not wanted, whose bytes
  // are then neither plaintext nor ciphertext. The base decrypts the
  // blocks whole, then asks.
  virtual unsigned DecryptWantedBlocks(void* aFirst, uint32_t aFirstPosition, void* aSecond,
                                       uint32_t aSecondPosition, int32_t aBlockSize, TqvWantedBlock aFirstWanted,
                                       TqvWantedBlock aSecondWanted) noexcept;
  // Readies the engine for aThreads threads that encrypt or decrypt at once,
  // so that they then allocate nothing (a file's read-ahead calls it before
  // its worker starts). The base needs nothing.
  virtual void PrepareThreads(int32_t aThreads) { (void)aThreads; }
  // 0 when aPasswords give access to the open file, else 10015. The base
  // answers 0.
  virtual TqvErrorCode CheckPasswords(const platform::TStringList& aPasswords) const;
  // The password that opened or created the file; empty when none is in
  // use. The base answers empty.
  virtual std::u16string GetPassword() const;
  // Re-keys the file's header section for aNewPassword (empty: no password).
  // The base raises 12289.
  virtual void ChangePassword(std::span<uint8_t> aHeaderSection, std::u16string_view aNewPassword);

  // Adds aClass under aName to registry aKind (0 or 1); a name registered
  // there already raises the string list's duplicate error.
  static void RegisterEngine(const TqvEncryptionEngineClass& aClass, std::u16string_view aName, int32_t aKind);
  // Removes every entry of aClass from both registries.
  static void UnregisterEngine(const TqvEncryptionEngineClass& aClass);
  // Creates the engine registered under aName in registry aKind; an unknown
  // name raises 15503 "Unknown encryption engine: \"<name>\"".
  static std::unique_ptr<TqvBaseEncryptionEngine> CreateByName(std::u16string_view aName,
                                                               const platform::TStringList& aPasswords,
                                                               int32_t aKind, bool aCreating,
                                                               std::span<uint8_t> aHeaderSection);
  // The header-section size of the named engine; 0 for an empty name. An
  // unknown name raises 15503.
  static int32_t GetHeaderSectionSize(std::u16string_view aName, int32_t aKind);
  // The block-trailer size of the named engine; an unknown name raises 15503.
  static int32_t GetBlockTrailerSize(std::u16string_view aName, int32_t aKind, int32_t aBlockSizeIndex);
  // Clears aStrings, adds an empty entry (no encryption) and then every name
  // of registry aKind in sorted order.
  static void ListEngineNames(platform::TStringList& aStrings, int32_t aKind);
};

}  // namespace quill
