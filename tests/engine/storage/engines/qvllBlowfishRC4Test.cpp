#include "engine/storage/engines/qvllBlowfishRC4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/SysUtils.h"
#include "tests/engine/storage/engines/BlowfishRC4Reference.h"

namespace quill {
namespace qvllBlowfishRC4_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(size_t aCount, uint32_t aSeed)
{
  std::mt19937 gen(aSeed);
  Bytes bytes(aCount);
  for (auto& b : bytes)
    b = uint8_t(gen());
  return bytes;
}

std::string Text(const Bytes& aBytes)
{
  return std::string(aBytes.begin(), aBytes.end());
}

Bytes Hex(std::string_view aHex)
{
  Bytes bytes;
  for (size_t i = 0; i + 1 < aHex.size(); i += 2)
    bytes.push_back(uint8_t(std::stoul(std::string(aHex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

std::array<uint32_t, 2> Words(const TqvBlowFishRC4& aCipher, uint32_t aL, uint32_t aR)
{
  aCipher.EncryptWords(aL, aR);
  return {aL, aR};
}

// Encrypts aData under aIV and returns the ciphertext followed by the check.
Bytes Seal(TqvBlowFishRC4& aCipher, uint32_t aIV0, uint32_t aIV1, Bytes aData)
{
  aCipher.SetIV(aIV0, aIV1);
  aCipher.Encrypt(aData.data(), aData.size());
  aData.resize(aData.size() + TqvBlowFishRC4::kCheckSize);
  aCipher.GetCheck(aData.data() + aData.size() - TqvBlowFishRC4::kCheckSize);
  return aData;
}

// ---------------------------------------------------------------------------
// RC4 keystream

TEST(RC4Test, FreshlyKeyedStreamIsPublishedRC4InLittleEndianWords)
{
  struct Case {
    const char* name;
    std::string key8;
    std::u16string key16;  // used when key8 is empty and this is not
    std::vector<uint32_t> words;
  };
  const Case cases[] = {
      // RFC 6229, 40-bit key, output bytes 0-31.
      {"rfc6229-40", Text(Hex("0102030405")), u"",
       {0x056339B2, 0x27C03DF0, 0x4A52C3CC, 0xA818110A, 0x4F948269, 0xD582FC18, 0xA403C489, 0x19090D7A}},
      // RFC 6229, 64-bit key, output bytes 0-15.
      {"rfc6229-64", Text(Hex("0102030405060708")), u"", {0x1B8AAB97, 0x61B9AFF0, 0x72F6F232, 0xA815DA58}},
      // Key "Key": keystream EB 9F 77 81 B7 34 CA 72.
      {"wide-ascii", "", u"Key", {0x81779FEB, 0x72CA34B7}},
      // Wide text goes through code page 1252 ("\xFC" for u-umlaut).
      {"wide-cp1252", "", u"Schl\u00FCssel", {0x6C1900D8, 0xE41DFD33}},
      // An empty key leaves the identity permutation.
      {"empty", "", u"", {0x0D070502, 0x281F170D, 0x48323828, 0x86756556}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqvRC4 rc4 = c.key8.empty() ? TqvRC4(std::u16string_view(c.key16)) : TqvRC4(std::string_view(c.key8));
    for (uint32_t expected : c.words)
      EXPECT_EQ(rc4.NextWord(), expected);
  }
}

TEST(RC4Test, RekeyStartsFromTheKeyedPermutation)
{
  const Bytes data = RandomBytes(TqvRC4::kRekeySize, 1);

  // From the identity, a re-key is the RC4 key schedule of the 256 bytes.
  TqvRC4 unkeyed(std::string_view(""));
  TqvRC4 published(Text(data));
  unkeyed.NextWord();  // the re-key also resets the output position
  unkeyed.Rekey(data.data());
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(unkeyed.NextWord(), published.NextWord());

  // From a keyed state, every re-key with the same data restarts alike,
  // whatever was drawn in between, and differs from the unkeyed start.
  TqvRC4 keyed(std::string_view("table key"));
  keyed.Rekey(data.data());
  std::vector<uint32_t> first;
  for (int i = 0; i < 8; ++i)
    first.push_back(keyed.NextWord());
  keyed.Rekey(data.data());
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(keyed.NextWord(), first[i]);
  unkeyed.Rekey(data.data());
  EXPECT_NE(unkeyed.NextWord(), first[0]);
}

TEST(RC4Test, MixRepeatsShortDataAndRefusesOtherLengths)
{
  const Bytes data = RandomBytes(128, 2);
  TqvRC4 mixed(std::string_view(""));
  mixed.Mix(data.data(), 128);
  TqvRC4 keyed(Text(data));  // a 128-byte key repeats to 256 bytes
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(mixed.NextWord(), keyed.NextWord());

  for (int32_t length : {0, 64, 100, 255, 512})
    EXPECT_THROW(mixed.Mix(data.data(), length), platform::EAssertionFailed) << length;
}

// ---------------------------------------------------------------------------
// Blowfish variant
//
// Expected words come from a separate model of the variant, whose tables
// and form were first checked against the published Blowfish vectors (for
// the all-zero key and block those give 4EF99745 6198DD78; the variant's
// byte order gives other words).

TEST(BlowFishRC4Test, BlockWordsOfTheVariant)
{
  struct Case {
    const char* name;
    std::string key;
    std::array<uint32_t, 2> zero;   // EncryptWords(0, 0)
    std::array<uint32_t, 2> words;  // EncryptWords(0x01234567, 0x89ABCDEF)
  };
  std::string seventyTwo;
  for (int i = 1; i <= 72; ++i)
    seventyTwo.push_back(char(i));
  const Case cases[] = {
      {"space", " ", {0x60BCD796, 0x469CCA94}, {0x10BC85AD, 0xCB03AAD1}},
      {"abc", "abc", {0x9FD95E68, 0x01E6C1EB}, {0xF4257EE0, 0x93CCE656}},
      {"high bytes", "Schl\xFCssel", {0xCF2FC424, 0x9531A466}, {0x487F78F5, 0x60F2FCB7}},
      {"zero bytes", std::string(8, '\0'), {0xCFEA387A, 0x9A786D05}, {0x9900B265, 0xDFAAC317}},
      {"72 bytes", seventyTwo, {0x8DACB979, 0x127C68B0}, {0xA3D689D8, 0x07C2D3D3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqvBlowFishRC4 cipher(c.key);
    EXPECT_EQ(Words(cipher, 0, 0), c.zero);
    EXPECT_EQ(Words(cipher, 0x01234567, 0x89ABCDEF), c.words);
    uint32_t l = c.words[0], r = c.words[1];
    cipher.DecryptWords(l, r);
    EXPECT_EQ(l, 0x01234567u);
    EXPECT_EQ(r, 0x89ABCDEFu);
  }
}

TEST(BlowFishRC4Test, EmptyKeyIsASpaceForBlowfishAndNothingForTheKeystream)
{
  TqvBlowFishRC4 empty("");
  TqvBlowFishRC4 space(" ");
  EXPECT_EQ(empty.KeyText(), " ");
  EXPECT_EQ(Words(empty, 0, 0), Words(space, 0, 0));
  // The keystream starts from the identity, so the runs differ.
  const Bytes zeros(16, 0);
  const Bytes sealed = Seal(empty, 0xDEADBEEF, 0x01020304, zeros);
  EXPECT_EQ(sealed, Hex("2a65734c60b2e738b8b4377f1278a1c4"
                        "7d57a956c1b69305"));
  EXPECT_NE(Seal(space, 0xDEADBEEF, 0x01020304, zeros), sealed);
}

TEST(BlowFishRC4Test, OnlyTheFirst72KeyBytesEnterBlowfish)
{
  const std::string key = Text(RandomBytes(72, 3));
  TqvBlowFishRC4 base(key);
  TqvBlowFishRC4 longer(key + "more key text");
  std::string lastChanged = key;
  lastChanged[71] ^= 1;
  TqvBlowFishRC4 changed(lastChanged);

  EXPECT_EQ(Words(longer, 0, 0), Words(base, 0, 0));
  EXPECT_EQ(Words(longer, 0x01234567, 0x89ABCDEF), Words(base, 0x01234567, 0x89ABCDEF));
  EXPECT_NE(Words(changed, 0, 0), Words(base, 0, 0));
  // The keystream takes up to 256 key bytes, so the longer key still counts.
  const Bytes data = RandomBytes(32, 4);
  EXPECT_NE(Seal(longer, 1, 2, data), Seal(base, 1, 2, data));

  // A short key repeats cyclically across word boundaries.
  std::string repeated;
  for (int i = 0; i < 24; ++i)
    repeated += "abc";
  EXPECT_EQ(Words(TqvBlowFishRC4("abc"), 7, 9), Words(TqvBlowFishRC4(repeated), 7, 9));
}

// ---------------------------------------------------------------------------
// Chained mode and check value

TEST(BlowFishRC4Test, ChainedRunAndCheckValue)
{
  Bytes plain(24);
  for (size_t i = 0; i < plain.size(); ++i)
    plain[i] = uint8_t(i);
  TqvBlowFishRC4 cipher("QuillDB");
  const Bytes sealed = Seal(cipher, 0x03020100, 0x07060504, plain);
  EXPECT_EQ(sealed, Hex("58c1efd0a750428f4f927e597bd104148b80b148547dc096"
                        "d2103bb6ad0a61d0"));

  Bytes data(sealed.begin(), sealed.begin() + 24);
  uint8_t check[8];
  cipher.SetIV(0x03020100, 0x07060504);
  cipher.Decrypt(data.data(), data.size());
  cipher.GetCheck(check);
  EXPECT_EQ(data, plain);
  EXPECT_TRUE(std::equal(check, check + 8, sealed.begin() + 24));
}

// 64-bit FNV-1a, so that a whole sealed table block fits in one constant.
uint64_t Fnv1a(const Bytes& aBytes)
{
  uint64_t hash = 0xCBF29CE484222325ull;
  for (uint8_t b : aBytes)
    hash = (hash ^ b) * 0x100000001B3ull;
  return hash;
}

// Whole table block areas sealed under fixed keys and vectors: files written
// earlier keep their bytes, so these must never change. The 8176-byte area
// also starts at an odd place in a buffer to catch alignment assumptions.
TEST(BlowFishRC4Test, SealedTableBlocksKeepTheirBytes)
{
  struct TCase {
    const char* name;
    size_t area;
    uint32_t iv0, iv1;
    const char* head;  // first 16 bytes of the ciphertext, hex
    uint64_t hash;     // FNV-1a of ciphertext and check
  };
  const TCase cases[] = {
      {"4 KB", 4096 - 16, 0x01234567, 0x89ABCDEF, "3d4d654bedf035957527db2fa4845402", 0xA0B20ABF33F10AEAull},
      {"8 KB", 8192 - 16, 0xDEADBEEF, 0x00C0FFEE, "6da025e1ea7053afbac3fe29b3bc52d0", 0xD13F69D336310DACull},
  };
  std::string key;
  for (int i = 0; i < 16; ++i)
    key += char(0x9E * (i + 1));
  TqvBlowFishRC4 cipher(key);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Record-like content: runs of equal bytes, counters and zero padding.
    Bytes plain(c.area);
    for (size_t i = 0; i < plain.size(); ++i)
      plain[i] = i % 64 < 40 ? uint8_t(i * 31 + 7) : i % 64 < 48 ? uint8_t(i / 64) : 0;
    const Bytes sealed = Seal(cipher, c.iv0, c.iv1, plain);
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 16), Hex(c.head));
    EXPECT_EQ(Fnv1a(sealed), c.hash);

    Bytes buffer(sealed.size() + 1);
    std::copy(sealed.begin(), sealed.end(), buffer.begin() + 1);
    uint8_t check[8];
    cipher.SetIV(c.iv0, c.iv1);
    cipher.Decrypt(buffer.data() + 1, c.area);
    cipher.GetCheck(check);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin() + 1));
    EXPECT_TRUE(std::equal(check, check + 8, sealed.end() - 8));
  }
}

TEST(BlowFishRC4Test, BlocksOfEverySizeRoundTrip)
{
  TqvBlowFishRC4 writer(Text(RandomBytes(16, 5)));
  TqvBlowFishRC4 reader(writer.KeyText());
  for (size_t blockSize = 4096; blockSize <= 65536; blockSize *= 2) {
    SCOPED_TRACE(blockSize);
    // The encrypted area of a table block: all but the 16-byte trailer.
    const Bytes plain = RandomBytes(blockSize - 16, uint32_t(blockSize));
    Bytes data = plain;
    uint32_t iv0 = 0, iv1 = 0;
    uint8_t check[8], readCheck[8];
    writer.NewIV(iv0, iv1);
    writer.Encrypt(data.data(), data.size());
    writer.GetCheck(check);
    EXPECT_NE(data, plain);

    reader.SetIV(iv0, iv1);
    reader.Decrypt(data.data(), data.size());
    reader.GetCheck(readCheck);
    EXPECT_EQ(data, plain);
    EXPECT_EQ(std::memcmp(check, readCheck, 8), 0);
  }
}

TEST(BlowFishRC4Test, SplitCallsContinueOneRun)
{
  const Bytes plain = RandomBytes(24, 6);
  TqvBlowFishRC4 cipher("split");
  const Bytes whole = Seal(cipher, 11, 22, plain);

  Bytes data = plain;
  uint8_t check[8];
  cipher.SetIV(11, 22);
  cipher.Encrypt(data.data(), 8);
  cipher.Encrypt(data.data() + 8, 16);
  cipher.GetCheck(check);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), whole.begin()));
  EXPECT_TRUE(std::equal(check, check + 8, whole.begin() + 24));

  cipher.SetIV(11, 22);
  cipher.Decrypt(data.data(), 16);
  cipher.Decrypt(data.data() + 16, 8);
  cipher.GetCheck(check);
  EXPECT_EQ(data, plain);
  EXPECT_TRUE(std::equal(check, check + 8, whole.begin() + 24));
}

TEST(BlowFishRC4Test, TamperedRunsFailTheCheck)
{
  const Bytes plain = RandomBytes(4096 - 16, 7);
  TqvBlowFishRC4 cipher("tamper");
  const Bytes sealed = Seal(cipher, 5, 6, plain);
  const size_t n = plain.size();

  struct Case {
    const char* name;
    size_t flipBit;  // bit of the ciphertext to flip; SIZE_MAX for none
    uint32_t iv0, iv1;
    std::string key;
  };
  const Case cases[] = {
      {"first bit", 0, 5, 6, "tamper"},
      {"middle bit", 8 * (n / 2) + 3, 5, 6, "tamper"},
      {"last bit", 8 * n - 1, 5, 6, "tamper"},
      {"other vector", SIZE_MAX, 5, 7, "tamper"},
      {"other key", SIZE_MAX, 5, 6, "Tamper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data(sealed.begin(), sealed.begin() + n);
    if (c.flipBit != SIZE_MAX)
      data[c.flipBit / 8] ^= uint8_t(1u << (c.flipBit % 8));
    TqvBlowFishRC4 reader(c.key);
    uint8_t check[8];
    reader.SetIV(c.iv0, c.iv1);
    reader.Decrypt(data.data(), n);
    reader.GetCheck(check);
    EXPECT_NE(data, plain);
    EXPECT_FALSE(std::equal(check, check + 8, sealed.begin() + n));
  }
}

TEST(BlowFishRC4Test, ProgrammingErrorsAreRefused)
{
  TqvBlowFishRC4 cipher("misuse");
  Bytes data(24);
  uint8_t check[8];
  cipher.SetIV(1, 2);
  for (size_t count : {1, 7, 12, 23}) {
    EXPECT_THROW(cipher.Encrypt(data.data(), count), platform::EAssertionFailed) << count;
    EXPECT_THROW(cipher.Decrypt(data.data(), count), platform::EAssertionFailed) << count;
  }
  cipher.Encrypt(data.data(), 8);
  EXPECT_FALSE(cipher.Finished());
  cipher.GetCheck(check);
  EXPECT_TRUE(cipher.Finished());
  EXPECT_THROW(cipher.Encrypt(data.data(), 8), platform::EAssertionFailed);
  EXPECT_THROW(cipher.Decrypt(data.data(), 8), platform::EAssertionFailed);
  cipher.SetIV(1, 2);
  EXPECT_NO_THROW(cipher.Encrypt(data.data(), 8));
}

// ---------------------------------------------------------------------------
// Random source

TEST(BlowFishRC4Test, FreshVectorsAndRandomBlocksNeverRepeat)
{
  // Many threads drawing at once, each with its own cipher: no vector and
  // no random block may come twice, however close in time they are drawn.
  constexpr int kThreads = 8, kDraws = 2000;
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&drawn, t] {
      TqvBlowFishRC4 cipher("iv");
      for (int i = 0; i < kDraws; ++i) {
        uint32_t iv0 = 0, iv1 = 0;
        cipher.NewIV(iv0, iv1);
        drawn[t].push_back(uint64_t(iv1) << 32 | iv0);
        uint8_t block[8];
        TqvBlowFishRC4::RandomBlock(block);
        uint64_t value = 0;
        std::memcpy(&value, block, 8);
        drawn[t].push_back(value);
      }
    });
  for (auto& thread : threads)
    thread.join();
  std::set<uint64_t> distinct;
  for (const auto& values : drawn)
    distinct.insert(values.begin(), values.end());
  EXPECT_EQ(distinct.size(), size_t(kThreads) * kDraws * 2);
}

