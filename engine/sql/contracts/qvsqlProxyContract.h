// The only road by which statement trees reach stored data: the database
// proxy of a server database, the table proxies it opens, their field
// proxies, and the stored-routine dictionary. The data-definition subsystem
// implements them over the server engine's cursors; the statement and
// expression layers, and their tests, see nothing else.
//
// Error conventions: operations named ...NoRaise and the table proxy's
// navigation and record operations answer an engine code; the others raise
// (EqvSqlException and the proxy exceptions with the server's code, or
// EqvInternalSQLException with a text).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "platform/Streams.h"
#include "platform/Variants.h"

namespace quill {

class TqvLocaleDescriptor;
class TqvAbstractCursor;
class TqvSqlNode;
class TqvSqlContext;
class IqvSqlTableProxy;
class IqvSqlPSMDictionary;
class TqvBaseResolverHub;

// The proxies' exceptions: a server code with the proxy's text.
class EqvSqlProxyException : public EqvBaseException {
  QV_EXCEPTION_BODY(EqvSqlProxyException, EqvBaseException)
};
class EqvSqlDatabaseProxyException : public EqvSqlProxyException {
  QV_EXCEPTION_BODY(EqvSqlDatabaseProxyException, EqvSqlProxyException)
};
class EqvSqlTableProxyException : public EqvSqlProxyException {
  QV_EXCEPTION_BODY(EqvSqlTableProxyException, EqvSqlProxyException)
};
class EqvSqlFieldProxyException : public EqvSqlProxyException {
  QV_EXCEPTION_BODY(EqvSqlFieldProxyException, EqvSqlProxyException)
};

// The 64-bit reference of a stored record (low half slot, high half block).
using TqvSqlRefNr = int64_t;

// One key segment of an index as the row ranges read it.
struct TqvSqlIndexSegmentInfo {
  int32_t FieldNo = 0;       // 0-based field number of the key field
  int32_t TextAttribute = 0;  // text key fields: 1, or 2 when they ignore case; 0 otherwise
  bool Ascending = true;
  bool IgnoreCase = false;
  bool TextKey = false;
  uint8_t NullBehaviour = 0;  // the key field's TqvNullBehaviour
  const TqvLocaleDescriptor* Locale = nullptr;
  // Texts that share a leading part lie together in the key's order: it
  // compares character by character. A key ordered by a locale's collation
  // does not (case and accents weigh only after the whole text), so a
  // partial-length range on it would miss rows.
  bool PrefixOrdered = true;
};

// One column of a table proxy, on the proxy's current record buffer.
class IqvSqlFieldProxy {
 public:
  virtual std::u16string GetName() const = 0;
  virtual TqvFieldType GetDataType() const = 0;
  virtual int32_t GetUnits() const = 0;
  virtual int32_t GetDecimals() const = 0;
  // The field's locale descriptor; nullptr when it has none.
  virtual const TqvLocaleDescriptor* GetLocale() const = 0;
  // The locale id of the field's locale; 2048 (system default) without one.
  virtual int32_t GetCodePage() const = 0;
  virtual bool IsHidden() const = 0;
  virtual IqvSqlTableProxy* GetTableProxy() const = 0;
  // The field's bytes in the current record buffer.
  virtual uint8_t* GetDataPtr() = 0;

  // NULL test and value of the current record (NULL for a NULL field).
  virtual bool IsNull() const = 0;
  virtual void GetValue(platform::Variant& aValue) const = 0;
  // Stores a value, converting it; a read-only table raises "The value of
  // column %s.%s cannot be modified in this context", an unconvertible
  // value raises the conversion's error.
  virtual void SetValue(const platform::Variant& aValue, uint32_t aFlags = 0) = 0;
  // Stores aLength bytes in the stored form of aType (a parameter's bytes)
  // as SetValue with flags 0 stores the value they hold, where that is a
  // plain copy; false, with the field left alone, where it is not (another
  // type, text that does not fit, a read-only table), and then the caller
  // stores the value.
  virtual bool SetNativeValue(TqvFieldType aType, const uint8_t* aData, int32_t aLength) { return false; }
  virtual void SetNull() = 0;
  // Writes the column's default value into the current record; false when
  // the column has none (the field is left as it is).
  virtual bool ApplyDefault() = 0;
  // Whether this is a column proxy of the data-definition subsystem over a
  // server cursor (TqvSqlFieldProxy or a class derived from it): the
  // planner asks it of every key column it weighs, where a cross-cast
  // cost more than the rest of the question.
  virtual bool IsCursorField() const { return false; }

