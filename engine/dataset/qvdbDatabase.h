// The database and transaction-context components of the dataset layer.
//
// TqvSessionOwnedDataAccessStateComponent is their common base: the owning
// session (the calling thread's default session when none is set), linked
// both ways so that the component follows the session's state, and the
// time-out (-1: the session's).
//
// TqvDatabase opens one server database through its session, by alias name
// (kind "Name") or by folder path (kind "Path"; at most one of the two is
// set), read-only or read-write, shared or exclusive, and offers
// transactions, table creation, pack and table existence. The datasets'
// client cursors (TqvCursor) link to it, so that stopping a database closes
// its datasets. A database that a session created for an alias name is
// implicit: it keeps its session and alias and is freed with the session.
//
// Alias paths: blanks around the path are removed and one trailing "/" goes,
// except from the root "/". Paths compare exactly (the file system tells
// case); alias names ignore case.
//
// TqvTransContext opens one server transaction context that several
// databases of a session share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dataset/qvdb.h"

namespace quill {

class TqvAbstractDatabase;
class TqvAbstractTaskInfo;
class TqvAbstractTransContext;
class TqvBaseSession;
class TqvCursor;
class TqvDataDictionary;
class TqvTransContext;

class TqvSessionOwnedDataAccessStateComponent : public TqvDataAccessStateComponent {
  QV_DATA_ACCESS_COMPONENT(TqvSessionOwnedDataAccessStateComponent)
 public:
  static constexpr char16_t kNoOwningSession[] = u"No owning session";

  explicit TqvSessionOwnedDataAccessStateComponent(platform::TComponent* aOwner);
  // The default session, unless the component is being loaded.
  void AfterConstruction() override;
  // Applies the default session after loading.
  void Loaded() override;

  TqvBaseSession* Session() const noexcept { return fSession; }
  // Same value: nothing; else the component must be inactive and the link
  // moves to the new session.
  virtual void SetSession(TqvBaseSession* aSession);
  // Without a session: the calling thread's default session.
  virtual void AssignDefaultSession();
  virtual void TimeoutChanged() = 0;
  // "No owning session" without one.
  void RequireSession();

  int32_t Timeout() const noexcept { return fTimeout; }
  // Stored when different, then TimeoutChanged.
  void SetTimeout(int32_t aValue);
  // Timeout when >= 0, else the session's, else 10000.
  int32_t GetEffectiveTimeout() const;

  // A session that goes away deactivates the component and is forgotten.
  void LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam) override;
  bool DependsOn(TqvStateComponent* aOther) override;

 private:
  TqvBaseSession* fSession = nullptr;
  int32_t fTimeout = -1;
};

class TqvDatabase : public TqvSessionOwnedDataAccessStateComponent {
  QV_DATA_ACCESS_COMPONENT(TqvDatabase)
 public:
  static constexpr char16_t kAliasOfImplicit[] = u"AliasName can't be changed for an implicit database";
  static constexpr char16_t kAliasRequired[] = u"AliasName or AliasPath must be specified";
  // Open modes and share modes of the server database.
  static constexpr uint8_t kOpenReadOnly = 0;
  static constexpr uint8_t kOpenReadWrite = 2;
  static constexpr uint8_t kShareExclusive = 0;
  static constexpr uint8_t kShareShared = 1;

  explicit TqvDatabase(platform::TComponent* aOwner);
  ~TqvDatabase() override;
  void Loaded() override;

  // ---- Server operations (the database must be started)
  void StartTransaction(bool aSnapshot = false);
  void Commit();
  void Rollback();
  // False unless started or without a transaction (10257); other codes
  // raise.
  bool InTransaction();
  // 9986 for a nil dictionary, 10039 for an empty name, else the server's
  // answer (returned, not raised).
  TqvErrorCode CreateTable(bool aOverwrite, std::u16string_view aTableName, std::u16string_view aPassword,
                           TqvDataDictionary* aDictionary, uint8_t aTableKind);
  // aTask nullptr; 10039 for an empty name, else the server's answer.
  TqvErrorCode PackTable(std::u16string_view aTableName, std::u16string_view aPassword, TqvAbstractTaskInfo*& aTask);
  // False for an empty name (the server is not asked); name check and
  // server errors raise.
  bool TableExists(std::u16string_view aTableName, std::u16string_view aPassword);
  // Active; else with a session: the alias exists, or the path can be
  // opened and closed again; True with neither.
  bool IsValidDatabase();

