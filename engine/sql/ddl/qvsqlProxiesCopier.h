// Record copiers: copy the current record of one table proxy into the
// record buffer of another, column pair by column pair, each pair with the
// fastest copier that fits it (chosen once, when the pair is added):
//   - block copiers move the raw bytes of two columns of one type and
//     length (the narrow form for field positions below 256 tests and sets
//     the NULL bits in line);
//   - map copiers convert through the field mapper FindMapper chose for the
//     pair (the copier owns the mapper instance); the converter's 1 makes
//     the target NULL, any other non-zero answer raises
//     EqvSqlMapFieldCopierException with it;
//   - BLOB copiers write the source BLOB's bytes into a new BLOB of the
//     target table; BLOB reference copiers give a temporary target a link
//     BLOB to the source BLOB (to the BLOB a link leads to when the source
//     is a link itself);
//   - calc copiers go through variants (system tables).
// When every column of the source was added in order with the same type
// and units, no BLOB among them, and both records have the same length,
// the whole record moves in one block (NULL bits included).
//
// Block and map copiers write to addresses in the target's record buffer
// fixed when they are made: they pin the target proxy's buffer, and
// SwapRecordBuffer on a pinned proxy is an assertion failure.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundation/qvllMemMan.h"
#include "engine/mappers/qvsdFieldMapper.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"

namespace quill {

class TqvSqlFieldProxy;
class TqvSqlTableProxy;

class EqvSqlAbstractFieldCopierException : public EqvSqlProxyException {
  QV_EXCEPTION_BODY(EqvSqlAbstractFieldCopierException, EqvSqlProxyException)
};
class EqvSqlMapFieldCopierException : public EqvSqlAbstractFieldCopierException {
  QV_EXCEPTION_BODY(EqvSqlMapFieldCopierException, EqvSqlAbstractFieldCopierException)
};

// An owner node of a source table that reads a system table (a joined
// table expression) answers true: BLOBs are then copied by value.
class IqvSqlSystemTableReader {
 public:
  virtual bool UsesSystemTable() const = 0;

 protected:
  ~IqvSqlSystemTableReader() = default;
};

class TqvSqlAbstractFieldCopier : public TqvObject {
  QV_CLASS(TqvSqlAbstractFieldCopier)
 public:
  TqvSqlAbstractFieldCopier(TqvSqlFieldProxy* aSource, TqvSqlFieldProxy* aTarget)
      : fSource(aSource), fTarget(aTarget)
  {
  }
  virtual void Copy() = 0;
  TqvSqlFieldProxy* GetSource() const noexcept { return fSource; }
  TqvSqlFieldProxy* GetTarget() const noexcept { return fTarget; }

 protected:
  TqvSqlFieldProxy* fSource;
  TqvSqlFieldProxy* fTarget;
};

// Raw bytes of a fixed-size field.
class TqvSqlBlitFieldCopier : public TqvSqlAbstractFieldCopier {
  QV_CLASS(TqvSqlBlitFieldCopier)
 public:
  TqvSqlBlitFieldCopier(TqvSqlFieldProxy* aSource, TqvSqlFieldProxy* aTarget);
  ~TqvSqlBlitFieldCopier() override;
  void Copy() override;
  int32_t GetWidth() const noexcept { return fWidth; }

 protected:
  TqvSqlTableProxy* fSourceTable;
  int32_t fSourceOffset;
  int32_t fSourceNullOffset;
  int32_t fSourceIndex;
  uint8_t* fTargetData;
  uint8_t* fTargetNulls;
  int32_t fTargetIndex;
  int32_t fWidth;
};

// The same for positions 0 .. 255, with the NULL bits tested in line.
class TqvSqlNarrowBlitFieldCopier : public TqvSqlBlitFieldCopier {
  QV_CLASS(TqvSqlNarrowBlitFieldCopier)
 public:
  TqvSqlNarrowBlitFieldCopier(TqvSqlFieldProxy* aSource, TqvSqlFieldProxy* aTarget);
  void Copy() override;

