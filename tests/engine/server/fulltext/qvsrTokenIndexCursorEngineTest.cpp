#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/server/fulltext/qvsdKeyEngineToken.h"
#include "engine/server/fulltext/qvsrTokenIndexCursorEngine.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/server/qvsrServerTransaction.h"
#include "engine/storage/qvsrBlockData.h"
#include "tests/engine/server/fulltext/FulltextTableSupport.h"

// Notes are written with designated initializers that leave out the
// fields a case does not use (they stay NULL).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quill::test {
namespace qvsrTokenIndexCursorEngine_test {
namespace {

// The model's tokeniser: the test texts separate words by blanks, tabs,
// line breaks and . , ; ! ? only, and are ASCII, so lower-casing is
// ASCII's.
std::vector<std::u16string> Words(const std::u16string& aText)
{
  std::vector<std::u16string> words;
  std::u16string word;
  for (char16_t c : aText + u" ") {
    if (std::u16string_view(u" \t\n.,;!?").find(c) != std::u16string_view::npos) {
      if (!word.empty())
        words.push_back(word);
      word.clear();
    } else {
      word.push_back(c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c);
    }
  }
  return words;
}

std::u16string Widen(const std::string& aText)
{
  return std::u16string(aText.begin(), aText.end());
}

// The texts of a note by extractor position.
std::vector<std::optional<std::u16string>> Texts(const TNote& aNote)
{
  return {aNote.Title, aNote.Body ? std::optional(Widen(*aNote.Body)) : std::nullopt,
          aNote.Memo ? std::optional(Widen(*aNote.Memo)) : std::nullopt, aNote.WMemo};
}

// An in-memory inverted index: what the token indexes of the notes must
// hold.
struct TModel {
  std::map<uint32_t, TNote> Notes;

  TWordIndex ExpectedWords() const
  {
    TWordIndex words;
    for (const auto& [location, note] : Notes) {
      const uint16_t segment = uint16_t(location >> 19);
      const std::vector<std::optional<std::u16string>> texts = Texts(note);
      for (int16_t field = 0; field < int16_t(texts.size()); ++field) {
        if (!texts[size_t(field)])
          continue;
        for (const std::u16string& word : Words(*texts[size_t(field)])) {
          const std::u16string token = word.substr(0, kWordsTokenSize);
          for (int16_t keyField : {field, int16_t(-1)}) {
            words[{segment, token, keyField}].insert(location & 0x7FFFF);
            words[{uint16_t(0xFFFF), token, keyField}].insert(segment);
          }
        }
      }
    }
    return words;
  }

  TMainIndex ExpectedMain() const
  {
    TMainIndex main;
    for (const auto& [location, note] : Notes) {
      if (note.Num && *note.Num >= kMainNumLimit)
        continue;
      std::set<std::u16string> tokens;
      for (const auto& text : Texts(note))
        if (text)
          for (const std::u16string& word : Words(*text))
            tokens.insert(word.substr(0, kMainTokenSize));
      for (const std::u16string& token : tokens)
        ++main[{token, location}];
    }
    return main;
  }
};

class TokenIndexMaintenanceTest : public FulltextTableTest {
 protected:
  void ExpectModel(const TModel& aModel, const std::string& aWhere)
  {
    SCOPED_TRACE(aWhere);
    if (fCursors.empty())
      Cursor();
    EXPECT_EQ(ReadWords(), aModel.ExpectedWords());
    EXPECT_EQ(ReadMain(), aModel.ExpectedMain());
  }

  TqvServerTransaction* UserTransaction()
  {
    return static_cast<TqvServerTransContext*>(fDb->GetTransContext())->GetTransaction();
  }

