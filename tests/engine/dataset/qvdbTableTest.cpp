// TqvTable: the read-only fallback at open, CreateTable from FieldDefs and
// IndexDefs, TableExists, PackTable, and the choice of the index.
//
// Every body runs twice: on the double database's folder of memory tables,
// and on a real folder of the real engine. The bodies reach the tables
// through TqvTable and the fixture's helpers: a table is made read-only
// (the folder's entry, or its files' write permissions), damaged (the
// entry's code, or bytes of the file's header), or its stored indices
// looked at. What the doubles record of the server's calls is checked on
// the doubles alone.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdbTable.h"
#include "engine/server/fulltext/qvsdKeyEngineToken.h"
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "platform/DbDefs.h"
#include "platform/DbErrors.h"
#include "platform/DbFields.h"
#include "platform/DbLinks.h"
#include "tests/engine/dataset/DatasetRealEngine.h"
#include "tests/engine/dataset/DatasetTableDoubles.h"
#include "tests/engine/dataset/DatasetTestSupport.h"
#include "tests/engine/dataset/FaultCursor.h"

namespace quill {
namespace qvdbTable_test {
namespace {

using platform::TFieldType;
using test::CatchDatabaseError;
using test::MakeComponent;
using test::TComponentPtr;

enum class TTableFolder { Doubles, RealEngine };

void PrintTo(TTableFolder aKind, std::ostream* aStream)
{
  *aStream << (aKind == TTableFolder::Doubles ? "Doubles" : "RealEngine");
}

class TableFixture : public test::SessionFixture, public ::testing::WithParamInterface<TTableFolder> {
 protected:
  void SetUp() override
  {
    SessionFixture::SetUp();
    fEngine->Folder = &fFolder;
    if (Real())
      UseRealEngine();
    fDatabase = MakeComponent<TqvDatabase>(nullptr);
    fDatabase->SetName(u"Database1");
    fDatabase->SetSession(fSession.get());
    fDatabase->SetAliasPath(Real() ? fReal->Path() : u"/srv/daten");
    fTable = NewTable(u"Gruppe");
  }
  void TearDown() override
  {
    fTable.reset();
    fDatabase.reset();
    fDictionaries.clear();
    SessionFixture::TearDown();
  }
  bool Real() const { return GetParam() == TTableFolder::RealEngine; }
  // Whether the server's calls are recorded (Server(), Record(), the memory
  // tables' counts): on the doubles.
  bool Counted() const { return !Real(); }

  // Whether the folder has the table.
  bool Exists(std::u16string_view aName)
  {
    if (!Real())
      return fFolder.Find(aName) != nullptr;
    fDatabase->Open();
    return fDatabase->TableExists(aName, u"");
  }
  // The table's file on disk.
  std::filesystem::path TableFile(std::u16string_view aName) const
  {
    return fReal->Dir() / (platform::Utf16ToUtf8(aName) + ".qv1");
  }
  // Writing the table is refused from now on.
  void MakeReadOnly(std::u16string_view aName)
  {
    if (!Real()) {
      fFolder.Find(aName)->ReadOnly = true;
      return;
    }
    ASSERT_TRUE(std::filesystem::exists(TableFile(aName)));
    ASSERT_EQ(::chmod(TableFile(aName).c_str(), 0444), 0);
  }
  // The table's header is damaged (aDamaged) or whole again.
  void Damage(std::u16string_view aName, bool aDamaged)
  {
    if (!Real()) {
      fFolder.Find(aName)->Damage = aDamaged ? qvErrHeaderCorrupt : 0;
      return;
    }
    // Nothing keeps the table open meanwhile (the engine keeps tables no
    // cursor uses open until asked to close them).
    fDatabase->Close();
    ASSERT_EQ(fReal->Engine()->CloseInactiveTables(), 0);
    std::fstream file(TableFile(aName), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file.good());
    // The signature stays: the file is the engine's, its header is not.
    if (aDamaged) {
      fSavedHeader.assign(60, '\0');
      file.seekg(4);
      file.read(fSavedHeader.data(), 60);
      file.seekp(4);
      file.write(std::string(60, '\x5A').data(), 60);
    } else {
      file.seekp(4);
      file.write(fSavedHeader.data(), static_cast<std::streamsize>(fSavedHeader.size()));
    }
    ASSERT_TRUE(file.good());
  }

  TComponentPtr<TqvTable> NewTable(std::u16string_view aName)
  {
    auto table = MakeComponent<TqvTable>(nullptr);
    table->SetDatabase(fDatabase.get());
    table->SetTableName(aName);
    return table;
  }
  static void AddField(TqvTable& aTable, std::u16string_view aName, TFieldType aType, int32_t aSize = 0)
  {
    platform::TFieldDef* def = aTable.FieldDefs().AddFieldDef();
    def->SetName(aName);
    def->SetDataType(aType);
    def->SetSize(aSize);
  }
  // The note-group table: Gruppe (primary, unique, ignoring case), Datum
  // (descending), and a definition of the reading order without index.
  void DefineGroups(TqvTable& aTable)
  {
    AddField(aTable, u"Gruppe", platform::ftString, 40);
    AddField(aTable, u"Datum", platform::ftDateTime);
    aTable.IndexDefs().Add(u"Sequential Access Index", u"Gruppe", platform::ixNone);
    aTable.IndexDefs().Add(u"idxByDatum", u"Datum", platform::ixDescending);
    aTable.IndexDefs().Add(u"idxPrimary", u"Gruppe;",
                           platform::ixPrimary | platform::ixUnique | platform::ixCaseInsensitive);
  }
  // What opening a damaged table answers: the doubles' code; the real
  // engine's for a file whose header it cannot read.
  TqvErrorCode DamageCode() const { return Real() ? qvErrCannotOpenFile : qvErrHeaderCorrupt; }
  // The indices of the stored table (nullptr without).
  TqvMainIndicesDescriptor* Indices(std::u16string_view aName)
  {
    if (!Real())
      return fFolder.Find(aName)->Table->Dictionary()->GetIndicesDescriptor();
    fDatabase->Open();
    fDictionaries.emplace_back(qvNewItem<TqvDataDictionary>());
    TqvDataDictionary* dictionary = fDictionaries.back().get();
    EXPECT_EQ(fDatabase->ServerDatabase()->TableGetDictionary(aName, u"", dictionary), 0);
    return dictionary->GetIndicesDescriptor();
  }
  test::TDsDatabase& Server() { return *static_cast<test::TDsDatabase*>(fDatabase->ServerDatabase()); }
  void AddGroup(TqvTable& aTable, std::u16string_view aName)
  {
    aTable.Append();
    aTable.FieldByName(u"Gruppe")->SetAsString(aName);
    aTable.Post();
  }

