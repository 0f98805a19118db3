// The fixture of the server database tests: sessions on the engine of
// ServerFolderTest, each with a database on the test's folder, and records
// committed into tables through their own engines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerSession.h"
#include "tests/engine/server/ServerFolderTestSupport.h"

namespace quill::test {

class ServerDatabaseTest : public ServerFolderTest {
 protected:
  void TearDown() override
  {
    for (TqvAbstractSession* session : fSessions)
      session->Free();
    fSessions.clear();
    ServerFolderTest::TearDown();
  }

  // A database of a new session on aPath (the test's folder when empty).
  TqvServerDatabase* OpenDatabase(uint8_t aOpenMode = 2, uint8_t aShareMode = 1, int32_t aClientVersion = 0,
                                  std::u16string aPath = {})
  {
    TqvAbstractSession* session = nullptr;
    EXPECT_EQ(fEngine->SessionOpenEx(session, u"Tester", u"", u"127.0.0.1", 0, aClientVersion), 0);
    if (!session)
      return nullptr;
    fSessions.push_back(session);
    TqvAbstractDatabase* database = nullptr;
    EXPECT_EQ(session->DatabaseOpen(database, u"Path", aPath.empty() ? FolderPath() : aPath, nullptr, aOpenMode,
                                    aShareMode, 0),
              0);
    return static_cast<TqvServerDatabase*>(database);
  }

  TqvErrorCode CreateTable(std::u16string_view aName, std::u16string_view aPassword = {})
  {
    return Folder().TableCreate(false, aName, qvTableKindFiles, TestDictionary().get(), 0, aPassword);
  }

  // Commits records into a closed table of the folder.
  void Fill(std::u16string_view aName, const std::vector<int32_t>& aNrs, std::u16string_view aPassword = {})
  {
    TRootTablePtr table = OpenTestTable(Folder(), aName, aPassword);
    ASSERT_TRUE(table);
    auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    InsertRecords(*transaction, *table, aNrs);
    transaction->Commit();
  }

  static std::vector<std::u16string> Names(const platform::TStringList& aList)
  {
    std::vector<std::u16string> names;
    for (int i = 0; i < aList.Count(); ++i)
      names.push_back(aList[i]);
    return names;
  }
  static std::vector<std::u16string> TableList(TqvServerDatabase* aDatabase)
  {
    platform::TStringList list;
    EXPECT_EQ(aDatabase->TableGetList(list), 0);
    return Names(list);
  }
  static bool Exists(TqvServerDatabase* aDatabase, std::u16string_view aName, std::u16string_view aPassword = {})
  {
    bool exists = true;
    EXPECT_EQ(aDatabase->TableExists(aName, aPassword, exists, false), 0) << platform::Utf16ToUtf8(aName);
    return exists;
  }

  std::vector<TqvAbstractSession*> fSessions;
};

}  // namespace quill::test
