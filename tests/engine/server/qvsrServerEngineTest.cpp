// The in-process server engine component: its settings in both forms and
// the sizes it chooses when it activates.
#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/server/qvsrAliasHandler.h"
#include "engine/server/qvsrServerTransactionMgr.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "platform/ClassRegistry.h"
#include "platform/Filer.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/server/ServerFolderTestSupport.h"
#include "tests/engine/storage/TableTestSupport.h"

namespace quill::test {
namespace qvsrServerEngine_test {
namespace {

using TOption = TqvServerEngineOption;

// The journal engine class is one setting for the whole process, not a member of an engine.
// Configured() and the settings tests change it, so the fixture remembers the class found at the
// start of a test and puts it back at the end. Without that, one test's choice would leak into the
// next.
class ServerEngineSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { fJournalClass = qvGetJournalEngineClass(); }
  void TearDown() override { qvSetJournalEngineClass(fJournalClass); }

  static TServerEnginePtr NewEngine()
  {
    TServerEnginePtr engine(platform::Create<TqvServerEngine>());
    engine->SetName(u"Engine");
    return engine;
  }
  // Each value differs from what a new engine has, so a setting lost on the way to another engine
  // shows up in ExpectSame. Besides filling the engine, this call changes the process-wide journal
  // engine class. A test must set that class back before it loads the settings elsewhere.
  static TServerEnginePtr Configured()
  {
    TServerEnginePtr engine = NewEngine();
    engine->SetServerName(u"Prüfstand");
    engine->SetMaxRAM(64);
    engine->SetTempStoreSize(5);
    engine->SetTempStorePath(u"/var/tmp/quill");
    engine->SetOptions(qvServerOption(TOption::seoReadOnly) | qvServerOption(TOption::seoInMemOnly));
    qvSetJournalEngineClass(TqvBaseJournalEngine::FindClass(u"Tqv1xCommitJournalEngine"));
    return engine;
  }
  // The last check reads the process-wide class, not aEngine. It proves something only if the
  // caller has restored fJournalClass between saving and loading; otherwise it would still see
  // what Configured() set.
  static void ExpectSame(TqvServerEngine& aEngine)
  {
    EXPECT_EQ(aEngine.GetServerName(), u"Prüfstand");
    EXPECT_EQ(aEngine.GetMaxRAM(), 64);
    EXPECT_EQ(aEngine.GetTempStoreSize(), 5);
    EXPECT_EQ(aEngine.GetTempStorePath(), u"/var/tmp/quill");
    EXPECT_EQ(aEngine.GetOptions(), qvServerOption(TOption::seoReadOnly) | qvServerOption(TOption::seoInMemOnly));
    EXPECT_EQ(qvGetJournalEngineClass(), TqvBaseJournalEngine::FindClass(u"Tqv1xCommitJournalEngine"));
  }

