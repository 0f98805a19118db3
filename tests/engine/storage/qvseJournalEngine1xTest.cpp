#include "engine/storage/qvseJournalEngine1x.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/CodePages.h"
#include "platform/FileFaults.h"
#include "platform/SysUtils.h"
#include "tests/engine/storage/JournalTestSupport.h"
#include "tests/support/TestSupport.h"

namespace quill {
namespace qvseJournalEngine1x_test {
namespace {

using namespace test::journal;
using platform::TFileFaults;
using K = platform::TFileOpKind;

const Tqv1xJournalEngineClass& kMode0 = Tqv1xJournalEngine::ClassInfo;
const Tqv1xJournalEngineClass& kMode1 = Tqv1xCommitJournalEngine::ClassInfo;
const Tqv1xJournalEngineClass& kMode2 = Tqv1xRollbackJournalEngine::ClassInfo;

template <class E = EqvBaseException>
TqvErrorCode CodeOf(auto&& aAction, std::u16string* aMessage = nullptr)
{
  try {
    aAction();
  } catch (const E& e) {
    if (aMessage)
      *aMessage = e.GetErrorMessage();
    return e.GetErrorCode();
  }
  return 0;
}

std::string Bytes(const fs::path& aPath)
{
  std::ifstream in(aPath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void PutBytes(const fs::path& aPath, int64_t aOffset, std::string_view aBytes)
{
  std::fstream out(aPath, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(aOffset);
  out.write(aBytes.data(), std::streamsize(aBytes.size()));
}

// One record of a journal file as read back.
struct TRecord {
  uint32_t Block;
  int32_t SizeIndex;
  uint8_t Kind;
  std::string Name;  // in the system code page
  TImage Image;
};

std::vector<TRecord> Records(const fs::path& aJournal)
{
  std::string bytes = Bytes(aJournal);
  std::vector<TRecord> records;
  size_t pos = qvJournalHeaderSize;
  while (pos + qvJournalRecordHeaderSize <= bytes.size()) {
    const auto* h = reinterpret_cast<const uint8_t*>(bytes.data() + pos);
    TRecord r{LoadUInt32(h + 4), h[8], h[9], std::string(bytes, pos + 13, h[12]), {}};
    size_t size = size_t(BlockSize(r.SizeIndex));
    r.Image.assign(bytes.begin() + std::ptrdiff_t(pos + qvJournalRecordHeaderSize),
                   bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), pos + qvJournalRecordHeaderSize + size)));
    records.push_back(std::move(r));
    pos += qvJournalRecordHeaderSize + size;
  }
  return records;
}

class JournalTest : public test::TempDirTest {
 protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    fFolder = std::make_unique<TTestFolder>(TempDir(), std::vector<TTableSpec>{{"kunden.qvt", 0}, {"notizen.qvt", 1}});
  }
  void TearDown() override
  {
    TFileFaults::Disarm();
    TempDirTest::TearDown();
  }
  const TTestFolder& Folder() const { return *fFolder; }
  fs::path JournalPath(uint32_t aNumber) const { return TempDir() / (std::to_string(aNumber) + ".q$2"); }
  // Where the journal is written until it is complete.
  fs::path WorkingPath(uint32_t aNumber) const { return TempDir() / (std::to_string(aNumber) + ".q$2~"); }

  // Writes journal aNumber of class aClass for the commit from aBefore to
  // aAfter and leaves it as a crash would: complete (the engine freed
  // without Finish) or, with aComplete false, with its completed flag still
  // 0 and all its records.
  void WriteJournal(const TqvJournalEngineClass& aClass, uint32_t aNumber, const TFolderState& aBefore,
                    const TFolderState& aAfter, const std::vector<TChange>& aChanges, bool aComplete = true)
  {
    {
      TEnginePtr engine(aClass.Create(Folder().JournalName(aNumber)));
      engine->BeginJournal();
      for (const TChange& c : aChanges) {
        const TTableState& before = aBefore[size_t(c.Table)];
        TTestJournalBlock block(Folder().TableName(size_t(c.Table)), c.Block, Folder().Specs()[size_t(c.Table)].SizeIndex,
                                c.Block < before.size() ? &before[c.Block] : nullptr, aAfter[size_t(c.Table)][c.Block]);
        engine->JournalBlock(block);
      }
      engine->MarkCompleted();
    }
    ASSERT_TRUE(fs::exists(JournalPath(aNumber)));
    if (!aComplete)
      PutBytes(JournalPath(aNumber), 4, std::string(4, '\0'));
  }