  // Takes the per-record key of aToken in segment 0 (forward, reverse and
  // its BLOB) behind the engine's back, committed.
  void DropWordKey(TqvServerTableCursor* aCursor, std::u16string_view aToken)
  {
    ASSERT_EQ(fDb->StartTransaction(false, false), 0);
    TqvServerTransaction* transaction = UserTransaction();
    TqvServerTransactionLevelTableLink* link = nullptr;
    ASSERT_EQ(transaction->AcquireTableLink(aCursor->GetRootTable(), true, false, nullptr, link), 0);
    TqvBaseIndicesEngine* tokens = TableEngine().GetTokenIndicesEngine();
    for (int32_t i = 0; i < 2; ++i) {
      TqvBaseIndexEngine& index = *tokens->GetIndexEngine(i);
      auto* keys = platform::As<TqvBitArrayTokenKeyEngine>(index.GetKeyEngine());
      std::vector<uint8_t> key(size_t(keys->GetKeyLength()));
      keys->InitKey(key.data());
      keys->BuildTokenKey(0, aToken, key.data(), -1);
      TqvIndexPathPtr path = index.CreatePath();
      ASSERT_TRUE(index.SetToKey(transaction, key.data(), nullptr, smFirstEqual, path.get(), 0, 0, 0));
      const TqvRefNr blob = path->GetRefNr();
      ASSERT_TRUE(index.DeleteKey(transaction, key.data(), path.get(), blob));
      if (i == 1)
        TableEngine().GetBlobEngine()->DeleteBlob(transaction, TqvBlobNr(blob));
    }
    ASSERT_EQ(fDb->Commit(), 0);
  }
};

std::u16string gSimulatedDataVersion;
std::u16string SimulatedDataVersion()
{
  return gSimulatedDataVersion;
}

// Random inserts, modifies (also of the location, also without a text
// change) and deletes; some rounds in user transactions that are rolled
// back, reopens in between. After each round every key and bit array
// equals the model's.
TEST_F(TokenIndexMaintenanceTest, TokenIndexesFollowTheRecords)
{
  CreateTable();
  std::mt19937 random(4711);
  auto pick = [&](uint32_t aCount) { return uint32_t(random() % aCount); };
  const char16_t* vocabulary[] = {u"Alpha",  u"beta",  u"GAMMA", u"delta", u"full-text", u"snake_case", u"x",
                                  u"Zeile",  u"q-1",   u"internationalisation", u"internationalisable",
                                  u"internationalisations", u"Beta", u"epsilon", u"omega"};
  const char16_t* separators[] = {u" ", u", ", u".\n", u"\t", u"; ", u"! "};
  auto text = [&](uint32_t aMaxWords) {
    std::u16string result;
    const uint32_t count = pick(aMaxWords + 1);
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0 || pick(4) == 0)
        result += separators[pick(std::size(separators))];
      result += vocabulary[pick(std::size(vocabulary))];
    }
    return result;
  };
  auto narrow = [](const std::u16string& aText) { return std::string(aText.begin(), aText.end()); };
  // Locations over segments 0, 1, 3 and the last bit of segment 0.
  auto freeLocation = [&](const TModel& aModel) {
    for (;;) {
      const uint32_t bases[] = {0, 524288, 3 * 524288};
      uint32_t location = bases[pick(3)] + pick(40);
      if (pick(20) == 0)
        location = 0x7FFFF;
      if (location != 0 && !aModel.Notes.count(location))
        return location;
    }
  };
  auto note = [&](uint32_t aLocation) {
    TNote result;
    result.Ref = aLocation;
    if (pick(5) != 0)
      result.Title = text(4);
    if (pick(3) != 0)
      result.Body = narrow(text(6));
    if (pick(3) == 0)
      result.Memo = narrow(text(12));
    if (pick(3) == 0)
      result.WMemo = text(8);
    result.Num = int32_t(pick(100));
    return result;
  };

