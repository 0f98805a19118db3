// MD5 digests for tests that compare against published hashes (the SQL
// conformance corpus states long results as the MD5 of their values).
// Not for anything that needs a secure hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quill::test {

// Incremental MD5: Update with the bytes, then HexDigest (32 lower-case hex
// digits). HexDigest finishes the digest; Update after it starts no new one.
class TMd5 {
 public:
  TMd5();
  void Update(const void* aData, size_t aSize);
  void Update(std::string_view aText) { Update(aText.data(), aText.size()); }
  std::string HexDigest();

 private:
  void Block(const uint8_t* aBlock);
  uint32_t fState[4];
  uint64_t fLength = 0;  // bytes so far
  uint8_t fBuffer[64] = {};
  size_t fBuffered = 0;
  bool fFinished = false;
  std::string fDigest;
};

inline std::string Md5Hex(std::string_view aText)
{
  TMd5 md5;
  md5.Update(aText);
  return md5.HexDigest();
}

}  // namespace quill::test
