// One FOREIGN KEY (or column REFERENCES) clause on its way from the DDL
// statement that parsed it to the database and table proxies, which check
// it against the referenced table, find the referenced key index and add the
// reference and the detail index to the referencing table. A plain holder:
// the callers set the name, the referenced table, the index name and the
// two actions directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/qvllMemMan.h"
#include "engine/foundation/schema/qvsdTypes.h"

namespace quill {

class TqvSqlForeignKeyConstraint : public TqvObject {
  QV_CLASS(TqvSqlForeignKeyConstraint)
 public:
  // Actions ON UPDATE / ON DELETE.
  enum TAction : int32_t { faCascade = 0, faRestrict = 1, faSetNull = 2, faSetDefault = 3 };

  TqvSqlForeignKeyConstraint() = default;

  // Appends a referencing column (its number in the referencing table's
  // column definition list) and its type, always together.
  void AddColumn(int32_t aColumnNumber, TqvFieldType aFieldType);
  void AddForeignColumn(std::u16string aName);
  // Outside 0 .. count - 1 raises the list's range error.
  int32_t GetColumn(int32_t aIndex) const;
  TqvFieldType GetColumnType(int32_t aIndex) const;
  int32_t GetColumnCount() const noexcept { return static_cast<int32_t>(fColumns.size()); }
  const std::vector<std::u16string>& GetForeignColumns() const noexcept { return fForeignColumns; }

  // The constraint name (may be empty).
  std::u16string Name;
  // The referenced (master) table.
  std::u16string ReferencedTable;
  // The referenced table's key index; the database proxy fills it in when
  // it resolves the reference.
  std::u16string IndexName;
  int32_t UpdateAction = faCascade;
  int32_t DeleteAction = faCascade;

 private:
  std::vector<int32_t> fColumns;
  std::vector<TqvFieldType> fColumnTypes;
  // Empty when the clause names no referenced columns (the referenced
  // table's key is used then).
  std::vector<std::u16string> fForeignColumns;
};

}  // namespace quill