  TModel model;
  TqvServerTableCursor* cursor = Cursor();
  for (int round = 0; round < 12; ++round) {
    const bool inTransaction = round % 3 != 0;
    const bool rollBack = round % 3 == 2;
    TModel before = model;
    if (inTransaction)
      ASSERT_EQ(fDb->StartTransaction(false, false), 0);
    for (int step = 0; step < 25; ++step) {
      const std::string where = "round " + std::to_string(round) + " step " + std::to_string(step);
      const uint32_t kind = model.Notes.size() < 5 ? 0 : pick(10);
      if (kind < 4) {
        TNote added = note(freeLocation(model));
        ASSERT_EQ(Insert(cursor, added), 0) << where;
        model.Notes[added.Ref] = added;
      } else if (kind < 8) {
        auto it = std::next(model.Notes.begin(), long(pick(uint32_t(model.Notes.size()))));
        const uint32_t old = it->first;
        TNote changed = pick(5) == 0 ? it->second : note(old);
        if (pick(4) == 0)
          changed.Ref = freeLocation(model);
        ASSERT_EQ(Modify(cursor, old, changed), 0) << where;
        model.Notes.erase(old);
        model.Notes[changed.Ref] = changed;
      } else {
        auto it = std::next(model.Notes.begin(), long(pick(uint32_t(model.Notes.size()))));
        ASSERT_EQ(Delete(cursor, it->first), 0) << where;
        model.Notes.erase(it);
      }
    }
    if (rollBack) {
      ASSERT_EQ(fDb->Rollback(), 0);
      model = before;
    } else if (inTransaction) {
      ASSERT_EQ(fDb->Commit(), 0);
    }
    ExpectModel(model, "round " + std::to_string(round));
    if (round % 4 == 3) {
      Reopen();
      cursor = Cursor();
      ExpectModel(model, "reopened after round " + std::to_string(round));
    }
  }
  // Every segment the model uses appears in the summary level: a
  // segment-0xFFFF key of the engine holds it for each segment with a word.
  std::set<uint16_t> segments;
  for (const auto& [location, note] : model.Notes)
    segments.insert(uint16_t(location >> 19));
  EXPECT_GE(segments.size(), 2u);
  std::set<uint32_t> wordSegments;
  for (const auto& [location, note] : model.Notes)
    for (const auto& text : Texts(note))
      if (text && !Words(*text).empty())
        wordSegments.insert(location >> 19);
  EXPECT_GE(wordSegments.size(), 2u);
  std::set<uint32_t> summarised;
  for (const auto& [key, bits] : ReadWords())
    if (std::get<0>(key) == 0xFFFF)
      summarised.insert(bits.begin(), bits.end());
  for (uint32_t segment : wordSegments)
    EXPECT_TRUE(summarised.count(segment)) << "segment " << segment << " has no summary key";
}

// A modify that changes no extracted text touches no token key or BLOB:
// the level's changed blocks are those of the same modify on a table
// without full text. Changing the location moves every token.
TEST_F(TokenIndexMaintenanceTest, OnlyTheDifferenceTouchesTheIndexes)
{
  CreateTable();
  TqvItemPtr<TqvServerDataDict> plain = PlainNotesDictionary();
  CreateTable(plain.get(), u"Plain");
  TqvServerTableCursor* notes = Cursor();
  TqvServerTableCursor* plainCursor = Cursor(u"ByRef", false, u"Plain");
  const TNote original{.Ref = 7, .Title = u"Ein Titel", .Body = "Text hier", .Memo = "memo words", .Num = 1};
  ASSERT_EQ(Insert(notes, original), 0);
  ASSERT_EQ(Insert(plainCursor, original), 0);

  auto changedBlocks = [&](TqvServerTableCursor* aCursor, const std::function<void(std::vector<uint8_t>&)>& aChange) {
    EXPECT_EQ(fDb->StartTransaction(false, false), 0);
    std::vector<uint8_t> record;
    EXPECT_EQ(GoTo(aCursor, 7, &record), 0);
    aChange(record);
    EXPECT_EQ(aCursor->RecordModify(record.data(), true), 0);
    const int32_t count = UserTransaction()->GetChangedBlockCount();
    EXPECT_EQ(fDb->Rollback(), 0);
    return count;
  };
  auto numberOnly = [&](std::vector<uint8_t>& aRecord) {
    Fields()->SetRecordFieldValue(aRecord.data(), nfNum, platform::Variant(int32_t(2)));
  };
  auto newTitle = [&](std::vector<uint8_t>& aRecord) {
    Fields()->SetRecordFieldValue(aRecord.data(), nfTitle, platform::Variant(std::u16string(u"Anderer Titel")));
  };
  EXPECT_EQ(changedBlocks(notes, numberOnly), changedBlocks(plainCursor, numberOnly));
  EXPECT_GT(changedBlocks(notes, newTitle), changedBlocks(plainCursor, newTitle));

  // The location changes: every token moves, unchanged ones too.
  TModel model;
  TNote moved = original;
  moved.Ref = 524288 + 7;
  ASSERT_EQ(Modify(notes, 7, moved), 0) << [] {
    TqvErrorCode code = 0;
    std::u16string text;
    EqvBaseException::GetPendingError(code, text);
    return platform::Utf16ToUtf8(text);
  }();
  model.Notes[moved.Ref] = moved;
  EXPECT_EQ(ReadWords(), model.ExpectedWords());
  EXPECT_EQ(ReadMain(), model.ExpectedMain());
}