  std::unique_ptr<TTestFolder> fFolder;
};

TEST(JournalEngineClasses, RegisteredByNameWithTheRollbackEngineAsDefault)
{
  struct Case {
    const char16_t* Name;
    const Tqv1xJournalEngineClass* Class;
    int32_t Mode;
  } cases[] = {
      {u"Tqv1xJournalEngine", &kMode0, 0},
      {u"tqv1xCOMMITjournalengine", &kMode1, 1},
      {u"Tqv1xRollbackJournalEngine", &kMode2, 2},
  };
  for (const Case& c : cases) {
    const TqvJournalEngineClass* found = TqvBaseJournalEngine::FindClass(c.Name);
    ASSERT_EQ(found, c.Class) << platform::Utf16ToUtf8(c.Name);
    EXPECT_EQ(static_cast<const Tqv1xJournalEngineClass*>(found)->GetMode(), c.Mode);
    EXPECT_TRUE(found->InheritsFrom(TqvBaseJournalEngine::ClassInfo));
    TEnginePtr engine(found->Create(u"/nowhere/1.q$2"));
    EXPECT_EQ(&engine->ClassType(), found);
    EXPECT_EQ(static_cast<Tqv1xJournalEngine&>(*engine).Mode(), c.Mode);
  }
  EXPECT_EQ(TqvBaseJournalEngine::DefaultClass(), &kMode2);
}

TEST_F(JournalTest, GoldenHeaderAndRecord)
{
  // A table name with a character of the system code page (1252: 0xC4).
  std::u16string table = Folder().Folder() + u"\u00C4rger.qvt";
  TImage before = TableBlock(0, 0x01020305, 4, 0);
  TEnginePtr engine(kMode2.Create(Folder().JournalName(7)));
  engine->BeginJournal();
  // Created under its working name; the header waits for the records.
  EXPECT_TRUE(fs::exists(WorkingPath(7)));
  EXPECT_EQ(Bytes(WorkingPath(7)), "");
  EXPECT_FALSE(fs::exists(JournalPath(7)));

  TTestJournalBlock block(table, 0x01020305, 0, &before, TableBlock(0, 0x01020305, 5, 0));
  engine->JournalBlock(block);
  std::string name = platform::Utf16ToUtf8(Folder().Folder());
  name += "\xC4rger.qvt";
  std::string expected("QVJH\0\0\0\0\2\0\0\0", 12);
  expected += std::string("QVJR\x05\x03\x02\x01\x00\xFF\x00\x00", 12);
  expected += char(name.size());
  expected += name;
  expected.resize(12 + 268, '\0');
  expected.append(before.begin(), before.end());
  // Header and records are gathered and written by MarkCompleted, before
  // its sync.
  EXPECT_EQ(Bytes(WorkingPath(7)), "");

  engine->MarkCompleted();
  expected.replace(4, 4, "\xFF\xFF\xFF\xFF");
  EXPECT_EQ(Bytes(JournalPath(7)), expected);
  EXPECT_FALSE(fs::exists(WorkingPath(7)));
  engine->Finish();
  EXPECT_FALSE(fs::exists(JournalPath(7)));
}

TEST_F(JournalTest, RecordsOfEachMode)
{
  // Per mode and block: before image first, then after image; an appended
  // block has no before image.
  struct Case {
    const Tqv1xJournalEngineClass* Class;
    bool Appended;
    std::vector<uint8_t> Kinds;
  } cases[] = {
      {&kMode0, false, {qvJournalBeforeImage, qvJournalAfterImage}},
      {&kMode0, true, {qvJournalAfterImage}},
      {&kMode1, false, {qvJournalAfterImage}},
      {&kMode1, true, {qvJournalAfterImage}},
      {&kMode2, false, {qvJournalBeforeImage}},
      {&kMode2, true, {}},
  };
  uint32_t number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Class->Name) + (c.Appended ? " appended" : ""));
    TImage before = TableBlock(1, 9, 1, 2);
    TImage after = TableBlock(1, 9, 2, 2);
    TTestJournalBlock block(Folder().TableName(1), 9, 2, c.Appended ? nullptr : &before, after);
    TEnginePtr engine(c.Class->Create(Folder().JournalName(number)));
    engine->BeginJournal();
    engine->JournalBlock(block);
    engine->MarkCompleted();
    std::vector<TRecord> records = Records(JournalPath(number));
    ASSERT_EQ(records.size(), c.Kinds.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].Kind, c.Kinds[i]);
      EXPECT_EQ(records[i].Block, 9u);
      EXPECT_EQ(records[i].SizeIndex, 2);
      EXPECT_EQ(records[i].Name, platform::Utf16ToUtf8(Folder().TableName(1)));
      EXPECT_EQ(records[i].Image, c.Kinds[i] == qvJournalBeforeImage ? before : after);
    }
    EXPECT_EQ(std::string(Bytes(JournalPath(number)), 8, 4), std::string(1, char(c.Class->GetMode())) + std::string(3, '\0'));
    engine->Finish();
    ++number;
  }
}

