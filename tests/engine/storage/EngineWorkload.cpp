/*
 * Plays scripts of row, BLOB, stream and nested-level operations on real tables and on an
 * in-memory model, so that stored and expected content can be compared. Apply runs a script on the
 * model through TModelLevels; TWorkloadDatabase::Run runs the same script through the storage
 * engines. Both derive content from the same seed functions, so the model keeps only seeds and
 * lengths. Read and Difference compare the content, and Check walks the blocks for lost, shared or
 * miscounted ones. Create must have made the tables before the constructor can open them, and
 * scripts build on the content left by those before them.
 */
#include "tests/engine/storage/EngineWorkload.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <cstring>
#include <set>
#include <stdexcept>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/engines/qvseEncryptionEngineBlowfishRC4.h"
#include "engine/storage/engines/qvseStreamEngineSimple.h"
#include "engine/storage/index/qvseIndexEngineStaticKeyBstarTree.h"
#include "engine/storage/index/qvseIndicesEngineSimple.h"
#include "engine/storage/qvseHeaderAccess.h"
#include "engine/storage/qvseHeapEngine.h"
#include "engine/storage/qvseRecordEngineStatic.h"
#include "engine/storage/qvseRecordEngineVariable.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"
#include "tests/engine/storage/engines/BlobTestSupport.h"
#include "tests/engine/storage/index/BstarTreeChecker.h"

