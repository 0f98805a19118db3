// The data dictionary: the complete schema of one stored table. It is the
// table descriptor of the table, plus the table's files, the dictionary
// layout version, the table-file signature, the encryption engine name, a
// read-only switch and the counter from which every item of its tree takes
// its ID. Every change of an item of the tree first asks the dictionary
// whether it is read-only (15500).
//
// A new dictionary holds file 0 ("Data/DataDict File", 4096-byte blocks)
// and the main indices descriptor with the index "Sequential Access Index"
// over the record reference; it has no fields.
#pragma once

#include <cstdint>
#include <string>

#include "engine/foundation/schema/qvsdTableDescriptor.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvDataDictionaryException, EqvDictionaryItemException)

class TqvFilesDescriptor;

class TqvDataDictionary : public TqvBaseTableDescriptor {
  QV_CLASS_META(TqvDataDictionary, TqvDictionaryItemClass)
 public:
  TqvDataDictionary();
  ~TqvDataDictionary() override;
  // Makes the files descriptor and the default contents.
  void AfterConstruction() override;

  // The layout version: 1, 2 or 3 (new dictionaries). In layout version 1
  // the null bitmap of a record follows the field data directly.
  int32_t GetVersion() const noexcept { return fVersion; }
  // The next item ID.
  int32_t NewID() noexcept { return ++fCurrentID; }
  int32_t GetCurrentID() const noexcept { return fCurrentID; }
  bool GetReadOnly() const noexcept { return fReadOnly; }
  // Read-only from now on, with the caches of the whole tree active.
  void MakeReadOnly();
  // 15500 "The data dictionary is read only" while read-only.
  void CheckNotReadOnly() override;

  TqvFilesDescriptor* GetFilesDescriptor() const noexcept { return fFilesDescriptor.get(); }
  // 4 raw bytes: "QV!2" for new dictionaries.
  const std::string& GetHeaderSignature() const noexcept { return fHeaderSignature; }
  const std::u16string& GetEncryptionEngine() const noexcept { return fEncryptionEngine; }

  // The block size of block-size index 0..4: 4096 .. 65536 bytes.
  virtual int32_t BlockSizeFromIndex(uint8_t aIndex);
  std::u16string GetFullName() override { return fBaseName; }

  // Also answers the files descriptor class.
  bool FindRelatedDescriptor(const platform::TClass& aClass, TqvDictionaryItem*& aItem,
                             TqvDictionaryItem* aRequester = nullptr) override;
  // Writable again, the tree emptied, then (unless aDestroying) the default
  // contents.
  void ClearDescriptors(bool aDestroying) override;

 protected:
  int32_t fVersion = 3;

 private:
  int32_t fCurrentID = 0;
  std::u16string fBaseName;
  bool fReadOnly = false;
  TqvItemPtr<TqvFilesDescriptor> fFilesDescriptor;
  std::string fHeaderSignature = "QV!2";
  std::u16string fEncryptionEngine;
};

// Registers the descriptor classes of the schema in their families
// (start-up) and removes them again (end).
void qvsdDataDictionaryInitialize();
void qvsdDataDictionaryFinalize();

}  // namespace quill
