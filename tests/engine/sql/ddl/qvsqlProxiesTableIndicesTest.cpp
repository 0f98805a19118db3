// The table proxy's index operations on real tables: indices added on the
// open cursor are built from the rows already there and found through
// their ranges; refusals leave the table as it was.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/qvsqlException.h"
#include "tests/engine/sql/ddl/SqlTaskTableSupport.h"

namespace quill::test {
namespace qvsqlProxiesTableIndices_test {
namespace {

using platform::Variant;
using TDefs = std::vector<std::unique_ptr<TqvIndexFieldDef>>;

TDefs Defs(const std::vector<int32_t>& aFields, bool aIgnoreCase = false)
{
  TDefs defs;
  for (int32_t field : aFields)
    defs.push_back(std::make_unique<TqvIndexFieldDef>(field, nbTop, aIgnoreCase, false, 0, false, false, false,
                                                      false, false));
  return defs;
}

template <class E>
std::string RaisedText(const std::function<void()>& aAction)
{
  try {
    aAction();
  } catch (const E& e) {
    return e.what();
  }
  return "(nothing raised)";
}

class SqlTableIndicesTest : public SqlTaskTableTest {
 protected:
  void SetUp() override
  {
    SqlTaskTableTest::SetUp();
    CreateTasks(300);
    fTable = Open(kTasks);
  }
  void TearDown() override
  {
    fTable.reset();
    SqlTaskTableTest::TearDown();
  }
  std::vector<std::u16string> IndexNames()
  {
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < fTable->GetIndexCount(); ++i)
      names.push_back(fTable->GetIndexName(i));
    return names;
  }
  // The key column names of an index, in key order.
  std::vector<std::u16string> KeyColumns(std::u16string_view aIndex)
  {
    int32_t dups = 0;
    std::u16string description;
    std::vector<TqvSqlIndexSegmentInfo> segments;
    bool filtered = false;
    EXPECT_TRUE(fTable->GetIndexInfo(aIndex, dups, description, segments, filtered));
    std::vector<std::u16string> names;
    for (const TqvSqlIndexSegmentInfo& segment : segments)
      names.push_back(fTable->GetField(segment.FieldNo)->GetName());
    return names;
  }
  TProxyPtr fTable;
};

TEST_F(SqlTableIndicesTest, AddIndexBuildsFromTheRowsAndReplacesASameNamedIndex)
{
  fTable->AddIndex(u"ByProject", {u"Projekt"}, 2, false, false);
  EXPECT_EQ(KeyColumns(u"ByProject"), std::vector<std::u16string>{u"Projekt"});
  EXPECT_EQ(KeysWhere(u"ByProject", Variant(3)).size(), 30u) << "every existing row has its key";

  // The same name again over other columns: the old index goes.
  fTable->AddIndex(u"ByProject", {u"Fortschritt", u"Notiz", u"Projekt"}, 2, false, false);
  const std::vector<std::u16string> names = IndexNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), u"ByProject"), 1);
  EXPECT_EQ(KeyColumns(u"ByProject"), (std::vector<std::u16string>{u"Fortschritt", u"Projekt"}))
      << "the memo stays out of the key";
  EXPECT_EQ(KeysWhere(u"ByProject", Variant(7)), (std::vector<std::u16string>{Key(1), Key(102), Key(203)}));

  // Replacing the active index: the proxy switches to the new one.
  fTable->SetActiveIndex(u"ByPrio");
  fTable->AddIndex(u"ByPrio", {u"Prioritaet", u"ID"}, 2, false, false);
  fTable->SetActiveIndex(u"ByPrio");
  fTable->SetRangeEqual(Variant(3));
  int32_t inRange = 0;
  fTable->FindMatching(false, true, [&] {
    ++inRange;
    return true;
  });
  EXPECT_EQ(inRange, 60);

  // Text columns ignore case as asked.
  fTable->AddIndex(u"ByCategory", {u"Kategorie"}, 2, false, true);
  std::vector<TqvSqlIndexSegmentInfo> segments;
  int32_t dups = 0;
  std::u16string description;
  bool filtered = false;
  ASSERT_TRUE(fTable->GetIndexInfo(u"ByCategory", dups, description, segments, filtered));
  EXPECT_TRUE(segments.at(0).IgnoreCase);
  EXPECT_EQ(KeysWhere(u"ByCategory", Variant(u"KATEGORIE 3")).size(), 75u);

  EXPECT_EQ(RaisedText<EqvInternalSQLException>([&] { fTable->AddIndex(u"X", {u"Nix"}, 2, false, false); }),
            "Error in AddIndex list. Unknown column:Nix");
}

