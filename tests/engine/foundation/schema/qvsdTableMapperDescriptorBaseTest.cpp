/*
 * Checks table mappers, which form a tree: a mapper owns its children and at most one record
 * mapper, and a child points back to its parent. Trees are turned into text by Describe, so that
 * copies made by streaming or cloning can be compared as a whole, parent links included. The
 * shared counter of live test doubles covers ownership: it must fall when something is replaced,
 * removed or cleared, and must not rise after a failed read. Damaged streams are tried both for a
 * new object and for an existing one.
 */
#include "engine/foundation/schema/qvsdTableMapperDescriptorBase.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "MapperDescriptorDoubles.h"
#include "SchemaTestSupport.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"

namespace quill {
namespace qvsdTableMapperDescriptorBase_test {
namespace {

using test::TTestRecordMapperDescriptor;
using test::TTestTableMapperDescriptor;
using test::TValues;

using TTablePtr = std::unique_ptr<TqvBaseTableMapperDescriptor>;

// One line per mapper (class, name, map-to name, record mapper with its
// field mappings), indented by depth; checks on the way that every child
// knows the mapper that holds it.
std::string Describe(const TqvBaseTableMapperDescriptor& aMapper, const TqvBaseTableMapperDescriptor* aParent,
                     int aDepth = 0)
{
  // The parent is checked here and does not appear in the text, so a child and its parentless copy
  // can still give equal descriptions.
  EXPECT_EQ(aMapper.GetParent(), aParent) << test::Utf8(aMapper.GetName());
  std::string line = std::string(static_cast<size_t>(aDepth) * 2, ' ') + test::Utf8(aMapper.ClassName()) + " " +
                     test::Utf8(aMapper.GetName()) + " -> " + test::Utf8(aMapper.GetMapToName());
  if (const TqvBaseRecordMapperDescriptor* record = aMapper.GetRecordMapper()) {
    line += " [" + test::Utf8(record->ClassName());
    // The cast serves the class test alone; nothing is changed through the pointer. A record
    // mapper of another class is described by its class name only.
    if (auto* fields = platform::As<TTestRecordMapperDescriptor>(const_cast<TqvBaseRecordMapperDescriptor*>(record))) {
      for (const test::TFieldMapping& f : fields->Fields)
        line += " " + test::Utf8(f.Source) + ":" + test::Utf8(f.Target);
      line += fields->ApplyDefaults ? " defaults" : " no defaults";
    }
    line += "]";
  }
  std::string result = line + "\n";
  // Children are described in their stored order, so a copy that reorders them differs.
  for (int32_t i = 0; i < aMapper.GetTableCount(); ++i)
    result += Describe(*aMapper.GetTable(i), &aMapper, aDepth + 1);
  return result;
}

class TableMapperDescriptor : public test::MapperDoublesTest {
 protected:
  static TTablePtr Read(const std::string& aBytes)
  {
    // The whole result is owned by the returned pointer; freeing the top mapper frees the tree
    // below it.
    return test::ReadFrom(aBytes, [](platform::TReader& aReader) {
      return TTablePtr(
          TqvBaseTableMapperDescriptor::CreateFromReader(TqvBaseTableMapperDescriptor::ClassInfo, aReader));
    });
  }

