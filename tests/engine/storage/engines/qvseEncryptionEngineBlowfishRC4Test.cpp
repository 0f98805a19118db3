#include "engine/storage/engines/qvseEncryptionEngineBlowfishRC4.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/engines/qvllBlowfishRC4.h"
#include "platform/CodePages.h"
#include "platform/StringList.h"

namespace quill {
namespace qvseEncryptionEngineBlowfishRC4_test {
namespace {

using Section = std::array<uint8_t, 48>;
using Engine = std::unique_ptr<TqvBaseEncryptionEngine>;

constexpr int32_t kBlockSizes[] = {4096, 8192, 16384, 32768, 65536};

platform::TStringList Passwords(std::initializer_list<std::u16string_view> aPasswords)
{
  platform::TStringList list;
  for (std::u16string_view password : aPasswords)
    list.Add(password);
  return list;
}

Engine NewTable(Section& aSection, std::initializer_list<std::u16string_view> aPasswords,
                int32_t aKind = qvEncryptionUserSide)
{
  return TqvBaseEncryptionEngine::CreateByName(qvBlowfishRC4EngineName, Passwords(aPasswords), aKind, true, aSection);
}

Engine OpenTable(Section& aSection, std::initializer_list<std::u16string_view> aPasswords,
                 int32_t aKind = qvEncryptionUserSide)
{
  return TqvBaseEncryptionEngine::CreateByName(qvBlowfishRC4EngineName, Passwords(aPasswords), aKind, false,
                                               aSection);
}

template <class F>
TqvErrorCode CodeOf(F&& aAction)
{
  try {
    aAction();
  } catch (const EqvBlowfishRC4EncryptionEngineException& e) {
    return e.GetErrorCode();
  }
  return 0;
}

std::vector<uint8_t> PlainBlock(int32_t aBlockSize, uint32_t aSeed)
{
  std::vector<uint8_t> block(static_cast<size_t>(aBlockSize));
  uint32_t x = aSeed * 2654435761u + 1;
  for (uint8_t& b : block) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return block;
}

std::vector<uint8_t> Encrypted(TqvBaseEncryptionEngine& aEngine, const std::vector<uint8_t>& aPlain)
{
  std::vector<uint8_t> out(aPlain.size());
  aEngine.EncryptBlock(aPlain.data(), out.data(), int32_t(aPlain.size()), 0);
  return out;
}

bool SameArea(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
  return std::memcmp(a.data(), b.data(), a.size() - 16) == 0;
}

uint32_t Word(const uint8_t* p)
{
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Every block size: a block written by the engine that created the table
// decrypts with an engine that opens it with the password, since the data
// key travels in the section.
TEST(BlowfishRC4EncryptionEngine, BlocksRoundTripThroughTheSection)
{
  Section section{};
  Engine writer = NewTable(section, {u"Geheim"});
  Engine reader = OpenTable(section, {u"Geheim"});
  for (int32_t size : kBlockSizes) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> plain = PlainBlock(size, uint32_t(size));
    std::vector<uint8_t> stored = Encrypted(*writer, plain);
    EXPECT_FALSE(SameArea(stored, plain));
    reader->DecryptBlock(stored.data(), size, uint32_t(size));
    EXPECT_TRUE(SameArea(stored, plain));
  }
}

TEST(BlowfishRC4EncryptionEngine, SameBlockWrittenTwiceIsStoredDifferently)
{
  Section section{};
  Engine engine = NewTable(section, {});
  std::vector<uint8_t> plain = PlainBlock(4096, 1);
  std::vector<uint8_t> first = Encrypted(*engine, plain);
  std::vector<uint8_t> second = Encrypted(*engine, plain);
  EXPECT_NE(std::memcmp(first.data() + 4080, second.data() + 4080, 8), 0);  // vectors
  EXPECT_FALSE(SameArea(first, second));
  engine->DecryptBlock(first.data(), 4096, 0);
  engine->DecryptBlock(second.data(), 4096, 0);
  EXPECT_TRUE(SameArea(first, plain));
  EXPECT_TRUE(SameArea(second, plain));
}

// A changed byte in the encrypted area, the vector or the check value is
// refused with 8962, and the cipher goes back to the pool each time.
TEST(BlowfishRC4EncryptionEngine, AnyChangedByteIsDetected)
{
  Section section{};
  Engine engine = NewTable(section, {u"pw"});
  auto& blowfish = static_cast<TqvBlowfishRC4EncryptionEngine&>(*engine);
  std::vector<uint8_t> stored = Encrypted(*engine, PlainBlock(4096, 2));
  for (size_t pos : {size_t(0), size_t(5), size_t(8), size_t(2048), size_t(4079), size_t(4080), size_t(4087),
                     size_t(4088), size_t(4095)}) {
    SCOPED_TRACE(pos);
    std::vector<uint8_t> damaged = stored;
    damaged[pos] ^= 0x01;
    EXPECT_EQ(CodeOf([&] { engine->DecryptBlock(damaged.data(), 4096, 0); }), qvErrFileCorrupt);
    EXPECT_EQ(blowfish.PooledCipherCount(), 1);
  }
  // A block of another table (another data key) is refused the same way.
  Section other{};
  Engine stranger = NewTable(other, {u"pw"});
  std::vector<uint8_t> foreign = Encrypted(*stranger, PlainBlock(4096, 2));
  EXPECT_EQ(CodeOf([&] { engine->DecryptBlock(foreign.data(), 4096, 0); }), qvErrFileCorrupt);
}

// Two blocks decrypted together come back as DecryptBlock gives each, in
// every block size; a damaged block (its area, vector or check value) is
// answered as not decrypted without the other one being affected.
TEST(BlowfishRC4EncryptionEngine, TwoBlocksDecryptTogetherAndEachIsChecked)
{
  Section section{};
  Engine engine = NewTable(section, {u"pw"});
  for (int32_t size : kBlockSizes) {
    const std::vector<uint8_t> plain[2] = {PlainBlock(size, 3), PlainBlock(size, 4)};
    const std::vector<uint8_t> stored[2] = {Encrypted(*engine, plain[0]), Encrypted(*engine, plain[1])};
    for (int damaged : {-1, 0, 1})
      for (size_t pos : {size_t(7), size_t(size) - 20, size_t(size) - 12, size_t(size) - 1}) {
        SCOPED_TRACE(std::to_string(size) + " damaged " + std::to_string(damaged) + " at " + std::to_string(pos));
        std::vector<uint8_t> blocks[2] = {stored[0], stored[1]};
        if (damaged >= 0)
          blocks[damaged][pos] ^= 0x04;
        const unsigned decrypted = engine->DecryptTwoBlocks(blocks[0].data(), 0, blocks[1].data(), 0, size);
        for (int n = 0; n < 2; ++n) {
          EXPECT_EQ((decrypted >> n) & 1, n == damaged ? 0u : 1u) << n;
          // A damaged check value leaves the area deciphered right.
          EXPECT_EQ(SameArea(blocks[n], plain[n]), n != damaged || pos >= size_t(size) - 8) << n;
        }
      }
  }
}

// Blocks judged by their head: a wanted block (alone, or paired with a
// wanted or an unwanted one) comes back as DecryptBlock gives it and is
// checked; an unwanted one is answered as such and never as read, whatever
// its partner; a damaged wanted block fails its check alone.
TEST(BlowfishRC4EncryptionEngine, BlocksNotWantedAreLeftAfterTheirHead)
{
  Section section{};
  Engine engine = NewTable(section, {u"pw"});
  const TqvWantedBlock wantsA{[](const uint8_t* aHead, unsigned aArg) noexcept { return aHead[0] == aArg; }, 'A'};
  const struct {
    char First, Second;  // head bytes; 0: no second block
    int Damaged;         // block damaged in its area, -1: none
    unsigned Answer;
  } cases[] = {{'A', 0, -1, 1},   {'B', 0, -1, 4},   {'A', 0, 0, 0},    {'A', 'A', -1, 3}, {'A', 'B', -1, 9},
               {'B', 'A', -1, 6}, {'B', 'B', -1, 12}, {'A', 'A', 1, 1}, {'A', 'B', 0, 8}};
  for (int32_t size : kBlockSizes)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(size) + " " + c.First + (c.Second ? c.Second : '-') + " damaged " +
                   std::to_string(c.Damaged));
      std::vector<uint8_t> plain[2] = {PlainBlock(size, 5), PlainBlock(size, 6)};
      plain[0][0] = uint8_t(c.First);
      plain[1][0] = uint8_t(c.Second);
      std::vector<uint8_t> blocks[2] = {Encrypted(*engine, plain[0]), Encrypted(*engine, plain[1])};
      if (c.Damaged >= 0)
        blocks[c.Damaged][size_t(size) / 2] ^= 0x20;
      const unsigned answer = engine->DecryptWantedBlocks(blocks[0].data(), 0, c.Second ? blocks[1].data() : nullptr,
                                                          0, size, wantsA, wantsA);
      EXPECT_EQ(answer, c.Answer);
      for (int n = 0; n < (c.Second ? 2 : 1); ++n)
        if ((answer >> n) & 1)
          EXPECT_TRUE(SameArea(blocks[n], plain[n])) << n;
    }
  EXPECT_EQ(static_cast<TqvBlowfishRC4EncryptionEngine&>(*engine).PooledCipherCount(), 2);
}

TEST(BlowfishRC4EncryptionEngine, TablePasswordIsVerifiedExactly)
{
  Section section{};
  Engine created = NewTable(section, {u"Geheim"});
  EXPECT_EQ(created->GetPassword(), u"Geheim");

  Engine opened = OpenTable(section, {u"falsch", u"Geheim", u"auch falsch"});
  EXPECT_EQ(opened->GetPassword(), u"Geheim");
  EXPECT_EQ(opened->CheckPasswords(Passwords({u"x", u"Geheim"})), 0);
  EXPECT_EQ(opened->CheckPasswords(Passwords({u"geheim"})), qvErrInvalidPassword);
  EXPECT_EQ(opened->CheckPasswords(Passwords({})), qvErrInvalidPassword);

  for (auto passwords : {Passwords({}), Passwords({u"geheim"}), Passwords({u"", u"GEHEIM"})}) {
    EXPECT_EQ(CodeOf([&] {
                TqvBaseEncryptionEngine::CreateByName(qvBlowfishRC4EngineName, passwords, qvEncryptionUserSide,
                                                      false, section);
              }),
              qvErrInvalidPassword);
  }
}

// Non-ASCII passwords go through the system code page.
TEST(BlowfishRC4EncryptionEngine, PasswordUsesTheSystemCodePage)
{
  Section section{};
  NewTable(section, {u"Schl\u00FCssel"});
  std::string key(reinterpret_cast<const char*>(section.data()), 16);
  key += "Schl\xFCssel";
  TqvBlowFishRC4 cipher(key);
  uint8_t dataKey[16];
  std::memcpy(dataKey, section.data() + 24, 16);
  cipher.SetIV(Word(section.data() + 16), Word(section.data() + 20));
  cipher.Decrypt(dataKey, 16);
  uint8_t check[8];
  cipher.GetCheck(check);
  EXPECT_EQ(std::memcmp(check, section.data() + 40, 8), 0);
}

TEST(BlowfishRC4EncryptionEngine, TableWithoutPasswordOpensWithThePassphrase)
{
  // No password, and an empty password, both mean a table without password.
  for (auto created : {Passwords({}), Passwords({u""})}) {
    Section section{};
    Engine writer = TqvBaseEncryptionEngine::CreateByName(qvBlowfishRC4EngineName, created, qvEncryptionUserSide,
                                                          true, section);
    EXPECT_EQ(writer->GetPassword(), u"");
    std::vector<uint8_t> stored = Encrypted(*writer, PlainBlock(8192, 3));
    for (auto tried : {Passwords({}), Passwords({u"irgendwas", u"x"})}) {
      Engine reader = TqvBaseEncryptionEngine::CreateByName(qvBlowfishRC4EngineName, tried, qvEncryptionUserSide,
                                                            false, section);
      EXPECT_EQ(reader->GetPassword(), u"");
      EXPECT_EQ(reader->CheckPasswords(Passwords({})), 0);
      std::vector<uint8_t> copy = stored;
      reader->DecryptBlock(copy.data(), 8192, 0);
      EXPECT_TRUE(SameArea(copy, PlainBlock(8192, 3)));
    }
    // The other side's passphrase does not open it.
    EXPECT_EQ(CodeOf([&] { OpenTable(section, {}, qvEncryptionServerSide); }), qvErrInvalidPassword);
  }
}

// A section whose data key is sealed with the salt alone belongs to a table
// that was given an empty password when it was created; it opens without
// password.
TEST(BlowfishRC4EncryptionEngine, SectionSealedWithTheSaltAloneOpens)
{
  Section section{};
  for (size_t i = 0; i < 16; ++i)
    section[i] = uint8_t(0xA0 + i);
  uint8_t dataKey[16];
  for (size_t i = 0; i < 16; ++i)
    dataKey[i] = uint8_t(i * 7 + 1);
  std::memcpy(section.data() + 24, dataKey, 16);
  TqvBlowFishRC4 sealer(std::string(reinterpret_cast<const char*>(section.data()), 16));
  uint32_t iv0 = 0, iv1 = 0;
  sealer.NewIV(iv0, iv1);
  for (int k = 0; k < 4; ++k) {
    section[16 + k] = uint8_t(iv0 >> (8 * k));
    section[20 + k] = uint8_t(iv1 >> (8 * k));
  }
  sealer.Encrypt(section.data() + 24, 16);
  sealer.GetCheck(section.data() + 40);

  for (auto tried : {Passwords({}), Passwords({u""}), Passwords({u"falsch"})}) {
    Engine engine = TqvBaseEncryptionEngine::CreateByName(qvBlowfishRC4EngineName, tried, qvEncryptionUserSide,
                                                          false, section);
    EXPECT_EQ(engine->GetPassword(), u"");
    // Its blocks are keyed with that data key.
    std::vector<uint8_t> stored = Encrypted(*engine, PlainBlock(4096, 4));
    TqvBlowFishRC4 blockCipher(std::string(reinterpret_cast<const char*>(dataKey), 16));
    blockCipher.SetIV(Word(stored.data() + 4080), Word(stored.data() + 4084));
    blockCipher.Decrypt(stored.data(), 4080);
    uint8_t check[8];
    blockCipher.GetCheck(check);
    EXPECT_EQ(std::memcmp(check, stored.data() + 4088, 8), 0);
    EXPECT_TRUE(SameArea(stored, PlainBlock(4096, 4)));
  }
}

TEST(BlowfishRC4EncryptionEngine, MoreThanOnePasswordWhenCreatingIsRefused)
{
  Section section{};
  try {
    NewTable(section, {u"eins", u"zwei"});
    FAIL() << "no exception";
  } catch (const EqvBlowfishRC4EncryptionEngineException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrInvalidParam);
    EXPECT_EQ(e.GetErrorMessage(), u"More then one key specified when creating new table");
  }
  EXPECT_EQ(section, Section{});
}

