// The application's task table as a mapping workload, shared by the
// end-to-end mapping test and the mapper benchmark: its earlier 15-field
// layout, its 16-field layout, a widened copy of it (longer strings, wide
// strings for 8-bit ones, a second code page, memo and string swapped),
// generated rows with their memo BLOBs, and the value of a field as text
// for comparing rows across layouts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/mappers/qvsdRecordMapperDescriptor.h"
#include "engine/mappers/qvsdRecordMapperEngineBase.h"
#include "tests/engine/mappers/FakeMapperCursor.h"

namespace quill::test {

// The task table "tasklore": 16 fields, or 15 without "Kunden" (aOld).
std::vector<TFieldDef> TaskTableLayout(bool aOld = false);
// The widened copy: subject and category as wide strings, notes as a wide
// memo, details as a wide string, the other strings longer and in code
// page 1250.
std::vector<TFieldDef> WidenedTaskTableLayout();

// aRows generated rows of the 15- or 16-field layout in aCursor (their memo
// BLOBs stored in it); the texts use only characters of code pages 1252 and
// 1250, and notes and details are never empty.
std::vector<std::vector<uint8_t>> GenerateTaskRows(TFakeMapperCursor& aCursor, size_t aRows, uint32_t aSeed);

// The value of field aName of aRecord as text ("<null>" for NULL): strings
// and memos decoded, other types as the hexadecimal of their storage.
std::u16string FieldText(TFakeMapperCursor& aCursor, const std::vector<uint8_t>& aRecord, std::u16string_view aName);

// Maps every record of aSource into aTarget through a record mapper built
// by name with aAction; answers the first nonzero result (0 when all
// mapped) and the target records in aMapped.
TqvErrorCode MapAll(TFakeMapperCursor& aSource, const std::vector<std::vector<uint8_t>>& aRecords,
                    TFakeMapperCursor& aTarget, TqvDataLossAction aAction,
                    std::vector<std::vector<uint8_t>>& aMapped);

}  // namespace quill::test
