/*
 * Runs the web update as two calls that share one transfer routine, HttpGet, which blocks until
 * the transfer ends. Check collects the description in memory, parses it into fDescription and
 * turns each outcome into a TUpdateCheck. DownloadAndInstall takes its file list from
 * fDescription, so a Check has to come first; it fills a temporary folder completely before it
 * renames anything. A TSink tells libcurl's callbacks where the body goes and carries a refusal
 * back. Failures of either call leave their text in fLastError.
 */
#include "app/WebUpdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "app/UDF/dateitools.h"
#include "app/UDF/tools.h"
#include "app/Version.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

// Covers connecting alone. The transfer as a whole has no time limit, so a big file may take as
// long as it likes while bytes keep moving.
constexpr long kConnectTimeoutSeconds = 15;
// A transfer that moves less than one byte in this many seconds is given up.
constexpr long kStallSeconds = 30;
constexpr long kHttpOK = 200;
constexpr long kHttpNotFound = 404;

// Where a transfer's body goes: a text of limited size, or a file.
struct TSink {
  // When set, the body goes here and File is not used.
  std::string* Text = nullptr;
  // In bytes; applies to Text, not to File.
  size_t Limit = 0;
  int File = -1;
  bool Failed = false;  // over the limit, or the file refused the write
  std::function<bool(int64_t, int64_t)> Progress;  // false: stop
};

// libcurl takes an answer other than the number of bytes offered as an error and ends with
// CURLE_WRITE_ERROR. Failed records that the sink itself caused it.
size_t WriteBody(char* aData, size_t aSize, size_t aCount, void* aSink)
{
  auto& sink = *static_cast<TSink*>(aSink);
  size_t bytes = aSize * aCount;
  if (sink.Text) {
    // Tested before appending, so the text never grows past Limit. With 65536 allowed and 65000
    // held, a block of 536 bytes still fits and one of 537 ends the transfer.
    if (sink.Text->size() + bytes > sink.Limit) {
      sink.Failed = true;
      return 0;
    }
    sink.Text->append(aData, bytes);
    return bytes;
  }
  // write() may take fewer bytes than asked, so the loop goes on from the first unwritten byte; a
  // call interrupted by a signal is repeated.
  for (size_t done = 0; done < bytes;) {
    ssize_t n = ::write(sink.File, aData + done, bytes - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      sink.Failed = true;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  return bytes;
}

// libcurl passes the total before the bytes done, while the sink's function wants them the other
// way round. Without a function the transfer is never stopped here.
int Progress(void* aSink, curl_off_t aTotal, curl_off_t aDone, curl_off_t, curl_off_t)
{
  auto& sink = *static_cast<TSink*>(aSink);
  // A non-zero answer makes libcurl end the transfer (CURLE_ABORTED_BY_CALLBACK).
  return sink.Progress && !sink.Progress(aDone, aTotal) ? 1 : 0;
}

struct TCurlDeleter {
  void operator()(CURL* aHandle) const { curl_easy_cleanup(aHandle); }
};

// Error is empty exactly when Code is CURLE_OK and Status is 200.
struct TGetResult {
  CURLcode Code = CURLE_OK;
  long Status = 0;
  std::u16string Error;
};

// One GET of aUrl into aSink through the proxy (when it names a host).
TGetResult HttpGet(const std::string& aUrl, const TProxySettings& aProxy, TSink& aSink)
{
  static std::once_flag initialized;
  // The global setup has to be finished before the first handle is made; call_once also makes a
  // second thread wait for it.
  std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  TGetResult result;
  std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.Code = CURLE_FAILED_INIT;
    result.Error = u"libcurl could not be started";
    return result;
  }
  CURL* handle = curl.get();
  // Starts empty, so that a text from libcurl can be told from none after the transfer.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_URL, aUrl.c_str());
  curl_easy_setopt(handle, CURLOPT_USERAGENT, kUpdateUserAgent);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect therefore arrives as its own 3xx status, which the callers treat as a failure.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals, which would act on the whole process.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &aSink);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &aSink);
  // libcurl calls the progress function only when this option is 0.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

  std::string proxy, user, password;
  std::u16string host = pl::Trim(aProxy.Server);
  // " proxy " with port "8080" becomes "proxy:8080". The password is set only together with a user
  // name.
  if (!host.empty()) {
    std::u16string port = pl::Trim(aProxy.Port);
    proxy = pl::Utf16ToUtf8(port.empty() ? host : host + u":" + port);
    user = pl::Utf16ToUtf8(aProxy.User);
    password = pl::Utf16ToUtf8(aProxy.Password);
    curl_easy_setopt(handle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    if (!user.empty()) {
      curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, user.c_str());
      curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, password.c_str());
    }
  }
  // An empty text turns the proxy off, the environment's proxy variables
  // included.
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());

  result.Code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.Status);
  // An HTTP error status is no failure for libcurl: a 404 comes back as CURLE_OK with its body
  // already in the sink, so the status needs its own test. For real failures the detailed text is
  // preferred to the general one.
  if (result.Code != CURLE_OK)
    result.Error = pl::Utf8ToUtf16(error[0] ? error : curl_easy_strerror(result.Code));
  else if (result.Status != kHttpOK)
    result.Error = pl::Format(u"HTTP status %d", {static_cast<int32_t>(result.Status)});
  return result;
}

