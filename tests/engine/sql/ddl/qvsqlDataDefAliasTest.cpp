// The alias statements from SQL text on the real engine's session: what
// the alias handler holds afterwards, the codes that stop a batch, and the
// stored and copied forms of the nodes.
#include "engine/sql/ddl/qvsqlDataDefAlias.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Clock.h"
#include "platform/Streams.h"
#include "tests/engine/sql/ddl/SqlParsedBatchSupport.h"

namespace quill::test {
namespace qvsqlDataDefAlias_test {
namespace {

class SqlAliasTest : public SqlParsedBatchTest {
 protected:
  // The alias's path, or "<code>" when the session answers one.
  std::u16string PathOf(std::u16string_view aAlias)
  {
    std::u16string path;
    if (TqvErrorCode code = fSession->AliasGetPath(aAlias, path))
      return u"<" + platform::IntToStr(code) + u">";
    return path;
  }
  std::u16string Dir(std::u16string_view aName) const { return FolderPath() + std::u16string(aName); }
};

TEST_F(SqlAliasTest, CreateFromMemoryGivesFoldersOfTheirOwn)
{
  // The clock stands still: both aliases are made within one millisecond.
  platform::SetTickSource([] { return uint64_t{0x100000005}; });
  TqvErrorCode code = Run(u"CREATE ALIAS m1 FROM MEMORY; CREATE ALIAS m2 FROM MEMORY");
  platform::SetTickSource(nullptr);
  ASSERT_EQ(code, 0);
  // The count is the clock's milliseconds cut to 32 bits.
  EXPECT_EQ(PathOf(u"m1").rfind(u"#memorydb", 0), 0u);
  EXPECT_NE(PathOf(u"m1"), PathOf(u"m2"));
  const uint32_t first = static_cast<uint32_t>(std::stoul(platform::Utf16ToUtf8(PathOf(u"m1").substr(9))));
  const uint32_t second = static_cast<uint32_t>(std::stoul(platform::Utf16ToUtf8(PathOf(u"m2").substr(9))));
  EXPECT_GE(first, 5u);
  EXPECT_EQ(second, first + 1);
}

TEST_F(SqlAliasTest, EnforceCreatesTheMissingFolders)
{
  ASSERT_EQ(Run(u"CREATE ALIAS deep FROM '" + Dir(u"a/b/c") + u"' ENFORCE"), 0);
  EXPECT_EQ(PathOf(u"deep"), Dir(u"a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(platform::Utf16ToUtf8(Dir(u"a/b/c"))));

  // Without ENFORCE the folder is not made here.
  EXPECT_EQ(Run(u"CREATE ALIAS lazy FROM '" + Dir(u"x/y") + u"'"), 0);
  EXPECT_EQ(PathOf(u"lazy"), Dir(u"x/y"));
  EXPECT_FALSE(std::filesystem::exists(platform::Utf16ToUtf8(Dir(u"x"))));
}

TEST_F(SqlAliasTest, AnExistingNameStopsTheBatch)
{
  ASSERT_EQ(Run(u"CREATE ALIAS a FROM '" + Dir(u"one") + u"' ENFORCE"), 0);
  EXPECT_EQ(Run(u"CREATE ALIAS a FROM '" + Dir(u"two") + u"'; CREATE ALIAS b FROM '" + Dir(u"two") + u"'"),
            qvErrNameNotUnique);
  EXPECT_EQ(PathOf(u"a"), Dir(u"one"));
  EXPECT_EQ(PathOf(u"b"), u"<" + platform::IntToStr(qvErrUnknownDb) + u">");
}

TEST_F(SqlAliasTest, AlterKeepsWhatItDoesNotChange)
{
  ASSERT_EQ(Run(u"CREATE ALIAS a FROM '" + Dir(u"one") + u"' ENFORCE"), 0);
  ASSERT_EQ(Run(u"ALTER ALIAS a SET NAME TO b"), 0);
  EXPECT_EQ(PathOf(u"b"), Dir(u"one"));
  EXPECT_EQ(PathOf(u"a"), u"<" + platform::IntToStr(qvErrUnknownDb) + u">");

  ASSERT_EQ(Run(u"ALTER ALIAS b SET PATH TO '" + Dir(u"two/three") + u"' ENFORCE"), 0);
  EXPECT_EQ(PathOf(u"b"), Dir(u"two/three"));
  EXPECT_TRUE(std::filesystem::is_directory(platform::Utf16ToUtf8(Dir(u"two/three"))));

  ASSERT_EQ(Run(u"ALTER ALIAS b SET PATH TO MEMORY"), 0);
  EXPECT_EQ(PathOf(u"b").rfind(u"#memorydb", 0), 0u);

  // An unknown alias: the code of the path lookup.
  EXPECT_EQ(Run(u"ALTER ALIAS nothere SET NAME TO c"), qvErrUnknownDb);
}

TEST_F(SqlAliasTest, DropIfExistsOfAnUnknownAliasIsNoFailure)
{
  ASSERT_EQ(Run(u"CREATE ALIAS a FROM '" + Dir(u"one") + u"' ENFORCE"), 0);
  EXPECT_EQ(Run(u"DROP ALIAS a"), 0);
  EXPECT_EQ(PathOf(u"a"), u"<" + platform::IntToStr(qvErrUnknownDb) + u">");
  EXPECT_EQ(Run(u"DROP ALIAS IF EXISTS a"), 0);
  EXPECT_EQ(Run(u"DROP ALIAS a"), qvErrUnknownDb);
}

// Stored forms hold the names, the path and ENFORCE; copies keep the rest.
TEST_F(SqlAliasTest, StoredAndCopiedForms)
{
  TqvSqlOwned<TqvSqlCREATEALIAS> create(platform::Create<TqvSqlCREATEALIAS>(nullptr));
  create->SetAliasName(TqvSqlName::FromText(u"a"));
  create->SetPath(TqvSqlName::FromText(u"/p"));
  create->SetEnforce(true);
  TqvSqlOwned<TqvSqlALTERALIAS> alter(platform::Create<TqvSqlALTERALIAS>(nullptr));
  alter->SetAliasName(TqvSqlName::FromText(u"a"));
  alter->SetNewName(TqvSqlName::FromText(u"b"));
  alter->SetPath(TqvSqlName::FromText(u"/q"));
  TqvSqlOwned<TqvSqlDROPALIAS> drop(platform::Create<TqvSqlDROPALIAS>(nullptr));
  drop->SetAliasName(TqvSqlName::FromText(u"a"));
  drop->SetIfExists(true);

  for (TqvSqlNode* node : std::initializer_list<TqvSqlNode*>{create.get(), alter.get(), drop.get()}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(node->ToString()));
    platform::TMemoryStream stream;
    TqvSqlPSMWriter(stream).WriteNode(*node);
    stream.SetPosition(0);
    TqvSqlNodePtr back = TqvSqlPSMReader(stream).ReadNode(nullptr);
    EXPECT_TRUE(back->IsEqual(*node));
    EXPECT_EQ(back->ToString(), node->ToString());
    TqvSqlNodePtr copy = node->Clone(nullptr);
    EXPECT_TRUE(copy->IsEqual(*node));
  }
  // The flags the stream leaves out: a copy keeps them, a read-back does not.
  create->SetInMemory(true);
  EXPECT_TRUE(static_cast<TqvSqlCREATEALIAS&>(*create->Clone(nullptr)).GetInMemory());
  EXPECT_TRUE(static_cast<TqvSqlDROPALIAS&>(*drop->Clone(nullptr)).GetIfExists());
  // Names and paths compare ignoring case.
  TqvSqlOwned<TqvSqlCREATEALIAS> other(platform::Create<TqvSqlCREATEALIAS>(nullptr));
  other->Assign(*create);
  other->SetPath(TqvSqlName::FromText(u"/P"));
  EXPECT_TRUE(other->IsEqual(*create));
  other->SetEnforce(false);
  EXPECT_FALSE(other->IsEqual(*create));
}

}  // namespace
}  // namespace qvsqlDataDefAlias_test
}  // namespace quill::test
