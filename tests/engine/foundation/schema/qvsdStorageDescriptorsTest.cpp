/*
 * Checks the descriptors that say how a table is stored: file numbers, the record, blob and
 * autoinc engines, and the list of custom descriptors. File numbers are tested against the
 * dictionary's file list, which renumbers its holders and refuses to drop a file still in use. The
 * stream tests write a body, at an older version or with bytes patched by hand, and read it into a
 * descriptor of a second dictionary. Reading and validation are separate steps: a read may leave
 * gaps or duplicate names that CheckValid then fills or refuses.
 */
#include "engine/foundation/schema/qvsdStorageDescriptors.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "DictSamples.h"
#include "SchemaTestSupport.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"

namespace quill {
namespace qvsdStorageDescriptors_test {
namespace {

using test::Catch;
using test::ReadBody;
using test::WriteBody;

TEST(StorageDescriptors, FileNumbersStayWithinTheFiles)
{
  // A new dictionary already has file 0, so the file added below makes 0 and 1 the valid numbers
  // and 3 is refused. The nullptr class gives a heap blob descriptor, as the name of the exception
  // class shows.
  auto dict = test::NewDictionary();
  TqvBaseBlobDescriptor* blob = dict->AddBlobDescriptor(nullptr);
  dict->GetFilesDescriptor()->AddFile(u"blb", 0, u"");
  auto e = Catch([&] { blob->SetFileNumber(3); });
  EXPECT_EQ(e.Code, qvErrInvalidDescNum);
  EXPECT_EQ(e.Message, "Invalid file number: 3");
  EXPECT_EQ(e.ClassName, "EqvHeapBlobDescriptorException");
  blob->SetFileNumber(1);
  blob->SetFileNumber(0);

  // Without files above, any number is taken.
  TqvItemPtr<TqvBaseRecordDescriptor> loose(TqvBaseRecordDescriptor::ClassInfo.Create(nullptr, "Record"));
  EXPECT_NO_THROW(loose->SetFileNumber(7));
}

TEST(StorageDescriptors, FileNumbersFollowTheFilesAndRefuseTheirRemoval)
{
  struct THolder {
    const char* Kind;
    std::function<TqvFileNumberHolder*(TqvDataDictionary&)> Make;
    std::function<void(TqvFileNumberHolder*, int32_t)> SetFile;
  };
  // Kind is more than a label: the refusal to remove a file ends with exactly this text. The casts
  // rely on Make and SetFile of one entry naming the same family of descriptor.
  const THolder holders[] = {
      {"a record engine", [](TqvDataDictionary& d) -> TqvFileNumberHolder* { return d.AddRecordDescriptor(); },
       [](TqvFileNumberHolder* h, int32_t n) { static_cast<TqvBaseRecordDescriptor*>(h)->SetFileNumber(n); }},
      {"a blob engine", [](TqvDataDictionary& d) -> TqvFileNumberHolder* { return d.AddBlobDescriptor(); },
       [](TqvFileNumberHolder* h, int32_t n) { static_cast<TqvBaseBlobDescriptor*>(h)->SetFileNumber(n); }},
      {"an autoinc engine", [](TqvDataDictionary& d) -> TqvFileNumberHolder* { return d.AddAutoIncDescriptor(); },
       [](TqvFileNumberHolder* h, int32_t n) { static_cast<TqvBaseAutoIncDescriptor*>(h)->SetFileNumber(n); }},
  };
  struct TChange {
    int32_t Old, New, Result;
  };
  // The holder starts at file 2 of 0 to 3. Old -1 stands for an insertion and New -1 for a
  // removal. Removing file 1 pulls the holder down to 1, moving file 2 to 0 takes it along, and
  // inserting at 0 pushes it to 3. Moving 0 to 1 or removing 3 leaves it at 2.
  const TChange changes[] = {{1, -1, 1}, {2, 0, 0}, {-1, 0, 3}, {0, 1, 2}, {3, -1, 2}};
  for (const THolder& holder : holders) {
    for (const TChange& change : changes) {
      auto dict = test::NewDictionary();
      for (const char16_t* ext : {u"a", u"b", u"c"})
        dict->GetFilesDescriptor()->AddFile(ext, 0, u"");
      TqvFileNumberHolder* h = holder.Make(*dict);
      holder.SetFile(h, 2);
      // The change is announced twice, with true and then with false, and the number may move just
      // once over the pair: an insertion at 0 must give 3, not 4.
      dict->GetFilesDescriptor()->NotifyFileNumberChange(true, change.Old, change.New);
      dict->GetFilesDescriptor()->NotifyFileNumberChange(false, change.Old, change.New);
      EXPECT_EQ(h->GetFileNumber(), change.Result) << holder.Kind << " " << change.Old << "->" << change.New;
    }
    auto dict = test::NewDictionary();
    dict->GetFilesDescriptor()->AddFile(u"a", 0, u"");
    // Indexes and the record descriptor go first so that neither can be the one named in the
    // refusal. For the record engine, Make then puts a new record descriptor back.
    dict->GetIndicesDescriptor()->Clear(false);
    dict->RemoveRecordDescriptor();
    TqvFileNumberHolder* h = holder.Make(*dict);
    holder.SetFile(h, 1);
    // File 1 is in use, so the whole Clear is refused: the holder keeps its number and both files
    // are still there.
    auto e = Catch([&] { dict->GetFilesDescriptor()->Clear(true); });
    EXPECT_EQ(e.Code, qvErrInUse);
    EXPECT_EQ(e.Message, "Cannot remove file 1 because it is still referenced by " + std::string(holder.Kind));
    EXPECT_EQ(h->GetFileNumber(), 1);
    EXPECT_EQ(dict->GetFilesDescriptor()->GetFileCount(), 2);
  }
}

TEST(StorageDescriptors, OlderBodiesAndAbsentSlots)
{
  auto dict = test::SampleStorage();
  auto* record = static_cast<TqvHeapRecordDescriptor*>(dict->GetRecordDescriptor());

  // Below 20000 the heap record has no file number and no compression slot.
  const std::string older = WriteBody(*record, 19999);
  auto copy = test::SampleMinimal();
  auto* read = static_cast<TqvHeapRecordDescriptor*>(copy->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo));
  // Added so that the read has something to drop; the older body has no compression slot, and the
  // result must be nullptr, not this leftover.
  read->AddRecordCompressionDescriptor();
  ReadBody(*read, older);
  EXPECT_EQ(read->GetRecordCompressionDescriptor(), nullptr);
  EXPECT_EQ(read->GetEngineName(), u"Variable");
  ASSERT_NE(read->GetHeapDescriptor(), nullptr);
  // A version-1 heap without block-heap slot gets the default one.
  EXPECT_NE(read->GetHeapDescriptor()->GetBlockHeapDescriptor(), nullptr);