  const TqvJournalEngineClass* fJournalClass = nullptr;
};

TEST_F(ServerEngineSettingsTest, SavedSettingsApplyToAnotherEngine)
{
  TqvSettingValues values;
  Configured()->SaveSettings(values);
  // Options are saved twice. The older form is one numbered key for each option with its name,
  // plus OptionsCount. The newer form is a single integer under Options, marked by
  // NewOptionsLogic.
  EXPECT_EQ(values.Read(u"Options1", {}).AsString(), u"seoReadOnly");
  EXPECT_EQ(values.Read(u"Options2", {}).AsString(), u"seoInMemOnly");
  EXPECT_EQ(values.Read(u"OptionsCount", {}).AsInteger(), 2);
  // The integer is a bit set in the order of the option choices: ReadOnly is bit 0 (1) and
  // InMemOnly is bit 4 (16), which gives 17.
  EXPECT_EQ(values.Read(u"Options", {}).AsInteger(), 17);
  EXPECT_EQ(values.Read(u"NewOptionsLogic", {}).AsInteger(), 1);
  EXPECT_EQ(values.Read(u"JournalEngineClass", {}).AsString(), u"Tqv1xCommitJournalEngine");
  // Back to the starting class, so that only ApplySettings can bring the saved one in again.
  qvSetJournalEngineClass(fJournalClass);
  TServerEnginePtr other = NewEngine();
  other->ApplySettings(values);
  ExpectSame(*other);

  // An unregistered journal class is ignored.
  values.Write(u"JournalEngineClass", platform::Variant(std::u16string(u"TUnbekannt")));
  // The class from the first ApplySettings call must stay in force: an unknown name neither throws
  // nor resets the choice. Reading the same name from a settings stream does throw, as
  // TheSettingsStream shows.
  other->ApplySettings(values);
  EXPECT_EQ(qvGetJournalEngineClass(), TqvBaseJournalEngine::FindClass(u"Tqv1xCommitJournalEngine"));
}

TEST_F(ServerEngineSettingsTest, TheDefinedSettings)
{
  TqvSettingList settings;
  NewEngine()->DefineSettings(settings);
  std::vector<std::u16string> names;
  for (const auto& setting : settings)
    names.push_back(setting->Name);
  // The order counts as well as the names, because the checks below pick settings by index: 2 is
  // ServerName, 3 is MaxRam, 6 is JournalEngineClass and 7 is Options.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Active", u"EventLogEnabled", u"ServerName", u"MaxRam",
                                                u"TempStoreSize", u"TempStorePath", u"JournalEngineClass",
                                                u"Options"}));
  const TqvBaseSetting& maxRam = *settings[3];
  EXPECT_EQ(maxRam.Kind, qvSettingKindInteger);
  EXPECT_EQ(maxRam.DefaultValue.AsInteger(), -1);
  EXPECT_EQ(maxRam.Minimum.AsInteger(), -1);
  EXPECT_EQ(maxRam.Maximum.AsInteger(), 65536);
  EXPECT_EQ(settings[2]->DefaultValue.AsString(), u"QuillDB");
  EXPECT_EQ(settings[6]->Flag, 1);
  EXPECT_EQ(settings[6]->Choices, u"Tqv1xRollbackJournalEngine,Tqv1xJournalEngine,Tqv1xCommitJournalEngine");
  EXPECT_EQ(settings[7]->Kind, qvSettingKindSet);
  // The position of a choice is its bit in the saved Options integer, so reordering this list
  // would change the meaning of values already saved. The fifth entry, InMemOnly, stands for 16.
  EXPECT_EQ(settings[7]->Choices, u"ReadOnly,ForceFailSafe,CloseInactiveFolders,CloseInactiveTables,InMemOnly,IsSecure");
}

// The input has just the numbered keys, neither Options nor NewOptionsLogic, so the engine has to
// fall back on the names. The unknown name in the middle is skipped and does not end the reading,
// since the third option still arrives.
TEST_F(ServerEngineSettingsTest, OldNumberedOptionsAreSavedInBothForms)
{
  TqvSettingValues values;
  values.Write(u"OptionsCount", platform::Variant(int32_t(3)));
  values.Write(u"Options1", platform::Variant(std::u16string(u"seoForceFailSafe")));
  values.Write(u"Options2", platform::Variant(std::u16string(u"seoNoSuchOption")));
  values.Write(u"Options3", platform::Variant(std::u16string(u"seoIsSecure")));
  TServerEnginePtr engine = NewEngine();
  engine->ApplySettings(values);
  const TqvServerEngineOptions expected =
      qvServerOption(TOption::seoForceFailSafe) | qvServerOption(TOption::seoIsSecure);
  EXPECT_EQ(engine->GetOptions(), expected);
  // Saving goes into the same values that were read. The count drops from three to two, so
  // IsSecure moves from key 3 to key 2, and key 3 has to be emptied or it would linger as a stale
  // option.
  engine->SaveSettings(values);
  EXPECT_EQ(values.Read(u"Options1", {}).AsString(), u"seoForceFailSafe");
  EXPECT_EQ(values.Read(u"Options2", {}).AsString(), u"seoIsSecure");
  EXPECT_EQ(values.Read(u"Options3", {}).AsString(), u"") << "an old key beyond the new count is cleared";
  // ForceFailSafe is bit 1 (2) and IsSecure is bit 5 (32), together 34.
  EXPECT_EQ(values.Read(u"Options", {}).AsInteger(), 34);
  EXPECT_EQ(values.Read(u"NewOptionsLogic", {}).AsInteger(), 1);
  TServerEnginePtr other = NewEngine();
  other->ApplySettings(values);
  EXPECT_EQ(other->GetOptions(), expected);
}

