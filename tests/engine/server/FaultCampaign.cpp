/*
 * Counts the fault points of a workload in a run without faults, then runs it once per chosen
 * point with a crash, a failing I/O operation or a failing allocation planned there, until the
 * test fails. Each round keeps one order: Fresh, plan the fault, Run, Stop, Check. The plan is
 * made after Fresh so that point numbers mean the same as in the counting run, and it is ended
 * before Check starts the engine again. The image functions turn a table or folder into lines of
 * text that ImageDifference can compare.
 */
#include "tests/engine/server/FaultCampaign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/fulltext/qvsrFulltextTableEngine.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/storage/engines/qvsrAutoIncEngineBase.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvsrRecordEngineBase.h"
#include "platform/FileFaults.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"
#include "tests/engine/storage/index/AllocationCount.h"

namespace quill::test::campaign {

namespace {

using platform::TFileFaults;
using K = platform::TFileOpKind;

// Indexed by the number of the TFileOpKind, which FailureCampaign gets by casting its loop
// counter, so the order must follow the enum. A kind added without a name here would leave a null
// pointer in the table.
constexpr const char* kKindNames[platform::kFileOpKindCount] = {"read",   "write", "sync",
                                                                "resize", "entry", "folder sync"};

// Two digits per byte, high half first, so 0x0A gives "0a" and equal lengths of data give equal
// lengths of text.
void Hex(std::ostringstream& aOut, const uint8_t* aData, size_t aCount)
{
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < aCount; ++i)
    aOut << kDigits[aData[i] >> 4] << kDigits[aData[i] & 15];
}

// Takes the stream's whole memory from its start, so a caller need not rewind after writing into
// it.
void StreamHex(std::ostringstream& aOut, platform::TMemoryStream& aStream)
{
  Hex(aOut, static_cast<const uint8_t*>(aStream.Memory()), size_t(aStream.Size()));
}

// The code of what aAction raised, 0 when it raised nothing.
template <class F>
TqvErrorCode CodeOf(F&& aAction)
{
  // What aAction returns is dropped; only an exception makes the answer differ from 0. An engine
  // exception that carries the code 0 becomes -1 and a foreign one -2, so neither can be mistaken
  // for success.
  try {
    aAction();
    return 0;
  } catch (const EqvBaseException& e) {
    return e.GetErrorCode() ? e.GetErrorCode() : -1;
  } catch (...) {
    return -2;
  }
}

bool IsBlobType(TqvFieldType aType)
{
  // Fields of these types hold a BLOB number in the record, which BaseTableImage reads into a
  // TqvBlobNr; a type missing here would have only its number compared, not its content.
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobWideMemo || aType == qvtBlobGraphic;
}

void IndicesImage(std::ostringstream& aOut, TqvBaseIndicesEngine* aIndices, const char* aWhat,
                  TqvBaseBlobEngine* aBitArrays)
{
  // A table without indices adds no lines to the image.
  if (!aIndices)
    return;
  for (int32_t i = 0; i < aIndices->GetIndexEngineCount(); ++i) {
    TqvBaseIndexEngine& index = *aIndices->GetIndexEngine(i);
    aOut << aWhat << " " << platform::Utf16ToUtf8(index.GetIndexName()) << ":";
    const size_t length = index.GetKeyEngine()->GetKeyLength();
    // An exception in the walk ends this index only. The keys written so far stay on its line,
    // followed by the code, and the next index is still walked.
    const TqvErrorCode code = CodeOf([&] {
      TqvIndexPathPtr path = index.CreatePath();
      path->SetToBegin();
      while (index.GetNextKey(nullptr, path.get(), nullptr)) {
        aOut << " ";
        Hex(aOut, path->GetKey(), length);
        aOut << "@" << path->GetRefNr();
        // A bit-array token key points at its BLOB.
        if (aBitArrays) {
          platform::TMemoryStream bits;
          aBitArrays->ReadBlob(nullptr, 0, TqvBlobNr(path->GetRefNr()), UINT32_MAX, {}, &bits);
          aOut << "=";
          StreamHex(aOut, bits);
        }
      }
    });
    if (code != 0)
      aOut << " refused " << code;
    aOut << "\n";
  }
}

void BaseTableImage(std::ostringstream& aOut, TqvServerBaseTable& aTable, const std::string& aPath)
{
  aOut << "table " << aPath << "\n";
  TqvFieldsDescriptor* fields = aTable.GetDescriptor()->GetFieldsDescriptor();
  std::vector<int32_t> blobFields;
  for (int32_t f = 0; f < fields->GetFieldCount(); ++f)
    if (IsBlobType(fields->GetField(f)->GetFieldType()))
      blobFields.push_back(f);
  std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
  const TqvErrorCode code = CodeOf([&] {
    // The RefNr is both the place to go on from and the answer: 0 starts before the first record
    // and comes back after the last. With records 1 and 4 the calls pass 0, 1 and 4 and answer 1,
    // 4 and 0.
    for (TqvRefNr refNr = 0;;) {
      aTable.GetRecordEngine()->GetNextRecord(nullptr, refNr, record.data(), refNr);
      if (refNr == 0)
        break;
      aOut << "record " << refNr << " ";
      Hex(aOut, record.data(), record.size());
      for (int32_t f : blobFields) {
        TqvBlobNr blob = 0;
        bool isNull = false;
        fields->GetRecordFieldData(f, record.data(), &blob, isNull);
        // A null field or the number 0 has no content to read; the record's own bytes already show
        // it.
        if (isNull || blob == 0)
          continue;
        platform::TMemoryStream stream;
        // A BLOB that cannot be read is written as its code, so the walk goes on with the next
        // field. Only an exception ends the whole record walk.
        const TqvErrorCode read = aTable.GetBlobEngine()->ReadBlob(nullptr, 0, blob, UINT32_MAX, {}, &stream);
        aOut << " blob" << f << "=";
        if (read != 0)
          aOut << "refused " << read;
        else
          StreamHex(aOut, stream);
      }
      aOut << "\n";
    }
  });
  if (code != 0)
    aOut << "records refused " << code << "\n";
  IndicesImage(aOut, aTable.GetIndicesEngine(), "index", nullptr);
  // The cast gives null for a table without a full-text engine as well as for another kind of
  // engine, and both leave the token lines out.
  if (auto* fulltext = dynamic_cast<TqvFulltextTableEngine*>(aTable.GetFulltextEngine()))
    IndicesImage(aOut, fulltext->GetTokenIndicesEngine(), "token index", fulltext->GetBlobEngine());
  if (TqvBaseAutoIncEngine* autoInc = aTable.GetAutoIncEngine()) {
    uint32_t value = 0;
    // When GetValue raises, the value stays 0 and the code beside it tells this from a real 0.
    const TqvErrorCode read = CodeOf([&] { value = autoInc->GetValue(nullptr); });
    aOut << "auto-increment " << value << " " << read << "\n";
  }
  // Nested tables are named by their position, so the second child of the first child of "T"
  // appears as "T/0/1".
  for (int32_t c = 0; c < aTable.GetChildCount(); ++c)
    BaseTableImage(aOut, *aTable.GetChild(c), aPath + "/" + std::to_string(c));
}

}  // namespace

