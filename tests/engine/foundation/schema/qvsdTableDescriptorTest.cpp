/*
 * Checks what a table descriptor works out from its parts: bookmark sizes, paths through nested
 * tables, validity, whether a foreign index would fit, and lookups of sub-descriptors. Most tests
 * start from a sample dictionary, change one thing and look at the answer. A dictionary is itself
 * the top table, so paths, validation and lookups run between it and its nested tables or fields.
 * Duplicate table names can get in only through a patched stream, because AddTable refuses them.
 */
#include "engine/foundation/schema/qvsdTableDescriptor.h"

#include <string>

#include <gtest/gtest.h>

#include "DictSamples.h"
#include "SchemaTestSupport.h"
#include "platform/StringList.h"

namespace quill {
namespace qvsdTableDescriptor_test {
namespace {

using test::Catch;
using test::ReadBody;
using test::WriteBody;

TEST(TableDescriptor, BookmarkSizeIsTheHeaderAndTheKey)
{
  auto dict = test::NewDictionary();
  dict->GetFieldsDescriptor()->AddField(u"Code", u"", qvtByteArray, 9, 0, true);
  dict->RemoveIndicesDescriptor();
  // Without an indices descriptor the index number plays no part, so even 5 gives the bare header
  // of 24 bytes.
  EXPECT_EQ(dict->GetBookmarkSize(5), 24);
  TqvIndexDescriptor* index = dict->EnsureIndicesDescriptor()->AddIndex(u"ByCode", 0, idUnique, u"");
  test::CompKey(index)->AddKeyField(0);
  // The 24 header bytes plus the key: 24 + 9 + 1 = 34. With indexes present the number is checked,
  // and 1 is refused as there is just index 0.
  EXPECT_EQ(dict->GetBookmarkSize(0), 34);  // 9 bytes and one NULL bitmap byte
  auto e = Catch([&] { dict->GetBookmarkSize(1); });
  EXPECT_EQ(e.Code, qvErrInvalidDescNum);
  EXPECT_EQ(e.Message, "Index out of bounds: 1");
}

TEST(TableDescriptor, PathsAndFullNamesOfNestedTables)
{
  auto dict = test::NewDictionary();
  dict->SetBaseName(u"T");
  TqvNestedTableDescriptor* a = dict->GetTablesDescriptor()->AddTable(u"A");
  TqvNestedTableDescriptor* b = a->GetTablesDescriptor()->AddTable(u"B");
  EXPECT_EQ(b->GetFullName(), u"T:A:B");
  struct TCase {
    TqvBaseTableDescriptor* From;
    const char16_t* Path;
    TqvBaseTableDescriptor* Result;  // nullptr: 10024
  };
  // Colons part the steps, a single dot or an empty step stays put, two dots go up, and names
  // match without regard to case. From B, two steps up reach the top; from A, the second step
  // would leave the tree and fails. A plain B fails from the top because only direct children are
  // searched, and the trailing colon in the last path adds an empty step that changes nothing.
  const TCase cases[] = {
      {dict.get(), u"", dict.get()}, {dict.get(), u".", dict.get()}, {dict.get(), u"A:B", b},
      {dict.get(), u"a:.:b", b},     {b, u"..:..", dict.get()},        {a, u"..:..", nullptr},
      {b, u"..:B", b},               {dict.get(), u"B", nullptr},      {dict.get(), u"A:B:", b},
  };
  for (const TCase& c : cases) {
    if (c.Result) {
      EXPECT_EQ(TqvBaseTableDescriptor::ResolveTablePath(c.From, c.Path), c.Result) << test::Utf8(c.Path);
    } else {
      auto e = Catch([&] { TqvBaseTableDescriptor::ResolveTablePath(c.From, c.Path); });
      EXPECT_EQ(e.Code, qvErrNoSuchTable) << test::Utf8(c.Path);
      EXPECT_EQ(e.Message, "Table does not exist.");
    }
  }

  EXPECT_EQ(Catch([&] { dict->GetTablesDescriptor()->AddTable(u"a"); }).Message, "Duplicated table name: a");
  auto e = Catch([&] { dict->GetTablesDescriptor()->AddTable(u""); });
  EXPECT_EQ(e.Code, qvErrInvalidTableName);
  EXPECT_EQ(e.ClassName, "EqvTablesDescriptorException");
  platform::TStringList names;
  dict->GetTablesDescriptor()->GetTableNames(names);
  // The count of 1 shows that the nested B is not listed and that neither refused AddTable left a
  // table behind.
  EXPECT_EQ(names.Count(), 1);
  EXPECT_EQ(names.GetObject(0), a);
}

TEST(TableDescriptor, ValidationNeedsRecordDescriptorAndUniqueNestedNames)
{
  auto dict = test::SampleNested();
  EXPECT_NO_THROW(dict->ValidateAndUpgrade(false));
  // Only a nested table loses its record descriptor, so the error proves that validation of the
  // top goes down into its children.
  dict->GetTablesDescriptor()->GetTable(1)->RemoveRecordDescriptor();
  auto e = Catch([&] { dict->ValidateAndUpgrade(false); });
  EXPECT_EQ(e.Code, qvErrInvalidDesc);
  EXPECT_EQ(e.Message, "A record descriptor is required");

  // Names that only a stream can make twice.
  dict = test::SampleNested();
  std::string body = WriteBody(*dict->GetTablesDescriptor());
  // Byte 6 opens a string and 8 is its length. The shorter name needs its own length byte, 5, or
  // the rest of the stream would be read out of step.
  const std::string payments = std::string("\x06\x08") + "Payments";
  const size_t at = body.find(payments);
  // Without a match, replace would be called with npos and throw instead of reporting a plain test
  // failure.
  ASSERT_NE(at, std::string::npos);
  body.replace(at, payments.size(), std::string("\x06\x05") + "LINES");
  auto copy = test::NewDictionary();
  ReadBody(*copy->GetTablesDescriptor(), body);
  // Reading lets the duplicate through and CheckValid finds it, with a message worded differently
  // from that of AddTable.
  e = Catch([&] { copy->GetTablesDescriptor()->CheckValid(); });
  EXPECT_EQ(e.Code, qvErrNameNotUnique);
  EXPECT_EQ(e.Message, "Duplicated table descriptor name: LINES");
}

TEST(TableDescriptor, CanAcceptItemChecksConstraintNameFileAndKey)
{
  auto dict = test::SampleIndices();
  auto other = test::SampleIndices();
  TqvIndexDescriptor* index = other->GetIndicesDescriptor()->GetIndex(2);
  EXPECT_TRUE(dict->CanAcceptItem(index));
  index->SetConstraintName(u"Taken");
  // Constraint names of fields and indexes share one space and are compared without regard to
  // case, so TAKEN on a field blocks Taken on the index.
  dict->GetFieldsDescriptor()->GetField(0)->SetConstraintName(u"TAKEN");
  EXPECT_FALSE(dict->CanAcceptItem(index));
  // An empty constraint name clashes with nothing, which leaves the key as the next thing to test.
  index->SetConstraintName(u"");
  test::CompKey(index)->AddKeyField(3);
  EXPECT_TRUE(dict->CanAcceptItem(index));
  auto small = test::SampleMinimal();
  // The extra file keeps the file check from being the reason for the refusal below.
  small->GetFilesDescriptor()->AddFile(u"idx", 0, u"");
  EXPECT_FALSE(small->CanAcceptItem(index));  // key field 3 is no field there
}

TEST(TableDescriptor, FindsItsSubDescriptorsEvenWhenAbsent)
{
  auto dict = test::SampleStorage();
  TqvFieldDescriptor* field = dict->GetFieldsDescriptor()->GetField(0);
  struct TCase {
    const platform::TClass* Class;
    TqvDictionaryItem* Expected;
  };
  // The search starts at a field and must reach the parts of its table. Asking for a base class
  // finds the concrete descriptor in that slot, as with the record and stream entries.
  const TCase cases[] = {
      {&TqvTablesDescriptor::ClassInfo, dict->GetTablesDescriptor()},
      {&TqvCustomDescsDescriptor::ClassInfo, dict->GetCustomDescsDescriptor()},
      {&TqvHeapBlobDescriptor::ClassInfo, dict->GetBlobDescriptor()},
      {&TqvBaseRecordDescriptor::ClassInfo, dict->GetRecordDescriptor()},
      {&TqvAdvAutoIncDescriptor::ClassInfo, dict->GetAutoIncDescriptor()},
      {&TqvBaseStreamDescriptor::ClassInfo, dict->GetStreamDescriptor()},
  };
  for (const TCase& c : cases) {
    TqvDictionaryItem* found = nullptr;
    EXPECT_TRUE(field->FindRelatedDescriptor(*c.Class, found)) << c.Class->Name;
    EXPECT_EQ(found, c.Expected) << c.Class->Name;
  }
  dict->RemoveBlobDescriptor();
  // Preset to something other than nullptr to show that the call overwrites it. The true result
  // means that the table answers for this class, not that a descriptor exists.
  TqvDictionaryItem* found = field;
  EXPECT_TRUE(field->FindRelatedDescriptor(TqvBaseBlobDescriptor::ClassInfo, found));
  EXPECT_EQ(found, nullptr);
}

}  // namespace
}  // namespace qvsdTableDescriptor_test
}  // namespace quill