TEST_F(JournalTest, ManyRecordsOfTwoTablesKeepTheirOrderNamesAndImages)
{
  // More records than one run of writes takes, the tables taking turns.
  constexpr uint32_t kBlocks = 400;
  std::vector<TImage> befores;
  for (uint32_t n = 0; n < kBlocks; ++n)
    befores.push_back(TableBlock(int(n % 2), n, 1, int32_t(n % 2)));
  {
    TEnginePtr engine(kMode0.Create(Folder().JournalName(3)));
    engine->BeginJournal();
    for (uint32_t n = 0; n < kBlocks; ++n) {
      TTestJournalBlock block(Folder().TableName(n % 2), n, int32_t(n % 2), &befores[n],
                              TableBlock(int(n % 2), n, 2, int32_t(n % 2)));
      engine->JournalBlock(block);
    }
    engine->MarkCompleted();
  }
  std::vector<TRecord> records = Records(JournalPath(3));
  ASSERT_EQ(records.size(), size_t(2 * kBlocks));
  for (uint32_t n = 0; n < kBlocks; ++n) {
    SCOPED_TRACE(n);
    for (int k = 0; k < 2; ++k) {
      const TRecord& record = records[2 * n + uint32_t(k)];
      EXPECT_EQ(record.Block, n);
      EXPECT_EQ(record.SizeIndex, n % 2);
      EXPECT_EQ(record.Kind, k == 0 ? qvJournalBeforeImage : qvJournalAfterImage);
      EXPECT_EQ(record.Name, platform::Utf16ToUtf8(Folder().TableName(n % 2)));
      EXPECT_EQ(record.Image, k == 0 ? befores[n] : TableBlock(int(n % 2), n, 2, int32_t(n % 2)));
    }
  }
}

TEST_F(JournalTest, ARefusedNameAfterAnAcceptedOneIsStillRefused)
{
  TImage image = TableBlock(0, 3, 1, 0);
  TEnginePtr engine(kMode2.Create(Folder().JournalName(4)));
  engine->BeginJournal();
  TTestJournalBlock good(Folder().TableName(0), 3, 0, &image, image);
  engine->JournalBlock(good);
  TTestJournalBlock bad(Folder().Folder() + u"\u03A9.qvt", 4, 0, &image, image);
  EXPECT_EQ(CodeOf([&] { engine->JournalBlock(bad); }), qvErrWriteErr);
  TTestJournalBlock again(Folder().TableName(0), 5, 0, &image, image);
  engine->JournalBlock(again);
  engine->MarkCompleted();
  std::vector<TRecord> records = Records(JournalPath(4));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Block, 3u);
  EXPECT_EQ(records[1].Block, 5u);
  EXPECT_EQ(records[1].Name, platform::Utf16ToUtf8(Folder().TableName(0)));
  engine->Finish();
}

TEST_F(JournalTest, TableNamesThatDoNotFitTheRecordAreRefused)
{
  std::u16string folder = u"/t/";
  struct Case {
    std::u16string Name;
    bool Fits;
  } cases[] = {
      {folder + std::u16string(255 - folder.size(), u'a'), true},
      {folder + std::u16string(256 - folder.size(), u'a'), false},
      // Not in code page 1252: it would come back as "?".
      {folder + u"\u03A9.qvt", false},
  };
  uint32_t number = 1;
  for (const Case& c : cases) {
    TImage image = TableBlock(0, 3, 1, 0);
    TTestJournalBlock block(c.Name, 3, 0, &image, image);
    TEnginePtr engine(kMode2.Create(Folder().JournalName(number)));
    engine->BeginJournal();
    std::u16string message;
    TqvErrorCode code = CodeOf([&] { engine->JournalBlock(block); }, &message);
    // Completed, so that what was gathered is written: a refused record
    // leaves nothing behind.
    engine->MarkCompleted();
    if (c.Fits) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(Records(JournalPath(number)).at(0).Name.size(), 255u);
    } else {
      EXPECT_EQ(code, qvErrWriteErr) << platform::Utf16ToUtf8(message);
      EXPECT_NE(message.find(c.Name), std::u16string::npos);
      EXPECT_EQ(Records(JournalPath(number)).size(), 0u);
    }
    engine->Finish();
    EXPECT_FALSE(fs::exists(JournalPath(number)));
    ++number;
  }
}

