/*
 * Checks what a base file offers before any table sits on it: choosing a class and directory from
 * a name, finding a header format by signature, checking block headers and scanning encrypted
 * blocks. The registry tests use a small header factory whose static functions are registered
 * through its class meta and whose instances record the signature they were made with. Since that
 * registry is shared by the whole process, the test that changes it empties it first and has the
 * start-up formats restored on leaving. Expected failures are run through a helper that turns an
 * exception into its error code, so one line can compare both.
 */
#include "engine/storage/qvsrBaseFile.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/storage/engines/qvsrEncryptionEngineBase.h"
#include "engine/storage/qvseHeaderAccess.h"
#include "engine/storage/qvsrFileImplWin32.h"
#include "platform/Files.h"
#include "platform/StringList.h"
#include "tests/support/TestSupport.h"

namespace quill {
namespace qvsrBaseFile_test {
namespace {

namespace fs = std::filesystem;

// A header format for the registry tests: version 1 refuses new files.
class TTestFactory : public TqvBaseFileHeaderAccessFactory {
  QV_CLASS_META(TTestFactory, TqvFileHeaderAccessFactoryClass)
 public:
  TTestFactory(uint32_t aSignature, TqvBaseFile* aFile) : TqvBaseFileHeaderAccessFactory(aFile), Signature(aSignature)
  {
  }
  // Called through the class meta, not directly by the tests. The header bytes are ignored, so the
  // signature argument alone tells how the registry resolved a request.
  static TqvBaseFileHeaderAccessFactory* Create(uint32_t aSignature, TqvBaseFile* aFile, uint8_t*)
  {
    return new TTestFactory(aSignature, aFile);
  }
  // The dictionary is never read, so the tests may pass nullptr; the outcome depends on aCreating
  // alone.
  static void CheckDictionary(TqvDataDictionary*, bool aCreating)
  {
    if (aCreating)
      throw EqvFileHeaderAccessException(qvErrNotSupported, u"Can't create new files with v1 header");
  }
  static int32_t GetBlockOverhead() { return 4; }
  uint32_t GetBlockCount(const uint8_t*) override { return 0; }

