/*
 * Exercises the auto-increment counter kept in a section of a table file's header. A test
 * describes the counter with NewDictionary, lets Create make the file and the engine, and then
 * draws values, each call of Next in a transaction of its own. Whether the engine creates its
 * section or opens an existing one depends on the transaction it is given. The cases cover the
 * first values, reopening, rollback, the upper end of the 32-bit range and descriptors that are
 * refused.
 */
#include "engine/storage/engines/qvseAutoIncEngine.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "tests/engine/storage/TableTestSupport.h"

namespace quill::test {
namespace qvseAutoIncEngine_test {
namespace {

constexpr int32_t kPlain = INT32_MIN;  // a plain descriptor instead of initial value and step

// Holds one table file at a time. The engine works through the block access and that through the
// file, so they are built from the file upwards and released the other way round.
class AutoIncTest : public TableFileTest {
 protected:
  void TearDown() override
  {
    // Has to come before the base class takes down what the file and the engine rest on.
    Close();
    TableFileTest::TearDown();
  }

  // A dictionary with a plain (aStep kPlain) or an advanced auto-increment
  // descriptor.
  void NewDictionary(int32_t aInitialValue, int32_t aStep)
  {
    // Call Close first when an engine exists, so that none is left from the dictionary replaced
    // here.
    fDict.reset(qvNewItem<TqvServerDataDict>());
    fDict->GetFieldsDescriptor()->AddField(u"Nr", u"", qvtAutoInc, 0, 0, false);
    // The initial value is ignored in this case; a plain descriptor counts 1, 2, 3.
    if (aStep == kPlain) {
      fDict->AddAutoIncDescriptor();
      return;
    }
    auto* descriptor =
        static_cast<TqvAdvAutoIncDescriptor*>(fDict->AddAutoIncDescriptor(&TqvAdvAutoIncDescriptor::ClassInfo));
    descriptor->SetInitialValue(aInitialValue);
    descriptor->SetStep(aStep);
  }

  // A new table file of the dictionary with its engine.
  void Create(const std::string& aName)
  {
    fName = aName;
    fDict->ValidateAndUpgrade(true);
    fFile = CreateTableFile(aName);
    fAccess = std::make_unique<TqvBlockAccess>(fFile.get(), 0, u"autoinc");
    TTransactionPtr transaction = NewTransaction(*fManager);
    // With a transaction the engine creates its section in the file; Reopen passes null and finds
    // the existing one.
    fEngine = TqvBaseAutoIncEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, transaction.get());
    transaction->Commit();
  }

  void Close()
  {
    // The order matters: each object is released before the one it uses.
    fEngine.reset();
    fAccess.reset();
    fFile.reset();
  }

  void Reopen()
  {
    // Must precede Close, which clears fFile. With the cached blocks gone, the reopened engine has
    // to read the counter from the file.
    fManager->DropFileBlocks(fFile.get());
    Close();
    fFile = OpenTableFile(fName);
    fAccess = std::make_unique<TqvBlockAccess>(fFile.get(), 0, u"autoinc");
    fEngine = TqvBaseAutoIncEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, nullptr);
  }

  // Reads the stored counter straight from the header, past the engine, to check what was written.
  // The cast is unchecked and needs an engine derived from TqvSimpleAutoIncEngine.
  uint32_t Section()
  {
    auto header = fAccess->GetHeaderAccess(nullptr, false);
    return qvLoadUInt32(header->GetHeaderData() +
                        static_cast<TqvSimpleAutoIncEngine&>(*fEngine).GetSectionOffset());
  }

  // When GetNextValue throws, Commit is not reached and nothing of the attempt is kept.
  uint32_t Next()
  {
    TTransactionPtr transaction = NewTransaction(*fManager);
    const uint32_t value = fEngine->GetNextValue(transaction.get());
    transaction->Commit();
    return value;
  }

  TqvItemPtr<TqvServerDataDict> fDict;
  std::string fName;
  TFilePtr fFile;
  std::unique_ptr<TqvBlockAccess> fAccess;
  TqvAutoIncEnginePtr fEngine;
};

// A new section stores the initial value less the step, so that the first draw yields the initial
// value: 100 with step 10 stores 90. For 5 with step 10 this would fall below zero, so 0 is
// stored, and the first value is still 5, followed by 15 and 25.
TEST_F(AutoIncTest, ValuesStartAtTheInitialValueAndFollowTheStep)
{
  struct TCase {
    int32_t Initial;
    int32_t Step;
    uint32_t Stored;  // in the new section
    uint32_t Values[3];
  };
  const TCase cases[] = {
      {0, kPlain, 0, {1, 2, 3}},
      {100, 10, 90, {100, 110, 120}},
      {1, 1, 0, {1, 2, 3}},
      {7, 7, 0, {7, 14, 21}},
      // An initial value below the step starts at 0 instead of wrapping.
      {5, 10, 0, {5, 15, 25}},
  };
  int file = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Step == kPlain ? std::string("plain") : std::to_string(c.Initial) + "/" + std::to_string(c.Step));
    Close();
    NewDictionary(c.Initial, c.Step);
    Create("autoinc" + std::to_string(++file) + ".qv1");
    // Must be read before the first draw, which changes it.
    EXPECT_EQ(Section(), c.Stored);
    for (uint32_t value : c.Values)
      EXPECT_EQ(Next(), value);
    // Reading gives the last value handed out and does not advance the counter.
    EXPECT_EQ(fEngine->GetValue(nullptr), c.Values[2]);
  }
}

