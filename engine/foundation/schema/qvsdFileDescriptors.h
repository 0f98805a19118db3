// The files of a table. A table is stored in one or more files: file 0 is
// the table's main file and has no extension of its own; every further file
// carries an extension (a valid identifier). Each file has a description, a
// block size (4096, 8192, 16384, 32768 or 65536 bytes, by index 0..4) and
// initial and growth sizes in blocks. Items that refer to files by number
// (indices, record, BLOB and auto-increment storage) register with the files
// descriptor and follow renumberings, or refuse the removal of their file.
//
// File body (after the item part): Int(1), Str(description),
// Int(block size in bytes), Int(initial size), Int(grow size). The
// extension is not part of it; the files descriptor writes it before.
// Files body (after the item part; only from dictionary stream version
// 20000, else 12039): Int(1), Int(file count), and per file Str(class
// name), Str(extension), the file body. The extension read for file 0 is
// replaced by the empty one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/schema/qvsdDictionaryItem.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvFileDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvFilesDescriptorException, EqvDictionaryItemException)

class TqvFileDescriptor;
class TqvFilesDescriptor;

// The block sizes by block-size index.
inline constexpr int32_t qvBlockSizes[5] = {4096, 8192, 16384, 32768, 65536};

struct TqvFileDescriptorClass : TqvDictionaryItemClass {
  TqvFileDescriptor* (*Create)(platform::TPersistent* aOwner, std::u16string_view aExtension);
};

struct TqvFilesDescriptorClass : TqvDictionaryItemClass {
  TqvFilesDescriptor* (*Create)(platform::TPersistent* aOwner);
};

template <class T>
TqvFileDescriptor* qvFileDescriptorFactory(platform::TPersistent* aOwner, std::u16string_view aExtension)
{
  return qvNewItem<T>(aOwner, aExtension);
}

template <class T>
TqvFilesDescriptor* qvFilesDescriptorFactory(platform::TPersistent* aOwner)
{
  return qvNewItem<T>(aOwner);
}

class TqvFileDescriptor : public TqvDictionaryItem {
  QV_CLASS_META(TqvFileDescriptor, TqvFileDescriptorClass)
 public:
  TqvFileDescriptor(TOwner* aOwner, std::u16string_view aExtension);

  static platform::TStringList** GetRegistry();

  const std::u16string& GetExtension() const noexcept { return fExtension; }
  const std::u16string& GetDescription() const noexcept { return fDescription; }
  void SetDescription(std::u16string_view aDescription);
  uint8_t GetBlockSizeIndex() const noexcept { return fBlockSizeIndex; }
  // An index outside 0..4 is refused with 10004.
  void SetBlockSizeIndex(uint8_t aIndex);
  int32_t GetBlockSize() const noexcept { return qvBlockSizes[fBlockSizeIndex]; }
  // One of the five sizes, else 10004 "%d is not a valid BlockSize".
  void SetBlockSize(int32_t aBytes);
  // The block size as the data dictionary above maps the index (8712
  // without a dictionary).
  int32_t GetDictionaryBlockSize() const;
  int32_t GetInitialSize() const noexcept { return fInitialSize; }
  void SetInitialSize(int32_t aBlocks);
  int32_t GetGrowSize() const noexcept { return fGrowSize; }
  void SetGrowSize(int32_t aBlocks);
  int32_t GetNumber() const noexcept { return fNumber; }
  void SetNumber(int32_t aNumber) noexcept { fNumber = aNumber; }

  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  std::u16string fExtension;
  std::u16string fDescription;
  uint8_t fBlockSizeIndex = 0;
  int32_t fInitialSize = 4;
  int32_t fGrowSize = 1;
  int32_t fNumber = 0;
};

class TqvFilesDescriptor : public TqvDictionaryItem {
  QV_CLASS_META(TqvFilesDescriptor, TqvFilesDescriptorClass)
 public:
  explicit TqvFilesDescriptor(TOwner* aOwner);
  ~TqvFilesDescriptor() override;

  static platform::TStringList** GetRegistry();

  int32_t GetFileCount() const noexcept { return static_cast<int32_t>(fFiles.size()); }
  // The file of number aIndex; outside 0..count-1 raises 9999.
  TqvFileDescriptor* GetFile(int32_t aIndex) const;

  // Appends a file of aClass (TqvFileDescriptor when nullptr). The first file
  // must have the empty extension, every later one a valid identifier
  // (10042 "Invalid file extension: "%s""); an extension already present
  // (ignoring case) raises 10009.
  TqvFileDescriptor* AddFile(std::u16string_view aExtension, uint8_t aBlockSizeIndex, std::u16string_view aDesc,
                             const TqvFileDescriptorClass* aClass = nullptr);
  // Appends a file of aClass with aExtension as it stands in a stream
  // (nothing checked), numbered by its position.
  TqvFileDescriptor* AppendFile(const TqvFileDescriptorClass& aClass, std::u16string_view aExtension);
  // Removes every file, last first; with aNotify the removals are announced
  // to the registered items before (where they may refuse) and after.
  virtual void Clear(bool aNotify);
  // -1 when no file has the extension (ignoring case).
  int32_t IndexOfExtension(std::u16string_view aExtension) const;

  // Registers aItem with the files descriptor related to it for renumbering
  // notices (unregisters it); nothing happens when there is none.
  static void RegisterFileChangeNotify(TqvDictionaryItem& aItem);
  static void UnregisterFileChangeNotify(TqvDictionaryItem& aItem);
  void AddFileChangeNotify(TqvDictionaryItem* aItem);
  void RemoveFileChangeNotify(TqvDictionaryItem* aItem);
  void NotifyFileNumberChange(bool aBefore, int32_t aOld, int32_t aNew);

  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  void FreeFiles() noexcept;

  std::vector<TqvItemPtr<TqvFileDescriptor>> fFiles;
  std::unique_ptr<TqvSortedList> fNotifyList;
};

}  // namespace quill