// A caching cursor reads the old image's BLOB as stored and the new
// image's as changed; a delete reads the BLOB as it was.
TEST_F(TokenIndexMaintenanceTest, BlobsAreReadInTheirOldAndNewState)
{
  CreateTable();
  TqvServerTableCursor* cursor = Cursor(u"ByRef", true);
  TModel model;
  const TNote note{.Ref = 3, .Memo = "alter Inhalt"};
  ASSERT_EQ(Insert(cursor, note), 0);
  model.Notes[3] = note;
  ExpectModel(model, "inserted");

  std::vector<uint8_t> record;
  ASSERT_EQ(GoTo(cursor, 3, &record), 0);
  const TqvBlobNr blob = TqvBlobNr(qvLoadInt64(Fields()->GetRecordFieldPtr(nfMemo, record.data())));
  const std::string changed = "neuer Inhalt kommt";
  ASSERT_EQ(cursor->BlobWrite(nfMemo, 0, uint32_t(changed.size()), changed.data(), blob), 0);
  ASSERT_EQ(cursor->RecordModify(record.data(), true), 0);
  model.Notes[3].Memo = changed;
  ExpectModel(model, "modified in place");

  ASSERT_EQ(Delete(cursor, 3), 0);
  model.Notes.clear();
  ExpectModel(model, "deleted");
}

// A token index changed behind the engine's back: the delete of a record
// whose token key is gone fails with 9729. Without a user transaction
// nothing changes; inside one the level is corrupt until rolled back.
TEST_F(TokenIndexMaintenanceTest, AnInconsistentIndexFailsTheRecordOperation)
{
  CreateTable();
  TqvServerTableCursor* cursor = Cursor();
  ASSERT_EQ(Insert(cursor, {.Ref = 5, .Title = u"alpha beta"}), 0);
  ASSERT_EQ(Insert(cursor, {.Ref = 6, .Title = u"gamma"}), 0);

  DropWordKey(cursor, u"beta");
  const TWordIndex words = ReadWords();
  const TMainIndex main = ReadMain();

  EXPECT_EQ(Delete(cursor, 5), qvErrKeyViol);
  EXPECT_EQ(GoTo(cursor, 5), 0) << "the record stays";
  EXPECT_EQ(ReadWords(), words);
  EXPECT_EQ(ReadMain(), main);

  ASSERT_EQ(fDb->StartTransaction(false, false), 0);
  EXPECT_EQ(Delete(cursor, 5), qvErrKeyViol);
  EXPECT_EQ(fDb->Commit(), qvErrTransCorrupt);
  ASSERT_EQ(fDb->Rollback(), 0);
  EXPECT_EQ(GoTo(cursor, 5), 0);
  EXPECT_EQ(ReadWords(), words);
  EXPECT_EQ(ReadMain(), main);
  // The other record is unaffected.
  EXPECT_EQ(Delete(cursor, 6), 0);
}

