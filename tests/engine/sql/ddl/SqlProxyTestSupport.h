// The fixture of the proxy tests: a started server engine, one session with
// a database on the test's folder, tables made through the database's
// TableCreate and opened through CursorOpen, each wrapped in a
// TqvSqlTableProxy over the real table cursor. The database proxy is a
// small stand-in of the seam the table proxies use (session options, last
// auto-increment value, the closed state, forgotten temporary cursors, the
// master side of a foreign key over the real database, the parse of a
// stored condition through the installed front end).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/sql/contracts/qvsqlFrontEndContract.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/SysUtils.h"
#include "tests/support/TestSupport.h"

namespace quill::test {

// The text of the exception aAction raises ("" when none), its code in
// aCode.
template <class F>
std::u16string Failure(F&& aAction, TqvErrorCode* aCode = nullptr)
{
  try {
    aAction();
  } catch (const EqvBaseException& e) {
    if (aCode)
      *aCode = e.GetErrorCode();
    return e.GetErrorMessage();
  }
  return u"";
}

class TProxyDatabase : public IqvSqlProxyDatabase {
 public:
  TProxyDatabase()
  {
    fSettings.DecimalSeparator = u'.';
    fSettings.ThousandSeparator = u',';
    fSettings.DateSeparator = u'-';
    fSettings.ShortDateFormat = u"yyyy-mm-dd";
  }
  bool IsClosed() const override { return Closed; }
  const platform::TFormatSettings& GetFormatSettings() const override { return fSettings; }
  TqvErrorCode GetSessionOption(std::u16string_view aName, std::u16string& aValue) override
  {
    ++OptionReads;
    auto it = Options.find(std::u16string(aName));
    if (it == Options.end())
      return 8712;
    aValue = it->second;
    return 0;
  }
  void SetLastAutoIncValue(int64_t aValue) override { LastAutoInc = aValue; }
  void ForgetTempTableCursor(TqvAbstractCursor* aCursor) override { Forgotten.push_back(aCursor); }
  // Opens the master on Database (the detail proxy for a self reference)
  // and adds the reference there.
  void AddForeignKey(std::u16string_view aMasterTable, std::u16string_view aDetailTable,
                     TqvSqlTableProxy* aDetailProxy, int32_t aDeleteAction, int32_t aModifyAction,
                     bool aMasterColumnsGiven, const std::vector<std::u16string>& aMasterColumns,
                     std::u16string_view aDetailIndexName) override
  {
    ForeignKeys.push_back(std::u16string(aMasterTable) + u"<-" + std::u16string(aDetailTable));
    if (platform::SameText(aMasterTable, aDetailTable)) {
      aDetailProxy->AddReference(aDetailTable, aDetailIndexName, aDeleteAction, aModifyAction, aMasterColumnsGiven,
                                 aMasterColumns);
      return;
    }
    TqvAbstractCursor* cursor = nullptr;
    if (!Database || Database->CursorOpen(cursor, aMasterTable, u"", 2, 1, 0, false) != 0)
      throw EqvInternalSQLException(u"Table \"%s\" could not be opened", {std::u16string(aMasterTable)});
    TqvSqlTableProxy master(nullptr, this, dynamic_cast<TqvServerBaseCursor*>(cursor), aMasterTable, u"");
    master.AddReference(aDetailTable, aDetailIndexName, aDeleteAction, aModifyAction, aMasterColumnsGiven,
                        aMasterColumns);
  }
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> ParseSqlExpression(
      std::u16string_view aExpression, std::unique_ptr<TTokenList>& aTokens) override
  {
    Parsed.push_back(u"SELECT * FROM x WHERE " + std::u16string(aExpression) + u";");
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> block;
    TqvSqlParseFailure failure;
    if (!GetSqlFrontEnd()->ParseBatch(Parsed.back(), aTokens, block, failure))
      throw EqvInternalSQLException(u"Syntax error at line %d pos %d: %s expected",
                                    {failure.Line, failure.Column, failure.Expected});
    return block;
  }

