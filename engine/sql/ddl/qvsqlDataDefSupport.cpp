/*
 * Helpers for statements that change the schema: they find the database a statement works on, open
 * a table exclusively and refuse changes to tables or columns that something else still refers to.
 * The two checks return quietly when nothing refers to the target and raise at the first referrer
 * found, so they belong before the change. Both ask the stored routines first, under the
 * dictionary lock, and other tables last.
 */
#include "engine/sql/ddl/qvsqlDataDefSupport.h"

#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/sql/qvsqlException.h"
#include "platform/SysUtils.h"

namespace quill {

using TRoutineKind = IqvSqlPSMDictionary::TRoutineKind;

// A statement with no database, or one that isn't a TqvSqlDatabaseProxy, fails the cast and raises
// the same error as a name that leads to no database. The caller gets a reference and doesn't own
// the proxy.
TqvSqlDatabaseProxy& DdlDatabase(const TqvSqlRootNode& aStatement, std::u16string_view aDatabaseName)
{
  auto* own = dynamic_cast<TqvSqlDatabaseProxy*>(aStatement.GetDatabase());
  if (!own)
    throw EqvSqlException(qvErrNotSupported);
  TqvSqlDatabaseProxy* target = own->GetSqlDatabaseProxy(aDatabaseName);
  if (!target)
    throw EqvSqlException(qvErrNotSupported);
  return *target;
}

// The caller owns the result and must test it for null before use, as both index statements do.
std::unique_ptr<TqvSqlTableProxy> OpenExclusive(TqvSqlDatabaseProxy& aDatabase, TqvSqlNode* aOwner,
                                                std::u16string_view aTable)
{
  return aDatabase.OpenTable(aOwner, u"", u"", false, 2, u"", aTable);
}

namespace {

// The four kinds of stored referrer in the order they are asked, with the
// words of the messages.
struct TReferrerKind {
  TRoutineKind Kind;
  const char16_t* Word;
};
// The order decides which referrer is reported when there are several: a trigger is named before a
// view. Each text brings its own article because it goes straight into the message.
constexpr TReferrerKind kReferrers[] = {
    {TRoutineKind::Trigger, u"the trigger"},
    {TRoutineKind::Function, u"the user-defined function"},
    {TRoutineKind::Procedure, u"the stored procedure"},
    {TRoutineKind::View, u"the view"},
};

}  // namespace

// aVerb is a past participle placed after "cannot be": "dropped" gives: The table "T" cannot be
// dropped.
void CheckTableReferrers(TqvSqlDatabaseProxy& aDatabase, std::u16string_view aTable, std::u16string_view aVerb)
{
  const std::u16string table(aTable);
  const std::u16string verb(aVerb);
  std::u16string referrer;
  if (TqvSqlPSMDictionary* routines = aDatabase.GetRoutineDictionary()) {
    // Held across all four searches and released at the end of the block, also when one of them
    // raises.
    TqvSqlDictionaryLock lock(*routines);
    for (const TReferrerKind& kind : kReferrers)
      if (routines->FindReferencing(kind.Kind, aTable, referrer))
        throw EqvInternalSQLException(u"The table \"%s\" cannot be %s. It is referred to from %s \"%s\"",
                                      {table, verb, std::u16string(kind.Word), referrer});
  }
  if (aDatabase.FindTableReferencing(aTable, referrer))
    throw EqvInternalSQLException(u"The table \"%s\" cannot be %s. It is referred to from the table \"%s\"",
                                  {table, verb, referrer});
}

void CheckColumnReferrers(TqvSqlDatabaseProxy& aDatabase, TqvSqlTableProxy& aTable, std::u16string_view aTableName,
                          std::u16string_view aColumn, std::u16string_view aVerb)
{
  const std::u16string table(aTableName);
  const std::u16string column(aColumn);
  const std::u16string verb(aVerb);
  std::u16string referrer;
  if (TqvSqlPSMDictionary* routines = aDatabase.GetRoutineDictionary()) {
    TqvSqlDictionaryLock lock(*routines);
    for (const TReferrerKind& kind : kReferrers)
      if (routines->FindReferencingColumn(kind.Kind, aTableName, aColumn, referrer))
        throw EqvInternalSQLException(u"The column \"%s.%s\" cannot be %s. It is referred to from %s \"%s\"",
                                      {table, column, verb, std::u16string(kind.Word), referrer});
  }
  // An index whose key holds the column.
  if (TqvSqlFieldProxy* field = aTable.FieldByName(aColumn)) {
    // Index segments name their fields by number, so the column is turned into its descriptor
    // position first. A column at 3 is refused if any index has a segment with FieldNo 3, wherever
    // it stands in the key.
    const int32_t number = aTable.GetFieldsDescriptor()->IndexOfField(field->GetName());
    for (int32_t i = 0; i < aTable.GetIndexCount(); ++i) {
      const std::u16string index = aTable.GetIndexName(i);
      int32_t duplicates = 0;
      std::u16string description;
      std::vector<TqvSqlIndexSegmentInfo> segments;
      bool filtered = false;
      if (!aTable.GetIndexInfo(index, duplicates, description, segments, filtered))
        continue;
      for (const TqvSqlIndexSegmentInfo& segment : segments)
        if (segment.FieldNo == number)
          throw EqvInternalSQLException(u"The column \"%s\" cannot be %s. It is referred to from the index \"%s\"",
                                        {column, verb, index});
    }
  }
  if (aDatabase.FindTableCheckingColumn(aTableName, aColumn, referrer))
    throw EqvInternalSQLException(u"The column \"%s.%s\" cannot be %s. It is referred to from the table \"%s\"",
                                  {table, column, verb, referrer});
}

// Returns what follows the first '$' after the prefix: prefix + "5$Master" gives "Master", and
// prefix + "5$A$B" gives "A$B". A name without the prefix, or without a '$' after it, gives an
// empty string.
std::u16string MasterOfDetailIndex(std::u16string_view aIndexName)
{
  const size_t at = aIndexName.find(qvSqlForeignKeyDetailIndexPrefix);
  if (at == std::u16string_view::npos)
    return {};
  const size_t rest = at + std::char_traits<char16_t>::length(qvSqlForeignKeyDetailIndexPrefix);
  // Starting behind the prefix keeps any '$' before that point from being taken for the separator.
  const size_t dollar = aIndexName.find(u'$', rest);
  if (dollar == std::u16string_view::npos)
    return {};
  return std::u16string(aIndexName.substr(dollar + 1));
}

}  // namespace quill