int64_t FirstPoint()
{
  const char* value = std::getenv("QUILL_CAMPAIGN_FROM");
  const int64_t first = value ? std::strtoll(value, nullptr, 10) : 1;
  // Text that is no number is read as 0, and that, like a negative value, starts at point 1.
  return first > 1 ? first : 1;
}

std::string TCounts::Text() const
{
  std::string text = std::to_string(Operations) + " points, " + std::to_string(States) + " states";
  for (const auto& [after, count] : After)
    text += ", " + std::to_string(count) + " after " + std::to_string(after) + " steps";
  return text;
}

TAllocationPause::TAllocationPause() : fWasFailing(SuspendFailingAllocations()) {}

TAllocationPause::~TAllocationPause()
{
  ResumeFailingAllocations(fWasFailing);
}

bool IsCleanAnswer(const TRunOutcome& aOutcome, bool aNoMemory)
{
  // A foreign exception passes only with exactly this text, whatever aNoMemory says.
  if (aOutcome.Code == qvErrUnknownException)
    return aOutcome.Message == "Invalid class typecast";
  return aOutcome.Code != qvErrNoMemory || aNoMemory;
}

std::string TableImage(TqvServerFolder& aFolder, std::u16string_view aName)
{
  std::ostringstream out;
  std::unique_ptr<TqvServerRootTable, platform::TFreeObject> table(
      platform::Create<TqvServerRootTable>(&aFolder, qvTableKindFiles, uint8_t(0), uint8_t(2), aName));
  const TqvErrorCode code = table->OpenFiles(platform::TStringList(), 0, 0);
  // FolderImage looks for the words " does not open" and inserts more text before the final line
  // break, so this line must keep both.
  if (code != 0) {
    out << "table " << platform::Utf16ToUtf8(aName) << " does not open: " << code << "\n";
    return out.str();
  }
  // The named streams hold the dictionary as stored and what the engines
  // keep beside it.
  if (TqvBaseStreamEngine* streams = table->GetStreamEngine()) {
    platform::TStringList names;
    const TqvErrorCode listed = streams->GetStreamNames(nullptr, names);
    out << "streams " << listed << "\n";
    for (int i = 0; i < names.Count(); ++i) {
      platform::TMemoryStream stream;
      const TqvErrorCode read = streams->ReadStream(nullptr, names[i], &stream);
      out << "stream " << platform::Utf16ToUtf8(names[i]) << " " << read << " ";
      StreamHex(out, stream);
      out << "\n";
    }
  }
  BaseTableImage(out, *table, platform::Utf16ToUtf8(aName));
  return out.str();
}