  test::TMemTableFolder fFolder;
  TComponentPtr<TqvDatabase> fDatabase;
  TComponentPtr<TqvTable> fTable;
  std::vector<std::unique_ptr<TqvDataDictionary, platform::TFreeObject>> fDictionaries;
  std::string fSavedHeader;
};

// The end code of a server task (0 for none), once it has finished.
TqvErrorCode Await(TqvAbstractTaskInfo* aTask)
{
  if (!aTask)
    return 0;
  std::unique_ptr<TqvAbstractTaskInfo, platform::TFreeObject> task(aTask);
  for (;;) {
    bool finished = false;
    TqvTaskStatus status;
    if (TqvErrorCode code = task->GetStatus(finished, status))
      return code;
    if (finished || status.Finished)
      return status.ResultCode;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST_P(TableFixture, CreateTableWithAPrimaryUniqueIndex)
{
  DefineGroups(*fTable);
  std::vector<std::u16string> seen;
  fTable->OnCreateTable = [&](TqvDataset* aSender, TqvDataDictionary* aDictionary) {
    EXPECT_EQ(aSender, fTable.get());
    seen.push_back(aDictionary->GetFieldsDescriptor()->GetField(0)->GetName());
  };
  fTable->CreateTable();
  EXPECT_EQ(seen, std::vector<std::u16string>{u"Gruppe"});
  if (Counted()) {
    ASSERT_EQ(Server().Creates.size(), 1u);
    EXPECT_TRUE(Server().Creates[0].Overwrite);
    EXPECT_EQ(Server().Creates[0].Kind, 0);
  }

  TqvMainIndicesDescriptor* indices = Indices(u"Gruppe");
  ASSERT_NE(indices, nullptr);
  ASSERT_EQ(indices->GetIndexCount(), 2);  // the sequential access index is left out
  EXPECT_EQ(indices->GetDefaultIndex(), 1);
  TqvIndexDescriptor* primary = indices->GetIndex(1);
  EXPECT_EQ(primary->GetName(), u"idxPrimary");
  EXPECT_EQ(primary->GetDuplicates(), idUnique);
  auto* key = static_cast<TqvCompKeyDescriptor*>(primary->GetKeyDescriptor());
  ASSERT_EQ(key->GetKeyFieldCount(), 1);
  auto* text = dynamic_cast<TqvTextKeyFieldDescriptor*>(key->GetKeyField(0));
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->GetIgnoreCase());
  EXPECT_EQ(indices->GetIndex(0)->GetDuplicates(), idAllowDuplicates);
  EXPECT_FALSE(static_cast<TqvCompKeyDescriptor*>(indices->GetIndex(0)->GetKeyDescriptor())
                   ->GetKeyField(0)
                   ->GetAscending());

  // Opened, the default index is the primary one and refuses a duplicate.
  fTable->Open();
  EXPECT_EQ(fTable->CurrentIndexName(), u"idxPrimary");
  EXPECT_EQ(fTable->IndexName(), u"");
  EXPECT_TRUE(fTable->GetIsIndexField(fTable->FieldByName(u"Gruppe")));
  EXPECT_FALSE(fTable->GetIsIndexField(fTable->FieldByName(u"Datum")));
  AddGroup(*fTable, u"Privat");
  auto raised = CatchDatabaseError([&] { AddGroup(*fTable, u"Privat"); });
  EXPECT_EQ(raised.Code, qvErrKeyViol);
  fTable->Cancel();

  // IndexDefs read back from the table.
  fTable->IndexDefs().SetUpdated(false);
  fTable->UpdateIndexDefs();
  ASSERT_EQ(fTable->IndexDefs().Count(), 2);
  platform::TIndexDef* byDatum = fTable->IndexDefs()[0];
  EXPECT_EQ(byDatum->Fields(), u"Datum");
  EXPECT_EQ(byDatum->DescFields(), u"Datum");
  EXPECT_EQ(byDatum->Options(), platform::ixDescending);
  platform::TIndexDef* byGruppe = fTable->IndexDefs()[1];
  EXPECT_EQ(byGruppe->Name(), u"idxPrimary");
  EXPECT_EQ(byGruppe->Options(), platform::ixPrimary | platform::ixUnique | platform::ixCaseInsensitive);
}

TEST_P(TableFixture, CreateTableWithoutIndicesAndItsErrors)
{
  AddField(*fTable, u"Titel", platform::ftString, 120);
  AddField(*fTable, u"Datum", platform::ftDateTime);
  fTable->CreateTable();
  // Only a new dictionary's own index: the reading order without index.
  TqvMainIndicesDescriptor* indices = Indices(u"Gruppe");
  ASSERT_NE(indices, nullptr);
  ASSERT_EQ(indices->GetIndexCount(), 1);
  EXPECT_NE(dynamic_cast<TqvRefKeyDescriptor*>(indices->GetIndex(0)->GetKeyDescriptor()), nullptr);
  fTable->UpdateIndexDefs();
  ASSERT_EQ(fTable->IndexDefs().Count(), 1);
  EXPECT_EQ(fTable->IndexDefs()[0]->Fields(), u"");
  EXPECT_EQ(fTable->IndexDefs()[0]->Options(),
            platform::ixPrimary | platform::ixUnique | platform::ixCaseInsensitive | platform::ixDescending);
  // With index definitions but aWithoutIndices.
  fTable->IndexDefs().Add(u"idxByTitel", u"Titel", platform::ixCaseInsensitive);
  fTable->CreateTable(0, true);
  EXPECT_EQ(Indices(u"Gruppe"), nullptr);

  fTable->IndexDefs().Add(u"idxBad", u"Titel;Nirgends", platform::ixNone);
  EXPECT_EQ(CatchDatabaseError([&] { fTable->CreateTable(); }).Code, qvErrInvalidFieldName);

  auto unnamed = NewTable(u"");
  AddField(*unnamed, u"Titel", platform::ftString, 10);
  EXPECT_EQ(CatchDatabaseError([&] { unnamed->CreateTable(); }).Code, qvErrInvalidTableName);

  auto odd = NewTable(u"Odd");
  AddField(*odd, u"Ref", platform::ftReference);
  auto raised = CatchDatabaseError([&] { odd->CreateTable(); });
  EXPECT_EQ(raised.Code, qvErrInvalidFieldType);
  EXPECT_NE(raised.Message.find(u"Field type \"Reference\" specified for field \"Ref\" is not supported"),
            std::u16string::npos);
  EXPECT_FALSE(Exists(u"Odd"));
  // The client cursor is left as it was.
  EXPECT_FALSE(odd->ClientCursor()->GetActive());

  // The table made without indices has no index to set keys of.
  fTable->Open();
  try {
    fTable->SetKeyFields(0, {platform::Variant(u"x")}, {}, 0);
    ADD_FAILURE() << "no error";
  } catch (const platform::EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Es ist momentan kein Index aktiv");
  }
}

// The sequential access index takes a record reference as its key.
TEST_P(TableFixture, RecordReferenceKeys)
{
  AddField(*fTable, u"Titel", platform::ftString, 20);
  fTable->CreateTable();
  fTable->Open();
  EXPECT_EQ(fTable->CurrentIndexName(), u"Sequential Access Index");
  ASSERT_EQ(fTable->KeyBuffer(0).size(), 18u);
  for (const platform::Variant& value : {platform::Variant(int64_t(77)), platform::Variant(u"77")}) {
    fTable->SetKeyFields(0, {value}, {}, 0);
    int64_t ref;
    std::memcpy(&ref, fTable->KeyBuffer(0).data() + 10, 8);
    EXPECT_EQ(ref, 77);
    EXPECT_EQ(fTable->KeyBuffer(0)[0], 1);
  }
  fTable->SetKeyFields(0, {}, {}, 0);
  EXPECT_EQ(fTable->KeyBuffer(0)[0], 0);
  try {
    fTable->SetKeyFields(0, {platform::Variant(1)}, {platform::Variant(2)}, 0);
    ADD_FAILURE() << "no error";
  } catch (const platform::EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Ungültiger Wert für Feld '<RefNr>'");
  }
}

TEST_P(TableFixture, AReadOnlyTableOpensReadOnly)
{
  DefineGroups(*fTable);
  fTable->CreateTable();
  MakeReadOnly(u"Gruppe");
  fTable->Open();
  EXPECT_TRUE(fTable->ReadOnly());
  EXPECT_FALSE(fTable->GetCanModify());
  if (Counted())
    EXPECT_EQ(Server().CursorOpenModes, (std::vector<uint8_t>{2, 0}));
  EXPECT_THROW(fTable->Edit(), platform::EDatabaseError);
  fTable->Close();
  EXPECT_TRUE(fTable->ReadOnly());

  // Any other refusal is raised and the table stays closed.
  Damage(u"Gruppe", true);
  EXPECT_EQ(CatchDatabaseError([&] { fTable->Open(); }).Code, DamageCode());
  EXPECT_FALSE(fTable->Active());
}

TEST_P(TableFixture, TableExistsIsFalseOnlyForAMissingTable)
{
  EXPECT_FALSE(fTable->TableExists());
  DefineGroups(*fTable);
  fTable->SetPassword(u"geheim");
  fTable->CreateTable();
  EXPECT_TRUE(fTable->TableExists());
  EXPECT_FALSE(fTable->ClientCursor()->GetActive());

  // A wrong password or a damaged table is no missing table. The doubles'
  // server refuses the question (raised); the real server looks for the
  // table's file alone and answers True, while opening the table refuses.
  fTable->SetPassword(u"falsch");
  if (Real()) {
    EXPECT_TRUE(fTable->TableExists());
    EXPECT_EQ(CatchDatabaseError([&] { fTable->Open(); }).Code, qvErrInvalidPassword);
  } else {
    EXPECT_EQ(CatchDatabaseError([&] { fTable->TableExists(); }).Code, qvErrInvalidPassword);
  }
  fTable->SetPassword(u"geheim");
  Damage(u"Gruppe", true);
  if (Real()) {
    EXPECT_TRUE(fTable->TableExists());
    EXPECT_EQ(CatchDatabaseError([&] { fTable->Open(); }).Code, DamageCode());
  } else {
    EXPECT_EQ(CatchDatabaseError([&] { fTable->TableExists(); }).Code, qvErrHeaderCorrupt);
  }
  Damage(u"Gruppe", false);

  // Open: True without asking the server; no name: False.
  fTable->Open();
  int calls = Record().TableExistsCalls;
  EXPECT_TRUE(fTable->TableExists());
  if (Counted())
    EXPECT_EQ(Record().TableExistsCalls, calls);
  EXPECT_FALSE(NewTable(u"")->TableExists());
}

TEST_P(TableFixture, PackTableLeavesTheClientCursorAsItWas)
{
  DefineGroups(*fTable);
  fTable->CreateTable();
  EXPECT_FALSE(fTable->ClientCursor()->GetActive());
  EXPECT_EQ(Await(fTable->PackTable()), 0);
  if (Counted())
    EXPECT_EQ(Server().Packs, std::vector<std::u16string>{u"Gruppe"});
  EXPECT_FALSE(fTable->ClientCursor()->GetActive());
  EXPECT_FALSE(fTable->Active());

  fTable->ClientCursor()->Activate();
  EXPECT_EQ(Await(fTable->PackTable()), 0);
  EXPECT_TRUE(fTable->ClientCursor()->GetActive());

  fTable->Open();
  EXPECT_THROW(fTable->PackTable(), platform::EDatabaseError);
  if (Counted())
    EXPECT_EQ(Server().Packs.size(), 2u);
}

TEST_P(TableFixture, ChoosingTheIndex)
{
  DefineGroups(*fTable);
  fTable->CreateTable();

  fTable->SetIndexName(u"idxNirgends");
  EXPECT_EQ(CatchDatabaseError([&] { fTable->Open(); }).Code, qvErrNoSuchIndex);
  EXPECT_FALSE(fTable->Active());

  fTable->SetIndexName(u"idxByDatum");
  fTable->Open();
  EXPECT_EQ(fTable->CurrentIndexName(), u"idxByDatum");
  EXPECT_EQ(fTable->IndexName(), u"idxByDatum");
  auto switches = [&] { return Counted() ? fFolder.Find(u"Gruppe")->Table->Count("SwitchToIndex") : 0; };
  const int before = switches();
  fTable->SetIndexName(u"idxByDatum");  // the same name: nothing
  if (Counted())
    EXPECT_EQ(switches(), before);
  fTable->SetIndexName(u"idxPrimary");
  if (Counted())
    EXPECT_EQ(switches(), before + 1);
  EXPECT_EQ(fTable->CurrentIndexName(), u"idxPrimary");
  fTable->SetIndexName(u"IDXPRIMARY");  // another spelling switches again
  if (Counted())
    EXPECT_EQ(switches(), before + 2);
  EXPECT_EQ(fTable->IndexName(), u"IDXPRIMARY");
  EXPECT_TRUE(fTable->GetIsIndexField(fTable->FieldByName(u"Gruppe")));
  AddGroup(*fTable, u"Arbeit");
  EXPECT_EQ(fTable->FieldByName(u"Gruppe")->GetAsString(), u"Arbeit");

  // By fields: only ascending indices count.
  fTable->SetIndexName(u"idxByDatum");
  fTable->SetIndexFieldNames(u"Gruppe");
  EXPECT_EQ(fTable->CurrentIndexName(), u"idxPrimary");
  EXPECT_EQ(fTable->IndexFieldNames(), u"Gruppe");
  EXPECT_EQ(fTable->IndexName(), u"");
  try {
    fTable->SetIndexFieldNames(u"Datum");
    ADD_FAILURE() << "no error";
  } catch (const platform::EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Kein Index für die Felder 'Datum' vorhanden");
  }
  EXPECT_EQ(fTable->CurrentIndexName(), u"idxPrimary");
  // Another spelling of the table's name keeps the table open; another
  // name, a password or write-only need a closed table.
  fTable->SetTableName(u"GRUPPE");
  EXPECT_TRUE(fTable->Active());
  EXPECT_EQ(fTable->TableName(), u"GRUPPE");
  EXPECT_THROW(fTable->SetTableName(u"Notizen"), platform::EDatabaseError);
  EXPECT_THROW(fTable->SetPassword(u"x"), platform::EDatabaseError);
  EXPECT_THROW(fTable->SetWriteOnly(true), platform::EDatabaseError);
  EXPECT_EQ(fTable->TableName(), u"GRUPPE");
}

// A token key is cut to the index's MaxTokenSize code units, one less
// rather than splitting a surrogate pair; the location behind the token
// (when the key includes it) stays untouched.
TEST_P(TableFixture, TokenKeysAreCutToTheMaximumTokenSize)
{
  for (bool withLocation : {false, true}) {
    SCOPED_TRACE(withLocation);
    auto table = NewTable(withLocation ? u"MitOrt" : u"OhneOrt");
    AddField(*table, u"Text", platform::ftString, 40);
    table->OnCreateTable = [&](TqvDataset*, TqvDataDictionary* aDictionary) {
      TqvMainIndicesDescriptor* indices = aDictionary->EnsureIndicesDescriptor();
      auto* key = static_cast<TqvMainIndexTokenKeyDescriptor*>(
          indices->AddIndexAllowDups(u"idxToken", 0, true, u"", &TqvMainIndexTokenKeyDescriptor::ClassInfo)
              ->GetKeyDescriptor());
      key->SetMaxTokenSize(4);
      key->SetIncludeLocation(withLocation);
    };
    table->CreateTable();
    table->SetIndexName(u"idxToken");
    table->Open();
    const size_t size = 10 + 2 + 2 * 4 + (withLocation ? 4 : 0);
    ASSERT_EQ(table->KeyBuffer(0).size(), size);

    auto token = [&](std::u16string_view aText) {
      table->SetKeyFields(0, {platform::Variant(aText)}, {}, 2);
      const std::vector<uint8_t>& key = table->KeyBuffer(0);
      uint16_t count;
      std::memcpy(&count, key.data() + 10, 2);
      std::u16string text(count, u'\0');
      std::memcpy(text.data(), key.data() + 12, count * 2u);
      for (size_t i = 12 + 2 * 4; i < key.size(); ++i)
        EXPECT_EQ(key[i], 0) << "location byte " << i;
      return text;
    };
    EXPECT_EQ(token(u"Haus"), u"Haus");
    EXPECT_EQ(token(u"Hausboot"), u"Haus");
    EXPECT_EQ(token(u"abc\U0001F600d"), u"abc");        // the pair stays whole
    EXPECT_EQ(token(u"ab\U0001F600d"), u"ab\U0001F600");
    EXPECT_EQ(table->KeyBuffer(0)[0], 1);                // Modified
    int32_t partial;
    std::memcpy(&partial, table->KeyBuffer(0).data() + 6, 4);
    EXPECT_EQ(partial, 2147483646);
    EXPECT_EQ(token(u""), u"");
    EXPECT_EQ(table->KeyBuffer(0)[0], 0);
    EXPECT_THROW(table->SetKeyFields(0, {platform::Variant(u"a"), platform::Variant(u"b")}, {}, 0),
                 platform::EDatabaseError);
  }
}

TEST_P(TableFixture, UpdateIndexDefsOnAClosedTableOpensItOnce)
{
  DefineGroups(*fTable);
  fTable->CreateTable();
  auto other = NewTable(u"Gruppe");
  other->UpdateIndexDefs();
  if (Counted())
    EXPECT_EQ(Server().CursorOpenModes.size(), 1u);
  EXPECT_FALSE(other->Active());
  ASSERT_EQ(other->IndexDefs().Count(), 2);
  EXPECT_EQ(other->IndexDefs()[1]->Name(), u"idxPrimary");
  other->UpdateIndexDefs();  // up to date: no second open
  if (Counted())
    EXPECT_EQ(Server().CursorOpenModes.size(), 1u);
}

// Persistent fields read their values where the table opened now keeps
// them: opened again on a table of another layout, each field reads the
// new table's column, not the place it had in the first one.
TEST_P(TableFixture, PersistentFieldsReadTheLayoutOfTheTableOpenedNow)
{
  const auto make = [&](std::u16string_view aName, bool aReordered, std::u16string_view aTitle, int64_t aNumber) {
    auto table = NewTable(aName);
    if (aReordered) {
      AddField(*table, u"Zahl", platform::ftLargeint);
      AddField(*table, u"Notiz", platform::ftString, 30);
    }
    AddField(*table, u"Titel", platform::ftString, 20);
    if (!aReordered)
      AddField(*table, u"Zahl", platform::ftLargeint);
    table->CreateTable();
    table->Open();
    table->Append();
    table->FieldByName(u"Titel")->SetAsString(aTitle);
    table->FieldByName(u"Zahl")->SetAsLargeInt(aNumber);
    if (aReordered)
      table->FieldByName(u"Notiz")->SetAsString(u"dazwischen");
    table->Post();
    table->Close();
  };
  make(u"Erste", false, u"eins", 1);
  make(u"Zweite", true, u"zwei", 2);

  auto* title = platform::Create<platform::TStringField>(fTable.get());
  title->SetFieldName(u"Titel");
  title->SetSize(20);
  title->SetDataSet(fTable.get());
  auto* number = platform::Create<platform::TLargeintField>(fTable.get());
  number->SetFieldName(u"Zahl");
  number->SetDataSet(fTable.get());
  for (const auto& [name, text, value] : {std::tuple{u"Erste", u"eins", 1}, std::tuple{u"Zweite", u"zwei", 2},
                                          std::tuple{u"Erste", u"eins", 1}}) {
    fTable->SetTableName(name);
    fTable->Open();
    EXPECT_EQ(title->GetAsString(), text) << platform::Utf16ToUtf8(name);
    EXPECT_EQ(number->GetAsLargeInt(), value) << platform::Utf16ToUtf8(name);
    fTable->Close();
  }
}

// An 8-bit text field hands out its text up to the first zero and one
// zero after it, whatever its buffer held and whatever was read before:
// empty, shorter and full-width texts and NULL, browsing and editing.
TEST_P(TableFixture, TextFieldsHandOutTheirTextAndOneZero)
{
  auto table = NewTable(u"Texte");
  AddField(*table, u"Nummer", platform::ftLargeint);
  AddField(*table, u"Text", platform::ftString, 8);
  table->IndexDefs().Add(u"idxNummer", u"Nummer", platform::ixPrimary | platform::ixUnique);
  table->CreateTable();
  table->SetIndexName(u"idxNummer");
  table->Open();
  const std::vector<std::optional<std::string>> texts = {"abcdefgh", "", "abc", std::nullopt, "abcdefgh", "x"};
  for (size_t i = 0; i < texts.size(); ++i) {
    table->Append();
    table->FieldByName(u"Nummer")->SetAsLargeInt(int64_t(i));
    if (texts[i])
      table->FieldByName(u"Text")->SetAsAnsiString(*texts[i]);
    table->Post();
  }
  platform::TField* text = table->FieldByName(u"Text");
  ASSERT_EQ(text->DataSize(), 9);
  const auto expectRead = [&](size_t aRow, const char* aWhere) {
    char buffer[12];
    std::memset(buffer, '#', sizeof(buffer));
    const bool read = text->GetData(buffer);
    ASSERT_EQ(read, texts[aRow].has_value()) << aWhere << " row " << aRow;
    if (!read)
      return;
    const std::string& wanted = *texts[aRow];
    EXPECT_EQ(std::string(buffer, wanted.size()), wanted) << aWhere << " row " << aRow;
    EXPECT_EQ(buffer[wanted.size()], '\0') << aWhere << " row " << aRow;
  };
  size_t row = 0;
  for (table->First(); !table->Eof(); table->Next(), ++row) {
    ASSERT_LT(row, texts.size());
    expectRead(row, "browsing");
    table->Edit();
    expectRead(row, "editing");
    table->Cancel();
  }
  EXPECT_EQ(row, texts.size());
}

INSTANTIATE_TEST_SUITE_P(Tables, TableFixture, ::testing::Values(TTableFolder::Doubles, TTableFolder::RealEngine),
                         [](const ::testing::TestParamInfo<TTableFolder>& aInfo) {
                           return aInfo.param == TTableFolder::Doubles ? "Doubles" : "RealEngine";
                         });

}  // namespace
}  // namespace qvdbTable_test
}  // namespace quill

namespace quill {
namespace qvdbTable_test {
namespace {

using test::TFaultTable;

// Notes with a group (index ignoring case) and a title, and note groups:
// ranges on the notes, and the notes as details of the groups. The notes'
// server cursor can be made to fail.
class IndexRangeFixture : public TableFixture {
 protected:
  void SetUp() override
  {
    TableFixture::SetUp();
    fNotes = MakeComponent<TFaultTable>(nullptr);
    fNotes->SetDatabase(fDatabase.get());
    fNotes->SetTableName(u"Notizen");
    AddField(*fNotes, u"Titel", platform::ftString, 120);
    AddField(*fNotes, u"Gruppe", platform::ftString, 40);
    fNotes->IndexDefs().Add(u"idxByGruppe", u"Gruppe", platform::ixCaseInsensitive);
    fNotes->IndexDefs().Add(u"idxByTitel", u"Titel", platform::ixNone);
    fNotes->CreateTable();
    fNotes->SetIndexName(u"idxByGruppe");
    fNotes->Open();
    const char16_t* const notes[][2] = {{u"Bericht", u"Arbeit"}, {u"Urlaub", u"Privat"}, {u"Termine", u"arbeit"},
                                         {u"Lauf", u"Sport"}, {u"Kino", u"Privat"}};
    for (const auto& note : notes) {
      fNotes->Append();
      fNotes->FieldByName(u"Titel")->SetAsString(note[0]);
      fNotes->FieldByName(u"Gruppe")->SetAsString(note[1]);
      fNotes->Post();
    }
  }
  void TearDown() override
  {
    fNotes.reset();
    TableFixture::TearDown();
  }
  std::vector<std::u16string> Titles()
  {
    std::vector<std::u16string> titles;
    for (fNotes->First(); !fNotes->Eof(); fNotes->Next())
      titles.push_back(fNotes->FieldByName(u"Titel")->GetAsString());
    return titles;
  }
  // The memory table's count of the server call (0 on the real engine).
  int NotesCalls(const char* aName) { return Counted() ? fFolder.Find(u"Notizen")->Table->Count(aName) : 0; }

