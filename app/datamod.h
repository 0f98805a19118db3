// The data module TdmMain: the one object that owns the engine components
// of the application (server engine, session, database), its four table
// components "tasklore" (tbtodo), "Notizen" (TableNotes), "Gruppe"
// (TableGruppe) and "Adressen" (tableAdressen) with their data sources, and
// the four paths every part of the application reads. It defines and
// creates the tables (their layouts are below, next to the code) and opens
// or creates the whole database for the main window's start-up.
//
// The server engine comes through a seam: the application's data module
// makes its own in-process engine (table extension "qv1", no options) with
// its SQL engine qvSqlEngine1, tests hand in a double engine. Every other
// component is the module's own and is freed with it, queries and tables
// first. The application's SQL runs through the two queries: tempQuery
// (the upgrade of the task table, the address defaults, the note update of
// a group rename) and qvQuery2 (the live result of the task rows without a
// key, which start-up deletes).
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/vUSBSetup.h"
#include "platform/Objects.h"

namespace quill {
class TqvAbstractTaskInfo;
class TqvBaseServerEngine;
class TqvDatabase;
class TqvQuery;
class TqvServerEngine;
class TqvSqlEngine;
class TqvSession;
class TqvTable;
}  // namespace quill

namespace quill::platform {
class TDataSource;
}

namespace tasklore {

class TReportProject;

inline constexpr char16_t kTaskTable[] = u"tasklore";
inline constexpr char16_t kNotesTable[] = u"Notizen";
inline constexpr char16_t kGroupTable[] = u"Gruppe";
inline constexpr char16_t kAddressTable[] = u"Adressen";
// The column the 16-field task table added to the old layout.
inline constexpr char16_t kCustomerField[] = u"Kunden";
inline constexpr int kOldTaskFieldCount = 15;
inline constexpr char16_t kSettingsFileName[] = u"tasklore.ini";
inline constexpr char16_t kDataHomeFolder[] = u"pelk/pelk.tasklore";
inline constexpr char16_t kTableExtension[] = u"qv1";
inline constexpr char16_t kDisplayCategory[] = u"Tasklore";
// The statement log table the SQL engine writes when its logging is on.
inline constexpr char16_t kStmtLogTableName[] = u"QueryLog";
// The live result of the task rows without a key (qvQuery2).
inline constexpr char16_t kKeylessTasksSql[] = u"SELECT * FROM tasklore where key is Null";
// The upgrade of the 15-field task table.
inline constexpr char16_t kAddCustomerColumnSql[] = u"alter table \"tasklore\" add column Kunden Int default 0";
// The zero defaults of seven address fields, one text of seven statements
// run after "Adressen" has been created.
inline constexpr const char16_t* kAddressDefaultsSql[] = {
    u"Alter table Adressen Alter column wichtig set default 0;",
    u"Alter table Adressen Alter column sichtbar set default 0;",
    u"Alter table Adressen Alter column ctree_id set default 0;",
    u"Alter table Adressen Alter column numeric1 set default 0;",
    u"Alter table Adressen Alter column numeric2 set default 0;",
    u"Alter table Adressen Alter column numeric3 set default 0;",
    u"Alter table Adressen Alter column markiert set default 0;"};

// An error of a start-up step that the step does not catch (statement 3 of
// the address table's creation): it ends the step and reaches the default
// exception display, and start-up does not end the program for it.
class EStartupStepError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Waits until the server task has finished, frees its record and answers
// its result code (0 for nullptr: the server did the work at once).
int32_t AwaitServerTask(quill::TqvAbstractTaskInfo* aTask);

// Where the data lives. Portable: a folder "Data" beside the program holds
// tables, settings file and word lists. Otherwise the user's data folder
// (GetSpecialFolder(27), the XDG data home) + "pelk/pelk.tasklore". Paths
// without a trailing "/".
struct TDataFolders {
  std::u16string DatabaseFolder;
  std::u16string SettingsFolder;
  bool Portable = false;
};
// aProgramFolder with or without trailing "/".
TDataFolders ChooseDataFolders(std::u16string_view aProgramFolder);

class TdmMain final : public IUSBSetupTables {
 public:
  // aServerEngine: the engine of the session (not owned); nullptr makes the
  // module's own TqvServerEngine.
  explicit TdmMain(quill::TqvBaseServerEngine* aServerEngine = nullptr);
  ~TdmMain();
  TdmMain(const TdmMain&) = delete;
  TdmMain& operator=(const TdmMain&) = delete;