// The section holds the data key sealed under salt + password; blocks are
// keyed with the plain data key. Checked here with the cipher alone.
TEST(BlowfishRC4EncryptionEngine, SectionAndTrailerLayout)
{
  Section section{};
  Engine engine = NewTable(section, {u"Geheim"});
  std::string kek(reinterpret_cast<const char*>(section.data()), 16);
  kek += "Geheim";
  TqvBlowFishRC4 unsealer(kek);
  unsealer.SetIV(Word(section.data() + 16), Word(section.data() + 20));
  uint8_t dataKey[16];
  std::memcpy(dataKey, section.data() + 24, 16);
  unsealer.Decrypt(dataKey, 16);
  uint8_t check[8];
  unsealer.GetCheck(check);
  ASSERT_EQ(std::memcmp(check, section.data() + 40, 8), 0);

  std::vector<uint8_t> plain = PlainBlock(16384, 5);
  std::vector<uint8_t> stored = Encrypted(*engine, plain);
  TqvBlowFishRC4 blockCipher(std::string(reinterpret_cast<const char*>(dataKey), 16));
  blockCipher.SetIV(Word(stored.data() + 16368), Word(stored.data() + 16372));
  blockCipher.Decrypt(stored.data(), 16368);
  blockCipher.GetCheck(check);
  EXPECT_EQ(std::memcmp(check, stored.data() + 16376, 8), 0);
  EXPECT_TRUE(SameArea(stored, plain));

  // Two tables with the same password share nothing of their sections.
  Section other{};
  NewTable(other, {u"Geheim"});
  for (auto [from, to] : {std::pair{0, 16}, std::pair{16, 24}, std::pair{24, 40}, std::pair{40, 48}})
    EXPECT_NE(std::memcmp(section.data() + from, other.data() + from, size_t(to - from)), 0) << from;
}