  TComponentPtr<TFaultTable> fNotes;
};

TEST_P(IndexRangeFixture, RangesFromTheKeyBuffers)
{
  fNotes->SetRangeStart();
  EXPECT_EQ(fNotes->State(), platform::dsSetKey);
  fNotes->FieldByName(u"Gruppe")->SetAsString(u"Arbeit");
  try {
    fNotes->FieldByName(u"Titel")->SetAsString(u"x");
    ADD_FAILURE() << "no error";
  } catch (const platform::EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Feld 'Titel' ist nicht indiziert und kann nicht verändert werden");
  }
  fNotes->Post();
  fNotes->SetRangeEnd();
  fNotes->FieldByName(u"Gruppe")->SetAsString(u"ARBEIT");
  fNotes->Post();
  EXPECT_EQ(fNotes->State(), platform::dsBrowse);
  EXPECT_EQ(Titles().size(), 5u);  // not applied yet

  fNotes->ApplyRange();
  EXPECT_EQ(Titles(), (std::vector<std::u16string>{u"Bericht", u"Termine"}));
  fNotes->ApplyRange();
  if (Counted())
    EXPECT_EQ(NotesCalls("SetRange"), 1);

  // A cancelled key edit leaves the buffer as it was.
  std::vector<uint8_t> before = fNotes->KeyBuffer(1);
  fNotes->SetRangeStart();
  fNotes->FieldByName(u"Gruppe")->SetAsString(u"Sport");
  fNotes->Cancel();
  EXPECT_EQ(fNotes->KeyBuffer(1), before);

  fNotes->CancelRange();
  EXPECT_EQ(Titles().size(), 5u);
  if (Counted())
    EXPECT_EQ(NotesCalls("ResetRange"), 1);
  fNotes->CancelRange();  // no range: no server call
  if (Counted())
    EXPECT_EQ(NotesCalls("ResetRange"), 1);

  // SetKeyFields: a prefix of any length for the last text field.
  fNotes->SetKeyFields(1, {platform::Variant(u"Pri")}, {}, 2);
  fNotes->SetKeyFields(2, {platform::Variant(u"Pri")}, {}, 2);
  fNotes->ApplyRange();
  EXPECT_EQ(Titles(), (std::vector<std::u16string>{u"Urlaub", u"Kino"}));
  // Switching the index drops the range.
  fNotes->SetIndexName(u"idxByTitel");
  EXPECT_EQ(Titles().size(), 5u);
}

// A switch the server refuses leaves the index, the six key buffers and
// the range as they were; the range keeps working.
TEST_P(IndexRangeFixture, ARefusedIndexSwitchChangesNothing)
{
  fNotes->SetKeyFields(1, {platform::Variant(u"Pri")}, {}, 2);
  fNotes->SetKeyFields(2, {platform::Variant(u"Pri")}, {}, 2);
  fNotes->ApplyRange();
  const std::vector<std::u16string> ranged{u"Urlaub", u"Kino"};
  ASSERT_EQ(Titles(), ranged);
  std::vector<std::vector<uint8_t>> buffers;
  for (int32_t i = 0; i < 6; ++i)
    buffers.push_back(fNotes->KeyBuffer(i));
  fNotes->Faults().Fail("SwitchToIndex", qvErrFileLocked);
  EXPECT_EQ(CatchDatabaseError([&] { fNotes->SetIndexName(u"idxByTitel"); }).Code, qvErrFileLocked);
  EXPECT_EQ(fNotes->IndexName(), u"idxByGruppe");
  for (int32_t i = 0; i < 6; ++i)
    EXPECT_EQ(fNotes->KeyBuffer(i), buffers[size_t(i)]) << i;
  EXPECT_EQ(Titles(), ranged);
  fNotes->SetKeyFields(1, {platform::Variant(u"Arbeit")}, {}, 0);
  fNotes->SetKeyFields(2, {platform::Variant(u"Arbeit")}, {}, 0);
  fNotes->ApplyRange();
  EXPECT_EQ(Titles(), (std::vector<std::u16string>{u"Bericht", u"Termine"}));
  // The next switch works and drops the range (the doubles keep storage
  // order: the rows are compared as a set).
  fNotes->SetIndexName(u"idxByTitel");
  EXPECT_EQ(fNotes->IndexName(), u"idxByTitel");
  std::vector<std::u16string> all = Titles();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::u16string>{u"Bericht", u"Kino", u"Lauf", u"Termine", u"Urlaub"}));
}

TEST_P(IndexRangeFixture, LocateAndLookupSearchAnIndex)
{
  auto title = [&] { return fNotes->FieldByName(u"Titel")->GetAsString(); };
  // Another index begins with the field: a clone on it; the own index stays.
  EXPECT_TRUE(fNotes->Locate(u"Titel", platform::Variant(u"Kino"), platform::loNone));
  EXPECT_EQ(title(), u"Kino");
  if (Counted())
    EXPECT_EQ(NotesCalls("Clone"), 1);
  EXPECT_NE(fNotes->LookupCursor(), nullptr);
  EXPECT_EQ(fNotes->CurrentIndexName(), u"idxByGruppe");
  EXPECT_TRUE(fNotes->Locate(u"Titel", platform::Variant(u"Ur"), platform::loPartialKey));
  EXPECT_EQ(title(), u"Urlaub");
  if (Counted())
    EXPECT_EQ(NotesCalls("Clone"), 1);  // the same clone again
  // The next note in the table's order: the index's on the real table,
  // the insertion order on the memory table (which keeps no index order).
  fNotes->Next();
  EXPECT_EQ(title(), Real() ? u"Kino" : u"Termine");

  // The own index fits (it ignores case): no clone, no filter, and the
  // record the key search read is the one shown, not read again.
  int locates = NotesCalls("LocateRecord");
  const int gets = NotesCalls("RecordGet");
  EXPECT_TRUE(fNotes->Locate(u"Gruppe", platform::Variant(u"privat"), platform::loCaseInsensitive));
  EXPECT_EQ(title(), u"Urlaub");
  if (Counted())
    EXPECT_EQ(NotesCalls("RecordGet"), gets);
  fNotes->SetFlipOrder(true);
  EXPECT_TRUE(fNotes->Locate(u"Gruppe", platform::Variant(u"PRIVAT"), platform::loCaseInsensitive));
  EXPECT_EQ(title(), u"Kino");
  fNotes->SetFlipOrder(false);
  if (Counted())
    EXPECT_EQ(NotesCalls("LocateRecord"), locates);
  if (Counted())
    EXPECT_EQ(NotesCalls("Clone"), 1);

  // No index fits a case-sensitive search on Gruppe: the filter search.
  EXPECT_FALSE(fNotes->Locate(u"Gruppe", platform::Variant(u"privat"), platform::loNone));
  if (Counted())
    EXPECT_EQ(NotesCalls("LocateRecord"), locates + 1);
  EXPECT_EQ(title(), u"Kino");
  // The filter search finds the first match wherever the table stands:
  // on that match itself, before it and behind it.
  for (bool last : {false, false, true}) {
    if (last)
      fNotes->Last();
    EXPECT_TRUE(fNotes->Locate(u"Gruppe", platform::Variant(u"Privat"), platform::loNone));
    EXPECT_EQ(title(), u"Urlaub");
  }

  // Lookup through the clone keeps the position.
  fNotes->First();
  EXPECT_EQ(fNotes->Lookup(u"Titel", platform::Variant(u"Lauf"), u"Gruppe").AsString(), u"Sport");
  EXPECT_EQ(title(), u"Bericht");
  EXPECT_TRUE(fNotes->Lookup(u"Titel", platform::Variant(u"Nichts"), u"Gruppe").IsNull());
  EXPECT_EQ(title(), u"Bericht");
}

// A search on the own index's whole key finds by the values given alone:
// nothing of the record read before (a longer title, its other field)
// leaks into the next key.
TEST_P(IndexRangeFixture, LocateOnTheWholeOwnKeyIgnoresTheRecordReadBefore)
{
  fNotes->SetIndexName(u"idxByTitel");
  auto title = [&] { return fNotes->FieldByName(u"Titel")->GetAsString(); };
  const struct {
    const char16_t* Search;
    platform::TLocateOptions Options;
    const char16_t* Found;  // nullptr: not found, the position stays
  } cases[] = {
      {u"Lauf", platform::loNone, u"Lauf"},         {u"Lau", platform::loNone, nullptr},
      {u"Urlaub", platform::loNone, u"Urlaub"},     {u"Ur", platform::loNone, nullptr},
      {u"Ur", platform::loPartialKey, u"Urlaub"},   {u"Kino", platform::loNone, u"Kino"},
      {u"Termine", platform::loNone, u"Termine"},   {u"Bericht", platform::loNone, u"Bericht"},
      {u"", platform::loNone, nullptr},             {u"Kin", platform::loPartialKey, u"Kino"},
  };
  std::u16string shown = title();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Search, c.Search + std::char_traits<char16_t>::length(c.Search)));
    EXPECT_EQ(fNotes->Locate(u"Titel", platform::Variant(c.Search), c.Options), c.Found != nullptr);
    if (c.Found)
      shown = c.Found;
    EXPECT_EQ(title(), shown);
  }
  if (Counted())
    EXPECT_EQ(NotesCalls("Clone"), 0);
  // A read-only field still takes the value it is searched for.
  fNotes->FieldByName(u"Titel")->SetReadOnly(true);
  EXPECT_TRUE(fNotes->Locate(u"Titel", platform::Variant(u"Lauf"), platform::loNone));
  EXPECT_EQ(title(), u"Lauf");
}