  quill::TqvBaseServerEngine& qvServerEngine1() const { return *fEngine; }
  quill::TqvSession& qvSession1() const { return *fSession; }
  quill::TqvDatabase& qvDatabase() const { return *fDatabase; }
  quill::TqvTable& tbtodo() const { return *fTodo; }
  quill::TqvTable& TableNotes() const { return *fNotes; }
  quill::TqvTable& TableGruppe() const { return *fGroups; }
  quill::TqvTable& tableAdressen() const { return *fAddresses; }
  quill::platform::TDataSource& dsTodo() const { return *fTodoSource; }
  quill::platform::TDataSource& dsNotes() const { return *fNotesSource; }

  // The SQL engine of the module's own server engine (nullptr with a
  // server engine handed in).
  quill::TqvSqlEngine* qvSqlEngine1() const { return fSqlEngine.get(); }
  // RequestLive queries on qvDatabase: tempQuery without a text,
  // qvQuery2 with kKeylessTasksSql; DataSource1 on qvQuery2.
  quill::TqvQuery& tempQuery() const { return *fTempQuery; }
  quill::TqvQuery& qvQuery2() const { return *fQuery2; }
  quill::platform::TDataSource& DataSource1() const { return *fQuery2Source; }

  // Set once by the main window's start-up.
  std::u16string SettingsFolder;
  std::u16string DatabaseFolder;
  std::u16string IniFileName;    // SettingsFolder + "/tasklore.ini"
  std::u16string TaskTableFile;  // DatabaseFolder + "/tasklore.qv1"
  // The report project RvProject1: its file is the program folder +
  // "reports/tasklore.rav" when the module is made and the program folder +
  // "tasklore.rav" once start-up has chosen the folders; its connections
  // "Rvtbtodo" and "RvtbNotes" read tbtodo and TableNotes as they are
  // filtered. Making the module registers the report components the
  // project may use (RegisterStandardReportComponents).
  TReportProject& RvProject1() const { return *fReportProject; }
  // Sets the four paths from the folders and the database's alias path.
  void SetFolders(const TDataFolders& aFolders);

  // Table layouts. Each clears the component's field and index definitions
  // and adds the table's; the Create... operations then create the table
  // when TableExists answers that it does not exist (any failure of the
  // check raises, so a table is never replaced by mistake).
  void DefineTaskFields();
  void CreateGroupTable();
  void CreateNotesTable();
  // After creating "Adressen", runs kAddressDefaultsSql through tempQuery
  // (closed before, its text cleared after); a failure raises
  // EStartupStepError with the statement's message.
  void CreateAddressTable();
  // Opens the table and moves to its first row; a missing table is created
  // first with aCreate.
  void OpenOrCreate(quill::TqvTable& aTable, void (TdmMain::*aCreate)());
  // "Gruppe", "Adressen" and "Notizen" in this order, each by OpenOrCreate.
  void OpenOrCreateSideTables();

  // Closes qvQuery2, then "Notizen", "Gruppe", "tasklore" and "Adressen",
  // and makes the database and the session inactive.
  void CloseTables() override;
  // Makes the database active and opens "Adressen", "Notizen", "Gruppe"
  // and "tasklore".
  void OpenTables() override;

 private:
  template <class T>
  using TOwned = std::unique_ptr<T, quill::platform::TFreeObject>;
  // Declared first: freed after the server engine that names it.
  TOwned<quill::TqvSqlEngine> fSqlEngine;
  TOwned<quill::TqvServerEngine> fOwnEngine;
  quill::TqvBaseServerEngine* fEngine = nullptr;
  TOwned<quill::TqvSession> fSession;
  TOwned<quill::TqvDatabase> fDatabase;
  TOwned<quill::TqvTable> fTodo;
  TOwned<quill::TqvTable> fNotes;
  TOwned<quill::TqvTable> fGroups;
  TOwned<quill::TqvTable> fAddresses;
  TOwned<quill::platform::TDataSource> fTodoSource;
  TOwned<quill::platform::TDataSource> fNotesSource;
  TOwned<quill::TqvQuery> fTempQuery;
  TOwned<quill::TqvQuery> fQuery2;
  TOwned<quill::platform::TDataSource> fQuery2Source;
  std::unique_ptr<TReportProject> fReportProject;
};

}  // namespace tasklore