  // The mark of a column a NATURAL join or a USING list joins on: an
  // unqualified name that finds a marked column and another column of that
  // name means the marked one, not an ambiguity.
  bool GetJoinColumnMark() const noexcept { return fJoinColumnMark; }
  void SetJoinColumnMark(bool aValue) noexcept { fJoinColumnMark = aValue; }

 protected:
  ~IqvSqlFieldProxy() = default;

 private:
  bool fJoinColumnMark = false;
};

// A table opened for SQL over a server cursor. Whoever opened it frees it.
class IqvSqlTableProxy {
 public:
  virtual ~IqvSqlTableProxy() = default;
  // Whether this is a table proxy of the data-definition subsystem over a
  // server cursor (TqvSqlTableProxy or a class derived from it).
  virtual bool IsCursorTable() const { return false; }

  virtual std::u16string GetTableName() const = 0;
  // The alias under which the query refers to the table (the name when none).
  virtual std::u16string GetAlias() const = 0;
  virtual bool IsTemporary() const = 0;
  virtual bool IsSystemTable() const = 0;
  // The session option NONSTRICTASSIGNMENT read once: false exactly when it
  // is "1" (then only BLOB sources are checked on assignment).
  virtual bool IsStrictAssignment() = 0;

  // Columns: GetField raises a range error for a bad index; FieldByName
  // answers nullptr for an unknown name (ignoring case).
  virtual int32_t GetFieldCount() const = 0;
  virtual IqvSqlFieldProxy* GetField(int32_t aIndex) const = 0;
  virtual IqvSqlFieldProxy* GetFieldUnchecked(int32_t aIndex) const = 0;
  virtual IqvSqlFieldProxy* FieldByName(std::u16string_view aName) const = 0;
  // The first column that is not hidden; nullptr when all are.
  virtual IqvSqlFieldProxy* FirstVisibleField() const = 0;

  // Navigation in the active index within the range; false when there is no
  // such record.
  // A temporary copy of every row, ordered over its sortable columns and
  // positioned on its first row (ASSERT TABLE ... IGNORE ORDER).
  virtual std::unique_ptr<IqvSqlTableProxy> CreateSortTable(TqvSqlNode* aOwner) = 0;

  virtual bool First() = 0;
  virtual bool Last() = 0;
  virtual bool Next() = 0;
  virtual bool Prior() = 0;
  virtual bool IsEof() const = 0;
  // Reads the records of the range in index order (backwards: from the
  // range's last record to its first), making each current and calling
  // aRow until it answers false or the records end.
  virtual void FindMatching(TqvSqlContext& aContext, bool aBackwards, const std::function<bool()>& aRow) = 0;

  // The record buffer: InitRecord empties it for an insert (defaults where
  // the table has them), ClearRecord sets every field NULL with no current
  // record, ApplyDefaults fills the table's defaults.
  virtual void InitRecord() = 0;
  virtual void ClearRecord() = 0;
  virtual void ApplyDefaults() = 0;

  // Record operations; each answers an engine code (9729 on a key
  // violation). InsertRecordNoRaise also publishes a changed last
  // auto-increment value to the database proxy. It and
  // InsertRecordInOpenLevel are INSERT's, which reads no position after a
  // failing row: their failure leaves the position at the start.
  virtual TqvErrorCode InsertRecord() = 0;
  virtual TqvErrorCode InsertRecordNoRaise() = 0;
  // Whether InsertRecordInOpenLevel may run now: a transaction is open on
  // the table's database, not a snapshot one, no extender hears its
  // levels, and the table has no BLOB column (a BLOB value is written
  // before its record).
  virtual bool CanInsertInOpenLevel() = 0;
  // InsertRecordNoRaise as one step of that open level which a failure
  // leaves as it was, so that a statement writing a single record of
  // values needs no level of its own.
  virtual TqvErrorCode InsertRecordInOpenLevel() = 0;
  // Brackets the inserts of the rows of one statement: a table may take
  // for the run what it would otherwise take per record (the real table's
  // file-lock probe). Nothing by default.
  virtual void BeginInsertRun() {}
  virtual void EndInsertRun() noexcept {}
  virtual TqvErrorCode PostRecord() = 0;
  virtual TqvErrorCode DeleteRecord() = 0;
  // Positions at the record and reads it with a lock of aLockKind (0 none,
  // 2 write); 8708 when it no longer exists.
  virtual TqvErrorCode GetRecordByID(int32_t aLockKind, TqvSqlRefNr aRefNr) = 0;
  virtual TqvSqlRefNr GetRefNr() const = 0;