// Locate keeps the fields it found by name for the next call with the same
// names while the fields stay: a renamed field answers to its new name
// only, and the fields a reopen makes anew are the ones searched.
TEST_P(IndexRangeFixture, LocateFindsRenamedAndReopenedFieldsByTheirNames)
{
  auto title = [&] { return fNotes->FieldByName(u"Titel")->GetAsString(); };
  EXPECT_TRUE(fNotes->Locate(u"Gruppe", platform::Variant(u"sport"), platform::loCaseInsensitive));
  EXPECT_EQ(title(), u"Lauf");
  platform::TField* group = fNotes->FieldByName(u"Gruppe");
  group->SetFieldName(u"Bereich");
  EXPECT_THROW(fNotes->Locate(u"Gruppe", platform::Variant(u"privat"), platform::loCaseInsensitive),
               platform::EDatabaseError);
  EXPECT_EQ(title(), u"Lauf");
  EXPECT_TRUE(fNotes->Locate(u"Bereich", platform::Variant(u"privat"), platform::loCaseInsensitive));
  EXPECT_EQ(title(), u"Urlaub");
  group->SetFieldName(u"Gruppe");
  EXPECT_TRUE(fNotes->Locate(u"Gruppe", platform::Variant(u"arbeit"), platform::loCaseInsensitive));
  EXPECT_EQ(title(), u"Bericht");
  fNotes->Close();
  fNotes->Open();
  EXPECT_TRUE(fNotes->Locate(u"Gruppe", platform::Variant(u"sport"), platform::loCaseInsensitive));
  EXPECT_EQ(title(), u"Lauf");
  EXPECT_FALSE(fNotes->Locate(u"Gruppe", platform::Variant(u"Garten"), platform::loCaseInsensitive));
  EXPECT_EQ(title(), u"Lauf");
}