std::string FolderImage(TqvServerFolder& aFolder, const std::filesystem::path& aDir, int64_t* aLeftovers)
{
  std::vector<std::filesystem::path> files;
  bool leftover = false;
  for (const auto& entry : std::filesystem::directory_iterator(aDir)) {
    // Upper case makes the prefix tests below independent of how the file system spells the names.
    const std::string name =
        platform::Utf16ToUtf8(platform::UpperCase(platform::Utf8ToUtf16(entry.path().filename().string())));
    if (aLeftovers &&
        (name.starts_with("_PACK") || name.starts_with("_REST") || name.starts_with("QUILLDB_BLOBCACHE_"))) {
      leftover = true;
      continue;
    }
    files.push_back(entry.path());
  }
  // Counts images with leftovers, not files: three working files in one folder add 1.
  if (leftover)
    ++*aLeftovers;
  // The order of a directory iterator is unspecified; without sorting, two equal folders could
  // give different images.
  std::sort(files.begin(), files.end());
  std::string image;
  for (const std::filesystem::path& file : files) {
    // A process killed right after it made its journal leaves it empty;
    // opening the folder leaves such a file alone.
    if (file.extension() == ".q$2" && std::filesystem::is_regular_file(file) && std::filesystem::file_size(file) == 0)
      continue;
    image += "file " + file.filename().string() + "\n";
  }
  for (const std::filesystem::path& file : files)
    if (file.extension() == ".qv1") {
      std::string table = TableImage(aFolder, platform::Utf8ToUtf16(file.stem().string()));
      // What the file of a table that does not open begins with.
      if (table.find(" does not open") != std::string::npos) {
        // At most 48 bytes are shown, and gcount limits the text to what a shorter file really
        // held. The insertion goes before the line break, so the image still has one line for this
        // table.
        std::ifstream in(file, std::ios::binary);
        char head[48] = {};
        in.read(head, sizeof head);
        std::ostringstream out;
        out << "  " << std::filesystem::file_size(file) << " bytes, ";
        Hex(out, reinterpret_cast<const uint8_t*>(head), size_t(in.gcount()));
        table.insert(table.size() - 1, out.str());
      }
      image += table;
    }
  return image;
}