// When the character data behind the tokens changes (a library upgrade,
// simulated), opening the table makes every record's tokens again: an index
// damaged before is whole afterwards. The same version opens as it is.
TEST_F(TokenIndexMaintenanceTest, AChangedDataVersionRetokenisesOnOpen)
{
  CreateTable();
  TqvServerTableCursor* cursor = Cursor();
  TModel model;
  const TNote notes[] = {{.Ref = 2, .Title = u"alpha beta", .Memo = "beta gamma", .Num = 1},
                         {.Ref = 524290, .Body = "Beta delta", .WMemo = u"omega", .Num = 70},
                         {.Ref = 9, .Title = u"beta", .Num = 3}};
  for (const TNote& note : notes) {
    ASSERT_EQ(Insert(cursor, note), 0);
    model.Notes[note.Ref] = note;
  }
  DropWordKey(cursor, u"beta");
  Reopen();
  cursor = Cursor();
  EXPECT_NE(ReadWords(), model.ExpectedWords()) << "the same version opens as it is";

  gSimulatedDataVersion = qvFulltextDataVersion() + u"+1";
  const TqvFulltextDataVersionProc previous = qvSetFulltextDataVersionProc(&SimulatedDataVersion);
  Reopen();
  cursor = Cursor();
  ExpectModel(model, "re-tokenised");
  ASSERT_EQ(Modify(cursor, 9, {.Ref = 9, .Title = u"epsilon", .Num = 4}), 0);
  model.Notes[9] = {.Ref = 9, .Title = u"epsilon", .Num = 4};
  ASSERT_EQ(Delete(cursor, 2), 0);
  model.Notes.erase(2);
  ExpectModel(model, "changed after re-tokenising");

  qvSetFulltextDataVersionProc(previous);
  Reopen();
  cursor = Cursor();
  ExpectModel(model, "back to the library's version");
  ASSERT_EQ(Insert(cursor, {.Ref = 11, .Title = u"beta"}), 0);
  model.Notes[11] = {.Ref = 11, .Title = u"beta"};
  ExpectModel(model, "inserted afterwards");
}

// While the stored versions differ from the current ones, every record
// operation is refused with 8965 and changes nothing; with equal versions
// again the operations pass.
TEST_F(TokenIndexMaintenanceTest, AStaleTableRefusesRecordOperations)
{
  CreateTable();
  TqvServerTableCursor* cursor = Cursor();
  TModel model;
  const TNote note{.Ref = 5, .Title = u"alpha beta", .Num = 1};
  ASSERT_EQ(Insert(cursor, note), 0);
  model.Notes[5] = note;

  TqvBaseStreamEngine* streams = cursor->GetRootTable()->GetStreamEngine();
  ASSERT_NE(streams, nullptr);
  gSimulatedDataVersion = qvFulltextDataVersion() + u"+1";
  const TqvFulltextDataVersionProc previous = qvSetFulltextDataVersionProc(&SimulatedDataVersion);
  TableEngine().CheckVersions(streams, nullptr);
  qvSetFulltextDataVersionProc(previous);
  ASSERT_TRUE(TableEngine().IsStale());

  EXPECT_EQ(Insert(cursor, {.Ref = 6, .Title = u"gamma"}), qvErrIndexCorrupt);
  EXPECT_EQ(Modify(cursor, 5, {.Ref = 5, .Title = u"delta", .Num = 2}), qvErrIndexCorrupt);
  EXPECT_EQ(Delete(cursor, 5), qvErrIndexCorrupt);
  ExpectModel(model, "refused while stale");

  TableEngine().CheckVersions(streams, nullptr);
  ASSERT_FALSE(TableEngine().IsStale());
  ASSERT_EQ(Insert(cursor, {.Ref = 6, .Title = u"gamma"}), 0);
  model.Notes[6] = {.Ref = 6, .Title = u"gamma"};
  ExpectModel(model, "current again");
}

