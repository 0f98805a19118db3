#include <gtest/gtest.h>

#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/server/fulltext/qvsdKeyEngineToken.h"
#include "tests/engine/storage/index/IndexTestSupport.h"

namespace quill::test {
namespace TokenIndexRebuild_test {
namespace {

// A table with a main-index token index: its keys come from the full-text
// engine, so the table's index maintenance adds none and a rebuild from the
// records must not drop them.
class TokenIndexTableTest : public IndexTableTest {
 protected:
  void SetUp() override
  {
    IndexTableTest::SetUp();
    NewDictionary();
    Fields()->AddField(u"ID", u"", qvtAutoInc, 0, 0, true);
    TqvIndexDescriptor* tokens =
        Indices()->AddIndex(u"Tokens", 0, idAllowDuplicates, u"", &TqvMainIndexTokenKeyDescriptor::ClassInfo);
    static_cast<TqvMainIndexTokenKeyDescriptor*>(tokens->GetKeyDescriptor())->SetIncludeLocation(true);
    CreateTable();
  }

  int32_t KeyCount(TqvBaseTransaction* aTransaction)
  {
    int32_t count = 0;
    Index(1).GetKeyCount(aTransaction, count);
    return count;
  }
};

TEST_F(TokenIndexTableTest, RecordsAddNoKeysAndARebuildKeepsTheTokens)
{
  auto* keys = static_cast<TqvMainIndexTokenKeyEngine*>(Index(1).GetKeyEngine());
  TTransactionPtr tx = NewTransaction(*fManager);
  TqvRefNr refNr = 0;
  ASSERT_EQ(AddRecord(tx.get(), Record({platform::Variant(int32_t(1))}), refNr), 0);
  EXPECT_EQ(KeyCount(tx.get()), 0);
  std::vector<uint8_t> key(size_t(keys->GetKeyLength()));
  keys->InitKey(key.data());
  keys->BuildTokenKey(u"aufgabe", 1, key.data());
  ASSERT_TRUE(Index(1).InsertKey(tx.get(), key.data(), nullptr, refNr));
  EXPECT_EQ(fIndices->RebuildIndex(tx.get(), 1), qvErrNotSupported);
  EXPECT_EQ(KeyCount(tx.get()), 1);
  tx->Commit();
  EXPECT_EQ(KeyCount(nullptr), 1);
}

}  // namespace
}  // namespace TokenIndexRebuild_test
}  // namespace quill::test
