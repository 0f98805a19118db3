// The registration table of the field mappers, written out as data: a
// mapper class, the source type and the target types it is registered for.
// The scalar rows (numbers, dates and times, GUIDs) come first.
#pragma once

#include <vector>

#include "engine/foundation/schema/qvsdTypes.h"

namespace quill::test {

// One mapper class for one source type; a class that serves several source types has a row for
// each, as TqvWord32Mapper has for qvtWord32, qvtAutoInc and qvtRecRev. In the tables below a pair
// of source and target type occurs in one row only, so the pair alone determines the class.
struct TRegistrationRow {
  // The rows below set this to string literals, so copied rows may share the pointer and nothing
  // has to free it.
  const char* Class;
  TqvFieldType Source;
  std::vector<TqvFieldType> Targets;
};

// The 19 rows of the number, date and time, and GUID mappers.
inline std::vector<TRegistrationRow> ScalarRegistrationRows()
{
  // Shared by the 15 rows from qvtBoolean to qvtBCD, whose source types are all in the list
  // themselves. Dates, GUIDs and BLOBs are left out: a number has no row for qvtDate, while a
  // string has one.
  const std::vector<TqvFieldType> numeric = {
      qvtBoolean, qvtInt8,     qvtInt16,    qvtInt32,    qvtInt64,      qvtByte,        qvtWord16,
      qvtWord32,  qvtAutoInc,  qvtRecRev,   qvtSingle,   qvtDouble,     qvtExtended,    qvtCurrency,
      qvtBCD,     qvtByteArray, qvtChar,    qvtWideChar, qvtNullString, qvtShortString, qvtWideString};
  // The three date and time types convert among themselves, to bytes and to strings, but not to
  // numbers.
  const std::vector<TqvFieldType> dates = {qvtDateTime,   qvtDate,        qvtTime,      qvtByteArray,
                                           qvtNullString, qvtShortString, qvtWideString};
  // The rows stand for 15 * 21 numeric, 3 * 7 date and time and 5 GUID pairs, 341 in all.
  return {
      {"TqvBooleanMapper", qvtBoolean, numeric},
      {"TqvInt8Mapper", qvtInt8, numeric},
      {"TqvInt16Mapper", qvtInt16, numeric},
      {"TqvInt32Mapper", qvtInt32, numeric},
      {"TqvInt64Mapper", qvtInt64, numeric},
      {"TqvByte8Mapper", qvtByte, numeric},
      {"TqvWord16Mapper", qvtWord16, numeric},
      {"TqvWord32Mapper", qvtWord32, numeric},
      {"TqvWord32Mapper", qvtAutoInc, numeric},
      {"TqvWord32Mapper", qvtRecRev, numeric},
      {"TqvSingleMapper", qvtSingle, numeric},
      {"TqvDoubleMapper", qvtDouble, numeric},
      {"TqvExtendedMapper", qvtExtended, numeric},
      {"TqvCurrencyMapper", qvtCurrency, numeric},
      {"TqvCurrencyMapper", qvtBCD, numeric},
      {"TqvTimeMapper", qvtTime, dates},
      {"TqvDateMapper", qvtDate, dates},
      {"TqvDateTimeMapper", qvtDateTime, dates},
      {"TqvGuidMapper", qvtGuid, {qvtGuid, qvtByteArray, qvtNullString, qvtShortString, qvtWideString}},
  };
}

// All 54 rows: the scalar ones, then the character, string, byte-array and
// BLOB mappers.
inline std::vector<TRegistrationRow> RegistrationRows()
{
  // The same 21 types as the numeric list of ScalarRegistrationRows, in another order. The two
  // lists are separate, so a change to one does not reach the other.
  const std::vector<TqvFieldType> chars = {
      qvtBoolean, qvtChar,   qvtWideChar, qvtInt8,     qvtInt16,    qvtInt32,     qvtInt64,
      qvtByte,    qvtWord16, qvtWord32,   qvtAutoInc,  qvtRecRev,   qvtSingle,    qvtDouble,
      qvtExtended, qvtCurrency, qvtBCD,   qvtByteArray, qvtShortString, qvtNullString, qvtWideString};
  // Targets that one class per string type serves. String and BLOB types are missing because rows
  // below name other classes for them; adding qvtWideString here, for example, would give the pair
  // of qvtShortString and qvtWideString two classes.
  const std::vector<TqvFieldType> parsed = {
      qvtBoolean, qvtInt8,   qvtInt16,  qvtInt32,    qvtInt64,  qvtByte,     qvtWord16, qvtAutoInc,
      qvtRecRev,  qvtWord32, qvtSingle, qvtDouble,   qvtExtended, qvtBCD,    qvtCurrency, qvtDate,
      qvtTime,    qvtDateTime, qvtByteArray, qvtGuid, qvtChar,   qvtWideChar};
  // Used whole by the sources qvtBlob and qvtBlobGraphic and by the three string types. The two
  // memo sources spell out shorter lists, since some of their memo targets belong to other
  // classes.
  const std::vector<TqvFieldType> blobs = {qvtBlob, qvtBlobMemo, qvtBlobWideMemo, qvtBlobGraphic};
  // Starting from the scalar rows keeps them at indexes 0 to 18; the 35 rows appended below make
  // 54.
  std::vector<TRegistrationRow> rows = ScalarRegistrationRows();
  rows.insert(rows.end(), {
      {"TqvShortStringToShortStringMapper", qvtShortString, {qvtShortString}},
      {"TqvShortStringToNullStringMapper", qvtShortString, {qvtNullString}},
      {"TqvNullStringToNullStringMapper", qvtNullString, {qvtNullString}},
      {"TqvNullStringToShortStringMapper", qvtNullString, {qvtShortString}},
      {"TqvWideStringToAnsiStringMapper", qvtWideString, {qvtNullString, qvtShortString}},
      {"TqvAnsiStringToWideStringMapper", qvtShortString, {qvtWideString}},
      {"TqvAnsiStringToWideStringMapper", qvtNullString, {qvtWideString}},
      {"TqvWideStringToWideStringMapper", qvtWideString, {qvtWideString}},
      {"TqvCharMapper", qvtChar, chars},
      {"TqvWideCharMapper", qvtWideChar, chars},
      {"TqvShortStringMapper", qvtShortString, parsed},
      {"TqvNullStringMapper", qvtNullString, parsed},
      {"TqvWideStringMapper", qvtWideString, parsed},
      {"TqvByteArrayMapper", qvtByteArray, {qvtByteArray, qvtGuid, qvtNullString, qvtShortString, qvtWideString}},
      {"TqvBlobMapper", qvtBlob, blobs},
      {"TqvBlobMapper", qvtBlobMemo, {qvtBlob, qvtBlobGraphic}},
      {"TqvBlobMapper", qvtBlobWideMemo, {qvtBlob, qvtBlobWideMemo, qvtBlobGraphic}},
      {"TqvBlobMapper", qvtBlobGraphic, blobs},
      {"TqvBlobMemoToBlobMemoMapper", qvtBlobMemo, {qvtBlobMemo}},
      {"TqvBlobMemoToBlobWideMemoMapper", qvtBlobMemo, {qvtBlobWideMemo}},
      {"TqvBlobWideMemoToBlobMemoMapper", qvtBlobWideMemo, {qvtBlobMemo}},
      {"TqvNullStringToBlobMapper", qvtNullString, blobs},
      {"TqvShortStringToBlobMapper", qvtShortString, blobs},
      {"TqvWideStringToBlobMapper", qvtWideString, blobs},
      {"TqvBlobToNullStringMapper", qvtBlob, {qvtNullString}},
      {"TqvBlobToNullStringMapper", qvtBlobGraphic, {qvtNullString}},
      {"TqvBlobToNullStringMapper", qvtBlobMemo, {qvtNullString}},
      {"TqvBlobToShortStringMapper", qvtBlob, {qvtShortString}},
      {"TqvBlobToShortStringMapper", qvtBlobGraphic, {qvtShortString}},
      {"TqvBlobToShortStringMapper", qvtBlobMemo, {qvtShortString}},
      {"TqvBlobToWideStringMapper", qvtBlob, {qvtWideString}},
      {"TqvBlobToWideStringMapper", qvtBlobGraphic, {qvtWideString}},
      {"TqvBlobToWideStringMapper", qvtBlobMemo, {qvtWideString}},
      {"TqvBlobWideMemoToAnsiStringMapper", qvtBlobWideMemo, {qvtNullString, qvtShortString}},
      {"TqvBlobWideMemoToWideStringMapper", qvtBlobWideMemo, {qvtWideString}},

  });
  return rows;
}

}  // namespace quill::test