std::string ImageDifference(const std::string& aActual, const std::string& aExpected)
{
  std::istringstream actual(aActual);
  std::istringstream expected(aExpected);
  std::string a;
  std::string e;
  for (int line = 1;; ++line) {
    const bool moreA = bool(std::getline(actual, a));
    const bool moreE = bool(std::getline(expected, e));
    // Both texts ended together without a difference, so an empty answer means that they are
    // equal.
    if (!moreA && !moreE)
      return {};
    if (!moreA || !moreE || a != e) {
      if (!moreA || !moreE)
        return "line " + std::to_string(line) + ": " + (moreA ? a.substr(0, 160) : std::string("(end)")) +
               " instead of " + (moreE ? e.substr(0, 160) : std::string("(end)"));
      // The search is bounded by the shorter line, so it cannot run past the end of the other.
      // When one line is the beginning of the other, the place found is the shorter length.
      const size_t at = size_t(std::mismatch(a.begin(), a.begin() + std::min(a.size(), e.size()), e.begin()).first -
                               a.begin());
      // Shows 120 characters from 60 before the difference: at 200 the extract starts at 140. The
      // start is never beyond the shorter line, so substr is valid for both.
      const size_t from = at > 60 ? at - 60 : 0;
      // The label is the line up to its second space, cut at 60 characters, such as "record 12"
      // for a record line.
      return "line " + std::to_string(line) + " (" + a.substr(0, std::min<size_t>(a.find(' ', a.find(' ') + 1), 60)) +
             ") at " + std::to_string(at) + ": ..." + a.substr(from, 120) + " instead of ..." + e.substr(from, 120);
    }
  }
}

int64_t CountOperations(TWorkload& aWorkload, platform::TFileOpKind* aKind)
{
  aWorkload.Fresh();
  // Armed after Fresh and read before Stop, so that neither preparing the folder nor closing the
  // engine is counted.
  TFileFaults::Arm();
  const TRunOutcome outcome = aWorkload.Run();
  const int64_t count = aKind ? TFileFaults::OperationCount(*aKind) : TFileFaults::OperationCount();
  TFileFaults::Disarm();
  aWorkload.Stop();
  EXPECT_EQ(outcome.Code, 0) << aWorkload.Name() << ": " << outcome.Message;
  EXPECT_EQ(outcome.Done, aWorkload.StepCount()) << aWorkload.Name();
  return count;
}

int64_t CountAllocations(TWorkload& aWorkload)
{
  aWorkload.Fresh();
  // The 0 plans no failure and only starts the count, which StopFailingAllocations answers.
  FailAllocations(0, false);
  const TRunOutcome outcome = aWorkload.Run();
  const int64_t count = StopFailingAllocations();
  aWorkload.Stop();
  EXPECT_EQ(outcome.Code, 0) << aWorkload.Name() << ": " << outcome.Message;
  return count;
}

TCounts CrashCampaign(TWorkload& aWorkload, const TPlan& aPlan)
{
  TCounts counts;
  counts.Operations = CountOperations(aWorkload);
  // A count of 0 would let the campaign pass without having tried one crash.
  EXPECT_GT(counts.Operations, 0);
  const int64_t stride = aPlan.Full ? 1 : aPlan.Stride;
  // The last operations are each a crash point: a task's durable point (the
  // swap of a pack, the commit of a statement) lies among them, and where it
  // falls against a fixed stride changes with the operation count.
  auto next = [&](int64_t aAt) { return aAt + stride > counts.Operations - stride ? aAt + 1 : aAt + stride; };
  // With 23 operations and a stride of 5 the points are 1, 6, 11 and 16, then each one from 17 to
  // 23.
  for (int64_t at = FirstPoint(); at <= counts.Operations; at = next(at)) {
    for (TCrashKeeps keeps : kCrashKinds) {
      // With a stride of 5 the two other kinds of crash are met at 1, 16, 31 and so on, the points
      // that leave 1 when divided by 15.
      if (!aPlan.Full && keeps != TCrashKeeps::ckSynced && at % (3 * stride) != 1)
        continue;
      aWorkload.Fresh();
      TFileFaults::CrashAtOperation(at);
      const TRunOutcome outcome = aWorkload.Run();
      // The engine is freed while the crash still holds, so what it writes on closing is lost too.
      // Only then does EndCrash settle what the folder keeps.
      aWorkload.Stop();
      EndCrash(keeps);
      const std::string where = aWorkload.Name() + ", crash at " + std::to_string(at) + " of " +
                                std::to_string(counts.Operations) + CrashKindText(keeps) + ", " +
                                std::to_string(outcome.Done) + " steps reported done";
      // The answer code of the run is not judged after a crash; only the number of steps reported
      // done matters to the check.
      const int32_t after = aWorkload.Check(where, outcome.Done);
      ++counts.States;
      ++counts.After[after];
      // Sees any failure of the running test, also one from the counting run, in which case the
      // campaign ends after its first state.
      if (::testing::Test::HasFailure())
        return counts;
    }
  }
  std::cout << aWorkload.Name() << ": crash campaign, " << counts.Text() << "\n";
  return counts;
}