// A change of password re-seals only the data key: the old password stops
// working, the new one opens, and blocks written before still decrypt.
TEST(BlowfishRC4EncryptionEngine, ChangePasswordReSealsTheDataKey)
{
  Section section{};
  Engine engine = NewTable(section, {u"alt"});
  std::vector<uint8_t> plain = PlainBlock(4096, 6);
  std::vector<uint8_t> before = Encrypted(*engine, plain);
  Section old = section;

  engine->ChangePassword(section, u"neu");
  EXPECT_EQ(engine->GetPassword(), u"neu");
  EXPECT_EQ(engine->CheckPasswords(Passwords({u"alt"})), qvErrInvalidPassword);
  EXPECT_NE(std::memcmp(old.data(), section.data(), 16), 0);  // new salt
  std::vector<uint8_t> copy = before;
  engine->DecryptBlock(copy.data(), 4096, 0);
  EXPECT_TRUE(SameArea(copy, plain));

  EXPECT_EQ(CodeOf([&] { OpenTable(section, {u"alt"}); }), qvErrInvalidPassword);
  Engine reopened = OpenTable(section, {u"neu"});
  copy = before;
  reopened->DecryptBlock(copy.data(), 4096, 0);
  EXPECT_TRUE(SameArea(copy, plain));

  // An empty new password leaves the table without password.
  reopened->ChangePassword(section, u"");
  EXPECT_EQ(reopened->GetPassword(), u"");
  Engine open = OpenTable(section, {});
  copy = before;
  open->DecryptBlock(copy.data(), 4096, 0);
  EXPECT_TRUE(SameArea(copy, plain));
}

