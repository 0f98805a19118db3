/*
 * Checks the field definition lists the SQL engine builds for tables and queries, and the flags of
 * index field definitions. Def makes a bare definition, a list takes it in through AddField,
 * AddWorkField or InsertField, and the expectations read back what the list made of it, since
 * adding can change a definition. Most of the tests work on lists in memory; the last one creates
 * a table and derives the list from the opened proxy. Errors are compared by their full text,
 * which MessageOf turns from an exception into a string.
 */
#include "engine/sql/ddl/qvsqlProxiesFieldDefs.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sql/qvsqlException.h"
#include "platform/Locales.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"

namespace quill::test {
namespace qvsqlProxiesFieldDefs_test {
namespace {

// Fills in four members and leaves the rest at their defaults, so a test can change one more
// member and know that nothing else differs. Units of 0 mean that no width was given, which a list
// replaces for string types.
TqvSqlFieldDef Def(std::u16string aName, TqvFieldType aType, int32_t aUnits = 0, int32_t aDecimals = 0)
{
  TqvSqlFieldDef def;
  def.Name = std::move(aName);
  def.Type = aType;
  def.Units = aUnits;
  def.Decimals = aDecimals;
  return def;
}

// Gives back a marker text when the action throws nothing, so a missing exception shows up as a
// failed comparison instead of passing unnoticed. Something thrown that is not a std::exception
// passes through to the test framework.
std::string MessageOf(const std::function<void()>& aAction)
{
  try {
    aAction();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// Follows one small list through adding, marking and inserting. The final count also proves that
// the refused duplicate left nothing behind: three fields, one work field and one inserted field
// make 5.
TEST(SqlFieldDefListTest, NamesUnitsAndRequired)
{
  TqvSqlFieldDefList list;
  list.AddField(Def(u"Betreff", qvtNullString));
  list.AddField(Def(u"Kurz", qvtShortString, 0));
  list.AddField(Def(u"Breit", qvtWideString, 40));
  // Def leaves WorkColumn unset, so the flag expected below must come from AddWorkField itself.
  list.AddWorkField(Def(u"Summe", qvtInt32));
  // A string field given without units is listed with 255, whether the 0 came from the default or
  // was passed; the width 40 is kept as given.
  EXPECT_EQ(list.GetFieldDef(0).Units, 255);
  EXPECT_EQ(list.GetFieldDef(1).Units, 255);
  EXPECT_EQ(list.GetFieldDef(2).Units, 40);
  EXPECT_TRUE(list.GetFieldDef(3).WorkColumn);
  EXPECT_TRUE(list.HasField(u"BETREFF"));
  // Names are unique without regard to letter case, so "betreff" collides with "Betreff" even
  // though the type differs.
  EXPECT_THROW(list.AddField(Def(u"betreff", qvtInt32)), EqvInternalSQLException);
  list.SetRequired(u"kurz");
  EXPECT_TRUE(list.GetFieldDef(1).Required);
  // The message repeats the name as the caller wrote it.
  EXPECT_EQ(MessageOf([&] { list.SetRequired(u"Fehlt"); }), "Column not found:\"Fehlt\"");
  // Inserting at 0 moves the existing fields up by one, so positions read before this call no
  // longer hold.
  list.InsertField(0, Def(u"Nr", qvtAutoInc));
  EXPECT_EQ(list.GetFieldDef(0).Name, u"Nr");
  EXPECT_EQ(list.GetCount(), 5);
}

TEST(SqlFieldDefListTest, LongListsFindEveryName)
{
  // A long list finds its names through an index: the names added before
  // the index was made count as those added after.
  TqvSqlFieldDefList list;
  // The whole set of names is looked up again after each add, 820 lookups in total, so a name lost
  // at the step where the index comes into use is caught at whatever length that happens.
  for (int32_t i = 0; i < 40; ++i) {
    list.AddField(Def(u"Spalte" + platform::IntToStr(i), qvtInt32));
    for (int32_t j = 0; j <= i; ++j)
      EXPECT_TRUE(list.HasField(u"SPALTE" + platform::IntToStr(j))) << i << " " << j;
    // The next name is not there yet: with i = 3 the list holds 0 to 3 and "spalte4" must be
    // unknown.
    EXPECT_FALSE(list.HasField(u"spalte" + platform::IntToStr(i + 1))) << i;
    // Repeats a name from the middle of the list: with i = 9 it is "spalte4", which must be
    // refused and must leave the list at 10 fields.
    EXPECT_THROW(list.AddField(Def(u"spalte" + platform::IntToStr(i / 2), qvtInt32)), EqvInternalSQLException) << i;
  }
  list.SetRequired(u"SPALTE3");
  EXPECT_TRUE(list.GetFieldDef(3).Required);
  // An insert at the front shifts every position after the index has been in use, and the new name
  // must still be found.
  list.InsertField(0, Def(u"Nr", qvtAutoInc));
  EXPECT_TRUE(list.HasField(u"NR"));
  EXPECT_EQ(list.GetFieldDef(0).Name, u"Nr");
  // The loop stopped at Spalte39, so this name was probed there but never added. The count of 41
  // is the 40 fields plus the inserted one.
  EXPECT_EQ(MessageOf([&] { list.SetRequired(u"Spalte40"); }), "Column not found:\"Spalte40\"");
  EXPECT_EQ(list.GetCount(), 41);
}

TEST(SqlFieldDefListTest, MergeSetOperandTypes)
{
  // One operand's column: the parts of a definition that the merge reads here.
  struct TSide {
    TqvFieldType Type;
    int32_t Units, Decimals;
  };
  struct TCase {
    TSide Own, Other;
    TqvFieldType Type;
    int32_t Units, Decimals;
  };
  // For numbers the larger decimals win, so 0 and 2 give 2. For strings a 0 on one side gives 0,
  // as in 3 and 0, while 3 and 4 give 4. Two equal types need not keep their type: Byte with Byte
  // becomes Word16.
  const std::vector<TCase> cases = {
      {{qvtInt32, 0, 0}, {qvtDouble, 0, 2}, qvtDouble, 0, 2},
      {{qvtShortString, 10, 0}, {qvtShortString, 20, 0}, qvtShortString, 20, 0},
      {{qvtNullString, 10, 3}, {qvtNullString, 5, 0}, qvtNullString, 10, 0},
      {{qvtNullString, 10, 3}, {qvtNullString, 5, 4}, qvtNullString, 10, 4},
      {{qvtBCD, 10, 2}, {qvtBCD, 12, 4}, qvtBCD, 12, 4},
      {{qvtInt16, 0, 0}, {qvtInt32, 0, 0}, qvtInt32, 0, 0},
      {{qvtByte, 0, 0}, {qvtByte, 0, 0}, qvtWord16, 0, 0},
      {{qvtInterval, 0, 0}, {qvtDateTime, 0, 0}, qvtInterval, 0, 0},
  };
  for (const TCase& c : cases) {
    TqvSqlFieldDefList own, other;
    own.AddField(Def(u"a", c.Own.Type, c.Own.Units, c.Own.Decimals));
    other.AddField(Def(u"a", c.Other.Type, c.Other.Units, c.Other.Decimals));
    // The merge writes the common type into the list it is called on, which is why the
    // expectations read own and not other.
    own.MergeSetOperandTypes(other);
    EXPECT_EQ(own.GetFieldDef(0).Type, c.Type);
    EXPECT_EQ(own.GetFieldDef(0).Units, c.Units);
    EXPECT_EQ(own.GetFieldDef(0).Decimals, c.Decimals);
  }
  TqvSqlFieldDefList own, other;
  own.AddField(Def(u"a", qvtInt32));
  other.AddField(Def(u"a", qvtNullString, 5));
  EXPECT_EQ(MessageOf([&] { own.MergeSetOperandTypes(other); }),
            "Union/except/intersect error: Types INTEGER and CHARACTER are not compatible");
  // The type table is used as given, in operand order.
  TqvSqlFieldDefList date, timestamp;
  // Both directions are tried because the message names the type of the called list first.
  date.AddField(Def(u"a", qvtDate));
  timestamp.AddField(Def(u"a", qvtDateTime));
  EXPECT_EQ(MessageOf([&] { date.MergeSetOperandTypes(timestamp); }),
            "Union/except/intersect error: Types DATE and TIMESTAMP are not compatible");
  EXPECT_EQ(MessageOf([&] { timestamp.MergeSetOperandTypes(date); }),
            "Union/except/intersect error: Types TIMESTAMP and DATE are not compatible");
}

TEST(SqlFieldDefListTest, SameAsListedWeighsEverythingATableTakes)
{
  // A query's result columns, worked out again on its next run, are
  // compared with the definitions its last new result was made of: any
  // difference must make a new list.
  TqvLocaleDescriptor german(nullptr);
  // german and german2 are separate objects with equal settings, which shows that locales are
  // compared by content and not by address.
  german.SetLocale(1031);
  TqvLocaleDescriptor german2(nullptr);
  german2.SetLocale(1031);
  TqvLocaleDescriptor english(nullptr);
  english.SetLocale(1033);
  // This descriptor and the two after it differ from german in one setting each, so a comparison
  // that looked at the locale number alone would wrongly call them the same.
  TqvLocaleDescriptor ignoringWidth(nullptr);
  ignoringWidth.SetLocale(1031);
  ignoringWidth.SetCompareFlags(platform::NORM_IGNOREWIDTH);
  TqvLocaleDescriptor literal(nullptr);
  literal.SetLocale(1031);
  literal.SetStringLiteralDefault(true);
  TqvLocaleDescriptor codePage(nullptr);
  codePage.SetLocale(1031);
  codePage.SetStorageCodePageOverride(1252);

  TqvSqlFieldDefList list;
  // Given without units, this field is listed with 255; the first two cases depend on that.
  list.AddField(Def(u"Name", qvtNullString), &german);
  list.AddField(Def(u"Betrag", qvtBCD, 12, 2));
  // The addresses of these two references tell the cases below which listed field they start from,
  // so both must stay in place until the loop ends.
  const TqvSqlFieldDef& name = list.GetFieldDef(0);
  const TqvSqlFieldDef& amount = list.GetFieldDef(1);

  // Change alters the rebuilt definition before the comparison, and Locale is what the new run
  // would use. What names the case in a failure message.
  struct TCase {
    const char* What;
    const TqvSqlFieldDef* Listed;
    std::function<void(TqvSqlFieldDef&)> Change;
    const TqvLocaleDescriptor* Locale;
    bool Same;
  };
  const auto none = [](TqvSqlFieldDef&) {};
  // Three cases must count as the same, the others change one thing each. Letter case matters
  // here, unlike in HasField, because a table takes over the name as spelled. The amount field is
  // listed without a locale, so adding one is a difference just as dropping one is.
  const std::vector<TCase> cases = {
      {"as listed, units 0 listed as 255", &name, none, &german2, true},
      {"listed units given", &name, [](TqvSqlFieldDef& d) { d.Units = 255; }, &german, true},
      {"no locale", &amount, none, nullptr, true},
      {"name in other letter case", &name, [](TqvSqlFieldDef& d) { d.Name = u"NAME"; }, &german, false},
      {"type", &amount, [](TqvSqlFieldDef& d) { d.Type = qvtFmtBCD; }, nullptr, false},
      {"units", &amount, [](TqvSqlFieldDef& d) { d.Units = 14; }, nullptr, false},
      {"decimals", &amount, [](TqvSqlFieldDef& d) { d.Decimals = 3; }, nullptr, false},
      {"hidden", &amount, [](TqvSqlFieldDef& d) { d.Hidden = true; }, nullptr, false},
      {"work column", &amount, [](TqvSqlFieldDef& d) { d.WorkColumn = true; }, nullptr, false},
      {"required", &amount, [](TqvSqlFieldDef& d) { d.Required = true; }, nullptr, false},
      {"description", &amount, [](TqvSqlFieldDef& d) { d.Description = u"Summe"; }, nullptr, false},
      {"a default", &amount, [](TqvSqlFieldDef& d) { d.Default = platform::Variant(int32_t(0)); }, nullptr, false},
      {"a locale added", &amount, none, &german, false},
      {"the locale dropped", &name, none, nullptr, false},
      {"another locale", &name, none, &english, false},
      {"compare flags", &name, none, &ignoringWidth, false},
      {"literal default", &name, none, &literal, false},
      {"storage code page", &name, none, &codePage, false},
  };
  for (const TCase& c : cases) {
    // Units are set from the original input and not copied from the listed field: 0 for name, 12
    // for amount. Copying would give 255 for name and the first case would no longer test that 0
    // and 255 are equal.
    TqvSqlFieldDef def = Def(c.Listed->Name, c.Listed->Type, c.Listed == &name ? 0 : 12, c.Listed->Decimals);
    c.Change(def);
    EXPECT_EQ(TqvSqlFieldDefList::SameAsListed(*c.Listed, def, c.Locale), c.Same) << c.What;
  }
}

// Turns a flag word into the single compare options of a key field, then sorts fields into three
// kinds by locale and options.
TEST(SqlIndexFieldDefTest, FlagsAndKeyFieldKind)
{
  // Three bits are set and exactly three of the options checked below are expected; the symbol and
  // kana options must stay off.
  auto def = TqvIndexFieldDef::CreateFromFlags(3, nbTop, 0, 0x2 | 0x1000 | 0x20000, false, true);
  EXPECT_EQ(def->FieldNumber, 3);
  EXPECT_TRUE(def->Descending);
  EXPECT_TRUE(def->IgnoreNonSpace);
  EXPECT_TRUE(def->UseStringSort);
  EXPECT_TRUE(def->IgnoreWidth);
  EXPECT_FALSE(def->IgnoreSymbols);
  EXPECT_FALSE(def->IgnoreKanaType);
  // Any compare flag is enough for kind 2, as the cases with 0x4 and 0x10000 alone show. Without
  // flags the locale decides: 0 gives 0, 2048 gives 1 and 1031 gives 2.
  EXPECT_EQ(KeyFieldKind(*def), 2);
  EXPECT_EQ(KeyFieldKind(*TqvIndexFieldDef::CreateFromFlags(0, nbTop, 2048, 0, true, false)), 1);
  EXPECT_EQ(KeyFieldKind(*TqvIndexFieldDef::CreateFromFlags(0, nbTop, 0, 0, false, false)), 0);
  EXPECT_EQ(KeyFieldKind(*TqvIndexFieldDef::CreateFromFlags(0, nbTop, 1031, 0, true, false)), 2);
  EXPECT_EQ(KeyFieldKind(*TqvIndexFieldDef::CreateFromFlags(0, nbTop, 0, 0x4, false, false)), 2);
  EXPECT_EQ(KeyFieldKind(*TqvIndexFieldDef::CreateFromFlags(0, nbTop, 0, 0x10000, false, false)), 2);
}

// A separate suite, so that the database fixture is set up for the table test and not for the
// tests on plain lists.
class SqlFieldDefsOfTableTest : public SqlProxyTest {};

TEST_F(SqlFieldDefsOfTableTest, GetFieldDefsDescribesTheColumns)
{
  auto dict = Dictionary({{u"Nr", qvtAutoInc}, {u"Name", qvtNullString, 30}, {u"Preis", qvtBCD, 10, 2}});
  // The description is set before the table is created, so finding it later proves that it went
  // through the stored table.
  dict->GetFieldsDescriptor()->GetField(1)->SetDescription(u"Der Name");
  CreateTable(u"Artikel", dict.get());
  TProxyPtr table = Open(u"Artikel");
  auto defs = table->GetFieldDefs();
  // Stops the test when the count is wrong, since the lines below index up to position 2.
  ASSERT_EQ(defs->GetCount(), 3);
  // The auto-increment column is described by the type of its values, not by its own type.
  EXPECT_EQ(defs->GetFieldDef(0).Type, qvtWord32);
  EXPECT_EQ(defs->GetFieldDef(1).Name, u"Name");
  EXPECT_EQ(defs->GetFieldDef(1).Description, u"Der Name");
  EXPECT_EQ(defs->GetFieldDef(1).Units, 30);
  EXPECT_EQ(defs->GetFieldDef(2).Units, 10);
  EXPECT_EQ(defs->GetFieldDef(2).Decimals, 2);
  EXPECT_EQ(defs->GetFieldDef(2).DefaultKind, dkNone);
}

}  // namespace
}  // namespace qvsqlProxiesFieldDefs_test
}  // namespace quill::test
