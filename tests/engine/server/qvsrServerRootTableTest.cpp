// Root tables on real files: the spelling on disk, unnamed tables, the
// password change and the record revision check.
#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerTransaction.h"
#include "tests/engine/server/ServerFolderTestSupport.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace quill::test {
namespace qvsrServerRootTable_test {
namespace {

// Fixture for root tables kept as files in the test folder. Create makes a table and passes on the
// folder's error code; TryOpen reports whether a given password opens it.
class RootTableTest : public ServerFolderTest {
 protected:
  TqvErrorCode Create(std::u16string_view aName, std::u16string_view aPassword = {},
                      TqvServerDataDict* aDictionary = nullptr)
  {
    auto dict = TestDictionary();
    // Without a dictionary from the caller the test one is used; dict owns it until the call has
    // returned.
    return Folder().TableCreate(false, aName, qvTableKindFiles, aDictionary ? aDictionary : dict.get(), 0,
                                aPassword);
  }
  TqvErrorCode TryOpen(std::u16string_view aName, std::u16string_view aPassword)
  {
    // The table object is built by hand so that the error code of OpenFiles itself reaches the
    // test.
    TRootTablePtr table(
        platform::Create<TqvServerRootTable>(&Folder(), qvTableKindFiles, uint8_t(0), uint8_t(2), aName));
    return table->OpenFiles(Passwords(aPassword), 0, 0);
  }
};

TEST_F(RootTableTest, OpeningInOtherLetterCaseAdoptsTheSpellingOnDisk)
{
  ASSERT_EQ(Create(u"Notizen"), 0);
  TRootTablePtr table = OpenTestTable(Folder(), u"notizen");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->GetName(), u"Notizen");
  EXPECT_EQ(table->GetFileName(), u"Notizen");
  EXPECT_EQ(table->GetDictionary()->GetBaseName(), u"Notizen");
  // The folder finds it; its files keep their names.
  EXPECT_EQ(Folder().FindTable(u"Notizen"), table.get());
  EXPECT_TRUE(HasFile("Notizen.qv1"));
  // The first table object is let go before the same files are opened again.
  table.reset();
  // The same spelling changes nothing.
  table = OpenTestTable(Folder(), u"Notizen");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->GetName(), u"Notizen");
}

TEST_F(RootTableTest, UnnamedTablesGetANameNoUserTableHas)
{
  auto dict = TestDictionary();
  TqvServerRootTable* first = nullptr;
  TqvServerRootTable* second = nullptr;
  TqvServerFolder* memory = fEngine->OpenFolder(u"#unnamed");
  ASSERT_EQ(memory->CreateRootTable(u"", u"", first, qvTableKindCursor, dict.get(), 0), 0);
  ASSERT_EQ(memory->CreateRootTable(u"", u"", second, qvTableKindCursor, dict.get(), 0), 0);
  // A handle of 7 gives the prefix " UnnamedTable_7_", with a leading space. The cast to uint32_t
  // keeps a handle with its top bit set from printing as negative.
  const std::u16string prefix = u" UnnamedTable_" + platform::IntToStr(int64_t(uint32_t(first->GetHandle()))) + u"_";
  // rfind with position 0 matches at the start of the name or not at all.
  EXPECT_EQ(first->GetName().rfind(prefix, 0), 0u) << platform::Utf16ToUtf8(first->GetName());
  EXPECT_NE(first->GetName(), second->GetName());
}

TEST_F(RootTableTest, ChangePasswordReKeysAnEncryptedTable)
{
  ASSERT_EQ(Create(u"Geheim", u"Kennwort"), 0);
  ASSERT_EQ(Create(u"Offen"), 0);
  {
    // The block ends the table's life before TryOpen runs, so the passwords are tried on freshly
    // opened files and not on the object that made the change.
    TRootTablePtr table = OpenTestTable(Folder(), u"Geheim", u"Kennwort");
    ASSERT_TRUE(table);
    auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    TqvServerTransactionLevelTableLink* link = nullptr;
    // The table is linked to the transaction before the password change runs under it.
    ASSERT_EQ(transaction->AcquireTableLink(table.get(), true, false, nullptr, link), 0);
    EXPECT_EQ(table->ChangePassword(transaction, u"Neu"), qvErrNone);
    transaction->Commit();
  }
  EXPECT_NE(TryOpen(u"Geheim", u"Kennwort"), qvErrNone);
  EXPECT_EQ(TryOpen(u"Geheim", u"Neu"), qvErrNone);
  TRootTablePtr plain = OpenTestTable(Folder(), u"Offen");
  ASSERT_TRUE(plain);
  auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
  // A table created without a password refuses the change, so there is nothing to commit here.
  EXPECT_EQ(plain->ChangePassword(transaction, u"Neu"), qvErrNotSupported);
  transaction->Rollback();
}

TEST_F(RootTableTest, RecordRevisionsMustAgreeAndCount)
{
  auto dict = TestDictionary();
  // The field goes behind those of the test dictionary and must land at 3, the number the rev
  // helper reads with.
  dict->GetFieldsDescriptor()->AddField(u"Rev", u"", qvtRecRev, 0, 0, false);
  ASSERT_EQ(Create(u"Rev", {}, dict.get()), 0);
  TRootTablePtr table = OpenTestTable(Folder(), u"Rev");
  ASSERT_TRUE(table);
  ASSERT_EQ(table->GetRecRevField(), 3);
  TqvFieldsDescriptor* fields = table->GetDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> stored(size_t(fields->GetRecordLength())), changed(stored.size());
  fields->InitRecord(stored.data());
  // Returns -1 for NULL to tell it from revision 0. The start value 99 would show up if the read
  // left the variable untouched.
  auto rev = [&](const std::vector<uint8_t>& aRecord) {
    uint32_t value = 99;
    bool isNull = false;
    fields->GetRecordFieldData(3, aRecord.data(), &value, isNull);
    return isNull ? -1 : int64_t(value);
  };
  EXPECT_EQ(rev(stored), -1);
  table->InitRecRev(stored.data());
  EXPECT_EQ(rev(stored), 0);
  changed = stored;
  // Both records hold revision 0, so the check passes and writes 1 into the second one; the first
  // stays as it was.
  table->CheckRecRev(stored.data(), changed.data());
  EXPECT_EQ(rev(changed), 1);
  // A record changed meanwhile: its revision moved on.
  std::vector<uint8_t> stale = stored;
  // Here the first record holds 1 and the second still 0, so the check throws.
  EXPECT_EQ(ErrorOf<EqvServerException>([&] { table->CheckRecRev(changed.data(), stale.data()); }),
            qvErrOptRecLockFailed);
  // NULL reads as 0.
  std::vector<uint8_t> nullRev(stored.size());
  // InitRecRev is left out on purpose, which keeps the revision NULL in both records.
  fields->InitRecord(nullRev.data());
  std::vector<uint8_t> image = nullRev;
  table->CheckRecRev(nullRev.data(), image.data());
  EXPECT_EQ(rev(image), 1);
}

}  // namespace
}  // namespace qvsrServerRootTable_test
}  // namespace quill::test