// Percent-encodes the UTF-8 bytes, so that a blank or "#" stays part of the path: "a b" becomes
// "a%20b".
std::string EscapeName(std::u16string_view aName)
{
  std::string name = pl::Utf16ToUtf8(aName);
  char* escaped = curl_easy_escape(nullptr, name.c_str(), static_cast<int>(name.size()));
  std::string result = escaped ? escaped : "";
  curl_free(escaped);
  return result;
}

// Makes finished renames in the folder durable. Best effort: errors are ignored.
void SyncFolder(const std::string& aFolder)
{
  int fd = ::open(aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The temporary download folder, removed with everything in it.
class TDownloadFolder {
 public:
  // The name is appended directly, so aProgramFolder must end with a separator. mkdtemp writes the
  // final name into its argument, hence the writable, zero-terminated copy. On failure Path()
  // stays empty, which the caller must test.
  explicit TDownloadFolder(const std::string& aProgramFolder)
  {
    std::string name = aProgramFolder + ".webupdate-XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()))
      fPath = buffer.data();
  }
  // Runs on each way out of DownloadAndInstall; the error_code form keeps a failed removal from
  // throwing out of a destructor.
  ~TDownloadFolder()
  {
    if (!fPath.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(fPath, ignored);
    }
  }
  // A copy would remove the folder while the other object still uses it.
  TDownloadFolder(const TDownloadFolder&) = delete;
  TDownloadFolder& operator=(const TDownloadFolder&) = delete;
  const std::string& Path() const { return fPath; }

 private:
  std::string fPath;
};

}  // namespace

TWebUpdate::TWebUpdate()
    : fServer(kDefaultUpdateServer), fProgramFolder(GetProgramFolder()), fCurrentVersion(kProgramVersion)
{
}

void TWebUpdate::SetProgramFolder(std::u16string_view aFolder)
{
  fProgramFolder = WithTrailingBackslash(aFolder);
}

std::u16string TWebUpdate::DescriptionUrl() const
{
  return fServer + kUpdatePath + kUpdateDescriptionFile;
}

TUpdateCheck TWebUpdate::Check()
{
  // Cleared first, so that after a failed check no file list of an earlier one is left for
  // DownloadAndInstall.
  fDescription = {};
  fLastError.clear();
  std::string body;
  TSink sink;
  sink.Text = &body;
  sink.Limit = kMaxUpdateDescriptionSize;
  TGetResult got = HttpGet(pl::Utf16ToUtf8(DescriptionUrl()), fProxy, sink);
  fLastError = got.Error;
  // Has to precede the general test of Code, which would report an oversized description as
  // ucCannotConnect.
  if (got.Code == CURLE_WRITE_ERROR && sink.Failed) {
    fLastError = u"update description too large";
    return TUpdateCheck::ucNoUpdateOnServer;
  }
  if (got.Code != CURLE_OK)
    return TUpdateCheck::ucCannotConnect;
  if (got.Status == kHttpNotFound)
    return TUpdateCheck::ucNoUpdateOnServer;
  if (got.Status != kHttpOK)
    return TUpdateCheck::ucCannotConnect;
  try {
    // If the parser throws, nothing is assigned and fDescription stays empty.
    fDescription = ParseUpdateDescription(body);
  } catch (const pl::EConvertError& e) {
    fLastError = e.Message();
    return TUpdateCheck::ucNoUpdateOnServer;
  }
  if (CompareVersions(fDescription.Version, fCurrentVersion) <= 0)
    return TUpdateCheck::ucNoNewVersion;
  if (fDescription.Files.empty())
    return TUpdateCheck::ucNoFiles;
  return TUpdateCheck::ucNewVersion;
}

bool TWebUpdate::DownloadAndInstall()
{
  fLastError.clear();
  const std::vector<std::u16string>& files = fDescription.Files;
  std::string programFolder = pl::Utf16ToUtf8(fProgramFolder);
  TDownloadFolder download(programFolder);
  if (download.Path().empty()) {
    fLastError = pl::Format(u"no temporary folder: %s", {pl::SysErrorMessage(pl::GetLastOSError())});
    return false;
  }
  std::string base = pl::Utf16ToUtf8(fServer + kUpdatePath);
  const int count = static_cast<int>(files.size());
  for (int i = 0; i < count; ++i) {
    // The description's reader refused every other name; this keeps the
    // rule where the files are written.
    if (!IsPlainFileName(files[i])) {
      fLastError = u"refused file name";
      return false;
    }
    std::string target = download.Path() + "/" + pl::Utf16ToUtf8(files[i]);
    // O_EXCL refuses a name that already exists; the file stays private to its owner until its
    // final mode is set below.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      fLastError = pl::SysErrorMessage(pl::GetLastOSError());
      return false;
    }
    TSink sink;
    sink.File = fd;
    if (OnProgress)
      sink.Progress = [this, i, count](int64_t aDone, int64_t aTotal) { return OnProgress(i, count, aDone, aTotal); };
    TGetResult got = HttpGet(base + EscapeName(files[i]), fProxy, sink);
    // The contents must be on disk before the rename, or a crash could leave the new name on
    // incomplete data.
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // Error is empty here when only the fsync failed, so that case gets a text of its own.
    if (got.Code != CURLE_OK || got.Status != kHttpOK || !synced) {
      fLastError = got.Error.empty() ? u"the download could not be written" : got.Error;
      return false;
    }
  }
  // Reached only when every download succeeded. A failure in this loop stops it without undoing:
  // if the second of three renames fails, the first file is new and the other two are still the
  // old ones.
  for (const std::u16string& file : files) {
    std::string source = download.Path() + "/" + pl::Utf16ToUtf8(file);
    std::string target = programFolder + pl::Utf16ToUtf8(file);
    struct stat existing {};
    mode_t mode = ::stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    // The mode is set before the rename, so the file never appears under its final name with the
    // private 0600.
    if (::chmod(source.c_str(), mode) != 0 || ::rename(source.c_str(), target.c_str()) != 0) {
      fLastError = pl::SysErrorMessage(pl::GetLastOSError());
      SyncFolder(programFolder);
      return false;
    }
  }
  SyncFolder(programFolder);
  return true;
}

}  // namespace tasklore
