// Helpers of the table-file tests: files of the real "QV!2" format created
// and opened the way the server engine does it, and the error code of an
// action.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/storage/qvseHeaderAccess.h"
#include "platform/StringList.h"
#include "tests/engine/storage/StorageTestSupport.h"

namespace quill::test {

// The code of the exception of class E that aAction raises (0 when none),
// and its message.
template <class E = EqvBaseException>
TqvErrorCode ErrorOf(auto&& aAction, std::u16string* aMessage = nullptr)
{
  try {
    aAction();
  } catch (const E& e) {
    if (aMessage)
      *aMessage = e.GetErrorMessage();
    return e.GetErrorCode();
  }
  return 0;
}

// The highest owner id the test files accept.
inline constexpr int32_t kTestHighestOwnerId = 1000;

class TableFileTest : public StorageTest {
 protected:
  // A new "QV!2" file: block 0 initialised and committed. aEncryption names
  // a user-side encryption engine (empty: none).
  TFilePtr CreateTableFile(const std::string& aName, int32_t aBlockSizeIndex = 0, std::u16string_view aEncryption = {},
                           std::u16string_view aPassword = {})
  {
    TFilePtr file(TqvBaseFile::CreateFileInfo(true, Path(aName), fManager.get()));
    file->SetBlockSizeIndex(aBlockSizeIndex);
    file->SetEncryptionEngineName(aEncryption);
    file->SetSecondEngineName(u"ft4jGfqqqii");
    file->SetHighestOwnerId(kTestHighestOwnerId);
    file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
    platform::TStringList passwords;
    if (!aPassword.empty())
      passwords.Add(aPassword);
    TTransactionPtr transaction = NewTransaction(*fManager);
    file->InitHeaderAccess(transaction.get(), passwords, qv2xHeaderSignature);
    transaction->Commit();
    return file;
  }

  // Opens a table file of the folder with its header, through aManager (the
  // fixture's by default).
  TFilePtr OpenTableFile(const std::string& aName, TqvBufferManager* aManager = nullptr,
                         std::u16string_view aPassword = {})
  {
    TqvBufferManager* manager = aManager ? aManager : fManager.get();
    TFilePtr file(TqvBaseFile::CreateFileInfo(true, Path(aName), manager));
    file->SetHighestOwnerId(kTestHighestOwnerId);
    file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false);
    platform::TStringList passwords;
    if (!aPassword.empty())
      passwords.Add(aPassword);
    manager->OpenFileHeader(file.get(), nullptr, false, &passwords).Release();
    return file;
  }
};

}  // namespace quill::test