  // Kept so a test can tell a factory made for an existing header (0) from one made with an
  // explicit signature.
  uint32_t Signature;
};
// The three static functions go into the class meta, which lets the registry create a factory,
// check a dictionary or ask for the overhead with just a signature and no instance.
QV_IMPLEMENT_CLASS_META(TTestFactory, TqvBaseFileHeaderAccessFactory, TqvFileHeaderAccessFactoryClass,
                        &TTestFactory::Create, &TTestFactory::CheckDictionary, &TTestFactory::GetBlockOverhead)

template <class E = EqvBaseException>
TqvErrorCode CodeOf(auto&& aAction, std::u16string* aMessage = nullptr)
{
  // Answers 0 when nothing is thrown. An exception that is not an E passes through and fails the
  // test, so naming a narrower E also checks the exception's type.
  try {
    aAction();
  } catch (const E& e) {
    if (aMessage)
      *aMessage = e.GetErrorMessage();
    return e.GetErrorCode();
  }
  return 0;
}

// Files are given back through Free(), so a plain unique_ptr with its default delete would not do.
struct TFileDeleter {
  void operator()(TqvBaseFile* aFile) const { aFile->Free(); }
};
using TFilePtr = std::unique_ptr<TqvBaseFile, TFileDeleter>;

class BaseFileTest : public test::TempDirTest {
 protected:
  std::u16string Path(std::string_view aName) const { return platform::Utf8ToUtf16((TempDir() / aName).string()); }
  // Ends with a delimiter, unlike Path(), so that expected directories can be built by appending,
  // as in Dir() + u"Daten/".
  std::u16string Dir() const { return platform::IncludeTrailingPathDelimiter(platform::Utf8ToUtf16(TempDir().string())); }
};

TEST_F(BaseFileTest, CreateFileInfoChoosesTheClassAndTheDirectory)
{
  TFilePtr table(TqvBaseFile::CreateFileInfo(true, Path("Daten/t.qvt"), nullptr));
  EXPECT_TRUE(table->Is<TqvDualWin32File>());
  EXPECT_EQ(table->GetName(), Path("Daten/t.qvt"));
  EXPECT_EQ(table->GetDirectory(), Dir() + u"Daten/");
  EXPECT_EQ(table->GetInitialSize(), 1u);
  EXPECT_EQ(table->GetGrowSize(), 1u);

  // The name climbs out of "sub" again, so the directory must come out as the current one, with
  // neither "sub" nor ".." left in it.
  TFilePtr journal(TqvBaseFile::CreateFileInfo(false, u"sub/../7.q$2", nullptr));
  // Compares the exact class name, where Is<> would also accept a derived class.
  EXPECT_EQ(journal->ClassType().Name, std::string_view("TqvBaseWin32File"));
  EXPECT_EQ(journal->GetDirectory(),
            platform::IncludeTrailingPathDelimiter(platform::Utf8ToUtf16(fs::current_path().string())));
}

TEST_F(BaseFileTest, RelativeNamesExpandAgainstTheFilesFolder)
{
  TFilePtr file(TqvBaseFile::CreateFileInfo(true, Path("Daten/t.qvt"), nullptr));
  // The blanks around the name are dropped before it is joined to the folder.
  EXPECT_EQ(file->ExpandRelativeName(u"  blob.dat "), Dir() + u"Daten/blob.dat");
  EXPECT_EQ(file->ExpandRelativeName(u"Anhang/blob.dat"), Dir() + u"Daten/Anhang/blob.dat");
  // Absolute names stay as they are.
  EXPECT_EQ(file->ExpandRelativeName(u"/srv/blobs/b.dat"), u"/srv/blobs/b.dat");
}

TEST_F(BaseFileTest, FactoriesAreFoundBySignature)
{
  std::array<uint8_t, 4096> header{};
  TFilePtr file(TqvBaseFile::CreateFileInfo(true, Path("t.qvt"), nullptr));
  // Without the table formats of the start-up no factory is registered.
  struct TFormatsRemoved {
    // Tied to a scope so that the start-up formats return even if an exception leaves the test
    // early; later tests in the same process rely on them.
    TFormatsRemoved() { qvseHeaderAccessFinalize(); }
    ~TFormatsRemoved() { qvseHeaderAccessInitialize(); }
  } removed;
  EXPECT_EQ(CodeOf([&] { TqvBaseFileHeaderAccessFactory::CreateForSignature(0, header.data(), file.get()); }),
            qvErrNoHeaderAccessFactories);

  // One class may serve several signatures, but a signature can be registered once: the second
  // "TSV1" below is refused.
  TqvBaseFileHeaderAccessFactory::RegisterFactory(TTestFactory::ClassInfo, qvSignature("TSV1"));
  TqvBaseFileHeaderAccessFactory::RegisterFactory(TTestFactory::ClassInfo, qvSignature("TST9"));
  EXPECT_THROW(TqvBaseFileHeaderAccessFactory::RegisterFactory(TTestFactory::ClassInfo, qvSignature("TSV1")),
               platform::EStringListError);

  std::memcpy(header.data(), "TST9", 4);
  // Found by the header's signature, the factory is made with 0: it reads an
  // existing header. Made with a signature, it initialises a new one.
  auto byHeader = TqvBaseFileHeaderAccessFactory::CreateForSignature(0, header.data(), file.get());
  EXPECT_TRUE(byHeader->Is<TTestFactory>());
  EXPECT_EQ(static_cast<TTestFactory*>(byHeader.get())->Signature, 0u);
  EXPECT_EQ(byHeader->GetFile(), file.get());
  // The header still carries "TST9" here, so this shows that an explicit signature takes
  // precedence over the header's bytes.
  auto byValue = TqvBaseFileHeaderAccessFactory::CreateForSignature(qvSignature("TSV1"), header.data(), file.get());
  EXPECT_EQ(static_cast<TTestFactory*>(byValue.get())->Signature, qvSignature("TSV1"));

  // Signatures are bytes: another letter case is another signature.
  std::memcpy(header.data(), "qv!1", 4);
  std::u16string message;
  // A header with an unknown signature is reported as a file that cannot be opened, naming the
  // file; the lookups by value below report an unknown header access instead.
  EXPECT_EQ(CodeOf<EqvFileHeaderAccessException>(
                [&] { TqvBaseFileHeaderAccessFactory::CreateForSignature(0, header.data(), file.get()); }, &message),
            qvErrCannotOpenFile);
  EXPECT_EQ(message, u"\"" + Path("t.qvt") + u"\" is not a QuillDB formatted file, or its file header is corrupt");

  EXPECT_EQ(TqvBaseFileHeaderAccessFactory::GetBlockOverhead(qvSignature("TSV1")), 4);
  EXPECT_EQ(CodeOf([] { TqvBaseFileHeaderAccessFactory::GetBlockOverhead(qvSignature("TSV2")); }),
            qvErrUnknownHeaderAccess);
  // Not wrapped in CodeOf: an exception here would fail the test, so this shows that checking an
  // existing table passes.
  TqvBaseFileHeaderAccessFactory::CheckDictionary(qvSignature("TSV1"), nullptr, false);
  EXPECT_EQ(CodeOf([] { TqvBaseFileHeaderAccessFactory::CheckDictionary(qvSignature("TSV1"), nullptr, true); }),
            qvErrNotSupported);
  EXPECT_EQ(CodeOf([] { TqvBaseFileHeaderAccessFactory::CheckDictionary(qvSignature("TSV2"), nullptr, false); }),
            qvErrUnknownHeaderAccess);

  // Unregistering removes every signature of the class and frees the registry.
  TqvBaseFileHeaderAccessFactory::UnregisterFactory(TTestFactory::ClassInfo);
  // "TST9" was not named when unregistering. The error is the one for an empty registry, not for
  // an unknown signature, so no entry is left.
  EXPECT_EQ(CodeOf([&] { TqvBaseFileHeaderAccessFactory::CreateForSignature(qvSignature("TST9"), header.data(),
                                                                               file.get()); }),
            qvErrNoHeaderAccessFactories);
}

TEST_F(BaseFileTest, BlockHeadersMustNameTheirBlock)
{
  TFilePtr file(TqvBaseFile::CreateFileInfo(true, Path("t.qvt"), nullptr));
  TTestFactory factory(qvSignature("TST9"), file.get());
  std::array<uint8_t, 16> block{};
  // The block number is stored from byte 4 on, low byte first.
  block[4] = 7;  // block 7
  factory.CheckBlockNumber(block.data(), 7);
  factory.CheckBlockHeader(block.data(), 7, 1);
  std::u16string message;
  // 263 is 256 + 7 and shares its low byte with block 7, so a check that compared a single byte
  // would wrongly accept it.
  EXPECT_EQ(CodeOf([&] { factory.CheckBlockNumber(block.data(), 263); }, &message), qvErrFileCorrupt);
  EXPECT_EQ(message, u"Block 263 is identified as block 7 in the block header in file \"" + Path("t.qvt") + u"\"");

  block[4] = 0;  // never written
  // A stored number of 0 is accepted for block 9 when the last argument is 0 and refused when it
  // is 1. CheckBlockNumber makes no such allowance.
  factory.CheckBlockHeader(block.data(), 9, 0);
  EXPECT_EQ(CodeOf([&] { factory.CheckBlockHeader(block.data(), 9, 1); }), qvErrFileCorrupt);
  EXPECT_EQ(CodeOf([&] { factory.CheckBlockNumber(block.data(), 9); }), qvErrFileCorrupt);
  // TTestFactory overrides neither of these, so the answers are the base class's defaults: no
  // owner and no encryption section.
  EXPECT_EQ(factory.GetBlockOwnerId(block.data()), 0);
  EXPECT_TRUE(factory.GetEncryptionSection(block.data()).empty());
}

TEST_F(BaseFileTest, ScanBlocksReadsEveryWholeBlockDecrypted)
{
  TFilePtr file(TqvBaseFile::CreateFileInfo(false, Path("scan.qvt"), nullptr));
  platform::TStringList passwords;
  passwords.Add(u"Geheim");
  std::array<uint8_t, 48> section{};
  // The engine is set before the file is opened and written, as WriteEncrypted and ScanBlocks both
  // work through it.
  file->SetEncryptionEngine(TqvBaseEncryptionEngine::CreateByName(u"ft4jGfqqqii", passwords,
                                                                  qvEncryptionUserSide, true, section));
  file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
  std::vector<uint8_t> block(4096);
  // Each block is filled with its own value, so block 3, at offset 12288, reads back as 0xA3 and a
  // mix-up of blocks would show.
  for (uint32_t n = 0; n < 4; ++n) {
    std::fill(block.begin(), block.end(), uint8_t(0xA0 + n));
    file->WriteEncrypted(4096, block.data(), int64_t(n) * 4096);
  }
  // The file now has 16384 + 100 bytes, which still makes 4 whole blocks of 4096.
  file->WriteExactAt(100, block.data(), 4 * 4096);  // a partial block does not count
  // Damage block 2 on the disk: it no longer decrypts.
  uint8_t byte = 0;
  // Reads and writes the stored bytes without decryption. Flipping every bit of the byte at offset
  // 8202 guarantees that it differs from what was written.
  file->ReadExactAt(1, &byte, 2 * 4096 + 10);
  byte ^= 0xFF;
  file->WriteExactAt(1, &byte, 2 * 4096 + 10);
  EXPECT_EQ(file->GetBlockCount(), 4);

  std::vector<int> seen;
  // A block that fails to decrypt arrives as a null pointer and the scan goes on, so it is
  // recorded as -1 and block 3 still follows.
  int32_t answer = file->ScanBlocks([&](uint32_t aNumber, const uint8_t* aData) {
    seen.push_back(aData ? aData[0] : -1);
    // With the entry just added, the size less 1 is the expected number: blocks come in ascending
    // order without gaps, the damaged one included.
    EXPECT_EQ(seen.size() - 1, aNumber);
    return 0;
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(seen, (std::vector<int>{0xA0, 0xA1, -1, 0xA3}));

  // The callback stops the scan.
  seen.clear();
  // An answer other than 0 ends the scan and becomes its result: block 1 answers 1, so blocks 2
  // and 3 are not visited.
  EXPECT_EQ(file->ScanBlocks([&](uint32_t aNumber, const uint8_t*) {
    seen.push_back(int(aNumber));
    return aNumber == 1 ? 1 : 0;
  }),
            1);
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  file->Close();
}

}  // namespace
}  // namespace qvsrBaseFile_test
}  // namespace quill