TEST_P(IndexRangeFixture, DetailsFollowTheirMaster)
{
  DefineGroups(*fTable);
  fTable->CreateTable();
  fTable->Open();
  AddGroup(*fTable, u"Arbeit");
  AddGroup(*fTable, u"Privat");
  fTable->First();
  auto groups = MakeComponent<platform::TDataSource>(nullptr);
  groups->SetName(u"dsGruppe");
  groups->SetDataSet(fTable.get());

  fNotes->Close();
  fNotes->SetMasterSource(groups.get());
  fNotes->SetMasterFields(u"Gruppe");
  fNotes->Open();
  EXPECT_EQ(Titles(), (std::vector<std::u16string>{u"Bericht", u"Termine"}));
  fTable->Next();
  EXPECT_EQ(Titles(), (std::vector<std::u16string>{u"Urlaub", u"Kino"}));
  fNotes->Append();
  EXPECT_EQ(fNotes->FieldByName(u"Gruppe")->GetAsString(), u"Privat");
  fNotes->Cancel();

  // The master may not depend on its detail.
  auto notes = MakeComponent<platform::TDataSource>(nullptr);
  notes->SetName(u"dsNotizen");
  notes->SetDataSet(fNotes.get());
  try {
    fTable->SetMasterSource(notes.get());
    ADD_FAILURE() << "no error";
  } catch (const platform::EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Circular data link with data source [dsNotizen]");
  }
  fNotes->SetMasterSource(nullptr);
}

