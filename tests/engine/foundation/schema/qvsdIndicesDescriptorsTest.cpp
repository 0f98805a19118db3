/*
 * Exercises the index list of a dictionary through its public calls: numbering and the default
 * index, change notices, validation, the streamed body, and copying an index between dictionaries.
 * The dictionaries come from the sample helpers and already hold at least one index, so added
 * indices start at number 1 or higher. Errors are caught as values, and their code and message are
 * compared. Adding refuses a bad name or file number at once, while the limits on the number of
 * indices are found only by validation.
 */
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"

#include <vector>

#include <gtest/gtest.h>

#include "DictSamples.h"
#include "SchemaTestSupport.h"

namespace quill {
namespace qvsdIndicesDescriptors_test {
namespace {

using test::Catch;
using test::ReadBody;
using test::WriteBody;

// Records index notices in the order they arrive. A new number of -1 marks a removal and an old
// number of -1 an addition; aBefore tells whether the change is still to come.
class TIndexProbe : public TqvDictionaryItem {
 public:
  using TqvDictionaryItem::TqvDictionaryItem;
  void IndexNumberChange(bool aBefore, int32_t aOld, int32_t aNew) override { Log.push_back({aBefore, aOld, aNew}); }
  struct TNotice {
    bool Before;
    int32_t Old, New;
    bool operator==(const TNotice&) const = default;
  };
  std::vector<TNotice> Log;
};

TEST(IndicesDescriptor, DefaultIndexFollowsRemovals)
{
  auto dict = test::NewDictionary();
  TqvMainIndicesDescriptor* indices = dict->GetIndicesDescriptor();
  EXPECT_EQ(indices->GetDefaultIndex(), 0);
  // The new dictionary already has index 0, so B becomes 1 and C becomes 2.
  indices->AddIndexAllowDups(u"B", 0, true, u"");
  indices->AddIndex(u"C", 0, idUnique, u"");
  EXPECT_EQ(indices->GetIndex(1)->GetDuplicates(), idAllowDuplicates);
  indices->SetDefaultIndex(2);
  // Removing index 0 moves the later ones down by one. The default was 2, meaning C, and must
  // follow C to 1.
  indices->RemoveIndex(0);
  EXPECT_EQ(indices->GetDefaultIndex(), 1);
  EXPECT_EQ(indices->GetIndex(1)->GetIndexNumber(), 1);
  // Names are found without regard to case. C is the default here, and removing the default itself
  // sends it back to 0.
  indices->RemoveIndexByName(u"c");
  EXPECT_EQ(indices->GetDefaultIndex(), 0);

  // A negative number becomes 0 without an error, but a number past the end raises: only B is
  // left, so 1 is already too high.
  indices->SetDefaultIndex(-5);
  EXPECT_EQ(indices->GetDefaultIndex(), 0);
  auto e = Catch([&] { indices->SetDefaultIndex(1); });
  EXPECT_EQ(e.Code, qvErrInvalidDescNum);
  EXPECT_EQ(e.Message, "Invalid default index number: 1");
  indices->Clear(false);
  // With no index left there is nothing to check against: 3 raises nothing and the default reads
  // -1.
  indices->SetDefaultIndex(3);
  EXPECT_EQ(indices->GetDefaultIndex(), -1);
}

TEST(IndicesDescriptor, ClearAnnouncesEveryRemovalBeforeAndAfter)
{
  auto dict = test::NewDictionary();
  TqvMainIndicesDescriptor* indices = dict->GetIndicesDescriptor();
  indices->AddIndex(u"B", 0, idUnique, u"");
  indices->AddIndex(u"C", 0, idUnique, u"");
  TIndexProbe probe(dict.get());
  TqvMainIndicesDescriptor::RegisterIndexChangeNotify(probe);
  // Three indices give six notices: the whole round of before notices, from 2 down to 0, comes
  // ahead of the first after notice.
  indices->Clear(true);
  EXPECT_EQ(probe.Log, (std::vector<TIndexProbe::TNotice>{
                           {true, 2, -1}, {true, 1, -1}, {true, 0, -1}, {false, 2, -1}, {false, 1, -1}, {false, 0, -1}}));
  probe.Log.clear();
  // An addition sends just one notice, after the fact. The list was empty, so D gets number 0.
  indices->AddIndex(u"D", 0, idUnique, u"");
  EXPECT_EQ(probe.Log, (std::vector<TIndexProbe::TNotice>{{false, -1, 0}}));
  TqvMainIndicesDescriptor::UnregisterIndexChangeNotify(probe);
  EXPECT_EQ(Catch([&] { indices->AddIndex(u"E", 1, idUnique, u""); }).Message, "Invalid file number: 1");
}

TEST(IndicesDescriptor, ValidationLimitsCountAndNames)
{
  auto dict = test::SampleMinimal();
  TqvMainIndicesDescriptor* indices = dict->GetIndicesDescriptor();
  // Starts at 1 because the sample already has one index, so the loop ends with exactly
  // qvMaxIndices, which still passes. The reference key class is used because it needs no key
  // fields; an empty composite key would fail validation for its own reason.
  for (int32_t i = 1; i < qvMaxIndices; ++i)
    indices->AddIndex(u"I" + platform::IntToStr(i), 0, idUnique, u"", &TqvRefKeyDescriptor::ClassInfo);
  EXPECT_NO_THROW(dict->ValidateAndUpgrade(false));
  // AddIndex does not enforce the limit, so the extra index goes in and only validation reports
  // it.
  indices->AddIndex(u"OneTooMany", 0, idUnique, u"", &TqvRefKeyDescriptor::ClassInfo);
  auto e = Catch([&] { dict->ValidateAndUpgrade(false); });
  EXPECT_EQ(e.Code, qvErrTooManyIndexes);
  EXPECT_EQ(e.Message, "Too many indexes on table.");
  indices->Clear(false);
  e = Catch([&] { indices->CheckValid(); });
  EXPECT_EQ(e.Code, qvErrInvalidIndexDescArray);
  EXPECT_EQ(e.Message, "IndicesDescriptor requires a minimum of one index");

  // Adding refuses a name present; a stream may hold one twice, which
  // validation refuses.
  indices->AddIndex(u"Name", 0, idUnique, u"", &TqvRefKeyDescriptor::ClassInfo);
  e = Catch([&] { indices->AddIndex(u"NAME", 0, idUnique, u""); });
  EXPECT_EQ(e.Code, qvErrIndexExists);
  EXPECT_EQ(e.Message, "Duplicated index name: NAME");
  indices->AddIndex(u"Nbme", 0, idUnique, u"", &TqvRefKeyDescriptor::ClassInfo);
  std::string body = WriteBody(*indices);
  // The new name has the same four characters, so the lengths stored in the body stay right.
  body.replace(body.find("Nbme"), 4, "NAME");
  auto copy = test::SampleMinimal();
  ReadBody(*copy->GetIndicesDescriptor(), body);
  // The duplicate gives the same message as in AddIndex but another code, qvErrNameNotUnique
  // instead of qvErrIndexExists.
  e = Catch([&] { copy->GetIndicesDescriptor()->CheckValid(); });
  EXPECT_EQ(e.Code, qvErrNameNotUnique);
  EXPECT_EQ(e.Message, "Duplicated index name: NAME");
}

TEST(IndicesDescriptor, BodyKeepsIndicesEngineAndDefault)
{
  auto dict = test::SampleIndices();
  TqvMainIndicesDescriptor* indices = dict->GetIndicesDescriptor();
  indices->SetIndicesEngine(u"Other");
  indices->SetDefaultIndex(2);
  const std::string body = WriteBody(*indices);
  auto copy = test::SampleIndices();
  // One index fewer than in the body, so that reading has to create the third index and not just
  // overwrite what is there.
  copy->GetIndicesDescriptor()->RemoveIndex(2);
  ReadBody(*copy->GetIndicesDescriptor(), body);
  EXPECT_TRUE(copy->GetIndicesDescriptor()->IsEqual(indices));
  EXPECT_EQ(copy->GetIndicesDescriptor()->GetDefaultIndex(), 2);
  EXPECT_EQ(copy->GetIndicesDescriptor()->GetIndex(2)->GetIndexNumber(), 2);
  // The default index is part of the comparison: changing it from 2 to 1 is enough to make the
  // lists differ.
  copy->GetIndicesDescriptor()->SetDefaultIndex(1);
  EXPECT_FALSE(copy->GetIndicesDescriptor()->IsEqual(indices));

  EXPECT_EQ(Catch([&] { WriteBody(*indices, 19999); }).Code, qvErrIncompatibleVersion);
  std::string bad = body;
  bad[bad.find("\x06\x05Other") - 1] = 2;  // the body version before the engine name
  EXPECT_EQ(Catch([&] { ReadBody(*copy->GetIndicesDescriptor(), bad); }).Code, qvErrIncompatibleStream);
}

TEST(IndicesDescriptor, CopyTakesTheSourceSettingsAndKeepsItsOwnIDs)
{
  auto source = test::SampleIndices();
  TqvIndexDescriptor* original = source->GetIndicesDescriptor()->GetIndex(2);
  original->SetIndexEngine(u"Special");
  const uint32_t sourceID = original->GetID();
  auto target = test::SampleIndices();
  TqvMainIndicesDescriptor* indices = target->GetIndicesDescriptor();
  indices->RemoveIndex(2);
  // The copy must take the next free ID of the target dictionary. Its key fields get theirs
  // afterwards, hence the greater-than check below.
  const int32_t nextID = target->GetCurrentID() + 1;
  TqvIndexDescriptor* copy = indices->AddIndexCopy(original);
  EXPECT_TRUE(copy->IsEqual(original));
  EXPECT_EQ(copy->GetIndexEngine(), u"Special");
  EXPECT_EQ(copy->GetID(), static_cast<uint32_t>(nextID));
  EXPECT_EQ(original->GetID(), sourceID);
  EXPECT_GT(test::CompKey(copy)->GetKeyField(0)->GetID(), static_cast<uint32_t>(nextID));
  EXPECT_NO_THROW(target->ValidateAndUpgrade(false));

  // A copy that cannot take every setting is removed again.
  original->SetConstraintName(u"Used");
  target->GetFieldsDescriptor()->GetField(0)->SetConstraintName(u"used");
  // Takes away the first copy, so its index name is free again and the refusal can come only from
  // the constraint name, which clashes as "Used" and "used".
  indices->RemoveIndex(2);
  auto e = Catch([&] { indices->AddIndexCopy(original); });
  EXPECT_EQ(e.Code, qvErrNameNotUnique);
  EXPECT_EQ(indices->GetIndexCount(), 2);
  EXPECT_EQ(indices->IndexOfIndex(u"ByName"), -1);
}

}  // namespace
}  // namespace qvsdIndicesDescriptors_test
}  // namespace quill