TEST_F(JournalTest, FreeingKeepsOnlyJournalsThatMayBeComplete)
{
  TImage image = TableBlock(0, 3, 1, 0);
  TTestJournalBlock block(Folder().TableName(0), 3, 0, &image, image);

  // Not begun: a file of the name is not the engine's.
  std::ofstream(JournalPath(1)) << "someone else's";
  TEnginePtr(kMode2.Create(Folder().JournalName(1))).reset();
  EXPECT_EQ(Bytes(JournalPath(1)), "someone else's");

  // Begun, not completed: deleted.
  {
    TEnginePtr engine(kMode2.Create(Folder().JournalName(2)));
    engine->BeginJournal();
    engine->JournalBlock(block);
  }
  EXPECT_FALSE(fs::exists(JournalPath(2)));

  // Completed, not finished: kept for the recovery.
  {
    TEnginePtr engine(kMode2.Create(Folder().JournalName(3)));
    engine->BeginJournal();
    engine->JournalBlock(block);
    engine->MarkCompleted();
  }
  EXPECT_TRUE(fs::exists(JournalPath(3)));

  // Finished: gone; a second Finish does nothing.
  {
    TEnginePtr engine(kMode2.Create(Folder().JournalName(4)));
    engine->BeginJournal();
    engine->MarkCompleted();
    TqvBaseJournalEngine& journal = *engine;
    journal.Finish();
    EXPECT_FALSE(fs::exists(JournalPath(4)));
    journal.Finish();
    // The protocol's order is checked.
    EXPECT_THROW(engine->JournalBlock(block), platform::EAssertionFailed);
  }
  TEnginePtr engine(kMode2.Create(Folder().JournalName(5)));
  EXPECT_THROW(engine->JournalBlock(block), platform::EAssertionFailed);
  EXPECT_THROW(engine->MarkCompleted(), platform::EAssertionFailed);
  engine->BeginJournal();
  EXPECT_THROW(engine->BeginJournal(), platform::EAssertionFailed);
  engine->MarkCompleted();
  EXPECT_THROW(engine->MarkCompleted(), platform::EAssertionFailed);
}

TEST_F(JournalTest, AJournalTakesItsNameOnlyAfterItsRecordsAndFlagAreSynced)
{
  TImage image = TableBlock(0, 3, 1, 0);
  TTestJournalBlock block(Folder().TableName(0), 3, 0, &image, image);
  // The sync of records and flag fails, or the rename after it: the
  // journal never has its name, and freeing the engine removes it.
  for (K kind : {K::fokSync, K::fokEntry}) {
    SCOPED_TRACE(int(kind));
    TEnginePtr engine(kMode2.Create(Folder().JournalName(1)));
    engine->BeginJournal();
    engine->JournalBlock(block);
    TFileFaults::FailOperation(kind, 1, EIO);
    EXPECT_EQ(CodeOf([&] { engine->MarkCompleted(); }), qvErrWriteErr);
    TFileFaults::Disarm();
    EXPECT_FALSE(fs::exists(JournalPath(1)));
    EXPECT_TRUE(fs::exists(WorkingPath(1)));
    engine.reset();
    EXPECT_TRUE(Folder().Journals().empty());
  }
  // The folder sync after the rename fails: the journal may be complete
  // and stays for the recovery.
  {
    TEnginePtr engine(kMode2.Create(Folder().JournalName(2)));
    engine->BeginJournal();
    engine->JournalBlock(block);
    TFileFaults::FailOperation(K::fokFolderSync, 1, EIO);
    EXPECT_EQ(CodeOf([&] { engine->MarkCompleted(); }), qvErrWriteErr);
    TFileFaults::Disarm();
  }
  EXPECT_EQ(Folder().Journals(), std::vector<std::string>{"2.q$2"});
  EXPECT_EQ(Bytes(JournalPath(2)).substr(0, 12), std::string("QVJH\xFF\xFF\xFF\xFF\2\0\0\0", 12));
}

TEST_F(JournalTest, AFailedFinishIsNeverReportedAsSuccessLater)
{
  // Finish clears the completed flag, syncs the journal and deletes it;
  // any of the three failing leaves a journal that may still be replayed.
  struct Case {
    K Kind;
    TqvErrorCode Code;
  } cases[] = {{K::fokWrite, qvErrWriteErr}, {K::fokSync, qvErrWriteErr}, {K::fokEntry, qvErrFileDelete}};
  int32_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.Kind));
    ++number;
    TEnginePtr engine(kMode2.Create(Folder().JournalName(number)));
    TqvBaseJournalEngine& journal = *engine;
    engine->BeginJournal();
    engine->MarkCompleted();
    TFileFaults::FailOperation(c.Kind, 1, EIO);
    std::u16string message;
    EXPECT_EQ(CodeOf([&] { journal.Finish(); }, &message), c.Code);
    EXPECT_NE(message.find(Folder().Folder()), std::u16string::npos) << platform::Utf16ToUtf8(message);
    TFileFaults::Disarm();
    EXPECT_TRUE(fs::exists(JournalPath(number)));
    // Asking again still fails, and freeing the engine keeps the journal
    // for the recovery.
    EXPECT_EQ(CodeOf([&] { journal.Finish(); }), c.Code);
    engine.reset();
    EXPECT_TRUE(fs::exists(JournalPath(number)));
  }
}

