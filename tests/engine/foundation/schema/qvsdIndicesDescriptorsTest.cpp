#include "engine/foundation/schema/qvsdIndicesDescriptors.h"

#include <vector>

#include <gtest/gtest.h>

#include "SchemaTestSupport.h"

namespace quill {
namespace {

using test::Catch;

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
  indices->AddIndexAllowDups(u"B", 0, true, u"");
  indices->AddIndex(u"C", 0, idUnique, u"");
  EXPECT_EQ(indices->GetIndex(1)->GetDuplicates(), idAllowDuplicates);
  indices->SetDefaultIndex(2);
  indices->RemoveIndex(0);
  EXPECT_EQ(indices->GetDefaultIndex(), 1);
  EXPECT_EQ(indices->GetIndex(1)->GetIndexNumber(), 1);
  indices->RemoveIndexByName(u"c");
  EXPECT_EQ(indices->GetDefaultIndex(), 0);

  indices->SetDefaultIndex(-5);
  EXPECT_EQ(indices->GetDefaultIndex(), 0);
  auto e = Catch([&] { indices->SetDefaultIndex(1); });
  EXPECT_EQ(e.Code, qvErrInvalidDescNum);
  EXPECT_EQ(e.Message, "Invalid default index number: 1");
  indices->Clear(false);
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
  probe.RegisterIndexChangeNotify();
  indices->Clear(true);
  EXPECT_EQ(probe.Log, (std::vector<TIndexProbe::TNotice>{
                           {true, 2, -1}, {true, 1, -1}, {true, 0, -1}, {false, 2, -1}, {false, 1, -1}, {false, 0, -1}}));
  probe.Log.clear();
  indices->AddIndex(u"D", 0, idUnique, u"");
  EXPECT_EQ(probe.Log, (std::vector<TIndexProbe::TNotice>{{false, -1, 0}}));
  probe.UnregisterIndexChangeNotify();
  EXPECT_EQ(Catch([&] { indices->AddIndex(u"E", 1, idUnique, u""); }).Message, "Invalid file number: 1");
}

}  // namespace
}  // namespace quill
