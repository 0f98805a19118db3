// The block cipher of table encryption.
//
// TqvRC4 is an RC4 keystream generator that hands out the RC4 output four
// bytes at a time and can be re-keyed from its keyed state. TqvBlowFishRC4 is
// a Blowfish variant (its round function reads the bytes of a word from the
// low end, so it does not reproduce published Blowfish vectors) chained with
// that keystream; it also yields an 8-byte check value over the plaintext.
// Initialisation vectors and random blocks come from the operating system's
// random source.
//
// Every 32-bit word is read from and written to memory little-endian; the
// words of an 8-byte block are its bytes 0-3 (first) and 4-7 (second).
//
// Enciphered format. One protected run of data is a whole number of 8-byte
// blocks together with its initialisation vector (IV0, IV1) and its check
// value, both stored by the caller as two words each. For the re-key the
// vector expands into 256 bytes: 32 times (L, R) := Blowfish(IV0, m), bytes
// 8m..8m+3 := L, bytes 8m+4..8m+7 := R xor IV1; the keystream restarts from
// its keyed state mixed with those bytes, and its first two words are the
// mask words M0, M1. Each plaintext block (X0, X1) becomes
//   (Z0, Z1) = Blowfish(X0 xor V0, X1 xor V1) xor (next word, next word)
// where (V0, V1) is the previous ciphertext block, at first the vector. The
// check value is Blowfish(C0 xor next word, C1 xor next word) xor (M0, M0),
// where (C0, C1) is the XOR of all plaintext blocks since the re-key.
//
// A cipher object is used by one thread at a time. Calling order for one
// protected run: NewIV (writing) or SetIV (reading), one or more Encrypt or
// Decrypt calls over consecutive data, GetCheck.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/qvllMemMan.h"

namespace quill {

class TqvBlowfishRC4EncryptionEngine;

// RC4 keystream whose re-key starts from the permutation the key left.
class TqvRC4 : public TqvObject {
  QV_CLASS(TqvRC4)
 public:
  static constexpr size_t kRekeySize = 256;
  // One permutation entry (a byte value). Held as a full word: byte-sized
  // stores followed by loads of neighbouring entries cost the keystream loop
  // about a fifth of its speed.
  using TEntry = uint32_t;

  explicit TqvRC4(std::string_view aKey);
  // Wide text is first converted to 8-bit text in the system code page.
  explicit TqvRC4(std::u16string_view aKey);
  ~TqvRC4() override;

  // The RC4 key schedule; the permutation it leaves becomes the base of
  // every later Rekey. An empty key leaves the identity permutation.
  void SetKey(std::string_view aKey);
  void SetKey(std::u16string_view aKey);
  // One RC4 key-scheduling pass over the current permutation with the
  // aLength bytes at aData repeated to 256; aLength must be 128 or 256.
  void Mix(const uint8_t* aData, int32_t aLength);
  // Restarts from the base permutation, mixes in the kRekeySize bytes at
  // aData and resets the output position.
  void Rekey(const uint8_t* aData);
  // The next four output bytes; the first is bits 0-7.
  uint32_t NextWord() noexcept;

 private:
  // The block cipher runs the keystream inside its own loops.
  friend class TqvBlowFishRC4;

  TEntry fPermutation[256];
  TEntry fBasePermutation[256];
  uint8_t fI = 0;
  uint8_t fJ = 0;
};

// The Blowfish variant with the chained mode and check value.
class TqvBlowFishRC4 : public TqvObject {
  QV_CLASS(TqvBlowFishRC4)
 public:
  static constexpr size_t kBlockSize = 8;
  static constexpr size_t kCheckSize = 8;
  // Only this many leading key bytes enter the Blowfish subkeys (the
  // keystream takes up to 256).
  static constexpr size_t kMaxBlowfishKeyBytes = 72;

  // aKey is 8-bit text and may hold any byte, zero bytes included.
  explicit TqvBlowFishRC4(std::string_view aKey);
  ~TqvBlowFishRC4() override;

  // Keys the keystream with aKey and Blowfish with aKey, or with " " when
  // aKey is empty.
  void SetKey(std::string_view aKey);
  // The text Blowfish was keyed with.
  const std::string& KeyText() const noexcept { return fKeyText; }

  // One Blowfish block of two words, in place.
  void EncryptWords(uint32_t& aL, uint32_t& aR) const noexcept;
  void DecryptWords(uint32_t& aL, uint32_t& aR) const noexcept;

