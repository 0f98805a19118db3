// LevelDB (the system's libleveldb) with its default options but for the
// block cache, which gets the comparison's cache size. Durable writes are
// written with sync. A bulk load is one write batch, durable in the log when
// it returns; the compactions it starts run on in the background, and
// Settle waits for them (a full compaction) before read workloads, which
// therefore meet LevelDB's best layout.
//
// Keys: integers as 8 bytes big-endian with the sign bit flipped, so that
// the byte order is the integer order; for tsHeap the key counts the
// inserts (the engine-assigned row number of a key-value store); for
// tsTextKey the text. Values: the row's other fields, the integers 8 bytes
// little-endian, the text last.
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "bench/compare/CompareEngine.h"

namespace quill::bench {
namespace {

std::string IntKey(int64_t aValue)
{
  const uint64_t bits = uint64_t(aValue) ^ (uint64_t(1) << 63);
  std::string key(8, '\0');
  for (int i = 0; i < 8; ++i)
    key[size_t(i)] = char(bits >> (56 - 8 * i));
  return key;
}

int64_t IntFromKey(const char* aData)
{
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i)
    bits = bits << 8 | uint8_t(aData[i]);
  return int64_t(bits ^ (uint64_t(1) << 63));
}

void AppendInt(std::string& aTo, int64_t aValue)
{
  for (int i = 0; i < 8; ++i)
    aTo.push_back(char(uint64_t(aValue) >> (8 * i)));
}

int64_t LoadInt(const char* aData)
{
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = value << 8 | uint8_t(aData[i]);
  return int64_t(value);
}

class TLevelDbEngine : public TCompareEngine {
 public:
  ~TLevelDbEngine() override { Close(); }

  void Open(const std::filesystem::path& aFolder, TTableShape aShape, int32_t aCacheMB) override
  {
    fShape = aShape;
    fCache.reset(leveldb::NewLRUCache(size_t(aCacheMB) << 20));
    leveldb::Options options;
    options.create_if_missing = true;
    options.error_if_exists = true;
    options.block_cache = fCache.get();
    leveldb::DB* db = nullptr;
    Check(leveldb::DB::Open(options, (aFolder / "compare.ldb").string(), &db));
    fDb.reset(db);
    fSync.sync = true;
  }

  void Settle() override { fDb->CompactRange(nullptr, nullptr); }

  void Close() override
  {
    fDb.reset();
    fCache.reset();
  }

  void BulkLoad(const std::vector<TCompareRow>& aRows) override
  {
    leveldb::WriteBatch batch;
    for (const TCompareRow& row : aRows) {
      Encode(row);
      batch.Put(fKey, fValue);
    }
    Check(fDb->Write(fSync, &batch));
  }

  void InsertDurable(const TCompareRow& aRow) override
  {
    Encode(aRow);
    Check(fDb->Put(fSync, fKey, fValue));
  }

  uint64_t FullScan() override
  {
    uint64_t digest = 0;
    std::unique_ptr<leveldb::Iterator> it(fDb->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next())
      digest += Decode(it->key(), it->value());
    Check(it->status());
    return digest;
  }

  // The rows are kept in key order.
  uint64_t IndexScan() override { return FullScan(); }

  void DeleteRows(const std::vector<TCompareRow>& aRows) override
  {
    leveldb::WriteBatch batch;
    for (const TCompareRow& row : aRows)
      batch.Delete(fShape == TTableShape::tsTextKey ? leveldb::Slice(row.Text) : leveldb::Slice(IntKey(row.Key)));
    Check(fDb->Write(fSync, &batch));
  }

  // Read, change and write back the value (the row stores Value first).
  void UpdateValue(int64_t aKey, int64_t aDelta) override
  {
    fKey = IntKey(aKey);
    if (!Get())
      throw std::runtime_error("LevelDB: a row to update was not found");
    std::string value = fValue;
    std::string changed;
    AppendInt(changed, LoadInt(value.data()) + aDelta);
    value.replace(0, 8, changed);
    Check(fDb->Put(fSync, fKey, value));
  }