TqvErrorCode WaitForTask(TqvAbstractTaskInfo* aTask)
{
  bool finished = false;
  TqvTaskStatus status;
  for (int i = 0; i < 20000 && !finished; ++i) {
    aTask->GetStatus(finished, status);
    if (!finished)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(finished);
  aTask->Free();
  return status.ResultCode;
}

// A pack writes a new table from the records: its token indexes equal the
// model, and later changes find every token they remove.
TEST_F(TokenIndexMaintenanceTest, APackKeepsTheTokens)
{
  CreateTable();
  TqvServerTableCursor* cursor = Cursor();
  TModel model;
  const char16_t* words[] = {u"Alpha", u"beta", u"gamma", u"delta", u"Zeile", u"omega", u"x"};
  for (uint32_t i = 0; i < 30; ++i) {
    const uint32_t location = (i % 3) * 524288 + i + 1;
    TNote note{.Ref = location,
               .Title = std::u16string(words[i % 7]) + u" " + words[(i * 3) % 7],
               .Num = int32_t(i * 7 % 100)};
    if (i % 4 == 0)
      note.Memo = "memo " + std::to_string(i);
    if (i % 5 == 0)
      note.WMemo = words[(i + 2) % 7];
    ASSERT_EQ(Insert(cursor, note), 0);
    model.Notes[location] = note;
  }
  for (uint32_t location : {4u, 524288u + 8u, 1048576u + 12u}) {
    ASSERT_EQ(Delete(cursor, location), 0);
    model.Notes.erase(location);
  }
  FreeCursors();
  TqvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(fDb->TablePack(u"Notes", u"", task), 0);
  ASSERT_EQ(WaitForTask(task), 0);
  cursor = Cursor();
  ExpectModel(model, "packed");
  ASSERT_EQ(Delete(cursor, 7), 0);
  model.Notes.erase(7);
  ASSERT_EQ(Modify(cursor, 524288 + 2, {.Ref = 524288 + 2, .Title = u"neu", .Num = 1}), 0);
  model.Notes[524288 + 2] = {.Ref = 524288 + 2, .Title = u"neu", .Num = 1};
  ExpectModel(model, "changed after the pack");

}

// A recovery writes the records it salvages into a new table: its token
// indexes hold every record's tokens, also after the table opens again, and
// later changes find every token they remove.
TEST_F(TokenIndexMaintenanceTest, ARecoveryKeepsTheTokens)
{
  CreateTable();
  TqvServerTableCursor* cursor = Cursor();
  TModel model;
  const TNote notes[] = {{.Ref = 2, .Title = u"alpha beta", .Memo = "beta gamma", .Num = 1},
                         {.Ref = 524290, .Body = "Beta delta", .WMemo = u"omega", .Num = 70},
                         {.Ref = 9, .Title = u"beta", .Num = 3},
                         {.Ref = 1048580, .Title = u"Zeile x", .Memo = "memo", .Num = 5}};
  for (const TNote& note : notes) {
    ASSERT_EQ(Insert(cursor, note), 0);
    model.Notes[note.Ref] = note;
  }
  FreeCursors();
  TqvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(fDb->TableRecover(u"Notes", u"", task), 0);
  ASSERT_EQ(WaitForTask(task), 0);
  cursor = Cursor(u"ByRef", false, u"Notes_Recovered");
  ASSERT_NE(cursor, nullptr);
  ExpectModel(model, "recovered");
  Reopen();
  cursor = Cursor(u"ByRef", false, u"Notes_Recovered");
  ASSERT_NE(cursor, nullptr);
  ExpectModel(model, "recovered and opened again");
  ASSERT_EQ(Delete(cursor, 9), 0);
  model.Notes.erase(9);
  ASSERT_EQ(Modify(cursor, 2, {.Ref = 2, .Title = u"neu", .Num = 1}), 0);
  model.Notes[2] = {.Ref = 2, .Title = u"neu", .Num = 1};
  ExpectModel(model, "changed after the recovery");
}

}  // namespace
}  // namespace qvsrTokenIndexCursorEngine_test
}  // namespace quill::test