  // Indices: SetActiveIndex with an empty name selects natural order; an
  // unusable index raises naming the index, the table and the reason.
  virtual int32_t GetIndexCount() const = 0;
  virtual std::u16string GetIndexName(int32_t aIndex) const = 0;
  virtual bool HasIndex(std::u16string_view aName) const = 0;
  virtual void SetActiveIndex(std::u16string_view aName) = 0;
  // The index's segments (none for an index that is not a composite key);
  // false for an unknown index.
  virtual bool GetIndexInfo(std::u16string_view aName, int32_t& aDuplicatesMode, std::u16string& aDescription,
                            std::vector<TqvSqlIndexSegmentInfo>& aSegments, bool& aFiltered) const = 0;
  // A key range on the active index from the first field counts of the two
  // value lists (capped at the key's field count); a partial length above 0
  // matches one more field by that many leading characters. Raises with the
  // cursor's code on failure.
  virtual void SetRange(const std::vector<platform::Variant>& aLow, const std::vector<platform::Variant>& aHigh,
                        int32_t aLowFieldCount, int32_t aHighFieldCount, bool aLowInclusive, bool aHighInclusive,
                        int32_t aPartialLength) = 0;
  virtual void CancelRange() = 0;

  // The handler of the statement that reads the table, called when the
  // table is about to change under it (another statement wants it for
  // exclusive use): the handler unbinds the statement when it is idle,
  // which frees this proxy and its cursor, so that the table can close.
  // The proxy remembers whose handler it carries.
  virtual void SetCursorEvent(std::function<void()> aHandler, TqvSqlNode* aStatement) = 0;
  virtual TqvSqlNode* GetCursorEventStatement() const = 0;
  // Handlers called, in the order added, when the proxy is freed; aKey
  // names the handler for removal.
  virtual void AddFreeNotification(const void* aKey, std::function<void()> aHandler) = 0;
  virtual void RemoveFreeNotification(const void* aKey) = 0;
};

// The stored-routine dictionary of a database. Every use is bracketed with
// Lock and Unlock, which nest per thread. Streams returned by the Begin
// operations belong to the dictionary until the matching End. An AddBegin
// whose tree could not be written is never ended: it stores nothing, and
// the next AddBegin drops its stream.
class IqvSqlPSMDictionary {
 public:
  enum class TRoutineKind : uint8_t { Function, Procedure, Trigger, View };

  virtual void Lock() = 0;
  virtual void Unlock() = 0;

