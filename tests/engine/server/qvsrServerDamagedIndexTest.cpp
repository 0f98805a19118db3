// A table file with one byte changed inside a leaf of an index, read through
// the server cursor on that index: every walk either returns each row once
// or fails with the engine's "Corrupt index." (8965); it never returns one
// row twice and another never. The storage order and the record count are
// not touched by the damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/storage/index/qvseIndexEngineStaticKeyBstarTree.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/SysUtils.h"
#include "tests/engine/server/RestructureTestSupport.h"

namespace quill::test {
namespace qvsrServerDamagedIndex_test {
namespace {

constexpr int32_t kRows = 300;

// Where a leaf entry's RefNr lies in the table file, and the byte that
// makes it the RefNr of another entry of the same leaf.
struct TDamage {
  std::string File;
  int64_t Offset = 0;
  uint8_t Was = 0;
  uint8_t Becomes = 0;
};

class ServerDamagedIndexTest : public RestructureTest {
 protected:
  // Every insert of WriteRows is a commit of its own.
  ServerDamagedIndexTest() { PreferMemoryFolder(); }

  // Table "T" of TaskDictionary with the rows 1 .. kRows, inserted through
  // a server cursor.
  void WriteRows()
  {
    ASSERT_EQ(fDatabase->TableCreate(false, u"T", u"", TaskDictionary().get(), 0, false), 0);
    TqvAbstractCursor* cursor = nullptr;
    ASSERT_EQ(fDatabase->CursorOpen(cursor, u"T", u"", 2, 1, 0, false), 0);
    TqvFieldsDescriptor* fields = Fields(cursor);
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    for (int32_t nr = 1; nr <= kRows; ++nr) {
      fields->InitRecord(record.data());
      uint8_t value[4];
      qvStoreInt32(value, nr);
      fields->SetRecordFieldData(0, record.data(), value);
      ASSERT_EQ(cursor->RecordInsert(0, record.data()), 0) << nr;
    }
    cursor->Free();
  }

  static TqvFieldsDescriptor* Fields(TqvAbstractCursor* aCursor)
  {
    return aCursor->GetDictionary()->GetFieldsDescriptor();
  }

