/*
 * Checks the registries that find encryption engines by name, one for the user side and one for
 * the server side, and the behavior an engine inherits when it overrides little. Small test
 * engines that copy or invert bytes stand in for a cipher, so each result can be worked out by
 * hand. The registries are shared by the whole process, so a test that changes them must restore
 * them before it ends; other tests compare the full list of names.
 */
#include "engine/storage/engines/qvsrEncryptionEngineBase.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "engine/storage/engines/qvseEncryptionEngineBlowfishRC4.h"
#include "platform/StringList.h"

namespace quill {
namespace qvsrEncryptionEngineBase_test {
namespace {

// An engine that only copies, to exercise the base and the registries.
class TCopyEngine : public TqvBaseEncryptionEngine {
  QV_CLASS_META(TCopyEngine, TqvEncryptionEngineClass)
 public:
  // The signature has to match the Create entry of the class info; a copying engine needs none of
  // the arguments.
  static TqvBaseEncryptionEngine* Create(std::u16string_view, const platform::TStringList&, std::span<uint8_t>, bool,
                                         int32_t)
  {
    return new TCopyEngine();
  }
  void EncryptBlock(const void* aSource, void* aDest, int32_t aBlockSize, uint32_t) override
  {
    std::memcpy(aDest, aSource, size_t(aBlockSize));
  }
  // EncryptBlock leaves the bytes as they are, so there is nothing to undo.
  void DecryptBlock(void*, int32_t, uint32_t) override {}
};
// The two size functions are the ones inherited from the base, which is why the registry later
// answers 0 for this engine's trailer and header section.
QV_IMPLEMENT_CLASS_META(TCopyEngine, TqvBaseEncryptionEngine, TqvEncryptionEngineClass, &TCopyEngine::Create,
                        &TCopyEngine::GetBlockTrailerSize, &TCopyEngine::GetHeaderSectionSize)

std::vector<std::u16string> Names(int32_t aKind)
{
  platform::TStringList list;
  // ListEngineNames must clear the list first, or this entry would appear in every comparison.
  list.Add(u"left over");
  TqvBaseEncryptionEngine::ListEngineNames(list, aKind);
  std::vector<std::u16string> names;
  for (int i = 0; i < list.Count(); ++i)
    names.push_back(list[i]);
  return names;
}

TqvErrorCode CodeOf(auto&& aAction, std::u16string* aMessage = nullptr)
{
  // Only encryption engine exceptions become a code; others pass through and fail the test. An
  // action that raises nothing gives 0.
  try {
    aAction();
  } catch (const EqvBaseEncryptionEngineException& e) {
    if (aMessage)
      *aMessage = e.GetErrorMessage();
    return e.GetErrorCode();
  }
  return 0;
}

TEST(EncryptionEngineRegistry, StartUpRegistersBothSides)
{
  platform::TStringList none;
  // The same 48 bytes that GetHeaderSectionSize reports below for this engine.
  std::array<uint8_t, 48> section{};
  auto user = TqvBaseEncryptionEngine::CreateByName(u"FT4JGFQQQII", none, qvEncryptionUserSide, true, section);
  EXPECT_EQ(user->ClassType().Name, std::string_view("TqvUserBlowfishRC4EncryptionEngine"));
  // The same name in another letter case finds the engine, but the server registry answers with a
  // different class.
  auto server = TqvBaseEncryptionEngine::CreateByName(u"ft4jGfqqqii", none, qvEncryptionServerSide, false, {});
  EXPECT_EQ(server->ClassType().Name, std::string_view("TqvServerBlowfishRC4EncryptionEngine"));

  // The empty name is a valid entry that stands for no engine, so it has size 0 instead of raising
  // an error.
  EXPECT_EQ(TqvBaseEncryptionEngine::GetHeaderSectionSize(u"", qvEncryptionUserSide), 0);
  EXPECT_EQ(TqvBaseEncryptionEngine::GetHeaderSectionSize(u"ft4jGfqqqii", qvEncryptionServerSide), 48);
  for (int32_t index = 0; index <= 4; ++index)
    EXPECT_EQ(TqvBaseEncryptionEngine::GetBlockTrailerSize(u"ft4jgfqqqii", qvEncryptionUserSide, index), 16);
  EXPECT_EQ(Names(qvEncryptionUserSide), (std::vector<std::u16string>{u"", u"ft4jGfqqqii"}));
  EXPECT_EQ(Names(qvEncryptionServerSide), (std::vector<std::u16string>{u"", u"ft4jGfqqqii"}));
}

TEST(EncryptionEngineRegistry, UnknownNameIs15503)
{
  platform::TStringList none;
  std::u16string message;
  EXPECT_EQ(CodeOf([&] { TqvBaseEncryptionEngine::CreateByName(u"Nix", none, 0, false, {}); }, &message),
            qvErrUnknownSubEngine);
  EXPECT_EQ(message, u"Unknown encryption engine: \"Nix\"");
  EXPECT_EQ(CodeOf([&] { TqvBaseEncryptionEngine::GetHeaderSectionSize(u"Nix", 1); }), qvErrUnknownSubEngine);
  EXPECT_EQ(CodeOf([&] { TqvBaseEncryptionEngine::GetBlockTrailerSize(u"Nix", 0, 0); }), qvErrUnknownSubEngine);
  // A registry index that does not exist holds no names.
  EXPECT_EQ(CodeOf([&] { TqvBaseEncryptionEngine::GetBlockTrailerSize(u"ft4jGfqqqii", 2, 0); }),
            qvErrUnknownSubEngine);
}

TEST(EncryptionEngineRegistry, RegisterSortsRefusesDuplicatesAndUnregistersEverywhere)
{
  TqvBaseEncryptionEngine::RegisterEngine(TCopyEngine::ClassInfo, u"Copy", qvEncryptionUserSide);
  TqvBaseEncryptionEngine::RegisterEngine(TCopyEngine::ClassInfo, u"Zcopy", qvEncryptionUserSide);
  TqvBaseEncryptionEngine::RegisterEngine(TCopyEngine::ClassInfo, u"Copy", qvEncryptionServerSide);
  // Names are compared without regard to case, so COPY collides with Copy on the user side. Copy
  // on the server side did not, because each side has its own list.
  EXPECT_THROW(TqvBaseEncryptionEngine::RegisterEngine(TCopyEngine::ClassInfo, u"COPY", qvEncryptionUserSide),
               platform::EStringListError);
  // The order ignores case too: by character code the lower-case f would come after Z, yet the
  // entry stands before Zcopy.
  EXPECT_EQ(Names(qvEncryptionUserSide), (std::vector<std::u16string>{u"", u"Copy", u"ft4jGfqqqii", u"Zcopy"}));
  EXPECT_EQ(TqvBaseEncryptionEngine::GetHeaderSectionSize(u"copy", qvEncryptionServerSide), 0);
  EXPECT_EQ(TqvBaseEncryptionEngine::GetBlockTrailerSize(u"zcopy", qvEncryptionUserSide, 0), 0);

  // Unregistering goes by class, so one call removes both user names and the server name.
  TqvBaseEncryptionEngine::UnregisterEngine(TCopyEngine::ClassInfo);
  EXPECT_EQ(Names(qvEncryptionUserSide), (std::vector<std::u16string>{u"", u"ft4jGfqqqii"}));
  EXPECT_EQ(Names(qvEncryptionServerSide), (std::vector<std::u16string>{u"", u"ft4jGfqqqii"}));
}

TEST(EncryptionEngineRegistry, EmptiedRegistryListsOnlyTheEmptyEntry)
{
  // Empties both registries for a moment. The results are collected first and compared only after
  // Initialize has put the engines back.
  qvseEncryptionEngineBlowfishRC4Finalize();
  std::vector<std::u16string> user = Names(qvEncryptionUserSide);
  std::vector<std::u16string> server = Names(qvEncryptionServerSide);
  TqvErrorCode code = CodeOf([] { TqvBaseEncryptionEngine::GetHeaderSectionSize(u"ft4jGfqqqii", 0); });
  qvseEncryptionEngineBlowfishRC4Initialize();
  EXPECT_EQ(user, std::vector<std::u16string>{u""});
  EXPECT_EQ(server, std::vector<std::u16string>{u""});
  EXPECT_EQ(code, qvErrUnknownSubEngine);
}

TEST(EncryptionEngineBase, DefaultsOfTheBase)
{
  // A null Create marks a class that serves only as a base; the shared Blowfish class below is one
  // as well, while its user-side descendant is derived from the engine base.
  EXPECT_EQ(TqvBaseEncryptionEngine::ClassInfo.Create, nullptr);
  EXPECT_EQ(TqvBaseEncryptionEngine::ClassInfo.GetBlockTrailerSize(0), 0);
  EXPECT_EQ(TqvBaseEncryptionEngine::ClassInfo.GetHeaderSectionSize(), 0);
  EXPECT_EQ(TqvBlowfishRC4EncryptionEngine::ClassInfo.Create, nullptr);
  EXPECT_TRUE(TqvUserBlowfishRC4EncryptionEngine::ClassInfo.InheritsFrom(TqvBaseEncryptionEngine::ClassInfo));

  TCopyEngine engine;
  platform::TStringList passwords;
  passwords.Add(u"egal");
  // The base accepts any password list and keeps none of it, so GetPassword stays empty. Changing
  // a password raises an error instead of being ignored.
  EXPECT_EQ(engine.CheckPasswords(passwords), 0);
  EXPECT_EQ(engine.GetPassword(), u"");
  std::array<uint8_t, 48> section{};
  EXPECT_EQ(CodeOf([&] { engine.ChangePassword(section, u"neu"); }), qvErrNotSupported);
}

// The base decrypts two blocks one after the other and answers a block
// whose DecryptBlock raised as not decrypted, the other one still done.
TEST(EncryptionEngineBase, TwoBlocksDecryptInTurnAndEachAnswersForItself)
{
  // Inverts its blocks; one starting with 0xFF does not decrypt.
  class TInvertEngine : public TCopyEngine {
   public:
    void DecryptBlock(void* aBlock, int32_t aBlockSize, uint32_t) override
    {
      auto* bytes = static_cast<uint8_t*>(aBlock);
      // Raised before any byte changes, so a block that fails keeps its contents and the checks
      // can tell it from an inverted one.
      if (bytes[0] == 0xFF)
        throw EqvBaseEncryptionEngineException(qvErrFileCorrupt);
      for (int32_t n = 0; n < aBlockSize; ++n)
        bytes[n] = uint8_t(~bytes[n]);
    }
  } engine;
  // Bit 1 of the answer stands for the first block and bit 2 for the second. With 0xFF and 0x02
  // only the second decrypts, which gives 2.
  const struct {
    uint8_t First, Second;
    unsigned Decrypted;
  } cases[] = {{0x01, 0x02, 3}, {0xFF, 0x02, 2}, {0x01, 0xFF, 1}, {0xFF, 0xFF, 0}};
  for (const auto& c : cases) {
    std::array<uint8_t, 16> first, second;
    first.fill(c.First);
    second.fill(c.Second);
    EXPECT_EQ(engine.DecryptTwoBlocks(first.data(), 0, second.data(), 16, 16), c.Decrypted);
    // The last byte shows that the block was done to its end: 0x01 becomes 0xFE, while a failed
    // block still holds 0xFF.
    EXPECT_EQ(first[15], (c.Decrypted & 1) ? uint8_t(~c.First) : c.First);
    EXPECT_EQ(second[15], (c.Decrypted & 2) ? uint8_t(~c.Second) : c.Second);
  }

  // Blocks a reader may not want: the base decrypts them whole, then asks
  // for each (here: wanted when its first byte is the argument); a block
  // that does not decrypt is neither read nor answered as not wanted.
  const TqvWantedBlock wantsFE{[](const uint8_t* aHead, unsigned aArg) noexcept { return aHead[0] == aArg; }, 0xFE};
  // Bits 1 and 2 mean decrypted and wanted, 4 and 8 decrypted but not wanted, for the first and
  // second block. 0x01 inverts to 0xFE and is wanted; 0x02 inverts to 0xFD and is not, so that
  // pair answers 1 | 8. A block starting with 0xFF sets no bit, and without a pair the second
  // block is passed as null.
  const struct {
    uint8_t First, Second;
    bool Pair;
    unsigned Answer;
  } wantedCases[] = {{0x01, 0x01, true, 3},  {0x01, 0x02, true, 1 | 8}, {0x02, 0x01, true, 4 | 2},
                     {0x02, 0x02, true, 12}, {0xFF, 0x02, true, 8},     {0x01, 0x00, false, 1},
                     {0x02, 0x00, false, 4}, {0xFF, 0x00, false, 0}};
  for (const auto& c : wantedCases) {
    std::array<uint8_t, 16> first, second;
    first.fill(c.First);
    second.fill(c.Second);
    EXPECT_EQ(engine.DecryptWantedBlocks(first.data(), 0, c.Pair ? second.data() : nullptr, 16, 16, wantsFE, wantsFE),
              c.Answer)
        << int(c.First) << " " << int(c.Second);
    // The mask 10 joins bits 2 and 8: a second block that is not wanted has still been decrypted
    // in place, so 0x02 reads 0xFD. With no pair it keeps its 0x00.
    EXPECT_EQ(second[15], (c.Answer & 10) ? uint8_t(~c.Second) : c.Second);
  }
}

}  // namespace
}  // namespace qvsrEncryptionEngineBase_test
}  // namespace quill