TEST(BlowFishRC4Test, SamePlaintextUnderNewVectorsGivesNewCiphertext)
{
  const Bytes plain(64, 0x5A);
  TqvBlowFishRC4 cipher("vectors");
  Bytes first = plain, second = plain;
  uint32_t iv0 = 0, iv1 = 0;
  cipher.NewIV(iv0, iv1);
  cipher.Encrypt(first.data(), first.size());
  cipher.NewIV(iv0, iv1);
  cipher.Encrypt(second.data(), second.size());
  EXPECT_NE(first, second);
  // The same vector reproduces the same ciphertext.
  Bytes again = plain;
  cipher.SetIV(iv0, iv1);
  cipher.Encrypt(again.data(), again.size());
  EXPECT_EQ(again, second);
}

// ---------------------------------------------------------------------------
// Against the plain model: the cipher's fast paths (parallel Blowfish lanes,
// keystream drawn between rounds, groups cut by call boundaries) must give
// the model's bytes for any key, vector and length.

// aData split at random multiples of 8 into up to four consecutive calls.
template <class TCall>
void InRandomPieces(Bytes& aData, std::mt19937& aGen, TCall aCall)
{
  size_t at = 0;
  for (int piece = 0; piece < 3 && at < aData.size(); ++piece) {
    const size_t count = 8 * (aGen() % ((aData.size() - at) / 8 + 1));
    aCall(aData.data() + at, count);
    at += count;
  }
  aCall(aData.data() + at, aData.size() - at);
}

