// What a provider asks of a dataset, answered on the framework's side: the
// key fields the fields are flagged with, a selection of index definitions
// by their options, and the table name and sort order read from the text of
// a SELECT.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/DbDefs.h"

namespace quill::platform {

class TDataSet;

// The names of aDataSet's fields flagged pfInKey, ";"-separated.
std::u16string ProviderKeyFields(const TDataSet& aDataSet);

// Copies of the definitions of aDefs that have one of the options of
// aTypes; with no option given, of all of them. The copies belong to the
// returned list, which has no dataset.
std::unique_ptr<TIndexDefs> SelectIndexDefs(const TIndexDefs& aDefs, TIndexOptions aTypes);

// The table a SELECT reads: the name after the first FROM outside quotes,
// comments and brackets (a quoted name without its quotes). Empty when the
// text reads no table by name or more than one (a derived table, a comma
// list or a join).
std::u16string TableNameFromSql(std::u16string_view aSql);

// An index definition in the order of the text's ORDER BY: its fields
// ";"-separated, those sorted DESC also among DescFields. nullptr without
// ORDER BY, or when an entry is anything but a (quoted) column name with an
// optional ASC or DESC. The definition has no collection.
std::unique_ptr<TIndexDef> IndexForOrderBy(std::u16string_view aSql);

}  // namespace quill::platform
