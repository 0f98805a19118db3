/*
 * Exercises the server's data dictionary: the usable block sizes it derives, its validation, its
 * round trip through a real table file, and how it refuses a missing or unreadable stream. The
 * helper at the top builds a two-field dictionary that the dictionary tests start from. In the
 * table tests a block access wraps the file, a stream engine works on that access, and the
 * dictionary writes or reads itself through the engine, with writes made lasting by a
 * transaction's commit. The last test covers the path, rename and delete helpers, whose errors
 * carry the operating system's code and the action attempted.
 */
#include "engine/storage/qvsrDataDictionary.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/Streams.h"
#include "tests/engine/storage/TableTestSupport.h"

namespace quill::test {
namespace qvsrDataDictionary_test {
namespace {

using TServerDictPtr = TqvItemPtr<TqvServerDataDict>;

// The two fields matter to the callers: a count of 2 after a refused read shows an untouched
// dictionary, and a count of 3 shows that the added field was stored.
TServerDictPtr NewDictionary()
{
  TServerDictPtr dict(qvNewItem<TqvServerDataDict>());
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"Nummer", u"", qvtInt32, 0, 0, true);
  fields->AddField(u"Titel", u"Aufgabe", qvtShortString, 40, 0, false);
  return dict;
}

using ServerDataDictTest = TableFileTest;

// The raw size is 4096 doubled once per index step. "QV!2" takes 4 bytes from it and encryption
// another 16: index 0 gives 4096 - 4 - 16 = 4076, and an encrypted "QV!1" at index 1 gives 8192 -
// 16 = 8176.
TEST_F(ServerDataDictTest, UsableBlockSizesFollowTheFormatAndTheEncryption)
{
  struct TCase {
    const char* Signature;
    const char16_t* Encryption;
    uint8_t Index;
    int32_t Usable;
  };
  const TCase cases[] = {
      {"QV!2", u"", 0, 4092}, {"QV!2", u"ft4jGfqqqii", 0, 4076}, {"QV!1", u"", 0, 4096},
      {"QV!2", u"", 4, 65532}, {"QV!1", u"ft4jGfqqqii", 1, 8176},
  };
  for (const TCase& c : cases) {
    TServerDictPtr dict = NewDictionary();
    dict->SetHeaderSignature(c.Signature);
    dict->SetEncryptionEngine(c.Encryption);
    EXPECT_EQ(dict->BlockSizeFromIndex(c.Index), c.Usable) << c.Signature << " " << int(c.Index);
  }
  TServerDictPtr dict = NewDictionary();
  // Index 4 (65536 raw bytes) is accepted in the table above, so 5 is the first index past the
  // range.
  EXPECT_EQ(ErrorOf([&] { dict->BlockSizeFromIndex(5); }), qvErrInvalidDesc);
  dict->SetHeaderSignature("XX!9");
  EXPECT_EQ(ErrorOf([&] { dict->BlockSizeFromIndex(0); }), qvErrUnknownHeaderAccess);
}

TEST_F(ServerDataDictTest, ValidationAsksTheHeaderFormatAndTheEngineFamilies)
{
  TServerDictPtr dict = NewDictionary();
  dict->SetHeaderSignature("QV!1");
  // The argument decides whether an older signature is raised: false accepts "QV!1" as it stands,
  // true turns it into "QV!2".
  dict->ValidateAndUpgrade(false);
  EXPECT_EQ(dict->GetHeaderSignature(), "QV!1");
  dict->ValidateAndUpgrade(true);
  EXPECT_EQ(dict->GetHeaderSignature(), "QV!2");

  dict->SetHeaderSignature("XX!9");
  EXPECT_EQ(ErrorOf([&] { dict->ValidateAndUpgrade(false); }), qvErrUnknownHeaderAccess);
  // With no header format registered at all.
  fFormat.reset();
  qvseHeaderAccessFinalize();
  // The signature is still "XX!9" here, yet the error differs from the one above: an empty
  // registry is reported as such, not as an unknown signature.
  EXPECT_EQ(ErrorOf([&] { dict->ValidateAndUpgrade(false); }), qvErrNoHeaderAccessFactories);
  // Registers the formats again and sets a known signature, so that the following calls get past
  // the header check and fail on the stream engine.
  qvseHeaderAccessInitialize();
  dict->SetHeaderSignature("QV!2");
  dict->GetStreamDescriptor()->SetStreamEngine(u"Nirgends");
  std::u16string message;
  EXPECT_EQ(ErrorOf([&] { dict->ValidateAndUpgrade(false); }, &message), qvErrUnknownSubEngine);
  EXPECT_NE(message.find(u"Unknown stream engine: \"Nirgends\""), std::u16string::npos);
  // With the descriptor gone the complaint changes from an unknown engine name to an invalid
  // description.
  dict->RemoveStreamDescriptor();
  EXPECT_EQ(ErrorOf([&] { dict->ValidateAndUpgrade(false); }, &message), qvErrInvalidDesc);
  EXPECT_NE(message.find(u"A stream descriptor is required"), std::u16string::npos);
}

TEST_F(ServerDataDictTest, TheDictionaryIsStoredInTheTableAndReadBack)
{
  TServerDictPtr dict = NewDictionary();
  dict->ValidateAndUpgrade(true);
  {
    TFilePtr file = CreateTableFile("aufgaben.qv1");
    file->SetHighestOwnerId(dict->GetCurrentID());
    TqvBlockAccess access(file.get(), 0, u"aufgaben");
    TTransactionPtr transaction = NewTransaction(*fManager);
    TqvStreamEnginePtr engine = TqvBaseStreamEngine::CreateForDictionary(dict.get(), &access, transaction.get());
    dict->WriteToTable(engine.get(), transaction.get(), qvDictStreamVersion);
    transaction->Commit();
    // Writing leaves the dictionary read-only, so a further change needs MakeWritable first.
    EXPECT_TRUE(dict->GetReadOnly());
    EXPECT_EQ(dict->GetBaseName(), u"aufgaben");
    EXPECT_EQ(ErrorOf([&] { dict->GetFieldsDescriptor()->AddField(u"X", u"", qvtInt32, 0, 0, false); }),
              qvErrDictReadOnly);
    dict->MakeWritable();
    EXPECT_FALSE(dict->GetReadOnly());
    dict->GetFieldsDescriptor()->AddField(u"Erledigt", u"", qvtBoolean, 0, 0, false);
    transaction = NewTransaction(*fManager);
    // The second write replaces the stored dictionary; the reader below finds three fields.
    dict->WriteToTable(engine.get(), transaction.get(), qvDictStreamVersion);
    transaction->Commit();
  }

  // Opened again as the server does: the stream engine the header names
  // reads the dictionary, which is checked on the way in.
  TqvBufferManager* manager = platform::Create<TqvBufferManager>(u"");
  {
    TFilePtr file = OpenTableFile("aufgaben.qv1", manager);
    TqvBlockAccess access(file.get(), 0, u"Aufgaben");
    TqvStreamEnginePtr engine = TqvBaseStreamEngine::CreateForDescriptor(nullptr, &access, nullptr);
    TServerDictPtr read(qvNewItem<TqvServerDataDict>());
    // Deliberately not the stored signature: "QV!2" after the read shows that the value came from
    // the table.
    read->SetHeaderSignature("QV!1");
    read->ReadFromTable(engine.get(), nullptr);
    EXPECT_TRUE(read->IsEqual(dict.get()));
    EXPECT_EQ(read->GetFieldsDescriptor()->GetFieldCount(), 3);
    EXPECT_EQ(read->GetHeaderSignature(), "QV!2");
    // The base name follows the name given to the block access, capital included, not the file's
    // lower-case name.
    EXPECT_EQ(read->GetBaseName(), u"Aufgaben");
    EXPECT_EQ(read->GetCurrentID(), dict->GetCurrentID());
    EXPECT_TRUE(read->GetReadOnly());
    TqvBaseStreamEngine::ApplyDictionary(engine.get(), read.get());
    EXPECT_EQ(engine->GetEngineId(), int32_t(read->GetStreamDescriptor()->GetID()));
  }
  // The manager goes last, after the scope above has released the file opened through it.
  manager->Free();
}

TEST_F(ServerDataDictTest, AMissingOrDamagedDictionaryStreamIsRefused)
{
  TFilePtr file = CreateTableFile("leer.qv1");
  TqvBlockAccess access(file.get(), 0, u"leer");
  TServerDictPtr dict = NewDictionary();
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvStreamEnginePtr engine = TqvBaseStreamEngine::CreateForDictionary(dict.get(), &access, transaction.get());
  transaction->Commit();

  TServerDictPtr read = NewDictionary();
  std::u16string message;
  // The engine was created and committed, but no dictionary was written, so the table is valid and
  // only the stream is absent.
  EXPECT_EQ(ErrorOf<EqvServerDataDictException>([&] { read->ReadFromTable(engine.get(), nullptr); }, &message),
            qvErrCannotOpenFile);
  EXPECT_NE(message.find(u"The data dictionary is missing (" + Path("leer.qv1") + u")"), std::u16string::npos);
  EXPECT_EQ(read->GetFieldsDescriptor()->GetFieldCount(), 2);

  // A chain that breaks off is unreadable in the same way; a stream that
  // is no dictionary is refused by the dictionary reader and leaves the
  // dictionary as it was.
  transaction = NewTransaction(*fManager);
  platform::TMemoryStream garbage;
  garbage.WriteBuffer("no dictionary here", 18);
  EXPECT_EQ(engine->WriteStream(transaction.get(), u"DICT", &garbage), 0);
  transaction->Commit();
  EXPECT_NE(ErrorOf([&] { read->ReadFromTable(engine.get(), nullptr); }), 0);
  EXPECT_EQ(read->GetFieldsDescriptor()->GetFieldCount(), 2);
  EXPECT_FALSE(read->GetReadOnly());
  transaction = NewTransaction(*fManager);
  platform::TStringList names;
  engine->GetStreamNames(nullptr, names);
  // Guards the block number used next: with DICT as the sole stream, block 1 belongs to it.
  ASSERT_EQ(names.Count(), 1);
  {
    // The DICT chain is block 1; make its length promise a second block.
    TqvPinnedBlock block = access.GetBlock(transaction.get(), 1, true, 0);
    qvStoreInt32(block.Data() + 24, 5000);
  }
  // The altered length is uncommitted, so the read goes through the transaction that made it; the
  // rollback then discards the damage.
  EXPECT_EQ(ErrorOf<EqvServerDataDictException>([&] { read->ReadFromTable(engine.get(), transaction.get()); }),
            qvErrCannotOpenFile);
  transaction->Rollback();
}

TEST_F(ServerDataDictTest, FileUtilities)
{
  EXPECT_EQ(JoinPath(u"/Daten", u"x.qv1"), u"/Daten/x.qv1");
  EXPECT_EQ(JoinPath(u"/Daten/", u"x.qv1"), u"/Daten/x.qv1");
  EXPECT_EQ(JoinPath(u"", u"x.qv1"), u"x.qv1");
  EXPECT_EQ(JoinFileExt(u"Aufgaben", u"qv1"), u"Aufgaben.qv1");

  std::ofstream(TempDir() / "Notizen.qv1") << "n";
  std::ofstream(TempDir() / "Termine.qv1") << "t";
  try {
    // Both names differ in case from the files on disk. The source is still found, and
    // "TERMINE.QV1" still collides with "Termine.qv1", which gives EEXIST instead of a second
    // file.
    RenameFileOrRaise(Path("notizen.qv1"), Path("TERMINE.QV1"));
    ADD_FAILURE() << "an existing name was replaced";
  } catch (const EqvFileManagementException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrFileRename);
    EXPECT_EQ(e.GetOSError(), EEXIST);
    // The action text quotes the paths as the caller passed them, not in the spelling found on
    // disk.
    EXPECT_EQ(e.GetCustomInfos().Values(qvInfoAction),
              u"RenameFile (from \"" + Path("notizen.qv1") + u"\" to \"" + Path("TERMINE.QV1") + u"\")");
  }
  // The source is matched without regard to case, while the new file takes the exact spelling
  // given.
  RenameFileOrRaise(Path("NOTIZEN.qv1"), Path("Archiv.qv1"));
  EXPECT_TRUE(std::filesystem::exists(TempDir() / "Archiv.qv1"));
  EXPECT_FALSE(std::filesystem::exists(TempDir() / "Notizen.qv1"));

  DeleteFileOrRaise(Path("archiv.QV1"));
  EXPECT_FALSE(std::filesystem::exists(TempDir() / "Archiv.qv1"));
  try {
    // The file went with the previous delete, so this one must raise ENOENT and not pass silently.
    DeleteFileOrRaise(Path("Archiv.qv1"));
    ADD_FAILURE() << "a missing file was deleted";
  } catch (const EqvServerOSException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrFileDelete);
    EXPECT_EQ(e.GetOSError(), ENOENT);
    EXPECT_EQ(e.GetCustomInfos().Values(qvInfoAction), u"DeleteFile (\"" + Path("Archiv.qv1") + u"\")");
  }
}

}  // namespace
}  // namespace qvsrDataDictionary_test
}  // namespace quill::test