TEST_F(JournalTest, AFinishedJournalThatComesBackIsDroppedUnread)
{
  // The delete after the cleared flag is not synced: a power loss brings
  // the journal back, and the recovery drops it without replaying the
  // before images over the committed blocks.
  TFolderState before{NewTable(0, 4, 0), NewTable(1, 4, 1)};
  std::vector<TChange> changes{{0, 2}, {1, 1}, {0, 0}, {1, 0}};
  TFolderState after = Apply(Folder().Specs(), before, changes, 1);
  Folder().Write(before);
  TEnginePtr engine(kMode2.Create(Folder().JournalName(1)));
  engine->BeginJournal();
  for (const TChange& c : changes) {
    TTestJournalBlock block(Folder().TableName(size_t(c.Table)), c.Block, Folder().Specs()[size_t(c.Table)].SizeIndex,
                            &before[size_t(c.Table)][c.Block], after[size_t(c.Table)][c.Block]);
    engine->JournalBlock(block);
  }
  engine->MarkCompleted();
  Folder().Write(after);
  TFileFaults::Arm();
  engine->Finish();
  EXPECT_FALSE(fs::exists(JournalPath(1)));
  TFileFaults::PowerLoss();
  ASSERT_TRUE(fs::exists(JournalPath(1)));
  EXPECT_EQ(Bytes(JournalPath(1)).substr(0, 12), std::string("QVJH\0\0\0\0\2\0\0\0", 12));
  engine.reset();
  kMode2.Recover(Folder().Folder());
  TFolderState state = Folder().Read();
  EXPECT_TRUE(state == after) << Describe(state);
  EXPECT_TRUE(Folder().Journals().empty());
}

TEST_F(JournalTest, RecoveryRestoresTheExpectedBlocks)
{
  // Two tables of different block sizes; the commit changes blocks of both
  // and appends one. At the crash the first table is written, the second
  // is not.
  std::vector<TTableSpec> specs = Folder().Specs();
  TFolderState before{NewTable(0, 6, 0), NewTable(1, 4, 1)};
  std::vector<TChange> changes{{0, 5}, {1, 2}, {0, 1}, {1, 4}, {0, 0}, {1, 0}};
  TFolderState after = Apply(specs, before, changes, 1);
  TFolderState torn{after[0], before[1]};
  enum TExpect { eBefore, eAfter, eTorn };
  struct Case {
    const Tqv1xJournalEngineClass* Writer;
    const Tqv1xJournalEngineClass* Recoverer;
    bool Complete;
    TExpect Expect;
  } cases[] = {
      {&kMode2, &kMode2, true, eBefore},  {&kMode1, &kMode1, true, eAfter},   {&kMode0, &kMode0, true, eAfter},
      {&kMode0, &kMode1, true, eAfter},   {&kMode0, &kMode2, true, eBefore},  {&kMode1, &kMode2, true, eAfter},
      {&kMode2, &kMode1, true, eBefore},  {&kMode0, &kMode2, false, eTorn},   {&kMode1, &kMode1, false, eTorn},
      {&kMode2, &kMode2, false, eTorn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Writer->Name) + " recovered by " + c.Recoverer->Name +
                 (c.Complete ? "" : ", incomplete"));
    Folder().Write(before);
    WriteJournal(*c.Writer, 12, before, after, changes, c.Complete);
    Folder().Write(torn);
    c.Recoverer->Recover(Folder().Folder());
    TFolderState expected = c.Expect == eBefore ? before : c.Expect == eAfter ? after : torn;
    TFolderState state = Folder().Read();
    EXPECT_TRUE(state == expected) << Describe(state) << " expected " << Describe(expected);
    EXPECT_TRUE(Folder().Journals().empty());
  }
}

