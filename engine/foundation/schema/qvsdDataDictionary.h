// The data dictionary: the complete schema of one stored table. It is the
// table descriptor of the table, plus the table's files, the engine that
// stores its named streams, the dictionary layout version, the table-file
// signature, the encryption engine name, a read-only switch and the counter
// from which every item of its tree takes its ID. Every change of an item
// of the tree first asks the dictionary whether it is read-only (15500).
// Every table file stores its dictionary as the named stream "DICT" in the
// format below; the same format copies dictionaries in memory.
//
// A new dictionary holds the stream descriptor ("ft4jGfqqqii"), the record
// descriptor ("ft4jGfqqqii", file 0), file 0 ("Data/DataDict File",
// 4096-byte blocks) and the main indices descriptor with the index
// "Sequential Access Index" over the record reference; it has no fields and
// so is not valid until fields are added.
//
// Dictionary stream (values in the filer's value format; the stream version
// is the one every descriptor body is written at: 30400 now, 20000 and
// above for the current descriptor bodies):
//   Ident("QuillDB"), Int(layout version: the dictionary's version, at most
//   2 below stream version 20000), Raw(4) header signature, Str(encryption
//   engine), the layout, Ident("QuillDB").
// Current layout (layout version 3):
//   slot "StreamDescriptor", slot "FilesDescriptor" (always present), the
//   dictionary's table body, Ident("CurrentID"), Int(current ID).
// Older layout (layout versions 1 and 2):
//   Str(stream engine), Str(auto-increment engine), Str(indices engine)
//   ("ft4jGfqqqii" for each absent descriptor); slot "RecordDescriptor";
//   slot "BlobDescriptor";
//   Ident("FileDescriptor"), Int(count), per file Str(class name),
//   Str(extension), Int(kind: 0 file 0, 2 the BLOB file, 1 any other), the
//   file body;
//   Ident("FieldDescriptor"), Int(count), per field the entry of the fields
//   descriptor's body (class name, name, description, type identifier,
//   units, decimals, required, field body);
//   Ident("IndexDescriptor"), Int(count), per index the entry of the indices
//   descriptor's body, Int(default index) (Int(0), Int(-1) without indices);
//   Int(data length), in layout version 2 Int(aligned data length);
//   Ident("CustomDescriptor"), Int(count), per custom descriptor Str(class
//   name), Str(name), its body.
// The older layout cannot hold a table locale or fields of type GUID, BCD or
// formatted BCD (15498 "Higher dictionary version required"), nor nested
// tables or record-level validations (12039); it is read without them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/schema/qvsdTableDescriptor.h"

namespace quill::platform {
class TStream;
}

namespace quill {

QV_DECLARE_EXCEPTION(EqvDataDictionaryException, EqvDictionaryItemException)

class TqvFilesDescriptor;
class TqvBaseStreamDescriptor;
struct TqvStreamDescriptorClass;

// Dictionaries have no owner.
template <class T>
TqvBaseTableDescriptor* qvDataDictionaryFactory(platform::TPersistent*)
{
  return qvNewItem<T>();
}

class TqvDataDictionary : public TqvBaseTableDescriptor {
  QV_CLASS_META(TqvDataDictionary, TqvTableDescriptorClass)
 public:
  TqvDataDictionary();
  ~TqvDataDictionary() override;
  // Makes the files descriptor and the default contents.
  void AfterConstruction() override;

  // The layout version: 1, 2 or 3 (new dictionaries). In layout version 1
  // the null bitmap of a record follows the field data directly.
  int32_t GetVersion() const noexcept { return fVersion; }
  // The next item ID (the counter wraps at the end of the 32-bit range).
  int32_t NewID() noexcept
  {
    fCurrentID = static_cast<int32_t>(static_cast<uint32_t>(fCurrentID) + 1u);
    return fCurrentID;
  }
  int32_t GetCurrentID() const noexcept { return fCurrentID; }
  bool GetReadOnly() const noexcept { return fReadOnly; }
  // Read-only from now on, with the caches of the whole tree active.
  void MakeReadOnly();
  // 15500 "The data dictionary is read only" while read-only.
  void CheckNotReadOnly() override;
  TqvDataDictionary* AsDataDictionary() noexcept override { return this; }

  const std::u16string& GetBaseName() const noexcept { return fBaseName; }
  void SetBaseName(std::u16string_view aName);
  TqvFilesDescriptor* GetFilesDescriptor() const noexcept { return fFilesDescriptor.get(); }
  TqvBaseStreamDescriptor* GetStreamDescriptor() const noexcept { return fStreamDescriptor.get(); }
  // Replaces the stream descriptor by a new one of aClass
  // (TqvBaseStreamDescriptor when nullptr) with the header section "Stream".
  TqvBaseStreamDescriptor* AddStreamDescriptor(const TqvStreamDescriptorClass* aClass = nullptr);
  void RemoveStreamDescriptor();
  // 4 raw bytes: "QV!2" for new dictionaries, "QV!1" for the older table
  // format. Another length is refused (9986).
  const std::string& GetHeaderSignature() const noexcept { return fHeaderSignature; }
  void SetHeaderSignature(std::string_view aSignature);
  // Empty: the table is not encrypted.
  const std::u16string& GetEncryptionEngine() const noexcept { return fEncryptionEngine; }
  void SetEncryptionEngine(std::u16string_view aName);