TCounts FailureCampaign(TWorkload& aWorkload, const TPlan& aPlan)
{
  TCounts counts;
  for (int k = 0; k < platform::kFileOpKindCount; ++k) {
    K kind = K(k);
    // Each kind is counted in a run of its own. A kind the workload never uses gives 0 and its
    // loop is skipped.
    const int64_t operations = CountOperations(aWorkload, &kind);
    counts.Operations += operations;
    const int64_t stride = aPlan.Full ? 1 : aPlan.FailStride;
    // With 20 operations and a stride of 7 the operations 1, 8 and 15 fail.
    for (int64_t nth = FirstPoint(); nth <= operations; nth += stride) {
      aWorkload.Fresh();
      TFileFaults::FailOperation(kind, nth, EIO);
      const TRunOutcome outcome = aWorkload.Run();
      // Disarmed before Stop and Check, so that closing and starting again meet no planned fault.
      TFileFaults::Disarm();
      aWorkload.Stop();
      const std::string where = aWorkload.Name() + ", " + kKindNames[k] + " " + std::to_string(nth) + " of " +
                                std::to_string(operations) + " failing, answered " + std::to_string(outcome.Code) +
                                " " + outcome.Message + " after " + std::to_string(outcome.Done) + " steps";
      // Out of memory is refused here, as no allocation was made to fail. The expectation does not
      // end the round, so the folder is checked even after a wrong answer.
      EXPECT_TRUE(IsCleanAnswer(outcome, false)) << where;
      const int32_t after = aWorkload.Check(where, outcome.Done);
      ++counts.States;
      ++counts.After[after];
      if (::testing::Test::HasFailure())
        return counts;
    }
  }
  std::cout << aWorkload.Name() << ": failing I/O, " << counts.Text() << "\n";
  return counts;
}

TCounts AllocationCampaign(TWorkload& aWorkload, const TPlan& aPlan)
{
  TCounts counts;
  counts.Operations = CountAllocations(aWorkload);
  EXPECT_GT(counts.Operations, 0);
  const int64_t stride = aPlan.Full ? 1 : aPlan.AllocationStride;
  for (int64_t nth = FirstPoint(); nth <= counts.Operations; nth += stride) {
    aWorkload.Fresh();
    FailAllocations(long(nth), false);
    const TRunOutcome outcome = aWorkload.Run();
    // Must come before the text below is built, since those strings allocate on the same thread.
    StopFailingAllocations();
    aWorkload.Stop();
    const std::string where = aWorkload.Name() + ", allocation " + std::to_string(nth) + " of " +
                              std::to_string(counts.Operations) + " failing, answered " +
                              std::to_string(outcome.Code) + " " + outcome.Message + " after " +
                              std::to_string(outcome.Done) + " steps";
    EXPECT_TRUE(IsCleanAnswer(outcome, true)) << where;
    const int32_t after = aWorkload.Check(where, outcome.Done);
    ++counts.States;
    ++counts.After[after];
    if (::testing::Test::HasFailure())
      return counts;
  }
  std::cout << aWorkload.Name() << ": failing allocations, " << counts.Text() << "\n";
  return counts;
}

}  // namespace quill::test::campaign