TEST_F(JournalTest, RecoveryLeavesWhatItCannotReadAndReportsIt)
{
  TFolderState before{NewTable(0, 4, 0), NewTable(1, 4, 1)};
  std::vector<TChange> changes{{0, 2}, {0, 0}};
  TFolderState after = Apply(Folder().Specs(), before, changes, 1);
  Folder().Write(before);
  WriteJournal(kMode2, 4, before, after, changes);
  Folder().Write(after);
  std::ofstream(JournalPath(3)) << "XXXXXXXXXXXXXXXXXXXX";  // not a journal: left alone
  std::ofstream(JournalPath(5)) << "QVJH";                  // shorter than a header: left alone
  std::ofstream(TempDir() / "notes.txt") << "QVJH";
  // A complete journal of an unknown mode with a record: it cannot be
  // replayed, so the folder must wait.
  {
    std::ofstream out(JournalPath(6), std::ios::binary);
    out << std::string("QVJH\xFF\xFF\xFF\xFF\x07\0\0\0", 12) << std::string(268 + 4096, 'r');
  }

  std::u16string message;
  EXPECT_EQ(CodeOf([&] { kMode2.Recover(Folder().Folder()); }, &message), qvErrRecoveryFailed);
  std::u16string name = Folder().JournalName(6);
  EXPECT_EQ(message, u"Recovery failed. \"" + name + u"\": Unknown journal mode in file [" + name + u", mode 7]");
  EXPECT_TRUE(Folder().Read() == after);
  EXPECT_EQ(Folder().Journals(), (std::vector<std::string>{"3.q$2", "4.q$2", "5.q$2", "6.q$2"}));
  EXPECT_TRUE(fs::exists(TempDir() / "notes.txt"));

  EXPECT_EQ(CodeOf([&] { kMode2.Recover(Folder().Folder() + u"missing"); }), qvErrDirNotFound);
  fs::remove(JournalPath(6));
  EXPECT_EQ(CodeOf([&] { kMode2.Recover(Folder().Folder()); }), 0);
  EXPECT_TRUE(Folder().Read() == before);
  EXPECT_EQ(Folder().Journals(), (std::vector<std::string>{"3.q$2", "5.q$2"}));
}

TEST_F(JournalTest, ABrokenJournalStopsTheReplaysThatMustFollowIt)
{
  // Undo runs newest first: journal 9 is broken, so 8 must wait for it.
  TFolderState v0{NewTable(0, 4, 0), NewTable(1, 4, 1)};
  std::vector<TChange> changes{{0, 1}, {0, 0}};
  TFolderState v1 = Apply(Folder().Specs(), v0, changes, 1);
  TFolderState v2 = Apply(Folder().Specs(), v1, changes, 2);
  Folder().Write(v0);
  WriteJournal(kMode2, 8, v0, v1, changes);
  WriteJournal(kMode2, 9, v1, v2, changes);
  fs::resize_file(JournalPath(9), 12 + 268 + 4096 + 100);
  Folder().Write(v2);

  std::u16string message;
  EXPECT_EQ(CodeOf([&] { kMode2.Recover(Folder().Folder()); }, &message), qvErrRecoveryFailed);
  std::u16string name = Folder().JournalName(9);
  EXPECT_NE(message.find(u"INTERNAL: Could not read exact number of bytes from file [" + name + u", 268 bytes]"),
            std::u16string::npos)
      << platform::Utf16ToUtf8(message);
  EXPECT_EQ(Folder().Journals(), (std::vector<std::string>{"8.q$2", "9.q$2"}));

  // A journal whose header cannot be read might have to go first: nothing
  // is replayed.
  WriteJournal(kMode2, 9, v1, v2, changes);
  Folder().Write(v2);
  TFileFaults::FailOperation(K::fokRead, 1, EIO);
  EXPECT_EQ(CodeOf([&] { kMode2.Recover(Folder().Folder()); }), qvErrRecoveryFailed);
  TFileFaults::Disarm();
  EXPECT_TRUE(Folder().Read() == v2) << Describe(Folder().Read());
  EXPECT_EQ(Folder().Journals(), (std::vector<std::string>{"8.q$2", "9.q$2"}));
  kMode2.Recover(Folder().Folder());
  EXPECT_TRUE(Folder().Read() == v0) << Describe(Folder().Read());
}

TEST_F(JournalTest, SeveralJournalsReplayInNumberOrder)
{
  // Three commits of the same block whose table writes were all cut short;
  // the names sort differently as text ("10" < "11" < "9").
  std::vector<TChange> changes{{0, 2}, {0, 0}};
  TFolderState v0{NewTable(0, 4, 0), NewTable(1, 4, 1)};
  std::vector<TFolderState> versions{v0};
  for (uint32_t v = 1; v <= 3; ++v)
    versions.push_back(Apply(Folder().Specs(), versions.back(), changes, v));
  for (const Tqv1xJournalEngineClass* cls : {&kMode2, &kMode1}) {
    SCOPED_TRACE(cls->Name);
    for (uint32_t v = 1; v <= 3; ++v)
      WriteJournal(*cls, 8 + v, versions[v - 1], versions[v], changes);
    Folder().Write(versions[2]);
    cls->Recover(Folder().Folder());
    // Undone newest first back to the start; redone oldest first to the end.
    const TFolderState& expected = cls == &kMode2 ? versions[0] : versions[3];
    TFolderState state = Folder().Read();
    EXPECT_TRUE(state == expected) << Describe(state);
    EXPECT_TRUE(Folder().Journals().empty());
  }
}