  // ---- Properties
  TqvTransContext* TransContext() const noexcept { return fTransContext; }
  void SetTransContext(TqvTransContext* aContext);
  // Ignored for an implicit database; else inherited, then the session's
  // default transaction context unless the context is of that session.
  void SetSession(TqvBaseSession* aSession) override;
  void AssignDefaultSession() override;
  const std::u16string& AliasName() const noexcept { return fAliasName; }
  void SetAliasName(std::u16string_view aValue);
  const std::u16string& AliasPath() const noexcept { return fAliasPath; }
  void SetAliasPath(std::u16string_view aValue);
  bool ReadOnly() const noexcept { return fReadOnly; }
  void SetReadOnly(bool aValue);
  bool Exclusive() const noexcept { return fExclusive; }
  void SetExclusive(bool aValue);
  bool FailSafe() const noexcept { return fFailSafe; }
  void SetFailSafe(bool aValue) noexcept { fFailSafe = aValue; }
  // Whether this is the session's default database.
  bool GetDefault() const;
  // While loading only remembered (applied in Loaded).
  void SetDefault(bool aValue);
  bool IsImplicit() const noexcept { return fImplicit; }
  // Made implicit by the session that creates it.
  void MarkImplicit() noexcept { fImplicit = true; }
  TqvAbstractDatabase* ServerDatabase() const noexcept { return fServerDatabase; }

  // ---- Linked cursors
  int32_t CursorCount() const noexcept { return static_cast<int32_t>(fCursors.size()); }
  TqvCursor* Cursors(int32_t aIndex) const { return fCursors.at(aIndex); }
  int32_t TableCursorCount() const noexcept { return static_cast<int32_t>(fTableCursors.size()); }
  TqvCursor* TableCursors(int32_t aIndex) const { return fTableCursors.at(aIndex); }
  int32_t StatementCursorCount() const noexcept { return static_cast<int32_t>(fStatementCursors.size()); }
  TqvCursor* StatementCursors(int32_t aIndex) const { return fStatementCursors.at(aIndex); }

  void TimeoutChanged() override;
  void AddLink(TqvComponent* aComponent) override;
  void RemoveLink(TqvComponent* aComponent) override;
  void LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam) override;
  bool DependsOn(TqvStateComponent* aOther) override;

 protected:
  void DoActivate() override;
  void DoStart() override;
  void DoStop() override;

 private:
  TqvTransContext* fTransContext = nullptr;
  TqvAbstractDatabase* fServerDatabase = nullptr;  // owned
  bool fImplicit = false;
  std::vector<TqvCursor*> fCursors;
  std::vector<TqvCursor*> fTableCursors;
  std::vector<TqvCursor*> fStatementCursors;
  std::u16string fAliasName;
  std::u16string fAliasPath;
  bool fReadOnly = false;
  bool fExclusive = false;
  bool fFailSafe = false;
  bool fStoredDefault = false;
};

class TqvTransContext : public TqvSessionOwnedDataAccessStateComponent {
  QV_DATA_ACCESS_COMPONENT(TqvTransContext)
 public:
  explicit TqvTransContext(platform::TComponent* aOwner);
  ~TqvTransContext() override;
  void Loaded() override;

  bool FailSafe() const noexcept { return fFailSafe; }
  void SetFailSafe(bool aValue) noexcept { fFailSafe = aValue; }
  // Whether this is the session's default transaction context.
  bool GetDefault() const;
  void SetDefault(bool aValue);
  TqvAbstractTransContext* ServerTransContext() const noexcept { return fServerTransContext; }
  int32_t DatabaseCount() const noexcept { return static_cast<int32_t>(fDatabases.size()); }
  TqvDatabase* Databases(int32_t aIndex) const { return fDatabases.at(aIndex); }

  void TimeoutChanged() override;
  void AddLink(TqvComponent* aComponent) override;
  void RemoveLink(TqvComponent* aComponent) override;

 protected:
  void DoActivate() override;
  void DoStart() override;
  void DoStop() override;

 private:
  std::vector<TqvDatabase*> fDatabases;
  TqvAbstractTransContext* fServerTransContext = nullptr;  // owned
  bool fFailSafe = false;
  bool fStoredDefault = false;
};

}  // namespace quill