TEST(BlowFishRC4Test, MatchesThePlainModelOverRandomKeysVectorsAndLengths)
{
  std::mt19937 gen(45);
  // Short runs cover every remainder beside the four-block groups; table
  // block areas cover the sizes the engine uses.
  const size_t tableAreas[] = {4096 - 16, 8192 - 16, 16384 - 16, 65536 - 16};
  for (int keyCase = 0; keyCase < 40; ++keyCase) {
    // Lengths 0 to 300 cover the empty key, the 72-byte Blowfish limit and
    // keys longer than the 256 bytes the keystream takes.
    const size_t keyLength = keyCase == 0 ? 0 : gen() % 301;
    const std::string key = Text(RandomBytes(keyLength, gen()));
    SCOPED_TRACE("key length " + std::to_string(keyLength));
    TqvBlowFishRC4 cipher(key);
    test::TBlowfishRC4Reference model(key);

    for (int m = 0; m < 8; ++m) {
      const uint32_t l = gen(), r = gen();
      uint32_t el = l, er = r;
      cipher.EncryptWords(el, er);
      EXPECT_EQ(uint64_t(er) << 32 | el, model.EncryptPair(l, r));
      uint32_t dl = l, dr = r;
      cipher.DecryptWords(dl, dr);
      EXPECT_EQ(uint64_t(dr) << 32 | dl, model.DecryptPair(l, r));
    }

    // The same keyed cipher runs many vectors, as a pooled one does.
    for (int run = 0; run < 6; ++run) {
      const size_t length = run == 5 ? tableAreas[gen() % 4] : 8 * (gen() % 70);
      const uint32_t iv0 = gen(), iv1 = gen();
      SCOPED_TRACE("length " + std::to_string(length));
      const Bytes plain = RandomBytes(length, gen());
      Bytes expected = plain;
      const Bytes expectedCheck = model.Seal(iv0, iv1, expected);

      Bytes data = plain;
      Bytes check(8);
      cipher.SetIV(iv0, iv1);
      InRandomPieces(data, gen, [&](uint8_t* aAt, size_t aCount) { cipher.Encrypt(aAt, aCount); });
      cipher.GetCheck(check.data());
      ASSERT_EQ(data, expected);
      ASSERT_EQ(check, expectedCheck);

      cipher.SetIV(iv0, iv1);
      InRandomPieces(data, gen, [&](uint8_t* aAt, size_t aCount) { cipher.Decrypt(aAt, aCount); });
      cipher.GetCheck(check.data());
      ASSERT_EQ(data, plain);
      ASSERT_EQ(check, expectedCheck);
    }
  }
}