TEST_F(JournalTest, AFolderMovedWithItsJournalsRecovers)
{
  TFolderState before{NewTable(0, 4, 0), NewTable(1, 4, 1)};
  std::vector<TChange> changes{{0, 3}, {1, 1}, {0, 0}, {1, 0}};
  TFolderState after = Apply(Folder().Specs(), before, changes, 1);
  Folder().Write(before);
  WriteJournal(kMode1, 21, before, after, changes);

  fs::path moved = TempDir().parent_path() / (TempDir().filename().string() + "-moved");
  fs::remove_all(moved);
  fs::rename(TempDir(), moved);
  TTestFolder movedFolder(moved, Folder().Specs());
  std::u16string message;
  TqvErrorCode code = CodeOf([&] { kMode1.Recover(movedFolder.Folder()); }, &message);
  TFolderState state = movedFolder.Read();
  std::vector<std::string> journals = movedFolder.Journals();
  fs::rename(moved, TempDir());
  EXPECT_EQ(code, 0) << platform::Utf16ToUtf8(message);
  EXPECT_TRUE(state == after) << Describe(state);
  EXPECT_TRUE(journals.empty());
}

TEST_F(JournalTest, OneTableUnderTwoSpellingsIsReplayed)
{
  TFolderState before{NewTable(0, 4, 0), NewTable(1, 4, 1)};
  Folder().Write(before);
  TImage after1 = TableBlock(0, 1, 1, 0), after2 = TableBlock(0, 2, 1, 0);
  {
    TEnginePtr engine(kMode1.Create(Folder().JournalName(1)));
    engine->BeginJournal();
    TTestJournalBlock block1(Folder().Folder() + u"kunden.qvt", 1, 0, &before[0][1], after1);
    TTestJournalBlock block2(Folder().Folder() + u"KUNDEN.QVT", 2, 0, &before[0][2], after2);
    engine->JournalBlock(block1);
    engine->JournalBlock(block2);
    engine->MarkCompleted();
  }
  kMode1.Recover(Folder().Folder());
  TFolderState state = Folder().Read();
  EXPECT_EQ(state[0][1], after1);
  EXPECT_EQ(state[0][2], after2);
}

TEST_F(JournalTest, ImagesBeyondFourGigabytesGoToTheirFullOffset)
{
  constexpr uint32_t kBlock = (1u << 20) + 1;  // offset 4 GiB + 4096
  TFolderState before{NewTable(0, 4, 0), NewTable(1, 4, 1)};
  Folder().Write(before);
  TImage image = TableBlock(0, kBlock, 1, 0);
  {
    TEnginePtr engine(kMode1.Create(Folder().JournalName(1)));
    engine->BeginJournal();
    TTestJournalBlock block(Folder().TableName(0), kBlock, 0, nullptr, image);
    engine->JournalBlock(block);
    engine->MarkCompleted();
  }
  kMode1.Recover(Folder().Folder());
  fs::path table = TempDir() / "kunden.qvt";
  EXPECT_EQ(fs::file_size(table), (uintmax_t(kBlock) + 1) * 4096);
  std::ifstream in(table, std::ios::binary);
  in.seekg(std::streamoff(uint64_t(kBlock) * 4096));
  TImage stored(4096);
  in.read(reinterpret_cast<char*>(stored.data()), 4096);
  EXPECT_EQ(stored, image);
}

TEST_F(JournalTest, AJournalInUseByARunningCommitIsLeftAlone)
{
  TFolderState before{NewTable(0, 4, 0), NewTable(1, 4, 1)};
  Folder().Write(before);
  TImage after = TableBlock(0, 2, 1, 0);
  TEnginePtr engine(kMode1.Create(Folder().JournalName(1)));
  engine->BeginJournal();
  TTestJournalBlock block(Folder().TableName(0), 2, 0, &before[0][2], after);
  engine->JournalBlock(block);
  engine->MarkCompleted();
  EXPECT_EQ(CodeOf([&] { kMode1.Recover(Folder().Folder()); }), 0);
  EXPECT_TRUE(Folder().Read() == before);
  EXPECT_EQ(Folder().Journals(), std::vector<std::string>{"1.q$2"});
  engine->Finish();
}