  uint64_t LookupInt(int64_t aKey) override
  {
    fKey = IntKey(aKey);
    if (!Get())
      return 0;
    return Decode(fKey, fValue);
  }

  uint64_t RangeScan(int64_t aFromKey, int32_t aCount) override
  {
    uint64_t digest = 0;
    std::unique_ptr<leveldb::Iterator> it(fDb->NewIterator(leveldb::ReadOptions()));
    fKey = IntKey(aFromKey);
    int32_t n = 0;
    for (it->Seek(fKey); it->Valid() && n < aCount; it->Next(), ++n)
      digest += Decode(it->key(), it->value());
    Check(it->status());
    return digest;
  }

  uint64_t LookupText(std::string_view aText) override
  {
    fKey.assign(aText);
    if (!Get())
      return 0;
    return Decode(fKey, fValue);
  }

  void WriteBlobs(const std::vector<TCompareBlob>& aBlobs) override
  {
    leveldb::WriteBatch batch;
    for (const TCompareBlob& blob : aBlobs)
      batch.Put(IntKey(blob.Key), leveldb::Slice(reinterpret_cast<const char*>(blob.Data), size_t(blob.Size)));
    Check(fDb->Write(fSync, &batch));
  }

  uint64_t ReadBlob(int64_t aKey) override
  {
    fKey = IntKey(aKey);
    if (!Get())
      return 0;
    return BlobDigest(reinterpret_cast<const uint8_t*>(fValue.data()), int32_t(fValue.size()));
  }

 private:
  static void Check(const leveldb::Status& aStatus)
  {
    if (!aStatus.ok())
      throw std::runtime_error("LevelDB: " + aStatus.ToString());
  }
  bool Get()
  {
    leveldb::Status status = fDb->Get(leveldb::ReadOptions(), fKey, &fValue);
    if (status.IsNotFound())
      return false;
    Check(status);
    return true;
  }
  void Encode(const TCompareRow& aRow)
  {
    fValue.clear();
    switch (fShape) {
      case TTableShape::tsHeap:
        fKey = IntKey(++fInserts);
        AppendInt(fValue, aRow.Key);
        AppendInt(fValue, aRow.Value);
        fValue += aRow.Text;
        break;
      case TTableShape::tsTextKey:
        fKey = aRow.Text;
        AppendInt(fValue, aRow.Key);
        AppendInt(fValue, aRow.Value);
        break;
      default:
        fKey = IntKey(aRow.Key);
        AppendInt(fValue, aRow.Value);
        fValue += aRow.Text;
        break;
    }
  }
  uint64_t Decode(const leveldb::Slice& aKey, const leveldb::Slice& aValue) const
  {
    const char* value = aValue.data();
    switch (fShape) {
      case TTableShape::tsHeap:
        return RowDigest(LoadInt(value), LoadInt(value + 8), std::string_view(value + 16, aValue.size() - 16));
      case TTableShape::tsTextKey:
        return RowDigest(LoadInt(value), LoadInt(value + 8), std::string_view(aKey.data(), aKey.size()));
      default:
        return RowDigest(IntFromKey(aKey.data()), LoadInt(value), std::string_view(value + 8, aValue.size() - 8));
    }
  }

  TTableShape fShape = TTableShape::tsHeap;
  std::unique_ptr<leveldb::Cache> fCache;
  std::unique_ptr<leveldb::DB> fDb;
  leveldb::WriteOptions fSync;
  int64_t fInserts = 0;
  std::string fKey;
  std::string fValue;
};

}  // namespace

bool LevelDbSupports(TTableShape aShape)
{
  // Secondary indices would have to be built by hand beside the rows; the
  // BLOB sweep writes inside values, which a key-value store does not.
  return aShape != TTableShape::tsIntKeyTwoIndices && aShape != TTableShape::tsBlobSweep;
}

std::unique_ptr<TCompareEngine> NewLevelDbEngine()
{
  return std::make_unique<TLevelDbEngine>();
}

}  // namespace quill::bench
