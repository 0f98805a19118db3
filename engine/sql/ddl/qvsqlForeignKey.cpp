/*
 * Collects a foreign key clause's columns in call order and reads them back by position, each
 * indexed read passing a shared range check first.
 */
#include "engine/sql/ddl/qvsqlForeignKey.h"

#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSqlForeignKeyConstraint, TqvObject)

namespace {

// The text the platform's lists raise for an index outside them.
constexpr char16_t kListIndexError[] = u"Listenindex \u00FCberschreitet das Maximum (%d)";

void CheckIndex(int32_t aIndex, size_t aCount)
{
  // With two columns, 0 and 1 pass while -1 and 2 raise; an empty list rejects even 0.
  if (aIndex < 0 || size_t(aIndex) >= aCount)
    throw platform::EListError(platform::Format(kListIndexError, {aIndex}));
}

}  // namespace

void TqvSqlForeignKeyConstraint::AddColumn(int32_t aColumnNumber, TqvFieldType aFieldType)
{
  // GetColumnCount measures this list alone, so it holds for the types only while both grow in
  // step.
  fColumns.push_back(aColumnNumber);
  fColumnTypes.push_back(aFieldType);
}

void TqvSqlForeignKeyConstraint::AddForeignColumn(std::u16string aName)
{
  // Grows independently of the referencing columns; the two lengths are not compared here.
  fForeignColumns.push_back(std::move(aName));
}

int32_t TqvSqlForeignKeyConstraint::GetColumn(int32_t aIndex) const
{
  CheckIndex(aIndex, fColumns.size());
  return fColumns[size_t(aIndex)];
}

TqvFieldType TqvSqlForeignKeyConstraint::GetColumnType(int32_t aIndex) const
{
  CheckIndex(aIndex, fColumnTypes.size());
  return fColumnTypes[size_t(aIndex)];
}

}  // namespace quill