// Two runs deciphered together give each run's plaintext and check value
// as the model seals them, on every path: runs shorter than a group of
// blocks, table block areas, whole and padded groups; a tampered run fails
// its own check and not the other's.
TEST(BlowFishRC4Test, TwoRunsDecipheredTogetherMatchThePlainModel)
{
  std::mt19937 gen(46);
  const size_t lengths[] = {0, 8, 8 * 31, 8 * 32, 8 * 63, 8 * 64, 8 * 97, 4096 - 16, 8192 - 16, 65536 - 16};
  for (int keyCase = 0; keyCase < 6; ++keyCase) {
    const std::string key = Text(RandomBytes(keyCase == 0 ? 0 : 1 + gen() % 80, gen()));
    TqvBlowFishRC4 first(key), second(key);
    test::TBlowfishRC4Reference model(key);
    for (size_t length : lengths) {
      for (int tampered : {-1, 0, 1}) {
        SCOPED_TRACE("key " + std::to_string(keyCase) + " length " + std::to_string(length) + " tampered " +
                     std::to_string(tampered));
        Bytes plain[2], data[2], sealedCheck[2], check[2];
        TqvBlowFishRC4::TRun runs[2];
        for (int n = 0; n < 2; ++n) {
          plain[n] = RandomBytes(length, gen());
          data[n] = plain[n];
          runs[n].IV0 = gen();
          runs[n].IV1 = gen();
          sealedCheck[n] = model.Seal(runs[n].IV0, runs[n].IV1, data[n]);
          check[n].assign(TqvBlowFishRC4::kCheckSize, 0);
          runs[n].Data = data[n].data();
          runs[n].Check = check[n].data();
        }
        if (tampered >= 0 && length > 0)
          data[tampered][gen() % length] ^= 0x10;
        first.DecryptTwo(second, runs[0], runs[1], length);
        for (int n = 0; n < 2; ++n) {
          const bool intact = n != tampered || length == 0;
          EXPECT_EQ(data[n] == plain[n], intact) << n;
          EXPECT_EQ(check[n] == sealedCheck[n], intact) << n;
        }
      }
    }
  }
}