TEST_F(ServerEngineSettingsTest, TheSettingsStream)
{
  platform::TMemoryStream stream;
  {
    // The inner block ends the writer's life before the stream is rewound, so nothing is left in
    // its 1024-byte buffer when the reader starts.
    platform::TWriter writer(&stream, 1024);
    Configured()->WriteSettings(writer);
  }
  qvSetJournalEngineClass(fJournalClass);
  stream.SetPosition(0);
  TServerEnginePtr other = NewEngine();
  {
    platform::TReader reader(&stream, 1024);
    other->ReadSettings(reader);
  }
  ExpectSame(*other);

  // A block of another version, and a journal class nobody registered.
  auto written = [](int32_t aVersion, std::u16string_view aJournal) {
    auto result = std::make_unique<platform::TMemoryStream>();
    TServerEnginePtr engine = NewEngine();
    platform::TWriter writer(result.get(), 1024);
    // The qualified call bypasses the override and writes only the part of the base class. The
    // engine's own block then follows by hand, which lets the test choose its version and journal
    // class. The fields must be in exactly the order ReadSettings takes them, ending with an empty
    // option list.
    engine->TqvBaseServerEngine::WriteSettings(writer);
    writer.WriteInteger(aVersion);
    writer.WriteString(u"Name");
    writer.WriteInteger(int32_t(-1));
    writer.WriteInteger(int32_t(-1));
    writer.WriteString(u"");
    writer.WriteString(aJournal);
    writer.WriteListBegin();
    writer.WriteListEnd();
    // The writer is still alive when the stream is rewound, so its buffer has to be flushed
    // explicitly first.
    writer.FlushBuffer();
    result->SetPosition(0);
    return result;
  };
  auto read = [&](platform::TStream* aStream) {
    platform::TReader reader(aStream, 1024);
    NewEngine()->ReadSettings(reader);
  };
  // Version 2 is refused even though its journal class is registered, and version 1 with the same
  // fields passes. The version alone therefore makes the difference.
  EXPECT_EQ(ErrorOf([&] { read(written(2, u"Tqv1xJournalEngine").get()); }), qvErrIncompatibleStream);
  EXPECT_NO_THROW(read(written(1, u"Tqv1xJournalEngine").get()));
  EXPECT_THROW(read(written(1, u"TUnbekannt").get()), platform::EClassNotFound);
}

TEST_F(ServerEngineSettingsTest, SettersRefuseAnActiveEngine)
{
  TServerEnginePtr engine = NewEngine();
  // The extension is checked even while the engine is inactive: an empty one and one with a
  // leading space are refused, and the earlier value qv1 stays.
  EXPECT_EQ(ErrorOf([&] { engine->SetTableExtension(u""); }), qvErrInvalidFileExtn);
  EXPECT_EQ(ErrorOf([&] { engine->SetTableExtension(u" qv"); }), qvErrInvalidFileExtn);
  EXPECT_EQ(engine->GetTableExtension(), u"qv1");
  engine->SetTableExtension(u"dat");
  engine->SetMaxRAM(16);
  engine->SetTempStoreSize(0);
  engine->Open();
  std::u16string message;
  EXPECT_THROW(engine->SetMaxRAM(32), EqvComponentException);
  // The message itself is examined here, so the exception is caught by hand. If nothing were
  // thrown, message would stay empty and the search below would fail the test.
  try {
    engine->SetTableExtension(u"qv1");
  } catch (const EqvBaseException& e) {
    message = e.GetErrorMessage();
  }
  EXPECT_NE(message.find(u"This component must be inactive when performing this operation."), std::u16string::npos)
      << platform::Utf16ToUtf8(message);
  // SetMaxRAM compares before it checks the state, so setting 16 again passes while 32 is refused.
  // SetServerName and SetOptions check the state first and refuse even their present value.
  EXPECT_NO_THROW(engine->SetMaxRAM(16)) << "an unchanged value passes";
  EXPECT_THROW(engine->SetServerName(engine->GetServerName()), EqvComponentException);
  EXPECT_THROW(engine->SetOptions(engine->GetOptions()), EqvComponentException);
}

TEST_F(ServerEngineSettingsTest, AnAliasHandlerThatGoesDeactivatesTheEngine)
{
  TServerEnginePtr engine = NewEngine();
  // The engine comes with a handler of its own, whose name is built from the engine's name: Engine
  // plus _AliasHandler.
  EXPECT_EQ(engine->GetAliasHandler()->Name(), u"Engine_AliasHandler");
  EXPECT_EQ(engine->GetAliasHandler()->GetDisplayName(), u"Aliases");
  auto* handler = platform::Create<TqvSimpleAliasHandler>();
  engine->SetAliasHandler(handler);
  engine->SetMaxRAM(16);
  engine->SetTempStoreSize(0);
  engine->Open();
  EXPECT_THROW(engine->SetAliasHandler(nullptr), EqvComponentException);
  // An active engine can refuse the setter, but it cannot refuse that its handler is destroyed. It
  // has to close and drop its pointer, or it would go on using a freed object.
  handler->Free();
  EXPECT_EQ(engine->State(), qvsInactive);
  EXPECT_EQ(engine->GetAliasHandler(), nullptr);
  // An engine without a handler can still be opened and can serve sessions; just the alias calls
  // answer that they are not supported.
  engine->Open();
  TqvAbstractSession* session = nullptr;
  ASSERT_EQ(engine->SessionOpen(session, u"", u"", u"", 0), 0);
  EXPECT_EQ(session->AliasAdd(u"Daten", u"/srv", false), qvErrNotSupported) << "no alias handler";
  session->Free();
}

