// QuillDB through the dataset layer: the road of the application's records.
// A started TqvServerEngine (its buffer manager limited to the comparison's
// cache), a TqvSession and a TqvDatabase on the run's folder, and one
// TqvTable "compare" made from its FieldDefs and IndexDefs (Key ftLargeint,
// Value ftLargeint, Text ftString of 44 characters, all required; the
// unique primary index "ByKey" on Key), open on that index.
//
// Loads append and post the rows in one transaction of the database;
// single-row writes post outside a transaction (the server cursor's implicit
// level commits them durably); lookups are Locate on Key, which the table
// answers with one key search of its server cursor; scans walk the table
// with First and Next. Every read takes the three fields through TField, as
// the application reads them. The text field is an 8-bit string field and
// is written as 8-bit text (SetAsAnsiString), as the server cursor's column
// writes its 8-bit text: a UTF-16 string would add a conversion that the
// other columns do not make. It is read as the server cursor's column reads
// it: its bytes copied into a buffer of the reader (TField::GetData) and
// viewed up to their zero, without a string of its own (a 44-character
// std::string is a heap block per row that no other column pays for). Only
// the integer-key shape.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/compare/CompareEngine.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbSession.h"
#include "engine/dataset/qvdbTable.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "platform/DbDefs.h"
#include "platform/DbFields.h"
#include "platform/Objects.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"

namespace quill::bench {

namespace {

namespace pl = platform;
template <class T>
using TPtr = std::unique_ptr<T, pl::TFreeObject>;

class TQuillDatasetEngine : public TCompareEngine {
 public:
  ~TQuillDatasetEngine() override { Close(); }

  void Open(const std::filesystem::path& aFolder, TTableShape aShape, int32_t aCacheMB) override
  {
    if (!QuillDatasetSupports(aShape))
      throw std::logic_error("QuillDataset: shape not supported");
    TimeoutStart(0, true);
    fEngine.reset(pl::Create<TqvServerEngine>());
    fEngine->SetMaxRAM(aCacheMB);
    fEngine->SetTempStoreSize(0);
    fEngine->Open();
    fSession.reset(pl::Create<TqvSession>(nullptr));
    fSession->SetServerEngine(fEngine.get());
    fDatabase.reset(pl::Create<TqvDatabase>(nullptr));
    fDatabase->SetSession(fSession.get());
    fDatabase->SetAliasPath(pl::Utf8ToUtf16(aFolder.string()));
    fTable.reset(pl::Create<TqvTable>(nullptr));
    fTable->SetDatabase(fDatabase.get());
    fTable->SetTableName(u"compare");
    const auto add = [&](const char16_t* aName, pl::TFieldType aType, int32_t aSize) {
      pl::TFieldDef* def = fTable->FieldDefs().AddFieldDef();
      def->SetName(aName);
      def->SetDataType(aType);
      def->SetSize(aSize);
      def->SetRequired(true);
    };
    add(u"Key", pl::ftLargeint, 0);
    add(u"Value", pl::ftLargeint, 0);
    add(u"Text", pl::ftString, kMaxTextLength);
    fTable->IndexDefs().Add(u"ByKey", u"Key", pl::ixPrimary | pl::ixUnique);
    fTable->CreateTable();
    fTable->SetIndexName(u"ByKey");
    fTable->Open();
    fKey = fTable->FieldByName(u"Key");
    fValue = fTable->FieldByName(u"Value");
    fText = fTable->FieldByName(u"Text");
    if (fText->DataSize() != kMaxTextLength + 1)
      throw std::logic_error("QuillDataset: the text field's buffer is not the text and its zero");
  }

  void Close() override
  {
    fKey = fValue = fText = nullptr;
    fTable.reset();
    fDatabase.reset();
    fSession.reset();
    fEngine.reset();
  }

  void BulkLoad(const std::vector<TCompareRow>& aRows) override
  {
    fDatabase->StartTransaction();
    for (const TCompareRow& row : aRows)
      Append(row);
    fDatabase->Commit();
  }

  void InsertDurable(const TCompareRow& aRow) override { Append(aRow); }

  uint64_t FullScan() override { return IndexScan(); }

  uint64_t IndexScan() override
  {
    uint64_t digest = 0;
    for (fTable->First(); !fTable->Eof(); fTable->Next())
      digest += Digest();
    return digest;
  }

  uint64_t LookupInt(int64_t aKey) override { return Find(aKey) ? Digest() : 0; }

  void UpdateValue(int64_t aKey, int64_t aDelta) override
  {
    if (!Find(aKey))
      throw std::runtime_error("QuillDataset: a row to update was not found");
    fTable->Edit();
    fValue->SetAsLargeInt(fValue->GetAsLargeInt() + aDelta);
    fTable->Post();
  }

  void DeleteRows(const std::vector<TCompareRow>& aRows) override
  {
    fDatabase->StartTransaction();
    for (const TCompareRow& row : aRows) {
      if (!Find(row.Key))
        throw std::runtime_error("QuillDataset: a row to delete was not found");
      fTable->Delete();
    }
    fDatabase->Commit();
  }

 private:
  void Append(const TCompareRow& aRow)
  {
    fTable->Append();
    fKey->SetAsLargeInt(aRow.Key);
    fValue->SetAsLargeInt(aRow.Value);
    fText->SetAsAnsiString(aRow.Text);
    fTable->Post();
  }

  bool Find(int64_t aKey) { return fTable->Locate(u"Key", pl::Variant(aKey), pl::loNone); }

  // The current row's digest, its fields read through TField.
  uint64_t Digest()
  {
    char text[kMaxTextLength + 1];
    const size_t length = fText->GetData(text) ? ::strnlen(text, kMaxTextLength) : 0;
    return RowDigest(fKey->GetAsLargeInt(), fValue->GetAsLargeInt(), std::string_view(text, length));
  }

  TPtr<TqvServerEngine> fEngine;
  TPtr<TqvSession> fSession;
  TPtr<TqvDatabase> fDatabase;
  TPtr<TqvTable> fTable;
  pl::TField* fKey = nullptr;
  pl::TField* fValue = nullptr;
  pl::TField* fText = nullptr;
};

}  // namespace

bool QuillDatasetSupports(TTableShape aShape)
{
  return aShape == TTableShape::tsIntKey;
}

std::unique_ptr<TCompareEngine> NewQuillDatasetEngine()
{
  return std::make_unique<TQuillDatasetEngine>();
}

}  // namespace quill::bench
