// The engine's error-code vocabulary: one named constant per known code, the
// category rule, and the table of standard message texts.
#pragma once

#include <cstdint>
#include <string>

#include "engine/foundation/qvllTypes.h"

namespace quill {

// Zero has no entry, since TqvComponent::CheckError takes it as no error. The constants of this
// list ascend by value, and the second byte of a code is its category: 8455 is 33 * 256 + 7, so
// category 33. A new code must take a number in the range of the category its callers are to see.
constexpr TqvErrorCode qvErrReEntered = 8455;
// Category 34 runs from 8704 to 8959. A test for qvErrCatNotFound therefore catches the beginning
// and end of data together with deleted and missing records.
constexpr TqvErrorCode qvErrBOF = 8705;
constexpr TqvErrorCode qvErrEOF = 8706;
constexpr TqvErrorCode qvErrRecDeleted = 8708;
constexpr TqvErrorCode qvErrNoCurrRec = 8709;
constexpr TqvErrorCode qvErrRecNotFound = 8710;
constexpr TqvErrorCode qvErrEndOfBlob = 8711;
constexpr TqvErrorCode qvErrObjNotFound = 8712;
constexpr TqvErrorCode qvErrHeaderCorrupt = 8961;
constexpr TqvErrorCode qvErrFileCorrupt = 8962;
constexpr TqvErrorCode qvErrIndexCorrupt = 8965;
// Category 36 (9216 to 9471) also holds the two busy codes, 9219 and 9221, so a test for
// qvErrCatLock does not catch them.
constexpr TqvErrorCode qvErrReadErr = 9217;
constexpr TqvErrorCode qvErrWriteErr = 9218;
constexpr TqvErrorCode qvErrDirBusy = 9219;
constexpr TqvErrorCode qvErrFileBusy = 9221;
// Category 37 (9472 to 9727) mixes lack of memory with limits on tables, clients and indexes; only
// the full code tells them apart.
constexpr TqvErrorCode qvErrNoMemory = 9473;
constexpr TqvErrorCode qvErrTableFull = 9479;
constexpr TqvErrorCode qvErrTooManyClients = 9486;
constexpr TqvErrorCode qvErrTooManyIndexes = 9487;
// Category 38 (9728 to 9983) has no named category constant below, so a check for these value and
// key errors compares whole codes.
constexpr TqvErrorCode qvErrKeyViol = 9729;
constexpr TqvErrorCode qvErrMinValErr = 9730;
constexpr TqvErrorCode qvErrMaxValErr = 9731;
constexpr TqvErrorCode qvErrRequiredErr = 9732;
constexpr TqvErrorCode qvErrMasterMissing = 9733;
constexpr TqvErrorCode qvErrDetailRecordsExist = 9734;
constexpr TqvErrorCode qvErrFieldIsBlank = 9740;
constexpr TqvErrorCode qvErrExprValErr = 9751;
// Category 39 runs from 9984 to 10239. Codes such as qvErrNoSuchIndex (9997) and qvErrNoSuchTable
// (10024) lie here, and so do not count as qvErrCatNotFound.
constexpr TqvErrorCode qvErrOutOfRange = 9985;
constexpr TqvErrorCode qvErrInvalidParam = 9986;
constexpr TqvErrorCode qvErrInvalidHandle = 9990;
constexpr TqvErrorCode qvErrCannotOpenFile = 9992;
constexpr TqvErrorCode qvErrNoSuchIndex = 9997;
constexpr TqvErrorCode qvErrBlobOffset = 9998;
constexpr TqvErrorCode qvErrInvalidDescNum = 9999;
constexpr TqvErrorCode qvErrInvalidFieldType = 10000;
constexpr TqvErrorCode qvErrInvalidFieldDesc = 10001;
constexpr TqvErrorCode qvErrInvalidFieldXForm = 10002;
constexpr TqvErrorCode qvErrInvalidRecStruct = 10003;
constexpr TqvErrorCode qvErrInvalidDesc = 10004;
constexpr TqvErrorCode qvErrInvalidIndexDescArray = 10005;
constexpr TqvErrorCode qvErrNameNotUnique = 10009;
constexpr TqvErrorCode qvErrUnknownDb = 10014;
constexpr TqvErrorCode qvErrInvalidPassword = 10015;
constexpr TqvErrorCode qvErrDirNotFound = 10018;
constexpr TqvErrorCode qvErrTranslateErr = 10019;
constexpr TqvErrorCode qvErrDifferentTables = 10020;
constexpr TqvErrorCode qvErrBookmarkMismatch = 10021;
constexpr TqvErrorCode qvErrInvalidIndexName = 10022;
constexpr TqvErrorCode qvErrInvalidIndexDesc = 10023;
constexpr TqvErrorCode qvErrNoSuchTable = 10024;
constexpr TqvErrorCode qvErrIndexExists = 10027;
constexpr TqvErrorCode qvErrInvalidBlobLen = 10029;
constexpr TqvErrorCode qvErrInvalidBlobHandle = 10030;
constexpr TqvErrorCode qvErrTableOpen = 10031;
constexpr TqvErrorCode qvErrInvalidUserPassword = 10036;
constexpr TqvErrorCode qvErrInvalidFieldName = 10038;
constexpr TqvErrorCode qvErrInvalidTableName = 10039;
constexpr TqvErrorCode qvErrInvalidFileExtn = 10042;
constexpr TqvErrorCode qvErrInvalidLangDrv = 10043;
constexpr TqvErrorCode qvErrNoSuchFilter = 10050;
constexpr TqvErrorCode qvErrInvalidFilter = 10051;
constexpr TqvErrorCode qvErrInvalidAliasName = 10067;
constexpr TqvErrorCode qvErrInvalidName = 10068;
constexpr TqvErrorCode qvErrLocked = 10241;
constexpr TqvErrorCode qvErrFileLocked = 10245;
constexpr TqvErrorCode qvErrLockTimeout = 10249;
constexpr TqvErrorCode qvErrNeedExclAccess = 10253;
constexpr TqvErrorCode qvErrSessionLockConflict = 10254;
constexpr TqvErrorCode qvErrDeadlock = 10255;
constexpr TqvErrorCode qvErrActiveTran = 10256;
constexpr TqvErrorCode qvErrNoActiveTran = 10257;
constexpr TqvErrorCode qvErrRecordLockFailed = 10258;
constexpr TqvErrorCode qvErrOptRecLockFailed = 10259;
// 10260 is 40 * 256 + 20, a lock category code, whereas qvErrRecDeleted (8708) is in category 34.
// Code that handles deleted records by category meets only the latter.
constexpr TqvErrorCode qvErrOptRecLockRecDel = 10260;
constexpr TqvErrorCode qvErrNotSufficientRights = 10498;
constexpr TqvErrorCode qvErrReadOnlyDb = 10501;
constexpr TqvErrorCode qvErrReadOnlyField = 10502;
constexpr TqvErrorCode qvErrEncryptedNotSupported = 10503;
constexpr TqvErrorCode qvErrNotABlob = 10753;
constexpr TqvErrorCode qvErrNotApplicable = 10756;
constexpr TqvErrorCode qvErrNotIndexed = 10757;
constexpr TqvErrorCode qvErrDifferentSessions = 10760;
// This code is in category 42, qvErrReadOnlyDb and qvErrReadOnlyField are in 41, and
// qvErrDictReadOnly is in 60. A check for read-only conditions has to list the codes.
constexpr TqvErrorCode qvErrTableReadOnly = 10763;
constexpr TqvErrorCode qvErrNoAssociatedIndex = 10764;
constexpr TqvErrorCode qvErrOSUnknown = 11047;
constexpr TqvErrorCode qvErrNoServerEngine = 11114;
constexpr TqvErrorCode qvErrNetworkLost = 11276;
constexpr TqvErrorCode qvErrNetworkUnreachable = 11278;
constexpr TqvErrorCode qvErrBlobError = 11896;
constexpr TqvErrorCode qvErrIncompatibleVersion = 12039;
constexpr TqvErrorCode qvErrHigherTableLevel = 12040;
constexpr TqvErrorCode qvErrNotSupported = 12289;
constexpr TqvErrorCode qvErrBlobModified = 13058;
constexpr TqvErrorCode qvErrTableExists = 13060;
constexpr TqvErrorCode qvErrUpdateAborted = 13062;
// 15360 is exactly 60 * 256, the lowest code of category 60. The constants from here on,
// qvErrNoErrorCode included, share that category although their subjects differ widely, so callers
// have to compare the whole code.
constexpr TqvErrorCode qvErrInvalidFileData = 15360;
constexpr TqvErrorCode qvErrFileNotClosed = 15363;
constexpr TqvErrorCode qvErrFileCopy = 15392;
constexpr TqvErrorCode qvErrFileDelete = 15393;
constexpr TqvErrorCode qvErrFileRename = 15394;
constexpr TqvErrorCode qvErrBadBlockNumber = 15409;
constexpr TqvErrorCode qvErrBadRefNr = 15412;
constexpr TqvErrorCode qvErrNotDataBlock = 15413;
constexpr TqvErrorCode qvErrNoHeaderAccessFactories = 15414;
constexpr TqvErrorCode qvErrNewerFileVersion = 15415;
constexpr TqvErrorCode qvErrNotHeapBlock = 15416;
constexpr TqvErrorCode qvErrNotStreamBlock = 15421;
constexpr TqvErrorCode qvErrNotIndexBlock = 15424;
constexpr TqvErrorCode qvErrBadIndexNumber = 15425;
constexpr TqvErrorCode qvErrFileBlobOpen = 15440;
constexpr TqvErrorCode qvErrFileBlobRead = 15441;
constexpr TqvErrorCode qvErrFileBlobClose = 15442;
constexpr TqvErrorCode qvErrTransCorrupt = 15443;
constexpr TqvErrorCode qvErrFilterTimeout = 15444;
constexpr TqvErrorCode qvErrTimeout = 15461;
constexpr TqvErrorCode qvErrNotConnected = 15465;
constexpr TqvErrorCode qvErrIncompatibleDictionaries = 15488;
constexpr TqvErrorCode qvErrSameTable = 15489;
constexpr TqvErrorCode qvErrBlobTooBig = 15490;
constexpr TqvErrorCode qvErrIncompatibleSubEngine = 15491;
constexpr TqvErrorCode qvErrBadSegmentNumber = 15492;
constexpr TqvErrorCode qvErrSegmentDeleted = 15493;
constexpr TqvErrorCode qvErrKeyTooBig = 15494;
constexpr TqvErrorCode qvErrRecordTooBig = 15495;
constexpr TqvErrorCode qvErrTempStoreBadBlock = 15496;
constexpr TqvErrorCode qvErrTempStoreFull = 15497;
// Thrown by the ReadSettings methods of TqvComponent and TqvStateComponent when the version number
// at the head of their block is not the one they write.
constexpr TqvErrorCode qvErrIncompatibleStream = 15498;
constexpr TqvErrorCode qvErrUnsupportedDescriptor = 15499;
constexpr TqvErrorCode qvErrDictReadOnly = 15500;
constexpr TqvErrorCode qvErrDuplicateAutoInc = 15501;
constexpr TqvErrorCode qvErrInUse = 15502;
constexpr TqvErrorCode qvErrUnknownSubEngine = 15503;
constexpr TqvErrorCode qvErrUnknownHeaderAccess = 15504;
constexpr TqvErrorCode qvErrNoServerName = 15505;
constexpr TqvErrorCode qvErrDuplicateRecRev = 15506;
constexpr TqvErrorCode qvErrSignal = 15507;
constexpr TqvErrorCode qvErrSameFolder = 15508;
constexpr TqvErrorCode qvErrRecoveryFailed = 15509;
constexpr TqvErrorCode qvErrIndexNotEmpty = 15511;
constexpr TqvErrorCode qvErrUnknownException = 15521;
constexpr TqvErrorCode qvErrUnknownMessage = 15522;

// Given to an engine exception that arrived without a code; it has no row in
// the message table.
constexpr TqvErrorCode qvErrNoErrorCode = 15520;

// The text of codes without a row in the table.
inline constexpr char16_t qvUnknownErrorCodeText[] = u"Unknown (server exception object has unknown error code)";

// Category of a code: bits 8..15 (0..255); higher bits take no part.
constexpr uint8_t qvErrorCategory(TqvErrorCode aCode) noexcept
{
  // The mask drops everything above bit 15 before the shift: 8710 is 0x2206 and gives 0x22 = 34,
  // and 65536 + 8710 gives 34 as well. The unsigned cast keeps a sign out of the shift, so -1
  // would give 255.
  return static_cast<uint8_t>((static_cast<uint32_t>(aCode) & 0xFFFFu) >> 8);
}

// Categories the engine's callers recognise.
constexpr uint8_t qvErrCatNotFound = 34;  // not found, beginning or end of data
// Covers 8960 to 9215, which takes in the header, file and index codes 8961, 8962 and 8965.
// qvErrTransCorrupt (15443) yields 60 and is not matched.
constexpr uint8_t qvErrCatCorrupt = 35;
// Covers 10240 to 10495. Besides locks this matches the transaction codes qvErrActiveTran (10256)
// and qvErrNoActiveTran (10257), so a retry on the whole category would repeat those too.
constexpr uint8_t qvErrCatLock = 40;

// The standard message of a code, or qvUnknownErrorCodeText. Never fails.
void qvErrorCodeToText(TqvErrorCode aCode, std::u16string& aText);
// The form for use inside an expression. The number of arguments selects the overload, as C++ does
// not overload on the return type alone.
std::u16string qvErrorCodeToText(TqvErrorCode aCode);

}  // namespace quill