  // A concrete top mapper with a record mapper, a concrete child holding a
  // base child with a record mapper, and a base child.
  static TTablePtr SampleTree()
  {
    // Four counted doubles come out of this: the top, its record mapper, Positionen, and the
    // record mapper of Notizen. Notizen and Archiv are base mappers and are not counted.
    TTablePtr top(platform::Create<TTestTableMapperDescriptor>());
    // The umlaut makes the round trip cover a name outside ASCII.
    top->SetName(u"Auftr\u00E4ge");
    top->SetMapToName(u"Orders");
    // The cast holds because the class passed in decides what is created. The top mapper keeps
    // ownership, so the pointer is good only while that record mapper stays in place.
    auto* record =
        static_cast<TTestRecordMapperDescriptor*>(top->AddRecordMapper(TTestRecordMapperDescriptor::ClassInfo));
    record->Fields = {{u"Nr", u"Number"}, {u"Kunde", u"Customer"}};
    record->ApplyDefaults = false;
    TqvBaseTableMapperDescriptor* items = top->AddTable(u"Positionen", &TTestTableMapperDescriptor::ClassInfo);
    items->SetMapToName(u"Items");
    items->AddTable(u"Notizen")->AddRecordMapper(TTestRecordMapperDescriptor::ClassInfo);
    top->AddTable(u"Archiv");
    return top;
  }
};

// The two mapper families keep separate registries, so a name found in one is unknown in the
// other. The lower-case lookup shows that class names are matched without regard to case.
TEST_F(TableMapperDescriptor, NewMapperIsTheTableItselfWithoutMappings)
{
  // Start-up registers the base in the table mapper family only.
  EXPECT_EQ(TqvBaseRegisterableDescriptor::FindClassByName(TqvBaseTableMapperDescriptor::ClassInfo,
                                                           u"tqvbasetablemapperdescriptor"),
            &TqvBaseTableMapperDescriptor::ClassInfo);
  EXPECT_EQ(TqvBaseRegisterableDescriptor::FindClassByName(TqvBaseRecordMapperDescriptor::ClassInfo,
                                                           u"TqvBaseTableMapperDescriptor"),
            nullptr);

  // In order: version 1, the name and the map-to name as strings of length 1, 08 for no record
  // mapper, and a child count of 0. That makes 2 + 3 + 3 + 1 + 2 = 11 bytes, given explicitly
  // because the last one is zero.
  const std::string baseBody("\x02\x01\x06\x01.\x06\x01.\x08\x02\x00", 11);
  struct TCase {
    const TqvTableMapperDescriptorClass* Class;
    std::string Bytes;
  };
  // A concrete class writes the base body first and then its own version, hence the extra 02 01 at
  // the end.
  const TCase cases[] = {
      {&TqvBaseTableMapperDescriptor::ClassInfo, std::string("\x07\x1CTqvBaseTableMapperDescriptor") + baseBody},
      {&TTestTableMapperDescriptor::ClassInfo,
       std::string("\x07\x1ATTestTableMapperDescriptor") + baseBody + "\x02\x01"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Class->Name);
    TTablePtr mapper(c.Class->Create());
    EXPECT_EQ(test::WrittenWithClassName(*mapper), c.Bytes);
    TTablePtr read = Read(c.Bytes);
    ASSERT_EQ(&read->ClassType(), c.Class);
    EXPECT_EQ(read->GetName(), u".");
    EXPECT_EQ(read->GetMapToName(), u".");
    EXPECT_EQ(read->GetRecordMapper(), nullptr);
    EXPECT_EQ(read->GetTableCount(), 0);
  }
}

TEST_F(TableMapperDescriptor, TreeRoundTripsAndClonesIntoAnIndependentTree)
{
  TTablePtr top = SampleTree();
  // Taken as text before anything changes, since the original tree is altered and emptied further
  // down.
  const std::string described = Describe(*top, nullptr);
  const std::string bytes = test::WrittenWithClassName(*top);

  TTablePtr read = Read(bytes);
  EXPECT_EQ(Describe(*read, nullptr), described);
  EXPECT_EQ(test::WrittenWithClassName(*read), bytes);

  TTablePtr clone(top->Clone());
  EXPECT_EQ(Describe(*clone, nullptr), described);
  // A child's copy has no parent.
  TqvBaseTableMapperDescriptor* items = top->GetTable(0);
  TTablePtr itemsClone(items->Clone());
  // The original is checked against its parent and the copy against nullptr, yet both must give
  // the same text.
  EXPECT_EQ(Describe(*itemsClone, nullptr), Describe(*items, top.get()));

  // The copies share nothing with the original.
  items->SetName(u"Renamed");
  // Changes through items have to come before top->Clear(), which frees the children and leaves
  // items dangling.
  items->GetTable(0)->RemoveRecordMapper();
  static_cast<TTestRecordMapperDescriptor*>(top->GetRecordMapper())->Fields.clear();
  top->Clear();
  // Had a copy shared a child, a record mapper or a field list with the original, the changes
  // above would show up here.
  EXPECT_EQ(Describe(*clone, nullptr), described);
  EXPECT_EQ(Describe(*read, nullptr), described);
}

TEST_F(TableMapperDescriptor, ChildrenAndRecordMapperAreAddedFoundAndFreed)
{
  TTablePtr top(TqvBaseTableMapperDescriptor::ClassInfo.Create());
  TqvBaseTableMapperDescriptor* a = top->AddTable(u"A");
  EXPECT_EQ(&a->ClassType(), &TqvBaseTableMapperDescriptor::ClassInfo);
  // The refused child is asked for as a test double, so the counter would show it if the failed
  // call left it alive. The base mappers top and A do not count.
  test::TCaught caught = test::Catch([&] { top->AddTable(u"a", &TTestTableMapperDescriptor::ClassInfo); });
  EXPECT_EQ(caught.Code, qvErrNameNotUnique);
  EXPECT_EQ(caught.Message, "Duplicated table name: a");
  EXPECT_EQ(caught.ClassName, "EqvBaseTableMapperDescriptorException");
  EXPECT_EQ(test::gLiveMapperDoubles, 0);

  TqvBaseTableMapperDescriptor* b = top->AddTable(u"B", &TTestTableMapperDescriptor::ClassInfo);
  EXPECT_EQ(&b->ClassType(), &TTestTableMapperDescriptor::ClassInfo);
  EXPECT_EQ(b->GetName(), u"B");
  EXPECT_EQ(b->GetMapToName(), u".");
  EXPECT_EQ(b->GetParent(), top.get());
  // Lookup ignores case and gives -1 for an unknown name. The dot is also unknown: it is the name
  // of top itself, and only children are searched.
  const std::pair<std::u16string, int32_t> positions[] = {{u"A", 0}, {u"a", 0}, {u"b", 1}, {u"C", -1}, {u".", -1}};
  for (const auto& [name, position] : positions)
    EXPECT_EQ(top->IndexOfTable(name), position) << test::Utf8(name);

  top->AddRecordMapper(TTestRecordMapperDescriptor::ClassInfo);
  // Adding a second record mapper replaces the first, so a pointer to the earlier one is no longer
  // valid. The two doubles left are B and the new record mapper; a leak would make it 3.
  TqvBaseRecordMapperDescriptor* second = top->AddRecordMapper(TTestRecordMapperDescriptor::ClassInfo);
  EXPECT_EQ(top->GetRecordMapper(), second);
  EXPECT_EQ(test::gLiveMapperDoubles, 2) << "the replaced record mapper is freed";
  top->RemoveRecordMapper();
  EXPECT_EQ(top->GetRecordMapper(), nullptr);
  EXPECT_EQ(test::gLiveMapperDoubles, 1);
  // Put back so that Clear has both a record mapper and children to free, taking the counter from
  // 2 to 0.
  top->AddRecordMapper(TTestRecordMapperDescriptor::ClassInfo);
  top->Clear();
  EXPECT_EQ(top->GetTableCount(), 0);
  EXPECT_EQ(top->GetRecordMapper(), nullptr);
  EXPECT_EQ(test::gLiveMapperDoubles, 0);
}

// What a failed read raised.
struct TFailure {
  // Stays 0 when the stream itself raised the error, which has no code of the engine's own;
  // ReadError is then set instead.
  TqvErrorCode Code = 0;
  std::string Message;
  std::string ClassName;
  bool ReadError = false;
};

// Runs a read that must fail and sorts what it throws into one of two kinds. Exceptions of other
// types pass through to the test framework, and a read that succeeds is reported as a failure with
// an empty result.
template <class F>
TFailure Failure(F&& aRead)
{
  TFailure result;
  try {
    aRead();
    ADD_FAILURE() << "the read succeeded";
  } catch (const EqvBaseException& e) {
    result = {e.GetErrorCode(), test::Utf8(e.GetErrorMessage()), e.ClassType().Name, false};
  } catch (const platform::EReadError&) {
    result.ReadError = true;
  }
  return result;
}

TEST_F(TableMapperDescriptor, DamagedStreamIsRefusedAndLeavesNoPartialObject)
{
  // A base body with a record mapper and aCount children, a concrete first
  // child "A" and then aRest.
  const auto body = [](int32_t aCount, const std::string& aRest) {
    // The record mapper and child A are complete and valid, so an error in aRest strikes when both
    // already exist and have to be freed. The last Int(1) before aRest is the concrete child's own
    // version, which follows its child count of 0.
    return TValues()
        .Int(1)
        .Str(u"T")
        .Str(u"M")
        .Bool(true)
        .Ident(u"TTestRecordMapperDescriptor")
        .Int(1)
        .List(true)
        .Str(u"X")
        .Str(u"Y")
        .List(false)
        .Bool(true)
        .Int(aCount)
        .Ident(u"TTestTableMapperDescriptor")
        .Int(1)
        .Str(u"A")
        .Str(u".")
        .Bool(false)
        .Int(0)
        .Int(1)
        .Bytes(aRest)
        .Get();
  };
  // The start of a second child "B" and aRest.
  const auto child = [](std::u16string_view aClass, int32_t aVersion, TValues& aRest) {
    // Stops after the two names; aRest begins with the flag that says whether a record mapper
    // follows.
    return TValues().Ident(aClass).Int(aVersion).Str(u"B").Str(u".").Get() + aRest.Get();
  };
  const char* unsupported = "TableMapperDescriptor class is not supported: ";
  struct TCase {
    const char* What;
    std::string Body;
    TqvErrorCode Code;  // 0: the filer's read error
    std::string Message;
  };
  // Errors are placed at different depths of the second child: its class, its version, its record
  // mapper, and its own part after the base body. A count of 1000 is refused as an incompatible
  // stream, whereas 2 passes the count check and fails later with a read error when the bytes run
  // out. An empty message is not compared.
  const TCase cases[] = {
      {"unknown class of a child", body(2, TValues().Ident(u"TNoSuchMapper").Int(1).Get()),
       qvErrUnsupportedDescriptor, unsupported + std::string("TNoSuchMapper")},
      {"record mapper class as a child", body(2, TValues().Ident(u"TTestRecordMapperDescriptor").Int(1).Get()),
       qvErrUnsupportedDescriptor, unsupported + std::string("TTestRecordMapperDescriptor")},
      {"unknown record mapper class of a child",
       body(2, child(u"TTestTableMapperDescriptor", 1, TValues().Bool(true).Ident(u"TNoSuchMapper"))),
       qvErrUnsupportedDescriptor, "RecordMapperDescriptor class is not supported: TNoSuchMapper"},
      {"child body version 2", body(2, child(u"TqvBaseTableMapperDescriptor", 2, TValues().Bool(false).Int(0))),
       qvErrIncompatibleStream, ""},
      {"concrete child's own version 2",
       body(2, child(u"TTestTableMapperDescriptor", 1, TValues().Bool(false).Int(0).Int(2))), qvErrIncompatibleStream,
       ""},
      {"negative child count", body(-1, ""), qvErrIncompatibleStream, ""},
      {"child count beyond the stream", body(1000, ""), qvErrIncompatibleStream, ""},
      {"stream ends among the children", body(2, ""), 0, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // A new object from the stream: nothing of it is left.
    const std::string bytes = TValues().Ident(u"TqvBaseTableMapperDescriptor").Get() + c.Body;
    TFailure created = Failure([&] { Read(bytes); });
    // Must stand before the sample tree is built, which brings doubles of its own.
    EXPECT_EQ(test::gLiveMapperDoubles, 0);
    // Read into an existing mapper: it stays as it was.
    TTablePtr existing = SampleTree();
    const std::string before = Describe(*existing, nullptr);
    // The count beside the text catches what the text cannot: parts read before the error that are
    // left alive without belonging to the tree.
    const int32_t live = test::gLiveMapperDoubles;
    TFailure readInto = Failure([&] {
      test::ReadFrom(c.Body, [&](platform::TReader& aReader) {
        existing->ReadFromReader(aReader);
        // ReadFrom hands back the result of its callback, so a dummy value is returned.
        return 0;
      });
    });
    EXPECT_EQ(Describe(*existing, nullptr), before);
    EXPECT_EQ(test::gLiveMapperDoubles, live);

    // Both ways of reading must fail alike, with the same code and the same message.
    for (const TFailure& f : {created, readInto}) {
      EXPECT_EQ(f.ReadError, c.Code == 0);
      EXPECT_EQ(f.Code, c.Code);
      if (!c.Message.empty()) {
        EXPECT_EQ(f.Message, c.Message);
      }
    }
  }
}

TEST_F(TableMapperDescriptor, NestingIsLimitedLikeThatOfTables)
{
  // The two values lie on either side of the limit. The top counts as a level too, so
  // qvMaxTableNesting - 1 levels of children make the deepest tree that can be read, and one more
  // is refused.
  for (int32_t levels : {qvMaxTableNesting - 1, qvMaxTableNesting}) {
    SCOPED_TRACE(levels);
    TTablePtr top(TqvBaseTableMapperDescriptor::ClassInfo.Create());
    TqvBaseTableMapperDescriptor* mapper = top.get();
    // Each new mapper goes under the previous one, giving a chain. The same name T can repeat
    // because names need to differ only among the children of one mapper.
    for (int32_t level = 0; level < levels; ++level)
      mapper = mapper->AddTable(u"T");
    const std::string bytes = test::WrittenWithClassName(*top);
    if (levels < qvMaxTableNesting) {
      EXPECT_EQ(Describe(*Read(bytes), nullptr), Describe(*top, nullptr));
      EXPECT_EQ(Describe(*TTablePtr(top->Clone()), nullptr), Describe(*top, nullptr));
    } else {
      // Building and writing the deeper tree both work; the limit strikes when it is read back.
      EXPECT_EQ(Failure([&] { Read(bytes); }).Code, qvErrIncompatibleStream);
    }
  }
}

}  // namespace
}  // namespace qvsdTableMapperDescriptorBase_test
}  // namespace quill
