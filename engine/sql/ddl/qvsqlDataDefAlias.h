// The alias statements: CREATE ALIAS, ALTER ALIAS and DROP ALIAS. Each is
// one call on the server session that owns the statement's database (its
// alias operations), whose result code is the statement's result: 0, or a
// code that stops the batch. They are data definition for the batch's rule
// on transactions (IsDDL) but derive from TqvSqlRootNode directly, so the
// ATOMIC-block check of the other DDL statements does not apply.
//
// A path starting with "#" names an in-memory folder. CREATE ALIAS ... FROM
// MEMORY (and ALTER ALIAS ... SET PATH TO MEMORY) gives the alias the path
// "#memorydb" followed by a millisecond count of the monotonic clock
// (unsigned 32-bit, decimal); a count already handed out in this process is
// never handed out again (the next free number is taken), so two aliases
// made within one millisecond get folders of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/sql/statements/qvsqlBaseRoot.h"

namespace quill {

class TqvAbstractSession;

// The in-memory path for an alias made now: "#memorydb" + the count.
std::u16string SqlNewMemoryAliasPath();

// Shared by the three statements: IsDDL true, nothing to bind, simplify or
// unbind, no table or column referred to, and no sub-nodes to visit (not
// even the node itself).
class TqvSqlAliasStatement : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlAliasStatement)

 public:
  explicit TqvSqlAliasStatement(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

  bool IsDDL() const override { return true; }
  void ForEachNode(TqvSqlNodeCallback, void*, void*, bool) override {}
  void Bind(bool, TqvSqlContext&) override {}
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override {}

 protected:
  // The session owning the server database of the statement's database
  // proxy; an assertion failure when there is none.
  TqvAbstractSession& Session() const;
};

// CREATE ALIAS name FROM ('path' [ENFORCE] | MEMORY).
//
// Stored form (version 1): AnsiString alias name, AnsiString path, Boolean
// enforce. The in-memory flag is not stored (a copy keeps it).
class TqvSqlCREATEALIAS : public TqvSqlAliasStatement {
  QV_SQL_NODE(TqvSqlCREATEALIAS)

 public:
  explicit TqvSqlCREATEALIAS(TqvSqlNode* aParent) : TqvSqlAliasStatement(aParent) {}

  std::u16string GetAliasName() const { return fName.Text(); }
  void SetAliasName(TqvSqlName aName) { fName = std::move(aName); }
  std::u16string GetPath() const { return fPath.Text(); }
  void SetPath(TqvSqlName aPath) { fPath = std::move(aPath); }
  bool GetEnforce() const noexcept { return fEnforce; }
  void SetEnforce(bool aValue) noexcept { fEnforce = aValue; }
  bool GetInMemory() const noexcept { return fInMemory; }
  void SetInMemory(bool aValue) noexcept { fInMemory = aValue; }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // "CREATE ALIAS name FROM path[ ENFORCE]" (an in-memory alias shows an
  // empty path).
  std::u16string ToString() const override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;

 private:
  TqvSqlName fName;
  TqvSqlName fPath;
  bool fEnforce = false;
  bool fInMemory = false;
};

// ALTER ALIAS name SET (PATH TO ('path' [ENFORCE] | MEMORY) | NAME TO
// newname): without a new path the alias keeps its path, without a new
// name its name.
//
// Stored form (version 1): AnsiString alias name, AnsiString new name,
// AnsiString path, Boolean enforce. The in-memory flag is not stored (a
// copy keeps it).
class TqvSqlALTERALIAS : public TqvSqlAliasStatement {
  QV_SQL_NODE(TqvSqlALTERALIAS)

 public:
  explicit TqvSqlALTERALIAS(TqvSqlNode* aParent) : TqvSqlAliasStatement(aParent) {}

  std::u16string GetAliasName() const { return fName.Text(); }
  void SetAliasName(TqvSqlName aName) { fName = std::move(aName); }
  std::u16string GetNewName() const { return fNewName.Text(); }
  void SetNewName(TqvSqlName aName) { fNewName = std::move(aName); }
  std::u16string GetPath() const { return fPath.Text(); }
  void SetPath(TqvSqlName aPath) { fPath = std::move(aPath); }
  bool GetEnforce() const noexcept { return fEnforce; }
  void SetEnforce(bool aValue) noexcept { fEnforce = aValue; }
  bool GetInMemory() const noexcept { return fInMemory; }
  void SetInMemory(bool aValue) noexcept { fInMemory = aValue; }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // "ALTER ALIAS name SET PATH TO path[ ENFORCE]" when a path is set, else
  // "ALTER ALIAS name SET NAME TO newname".
  std::u16string ToString() const override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;

 private:
  TqvSqlName fName;
  TqvSqlName fNewName;
  TqvSqlName fPath;
  bool fEnforce = false;
  bool fInMemory = false;
};

// DROP ALIAS [IF EXISTS] name: with IF EXISTS an unknown alias (10014) is
// no failure.
//
// Stored form (version 1): AnsiString alias name. The if-exists flag is not
// stored (a copy keeps it).
class TqvSqlDROPALIAS : public TqvSqlAliasStatement {
  QV_SQL_NODE(TqvSqlDROPALIAS)

 public:
  explicit TqvSqlDROPALIAS(TqvSqlNode* aParent) : TqvSqlAliasStatement(aParent) {}

  std::u16string GetAliasName() const { return fName.Text(); }
  void SetAliasName(TqvSqlName aName) { fName = std::move(aName); }
  bool GetIfExists() const noexcept { return fIfExists; }
  void SetIfExists(bool aValue) noexcept { fIfExists = aValue; }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // "DROP ALIAS name".
  std::u16string ToString() const override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;

 private:
  TqvSqlName fName;
  bool fIfExists = false;
};

// Registers the three statements with the node stream, in this order.
void qvsqlDataDefAliasInitialize();

}  // namespace quill
