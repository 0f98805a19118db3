// A deliberately plain model of the table cipher for differential tests:
// byte-wise RC4, textbook Blowfish rounds, one block at a time, and the
// Blowfish start tables computed from pi here instead of copied, so that it
// shares no code or data with the engine's cipher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quill::test {

class TBlowfishRC4Reference {
 public:
  explicit TBlowfishRC4Reference(std::string_view aKey);

  uint64_t EncryptPair(uint32_t aL, uint32_t aR) const;  // (L, R) as low, high half
  uint64_t DecryptPair(uint32_t aL, uint32_t aR) const;

  // The whole run: re-key with the vector, encrypt aData (a multiple of 8
  // bytes) in place, return the 8-byte check value.
  std::vector<uint8_t> Seal(uint32_t aIV0, uint32_t aIV1, std::vector<uint8_t>& aData);

 private:
  uint32_t F(uint32_t aX) const;
  void Encipher(uint32_t& aL, uint32_t& aR) const;
  void Decipher(uint32_t& aL, uint32_t& aR) const;
  uint8_t KeystreamByte();
  uint32_t KeystreamWord();

  uint32_t fP[18];
  uint32_t fS[4][256];
  uint8_t fBase[256];
  uint8_t fState[256];
  uint8_t fI = 0, fJ = 0;
};

}  // namespace quill::test