// Without a header section the blocks are keyed with the passphrase, and
// there is no data key whose password could change.
TEST(BlowfishRC4EncryptionEngine, EngineWithoutSection)
{
  Engine engine = TqvBaseEncryptionEngine::CreateByName(qvBlowfishRC4EngineName, Passwords({u"pw"}),
                                                        qvEncryptionServerSide, false, {});
  auto& blowfish = static_cast<TqvBlowfishRC4EncryptionEngine&>(*engine);
  std::vector<uint8_t> stored = Encrypted(*engine, PlainBlock(4096, 7));
  TqvBlowFishRC4 cipher(blowfish.GetBuiltinPassphrase());
  cipher.SetIV(Word(stored.data() + 4080), Word(stored.data() + 4084));
  cipher.Decrypt(stored.data(), 4080);
  EXPECT_TRUE(SameArea(stored, PlainBlock(4096, 7)));
  Section section{};
  EXPECT_EQ(CodeOf([&] { engine->ChangePassword(section, u"neu"); }), qvErrNotSupported);
}

TEST(BlowfishRC4EncryptionEngine, ShortSectionIsACorruptHeader)
{
  uint8_t section[47] = {};
  for (bool creating : {true, false})
    EXPECT_EQ(CodeOf([&] {
                TqvBaseEncryptionEngine::CreateByName(qvBlowfishRC4EngineName, Passwords({}), qvEncryptionUserSide,
                                                      creating, section);
              }),
              qvErrHeaderCorrupt);
}

