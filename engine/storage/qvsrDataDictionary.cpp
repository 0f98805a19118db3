/*
 * Moves a table's data dictionary between memory and a named stream inside the table's own file,
 * and validates it against the file header format and the sub-engines. Reading loads the stream,
 * then takes the header signature from the open file; writing validates first, then serializes and
 * stores. Both end by making the dictionary read-only, so a later change has to go through
 * MakeWritable. The signature also feeds the block size calculation and the dictionary check. The
 * free functions at the end delete and rename files, syncing the folders involved, and build
 * paths.
 */
#include "engine/storage/qvsrDataDictionary.h"

#include "engine/storage/engines/qvsrEncryptionEngineBase.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrSubEngineBase.h"
#include "platform/Files.h"
#include "platform/Streams.h"
#include "platform/StringList.h"

namespace quill {

QV_IMPLEMENT_ITEM_CLASS(TqvServerDataDict, TqvDataDictionary, TqvTableDescriptorClass, EqvServerDataDictException,
                        &qvDataDictionaryFactory<TqvServerDataDict>)

namespace {

// Reading and writing share this name; changing it would leave the dictionaries of existing tables
// unfound.
constexpr char16_t kDictStreamName[] = u"DICT";

// Packs up to four characters, lowest byte first: "ABCD" gives 0x44434241. A shorter string leaves
// the upper bytes zero, and an empty one gives 0.
uint32_t SignatureValue(const std::string& aSignature)
{
  uint32_t value = 0;
  // The cast to uint8_t keeps a character above 127 from sign-extending into the higher bytes.
  for (size_t i = 0; i < 4 && i < aSignature.size(); ++i)
    value |= uint32_t(uint8_t(aSignature[i])) << (8 * i);
  return value;
}

// The trailer of the named engine; the server side's registry is asked
// first, the user side's when the server side does not know the name.
int32_t TrailerSize(std::u16string_view aEngine, int32_t aBlockSizeIndex)
{
  platform::TStringList names;
  TqvBaseEncryptionEngine::ListEngineNames(names, qvEncryptionServerSide);
  int32_t kind = names.IndexOf(aEngine) > 0 ? qvEncryptionServerSide : qvEncryptionUserSide;
  return TqvBaseEncryptionEngine::GetBlockTrailerSize(aEngine, kind, aBlockSizeIndex);
}

// Expanding the name first gives a bare file name a folder to sync. The caller's code labels a
// failure here, although the delete or rename itself has already happened.
void SyncDictionaryFolderOf(std::u16string_view aFileName, TqvErrorCode aCode)
{
  std::u16string folder = platform::ExtractFilePath(platform::ExpandFileName(aFileName));
  if (!platform::SyncFolder(folder))
    throw NewOSError<EqvFileManagementException>(aCode, platform::Format(u"SyncFolder (\"%s\")", {folder}));
}

}  // namespace

void TqvServerDataDict::ValidateAndUpgrade(bool aUpgrade)
{
  // Unchanged since a validation that found it valid and current: there
  // is nothing to upgrade and the checks would answer the same.
  if (GetKnownValid())
    return;
  TqvDataDictionary::ValidateAndUpgrade(aUpgrade);
  TqvBaseFileHeaderAccessFactory::CheckDictionary(SignatureValue(GetHeaderSignature()), this, aUpgrade);
  TqvBaseSubEngine::CheckAllFamilies(this);
  // Comes last, so an exception from a check above leaves the dictionary unrecorded as valid.
  NoteValidated();
}

// What remains of a block after the encryption trailer, if an engine is set, and the header
// format's overhead: a base size of 4096 with a trailer of 16 and an overhead of 24 would give
// 4056.
int32_t TqvServerDataDict::BlockSizeFromIndex(uint8_t aIndex)
{
  int32_t size = TqvDataDictionary::BlockSizeFromIndex(aIndex);
  if (!GetEncryptionEngine().empty())
    size -= TrailerSize(GetEncryptionEngine(), aIndex);
  return size - TqvBaseFileHeaderAccessFactory::GetBlockOverhead(SignatureValue(GetHeaderSignature()));
}

void TqvServerDataDict::MakeWritable()
{
  ClearReadOnly();
  DeactivateCache();
}

void TqvServerDataDict::ReadFromTable(TqvBaseStreamEngine* aStreamEngine, TqvBaseTransaction* aTransaction,
                                      bool aNew)
{
  TqvBlockAccess* access = aStreamEngine->GetBlockAccess();
  platform::TMemoryStream stream;
  TqvErrorCode code;
  try {
    code = aStreamEngine->ReadStream(aTransaction, kDictStreamName, &stream);
  } catch (const EqvBaseException&) {
    // A thrown engine error and a returned one meet in the same exception below; the original code
    // is not passed on.
    code = qvErrCannotOpenFile;
  }
  if (code != 0)
    throw EqvServerDataDictException(qvErrCannotOpenFile, u"The data dictionary is missing (%s)",
                                     {access->GetFileName()});
  // Loading has to start at the first byte, wherever filling the stream left the position.
  stream.SetPosition(0);
  try {
    if (aNew)
      LoadIntoNew(&stream, access->GetBaseName());
    else
      LoadFromStream(&stream, access->GetBaseName());
  } catch (const platform::EReadError&) {
    // The filer could not read the stream's values: the dictionary cannot
    // be read, like a stream that is not there.
    throw EqvServerDataDictException(qvErrCannotOpenFile, u"The data dictionary is missing (%s)",
                                     {access->GetFileName()});
  }
  // The reverse of SignatureValue: 0x44434241 becomes "ABCD". It is set after loading, so the
  // file's header decides the signature.
  uint32_t signature = access->GetFile()->GetHeaderSignature();
  std::string bytes(4, '\0');
  for (size_t i = 0; i < 4; ++i)
    bytes[i] = char(uint8_t(signature >> (8 * i)));
  SetHeaderSignature(bytes);
  MakeReadOnly();
}

void TqvServerDataDict::WriteToTable(TqvBaseStreamEngine* aStreamEngine, TqvBaseTransaction* aTransaction,
                                     int32_t aStreamVersion)
{
  // Runs before anything is stored, so an invalid dictionary raises while the table's stream is
  // still untouched.
  ValidateAndUpgrade(false);
  TqvBlockAccess* access = aStreamEngine->GetBlockAccess();
  platform::TMemoryStream stream;
  SetBaseName(access->GetBaseName());
  SaveToStream(&stream, aStreamVersion);
  qvRaiseIfError(aStreamEngine->WriteStream(aTransaction, kDictStreamName, &stream));
  // Reached only when the write succeeded. The saved copy below needs its own bytes, as the memory
  // stream ends with this call.
  MakeReadOnly();
  // The bytes just written are the dictionary's stream from now on.
  if (!GetSavedStream(aStreamVersion))
    AdoptSavedStream(aStreamVersion, GetCurrentID(),
                     std::vector<uint8_t>(stream.Memory(), stream.Memory() + stream.Size()));
}

// ---------------------------------------------------------------------------
// File utilities

void DeleteFileOrRaise(std::u16string_view aFileName)
{
  if (!platform::DeleteFile(aFileName))
    throw NewOSError<EqvFileManagementException>(
        qvErrFileDelete, platform::Format(u"DeleteFile (\"%s\")", {std::u16string(aFileName)}));
  // If this raises, the file has already been deleted.
  SyncDictionaryFolderOf(aFileName, qvErrFileDelete);
}

// An existing file under the new name is not overwritten; the call raises instead.
void RenameFileOrRaise(std::u16string_view aOldName, std::u16string_view aNewName)
{
  if (!platform::RenameFileNoReplace(aOldName, aNewName))
    throw NewOSError<EqvFileManagementException>(
        qvErrFileRename, platform::Format(u"RenameFile (from \"%s\" to \"%s\")",
                                          {std::u16string(aOldName), std::u16string(aNewName)}));
  // The folder that gains the name is synced before the one that loses it, so a crash between the
  // two does not make the removal durable ahead of the new entry. Within one folder a single sync
  // covers both.
  SyncDictionaryFolderOf(aNewName, qvErrFileRename);
  if (platform::ExtractFilePath(platform::ExpandFileName(aOldName)) !=
      platform::ExtractFilePath(platform::ExpandFileName(aNewName)))
    SyncDictionaryFolderOf(aOldName, qvErrFileRename);
}

// An empty directory adds no delimiter, so the name stays relative instead of becoming rooted; a
// delimiter already at the end is not doubled.
std::u16string JoinPath(std::u16string_view aDirectory, std::u16string_view aFileName)
{
  std::u16string result(aDirectory);
  if (!result.empty() && result.back() != platform::PathDelim)
    result += platform::PathDelim;
  result += aFileName;
  return result;
}

// Pass the extension without its dot: "orders" and "dat" give "orders.dat". An extension already
// in the name is kept, so "a.b" and "c" give "a.b.c".
std::u16string JoinFileExt(std::u16string_view aFileName, std::u16string_view aExtension)
{
  std::u16string result(aFileName);
  result += u'.';
  result += aExtension;
  return result;
}

}  // namespace quill
