/*
 * Turns an engine error code into its English message. The messages stand in one constant table
 * ordered by code, and a binary search finds the entry or falls back to a common text for unknown
 * codes. The order is a precondition of that search, so the compiler checks it together with the
 * number of entries. Nothing but the caller's string is written, so calls need no order and share
 * no changing state.
 */
#include "engine/foundation/qvllBde.h"

#include <algorithm>
#include <iterator>

namespace quill {

namespace {

// One row of the message table. Rows are constant data made at compile time, so a lookup copies
// nothing but the text it finds.
struct TqvErrorText {
  // The search key. It must be greater than the code of the row before, so a new row goes in at
  // its place by value and not at the end of the table or beside a message of similar meaning.
  TqvErrorCode Code;
  // Points at a string literal, which lives as long as the program, so no row owns or frees
  // anything. The text is copied up to its terminating zero. No message has a placeholder, so each
  // is shown as it stands; details such as a table or field name have to be added by the caller.
  const char16_t* Text;
};

// Sorted by code; looked up binarily.
constexpr TqvErrorText kErrorTexts[] = {
    {qvErrReEntered, u"System has been illegally re-entered."},
    {qvErrBOF, u"At beginning of table."},
    {qvErrEOF, u"At end of table."},
    {qvErrRecDeleted, u"Record/Key deleted."},
    {qvErrNoCurrRec, u"No current record."},
    {qvErrRecNotFound, u"Could not find record."},
    {qvErrEndOfBlob, u"End of BLOB."},
    {qvErrObjNotFound, u"Could not find object."},
    {qvErrHeaderCorrupt, u"Corrupt table/index header."},
    {qvErrFileCorrupt, u"Corrupt file - other than header."},
    {qvErrIndexCorrupt, u"Corrupt index."},
    {qvErrReadErr, u"Read failure."},
    {qvErrWriteErr, u"Write failure."},
    {qvErrDirBusy, u"Cannot access directory."},
    {qvErrFileBusy, u"Cannot access file. File may be in use by another process."},
    {qvErrNoMemory, u"Insufficient memory for this operation."},
    {qvErrTableFull, u"Table is full."},
    {qvErrTooManyClients, u"Too many clients."},
    {qvErrTooManyIndexes, u"Too many indexes on table."},
    {qvErrKeyViol, u"Key violation."},
    {qvErrMinValErr, u"Minimum validity check failed."},
    {qvErrMaxValErr, u"Maximum validity check failed."},
    {qvErrRequiredErr, u"Field value required."},
    {qvErrMasterMissing, u"Master record missing."},
    {qvErrDetailRecordsExist, u"Master has detail records. Cannot delete or modify."},
    {qvErrFieldIsBlank, u"Field is blank."},
    {qvErrExprValErr, u"Expression validity check failed."},
    {qvErrOutOfRange, u"Number is out of range."},
    {qvErrInvalidParam, u"Invalid parameter."},
    {qvErrInvalidHandle, u"Invalid handle to the function."},
    {qvErrCannotOpenFile, u"Cannot open file."},
    {qvErrNoSuchIndex, u"Index does not exist."},
    {qvErrBlobOffset, u"Invalid offset into the BLOB."},
    {qvErrInvalidDescNum, u"Invalid descriptor number."},
    {qvErrInvalidFieldType, u"Invalid field type."},
    {qvErrInvalidFieldDesc, u"Invalid field descriptor."},
    {qvErrInvalidFieldXForm, u"Invalid field transformation."},
    {qvErrInvalidRecStruct, u"Invalid record structure."},
    {qvErrInvalidDesc, u"Invalid descriptor."},
    {qvErrInvalidIndexDescArray, u"Invalid array of index descriptors."},
    {qvErrNameNotUnique, u"Name not unique in this context."},
    {qvErrUnknownDb, u"Unknown database."},
    {qvErrInvalidPassword, u"Invalid password given."},
    {qvErrDirNotFound, u"The alias references a directory that does not exist."},
    {qvErrTranslateErr, u"Translate Error. Value out of bounds."},
    {qvErrDifferentTables, u"Cannot set cursor of one table to another."},
    {qvErrBookmarkMismatch, u"Bookmarks do not match table."},
    {qvErrInvalidIndexName, u"Invalid index name."},
    {qvErrInvalidIndexDesc, u"Invalid index descriptor."},
    {qvErrNoSuchTable, u"Table does not exist."},
    {qvErrIndexExists, u"Index already exists."},
    {qvErrInvalidBlobLen, u"Invalid BLOB length."},
    {qvErrInvalidBlobHandle, u"Invalid BLOB handle in record buffer."},
    {qvErrTableOpen, u"Table is open."},
    {qvErrInvalidUserPassword, u"Unknown user name or password."},
    {qvErrInvalidFieldName, u"Invalid field name."},
    {qvErrInvalidTableName, u"Invalid table name."},
    {qvErrInvalidFileExtn, u"Invalid file extension."},
    {qvErrInvalidLangDrv, u"Invalid language Driver."},
    {qvErrNoSuchFilter, u"Filter handle is invalid"},
    {qvErrInvalidFilter, u"Invalid Filter"},
    {qvErrInvalidAliasName, u"Invalid alias name."},
    {qvErrInvalidName, u"Invalid name."},
    {qvErrLocked, u"Record locked by another user."},
    {qvErrFileLocked, u"File is locked."},
    {qvErrLockTimeout, u"Lock time out."},
    {qvErrNeedExclAccess, u"Object cannot be opened for exclusive use."},
    {qvErrSessionLockConflict, u"Conflicting lock in this session."},
    {qvErrDeadlock, u"A deadlock was detected. You need to rollback this transaction."},
    {qvErrActiveTran, u"A user transaction is already in progress."},
    {qvErrNoActiveTran, u"No user transaction is currently in progress."},
    {qvErrRecordLockFailed, u"Record lock failed."},
    {qvErrOptRecLockFailed, u"Couldn't perform the edit because another user changed the record."},
    {qvErrOptRecLockRecDel, u"Couldn't perform the edit because another user deleted or moved the record."},
    {qvErrNotSufficientRights, u"Insufficient table rights for operation."},
    {qvErrReadOnlyDb, u"Database is read only."},
    {qvErrReadOnlyField, u"Trying to modify read-only field."},
    {qvErrEncryptedNotSupported, u"Encrypted tables not supported."},
    {qvErrNotABlob, u"Field is not a BLOB."},
    {qvErrNotApplicable, u"Operation not applicable."},
    {qvErrNotIndexed, u"Table is not indexed."},
    {qvErrDifferentSessions, u"Objects are not owned by the same session."},
    {qvErrTableReadOnly, u"Table is read only."},
    {qvErrNoAssociatedIndex, u"No associated index."},
    {qvErrOSUnknown, u"Unknown internal operating system error."},
    {qvErrNoServerEngine, u"No ServerEngine is connected to the CommandHandler."},
    {qvErrNetworkLost, u"Lost communication with network server."},
    {qvErrNetworkUnreachable, u"Cannot locate or connect to network server."},
    {qvErrBlobError, u"General BLOB error."},
    {qvErrIncompatibleVersion, u"Server is incompatible version."},
    {qvErrHigherTableLevel, u"Higher table level required"},
    {qvErrNotSupported, u"Capability not supported."},
    {qvErrBlobModified, u"BLOB has been modified."},
    {qvErrTableExists, u"Table already exists."},
    {qvErrUpdateAborted, u"Update aborted."},
    {qvErrInvalidFileData, u"TqvBaseFile contains invalid data"},
    {qvErrFileNotClosed, u"File could not be closed"},
    {qvErrFileCopy, u"Error when copying a file"},
    {qvErrFileDelete, u"Error when deleting a file"},
    {qvErrFileRename, u"Error when renaming a file"},
    {qvErrBadBlockNumber, u"Block number is either < 0, or >= number of blocks in file"},
    {qvErrBadRefNr, u"Record reference number is invalid"},
    {qvErrNotDataBlock, u"Block read from file is not a data block"},
    {qvErrNoHeaderAccessFactories, u"A TqvServerEngine without file header access factories has been detected. Please add \"qvseAllEngines\" to your program's USES clause, and recompile."},
    {qvErrNewerFileVersion, u"The table cannot be opened because it was created with a newer version of QuillDB."},
    {qvErrNotHeapBlock, u"Block read from file is not a heap block"},
    {qvErrNotStreamBlock, u"Block read from file is not a stream block"},
    {qvErrNotIndexBlock, u"Block read from file is not an index block"},
    {qvErrBadIndexNumber, u"Index number passed to routine is out of range"},
    {qvErrFileBlobOpen, u"An error occurred when opening the external file for a file BLOB"},
    {qvErrFileBlobRead, u"An error occurred when reading the external file for a file BLOB"},
    {qvErrFileBlobClose, u"An error occurred when closing the external file for a file BLOB"},
    {qvErrTransCorrupt, u"The transaction was corrupt due to an earlier failure. No commit took place. You need to rollback this transaction."},
    {qvErrFilterTimeout, u"The filter timed out."},
    {qvErrTimeout, u"The operation could not be completed in the allotted time."},
    {qvErrNotConnected, u"The session is not connected to a server engine."},
    {qvErrIncompatibleDictionaries, u"The cursor dictionaries are incompatible. Verify the correct field types, lengths, units, and decimal places have been specified."},
    {qvErrSameTable, u"The cursors may not reference the same table for this operation."},
    {qvErrBlobTooBig, u"BLOB size exceeds maximum size."},
    {qvErrIncompatibleSubEngine, u"Sub-Engine is incompatible with the selected file header structure."},
    {qvErrBadSegmentNumber, u"Invalid segment number"},
    {qvErrSegmentDeleted, u"Segment has been deleted"},
    {qvErrKeyTooBig, u"Maximum key size has been exceeded"},
    {qvErrRecordTooBig, u"Maximum record size has been exceeded"},
    {qvErrTempStoreBadBlock, u"Temporary Storage: Invalid block number"},
    {qvErrTempStoreFull, u"Temporary Storage: Full"},
    {qvErrIncompatibleStream, u"Incompatible stream"},
    {qvErrUnsupportedDescriptor, u"Unsupported dictionary descriptor"},
    {qvErrDictReadOnly, u"The data dictionary is read only"},
    {qvErrDuplicateAutoInc, u"Duplicated autoinc field"},
    {qvErrInUse, u"Object is currently in use"},
    {qvErrUnknownSubEngine, u"Specified sub-engine is not supported"},
    {qvErrUnknownHeaderAccess, u"Specified file header access is not supported"},
    {qvErrNoServerName, u"Servername of the transport is not set"},
    {qvErrDuplicateRecRev, u"Duplicated RecRev field"},
    {qvErrSignal, u"A SIGNAL has be raised"},
    {qvErrSameFolder, u"The databases may not reference the same folder for this operation."},
    {qvErrRecoveryFailed, u"Recovery failed."},
    {qvErrIndexNotEmpty, u"Index is not empty."},
    {qvErrUnknownException, u"Unknown (unexpected exception object raised)"},
    {qvErrUnknownMessage, u"Message is unrecognized."},
};

// Catches a row lost or doubled by accident while the table is edited. Whoever adds or removes a
// row on purpose changes this number in the same step, or the build stops here.
static_assert(std::size(kErrorTexts) == 141);
// Proves the order while compiling, at no cost at run time. Without it a misplaced row would go
// unnoticed: the binary search would pass it by, or miss its neighbours, and a known code would
// get the text for unknown ones. The lambda is called on the spot, and its result is the
// condition.
static_assert([] {
  // Starts at 1 because each row is compared with the one before it; 141 rows make 140 pairs.
  // Comparing neighbours is enough, since a rise at every step orders the whole table. Equal codes
  // fail too, so a code cannot have two messages. Codes 5, 9, 7 would fail at i = 2, where 9 >= 7,
  // and so would 5, 5 at i = 1.
  for (size_t i = 1; i < std::size(kErrorTexts); ++i)
    if (kErrorTexts[i - 1].Code >= kErrorTexts[i].Code)
      return false;
  // Reached when no pair is out of order, which also holds for a table of one row, where the loop
  // does not run.
  return true;
}());

}  // namespace

// Replaces whatever aText held, for an unknown code as well, so the caller need not clear it and
// gets no sign of its own that the code was unknown. Success has no row: qvErrNone yields the
// unknown text too, so a caller should test for it before asking for a message.
void qvErrorCodeToText(TqvErrorCode aCode, std::u16string& aText)
{
  // Finds the first row whose code is not below aCode, in about eight comparisons for 141 rows
  // instead of a walk through them. The comparison takes a row on the left and a bare code on the
  // right, the order of arguments lower_bound uses, so no dummy row has to be built for the
  // search.
  auto it = std::lower_bound(std::begin(kErrorTexts), std::end(kErrorTexts), aCode,
                             [](const TqvErrorText& e, TqvErrorCode c) { return e.Code < c; });
  // The search gives a position, not a match, so both tests are needed. A code above the last row
  // gives the end, which must not be read; hence that test comes first. A code in a gap gives the
  // next higher row, and one below the first gives the first row; there the codes differ and the
  // unknown text is taken. For qvErrReadErr, 9217, the search stops at row 11, counted from 0, the
  // codes are equal and the text is "Read failure."
  aText = (it != std::end(kErrorTexts) && it->Code == aCode) ? it->Text : qvUnknownErrorCodeText;
}

// The form for use inside an expression, such as building a longer message. It goes through the
// other overload, so both give the same text for the same code.
std::u16string qvErrorCodeToText(TqvErrorCode aCode)
{
  // A fresh string for each call, handed to the caller, who may change it without touching the
  // table.
  std::u16string text;
  qvErrorCodeToText(aCode, text);
  return text;
}

}  // namespace quill