TEST_F(SqlTableIndicesTest, TooWideKeysAreSkippedByAddIndexAndRefusedByCreateIndexFromDefs)
{
  CreateTable(u"Breit",
              Dictionary({{u"Nr", qvtInt32}, {u"Text", qvtNullString, 4000}, {u"Bytes", qvtByteArray, 16}}).get());
  TProxyPtr wide = Open(u"Breit");
  const int32_t indices = wide->GetIndexCount();
  wide->AddIndex(u"ByText", {u"Text"}, 2, false, false);
  EXPECT_EQ(wide->GetIndexCount(), indices) << "silently not created";
  // A byte array stays out of a key: the index is on the integer alone.
  wide->AddIndex(u"ByBytes", {u"Bytes", u"Nr"}, 2, false, false);
  int32_t dups = 0;
  std::u16string description;
  std::vector<TqvSqlIndexSegmentInfo> segments;
  bool filtered = false;
  ASSERT_TRUE(wide->GetIndexInfo(u"ByBytes", dups, description, segments, filtered));
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].FieldNo, 0);
  wide->DropIndex(u"ByBytes");
  EXPECT_EQ(RaisedText<EqvSqlProxyException>([&] { wide->CreateIndexFromDefs(u"ByText", 2, false, Defs({1}), u""); }),
            "QuillDB: Failed to add index. The key definition is too wide to fit in the current table page size "
            "[no error code]");
  EXPECT_FALSE(wide->HasIndex(u"ByText"));
}

TEST_F(SqlTableIndicesTest, CreateIndexFromDefsMakesPrimaryAndConstraintIndices)
{
  // The task table has no primary key yet: its key index is not the default.
  fTable->CreateIndexFromDefs(u"PK", 0, true, Defs({0}), u"TaskKey");
  EXPECT_TRUE(fTable->HasPrimaryKey());
  EXPECT_EQ(fTable->GetDefaultIndexName(), u"PK");
  EXPECT_EQ(fTable->FindConstraintIndexName(u"taskkey", false), u"PK");
  EXPECT_EQ(KeysWhere(u"PK", Variant(Key(42))), std::vector<std::u16string>{Key(42)});

  EXPECT_EQ(RaisedText<EqvInternalSQLException>([&] { fTable->CreateIndexFromDefs(u"PK2", 0, true, Defs({1}), u""); }),
            "Table Aufgaben already has a primary key");
  EXPECT_EQ(RaisedText<EqvInternalSQLException>(
                [&] { fTable->CreateIndexFromDefs(u"Other", 2, false, Defs({1}), u"TASKKEY"); }),
            "Constraint name already in use: \"TASKKEY\"");
  EXPECT_FALSE(fTable->HasIndex(u"Other"));

  // A unique index over duplicate values: the build fails and the index goes.
  try {
    fTable->CreateIndexFromDefs(u"UniquePrio", 0, false, Defs({2}), u"");
    ADD_FAILURE() << "duplicates accepted";
  } catch (const EqvSqlTableProxyException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrKeyViol);
  }
  EXPECT_FALSE(fTable->HasIndex(u"UniquePrio"));

  // Descending, ignoring case, NULLs filtered out.
  TDefs defs;
  defs.push_back(std::make_unique<TqvIndexFieldDef>(6, nbFilterNull, true, true, 0, false, false, false, false,
                                                    false));
  fTable->CreateIndexFromDefs(u"ByCategory", 2, false, defs, u"");
  fTable->SetActiveIndex(u"ByCategory");
  std::vector<std::u16string> order;
  fTable->FindMatching(false, true, [&] {
    Variant value;
    fTable->FieldByName(u"Kategorie")->GetValue(value);
    if (order.empty() || order.back() != value.AsString())
      order.push_back(value.AsString());
    return true;
  });
  EXPECT_EQ(order, (std::vector<std::u16string>{u"Kategorie 3", u"Kategorie 2", u"Kategorie 1"}));

  // The unique-constraint question: duplicate mode 1 with a constraint name
  // and exactly these fields in this order.
  fTable->CreateIndexFromDefs(u"U1", 1, false, Defs({1, 0}), u"SubjectKey");
  EXPECT_EQ(RaisedText<EqvInternalSQLException>([&] { fTable->CheckUniqueConstraintExists(Defs({1, 0})); }),
            "Table Aufgaben already has a unique constraint with this set of columns");
  EXPECT_NO_THROW(fTable->CheckUniqueConstraintExists(Defs({0, 1})));
  EXPECT_NO_THROW(fTable->CheckUniqueConstraintExists(Defs({1})));
}