  // Finds, in a leaf of index aIndex holding at least two entries, an
  // entry whose RefNr differs from that of another entry of the leaf in
  // one byte only: changing that byte makes the two entries name one
  // record.
  std::optional<TDamage> FindDamage(std::u16string_view aIndex)
  {
    int32_t number = -1;
    TqvBstarTreeGeometry geometry;
    // The cursors' database keeps the table open.
    Restart();
    {
      TRootTablePtr table = OpenTestTable(Folder(), u"T");
      if (!table)
        return std::nullopt;
      TqvBaseIndicesEngine* indices = table->GetIndicesEngine();
      number = indices->GetIndicesDescriptor()->IndexOfIndex(aIndex);
      auto* engine = dynamic_cast<TqvStaticKeyBstarTreeIndexEngine*>(indices->GetIndexEngine(number));
      if (!engine)
        return std::nullopt;
      geometry = engine->GetGeometry();
    }
    for (const std::string& name : Files()) {
      std::ifstream in(TempDir() / name, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (size_t at = bytes.find("QVIH"); at != std::string::npos; at = bytes.find("QVIH", at + 1)) {
        const auto* node = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        if (at + size_t(geometry.LeafKeyAt(geometry.LeafCapacity)) > bytes.size() ||
            node[qvBstarTypeAt] != qvBstarLeaf || node[qvBstarIndexAt] != uint8_t(number))
          continue;
        const int32_t start = qvLoadUInt16(node + qvBstarWindowAt);
        const int32_t count = qvLoadUInt16(node + qvBstarCountAt);
        const int32_t refAt = geometry.RefKey ? 0 : geometry.KeySize;
        for (int32_t i = start; i < start + count; ++i)
          for (int32_t j = start; j < start + count; ++j) {
            const uint8_t* a = node + geometry.LeafKeyAt(i) + refAt;
            const uint8_t* b = node + geometry.LeafKeyAt(j) + refAt;
            int32_t differing = 0;
            int32_t where = 0;
            for (int32_t k = 0; k < 8; ++k)
              if (a[k] != b[k]) {
                ++differing;
                where = k;
              }
            if (differing == 1)
              return TDamage{name, int64_t(at) + geometry.LeafKeyAt(i) + refAt + where, a[where], b[where]};
          }
      }
    }
    return std::nullopt;
  }

  void Apply(const TDamage& aDamage)
  {
    std::fstream file(TempDir() / aDamage.File, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(aDamage.Offset);
    file.put(char(aDamage.Becomes));
  }

  // Stops the engine, changes the byte and starts a new engine, whose cache
  // has none of the file.
  void DamageAndRestart(const TDamage& aDamage)
  {
    fSession = nullptr;
    fDatabase = nullptr;
    fEngine.reset();
    Apply(aDamage);
    fEngine = StartServerEngine();
    TqvAbstractSession* session = nullptr;
    ASSERT_EQ(fEngine->SessionOpen(session, u"Anna", u"", u"", 0), 0);
    fSession = static_cast<TqvServerSession*>(session);
    fDatabase = OpenDatabase(FolderPath());
  }

  // The Nr values a walk over index aIndex returns, in walk order, or the
  // code that ended it (EOF and BOF end it well).
  struct TWalk {
    std::vector<int32_t> Nrs;
    TqvErrorCode Code = 0;
  };
  TWalk Walk(std::u16string_view aIndex, bool aForward)
  {
    TWalk walk;
    TqvAbstractCursor* cursor = nullptr;
    walk.Code = fDatabase->CursorOpen(cursor, u"T", u"", 0, 1, 0, false);
    if (walk.Code != 0)
      return walk;
    walk.Code = cursor->SwitchToIndex(aIndex, 0, false);
    TqvFieldsDescriptor* fields = Fields(cursor);
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    if (walk.Code == 0)
      walk.Code = aForward ? cursor->SetToBegin() : cursor->SetToEnd();
    while (walk.Code == 0) {
      walk.Code = aForward ? cursor->RecordGetNext(0, record.data()) : cursor->RecordGetPrior(0, record.data());
      if (walk.Code == 0) {
        uint8_t value[4] = {};
        bool isNull = false;
        fields->GetRecordFieldData(0, record.data(), value, isNull);
        walk.Nrs.push_back(qvLoadInt32(value));
      }
    }
    if (walk.Code == qvErrEOF || walk.Code == qvErrBOF)
      walk.Code = 0;
    cursor->Free();
    return walk;
  }
};

TEST_F(ServerDamagedIndexTest, AChangedRefNrInALeafFailsTheWalkInsteadOfReturningARowTwice)
{
  WriteRows();
  const std::optional<TDamage> damage = FindDamage(u"ByNr");
  ASSERT_TRUE(damage) << "no leaf entry of ByNr one byte away from another";
  DamageAndRestart(*damage);

  // The storage order and the count do not use the index.
  const TWalk stored = Walk(u"", true);
  EXPECT_EQ(stored.Code, 0);
  EXPECT_EQ(stored.Nrs.size(), size_t(kRows));
  int32_t count = -1;
  TqvAbstractCursor* cursor = nullptr;
  ASSERT_EQ(fDatabase->CursorOpen(cursor, u"T", u"", 0, 1, 0, false), 0);
  EXPECT_EQ(cursor->GetRecordCount(count), 0);
  EXPECT_EQ(count, kRows);
  cursor->Free();

  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    const TWalk walk = Walk(u"ByNr", forward);
    std::set<int32_t> seen;
    for (const int32_t nr : walk.Nrs)
      EXPECT_TRUE(seen.insert(nr).second) << "row " << nr << " twice";
    if (walk.Code == 0)
      EXPECT_EQ(seen.size(), size_t(kRows)) << "a row missing without an error";
    else
      EXPECT_EQ(walk.Code, qvErrIndexCorrupt);
    EXPECT_NE(walk.Code, 0) << "the damaged entry was walked over";
  }

  // A key lookup checks the record against its entry too: the damaged
  // entry's key fails, every other key finds its own row.
  ASSERT_EQ(fDatabase->CursorOpen(cursor, u"T", u"", 0, 1, 0, false), 0);
  ASSERT_EQ(cursor->SwitchToIndex(u"ByNr", 0, false), 0);
  TqvFieldsDescriptor* fields = Fields(cursor);
  std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
  int32_t refused = 0;
  for (int32_t nr = 1; nr <= kRows; ++nr) {
    fields->InitRecord(record.data());
    uint8_t value[4];
    qvStoreInt32(value, nr);
    fields->SetRecordFieldData(0, record.data(), value);
    const TqvErrorCode code = cursor->RecordGetForKey(1, 0, true, true, record.data(), record.data(), false);
    if (code == qvErrIndexCorrupt) {
      ++refused;
      continue;
    }
    ASSERT_EQ(code, 0) << nr;
    uint8_t found[4] = {};
    bool isNull = false;
    fields->GetRecordFieldData(0, record.data(), found, isNull);
    EXPECT_EQ(qvLoadInt32(found), nr);
  }
  EXPECT_EQ(refused, 1);
  cursor->Free();
}

}  // namespace
}  // namespace qvsrServerDamagedIndex_test
}  // namespace quill::test