TEST_F(JournalTest, AJournalLeftUnderItsWorkingNameIsDroppedUnreadUnlessHeld)
{
  TFolderState before{NewTable(0, 4, 0), NewTable(1, 4, 1)};
  Folder().Write(before);
  TImage other = TableBlock(0, 2, 9, 0);
  // A commit cut short before its rename: complete content, working name.
  WriteJournal(kMode2, 1, before, {before[0], before[1]}, {{0, 2}});
  PutBytes(JournalPath(1), 12 + 268, std::string(other.begin(), other.end()));
  fs::rename(JournalPath(1), WorkingPath(1));
  // A commit of another process still writing its journal.
  TEnginePtr running(kMode2.Create(Folder().JournalName(2)));
  running->BeginJournal();
  // A deletion that fails is reported and leaves the file for the next
  // recovery.
  TFileFaults::FailOperation(K::fokEntry, 1, EIO);
  EXPECT_EQ(CodeOf([&] { kMode2.Recover(Folder().Folder()); }), qvErrRecoveryFailed);
  TFileFaults::Disarm();
  EXPECT_EQ(Folder().Journals(), (std::vector<std::string>{"1.q$2~", "2.q$2~"}));
  EXPECT_EQ(CodeOf([&] { kMode2.Recover(Folder().Folder()); }), 0);
  EXPECT_TRUE(Folder().Read() == before);
  EXPECT_EQ(Folder().Journals(), std::vector<std::string>{"2.q$2~"});
  running.reset();
  EXPECT_TRUE(Folder().Journals().empty());
}

// Journals written by an earlier build (the journal seeds of the fuzz
// corpus, each a table file and the journal a crash left beside it) are
// recovered into exactly the table bytes that build committed: the commit
// journal's table comes out as the rollback journal's table went in, and
// the other way round.
class StoredJournalTest : public test::TempDirTest {
 protected:
  struct TSeed {
    std::vector<uint8_t> Table;
    std::vector<uint8_t> Journal;
  };
  static TSeed ReadSeed(const char* aName)
  {
    std::ifstream in(fs::path(QUILL_STORAGE_TEST_DIR) / "fuzz" / "journal" / aName, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GE(bytes.size(), 4u) << aName;
    if (bytes.size() < 4)
      return {};
    const size_t length = size_t(bytes[0]) | size_t(bytes[1]) << 8 | size_t(bytes[2]) << 16;
    EXPECT_LE(4 + length, bytes.size()) << aName;
    return {std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 4 + std::ptrdiff_t(length)),
            std::vector<uint8_t>(bytes.begin() + 4 + std::ptrdiff_t(length), bytes.end())};
  }
  // The table after the folder holding it and the journal was recovered.
  std::vector<uint8_t> Recovered(const TSeed& aSeed)
  {
    WriteFile("fuzz.qv1", aSeed.Table);
    WriteFile("1.q$2", aSeed.Journal);
    Tqv1xRollbackJournalEngine::ClassInfo.Recover(platform::Utf8ToUtf16(TempDir().string()));
    EXPECT_FALSE(fs::exists(TempDir() / "1.q$2"));
    std::ifstream in(TempDir() / "fuzz.qv1", std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void WriteFile(const char* aName, const std::vector<uint8_t>& aBytes)
  {
    std::ofstream out(TempDir() / aName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(aBytes.data()), std::streamsize(aBytes.size()));
  }
};

TEST_F(StoredJournalTest, JournalsOfAnEarlierBuildRecoverToItsTables)
{
  const TSeed redo = ReadSeed("redo.bin");
  const TSeed undo = ReadSeed("undo.bin");
  ASSERT_FALSE(redo.Journal.empty());
  ASSERT_FALSE(undo.Journal.empty());
  // Before and after the commit differ, so each recovery shows its way.
  ASSERT_NE(redo.Table, undo.Table);
  EXPECT_EQ(Recovered(redo), undo.Table);
  // Undone, the blocks the commit appended stay behind the file's old end,
  // beyond the block count its header gives again.
  std::vector<uint8_t> undone = Recovered(undo);
  ASSERT_GE(undone.size(), redo.Table.size());
  undone.resize(redo.Table.size());
  EXPECT_EQ(undone, redo.Table);
  // A journal that was never completed leaves the table as it is.
  const TSeed incomplete = ReadSeed("incomplete.bin");
  EXPECT_EQ(Recovered(incomplete), incomplete.Table);
}

}  // namespace
}  // namespace qvseJournalEngine1x_test
}  // namespace quill