// Activation with fixed memory figures (16 GB) and volume figures.
class ServerEngineActivationTest : public TempDirTest {
 protected:
  // The hook makes the size of the cache independent of the machine the test runs on. Installing
  // it returns the hook that was there before, which TearDown puts back; both hooks are
  // process-wide.
  void SetUp() override
  {
    TempDirTest::SetUp();
    fMemory = qvSetGlobalMemoryStatusProc([](platform::TMemoryStatusEx& aStatus) {
      aStatus = FixedMemoryStatus();
      return true;
    });
  }
  void TearDown() override
  {
    qvSetGlobalMemoryStatusProc(fMemory);
    qvSetVolumeSpaceProc(nullptr);
    TempDirTest::TearDown();
  }

  // The volume hook is a plain function pointer without a context argument, so its figures have to
  // be static. The test sets them before each engine is opened.
  static int64_t sAvailable;
  static int64_t sMaxFileSize;
  static bool sReadable;
  static bool Volume(std::u16string_view, int64_t& aAvailable, int64_t& aMaxFileSize)
  {
    aAvailable = sAvailable;
    aMaxFileSize = sMaxFileSize;
    return sReadable;
  }

  TqvMemoryStatusProc fMemory = nullptr;
};
int64_t ServerEngineActivationTest::sAvailable = 0;
int64_t ServerEngineActivationTest::sMaxFileSize = 0;
bool ServerEngineActivationTest::sReadable = true;

TEST_F(ServerEngineActivationTest, ChoosesCacheAndTemporaryStorageSizes)
{
  constexpr int64_t kMB = 1 << 20;
  qvSetVolumeSpaceProc(&Volume);
  struct TCase {
    int32_t MaxRAM;
    int32_t TempStoreSize;
    int64_t Available;
    int64_t MaxFileSize;
    bool Readable;
    int32_t ExpectedRAM;
    int32_t ExpectedTemp;
  };
  // For -1 the temporary store is the smallest of a third of the free space, a third of the
  // largest file and ten times the cache. With 9 MB free and a 2 MB cache that is min(3, 1365, 20)
  // = 3. With a 12 MB file limit and a 40 MB cache it is min(1365, 4, 400) = 4. A cache of 0 or -1
  // becomes half the memory: 16384 / 2 = 8192 MB.
  const TCase cases[] = {
      {0, 0, 0, 0, true, 8192, 0},                         // half of 16 GB
      {-1, 0, 0, 0, true, 8192, 0},                        //
      {2, -1, 3 * 3 * kMB, 4096 * kMB, true, 2, 3},        // free space smallest
      {2, -1, 4096 * kMB, 4096 * kMB, true, 2, 20},        // ten times the cache
      {40, -1, 4096 * kMB, 12 * kMB, true, 40, 4},         // largest file smallest
      {2, -1, 4096 * kMB, 4096 * kMB, false, 2, 0},        // unreadable volume
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.MaxRAM) + " " + std::to_string(c.TempStoreSize));
    sAvailable = c.Available;
    sMaxFileSize = c.MaxFileSize;
    sReadable = c.Readable;
    TServerEnginePtr engine(platform::Create<TqvServerEngine>());
    engine->SetMaxRAM(c.MaxRAM);
    engine->SetTempStoreSize(c.TempStoreSize);
    engine->SetTempStorePath(platform::Utf8ToUtf16(TempDir().string()));
    engine->Open();
    // The buffer manager exists only between Open and Close, so code that holds it must not
    // outlive the activation.
    ASSERT_NE(engine->GetBufferManager(), nullptr);
    EXPECT_EQ(engine->GetActiveMaxRAM(), c.ExpectedRAM);
    EXPECT_EQ(engine->GetActiveTempStoreSize(), c.ExpectedTemp);
    EXPECT_EQ(engine->GetMaxRAM(), c.MaxRAM) << "the property keeps its own value";
    EXPECT_EQ(engine->GetTempStoreSize(), c.TempStoreSize);
    engine->Close();
    EXPECT_EQ(engine->GetBufferManager(), nullptr);
  }
}

}  // namespace
}  // namespace qvsrServerEngine_test
}  // namespace quill::test