  virtual bool RoutineExists(TRoutineKind aKind, std::u16string_view aName) = 0;
  // A stream to write the routine's tree into; a blank name raises
  // "Function name cannot be blank" (and the procedure and trigger forms),
  // an existing one "Error in FunctionAddBegin: Function already exists: %s"
  // (and the others).
  virtual platform::TStream* AddBegin(TRoutineKind aKind, std::u16string_view aName) = 0;
  // Stores the row; aTarget is the trigger's table (empty for the others).
  virtual void AddEnd(TRoutineKind aKind, std::u16string_view aName, std::u16string_view aTarget,
                      std::u16string_view aDescription, std::u16string_view aSource) = 0;
  // A readable stream holding the stored tree; nullptr when the routine does
  // not exist. GetEnd releases it.
  virtual platform::TStream* GetBegin(TRoutineKind aKind, std::u16string_view aName) = 0;
  virtual void GetEnd(TRoutineKind aKind, std::u16string_view aName) = 0;
  virtual void Delete(TRoutineKind aKind, std::u16string_view aName) = 0;
  // The first stored routine of the kind (other than the routine aSkip,
  // when given, and for procedures the one named aName) whose tree refers
  // to the table or routine aName; false when none. Dropping a function
  // passes its name as aSkip, so that a function calling itself is no
  // referrer; a procedure dropping a routine passes its own name, so
  // another referrer is still found.
  virtual bool FindReferencing(TRoutineKind aKind, std::u16string_view aName, std::u16string& aReferrer,
                               std::u16string_view aSkip = {}) = 0;
  // The table of the trigger aName; false when there is no such trigger.
  virtual bool GetTriggerTarget(std::u16string_view aName, std::u16string& aTarget) = 0;
  // The function-resolver hub of the database (its built-ins first, then its
  // stored routines); the dictionary keeps it.
  virtual TqvBaseResolverHub* GetResolverHub() = 0;
  // A number that changes whenever a name RoutineExists denied as a
  // function or procedure could be found from then on (a routine stored or
  // deleted anywhere in the process, a rolled-back transaction level);
  // false when the dictionary cannot tell, and a denial must then be asked
  // again each time. A change of routines also calls
  // qvSqlFunctionNamesChanged(): the hubs ask for the stamp again only
  // after that or a rollback.
  virtual bool GetRoutinesStamp(uint64_t& aStamp) { return false; }

 protected:
  ~IqvSqlPSMDictionary() = default;
};

// The database proxy of one server database: what a statement works on.
class IqvSqlDatabaseProxy {
 public:
  // The proxy of another database of the session; this one for an empty or
  // its own name.
  virtual IqvSqlDatabaseProxy* GetDatabaseProxy(std::u16string_view aDatabaseName) = 0;
  virtual std::u16string GetUserName() const = 0;
  virtual IqvSqlPSMDictionary* GetPSMDictionary() = 0;

  // Opens a base, system or session temporary table; nullptr when it cannot
  // be opened. aOpenMode 0 shared read, 1 shared read/write, 2 exclusive.
  virtual std::unique_ptr<IqvSqlTableProxy> OpenTable(TqvSqlNode* aOwner, std::u16string_view aDatabaseName,
                                                      bool aWritable, int32_t aOpenMode,
                                                      std::u16string_view aTableName) = 0;
  // Wraps a statement's result cursor as a table (the proxy takes it over).
  virtual std::unique_ptr<IqvSqlTableProxy> WrapCursor(TqvSqlNode* aOwner, std::u16string_view aAlias,
                                                       std::u16string_view aName, TqvAbstractCursor* aCursor) = 0;
  virtual bool TableExists(std::u16string_view aTableName) = 0;
  // Frees the session temporary tables the proxy keeps.
  virtual void CloseTempTables() = 0;

  // Transactions. StartTransaction passes its two flags on to the server
  // and answers its code; Commit and Rollback raise
  // EqvSqlDatabaseProxyException on a failure code (Rollback does nothing
  // without a transaction). StartTransactionWith restricts the transaction
  // to the given tables; with aReturnCode it answers the code, else a
  // nonzero code raises.
  virtual TqvErrorCode StartTransaction(bool aFirstFlag, bool aSecondFlag) = 0;
  virtual TqvErrorCode StartTransactionWith(std::span<IqvSqlTableProxy* const> aTables, bool aFlag,
                                            bool aReturnCode) = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // The explicit transaction (BEGIN TRANSACTION or an ATOMIC block):
  // statements set it after starting one and clear it after ending it.
  virtual bool InTransaction() const = 0;
  virtual void SetInTransaction(bool aValue) = 0;

  // The session's list of table passwords.
  virtual void AddPasswords(const std::vector<std::u16string>& aPasswords) = 0;
  virtual void RemovePasswords(const std::vector<std::u16string>& aPasswords) = 0;
  virtual void ClearPasswords() = 0;

  // The most recent auto-increment value (NULL when 0).
  virtual void GetLastAutoIncValue(platform::Variant& aValue) = 0;
  // A session option (own or inherited); 8712 when unset.
  virtual TqvErrorCode GetSessionOption(std::u16string_view aName, std::u16string& aValue) = 0;

 protected:
  ~IqvSqlDatabaseProxy() = default;
};

}  // namespace quill