// A value written while editing reaches the field's change event, the
// dataset's modified flag and the data sources at once; while the controls
// are switched off, everything but the sources.
TEST_P(IndexRangeFixture, AFieldWriteReachesTheSourcesAndTheChangeEvent)
{
  auto source = MakeComponent<platform::TDataSource>(nullptr);
  source->SetDataSet(fNotes.get());
  std::vector<platform::TField*> heard;
  source->SetOnDataChange([&](platform::TObject*, platform::TField* aField) {
    if (aField)
      heard.push_back(aField);
  });
  platform::TField* title = fNotes->FieldByName(u"Titel");
  platform::TField* group = fNotes->FieldByName(u"Gruppe");
  int changes = 0;
  title->SetOnChange([&](platform::TField*) { ++changes; });
  fNotes->First();
  fNotes->Edit();
  EXPECT_FALSE(fNotes->Modified());
  title->SetAsString(u"Neu");
  group->SetAsString(u"Sport");
  EXPECT_EQ(heard, (std::vector<platform::TField*>{title, group}));
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(fNotes->Modified());

  fNotes->Cancel();
  fNotes->Edit();
  fNotes->DisableControls();
  title->SetAsString(u"Leise");
  fNotes->EnableControls();
  EXPECT_EQ(heard.size(), 2u) << "the controls were switched off";
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(fNotes->Modified());
  fNotes->Cancel();
  source->SetDataSet(nullptr);
}