  // From 20000 absent slots stay absent; validation adds the defaults.
  record->GetHeapDescriptor()->AddBlockHeapDescriptor();
  auto* fresh = static_cast<TqvHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo));
  fresh->AddHeapDescriptor();
  // The target still has the default block heap from the first read. The current body says there
  // is none, so the read must take it away.
  ReadBody(*read, WriteBody(*fresh));
  EXPECT_EQ(read->GetHeapDescriptor()->GetBlockHeapDescriptor(), nullptr);
  EXPECT_TRUE(read->IsEqual(fresh));
  // CheckValid changes the descriptor here: it puts in the missing block heap. The missing
  // compression descriptor is left out, since a record may do without one.
  read->CheckValid();
  ASSERT_NE(read->GetHeapDescriptor()->GetBlockHeapDescriptor(), nullptr);
  EXPECT_EQ(read->GetHeapDescriptor()->GetBlockHeapDescriptor()->GetEngineName(), u"ft4jGfqqqii");
  EXPECT_EQ(read->GetRecordCompressionDescriptor(), nullptr);
  // This new record has no heap descriptor at all, so reading it must also remove the one the
  // target holds.
  ReadBody(*read, WriteBody(*dict->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo)));
  EXPECT_EQ(read->GetHeapDescriptor(), nullptr);
}