TEST_F(SqlTableIndicesTest, QuestionsAboutIndicesAndConstraints)
{
  EXPECT_EQ(fTable->UniqueIndexName(u"ByID"), u"ByID0");
  fTable->AddIndex(u"Tmp0", {u"Projekt"}, 2, false, false);
  fTable->AddIndex(u"Tmp1", {u"Projekt"}, 2, false, false);
  EXPECT_EQ(fTable->UniqueIndexName(u"tmp"), u"tmp2");

  std::u16string text;
  EXPECT_TRUE(fTable->IndexInfoForColumn(u"prioritaet", text));
  EXPECT_EQ(text, u"Index: ByPrio - Constraint: ");
  EXPECT_FALSE(fTable->IndexInfoForColumn(u"Betreff", text));
  EXPECT_EQ(RaisedText<EqvInternalSQLException>([&] { fTable->IndexInfoForColumn(u"Nix", text); }),
            "Unknown column:Nix");

  EXPECT_EQ(fTable->FindConstraintIndexName(u"None", true), u"");
  EXPECT_EQ(RaisedText<EqvSqlProxyException>([&] { fTable->FindConstraintIndexName(u"None", false); }),
            "QuillDB: No such constraint found:\"None\" [no error code]");

  fTable->DropIndex(u"Tmp0");
  EXPECT_FALSE(fTable->HasIndex(u"Tmp0"));
  EXPECT_EQ(KeysWhere(u"Tmp1", Variant(2)).size(), 30u);
  try {
    fTable->DropIndex(u"Tmp0");
    ADD_FAILURE() << "dropped twice";
  } catch (const EqvSqlTableProxyException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrNoSuchIndex);
  }
}

// Whether a key fits is asked of the B*-tree's block: four keys of a
// non-leaf block, three of a leaf with their references. Unattached index
// descriptors are measured against the table.
TEST_F(SqlTableIndicesTest, KeyFitsInBlockAgainstBlockSizesKeyLengthsAndDuplicateModes)
{
  struct TCase {
    uint8_t BlockSizeIndex;
    int32_t Units;  // of the NullString key field: key length units + 2
    bool Required;  // a key without NULLs
    TqvIndexDuplicates Dups;
    bool Fits;
  };
  // Usable bytes of a 4096-byte block: 4092; of a 16384-byte one: 16380.
  // Unique keys need 4 L + 60 bytes, others 32 more.
  const std::vector<TCase> cases = {
      {0, 1002, false, idUnique, true},             // L 1004 (rounded up) -> 4076
      {0, 1006, false, idUnique, false},            // L 1008 -> 4092
      {0, 994, false, idAllowDuplicates, true},     // L 996 -> 4076
      {0, 998, false, idAllowDuplicates, false},    // L 1000 -> 4092
      {0, 998, false, idUniqueIgnoreNulls, false},  // a NULL may repeat: like duplicates
      {0, 998, true, idUniqueIgnoreNulls, true},    // no NULL possible: like unique
      {2, 4074, false, idUnique, true},             // L 4076 -> 16364
      {2, 4078, false, idUnique, false},            // L 4080 -> 16380
      {0, 6, false, idAllowDuplicates, true},       // short keys: the leaf rule, far inside
  };
  int32_t n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(n);
    const std::u16string name = u"Mass" + platform::IntToStr(n++);
    auto dict = Dictionary({{u"Text", qvtNullString, c.Units}});
    dict->GetFieldsDescriptor()->GetField(0)->SetRequired(c.Required);
    dict->GetFilesDescriptor()->GetFile(0)->SetBlockSizeIndex(c.BlockSizeIndex);
    CreateTable(name, dict.get());
    TProxyPtr table = Open(name);
    TqvItemPtr<TqvIndexDescriptor> index(
        TqvIndexDescriptor::CreateNumbered(0, u"K", 0, &TqvCompKeyDescriptor::ClassInfo));
    index->SetDuplicates(c.Dups);
    static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
    EXPECT_EQ(table->KeyFitsInBlock(index.get()), c.Fits);
  }
}

}  // namespace
}  // namespace qvsqlProxiesTableIndices_test
}  // namespace quill::test