// A step of a table that a one-record link shows: the link hears the
// browse-mode check and then the scroll of every step, and reads the
// record stepped to; a step while editing posts the edit first.
TEST_P(IndexRangeFixture, AStepIsHeardByALinkOfOneRecord)
{
  class TLoggingLink : public platform::TDataLink {
   public:
    std::vector<std::u16string> Log;

   protected:
    void CheckBrowseMode() override { Log.push_back(u"check"); }
    void DataSetScrolled(int32_t) override
    {
      Log.push_back(u"scrolled " + DataSource()->DataSet()->FieldByName(u"Titel")->GetAsString());
    }
  };
  const std::vector<std::u16string> titles = Titles();
  ASSERT_EQ(titles.size(), 5u);
  auto source = MakeComponent<platform::TDataSource>(nullptr);
  source->SetDataSet(fNotes.get());
  TLoggingLink link;
  link.SetDataSource(source.get());
  fNotes->First();
  std::vector<std::u16string> wanted;
  for (size_t i = 1; i < titles.size(); ++i) {
    link.Log.clear();
    if (i == 2) {
      fNotes->Edit();
      fNotes->FieldByName(u"Gruppe")->SetAsString(u"Neu");
    }
    fNotes->Next();
    // The post of the edit asks the link again before the scroll.
    if (i == 2) {
      ASSERT_GE(link.Log.size(), 2u);
      EXPECT_EQ(std::count(link.Log.begin(), link.Log.end(), u"check"), int64_t(link.Log.size() - 1)) << i;
      EXPECT_EQ(link.Log.back(), u"scrolled " + titles[i]) << i;
    } else {
      EXPECT_EQ(link.Log, (std::vector<std::u16string>{u"check", u"scrolled " + titles[i]})) << i;
    }
    EXPECT_EQ(fNotes->State(), platform::dsBrowse);
  }
  link.SetDataSource(nullptr);
  source->SetDataSet(nullptr);
  ASSERT_TRUE(fNotes->Locate(u"Gruppe", platform::Variant(u"Neu"), platform::loNone));
  EXPECT_EQ(fNotes->FieldByName(u"Titel")->GetAsString(), titles[1]);
}

