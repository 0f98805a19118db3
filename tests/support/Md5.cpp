/*
 * Computes MD5 digests incrementally. Input of any length is collected in a 64-byte buffer, and
 * each time the buffer fills, the block is mixed into the four-word state. Asking for the digest
 * pads the data through the same path, turns the state into hex text and keeps that text, so later
 * calls return the same string and later input is ignored.
 */
#include "tests/support/Md5.h"

#include <algorithm>
#include <cstring>

namespace quill::test {

namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// aBits must lie in 1 to 31, because a shift by 32 would be undefined; the table above uses 4 to
// 23.
uint32_t RotateLeft(uint32_t aValue, uint32_t aBits)
{
  return (aValue << aBits) | (aValue >> (32 - aBits));
}

}  // namespace

TMd5::TMd5() : fState{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

void TMd5::Block(const uint8_t* aBlock)
{
  uint32_t m[16];
  // The words are put together byte by byte as little-endian, so the digest does not depend on the
  // host's byte order.
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(aBlock[i * 4]) | uint32_t(aBlock[i * 4 + 1]) << 8 | uint32_t(aBlock[i * 4 + 2]) << 16 |
           uint32_t(aBlock[i * 4 + 3]) << 24;
  uint32_t a = fState[0], b = fState[1], c = fState[2], d = fState[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f = 0;
    uint32_t g = 0;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // The word order changes per round; here i = 16 takes word 81 % 16 = 1 and i = 17 takes word
      // 86 % 16 = 6.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The old d is saved first because it becomes the new a, while the sum for b still needs the
    // old a.
    const uint32_t next = d;
    d = c;
    c = b;
    b = b + RotateLeft(a + f + kSine[i] + m[g], kShift[i]);
    a = next;
  }
  fState[0] += a;
  fState[1] += b;
  fState[2] += c;
  fState[3] += d;
}

void TMd5::Update(const void* aData, size_t aSize)
{
  if (fFinished)
    return;
  const auto* bytes = static_cast<const uint8_t*>(aData);
  fLength += aSize;
  while (aSize > 0) {
    const size_t take = std::min(aSize, sizeof(fBuffer) - fBuffered);
    std::memcpy(fBuffer + fBuffered, bytes, take);
    fBuffered += take;
    bytes += take;
    aSize -= take;
    if (fBuffered == sizeof(fBuffer)) {
      Block(fBuffer);
      fBuffered = 0;
    }
  }
}

std::string TMd5::HexDigest()
{
  if (!fFinished) {
    // Padding: 0x80, zeros up to 56 bytes mod 64, then the bit length as a
    // little-endian 64-bit number.
    const uint64_t bits = fLength * 8;
    const uint8_t one = 0x80;
    // The padding goes through Update, which also counts it, so the length is taken before and put
    // back afterwards.
    const uint64_t length = fLength;
    Update(&one, 1);
    const uint8_t zero = 0;
    // With 3 bytes of data, 0x80 makes 4 and 52 zeros follow. With 56 bytes, 0x80 makes 57, and
    // the zeros fill that block and run on to byte 56 of the next.
    while (fBuffered != 56)
      Update(&zero, 1);
    uint8_t tail[8];
    for (int i = 0; i < 8; ++i)
      tail[i] = static_cast<uint8_t>(bits >> (8 * i));
    Update(tail, 8);
    fLength = length;
    // Set only after the tail is in, since Update drops its input once this is true.
    fFinished = true;
    static const char kHex[] = "0123456789abcdef";
    for (uint32_t word : fState)
      for (int i = 0; i < 4; ++i) {
        const uint8_t byte = static_cast<uint8_t>(word >> (8 * i));
        fDigest += kHex[byte >> 4];
        fDigest += kHex[byte & 15];
      }
  }
  return fDigest;
}

}  // namespace quill::test
