// What the table, index and column statements share: the real database
// proxy of the statement's target database, the routine dictionary's lock
// for a scope, and the searches for whatever still refers to a table or a
// column before it is dropped, renamed or recast.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"

namespace quill {

// The generated index names of the constraints.
inline constexpr char16_t qvSqlPrimaryKeyIndexPrefix[] = u"$SQL$PRIMARYKEY$INDEX#";
inline constexpr char16_t qvSqlUniqueIndexPrefix[] = u"$SQL$UNIQUE$INDEX#";
inline constexpr char16_t qvSqlForeignKeyDetailIndexPrefix[] = u"$SQL$FOREIGNKEY$DETAIL$INDEX#";
inline constexpr char16_t qvSqlSequentialIndexName[] = u"Sequential Access Index";

// The database proxy of aDatabaseName (empty: the statement's own). The
// data-definition statements work on the server engine's proxy only; a
// statement bound to anything else is refused with 12289.
TqvSqlDatabaseProxy& DdlDatabase(const TqvSqlRootNode& aStatement, std::u16string_view aDatabaseName);

// Holds a routine dictionary's lock for a scope.
class TqvSqlDictionaryLock {
 public:
  explicit TqvSqlDictionaryLock(IqvSqlPSMDictionary& aDictionary) : fDictionary(aDictionary) { fDictionary.Lock(); }
  ~TqvSqlDictionaryLock() { fDictionary.Unlock(); }
  TqvSqlDictionaryLock(const TqvSqlDictionaryLock&) = delete;
  TqvSqlDictionaryLock& operator=(const TqvSqlDictionaryLock&) = delete;

 private:
  IqvSqlPSMDictionary& fDictionary;
};

// Refuses when a stored trigger, function, procedure or view (asked in this
// order, under the dictionary's lock), then another table of the database
// refers to aTable: "The table "<table>" cannot be <aVerb>. It is referred
// to from the trigger "<name>"" and the other kinds.
void CheckTableReferrers(TqvSqlDatabaseProxy& aDatabase, std::u16string_view aTable, std::u16string_view aVerb);

// The same for a column: stored routines and views, then an index of the
// table that holds the column ("The column "<column>" cannot be <aVerb>. It
// is referred to from the index "<index>""), then another table. aTable is
// the open table (exclusive).
void CheckColumnReferrers(TqvSqlDatabaseProxy& aDatabase, TqvSqlTableProxy& aTable, std::u16string_view aTableName,
                          std::u16string_view aColumn, std::u16string_view aVerb);

// The referenced table named in a foreign-key detail index name: the text
// after the first "$" that follows the prefix; empty when there is none.
std::u16string MasterOfDetailIndex(std::u16string_view aIndexName);

// True when aName contains aPart (letter case counts).
inline bool NameContains(std::u16string_view aName, std::u16string_view aPart)
{
  return aName.find(aPart) != std::u16string_view::npos;
}

// Opens aTable of aDatabase for exclusive use; nullptr when it is missing
// or held elsewhere.
std::unique_ptr<TqvSqlTableProxy> OpenExclusive(TqvSqlDatabaseProxy& aDatabase, TqvSqlNode* aOwner,
                                                std::u16string_view aTable);

}  // namespace quill