TEST_P(IndexRangeFixture, ProviderSupport)
{
  auto names = [](const platform::TIndexDefs& aDefs) {
    std::vector<std::u16string> list;
    for (int32_t i = 0; i < aDefs.Count(); ++i)
      list.push_back(aDefs[i]->Name());
    return list;
  };
  // The table's reading order is no index for a provider.
  std::vector<std::u16string> all = names(*fNotes->PSGetIndexDefs(platform::ixNone));
  EXPECT_EQ(std::count(all.begin(), all.end(), u"idxByGruppe"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), u"idxByTitel"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), TqvIndexDataSet::kSequentialAccessIndex), 0);
  EXPECT_EQ(names(*fNotes->PSGetIndexDefs(platform::ixCaseInsensitive)),
            std::vector<std::u16string>{u"idxByGruppe"});

  // The default order is the current index; the key fields come from the
  // field flags, as the notes have no unique index.
  auto order = fNotes->PSGetDefaultOrder();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->Name(), u"idxByGruppe");
  EXPECT_EQ(fNotes->PSGetKeyFields(), u"");
  fNotes->FieldByName(u"Titel")->SetProviderFlags(platform::pfInWhere | platform::pfInKey);
  EXPECT_EQ(fNotes->PSGetKeyFields(), u"Titel");

  // Parameters make the range: one without a field name goes to the index
  // field; no parameters drop the range.
  platform::TParams params;
  params.CreateParam(platform::ftString, u"", platform::ptInput)->SetAsString(u"privat");
  fNotes->PSSetParams(params);
  EXPECT_EQ(Titles(), (std::vector<std::u16string>{u"Urlaub", u"Kino"}));
  params[0]->SetName(u"Gruppe");
  params[0]->SetAsString(u"Sport");
  fNotes->PSSetParams(params);
  EXPECT_EQ(Titles(), (std::vector<std::u16string>{u"Lauf"}));
  fNotes->PSSetParams(platform::TParams());
  EXPECT_EQ(Titles().size(), 5u);

  // Groups: no current index by name, so the primary definition is the
  // order and gives the key fields.
  DefineGroups(*fTable);
  fTable->CreateTable();
  fTable->Open();
  auto primary = fTable->PSGetDefaultOrder();
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->Name(), u"idxPrimary");
  EXPECT_EQ(fTable->PSGetKeyFields(), u"Gruppe");
}

INSTANTIATE_TEST_SUITE_P(Tables, IndexRangeFixture, ::testing::Values(TTableFolder::Doubles, TTableFolder::RealEngine),
                         [](const ::testing::TestParamInfo<TTableFolder>& aInfo) {
                           return aInfo.param == TTableFolder::Doubles ? "Doubles" : "RealEngine";
                         });

}  // namespace
}  // namespace qvdbTable_test
}  // namespace quill