  bool Closed = false;
  std::map<std::u16string, std::u16string> Options;
  int32_t OptionReads = 0;
  int64_t LastAutoInc = 0;
  std::vector<TqvAbstractCursor*> Forgotten;
  // The database foreign keys open their masters on.
  TqvAbstractDatabase* Database = nullptr;
  // "master<-detail" per AddForeignKey.
  std::vector<std::u16string> ForeignKeys;
  // The texts ParseSqlExpression parsed (kept: the tokens refer into them).
  std::deque<std::u16string> Parsed;

 private:
  platform::TFormatSettings fSettings;
};

using TProxyPtr = std::unique_ptr<TqvSqlTableProxy>;

class SqlProxyTest : public TempDirTest {
 protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    fEngine.reset(platform::Create<TqvServerEngine>());
    fEngine->SetMaxRAM(fMaxRamMB);
    fEngine->SetTempStoreSize(0);
    fEngine->SetOptions(0);
    fEngine->Open();
    ASSERT_EQ(fEngine->SessionOpen(fSession, u"Anna", u"", u"127.0.0.1", 0), 0);
    ASSERT_EQ(fSession->DatabaseOpen(fDatabase, u"Path", FolderPath(), nullptr, 2, 1, 0), 0);
    fProxyDatabase.Database = fDatabase;
  }
  void TearDown() override
  {
    fEngine.reset();
    TempDirTest::TearDown();
  }

  std::u16string FolderPath() const { return platform::Utf8ToUtf16(TempDir().string()) + u"/"; }

  // A dictionary with one field per entry (name, type, units).
  struct TColumn {
    std::u16string Name;
    TqvFieldType Type;
    int32_t Units = 0;
    int32_t Decimals = 0;
  };
  static TqvItemPtr<TqvServerDataDict> Dictionary(const std::vector<TColumn>& aColumns)
  {
    TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
    bool blob = false;
    for (const TColumn& column : aColumns) {
      dict->GetFieldsDescriptor()->AddField(column.Name, u"", column.Type, column.Units, column.Decimals, false);
      blob = blob || column.Type == qvtBlob || column.Type == qvtBlobMemo || column.Type == qvtBlobWideMemo ||
             column.Type == qvtBlobGraphic;
    }
    if (blob)
      dict->AddBlobDescriptor();
    return dict;
  }
  // Adds an index over the fields (duplicates allowed unless aUnique).
  static void AddIndex(TqvDataDictionary* aDictionary, std::u16string_view aName, const std::vector<int32_t>& aFields,
                       bool aUnique = false)
  {
    aDictionary->EnsureIndicesDescriptor();
    TqvIndexDescriptor* index =
        aDictionary->GetIndicesDescriptor()->AddIndex(aName, 0, aUnique ? idUnique : idAllowDuplicates, u"");
    for (int32_t field : aFields)
      static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(field);
  }

  void CreateTable(std::u16string_view aName, TqvDataDictionary* aDictionary)
  {
    ASSERT_EQ(fDatabase->TableCreate(false, aName, u"", aDictionary, 0, false), 0);
  }
  TqvServerBaseCursor* OpenCursor(std::u16string_view aName)
  {
    TqvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(fDatabase->CursorOpen(cursor, aName, u"", 2, 1, 0, false), 0);
    return dynamic_cast<TqvServerBaseCursor*>(cursor);
  }
  TProxyPtr Open(std::u16string_view aName, std::u16string_view aAlias = {})
  {
    TqvServerBaseCursor* cursor = OpenCursor(aName);
    if (!cursor)
      return nullptr;
    return std::make_unique<TqvSqlTableProxy>(nullptr, &fProxyDatabase, cursor, aName, aAlias);
  }

  // The engine's block cache in MB (a test's constructor may change it).
  int32_t fMaxRamMB = 32;
  std::unique_ptr<TqvServerEngine, platform::TFreeObject> fEngine;
  TqvAbstractSession* fSession = nullptr;
  TqvAbstractDatabase* fDatabase = nullptr;
  TProxyDatabase fProxyDatabase;
};

}  // namespace quill::test
