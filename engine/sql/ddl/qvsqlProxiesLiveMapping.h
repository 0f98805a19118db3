// Live results: a SELECT over one base table answered by a cursor on that
// table instead of a temporary result. The table proxy of the base table
// builds a mapping cursor (qvsrServerCursorMapping.h) over its cursor whose
// layout is the select list: columns renamed, reordered or left out,
// computed columns added (each evaluated by a column calculator), key
// fields of the active index kept as hidden columns, and the WHERE text as
// an SQL record filter of the base cursor.
//
// The handler converts records both ways. Each result column knows its
// source: the base field it shows (a plain column, or a hidden key field),
// or none (a computed column, which an alias makes of any column); names
// play no part, so an alias may be the name of another base column.
// Reading copies each plain column from its base field and then computes
// the computed columns; writing stores each plain column into its base
// field. A computed column is never written back: a write whose value for
// it differs from the value the base record gives refuses with 10502
// (for a new record, any value given for it). BLOB fields pass their BLOB
// number, never the contents.
//
// Made by TqvSqlTableProxy::CreateLiveCursorMapping, owned by the mapping
// cursor it serves (which frees it with Free()).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/server/qvsrServerCursorMapping.h"

namespace quill {

class TqvFieldsDescriptor;
class TqvSqlColumnCalculator;
class TqvSqlNode;
class TqvSqlTableProxy;

// One column of a live result: its name and, for a computed column, the
// expression node it is computed from (not owned; nullptr for a plain
// column, whose name must be a column of the base table).
struct TqvSqlLiveColumn {
  std::u16string Name;
  TqvSqlNode* Expression = nullptr;
};
using TqvSqlLiveColumnList = std::vector<TqvSqlLiveColumn>;

class TqvSqlLiveCursorMappingHandler : public TqvBaseMappingHandler {
  QV_CLASS(TqvSqlLiveCursorMappingHandler)
 public:
  // aInternalFields: the base table's fields (not owned). The external
  // dictionary starts empty; the table proxy fills it.
  explicit TqvSqlLiveCursorMappingHandler(TqvFieldsDescriptor* aInternalFields);
  ~TqvSqlLiveCursorMappingHandler() override;

  // The position of the base field for result column aIndex (-1 for a
  // computed column), and the other way round.
  int32_t ExternalToInternalField(int32_t aIndex) const;
  int32_t InternalToExternalField(int32_t aIndex) const;
  // Writes the result record's plain columns into the base record: 0, or
  // raises on a conversion error or a changed computed column (10502).
  // aNew: aInternal is an empty record for an insert, not a stored one.
  TqvErrorCode MapExternalToInternal(const uint8_t* aExternal, uint8_t* aInternal, bool aNew = false);
  // Fills the result record from the base record and computes the computed
  // columns; a failure comes back as the mapping cursor's error code.
  TqvErrorCode MapInternalToExternal(const uint8_t* aInternal, uint8_t* aExternal);

  // ---- The mapping cursor's questions
  int32_t MapFieldToSource(int32_t aTargetField) override { return ExternalToInternalField(aTargetField); }
  int32_t MapFieldToTarget(int32_t aSourceField) override { return InternalToExternalField(aSourceField); }
  TqvErrorCode MapRecordToSource(const uint8_t* aTargetRecord, uint8_t* aSourceRecord) override;
  TqvErrorCode MapNewRecordToSource(const uint8_t* aTargetRecord, uint8_t* aSourceRecord) override;
  // Raises what the conversion raised (the mapping cursor turns it into its
  // code).
  void MapRecordToTarget(const uint8_t* aSourceRecord, uint8_t* aTargetRecord) override;

  TqvFieldsDescriptor* GetInternalFields() const noexcept { return fInternalFields; }
  TqvSqlTableProxy* GetInternalProxy() const noexcept { return fInternalProxy.get(); }
  TqvSqlTableProxy* GetExternalProxy() const noexcept { return fExternalProxy.get(); }

 private:
  friend class TqvSqlTableProxy;
  // Swaps the proxies' record buffers for the two records for the span of
  // one conversion.
  class TBufferSwap;
  void FillExternal(const uint8_t* aInternal, uint8_t* aExternal);
  // Raises 10502 when a computed column of aExternal does not hold what
  // aInternal gives it; aGivenOnly: only a value that is not NULL counts.
  void CheckComputedColumns(const uint8_t* aExternal, const uint8_t* aInternal, bool aGivenOnly);

  TqvFieldsDescriptor* fInternalFields;
  std::unique_ptr<TqvSqlTableProxy> fInternalProxy;
  std::unique_ptr<TqvSqlTableProxy> fExternalProxy;
  std::vector<std::unique_ptr<TqvSqlColumnCalculator, platform::TFreeObject>> fCalculators;
  std::vector<int32_t> fInternalToExternal;
  std::vector<int32_t> fExternalToInternal;
  std::vector<uint8_t> fScratch;  // a result record for CheckComputedColumns
};

}  // namespace quill