namespace quill::test::workload {

namespace {

// A reproducible random source (the same numbers in every process and
// build).
class TRandom {
 public:
  explicit TRandom(uint64_t aSeed) : fState(aSeed) {}
  // The SplitMix64 generator: the state moves on by a fixed odd step and the result is a mix of
  // the new state, so a seed of 0 works like any other. One call uses up one step; Below with a
  // bound of 0 draws nothing. An added or dropped draw therefore changes every later choice of a
  // random transaction.
  uint64_t Next()
  {
    uint64_t z = (fState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 .. aBound-1.
  uint32_t Below(uint32_t aBound) { return aBound == 0 ? 0 : uint32_t(Next() % aBound); }

 private:
  uint64_t fState;
};

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

// The model with its open levels, one operation at a time.
class TModelLevels {
 public:
  // Starts with one level, the transaction itself, holding a copy of aModel. Depth counts the
  // nested levels above it and is 0 here.
  explicit TModelLevels(const TModel& aModel) : fLevels{aModel} {}

  // The reference stands for the innermost level at the time of the call. A step that begins or
  // ends a level puts another model on top, so callers must ask again after each Step.
  const TModel& Current() const { return fLevels.back(); }
  size_t Depth() const { return fLevels.size() - 1; }

  // Applies one operation to the innermost level and throws std::logic_error for a script that
  // contradicts the model, such as a duplicate insert or a missing row. An operation names the
  // rows Nr, Nr + Stride and so on: Nr 1, Count 40, Stride 3 touches 1, 4, up to 118.
  void Step(const TOp& aOp)
  {
    TModel& top = fLevels.back();
    switch (aOp.Kind) {
      case TOpKind::okInsert:
      case TOpKind::okDelete:
      case TOpKind::okModify: {
        TTableModel& table = top.at(size_t(aOp.Table));
        const TTableSpec& spec = Tables().at(size_t(aOp.Table));
        for (int32_t i = 0; i < aOp.Count; ++i) {
          const int32_t nr = aOp.Nr + i * aOp.Stride;
          auto found = table.Rows.find(nr);
          if (aOp.Kind == TOpKind::okInsert) {
            if (found != table.Rows.end())
              throw std::logic_error("row " + std::to_string(nr) + " inserted twice");
            // The row takes the next auto-increment number, counted up before use, so the first
            // row of a table gets 1. Deleting rows never lowers the counter, and a modify keeps
            // the row's number.
            table.Rows[nr] =
                TRow{++table.AutoInc, aOp.Seed + uint32_t(i), RowTextLength(spec, aOp, i), RowBlobLength(aOp, i)};
            continue;
          }
          if (found == table.Rows.end())
            throw std::logic_error("row " + std::to_string(nr) + " is missing");
          if (aOp.Kind == TOpKind::okDelete)
            table.Rows.erase(found);
          else
            found->second = TRow{found->second.Nummer, aOp.Seed + uint32_t(i), RowTextLength(spec, aOp, i),
                                 RowBlobLength(aOp, i)};
        }
        break;
      }
      case TOpKind::okWriteStream:
        top.at(size_t(aOp.Table)).Streams[aOp.Stream] = TStreamContent{aOp.Seed, aOp.Length};
        break;
      case TOpKind::okDeleteStream:
        if (top.at(size_t(aOp.Table)).Streams.erase(aOp.Stream) == 0)
          throw std::logic_error("stream " + Utf8(aOp.Stream) + " is missing");
        break;
      case TOpKind::okBegin:
        // A level is a full copy of the content below it, auto-increment counters included.
        // Rolling back is then just dropping the copy, which also gives back the numbers handed
        // out in it.
        fLevels.push_back(fLevels.back());
        break;
      case TOpKind::okCommitLevel:
      case TOpKind::okRollbackLevel: {
        // The lowest entry is the transaction, which no operation of a script may end; only
        // entries above it can be committed or rolled back here.
        if (fLevels.size() < 2)
          throw std::logic_error("a level ends that did not begin");
        // The ended level is moved out before the pop so that a commit can put it in the place of
        // its parent. After a rollback it is simply destroyed and the parent stands unchanged.
        TModel ended = std::move(fLevels.back());
        fLevels.pop_back();
        if (aOp.Kind == TOpKind::okCommitLevel)
          fLevels.back() = std::move(ended);
        break;
      }
    }
  }

  // Gives the result of the transaction. An open nested level is refused, as Run refuses it on the
  // real tables, so both sides accept the same scripts.
  TModel Finish()
  {
    if (fLevels.size() != 1)
      throw std::logic_error("a transaction leaves a level open");
    return fLevels.back();
  }

 private:
  std::vector<TModel> fLevels;
};

// Name: one of 13 groups (duplicate keys in "ByName"), filled to almost
// the field's length so that keys are long.
std::string NameOf(const TTableSpec& aSpec, uint32_t aSeed)
{
  // As 7 and 13 have no common factor, 13 rows with consecutive seeds fall into 13 different
  // groups. Seed 1 gives group 7: "Name-17-" followed by the letter h up to NameUnits - 2
  // characters, which is 88 for a field of 90.
  const uint32_t group = (aSeed * 7) % 13;
  std::string name = "Name-" + std::to_string(10 + group) + "-";
  name.resize(size_t(aSpec.NameUnits - 2), char('a' + group));
  return name;
}

std::string TextOf(uint32_t aSeed, uint32_t aLength)
{
  // The letter changes every seven characters and the start depends on the seed: seed 1 gives
  // seven times b, then seven times c. After z it goes on with a.
  std::string text(aLength, ' ');
  for (uint32_t i = 0; i < aLength; ++i)
    text[i] = char('a' + (aSeed + i / 7) % 26);
  return text;
}

void SetString(TqvFieldsDescriptor* aFields, int32_t aField, uint8_t* aRecord, const std::string& aText)
{
  // The buffer has the full field length and starts zeroed, so the unused rest is the same for
  // equal texts and records can be compared byte by byte. Copying at most size - 1 bytes keeps a
  // terminating zero; a longer text is cut.
  std::vector<uint8_t> data(size_t(aFields->GetField(aField)->GetLength()), 0);
  std::memcpy(data.data(), aText.data(), std::min(aText.size(), data.size() - 1));
  aFields->SetRecordFieldData(aField, aRecord, data.data());
}

int32_t NrOf(TqvFieldsDescriptor* aFields, const uint8_t* aRecord)
{
  // A NULL number becomes INT32_MIN, a row number that the scripts here do not use. Such a record
  // then shows up in Difference as a row that is missing, not as a row 0.
  uint8_t data[4] = {};
  bool isNull = false;
  aFields->GetRecordFieldData(kFieldNr, aRecord, data, isNull);
  return isNull ? INT32_MIN : qvLoadInt32(data);
}

// The BLOB number a record's BLOB field holds; 0 for NULL.
TqvBlobNr BlobOf(TqvFieldsDescriptor* aFields, const uint8_t* aRecord)
{
  // RecordOf sets this field only for rows with a BLOB, so 0 serves callers as the test for "has
  // no BLOB".
  uint8_t data[8] = {};
  bool isNull = false;
  aFields->GetRecordFieldData(kFieldAnlage, aRecord, data, isNull);
  return isNull ? 0 : TqvBlobNr(qvLoadInt64(data));
}

// Carries the text of a structural fault from any depth of TTableChecker up to Check, which adds
// the table's name. It is not derived from std::exception, so a handler for that type does not
// catch it.
struct TBroken {
  std::string Text;
};
// Never returns, so the checks after a call may rely on the tested condition, for example on a
// pointer not being null.
[[noreturn]] void Broken(const std::string& aText)
{
  throw TBroken{aText};
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables and operations

const std::vector<TTableSpec>& Tables()
{
  // The position in this list is the table number in operations, models and states, and
  // FixedTransactions names the three positions K, N and G. Reordering the entries would send its
  // scripts to other tables.
  static const std::vector<TTableSpec> tables{
      {"kunden.qv1", false, false, u"", 90, 30, 0, u"qv1xSimple"},
      {"notizen.qv1", true, true, u"", 60, 600, 1, u"ft4jGfqqqii"},
      {"geheim.qv1", false, false, u"Geheim", 90, 30, 0, u"ft4jGfqqqii"},
  };
  return tables;
}

const std::vector<std::u16string>& StreamNames()
{
  // Read asks for exactly these names. A stream written under another name would be left out of
  // the comparison, so a new name in a script has to be added here too.
  static const std::vector<std::u16string> names{u"Notiz", u"Anhang", u"Schluessel"};
  return names;
}

TModel InitialModel()
{
  return TModel(Tables().size());
}

// The operations are built by position, so the values here must keep the order of TOp's members.
// The BLOB length comes last, behind the stream name that row operations leave empty.
TOp Insert(int aTable, int32_t aNr, int32_t aCount, uint32_t aSeed, uint32_t aLength, int32_t aStride, uint32_t aBlob)
{
  return {TOpKind::okInsert, aTable, aNr, aCount, aStride, aSeed, aLength, {}, aBlob};
}
TOp Delete(int aTable, int32_t aNr, int32_t aCount, int32_t aStride)
{
  return {TOpKind::okDelete, aTable, aNr, aCount, aStride, 0, 0, {}};
}
TOp Modify(int aTable, int32_t aNr, int32_t aCount, uint32_t aSeed, uint32_t aLength, int32_t aStride, uint32_t aBlob)
{
  return {TOpKind::okModify, aTable, aNr, aCount, aStride, aSeed, aLength, {}, aBlob};
}
TOp WriteStream(int aTable, std::u16string aName, uint32_t aSeed, uint32_t aLength)
{
  // The row number, count and stride are fillers; for streams only table, name, seed and length
  // are used.
  return {TOpKind::okWriteStream, aTable, 0, 1, 1, aSeed, aLength, std::move(aName)};
}
TOp DeleteStream(int aTable, std::u16string aName)
{
  return {TOpKind::okDeleteStream, aTable, 0, 1, 1, 0, 0, std::move(aName)};
}
TOp Begin()
{
  return {TOpKind::okBegin};
}
TOp CommitLevel()
{
  return {TOpKind::okCommitLevel};
}
TOp RollbackLevel()
{
  return {TOpKind::okRollbackLevel};
}

// Spreads the lengths of one operation's rows over 0 to TextUnits. With TextUnits 30 and Length 0,
// rows 0, 1 and 2 get 0, 53 % 31 = 22 and 106 % 31 = 13. The model and Execute both call this, so
// a change here reaches both sides alike.
uint32_t RowTextLength(const TTableSpec& aSpec, const TOp& aOp, int32_t aIndex)
{
  return (aOp.Length + 53 * uint32_t(aIndex)) % uint32_t(aSpec.TextUnits + 1);
}

// aIndex counts from 0 within the operation and is not the row number. With Blob 7, row 0 gets 7
// bytes, rows 1 to 3 none and row 4 (7 + 16396) % 12000 = 4403. A remainder of 0 also means that
// the row has no BLOB.
uint32_t RowBlobLength(const TOp& aOp, int32_t aIndex)
{
  // Every fourth row, lengths from a few bytes (a small BLOB in its root)
  // to a few blocks.
  return aOp.Blob == 0 || aIndex % 4 != 0 ? 0 : (aOp.Blob + 4099 * uint32_t(aIndex)) % 12000;
}

// Leaves aModel untouched and works on a copy, so the content before and after a transaction can
// both be kept, as is needed when a commit may or may not have taken effect.
TModel Apply(const TModel& aModel, const TTransaction& aTransaction)
{
  TModelLevels levels(aModel);
  for (const TOp& op : aTransaction)
    levels.Step(op);
  return levels.Finish();
}

// The list is meant to be run in order from InitialModel, since later scripts name rows that
// earlier ones left behind. With aShort only the first three are returned, and the content after
// them is the same as in the full list.
std::vector<TTransaction> FixedTransactions(bool aShort)
{
  constexpr int K = 0;  // kunden: static
  constexpr int N = 1;  // notizen: variable, compressed
  constexpr int G = 2;  // geheim: static, encrypted
  // The rolled-back parts matter to later scripts. The second script inserts rows 31 to 80 of G in
  // a level it rolls back, so the third can insert 31 to 50 without a duplicate. Rows 41 to 70 of
  // N come from a committed level and are there for the fourth to delete.
  std::vector<TTransaction> transactions{
      // Every table, a long stream: leaves of "ByName" split.
      {Insert(K, 1, 120, 1, 0, 1, 7), Insert(N, 1, 40, 1, 50, 1, 5), Insert(G, 1, 30, 1, 0, 1, 300),
       WriteStream(K, u"Notiz", 1, 3000), WriteStream(G, u"Anhang", 2, 100000)},
      // Keys move; a level committed, one rolled back; texts grow and move.
      {Modify(K, 1, 40, 500, 0, 3, 2000), Begin(), Insert(N, 41, 30, 100, 10, 1, 20000), Delete(K, 2, 20, 3),
       CommitLevel(), Begin(), Insert(G, 31, 50, 200, 0, 1, 9), Delete(N, 1, 10, 2), RollbackLevel(),
       Modify(N, 2, 15, 300, 400, 2, 30000), WriteStream(G, u"Schluessel", 3, 500)},
      // Leaves merge; levels two deep, the inner committed into the outer
      // that is rolled back; texts shrink.
      {Delete(K, 60, 60), Begin(), Begin(), Insert(K, 200, 10, 700, 0, 1, 5000), CommitLevel(), Delete(K, 1, 5, 3),
       RollbackLevel(), Modify(N, 41, 10, 900, 5), Insert(G, 31, 20, 800, 0, 1, 12000)},
  };
  if (aShort)
    return transactions;
  // Freed blocks: a stream rewritten shorter, one deleted (a free-block map
  // block), heap blocks emptied.
  transactions.push_back({WriteStream(K, u"Notiz", 4, 200), DeleteStream(G, u"Anhang"), Delete(N, 41, 30),
                          Delete(G, 1, 30)});
  // Growth again from the free blocks; a compressed table and an
  // encrypted one in one level.
  transactions.push_back({Insert(K, 300, 150, 1000, 0, 1, 3), Begin(), Insert(N, 100, 60, 1100, 300, 1, 1500),
                          Modify(G, 31, 20, 1200, 0, 1, 25000), CommitLevel(), WriteStream(N, u"Notiz", 5, 20000)});
  // Auto-increment values of a rolled-back level are handed out again.
  transactions.push_back({Begin(), Insert(G, 500, 5, 1300, 0, 1, 100), RollbackLevel(), Insert(G, 600, 5, 1400),
                          Begin(), Modify(K, 300, 50, 1500, 0, 2, 33000), CommitLevel(), DeleteStream(K, u"Notiz")});
  return transactions;
}

// aModel must be the content right before this transaction, because rows, streams and even the
// kind of a step are picked from it. With another model the same seed and number give another
// script.
TTransaction RandomTransaction(uint64_t aSeed, uint32_t aNumber, const TModel& aModel)
{
  // Mixes the number into the seed, so the transactions of one seed start from different generator
  // states and each can be made without drawing those before it.
  TRandom random(aSeed * 0x100000001B3ull + aNumber);
  TModelLevels levels(aModel);
  TTransaction transaction;
  // Plays each operation on the model at once, so that the next choice sees its effect. A choice
  // that does not fit the content throws here, before the script ever reaches a database.
  auto add = [&](TOp aOp) {
    levels.Step(aOp);
    transaction.push_back(std::move(aOp));
  };
  // One to eight steps are drawn. The script can be shorter, even empty, when steps are skipped
  // for a full table, and longer by the operations that close open levels at the end.
  const uint32_t steps = 1 + random.Below(8);
  for (uint32_t s = 0; s < steps; ++s) {
    const int table = int(random.Below(uint32_t(Tables().size())));
    const TTableModel& model = levels.Current()[size_t(table)];
    // One draw picks the kind, and a kind that is not possible falls through to the next test. A
    // 12 with no open level becomes an insert; a 5 at depth 2 ends a level, as no third may begin.
    // A table with fewer than five rows gets an insert even for a 90, so the branches behind it
    // find rows to pick from.
    const uint32_t kind = random.Below(100);
    if (kind < 10 && levels.Depth() < 2) {
      add(Begin());
    } else if (kind < 18 && levels.Depth() > 0) {
      add(random.Below(3) == 0 ? RollbackLevel() : CommitLevel());
    } else if (kind < 48 || model.Rows.size() < 5) {
      // Keeps tables small: a step on a table with more than 400 rows does nothing. As one insert
      // adds at most 30 rows, inserts cannot take a table beyond 430.
      if (model.Rows.size() > 400)
        continue;
      // Starts above the highest row number, so no number is inserted twice, and leaves a gap of 0
      // to 3 numbers. An empty table starts at 1 to 4.
      const int32_t first = (model.Rows.empty() ? 0 : model.Rows.rbegin()->first) + 1 + int32_t(random.Below(4));
      const uint32_t blob = random.Below(2) == 0 ? 0 : random.Below(12000);
      add(Insert(table, first, 1 + int32_t(random.Below(30)), random.Below(100000), random.Below(700), 1, blob));
    } else if (kind < 80) {
      // A run of existing rows from a random one on.
      auto at = std::next(model.Rows.begin(), ptrdiff_t(random.Below(uint32_t(model.Rows.size()))));
      // Counts rows whose numbers follow each other without a gap, at most 25, because the
      // operation uses stride 1 and must meet an existing row at each number. With rows 5, 6, 7
      // and 9 and a start at 5 the count is 3.
      const int32_t limit = int32_t(1 + random.Below(25));
      int32_t count = 1;
      for (auto next = std::next(at); next != model.Rows.end() && next->first == at->first + count && count < limit;
           ++next)
        ++count;
      if (kind < 65)
        add(Delete(table, at->first, count));
      else {
        const uint32_t blob = random.Below(3) == 0 ? 0 : random.Below(12000);
        add(Modify(table, at->first, count, random.Below(100000), random.Below(700), 1, blob));
      }
    } else if (kind < 92 || model.Streams.empty()) {
      // Writes one of the fixed names, whether it exists or not; an existing stream is replaced.
      // This branch also takes the delete's share while the table has no stream.
      const std::u16string& name = StreamNames()[random.Below(uint32_t(StreamNames().size()))];
      const uint32_t length = random.Below(3) == 0 ? random.Below(60000) : random.Below(3000);
      add(WriteStream(table, name, random.Below(100000), length));
    } else {
      const uint32_t which = random.Below(uint32_t(model.Streams.size()));
      add(DeleteStream(table, std::next(model.Streams.begin(), ptrdiff_t(which))->first));
    }
  }
  // Closes what is still open, innermost first, since both Finish and Run refuse a transaction
  // with an open level.
  while (levels.Depth() > 0)
    add(random.Below(2) == 0 ? CommitLevel() : RollbackLevel());
  return transaction;
}

// Each transaction is drawn from the content after the one before it, so the model has to be
// carried along from the first. The expected content after aCount transactions can thus be worked
// out again from seed and count alone.
TModel RandomModel(uint64_t aSeed, uint32_t aCount)
{
  TModel model = InitialModel();
  for (uint32_t n = 1; n <= aCount; ++n)
    model = Apply(model, RandomTransaction(aSeed, n, model));
  return model;
}

std::string Describe(const TModel& aModel)
{
  // After the first fixed transaction the text begins "kunden.qv1: 120 rows, auto 120, 1 streams |
  // notizen.qv1: 40 rows".
  std::string text;
  for (size_t t = 0; t < aModel.size(); ++t) {
    const TTableModel& table = aModel[t];
    text += (t ? " | " : "") + Tables()[t].Name + ": " + std::to_string(table.Rows.size()) + " rows, auto " +
            std::to_string(table.AutoInc) + ", " + std::to_string(table.Streams.size()) + " streams";
  }
  return text;
}

// Builds the whole record from a model row. Execute stores the result and Difference compares
// stored bytes with it, so each field must depend only on the arguments. InitRecord comes first
// because fields not set afterwards keep what it wrote.
std::vector<uint8_t> RecordOf(TqvFieldsDescriptor* aFields, const TTableSpec& aSpec, int32_t aNr, const TRow& aRow,
                              TqvBlobNr aBlob)
{
  std::vector<uint8_t> record(size_t(aFields->GetRecordLength()));
  aFields->InitRecord(record.data());
  uint8_t number[4];
  qvStoreInt32(number, aNr);
  aFields->SetRecordFieldData(kFieldNr, record.data(), number);
  qvStoreUInt32(number, aRow.Nummer);
  aFields->SetRecordFieldData(kFieldNummer, record.data(), number);
  SetString(aFields, kFieldName, record.data(), NameOf(aSpec, aRow.Seed));
  SetString(aFields, kFieldText, record.data(), TextOf(aRow.Seed, aRow.TextLength));
  // The engine chooses the BLOB number and the model does not know it, so the caller passes it in.
  // Without a BLOB the field stays as InitRecord left it and aBlob is ignored.
  if (aRow.BlobLength > 0) {
    uint8_t blob[8];
    qvStoreInt64(blob, int64_t(aBlob));
    aFields->SetRecordFieldData(kFieldAnlage, record.data(), blob);
  }
  return record;
}

std::string BlobBytes(const TRow& aRow)
{
  // Derives another seed from the row's, so a BLOB does not have the bytes of a stream written
  // with the same seed: row seed 1 reads as stream seed 10.
  return StreamBytes({aRow.Seed * 7 + 3, aRow.BlobLength});
}

std::string StreamBytes(const TStreamContent& aContent)
{
  // Each byte keeps the low eight bits of the sum. The term i * 7 alone would repeat every 256
  // bytes; i / 251 shifts it, so with seed 1 byte 0 is 31 but byte 256 is 32. Data put at a wrong
  // offset therefore shows up in the comparison.
  std::string bytes(aContent.Length, '\0');
  for (uint32_t i = 0; i < aContent.Length; ++i)
    bytes[i] = char(aContent.Seed * 31 + i * 7 + i / 251);
  return bytes;
}

// ---------------------------------------------------------------------------
// Database

void TTable::Close()
{
  // The engines go before the block access they were built on, and the access before its file.
  // Indices also goes before Records and Streams, whose pointers it was given.
  Blobs.reset();
  AutoInc.reset();
  Indices.reset();
  Records.reset();
  Streams.reset();
  Access.reset();
  File.reset();
}

namespace {

// The BLOB descriptor names the table's BLOB engine.
void AddBlobs(TqvServerDataDict& aDict, const TTableSpec& aSpec)
{
  // Only an engine other than kSegmented is named; for that one the descriptor stays as
  // AddBlobDescriptor made it.
  TqvBaseBlobDescriptor* blob = aDict.AddBlobDescriptor();
  if (aSpec.BlobEngine != kSegmented)
    NameBlobEngine(blob, aSpec.BlobEngine);
}

// Describes one table completely. Fields and indices are later addressed by position through the
// kField constants and kIndexByNr, so the order of the AddField calls and of the index list must
// match those constants.
TqvItemPtr<TqvServerDataDict> NewDictionary(const TTableSpec& aSpec)
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  dict->EnsureIndicesDescriptor();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
  fields->AddField(u"Nummer", u"", qvtAutoInc, 0, 0, false);
  fields->AddField(u"Name", u"", qvtNullString, aSpec.NameUnits, 0, false);
  fields->AddField(u"Text", u"", qvtNullString, aSpec.TextUnits, 0, false);
  fields->AddField(u"Anlage", u"", qvtBlob, 0, 0, false);
  if (aSpec.Variable) {
    // Only variable tables get a heap record descriptor. The cast holds because the class asked
    // for in the call is the one cast to.
    auto* record =
        static_cast<TqvHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo));
    record->SetRecordEngine(u"Variable");
    if (aSpec.Compressed)
      record->AddRecordCompressionDescriptor()->SetCompressionEngine(u"Smart");
  }
  dict->AddAutoIncDescriptor();
  AddBlobs(*dict, aSpec);
  dict->GetFilesDescriptor()->GetFile(0)->SetBlockSizeIndex(aSpec.BlockSizeIndex);
  // "ByNr" has to be unique because Find looks up a row by its number alone. "ByName" has to allow
  // duplicates, as NameOf yields only 13 different names per table.
  const std::pair<const char16_t*, std::pair<TqvIndexDuplicates, int32_t>> indices[] = {
      {u"ByNr", {idUnique, kFieldNr}}, {u"ByName", {idAllowDuplicates, kFieldName}},
      {u"ByNummer", {idUnique, kFieldNummer}}};
  for (const auto& [name, index] : indices) {
    TqvIndexDescriptor* descriptor = dict->GetIndicesDescriptor()->AddIndex(name, 0, index.first, u"");
    static_cast<TqvCompKeyDescriptor*>(descriptor->GetKeyDescriptor())->AddKeyField(index.second);
  }
  dict->ValidateAndUpgrade(true);
  return dict;
}

platform::TStringList PasswordsOf(const TTableSpec& aSpec)
{
  platform::TStringList passwords;
  if (!aSpec.Password.empty())
    passwords.Add(aSpec.Password);
  return passwords;
}

// A bound for the owner ids while a file is being opened. The real bound is in the dictionary,
// which can be read only after the file is open; the constructor then replaces this one.
constexpr int32_t kHighestOwnerId = 1000;

}  // namespace

// Makes each table in two transactions: the first commits the file header, the second creates the
// engines' structures and writes the dictionary. The manager is declared outside the loop so that
// it outlives every file that refers to it.
void TWorkloadDatabase::Create(const fs::path& aDir)
{
  fs::create_directories(aDir);
  std::unique_ptr<TqvBufferManager, TqvFreeObject> manager(
      platform::Create<TqvBufferManager>(platform::Utf8ToUtf16(aDir.string())));
  for (const TTableSpec& spec : Tables()) {
    TTable table;
    table.Dict = NewDictionary(spec);
    table.File.reset(TqvBaseFile::CreateFileInfo(true, platform::Utf8ToUtf16((aDir / spec.Name).string()),
                                                 manager.get()));
    // Block size, encryption and owner bound are all set before Open creates the file. The size is
    // taken from the dictionary so that the file and its description agree.
    table.File->SetBlockSizeIndex(table.Dict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex());
    if (!spec.Password.empty())
      table.File->SetEncryptionEngineName(qvBlowfishRC4EngineName);
    table.File->SetSecondEngineName(u"ft4jGfqqqii");
    table.File->SetHighestOwnerId(int32_t(table.Dict->GetCurrentID()));
    table.File->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
    {
      TTransactionPtr transaction = NewTransaction(*manager);
      table.File->InitHeaderAccess(transaction.get(), PasswordsOf(spec), qv2xHeaderSignature);
      transaction->Commit();
    }
    table.Access = std::make_unique<TqvBlockAccess>(table.File.get(), 0, u"workload");
    TTransactionPtr transaction = NewTransaction(*manager);
    table.Streams = TqvBaseStreamEngine::CreateForDictionary(table.Dict.get(), table.Access.get(), transaction.get());
    table.Records =
        TqvBaseRecordEngine::CreateForDictionary(table.Dict.get(), {table.Access.get()}, transaction.get());
    table.Indices = TqvBaseIndicesEngine::CreateForDictionary(table.Dict.get(), false, transaction.get(),
                                                              table.Records.get(), {table.Access.get()},
                                                              table.Streams.get());
    table.AutoInc =
        TqvBaseAutoIncEngine::CreateForDictionary(table.Dict.get(), {table.Access.get()}, transaction.get());
    table.Blobs = TqvBaseBlobEngine::CreateForDictionary(table.Dict.get(), {table.Access.get()}, transaction.get());
    // The constructor learns the fields, indices and engines of a table from this stream, so a
    // table without it could not be opened again.
    table.Dict->WriteToTable(table.Streams.get(), transaction.get(), qvDictStreamVersion);
    transaction->Commit();
    table.Close();
  }
}

// Opens every table of the folder in the order of Tables(). The manager's path is taken from fDir,
// since aDir has already been moved from at that point.
TWorkloadDatabase::TWorkloadDatabase(fs::path aDir, bool aNoCache)
    : fDir(std::move(aDir)),
      fManager(platform::Create<TqvBufferManager>(platform::Utf8ToUtf16(fDir.string())))
{
  // Set before the first table is opened, so that reading headers and dictionaries already runs
  // under these limits.
  if (aNoCache) {
    fManager->SetMaxRam(0);
    fManager->SetTempStoreSize(8);
  }
  for (const TTableSpec& spec : Tables()) {
    TTable& table = fTables.emplace_back();
    table.File.reset(TqvBaseFile::CreateFileInfo(true, platform::Utf8ToUtf16((fDir / spec.Name).string()),
                                                 fManager.get()));
    table.File->SetHighestOwnerId(kHighestOwnerId);
    table.File->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false);
    // The password is handed over with the header; the reads that follow take none.
    platform::TStringList passwords = PasswordsOf(spec);
    fManager->OpenFileHeader(table.File.get(), nullptr, false, &passwords).Release();
    table.Access = std::make_unique<TqvBlockAccess>(table.File.get(), 0, u"workload");
    // The stream engine is needed to read the dictionary, yet the dictionary describes the stream
    // engine. It is therefore created without a descriptor, reads the dictionary and gets it
    // applied afterwards. Only then can the other engines be created from it.
    table.Streams = TqvBaseStreamEngine::CreateForDescriptor(nullptr, table.Access.get(), nullptr);
    table.Dict.reset(qvNewItem<TqvServerDataDict>());
    table.Dict->ReadFromTable(table.Streams.get(), nullptr);
    TqvBaseStreamEngine::ApplyDictionary(table.Streams.get(), table.Dict.get());
    table.File->SetHighestOwnerId(int32_t(table.Dict->GetCurrentID()));
    table.Records = TqvBaseRecordEngine::CreateForDictionary(table.Dict.get(), {table.Access.get()}, nullptr);
    table.Indices = TqvBaseIndicesEngine::CreateForDictionary(table.Dict.get(), false, nullptr, table.Records.get(),
                                                              {table.Access.get()}, table.Streams.get());
    table.AutoInc = TqvBaseAutoIncEngine::CreateForDictionary(table.Dict.get(), {table.Access.get()}, nullptr);
    table.Blobs = TqvBaseBlobEngine::CreateForDictionary(table.Dict.get(), {table.Access.get()}, nullptr);
  }
}

TWorkloadDatabase::~TWorkloadDatabase()
{
  // Files were created with a pointer to the buffer manager, so all tables are closed before the
  // manager goes.
  for (TTable& table : fTables)
    table.Close();
  fTables.clear();
  fManager.reset();
}

bool TWorkloadDatabase::AnyNeedsRecovery() const
{
  for (const TTable& table : fTables)
    if (table.File->GetNeedsRecovery())
      return true;
  return false;
}

std::u16string TWorkloadDatabase::JournalName(uint32_t aJournal) const
{
  // Journals lie next to the tables under their number: journal 7 is "7.q$2" in the folder.
  return platform::Utf8ToUtf16((fDir / (std::to_string(aJournal) + ".q$2")).string());
}

// Has to follow every end of a level, committed or rolled back, as well as the end of the
// transaction. All tables are flushed because a level may have touched several. A new place that
// ends a level needs this call too.
void TWorkloadDatabase::FlushHeaps(TqvBaseTransaction* aTransaction)
{
  for (TTable& table : fTables) {
    table.Records->FlushHeap(aTransaction);
    table.Blobs->FlushHeap(aTransaction);
  }
}

// Looks a row up through the "ByNr" index and gives its RefNr. The record is filled from an empty
// TRow, which is enough because that key is built from the number field alone. A missing row
// throws, since the script then no longer matches the table.
TqvRefNr TWorkloadDatabase::Find(TqvBaseTransaction* aTransaction, size_t aTable, int32_t aNr)
{
  TTable& table = fTables.at(aTable);
  TqvFieldsDescriptor* fields = table.Dict->GetFieldsDescriptor();
  std::vector<uint8_t> record = RecordOf(fields, Tables()[aTable], aNr, TRow{});
  TqvBaseIndexEngine* index = table.Indices->GetIndexEngine(kIndexByNr);
  std::vector<uint8_t> key(size_t(index->GetKeyEngine()->GetKeyLength()));
  if (index->GetKeyEngine()->BuildKey(record.data(), key.data(), 0, true) != 0)
    throw std::logic_error("no key for row " + std::to_string(aNr));
  TqvIndexPathPtr path = index->CreatePath();
  if (!index->SetToKey(aTransaction, key.data(), nullptr, smFirstEqual, path.get(), 0, 0, 0))
    throw std::logic_error(Tables()[aTable].Name + ": row " + std::to_string(aNr) + " not found");
  return path->GetRefNr();
}

// Carries out one operation on the engines just as TModelLevels::Step does on the model; a change
// to one needs the same change in the other. aTransaction must be a TTestTransaction, since nested
// levels are started through that class.
void TWorkloadDatabase::Execute(TqvBaseTransaction* aTransaction, const TOp& aOp)
{
  auto* transaction = static_cast<TTestTransaction*>(aTransaction);
  switch (aOp.Kind) {
    case TOpKind::okBegin:
      transaction->StartLevel();
      return;
    case TOpKind::okCommitLevel:
    case TOpKind::okRollbackLevel:
      // Level 0 is the transaction itself, which Run commits or rolls back. A script that tries to
      // end it is refused, as in the model.
      if (!transaction->GetCurrentLevel() || transaction->GetCurrentLevel()->GetNumber() == 0)
        throw std::logic_error("a level ends that did not begin");
      if (aOp.Kind == TOpKind::okCommitLevel)
        transaction->Commit();
      else
        transaction->Rollback();
      FlushHeaps(aTransaction);
      return;
    default:
      break;
  }
  const TTableSpec& spec = Tables().at(size_t(aOp.Table));
  TTable& table = fTables.at(size_t(aOp.Table));
  TqvFieldsDescriptor* fields = table.Dict->GetFieldsDescriptor();
  switch (aOp.Kind) {
    case TOpKind::okInsert:
      for (int32_t i = 0; i < aOp.Count; ++i) {
        // Takes exactly one auto-increment value per row, in row order, which is what the model
        // counts.
        TRow row{table.AutoInc->GetNextValue(aTransaction), aOp.Seed + uint32_t(i), RowTextLength(spec, aOp, i),
                 RowBlobLength(aOp, i)};
        TqvBlobNr blob = 0;
        // The BLOB is made first because its number is part of the record, and the keys are
        // inserted last because they need the RefNr that AddRecord gives.
        if (row.BlobLength > 0) {
          table.Blobs->CreateBlob(aTransaction, blob);
          const std::string bytes = BlobBytes(row);
          table.Blobs->WriteBlob(aTransaction, 0, bytes.data(), uint32_t(bytes.size()), blob);
        }
        std::vector<uint8_t> record = RecordOf(fields, spec, aOp.Nr + i * aOp.Stride, row, blob);
        TqvRefNr refNr = 0;
        table.Records->AddRecord(aTransaction, refNr, record.data());
        TqvErrorCode code = table.Indices->InsertRecordKeys(aTransaction, record.data(), nullptr, refNr);
        if (code != 0)
          throw EqvBaseIndicesEngineException(code);
      }
      break;
    case TOpKind::okDelete:
      for (int32_t i = 0; i < aOp.Count; ++i) {
        TqvRefNr refNr = Find(aTransaction, size_t(aOp.Table), aOp.Nr + i * aOp.Stride);
        // The record is read before anything is deleted: its keys are computed from the stored
        // bytes, and the BLOB number is taken from the same buffer once the record itself is gone.
        std::vector<uint8_t> record(size_t(table.Records->GetRecordLength()));
        table.Records->ReadRecord(aTransaction, record.data(), refNr);
        TqvErrorCode code = table.Indices->DeleteRecordKeys(aTransaction, record.data(), nullptr, refNr);
        if (code != 0)
          throw EqvBaseIndicesEngineException(code);
        table.Records->DeleteRecord(aTransaction, refNr);
        if (TqvBlobNr blob = BlobOf(fields, record.data()))
          table.Blobs->DeleteBlob(aTransaction, blob);
      }
      break;
    case TOpKind::okModify:
      for (int32_t i = 0; i < aOp.Count; ++i) {
        const int32_t nr = aOp.Nr + i * aOp.Stride;
        TqvRefNr refNr = Find(aTransaction, size_t(aOp.Table), nr);
        std::vector<uint8_t> old(size_t(table.Records->GetRecordLength()));
        table.Records->ReadRecord(aTransaction, old.data(), refNr);
        uint8_t number[4] = {};
        bool isNull = false;
        fields->GetRecordFieldData(kFieldNummer, old.data(), number, isNull);
        // The auto-increment number is carried over from the stored record, because a modify does
        // not draw a new one in the model either.
        TRow row{qvLoadUInt32(number), aOp.Seed + uint32_t(i), RowTextLength(spec, aOp, i), RowBlobLength(aOp, i)};
        // The BLOB is written over and cut shorter in place, made or deleted.
        TqvBlobNr blob = BlobOf(fields, old.data());
        if (blob != 0 && row.BlobLength == 0) {
          table.Blobs->DeleteBlob(aTransaction, blob);
          blob = 0;
        } else if (row.BlobLength > 0) {
          // Stays 0 for a BLOB made just now, so nothing is cut. For an existing one it holds the
          // old length: going from 4403 to 2000 bytes writes 2000 and then truncates, while going
          // from 7 to 2000 only writes.
          uint32_t length = 0;
          if (blob == 0)
            table.Blobs->CreateBlob(aTransaction, blob);
          else if (TqvErrorCode code = table.Blobs->GetBlobLength(aTransaction, length, nullptr, blob); code != 0)
            throw EqvBaseBlobEngineException(code);
          const std::string bytes = BlobBytes(row);
          table.Blobs->WriteBlob(aTransaction, 0, bytes.data(), uint32_t(bytes.size()), blob);
          if (length > row.BlobLength)
            table.Blobs->TruncateBlob(aTransaction, row.BlobLength, blob);
        }
        std::vector<uint8_t> record = RecordOf(fields, spec, nr, row, blob);
        table.Records->ModifyRecord(aTransaction, record.data(), old.data(), refNr);
        // The RefNr is given twice, as old and new, because ModifyRecord keeps the record under
        // its RefNr. Old and new bytes are both needed to find the keys that change.
        TqvErrorCode code =
            table.Indices->ModifyRecordKeys(aTransaction, old.data(), nullptr, record.data(), refNr, refNr);
        if (code != 0)
          throw EqvBaseIndicesEngineException(code);
      }
      break;
    case TOpKind::okWriteStream: {
      const std::string bytes = StreamBytes({aOp.Seed, aOp.Length});
      platform::TMemoryStream stream;
      stream.WriteBuffer(bytes.data(), int32_t(bytes.size()));
      // Writing leaves the position at the end; without the reset there would be nothing left to
      // read from the stream.
      stream.SetPosition(0);
      TqvErrorCode code = table.Streams->WriteStream(aTransaction, aOp.Stream, &stream);
      if (code != 0)
        throw EqvStreamEngineException(code);
      break;
    }
    case TOpKind::okDeleteStream: {
      TqvErrorCode code = table.Streams->DeleteStream(aTransaction, aOp.Stream);
      if (code != 0)
        throw EqvStreamEngineException(code);
      break;
    }
    default:
      break;
  }
}

// Runs one script as one transaction with its own journal. The journal engine is set before the
// first operation. If an operation or the commit throws, all levels still open are rolled back and
// the same exception goes on to the caller, so the object can be read or checked afterwards.
void TWorkloadDatabase::Run(const TTransaction& aTransaction, const TqvJournalEngineClass& aJournalClass,
                            uint32_t aJournal)
{
  TTransactionPtr transaction = NewTransaction(*fManager);
  try {
    transaction->SetJournalEngine(TqvJournalEnginePtr(aJournalClass.Create(JournalName(aJournal))));
    for (const TOp& op : aTransaction)
      Execute(transaction.get(), op);
    if (transaction->GetCurrentLevel()->GetNumber() != 0)
      throw std::logic_error("a transaction leaves a level open");
    transaction->Commit();
    FlushHeaps(transaction.get());
  } catch (...) {
    // As the server does after a failed operation or commit: every level
    // still open is rolled back.
    while (transaction->GetCurrentLevel())
      transaction->Rollback();
    // The heaps have to be flushed after a failure too, since the rollback ended levels just as a
    // commit does.
    FlushHeaps(transaction.get());
    throw;
  }
}

// Collects the content of all tables outside a transaction, for Difference. It records what it
// finds and judges nothing, except that an engine error is thrown.
TState TWorkloadDatabase::Read()
{
  TState state;
  state.Tables.resize(fTables.size());
  for (size_t t = 0; t < fTables.size(); ++t) {
    TTable& table = fTables[t];
    TTableState& result = state.Tables[t];
    TqvFieldsDescriptor* fields = table.Dict->GetFieldsDescriptor();
    std::vector<uint8_t> record(size_t(table.Records->GetRecordLength()));
    TqvRefNr refNr = 0;
    for (;;) {
      // The walk starts from RefNr 0, and the call moves refNr on to the next record. It comes
      // back as 0 after the last one, so an empty table ends the loop at once.
      table.Records->GetNextRecord(nullptr, refNr, record.data(), refNr);
      if (refNr == 0)
        break;
      const int32_t nr = NrOf(fields, record.data());
      // The map keeps the first record of a number; a second one sets a flag, as it would
      // otherwise vanish unnoticed from the comparison.
      if (!result.Records.emplace(nr, record).second)
        result.Twice = true;
      if (TqvBlobNr blob = BlobOf(fields, record.data())) {
        platform::TMemoryStream stream;
        if (TqvErrorCode code = table.Blobs->ReadBlob(nullptr, 0, blob, UINT32_MAX, nullptr, &stream); code != 0)
          throw EqvBaseBlobEngineException(code);
        result.Blobs[nr].assign(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
      }
    }
    // The engine's own count is kept next to the records walked, so that Difference can hold one
    // against the other.
    table.Records->GetRecordCount(nullptr, result.Count);
    result.AutoInc = table.AutoInc->GetValue(nullptr);
    for (const std::u16string& name : StreamNames()) {
      platform::TMemoryStream stream;
      TqvErrorCode code = table.Streams->ReadStream(nullptr, name, &stream);
      // A stream that does not exist is a normal result and leaves no entry. A stream of length 0
      // does get one, so the two can be told apart.
      if (code == qvErrObjNotFound)
        continue;
      if (code != 0)
        throw EqvStreamEngineException(code);
      result.Streams[name].assign(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
    }
  }
  return state;
}

// Names the first difference, or gives an empty string when all content matches. Faults within the
// state itself, such as a double row or a wrong count, are tested before the comparison with the
// model.
std::string TWorkloadDatabase::Difference(const TState& aState, const TModel& aModel)
{
  if (aState.Tables.size() != aModel.size())
    return "the number of tables differs";
  for (size_t t = 0; t < aModel.size(); ++t) {
    const std::string table = Tables()[t].Name + ": ";
    const TTableState& state = aState.Tables[t];
    const TTableModel& model = aModel[t];
    if (state.Twice)
      return table + "a row is stored twice";
    if (state.Count != int32_t(state.Records.size()))
      return table + "the record count " + std::to_string(state.Count) + " differs from the " +
             std::to_string(state.Records.size()) + " records walked";
    if (state.AutoInc != model.AutoInc)
      return table + "auto-increment " + std::to_string(state.AutoInc) + " instead of " +
             std::to_string(model.AutoInc);
    // Equal sizes, together with every model row being found below, also rule out surplus rows in
    // the table.
    if (state.Records.size() != model.Rows.size())
      return table + std::to_string(state.Records.size()) + " rows instead of " + std::to_string(model.Rows.size());
    TqvFieldsDescriptor* fields = fTables[t].Dict->GetFieldsDescriptor();
    for (const auto& [nr, row] : model.Rows) {
      auto found = state.Records.find(nr);
      if (found == state.Records.end())
        return table + "row " + std::to_string(nr) + " is missing";
      // The expected record is built with the BLOB number found in the stored one, as the model
      // has none. Whether that number leads to the right bytes is tested separately through the
      // BLOB content.
      if (found->second != RecordOf(fields, Tables()[t], nr, row, BlobOf(fields, found->second.data())))
        return table + "row " + std::to_string(nr) + " differs";
      auto blob = state.Blobs.find(nr);
      if ((blob != state.Blobs.end()) != (row.BlobLength > 0) ||
          (blob != state.Blobs.end() && blob->second != BlobBytes(row)))
        return table + "the BLOB of row " + std::to_string(nr) + " differs";
    }
    for (const std::u16string& name : StreamNames()) {
      auto stored = state.Streams.find(name);
      auto expected = model.Streams.find(name);
      // Also guards the next test: past this point a stored stream has a matching entry in the
      // model, so the iterator may be dereferenced.
      if ((stored == state.Streams.end()) != (expected == model.Streams.end()))
        return table + "stream " + Utf8(name) + (stored == state.Streams.end() ? " is missing" : " is left over");
      if (stored != state.Streams.end() && stored->second != StreamBytes(expected->second))
        return table + "stream " + Utf8(name) + " differs";
    }
  }
  return {};
}

std::string TWorkloadDatabase::Difference(const TModel& aModel)
{
  return Difference(Read(), aModel);
}

// ---------------------------------------------------------------------------
// Structural check

namespace {

// Checks one table's blocks: every block but block 0 belongs to exactly one
// owner (the free list, an engine's chain, map or tree).
class TTableChecker {
 public:
  // Serves for one run on one table. aIndexNodes may be null; otherwise it gets the node count of
  // each index, in index order.
  TTableChecker(TTable& aTable, const TTableSpec& aSpec, std::vector<int32_t>* aIndexNodes)
      : fTable(aTable), fSpec(aSpec), fIndexNodes(aIndexNodes), fAccess(*aTable.Access)
  {
  }

  // Each part claims the blocks it reaches. CheckBlobs has to come last, because it takes
  // unclaimed blocks by their owner id. Whatever is unclaimed after that has been lost by the
  // file.
  void Run()
  {
    {
      // The header is copied and its access ends with this scope, so it is not held while the
      // other blocks are read.
      auto header = fAccess.GetHeaderAccess(nullptr, false);
      fHeader.assign(header->GetHeaderData(), header->GetHeaderData() + fAccess.GetUsableBlockSize());
      fOwners.assign(header->GetBlockCount(), nullptr);
    }
    fUsable = fAccess.GetUsableBlockSize();
    CheckFreeBlocks();
    if (fSpec.Variable)
      CheckVariableRecords();
    else
      CheckStaticRecords();
    CheckIndices();
    CheckStreams();
    CheckBlobs();
    for (uint32_t b = 1; b < fOwners.size(); ++b)
      if (!fOwners[b])
        Broken("block " + std::to_string(b) + " belongs to nothing");
  }

 private:
  using TBlock = std::vector<uint8_t>;

  // Marks a block as aOwner's.
  void Claim(uint32_t aBlock, const char* aOwner)
  {
    // Also ends damaged chains: one that loops comes back to a block already claimed and is
    // reported instead of running on. aOwner is kept as a pointer, so it must be a string literal
    // or live as long as the checker.
    if (aBlock == 0 || aBlock >= fOwners.size())
      Broken(std::string(aOwner) + " names block " + std::to_string(aBlock) + " outside the file");
    if (fOwners[aBlock])
      Broken("block " + std::to_string(aBlock) + " belongs to " + fOwners[aBlock] + " and to " + aOwner);
    fOwners[aBlock] = aOwner;
  }

  // A block's bytes up to and including the owner id.
  TBlock Read(uint32_t aBlock, const char* aSignature)
  {
    // Copies the block so that it is pinned only during this call. The four bytes behind the
    // usable area hold the owner id and are needed by OwnerOf. A null signature skips the test of
    // the block's kind.
    TqvPinnedBlock pinned = fAccess.GetBlock(nullptr, aBlock, false, 0);
    TBlock data(pinned.Data(), pinned.Data() + fUsable + 4);
    if (aSignature && std::memcmp(data.data(), aSignature, 4) != 0)
      Broken("block " + std::to_string(aBlock) + " is not a \"" + aSignature + "\" block");
    return data;
  }

  int32_t OwnerOf(const TBlock& aBlock) const { return qvLoadInt32(aBlock.data() + fUsable); }

  void CheckFreeBlock(uint32_t aBlock)
  {
    Claim(aBlock, "the free blocks");
    TBlock data = Read(aBlock, "DEAD");
    if (OwnerOf(data) != 0)
      Broken("free block " + std::to_string(aBlock) + " has owner " + std::to_string(OwnerOf(data)));
  }

  // The header's free-block array and the free-block map blocks.
  void CheckFreeBlocks()
  {
    // The header has the count at byte 28 and up to 20 block numbers from byte 104 on. The count
    // is tested before it is used as a bound for reading.
    const uint32_t count = qvLoadUInt32(fHeader.data() + 28);
    if (count > 20)
      Broken("free-block array of " + std::to_string(count));
    for (uint32_t i = 0; i < count; ++i)
      CheckFreeBlock(qvLoadUInt32(fHeader.data() + 104 + 4 * i));
    // The chain of map blocks starts at header byte 24 and ends with -1, not 0. Each map block
    // needs at least one entry; with 4064 usable bytes its capacity would have to be (4064 - 28) /
    // 4 = 1009.
    for (int32_t map = qvLoadInt32(fHeader.data() + 24); map != -1;) {
      Claim(uint32_t(map), "the free-block map");
      TBlock data = Read(uint32_t(map), "FBMH");
      const uint32_t capacity = qvLoadUInt32(data.data() + 20);
      const uint32_t stored = qvLoadUInt32(data.data() + 24);
      if (capacity != uint32_t(fUsable - 28) / 4 || stored > capacity || stored == 0 ||
          OwnerOf(data) != qvFreeBlockMapOwnerId)
        Broken("free-block map block " + std::to_string(map) + " is damaged");
      for (uint32_t i = 0; i < stored; ++i)
        CheckFreeBlock(qvLoadUInt32(data.data() + 28 + 4 * i));
      map = qvLoadInt32(data.data() + 16);
    }
  }

  // Data blocks in both directions, the used-slot bitmaps, each block's
  // chain of free slots, the list of blocks with a free slot, the counts.
  void CheckStaticRecords()
  {
    auto& engine = static_cast<TqvStaticRecordEngine&>(*fTable.Records);
    const TqvStaticRecordGeometry& geometry = engine.GetGeometry();
    // The section holds the record count at 0, the first and last block at 4 and 8, the number of
    // free slots at 12 and the first block with room at 16.
    const uint8_t* section = fHeader.data() + engine.GetSectionOffset();
    int64_t records = 0;
    int64_t freeSlots = 0;
    std::vector<uint32_t> withRoom;
    uint32_t prior = 0;
    for (uint32_t block = qvLoadUInt32(section + 4); block != 0;) {
      Claim(block, "the record chain");
      TBlock data = Read(block, "QVDH");
      if (qvLoadUInt32(data.data() + 20) != prior)
        Broken("record block " + std::to_string(block) + " links the wrong prior block");
      // Slots count from 1, hence the extra element. Slot 1 is bit 0 of byte 32, slot 10 is bit 1
      // of byte 33.
      std::vector<bool> used(geometry.RecordsPerBlock + 1, false);
      uint32_t inUse = 0;
      for (uint32_t slot = 1; slot <= geometry.RecordsPerBlock; ++slot) {
        used[slot] = (data[32 + (slot - 1) / 8] >> ((slot - 1) % 8) & 1) != 0;
        inUse += used[slot];
      }
      if (qvLoadUInt16(data.data() + 30) != inUse)
        Broken("record block " + std::to_string(block) + " counts " +
               std::to_string(qvLoadUInt16(data.data() + 30)) + " records, its bitmap " + std::to_string(inUse));
      uint32_t free = 0;
      // The free slots form a chain that starts at byte 28, each free slot naming the next one in
      // its first two bytes. A visited slot is marked as used, so a loop or a slot that also holds
      // a record is caught.
      for (uint32_t slot = qvLoadUInt16(data.data() + 28); slot != 0; ++free) {
        if (slot > geometry.RecordsPerBlock || used[slot] || free > geometry.RecordsPerBlock)
          Broken("the free slots of record block " + std::to_string(block) + " are damaged");
        used[slot] = true;
        slot = qvLoadUInt16(data.data() + geometry.SlotAreaOffset + (slot - 1) * geometry.SlotSize);
      }
      // Every slot must be either in use or in the chain. With 30 slots and 25 records the chain
      // has to have 5.
      if (inUse + free != geometry.RecordsPerBlock)
        Broken("record block " + std::to_string(block) + " loses slots");
      if (free > 0)
        withRoom.push_back(block);
      records += inUse;
      freeSlots += free;
      prior = block;
      block = qvLoadUInt32(data.data() + 16);
    }
    if (qvLoadUInt32(section + 8) != prior)
      Broken("the last record block is " + std::to_string(prior) + ", the header says " +
             std::to_string(qvLoadUInt32(section + 8)));
    if (qvLoadInt32(section) != records || qvLoadInt32(section + 12) != freeSlots)
      Broken("the header counts " + std::to_string(qvLoadInt32(section)) + " records and " +
             std::to_string(qvLoadInt32(section + 12)) + " free slots, the blocks " + std::to_string(records) +
             " and " + std::to_string(freeSlots));
    std::vector<uint32_t> listed;
    for (uint32_t block = qvLoadUInt32(section + 16); block != 0;) {
      // These blocks are already claimed by the record chain, so Claim cannot stop a loop here;
      // the length of the list does.
      if (listed.size() > withRoom.size())
        Broken("the list of record blocks with room loops");
      listed.push_back(block);
      block = qvLoadUInt32(Read(block, "QVDH").data() + 24);
    }
    // The order of this list is free, so both sides are sorted before they are compared.
    std::sort(listed.begin(), listed.end());
    std::sort(withRoom.begin(), withRoom.end());
    if (listed != withRoom)
      Broken("the list of record blocks with room differs from the blocks with a free slot");
  }

  // The heap chain, each block's segments, forwarding segments and moved
  // bodies, the heap map against the blocks' free space, the counts.
  void CheckVariableRecords()
  {
    auto& engine = static_cast<TqvVariableRecordEngine&>(*fTable.Records);
    TqvBaseBlockHeapEngine* blockHeap = engine.GetHeapEngine()->GetBlockHeap();
    // The section holds the record count at 0, the first and last heap block at 4 and 8, and the
    // first heap map block at 12.
    const uint8_t* section = fHeader.data() + engine.GetSectionOffset();
    std::map<uint32_t, uint16_t> roomy;  // blocks the map must list
    std::set<TqvRefNr> bodies;           // moved bodies
    std::vector<TqvRefNr> forwards;      // what forwarding segments name
    int64_t records = 0;
    uint32_t prior = 0;
    for (uint32_t block = qvLoadUInt32(section + 4); block != 0;) {
      Claim(block, "the heap chain");
      TBlock data = Read(block, "QVHD");
      if (qvLoadUInt32(data.data() + 20) != prior)
        Broken("heap block " + std::to_string(block) + " links the wrong prior block");
      std::vector<std::pair<size_t, size_t>> ranges;
      uint32_t live = 0;
      uint32_t segment = 0;
      uint16_t length = 0;
      while (const uint8_t* at = blockHeap->NextSegment(data.data(), segment, length)) {
        const size_t offset = size_t(at - data.data());
        // Segments must lie between byte 28 and the usable end and must not be empty. The counter
        // goes up within the condition, as the last test, and so counts only segments that passed
        // the others.
        if (offset < 28 || offset + length > size_t(fUsable) || length == 0 || ++live > 0xFFFF)
          Broken("segment " + std::to_string(segment) + " of heap block " + std::to_string(block) +
                 " lies outside its area");
        ranges.emplace_back(offset, offset + length);
        const uint8_t flags = at[0];
        // A forwarding segment is a flag byte, the segment number at 1 and the block number at 5,
        // nine bytes in all.
        if ((flags & 4) != 0) {
          if (length != 9)
            Broken("a forwarding segment of " + std::to_string(length) + " bytes");
          forwards.push_back(qvMakeRefNr(qvLoadUInt32(at + 5), qvLoadUInt32(at + 1)));
        }
        // A record that has moved consists of two segments, the forwarding one and its body. Only
        // the first is counted, so the total matches the number of records in the header.
        if ((flags & 1) != 0)
          bodies.insert(qvMakeRefNr(block, segment));
        else
          ++records;
      }
      // Sorted by their start, it is enough to compare each range with the one before it.
      std::sort(ranges.begin(), ranges.end());
      for (size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first < ranges[i - 1].second)
          Broken("segments of heap block " + std::to_string(block) + " overlap");
      // A heap block without segments may not stay in the chain; it should have been freed.
      if (live == 0 || qvLoadUInt16(data.data() + 24) != live)
        Broken("heap block " + std::to_string(block) + " counts " + std::to_string(qvLoadUInt16(data.data() + 24)) +
               " segments, holds " + std::to_string(live));
      const uint16_t free = blockHeap->GetFreeSpace(data.data());
      if (free >= TqvCachedHeapEngine::kListingThreshold)
        roomy[block] = free;
      prior = block;
      block = qvLoadUInt32(data.data() + 16);
    }
    if (qvLoadUInt32(section + 8) != prior)
      Broken("the last heap block is " + std::to_string(prior) + ", the header says " +
             std::to_string(qvLoadUInt32(section + 8)));
    if (qvLoadInt32(section) != records)
      Broken("the header counts " + std::to_string(qvLoadInt32(section)) + " records, the heap holds " +
             std::to_string(records));
    // Each moved body must be named by exactly one forwarding segment. Duplicates are looked for
    // first, then the sorted list must equal the set of bodies.
    std::sort(forwards.begin(), forwards.end());
    if (std::adjacent_find(forwards.begin(), forwards.end()) != forwards.end() ||
        !std::equal(forwards.begin(), forwards.end(), bodies.begin(), bodies.end()))
      Broken("forwarding segments and moved bodies do not pair");
    std::map<uint32_t, uint16_t> listed;
    // An entry takes six bytes from byte 22 on: the block number in four and its free space in
    // two.
    const uint32_t capacity = uint32_t(fUsable - 22) / 6;
    for (uint32_t map = qvLoadUInt32(section + 12); map != 0;) {
      Claim(map, "the heap map");
      TBlock data = Read(map, "QVHM");
      const uint32_t entries = qvLoadUInt16(data.data() + 20);
      if (entries > capacity)
        Broken("heap map block " + std::to_string(map) + " holds " + std::to_string(entries) + " entries");
      for (uint32_t i = 0; i < entries; ++i)
        if (!listed.emplace(qvLoadUInt32(data.data() + 22 + 6 * i), qvLoadUInt16(data.data() + 26 + 6 * i)).second)
          Broken("the heap map lists a block twice");
      map = qvLoadUInt32(data.data() + 16);
    }
    // Compares block numbers and free bytes alike, so an entry with an outdated size is a fault
    // too. Blocks below the listing threshold must not be listed.
    if (listed != roomy)
      Broken("the heap map lists " + std::to_string(listed.size()) + " blocks, " + std::to_string(roomy.size()) +
             " heap blocks have room (or their free space differs)");
  }

  // Every index: the indices header block, the tree's invariants, no
  // rebuild mark, and exactly one entry per record with the record's key.
  void CheckIndices()
  {
    TqvBaseIndicesEngine& indices = *fTable.Indices;
    auto& simple = static_cast<TqvSimpleIndicesEngine&>(indices);
    // The value -1 means that there is no indices header block; otherwise it belongs to the
    // indices and is claimed.
    const int32_t headerBlock = qvLoadInt32(fHeader.data() + simple.GetSectionOffset(0));
    if (headerBlock != -1) {
      Claim(uint32_t(headerBlock), "the indices header");
      TBlock data = Read(uint32_t(headerBlock), "QVIH");
      if (data[qvIndicesHeaderTypeAt] != 0)
        Broken("the indices header block is a node");
    }
    // The records and their RefNrs.
    std::vector<std::pair<TqvRefNr, std::vector<uint8_t>>> records;
    std::vector<uint8_t> record(size_t(fTable.Records->GetRecordLength()));
    for (TqvRefNr refNr = 0;;) {
      fTable.Records->GetNextRecord(nullptr, refNr, record.data(), refNr);
      if (refNr == 0)
        break;
      records.emplace_back(refNr, record);
    }
    for (int32_t i = 0; i < indices.GetIndexEngineCount(); ++i) {
      auto* index = platform::As<TqvStaticKeyBstarTreeIndexEngine>(indices.GetIndexEngine(i));
      if (!index)
        Broken("index " + std::to_string(i) + " is no B*-tree");
      const std::string name = "index " + std::to_string(i);
      if (index->GetHeaderAccess(nullptr, 0, 0, false, false)->GetRebuildNeeded())
        Broken(name + " is marked for rebuilding");
      // CheckBstarTree tests the tree itself and reports its blocks and entries. What is left to
      // do here is to claim the blocks and to compare the entries with the records.
      TBstarTreeReport report = CheckBstarTree(*index, nullptr);
      if (!report.Error.empty())
        Broken(name + ": " + report.Error);
      for (uint32_t block : report.Blocks)
        Claim(block, "an index");
      if (fIndexNodes)
        fIndexNodes->push_back(report.Nodes);
      TqvBaseKeyEngine* keys = index->GetKeyEngine();
      std::vector<std::pair<std::vector<uint8_t>, TqvRefNr>> expected;
      std::vector<uint8_t> key(size_t(keys->GetKeyLength()));
      for (const auto& [refNr, data] : records) {
        // A record for which BuildKey gives no key is not expected in the index.
        if (keys->BuildKey(data.data(), key.data(), refNr, true) == 0)
          expected.emplace_back(key, refNr);
      }
      std::vector<std::pair<std::vector<uint8_t>, TqvRefNr>> entries;
      for (const TBstarEntry& entry : report.Entries)
        entries.emplace_back(entry.Key, entry.RefNr);
      // The tree lists entries in key order, the records come in storage order. Sorting both by
      // key bytes and RefNr makes the comparison exact, so a missing, surplus or doubled entry is
      // found.
      std::sort(expected.begin(), expected.end());
      std::sort(entries.begin(), entries.end());
      if (entries != expected)
        Broken(name + " holds " + std::to_string(entries.size()) + " entries that differ from the keys of the " +
               std::to_string(expected.size()) + " records");
    }
  }

  // The BLOB storage of the records' BLOBs (CheckBlobStorage); the blocks
  // the BLOB engine owns (its own and those of its heap) are its part of
  // the file.
  void CheckBlobs()
  {
    TqvBaseBlobEngine& blobs = *fTable.Blobs;
    TqvFieldsDescriptor& fields = *fTable.Dict->GetFieldsDescriptor();
    const std::string fault = CheckBlobStorage(blobs, nullptr, RecordBlobNumbers(*fTable.Records, fields, nullptr));
    if (!fault.empty())
      Broken("BLOBs: " + fault);
    // The segmented engine keeps its data in a heap with an owner id of its own, so both ids count
    // as BLOB storage.
    std::set<int32_t> owners{blobs.GetEngineId()};
    if (auto* segmented = platform::As<TqvSegmentedBlobEngine>(&blobs))
      owners.insert(segmented->GetHeapEngine()->GetEngineId());
    // Blocks claimed by other parts are left alone; only those still without an owner are read and
    // taken.
    for (uint32_t b = 1; b < fOwners.size(); ++b)
      if (!fOwners[b] && owners.count(OwnerOf(Read(b, nullptr))))
        fOwners[b] = "the BLOBs";
  }

  // A stream chain: blocks of the kind, linked to the end, the first one
  // named in each, the length filling them.
  void CheckChain(uint32_t aFirst, const char* aKind)
  {
    uint32_t blocks = 0;
    uint32_t length = 0;
    for (int32_t block = int32_t(aFirst); block != -1; ++blocks) {
      Claim(uint32_t(block), "a stream");
      TBlock data = Read(uint32_t(block), "QVSH");
      if (std::memcmp(data.data() + 20, aKind, 4) != 0 || qvLoadUInt32(data.data() + 28) != aFirst)
        Broken("stream block " + std::to_string(block) + " is not of its chain");
      if (blocks == 0)
        length = qvLoadUInt32(data.data() + 24);
      block = qvLoadInt32(data.data() + 16);
    }
    const uint32_t room = uint32_t(fUsable - 32);
    // The content starts at byte 32 of each block. With 4064 usable bytes a block has room for
    // 4032, so 3000 bytes need 1 block and 100000 need 25. An empty stream still has one block.
    if (blocks != std::max<uint32_t>(1, (length + room - 1) / room))
      Broken("a stream of " + std::to_string(length) + " bytes in " + std::to_string(blocks) + " blocks");
  }

  // "DICT", the directory and every named stream's chain.
  void CheckStreams()
  {
    auto& streams = static_cast<TqvSimpleStreamEngine&>(*fTable.Streams);
    const uint8_t* section = fHeader.data() + streams.GetSectionOffset();
    if (qvLoadUInt32(section) == 0)
      Broken("no dictionary stream");
    CheckChain(qvLoadUInt32(section), "DICT");
    // No directory means that the table has no named streams, which is allowed; the dictionary
    // stream tested above is not optional.
    const uint32_t directory = qvLoadUInt32(section + 4);
    if (directory == 0)
      return;
    CheckChain(directory, "SMAP");
    platform::TMemoryStream stream;
    streams.ReadChain(nullptr, directory, &stream);
    const uint8_t* data = stream.Memory();
    const size_t size = size_t(stream.Size());
    if (size < 4)
      Broken("the stream directory is cut short");
    // The directory is a 4-byte count followed by entries of a length byte, the name and the
    // 4-byte number of the first block. A name of five bytes thus makes an entry of ten. The
    // bounds are tested before each entry is read.
    size_t at = 4;
    for (int32_t i = 0, count = qvLoadInt32(data); i < count; ++i) {
      if (at >= size || at + 1 + data[at] + 4 > size)
        Broken("the stream directory is cut short");
      at += 1 + data[at];
      CheckChain(qvLoadUInt32(data + at), "USER");
      at += 4;
    }
  }

  TTable& fTable;
  const TTableSpec& fSpec;
  std::vector<int32_t>* fIndexNodes;
  TqvBlockAccess& fAccess;
  // A copy of the usable bytes of block 0, from which the checks read their sections.
  TBlock fHeader;
  int32_t fUsable = 0;
  // The name of the owner of each block by block number, null while it is unclaimed. Entry 0 stays
  // null, as block 0 is the header and is never claimed.
  std::vector<const char*> fOwners;
};

}  // namespace

// Checks the tables one after the other and returns the first fault found, or an empty string.
// Node counts are filled in only as far as the check got.
std::string TWorkloadDatabase::Check(std::vector<std::vector<int32_t>>* aIndexNodes)
{
  if (aIndexNodes)
    aIndexNodes->assign(fTables.size(), {});
  for (size_t t = 0; t < fTables.size(); ++t) {
    try {
      TTableChecker(fTables[t], Tables()[t], aIndexNodes ? &(*aIndexNodes)[t] : nullptr).Run();
    } catch (const TBroken& e) {
      // An engine error during the walk counts as a fault of the table and is reported with its
      // code. Exceptions of other types go on to the caller.
      return Tables()[t].Name + ": " + e.Text;
    } catch (const EqvBaseException& e) {
      return Tables()[t].Name + ": " + Utf8(e.GetErrorMessage()) + " [" + std::to_string(e.GetErrorCode()) + "]";
    }
  }
  return {};
}

}  // namespace quill::test::workload