  // Draws a fresh vector from the operating system's random source, returns
  // it and re-keys with it.
  void NewIV(uint32_t& aIV0, uint32_t& aIV1);
  // Re-keys with a stored vector.
  void SetIV(uint32_t aIV0, uint32_t aIV1);

  // The chained mode over aCount bytes in place. aCount must be a multiple
  // of 8 and the check value must not have been taken since the last
  // re-key; either mistake fails with the assertion failure. Consecutive
  // calls continue one run.
  void Encrypt(void* aBuffer, size_t aCount);
  void Decrypt(void* aBuffer, size_t aCount);
  // Writes the check value (two words, kCheckSize bytes) to aCheck; after it
  // Encrypt and Decrypt are refused until the next re-key.
  void GetCheck(uint8_t* aCheck);

  // One protected run for DecryptTwo: the stored vector, the aCount bytes
  // deciphered in place and where its check value goes.
  struct TRun {
    uint32_t IV0 = 0;
    uint32_t IV1 = 0;
    uint8_t* Data = nullptr;
    uint8_t* Check = nullptr;
  };
  // SetIV, Decrypt and GetCheck of two runs of aCount bytes each, aFirst's
  // on this cipher and aSecond's on aOther (a different cipher keyed with
  // the same text), with the bytes of both as each would give alone. The
  // keystream is one chain of dependent steps that keeps the processor
  // waiting; the two keystreams drawn in one loop fill each other's gaps.
  void DecryptTwo(TqvBlowFishRC4& aOther, const TRun& aFirst, const TRun& aSecond, size_t aCount);
  // SetIV on this cipher (aIV0, aIV1) and on aOther (aOtherIV0, aOtherIV1),
  // the two re-keys side by side.
  void SetIVTwo(TqvBlowFishRC4& aOther, uint32_t aIV0, uint32_t aIV1, uint32_t aOtherIV0, uint32_t aOtherIV1);
  // Decrypt of aCount bytes at aData on this cipher and at aOtherData on
  // aOther, each going on with its run, the keystreams drawn together when
  // both have drawn as many words since their re-keys (as after SetIVTwo
  // and calls of the same lengths).
  void DecryptTwoOn(TqvBlowFishRC4& aOther, void* aData, void* aOtherData, size_t aCount);
  bool Finished() const noexcept { return fFinished; }

  // Writes 8 bytes from the operating system's random source to aBlock
  // (salts and data keys).
  static void RandomBlock(uint8_t* aBlock);

 private:
  void LoadKeySchedule();
  void RekeyByIV(uint32_t aIV0, uint32_t aIV1);
  // The kRekeySize bytes the vector expands into for the keystream's re-key.
  void VectorBytes(uint32_t aIV0, uint32_t aIV1, uint8_t* aBytes) const noexcept;
  // After the keystream's re-key: the mask words and the chaining start.
  void StartRun(uint32_t aIV0, uint32_t aIV1) noexcept;
  // The S-boxes split into byte planes (box b, byte q: 256 bytes at
  // 1024 * b + 256 * q), 64-byte aligned inside fSPlaneBytes, for the
  // decryption of many blocks side by side with byte permutes.
  uint8_t* SPlanes() noexcept;
  const uint8_t* SPlanes() const noexcept;

  std::string fKeyText;
  std::unique_ptr<TqvRC4> fKeystream;
  uint32_t fP[18];
  uint32_t fS[4][256];
  uint8_t fSPlaneBytes[4 * 4 * 256 + 64];
  uint32_t fC0 = 0, fC1 = 0;  // XOR of the plaintext since the re-key
  uint32_t fM0 = 0, fM1 = 0;  // first two keystream words after the re-key
  uint32_t fV0 = 0, fV1 = 0;  // previous ciphertext block or the vector
  bool fFinished = false;
};

// A cipher kept in the pool of an encryption engine, keyed with the
// engine's block key.
class TqvOwnedBlowFishRC4 : public TqvBlowFishRC4 {
  QV_CLASS(TqvOwnedBlowFishRC4)
 public:
  TqvOwnedBlowFishRC4(TqvBlowfishRC4EncryptionEngine* aOwner, std::string_view aKey)
      : TqvBlowFishRC4(aKey), fOwner(aOwner)
  {
  }
  TqvBlowfishRC4EncryptionEngine* Owner() const noexcept { return fOwner; }

 private:
  TqvBlowfishRC4EncryptionEngine* fOwner;
};

}  // namespace quill
