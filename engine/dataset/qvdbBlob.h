// The BLOB streams of a TqvDataset and its memo field.
//
// A BLOB field's record value is an 8-byte BLOB number (NULL or 0: no
// BLOB); the bytes live in the table and are reached through the server
// cursor's BLOB operations, in pieces of at most 512 KB per call. While a
// stream of a dataset is alive the dataset is pinned: posting, editing,
// inserting, deleting, cancelling, closing, refreshing and scrolling raise
// "All BLOB streams must be freed before executing this operation".
//
// In block reading with gboBlobs a BLOB field of a batch record holds the
// offset of its block (Int32 length, bytes) inside the batch stream, and
// TqvBlockModeBlobStream reads it from memory without a server call.
#pragma once

#include <cstdint>

#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "platform/DbFields.h"
#include "platform/Streams.h"

namespace quill {

class TqvDataset;

class TqvBaseBlobStream : public platform::TStream {
  QV_CLASS(TqvBaseBlobStream)
 public:
  // Links the stream into the dataset's list of open streams.
  TqvBaseBlobStream(platform::TField* aField, platform::TBlobStreamMode aMode);
  ~TqvBaseBlobStream() override;
  // Cuts the BLOB at the current position.
  virtual void Truncate() = 0;

 protected:
  friend class TqvDataset;
  platform::TField* fField;
  int32_t fFieldIndex;
  TqvDataset* fDataSet;
  platform::TBlobStreamMode fMode;
  TqvBaseBlobStream* fPrior = nullptr;
  TqvBaseBlobStream* fNext = nullptr;
};

class TqvBlobStream : public TqvBaseBlobStream {
  QV_CLASS(TqvBlobStream)
 public:
  static constexpr int32_t kChunkSize = 524288;
  TqvBlobStream(platform::TField* aField, platform::TBlobStreamMode aMode, bool aOldValue);
  // A write stream marks its field modified.
  ~TqvBlobStream() override;

  int32_t Read(void* aBuffer, int32_t aCount) override;
  int32_t Write(const void* aBuffer, int32_t aCount) override;
  int64_t Seek(int64_t aOffset, platform::TSeekOrigin aOrigin) override;
  int64_t Size() override { return Length(); }
  void SetSize(int64_t aSize) override;
  void Truncate() override;

 private:
  // The record's BLOB number; 0 for none.
  TqvBlobNr BlobNr() const;
  int64_t Length();
  // Answers whether aCode may mean an outdated BLOB number and the fresh
  // record holds another one (then the stream's record has it now); a
  // record that is gone makes the field NULL and ends with its code.
  bool StaleHandle(TqvErrorCode& aCode);
  void TruncateTo(int64_t aSize);

  uint8_t* fRecord = nullptr;
  bool fModified = false;
  bool fOpened = false;
  bool fOldValue = false;
  int64_t fPosition = 0;
};

class TqvBlockModeBlobStream : public TqvBaseBlobStream {
  QV_CLASS(TqvBlockModeBlobStream)
 public:
  TqvBlockModeBlobStream(platform::TField* aField, platform::TBlobStreamMode aMode);

  int32_t Read(void* aBuffer, int32_t aCount) override;
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t aOffset, platform::TSeekOrigin aOrigin) override;
  int64_t Size() override { return fLength; }
  void Truncate() override;

 private:
  const uint8_t* fData = nullptr;
  int32_t fLength = 0;
  int64_t fPosition = 0;
};

// ftMemo of a TqvDataset: narrow memos hold text in the engine field's
// storage code page, wide memos (qvtBlobWideMemo) UTF-16.
class TqvMemoField : public platform::TMemoField {
  QV_FIELD_CLASS(TqvMemoField)
 public:
  explicit TqvMemoField(platform::TComponent* aOwner) : TMemoField(aOwner) {}
  void Bind(bool aBinding) override;
  std::u16string GetAsString() const override { return GetAsWideString(); }
  std::u16string GetAsWideString() const override;
  platform::Variant GetAsVariant() const override;
  void SetAsString(std::u16string_view aValue) override { SetAsWideString(aValue); }
  void SetAsWideString(std::u16string_view aValue) override;
  void SetAsVariant(const platform::Variant& aValue) override;
  bool Wide() const { return fWide; }
  uint16_t StorageCodePage() const { return fCodePage; }

 private:
  bool fWide = false;
  uint16_t fCodePage = 0;
};

}  // namespace quill