 private:
  int32_t fSourceWord;
  uint32_t fSourceMask;
  uint32_t* fTargetWord;
  uint32_t fTargetMask;
};

// Through a field mapper's converter.
class TqvSqlMapFieldCopier : public TqvSqlAbstractFieldCopier {
  QV_CLASS(TqvSqlMapFieldCopier)
 public:
  TqvSqlMapFieldCopier(TqvSqlFieldProxy* aSource, TqvSqlFieldProxy* aTarget);
  ~TqvSqlMapFieldCopier() override;
  void Copy() override;

 protected:
  // 0 converted, 1 NULL; other codes raise.
  void Convert(const uint8_t* aSourceRecord);

  TqvSqlTableProxy* fSourceTable;
  int32_t fSourceOffset;
  int32_t fSourceNullOffset;
  int32_t fSourceIndex;
  uint8_t* fTargetData;
  uint8_t* fTargetNulls;
  int32_t fTargetIndex;
  TqvFieldMapperPtr fMapper;
  TqvFieldMapperConverter fConverter;
};

class TqvSqlNarrowMapFieldCopier : public TqvSqlMapFieldCopier {
  QV_CLASS(TqvSqlNarrowMapFieldCopier)
 public:
  TqvSqlNarrowMapFieldCopier(TqvSqlFieldProxy* aSource, TqvSqlFieldProxy* aTarget);
  void Copy() override;

 private:
  int32_t fSourceWord;
  uint32_t fSourceMask;
  uint32_t* fTargetWord;
  uint32_t fTargetMask;
};

// A BLOB's bytes into a new BLOB of the target table.
class TqvSqlBLOBFieldCopier : public TqvSqlAbstractFieldCopier {
  QV_CLASS(TqvSqlBLOBFieldCopier)
 public:
  TqvSqlBLOBFieldCopier(TqvSqlFieldProxy* aSource, TqvSqlFieldProxy* aTarget);
  void Copy() override;
};

// A temporary target gets a link BLOB; another target a copy.
class TqvSqlBLOBFieldRefCopier : public TqvSqlAbstractFieldCopier {
  QV_CLASS(TqvSqlBLOBFieldRefCopier)
 public:
  TqvSqlBLOBFieldRefCopier(TqvSqlFieldProxy* aSource, TqvSqlFieldProxy* aTarget);
  void Copy() override;
};

// GetValue and SetValue (no truncation, decimals applied).
class TqvSqlCalcFieldCopier : public TqvSqlAbstractFieldCopier {
  QV_CLASS(TqvSqlCalcFieldCopier)
 public:
  using TqvSqlAbstractFieldCopier::TqvSqlAbstractFieldCopier;
  void Copy() override;
};

class TqvSqlRecordCopier : public TqvObject {
  QV_CLASS(TqvSqlRecordCopier)
 public:
  explicit TqvSqlRecordCopier(bool aCopyBlobsByValue) : fCopyBlobsByValue(aCopyBlobsByValue) {}
  ~TqvSqlRecordCopier() override;

  // Chooses and appends the copier of the pair.
  void AddField(TqvSqlFieldProxy* aSource, TqvSqlFieldProxy* aTarget);
  // Decides on the whole-record move at the first call, then copies.
  void CopyRecord();

  int32_t GetCopierCount() const noexcept { return static_cast<int32_t>(fCopiers.size()); }
  TqvSqlAbstractFieldCopier* GetCopier(int32_t aIndex) const { return fCopiers[size_t(aIndex)].get(); }
  bool IsPrepared() const noexcept { return fPrepared; }
  bool IsWholeRecord() const noexcept { return fWholeRecord; }
  bool GetCopyBlobsByValue() const noexcept { return fCopyBlobsByValue; }
  // Whole-record moves so far (tests count them).
  int64_t GetBlockMoves() const noexcept { return fBlockMoves; }

 private:
  void Prepare();

  std::vector<std::unique_ptr<TqvSqlAbstractFieldCopier>> fCopiers;
  bool fCopyBlobsByValue;
  bool fPrepared = false;
  bool fWholeRecord = false;
  bool fNotBlittable = false;
  int32_t fNextExpectedField = 0;
  TqvSqlTableProxy* fSource = nullptr;
  TqvSqlTableProxy* fTarget = nullptr;
  bool fHasBlob = false;
  int32_t fMoveLength = 0;
  int64_t fBlockMoves = 0;
};

}  // namespace quill
