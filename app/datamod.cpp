/*
 * Wires up the application's database components once, then lets start-up define, create, open and
 * close the tables behind them. The constructor only links objects: engine to session, session to
 * database, database to tables and queries, and these to data sources and report connections. It
 * opens no table. SetFolders comes next, because it gives the database the path its tables lie
 * under. The layout operations fill a table component's definitions, and OpenOrCreate runs one
 * only when the table is missing. CloseTables and OpenTables later release and reopen the same
 * four table components.
 */
#include "app/datamod.h"

#include <chrono>
#include <thread>
#include <utility>

#include "app/UDF/dateitools.h"
#include "app/UDF/tools.h"
#include "app/report/ReportProject.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbQuery.h"
#include "engine/dataset/qvdbSession.h"
#include "engine/dataset/qvdbTable.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/sql/engine/qvsqlEngine.h"
#include "platform/DbDefs.h"
#include "platform/DbLinks.h"

namespace tasklore {

using quill::TqvTable;
using quill::platform::TFieldType;
namespace db = quill::platform;

// Polls the task every 5 ms, so a task that takes 12 ms is noticed at about the fourth poll. An
// error of GetStatus itself ends the wait and is returned in place of a task result, so a nonzero
// answer can come from either. There is no time limit.
int32_t AwaitServerTask(quill::TqvAbstractTaskInfo* aTask)
{
  if (!aTask)
    return 0;
  // Takes ownership, so the record is freed on each way out of the loop; the caller must not use
  // aTask afterwards.
  std::unique_ptr<quill::TqvAbstractTaskInfo, quill::platform::TFreeObject> task(aTask);
  for (;;) {
    bool finished = false;
    quill::TqvTaskStatus status;
    if (quill::TqvErrorCode code = task->GetStatus(finished, status))
      return code;
    if (finished || status.Finished)
      return status.ResultCode;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Only looks for the portable folder and creates nothing. Whichever branch is taken, tables and
// settings share one folder.
TDataFolders ChooseDataFolders(std::u16string_view aProgramFolder)
{
  TDataFolders folders;
  std::u16string data = WithTrailingBackslash(aProgramFolder) + kPortableDataFolder;
  if (FolderExists(data)) {
    folders.DatabaseFolder = data;
    folders.Portable = true;
  } else {
    // No separator is added between the two parts, so the text from GetSpecialFolder has to end
    // with one.
    folders.DatabaseFolder = GetSpecialFolder(27) + kDataHomeFolder;
  }
  folders.SettingsFolder = folders.DatabaseFolder;
  return folders;
}

namespace {

// The component is created with nullptr as its argument, and the returned pointer frees it through
// TFreeObject.
template <class T>
std::unique_ptr<T, quill::platform::TFreeObject> Make(std::u16string_view aName)
{
  std::unique_ptr<T, quill::platform::TFreeObject> component(quill::platform::Create<T>(nullptr));
  component->SetName(aName);
  return component;
}

// A size of 0 stands for types without a length of their own, such as dates, integers and memos.
void AddField(TqvTable& aTable, std::u16string_view aName, TFieldType aType, int32_t aSize = 0)
{
  db::TFieldDef* def = aTable.FieldDefs().AddFieldDef();
  def->SetName(aName);
  def->SetDataType(aType);
  def->SetSize(aSize);
}

// Each layout starts with this, so that running it twice on one component does not add its fields
// and indexes a second time.
void ClearDefs(TqvTable& aTable)
{
  aTable.FieldDefs().Clear();
  aTable.IndexDefs().Clear();
}

// Creates aTable from its definitions when the server does not know it.
void CreateWhenMissing(TqvTable& aTable)
{
  if (!aTable.TableExists())
    aTable.CreateTable();
}

}  // namespace

// With an engine handed in, fSqlEngine and fOwnEngine stay null and fEngine merely borrows the
// caller's object, which must outlive the module. The rest of the set-up uses fEngine alone and is
// the same in both cases.
TdmMain::TdmMain(quill::TqvBaseServerEngine* aServerEngine)
{
  if (aServerEngine) {
    fEngine = aServerEngine;
  } else {
    // The module's SQL engine, without statement logging.
    fSqlEngine = Make<quill::TqvSqlEngine>(u"qvSqlEngine1");
    fSqlEngine->SetStmtLogging(false);
    fSqlEngine->SetStmtLogTableName(kStmtLogTableName);
    fOwnEngine = Make<quill::TqvServerEngine>(u"qvServerEngine1");
    fOwnEngine->SetSqlEngine(fSqlEngine.get());
    fOwnEngine->SetOptions(0);
    fOwnEngine->SetTableExtension(kTableExtension);
    fOwnEngine->SetDisplayCategory(kDisplayCategory);
    fEngine = fOwnEngine.get();
  }
  fSession = Make<quill::TqvSession>(u"qvSession1");
  fSession->SetServerEngine(fEngine);
  fDatabase = Make<quill::TqvDatabase>(u"qvDatabase");
  fDatabase->SetSession(fSession.get());

  auto table = [&](std::u16string_view aComponent, std::u16string_view aTable) {
    auto component = Make<TqvTable>(aComponent);
    component->SetDatabase(fDatabase.get());
    component->SetTableName(aTable);
    return component;
  };
  fTodo = table(u"tbtodo", kTaskTable);
  fTodo->SetOptions(quill::dsoRecNoSupport);
  fNotes = table(u"TableNotes", kNotesTable);
  // Until the filter is changed, the notes table and everything reading it, dsNotes and the report
  // connection included, shows only the group "Allgemein".
  fNotes->SetFilterText(u"Gruppe='Allgemein'");
  fNotes->SetFiltered(true);
  // The name must match the descending index that CreateNotesTable defines, or the newest-first
  // order is lost.
  fNotes->SetIndexName(u"idxByDatum");
  fGroups = table(u"TableGruppe", kGroupTable);
  fAddresses = table(u"tableAdressen", kAddressTable);

  fTodoSource = Make<db::TDataSource>(u"dsTodo");
  fTodoSource->SetDataSet(fTodo.get());
  fNotesSource = Make<db::TDataSource>(u"dsNotes");
  fNotesSource->SetDataSet(fNotes.get());

  auto query = [&](std::u16string_view aComponent) {
    auto component = Make<quill::TqvQuery>(aComponent);
    component->SetDatabase(fDatabase.get());
    component->SetRequestLive(true);
    return component;
  };
  fTempQuery = query(u"tempQuery");
  fQuery2 = query(u"qvQuery2");
  // Only the text is set here. The query stays closed, as the database has no path yet.
  fQuery2->SetSQL(kKeylessTasksSql);
  fQuery2Source = Make<db::TDataSource>(u"DataSource1");
  fQuery2Source->SetDataSet(fQuery2.get());

  // The report set-up, before any database work: the project with its
  // first file, its writer's settings (TReportWriterSettings' defaults:
  // "Drucke Seite %p", millimetres, "Pelk Orbel Druckvorschau", scale 100),
  // the connections, and the components its layouts may use.
  fReportProject = std::make_unique<TReportProject>();
  fReportProject->SetProjectFile(WithTrailingBackslash(GetProgramFolder()) + u"reports/" + kReportProjectFile);
  // The project gets plain pointers to the tables. fReportProject is the last member declared, so
  // it is destroyed before them.
  fReportProject->SetConnection(u"Rvtbtodo", fTodo.get());
  fReportProject->SetConnection(u"RvtbNotes", fNotes.get());
  RegisterStandardReportComponents();
}

// Defined here, where the component types that the header only forward-declares are complete.
// Members go in reverse order of declaration: report project, queries, tables, database, session,
// own server engine, SQL engine.
TdmMain::~TdmMain() = default;

// The folders must come without a trailing slash, since one is added here: "x/" would give "x//"
// before the file name.
void TdmMain::SetFolders(const TDataFolders& aFolders)
{
  DatabaseFolder = aFolders.DatabaseFolder;
  SettingsFolder = aFolders.SettingsFolder;
  TaskTableFile = DatabaseFolder + u"/" + kTaskTableFileName;
  IniFileName = SettingsFolder + u"/" + kSettingsFileName;
  fDatabase->SetAliasPath(DatabaseFolder);
}

// Task table "tasklore": 16 fields, none required, no index (the task list
// sorts the rows itself). "key" holds the task's GUID text; a NULL key
// marks a broken row. "Kunden" came last; tables of the old layout lack it.
void TdmMain::DefineTaskFields()
{
  TqvTable& t = *fTodo;
  ClearDefs(t);
  AddField(t, u"ID", db::ftAutoInc);
  AddField(t, u"key", db::ftString, 40);
  AddField(t, u"subject", db::ftString, 80);
  AddField(t, u"notes", db::ftString, 254);
  AddField(t, u"creationDa", db::ftDate);
  AddField(t, u"dueDate", db::ftDate);
  AddField(t, u"CompDate", db::ftDate);
  AddField(t, u"Resource", db::ftString, 60);
  AddField(t, u"Status", db::ftInteger);
  AddField(t, u"Priority", db::ftInteger);
  AddField(t, u"Progress", db::ftInteger);
  AddField(t, u"Complete", db::ftBoolean);
  AddField(t, u"Kategorie", db::ftString, 80);
  AddField(t, u"Projekt", db::ftString, 80);
  AddField(t, u"Details", db::ftMemo);
  // This is the sixteenth field, one more than kOldTaskFieldCount, so a table with 15 fields has
  // the old layout. This operation stops at the definitions; unlike the Create operations it
  // creates no table.
  AddField(t, kCustomerField, db::ftInteger);
}

// Note groups "Gruppe": the group "Allgemein" has no row.
void TdmMain::CreateGroupTable()
{
  TqvTable& t = *fGroups;
  ClearDefs(t);
  AddField(t, u"ID", db::ftAutoInc);
  AddField(t, u"Gruppe", db::ftString, 40);
  AddField(t, u"Datum", db::ftDateTime);
  t.IndexDefs().Add(u"idxPrimary", u"ID", db::ixPrimary);
  // Group names are indexed without regard to case, as are the "Gruppe" indexes of the notes and
  // the addresses.
  t.IndexDefs().Add(u"idxByGruppe", u"Gruppe", db::ixCaseInsensitive);
  t.IndexDefs().Add(u"idxByDatum", u"Datum", db::ixDescending);
  CreateWhenMissing(t);
}

// Notes "Notizen", read newest first through "idxByDatum".
void TdmMain::CreateNotesTable()
{
  TqvTable& t = *fNotes;
  ClearDefs(t);
  AddField(t, u"ID", db::ftAutoInc);
  AddField(t, u"Titel", db::ftString, 120);
  AddField(t, u"Datum", db::ftDateTime);
  AddField(t, u"Gruppe", db::ftString, 40);
  AddField(t, u"Notiz", db::ftMemo);
  t.IndexDefs().Add(u"idxPrimary", u"ID", db::ixPrimary);
  t.IndexDefs().Add(u"idxByTitel", u"Titel", db::ixCaseInsensitive);
  t.IndexDefs().Add(u"idxByGruppe", u"Gruppe", db::ixCaseInsensitive);
  t.IndexDefs().Add(u"idxByDatum", u"Datum", db::ixDescending);
  CreateWhenMissing(t);
}

// Addresses "Adressen": 49 fields, none required; no window edits them.
// Seven integer fields default to 0: SQL sets the defaults on a table this
// operation has just created.
void TdmMain::CreateAddressTable()
{
  TqvTable& t = *fAddresses;
  ClearDefs(t);
  struct TDef {
    const char16_t* Name;
    TFieldType Type;
    int32_t Size;
  };
  // The order of the rows is the order in which the fields are added. Size is 0 for every type
  // except strings. The seven ftInteger rows are the ones kAddressDefaultsSql names, so a renamed
  // field must be changed there too.
  static const TDef kFields[] = {
      {u"ID", db::ftAutoInc, 0},          {u"Kundennr", db::ftString, 25},    {u"Vorname", db::ftString, 40},
      {u"Nachname", db::ftString, 40},    {u"Strasse", db::ftString, 30},     {u"Plz", db::ftString, 10},
      {u"Ort", db::ftString, 40},         {u"Bundesland", db::ftString, 60},  {u"Land", db::ftString, 60},
      {u"Telfirma", db::ftString, 40},    {u"Telhome", db::ftString, 40},     {u"Telefax", db::ftString, 40},
      {u"Mobil", db::ftString, 40},       {u"Email", db::ftString, 50},       {u"Geburtstag", db::ftDate, 0},
      {u"Internet", db::ftString, 70},    {u"Gruppe", db::ftString, 60},      {u"Notiz", db::ftMemo, 0},
      {u"Abteilung", db::ftString, 60},   {u"Firma", db::ftString, 60},       {u"Anrede", db::ftString, 60},
      {u"Briefanrede", db::ftString, 60}, {u"Markiert", db::ftInteger, 0},    {u"EDatum", db::ftDate, 0},
      {u"ADatum", db::ftDate, 0},         {u"Freifeld1", db::ftString, 60},   {u"Freifeld2", db::ftString, 60},
      {u"Freifeld3", db::ftString, 60},   {u"Freifeld4", db::ftString, 60},   {u"Freifeld5", db::ftString, 60},
      {u"Numeric1", db::ftInteger, 0},    {u"Numeric2", db::ftInteger, 0},    {u"Numeric3", db::ftInteger, 0},
      {u"Date1", db::ftDate, 0},          {u"Gruppe2", db::ftString, 80},     {u"Ctree_id", db::ftInteger, 0},
      {u"Sichtbar", db::ftInteger, 0},    {u"Gruppe3", db::ftString, 80},     {u"PTitel", db::ftString, 40},
      {u"Letzter_kontakt", db::ftDate, 0}, {u"Praeferenz", db::ftString, 40}, {u"Typ", db::ftString, 40},
      {u"Gebiet", db::ftString, 40},      {u"Branche1", db::ftString, 120},   {u"Branche2", db::ftString, 120},
      {u"Branche3", db::ftString, 120},   {u"Kunde_seit", db::ftDate, 0},     {u"Wichtig", db::ftInteger, 0},
      {u"Adresse2", db::ftString, 60},
  };
  for (const TDef& field : kFields)
    AddField(t, field.Name, field.Type, field.Size);
  t.IndexDefs().Add(u"idxPrimary", u"ID", db::ixPrimary);
  static const std::pair<const char16_t*, const char16_t*> kIndices[] = {
      {u"idxByKundenNr", u"Kundennr"}, {u"idxByNachname", u"Nachname"}, {u"idxByOrt", u"Ort"},
      {u"idxByFirma", u"Firma"},       {u"idxByGruppe", u"Gruppe"}};
  for (const auto& [name, field] : kIndices)
    t.IndexDefs().Add(name, field, db::ixCaseInsensitive);
  // Tested here instead of through CreateWhenMissing, because the code below must run only for a
  // table that was just created. An existing table keeps its defaults untouched.
  if (t.TableExists())
    return;
  t.CreateTable();
  quill::TqvQuery& query = *fTempQuery;
  // tempQuery is shared with other work, so a result left open is closed before the text changes.
  query.Close();
  std::u16string text;
  // Joins the seven statements, each ending in a semicolon, into one text that a single ExecSQL
  // runs.
  for (const char16_t* line : kAddressDefaultsSql)
    text += std::u16string(line) + u"\n";
  query.SetSQL(text);
  try {
    query.ExecSQL();
  } catch (const std::exception& e) {
    // The text is cleared on this path as well, so the shared query does not keep it after a
    // failure. The new exception type lets start-up tell this error from others.
    query.SetSQL(u"");
    throw EStartupStepError(e.what());
  }
  query.SetSQL(u"");
}

// aCreate is called only for a missing table, so the definitions of an existing one are not
// reloaded here. aCreate must be the operation that belongs to aTable, since nothing checks the
// pairing.
void TdmMain::OpenOrCreate(TqvTable& aTable, void (TdmMain::*aCreate)())
{
  if (!aTable.TableExists()) {
    (this->*aCreate)();
    // Asks again after the creation. If the table is still missing, it stays closed and no error
    // is raised here, so a caller cannot take an open table for granted.
    if (!aTable.TableExists())
      return;
  }
  aTable.Open();
  aTable.First();
}

// An exception ends the sequence: when CreateAddressTable raises EStartupStepError, "Gruppe" is
// already open but "Notizen" has not been reached. The task table is not handled here.
void TdmMain::OpenOrCreateSideTables()
{
  OpenOrCreate(*fGroups, &TdmMain::CreateGroupTable);
  OpenOrCreate(*fAddresses, &TdmMain::CreateAddressTable);
  OpenOrCreate(*fNotes, &TdmMain::CreateNotesTable);
}

void TdmMain::CloseTables()
{
  // The live result of the start reads the task table.
  fQuery2->Close();
  // The tables go before the database and the database before the session, so that nothing is
  // closed while something built on it is still open.
  fNotes->Close();
  fGroups->Close();
  fTodo->Close();
  fAddresses->Close();
  fDatabase->Close();
  fSession->Close();
}

// The database comes first because the tables are reached through it. There is no existence test
// as in OpenOrCreate, so the tables must have been created before. fQuery2, which CloseTables
// closes, stays closed.
void TdmMain::OpenTables()
{
  fDatabase->Open();
  fAddresses->Open();
  fNotes->Open();
  fGroups->Open();
  fTodo->Open();
}

}  // namespace tasklore