// Two ciphers keyed with different texts deciphered together: each run
// still matches its own key's model.
TEST(BlowFishRC4Test, TwoRunsUnderDifferentKeysMatchTheirOwnModels)
{
  std::mt19937 gen(47);
  const std::string keys[2] = {Text(RandomBytes(16, gen())), Text(RandomBytes(24, gen()))};
  TqvBlowFishRC4 first(keys[0]), second(keys[1]);
  for (size_t length : {size_t(8 * 64), size_t(4096 - 16)}) {
    SCOPED_TRACE("length " + std::to_string(length));
    Bytes plain[2], data[2], sealedCheck[2], check[2];
    TqvBlowFishRC4::TRun runs[2];
    for (int n = 0; n < 2; ++n) {
      test::TBlowfishRC4Reference model(keys[n]);
      plain[n] = RandomBytes(length, gen());
      data[n] = plain[n];
      runs[n].IV0 = gen();
      runs[n].IV1 = gen();
      sealedCheck[n] = model.Seal(runs[n].IV0, runs[n].IV1, data[n]);
      check[n].assign(TqvBlowFishRC4::kCheckSize, 0);
      runs[n].Data = data[n].data();
      runs[n].Check = check[n].data();
    }
    first.DecryptTwo(second, runs[0], runs[1], length);
    for (int n = 0; n < 2; ++n) {
      EXPECT_EQ(data[n], plain[n]) << n;
      EXPECT_EQ(check[n], sealedCheck[n]) << n;
    }
  }
}

}  // namespace
}  // namespace qvllBlowfishRC4_test
}  // namespace quill