  // With aUpgrade, layout versions 1 and 2 become 3 (version 1 first gets
  // the aligned data length) and the signature "QV!1" becomes "QV!2"; then
  // a stream descriptor is required (10004) and the stream descriptor, the
  // files and the table validate themselves.
  virtual void ValidateAndUpgrade(bool aUpgrade);
  // The block size of block-size index 0..4: 4096 .. 65536 bytes.
  virtual int32_t BlockSizeFromIndex(uint8_t aIndex);
  std::u16string GetFullName() override { return fBaseName; }

  // Writes the dictionary stream at aStreamVersion. A read-only dictionary
  // keeps the bytes it wrote and writes them again while it stays as it
  // is (result tables write their dictionary for every query, into the
  // table and into the statement's result).
  void SaveToStream(platform::TStream* aStream, int32_t aStreamVersion);
  // The bytes the dictionary stream at aStreamVersion has while the
  // dictionary stays as it is; nullptr when none are kept.
  const std::vector<uint8_t>* GetSavedStream(int32_t aStreamVersion) const noexcept;
  // Hands a new dictionary the stream bytes and the validity of another
  // one built the same way (the caller vouches for that), so that neither
  // is worked out again. Any change of the dictionary drops both; so does
  // a different ID counter.
  void AdoptSavedStream(int32_t aStreamVersion, int32_t aCurrentID, std::vector<uint8_t> aBytes);
  // True after a validation that found the dictionary valid and current
  // (layout version 3, the current signature), until it changes.
  bool GetKnownValid() const noexcept { return fKnownValid; }
  // Reads a dictionary stream from the stream's position and validates it
  // (without upgrading); aBaseName becomes the base name. The dictionary is
  // replaced only when the whole stream reads and validates: a stream that
  // fails raises and leaves the dictionary as it was. Returns 0.
  int32_t LoadFromStream(platform::TStream* aStream, std::u16string_view aBaseName);
  // The same for a dictionary made for this read, which its caller frees
  // when the read fails: the stream is read once, without the trial read
  // that keeps a dictionary's contents (a failing stream raises and leaves
  // this one emptied to the default contents).
  void LoadIntoNew(platform::TStream* aStream, std::u16string_view aBaseName);
  void WriteToWriter(platform::TWriter& aWriter, int32_t aStreamVersion);
  // Reads the dictionary stream into this dictionary (no validation); a
  // failure leaves it half read. The ID counter ends at least at the
  // highest ID of the tree, also where the stream does not keep it (older
  // layout) or keeps a lower one, so that new items get unused IDs.
  void ReadFromReader(platform::TReader& aReader);

  // A dictionary source is copied through the stream at the current
  // version, with its base name; other sources as the item's Assign.
  void Assign(platform::TPersistent* aSource) override;
  // Assign of a dictionary source into a dictionary made for the copy, by
  // LoadIntoNew: one read of the stream instead of two.
  void AssignToNew(TqvDataDictionary* aSource);
  // The table's structure copy, without indices.
  void AssignStructure(TqvBaseTableDescriptor* aSource) override;
  // Also answers the files and stream descriptor classes.
  bool FindRelatedDescriptor(const platform::TClass& aClass, TqvDictionaryItem*& aItem,
                             TqvDictionaryItem* aRequester = nullptr) override;
  // Writable again, the tree emptied, then (unless aDestroying) the default
  // contents.
  void ClearDescriptors(bool aDestroying) override;
  // The table comparison, the encryption engine names (ignoring case), the
  // stream descriptors and the files. Version, signature, base name and ID
  // counter are not compared.
  bool IsEqual(const TqvDictionaryItem* aOther) const override;

 private:
  // ClearDescriptors(true), the base name, the stream read, then
  // ValidateAndUpgrade(false).
  void ReadAndValidate(platform::TStream* aStream, std::u16string_view aBaseName);
  void WriteCurrentLayout(platform::TWriter& aWriter, int32_t aStreamVersion);
  void WriteOlderLayout(platform::TWriter& aWriter, int32_t aStreamVersion, int32_t aLayoutVersion);
  void ReadCurrentLayout(platform::TReader& aReader);
  void ReadOlderLayout(platform::TReader& aReader);

 protected:
  // Writable again; the caches of the tree stay as they are.
  void ClearReadOnly() noexcept
  {
    if (fReadOnly)
      NoteChanged();
    fReadOnly = false;
  }
  // The kept stream bytes and the validity no longer hold.
  void NoteChanged() noexcept
  {
    fSaved.Valid = false;
    fSaved.Bytes.clear();
    fKnownValid = false;
  }
  // Records a validation that found the dictionary valid.
  void NoteValidated() noexcept;

  int32_t fVersion = 3;

 private:
  int32_t fCurrentID = 0;
  std::u16string fBaseName;
  bool fReadOnly = false;
  TqvItemPtr<TqvFilesDescriptor> fFilesDescriptor;
  TqvItemPtr<TqvBaseStreamDescriptor> fStreamDescriptor;
  std::string fHeaderSignature = "QV!2";
  std::u16string fEncryptionEngine;
  // The dictionary stream last written (or adopted), with the stream
  // version and ID counter it was written at.
  struct TSavedStream {
    bool Valid = false;
    int32_t StreamVersion = 0;
    int32_t CurrentID = 0;
    std::vector<uint8_t> Bytes;
  } fSaved;
  bool fKnownValid = false;
};

// Registers the descriptor classes of the schema in their families
// (start-up) and removes them again (end).
void qvsdDataDictionaryInitialize();
void qvsdDataDictionaryFinalize();

}  // namespace quill