TEST_F(AutoIncTest, TheCounterSurvivesAReopenAndFollowsRollbacks)
{
  NewDictionary(0, kPlain);
  Create("autoinc.qv1");
  EXPECT_EQ(Next(), 1u);
  TTransactionPtr transaction = NewTransaction(*fManager);
  // The next value follows the one set here, so 500 itself is not handed out.
  fEngine->SetValue(transaction.get(), 500);
  EXPECT_EQ(fEngine->GetNextValue(transaction.get()), 501u);
  transaction->Commit();
  Reopen();
  EXPECT_EQ(fEngine->GetValue(nullptr), 501u);
  transaction = NewTransaction(*fManager);
  EXPECT_EQ(fEngine->GetNextValue(transaction.get()), 502u);
  EXPECT_EQ(fEngine->GetNextValue(transaction.get()), 503u);
  // Takes back 502 and 503, so 502 is handed out a second time below.
  transaction->Rollback();
  EXPECT_EQ(fEngine->GetValue(nullptr), 501u);
  EXPECT_EQ(Next(), 502u);
}

TEST_F(AutoIncTest, TheEndOfTheRangeIsRefusedAndTheCounterStays)
{
  struct TCase {
    int32_t Step;
    uint32_t Stored;
    bool OneMore;
  };
  // The largest value is 0xFFFFFFFF. With step 10, 0xFFFFFFF5 reaches it exactly, while 0xFFFFFFF6
  // would go one past it. In the last case the sum is 0x100000000, which would wrap to 0 in 32
  // bits.
  const TCase cases[] = {{1, 0xFFFFFFFE, true}, {10, 0xFFFFFFF5, true}, {10, 0xFFFFFFF6, false},
                         {0x7FFFFFFF, 0x80000001, false}};
  int file = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Stored);
    Close();
    NewDictionary(c.Step, c.Step);
    Create("range" + std::to_string(++file) + ".qv1");
    TTransactionPtr transaction = NewTransaction(*fManager);
    fEngine->SetValue(transaction.get(), c.Stored);
    transaction->Commit();
    if (c.OneMore) {
      EXPECT_EQ(Next(), 0xFFFFFFFFu);
    }
    // Either the stored start or, after one more draw, 0xFFFFFFFF; the refused draw must not
    // change it.
    const uint32_t before = fEngine->GetValue(nullptr);
    std::u16string message;
    EXPECT_EQ(ErrorOf<EqvseAutoIncEngineException>([&] { Next(); }, &message), qvErrMaxValErr);
    EXPECT_NE(message.find(u"Maximum AutoInc value has been reached"), std::u16string::npos);
    EXPECT_EQ(fEngine->GetValue(nullptr), before);
  }
}

TEST_F(AutoIncTest, StepsAndInitialValuesBelowOneAndUnknownEnginesAreRefused)
{
  struct TCase {
    int32_t Initial;
    int32_t Step;
  };
  // Each pair breaks one limit only: the step is 0 or -1, or the initial value is 0 or -5.
  for (const TCase& c : {TCase{1, 0}, TCase{1, -1}, TCase{0, 1}, TCase{-5, 10}}) {
    SCOPED_TRACE(std::to_string(c.Initial) + "/" + std::to_string(c.Step));
    NewDictionary(c.Initial, c.Step);
    EXPECT_EQ(ErrorOf<EqvseAutoIncEngineException>([&] { fDict->ValidateAndUpgrade(true); }), qvErrInvalidDesc);
  }

  // An opened table whose descriptor has no usable step hands out nothing.
  NewDictionary(1, 1);
  Create("autoinc.qv1");
  EXPECT_EQ(Next(), 1u);
  // Changed after validation and not validated again, so the bad step gets as far as the engine.
  // Opening still succeeds, and the error comes with the first draw.
  static_cast<TqvAdvAutoIncDescriptor*>(fDict->GetAutoIncDescriptor())->SetStep(0);
  Reopen();
  std::u16string message;
  EXPECT_EQ(ErrorOf([&] { Next(); }, &message), qvErrInvalidDesc);
  EXPECT_NE(message.find(u"The AutoInc step must be above 0: 0"), std::u16string::npos);
  EXPECT_EQ(fEngine->GetValue(nullptr), 1u);

  fDict->GetAutoIncDescriptor()->SetAutoIncEngine(u"Nope");
  EXPECT_EQ(ErrorOf([&] { fDict->ValidateAndUpgrade(true); }, &message), qvErrUnknownSubEngine);
  EXPECT_NE(message.find(u"Unknown autoinc engine: \"Nope\""), std::u16string::npos);
  // The engine name is checked here as well, not only by ValidateAndUpgrade.
  EXPECT_EQ(ErrorOf([&] { TqvBaseAutoIncEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, nullptr); }),
            qvErrUnknownSubEngine);

  // Without a descriptor there is no engine; a table without the section
  // cannot open one.
  fDict->RemoveAutoIncDescriptor();
  EXPECT_EQ(TqvBaseAutoIncEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, nullptr), nullptr);
  fDict->AddAutoIncDescriptor()->SetAutoIncEngine(u"ft4jGfqqqii");
  TFilePtr other = CreateTableFile("other.qv1");
  // No engine was ever created on this file, and the null transaction below allows opening only.
  TqvBlockAccess access(other.get(), 0, u"other");
  EXPECT_EQ(ErrorOf([&] { TqvBaseAutoIncEngine::CreateForDictionary(fDict.get(), {&access}, nullptr); }),
            qvErrObjNotFound);
}

}  // namespace
}  // namespace qvseAutoIncEngine_test
}  // namespace quill::test