// The passphrases are fixed bytes in code page 1252, whatever the system
// code page is.
TEST(BlowfishRC4EncryptionEngine, BuiltinPassphrasesAreCodePage1252Bytes)
{
  const std::string user =
      "q7rw2tkp9zl4mxb8vn1c&jd6fh3gys5e/tu0wa2iq7oe\xA7k4rz9nmb1lp8\xE4jc6wy3";
  const std::string server =
      "k9m2pq7w$tz4/nb6rv8x3c\xA7ja5hf1dg0ys7eu2iw4o&lq9kz6mx3bp8nv1rc5tj7";
  ASSERT_EQ(user.size(), 64u);
  ASSERT_EQ(server.size(), 64u);

  uint32_t saved = platform::GetACP();
  ASSERT_TRUE(platform::SetSystemCodePage(1251));  // has no "ä"
  Engine userEngine = TqvBaseEncryptionEngine::CreateByName(qvBlowfishRC4EngineName, Passwords({}),
                                                            qvEncryptionUserSide, false, {});
  Engine serverEngine = TqvBaseEncryptionEngine::CreateByName(qvBlowfishRC4EngineName, Passwords({}),
                                                              qvEncryptionServerSide, false, {});
  std::string userText = static_cast<TqvBlowfishRC4EncryptionEngine&>(*userEngine).GetBuiltinPassphrase();
  std::string serverText = static_cast<TqvBlowfishRC4EncryptionEngine&>(*serverEngine).GetBuiltinPassphrase();
  platform::SetSystemCodePage(saved);
  EXPECT_EQ(userText, user);
  EXPECT_EQ(serverText, server);
}

// Several threads encrypt and decrypt through one engine, each with a cipher
// of the pool.
TEST(BlowfishRC4EncryptionEngine, ConcurrentBlocksThroughThePool)
{
  Section section{};
  Engine engine = NewTable(section, {u"pw"});
  auto& blowfish = static_cast<TqvBlowfishRC4EncryptionEngine&>(*engine);
  constexpr int kThreads = 6;
  constexpr int kBlocks = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        int32_t size = kBlockSizes[(t + i) % 2];
        std::vector<uint8_t> plain = PlainBlock(size, uint32_t(t * 1000 + i));
        std::vector<uint8_t> stored(plain.size());
        try {
          engine->EncryptBlock(plain.data(), stored.data(), size, 0);
          engine->DecryptBlock(stored.data(), size, 0);
          if (!SameArea(stored, plain))
            ++failures;
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(blowfish.PooledCipherCount(), 1);
  EXPECT_LE(blowfish.PooledCipherCount(), kThreads);
}

}  // namespace
}  // namespace qvseEncryptionEngineBlowfishRC4_test
}  // namespace quill