TEST(StorageDescriptors, AdvancedAutoIncVersionOneHoldsTheSeed)
{
  auto dict = test::SampleStorage();
  auto* autoInc = static_cast<TqvAdvAutoIncDescriptor*>(dict->GetAutoIncDescriptor());
  struct TCase {
    int32_t First, Step;
    bool Older;
    int32_t Initial;  // 0: damaged stream
  };
  // An older body holds the value before the first one to hand out, so the read adds the step: 10
  // and 5 give 15, -3 and 2 give -1. INT32_MAX plus 1 does not fit into 32 bits and the stream is
  // refused. As 0 marks that refusal, no case can expect an initial value of 0.
  const TCase cases[] = {{10, 5, false, 10}, {10, 5, true, 15}, {-3, 2, true, -1}, {INT32_MAX, 1, true, 0}};
  for (const TCase& c : cases) {
    autoInc->SetInitialValue(c.First);
    autoInc->SetStep(c.Step);
    std::string body = WriteBody(*autoInc);
    if (c.Older) {
      // The version behind the engine name and the file number: Int(2)
      // becomes Int(1).
      const size_t at = body.find("ft4jGfqqqii") + 11 + 2;
      ASSERT_EQ(body.substr(at, 2), std::string("\x02\x02", 2));
      body[at + 1] = 1;
    }
    auto copy = test::SampleMinimal();
    auto* read = static_cast<TqvAdvAutoIncDescriptor*>(copy->AddAutoIncDescriptor(&TqvAdvAutoIncDescriptor::ClassInfo));
    // After a refused read there are no values to compare, so the case ends here.
    if (c.Initial == 0) {
      EXPECT_EQ(Catch([&] { ReadBody(*read, body); }).Code, qvErrIncompatibleStream);
      continue;
    }
    ReadBody(*read, body);
    EXPECT_EQ(read->GetInitialValue(), c.Initial);
    EXPECT_EQ(read->GetStep(), c.Step);
  }
}

TEST(StorageDescriptors, CustomDescriptorNames)
{
  auto dict = test::NewDictionary();
  TqvCustomDescsDescriptor* list = dict->GetCustomDescsDescriptor();
  list->AddCustomDescriptor(u"Ref");
  // Names in one list are compared without regard to case, both when adding and in the lookup for
  // rEF below.
  auto e = Catch([&] { list->AddCustomDescriptor(u"REF"); });
  EXPECT_EQ(e.Code, qvErrNameNotUnique);
  EXPECT_EQ(e.Message, "Duplicated custom descriptor name: REF");
  EXPECT_EQ(Catch([&] { list->AddCustomDescriptor(u" x"); }).Code, qvErrInvalidName);
  EXPECT_EQ(list->IndexOfCustomDescriptor(u"rEF"), 0);

  // Built apart, Ref and REF differ.
  auto other = test::NewDictionary();
  other->GetCustomDescsDescriptor()->AddCustomDescriptor(u"REF");
  // Equality of two lists does respect case, unlike uniqueness within one, so the other list has
  // to be rebuilt with the exact spelling before they match.
  EXPECT_FALSE(list->IsEqual(other->GetCustomDescsDescriptor()));
  other->GetCustomDescsDescriptor()->RemoveCustomDescriptor(0);
  other->GetCustomDescsDescriptor()->AddCustomDescriptor(u"Ref");
  EXPECT_TRUE(list->IsEqual(other->GetCustomDescsDescriptor()));

  // The list has no form below version 20000, so writing its entry there fails instead of losing
  // it silently.
  e = Catch([&] { WriteBody(*list, 19999); });
  EXPECT_EQ(e.Code, qvErrIncompatibleVersion);
  EXPECT_EQ(e.Message, "Server is incompatible version.");
  // A stream may name one twice; validation refuses it.
  list->AddCustomDescriptor(u"Rfx");
  // Rfx is as long as rEf, so the length stored before the name stays right after the swap. The
  // read accepts the pair Ref and rEf, and validation names the second of them.
  std::string body = WriteBody(*list);
  body.replace(body.find("Rfx"), 3, "rEf");
  ReadBody(*other->GetCustomDescsDescriptor(), body);
  EXPECT_EQ(Catch([&] { other->GetCustomDescsDescriptor()->CheckValid(); }).Message,
            "Duplicated custom descriptor name: rEf");
}

}  // namespace
}  // namespace qvsdStorageDescriptors_test
}  // namespace quill
