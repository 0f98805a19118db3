/*
 * Encrypts with Blowfish and RC4 combined, deriving Blowfish's start tables from pi by fixed-point
 * arithmetic. The constructor turns the key into fP, fS and the permutation fBase, which later
 * calls only read. Seal copies fBase to fState and mixes in the vector, so each run starts afresh,
 * then chains the blocks through Encipher and the keystream. EncryptPair and DecryptPair use
 * Blowfish alone.
 */
#include "tests/engine/storage/engines/BlowfishRC4Reference.h"

#include <utility>

namespace quill::test {
namespace {

// Fixed-point numbers: word 0 the integer part, then fraction words, most
// significant first.
using TFixed = std::vector<uint32_t>;

// Long division from the top word down. The rest stays below aDivisor, so each quotient fits 32
// bits: {1, 0} by 5 gives {0, 0x33333333}.
void DivideBy(TFixed& aX, uint32_t aDivisor)
{
  uint64_t rest = 0;
  for (uint32_t& word : aX) {
    const uint64_t value = rest << 32 | word;
    word = uint32_t(value / aDivisor);
    rest = value % aDivisor;
  }
}

void MultiplyBy(TFixed& aX, uint32_t aFactor)
{
  uint64_t carry = 0;
  for (size_t m = aX.size(); m-- > 0;) {
    const uint64_t value = uint64_t(aX[m]) * aFactor + carry;
    aX[m] = uint32_t(value);
    carry = value >> 32;
  }
}

void AddTo(TFixed& aX, const TFixed& aY, bool aSubtract)
{
  int64_t carry = 0;
  for (size_t m = aX.size(); m-- > 0;) {
    const int64_t value = int64_t(aX[m]) + (aSubtract ? -int64_t(aY[m]) : int64_t(aY[m])) + carry;
    aX[m] = uint32_t(value);
    // A negative value means a borrow from the next higher word: 0 - 1 leaves 0xFFFFFFFF and
    // carries -1.
    carry = value < 0 ? -1 : value >> 32;
  }
}

// arctan(1/aX) by its alternating series.
TFixed ArcTanInverse(uint32_t aX, size_t aWords)
{
  TFixed power(aWords, 0), sum(aWords, 0);
  power[0] = 1;
  DivideBy(power, aX);
  for (uint32_t k = 0;; ++k) {
    TFixed term = power;
    DivideBy(term, 2 * k + 1);
    bool zero = true;
    for (uint32_t word : term)
      zero = zero && word == 0;
    // Terms shrink until they round down to zero in all words, which ends the series.
    if (zero)
      return sum;
    AddTo(sum, term, k % 2 == 1);
    DivideBy(power, aX * aX);
  }
}

// The first aCount 32-bit words of pi's fractional part (Machin's formula).
std::vector<uint32_t> PiWords(size_t aCount)
{
  const size_t words = aCount + 3;  // integer part and two guard words
  // pi = 4 * (4 * arctan(1/5) - arctan(1/239)). Rounding errors gather in the lowest words, which
  // are cut off.
  TFixed pi = ArcTanInverse(5, words);
  MultiplyBy(pi, 4);
  AddTo(pi, ArcTanInverse(239, words), true);
  MultiplyBy(pi, 4);
  return std::vector<uint32_t>(pi.begin() + 1, pi.begin() + 1 + ptrdiff_t(aCount));
}

uint32_t Le(const uint8_t* aBytes)
{
  return uint32_t(aBytes[0]) | uint32_t(aBytes[1]) << 8 | uint32_t(aBytes[2]) << 16 | uint32_t(aBytes[3]) << 24;
}

void PutLe(uint8_t* aBytes, uint32_t aValue)
{
  for (int m = 0; m < 4; ++m)
    aBytes[m] = uint8_t(aValue >> (8 * m));
}

}  // namespace

TBlowfishRC4Reference::TBlowfishRC4Reference(std::string_view aKey)
{
  // Computed once for all objects: 18 words for fP, then 1024 for the four boxes.
  static const std::vector<uint32_t> pi = PiWords(18 + 4 * 256);
  for (size_t m = 0; m < 18; ++m)
    fP[m] = pi[m];
  for (size_t m = 0; m < 4 * 256; ++m)
    fS[m / 256][m % 256] = pi[18 + m];

  // Blowfish: an empty key is a single space; the key bytes repeat.
  const std::string_view bfKey = aKey.empty() ? std::string_view(" ") : aKey;
  // The first key byte goes to the low end of the word: key "ab" gives 0x62616261.
  for (size_t m = 0; m < 18; ++m) {
    uint32_t word = 0;
    for (size_t b = 0; b < 4; ++b)
      word |= uint32_t(uint8_t(bfKey[(4 * m + b) % bfKey.size()])) << (8 * b);
    fP[m] ^= word;
  }
  // l and r run on through fP and then fS, and Encipher already uses the entries replaced so far,
  // so the order is fixed.
  uint32_t l = 0, r = 0;
  for (size_t m = 0; m < 18; m += 2) {
    Encipher(l, r);
    fP[m] = l;
    fP[m + 1] = r;
  }
  for (auto& box : fS)
    for (size_t m = 0; m < 256; m += 2) {
      Encipher(l, r);
      box[m] = l;
      box[m + 1] = r;
    }

  // RC4: the plain key schedule with the key itself (none when empty).
  for (int m = 0; m < 256; ++m)
    fBase[m] = uint8_t(m);
  // An empty key leaves the identity permutation; the test also avoids a modulo by 0.
  if (!aKey.empty()) {
    uint8_t j = 0;
    for (size_t m = 0; m < 256; ++m) {
      j = uint8_t(j + fBase[m] + uint8_t(aKey[m % aKey.size()]));
      std::swap(fBase[m], fBase[j]);
    }
  }
}

uint32_t TBlowfishRC4Reference::F(uint32_t aX) const
{
  // The lowest byte indexes box 0, the highest box 3.
  const uint8_t a = uint8_t(aX), b = uint8_t(aX >> 8), c = uint8_t(aX >> 16), d = uint8_t(aX >> 24);
  return ((fS[0][a] + fS[1][b]) ^ fS[2][c]) + fS[3][d];
}

void TBlowfishRC4Reference::Encipher(uint32_t& aL, uint32_t& aR) const
{
  uint32_t l = aL, r = aR;
  for (int round = 0; round < 16; ++round) {
    l ^= fP[round];
    r ^= F(l);
    std::swap(l, r);
  }
  // Takes back the last round's swap before the two remaining subkeys are applied.
  std::swap(l, r);
  r ^= fP[16];
  l ^= fP[17];
  aL = l;
  aR = r;
}

void TBlowfishRC4Reference::Decipher(uint32_t& aL, uint32_t& aR) const
{
  uint32_t l = aL, r = aR;
  // The rounds of Encipher with the subkeys in reverse order, which undoes it.
  for (int round = 17; round > 1; --round) {
    l ^= fP[round];
    r ^= F(l);
    std::swap(l, r);
  }
  std::swap(l, r);
  r ^= fP[1];
  l ^= fP[0];
  aL = l;
  aR = r;
}

uint64_t TBlowfishRC4Reference::EncryptPair(uint32_t aL, uint32_t aR) const
{
  Encipher(aL, aR);
  return uint64_t(aR) << 32 | aL;
}

uint64_t TBlowfishRC4Reference::DecryptPair(uint32_t aL, uint32_t aR) const
{
  Decipher(aL, aR);
  return uint64_t(aR) << 32 | aL;
}

// Each call moves fI, fJ and fState on, so the order of calls decides which byte a caller gets.
uint8_t TBlowfishRC4Reference::KeystreamByte()
{
  fI = uint8_t(fI + 1);
  fJ = uint8_t(fJ + fState[fI]);
  std::swap(fState[fI], fState[fJ]);
  return fState[uint8_t(fState[fI] + fState[fJ])];
}

uint32_t TBlowfishRC4Reference::KeystreamWord()
{
  uint8_t bytes[4];
  for (uint8_t& b : bytes)
    b = KeystreamByte();
  return Le(bytes);
}

std::vector<uint8_t> TBlowfishRC4Reference::Seal(uint32_t aIV0, uint32_t aIV1, std::vector<uint8_t>& aData)
{
  // The vector expanded to 256 bytes and mixed into the keyed permutation.
  uint8_t expanded[256];
  // The counter in the right half makes the 32 blocks of 8 bytes differ.
  for (uint32_t m = 0; m < 32; ++m) {
    uint32_t l = aIV0, r = m;
    Encipher(l, r);
    PutLe(expanded + 8 * m, l);
    PutLe(expanded + 8 * m + 4, r ^ aIV1);
  }
  for (int m = 0; m < 256; ++m)
    fState[m] = fBase[m];
  uint8_t j = 0;
  for (int m = 0; m < 256; ++m) {
    j = uint8_t(j + fState[m] + expanded[m]);
    std::swap(fState[m], fState[j]);
  }
  fI = fJ = 0;
  const uint32_t mask0 = KeystreamWord();
  // Drawn and dropped: the data's keystream begins with the third word.
  KeystreamWord();

  uint32_t v0 = aIV0, v1 = aIV1, c0 = 0, c1 = 0;
  for (size_t at = 0; at < aData.size(); at += 8) {
    uint8_t* block = aData.data() + at;
    uint32_t x0 = Le(block), x1 = Le(block + 4);
    // Sums up the plain text, so it must come before x0 and x1 are changed.
    c0 ^= x0;
    c1 ^= x1;
    x0 ^= v0;
    x1 ^= v1;
    Encipher(x0, x1);
    // The finished cipher block is also the chaining value for the next one.
    v0 = x0 ^ KeystreamWord();
    v1 = x1 ^ KeystreamWord();
    PutLe(block, v0);
    PutLe(block + 4, v1);
  }
  // With empty data c0 and c1 are still 0 here, and a check value results all the same.
  c0 ^= KeystreamWord();
  c1 ^= KeystreamWord();
  Encipher(c0, c1);
  std::vector<uint8_t> check(8);
  PutLe(check.data(), c0 ^ mask0);
  PutLe(check.data() + 4, c1 ^ mask0);
  return check;
}

}  // namespace quill::test
