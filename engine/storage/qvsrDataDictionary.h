// The data dictionary of an open table (TqvServerDataDict): the schema as
// the table file stores it, in the named stream "DICT" of the table's stream
// engine (the dictionary stream format of qvsdDataDictionary). Validating it
// also asks the header format and every sub-engine family whether they can
// store the table, and the usable block size of each block-size index
// follows from the header format and the encryption engine. Also the file
// utilities with which the server deletes, renames and names table files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/qvsrTypes.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"

namespace quill {

class TqvBaseStreamEngine;
class TqvBaseTransaction;

QV_DECLARE_EXCEPTION(EqvServerDataDictException, EqvDataDictionaryException)
QV_DECLARE_EXCEPTION(EqvFileManagementException, EqvServerOSException)

class TqvServerDataDict : public TqvDataDictionary {
  QV_CLASS_META(TqvServerDataDict, TqvTableDescriptorClass)
 public:
  TqvServerDataDict() = default;

  // The dictionary's own validation and upgrade; then the header format
  // registered for the header signature checks it (aUpgrade: for a new
  // file; 15414, 15504, 12289 for the older format), then every sub-engine
  // family checks it and its nested tables.
  void ValidateAndUpgrade(bool aUpgrade) override;
  // The usable block size of block-size index aIndex: the block size less
  // the named encryption engine's trailer and the header format's overhead.
  int32_t BlockSizeFromIndex(uint8_t aIndex) override;
  // Writable, with the caches of the tree dropped.
  void MakeWritable();

  // Reads the "DICT" stream of the table through aStreamEngine: 9992 "The
  // data dictionary is missing (<file>)" when the stream is absent, its
  // chain cannot be read or the filer cannot read its values (the
  // dictionary stays as it was; the dictionary reader's own refusals keep
  // their codes); the header signature
  // becomes the table file's; read-only afterwards. aNew: the dictionary
  // was made for this read and is freed when it fails, so the stream is
  // read with LoadIntoNew (a failure leaves it emptied, not as it was).
  void ReadFromTable(TqvBaseStreamEngine* aStreamEngine, TqvBaseTransaction* aTransaction, bool aNew = false);
  // Validates, takes the block access's base name, and stores the
  // dictionary at aStreamVersion as the "DICT" stream (replacing it);
  // read-only afterwards. The dictionary must be writable.
  void WriteToTable(TqvBaseStreamEngine* aStreamEngine, TqvBaseTransaction* aTransaction, int32_t aStreamVersion);
};

// Deletes a file (15393 "Error when deleting a file", action
// "DeleteFile ("<name>")") and syncs its folder.
void DeleteFileOrRaise(std::u16string_view aFileName);
// Renames a file; an existing file of the new name (in any letter case) is
// not replaced. Failures raise 15394 "Error when renaming a file", action
// "RenameFile (from "<old>" to "<new>")". Both folders are synced.
void RenameFileOrRaise(std::u16string_view aOldName, std::u16string_view aNewName);
// aDirectory + "/" + aFileName, without a second delimiter; aFileName alone
// for an empty directory.
std::u16string JoinPath(std::u16string_view aDirectory, std::u16string_view aFileName);
// aFileName + "." + aExtension.
std::u16string JoinFileExt(std::u16string_view aFileName, std::u16string_view aExtension);

}  // namespace quill
