// The web update: fetches the update description "tasklore.INF" from
// <server>/download/tasklore/ over HTTP, compares its version with the
// program's, downloads the files it names into a temporary folder beside
// the program and renames them into place there.
//
// Requests: libcurl GET with the User-Agent "TWebUpdate", no redirects
// followed, http and https only. The proxy is the one of the settings file
// (app/ProxySettings.h): host, or host:port when a port is set, with the
// user name and password (an empty password is sent as empty). Without a
// proxy host no proxy is used, the environment's proxy variables
// included, so a request goes exactly to the server it names.
//
// Replacing: every file is downloaded first (into "<program
// folder>/.webupdate-XXXXXX", so that the rename stays on one file system);
// only when all arrived is each one renamed over the file of its name
// beside the program, taking that file's mode (the program stays
// executable; a new file gets 0644). A running program keeps running from
// its old file until it is started again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/ProxySettings.h"
#include "app/WebUpdateInfo.h"

namespace tasklore {

// The maker's update server, over https since what it sends replaces the
// program; tests set their own.
inline constexpr char16_t kDefaultUpdateServer[] = u"https://www.pelk.de";
inline constexpr char16_t kUpdatePath[] = u"/download/tasklore/";
inline constexpr char16_t kUpdateDescriptionFile[] = u"tasklore.INF";
inline constexpr char kUpdateUserAgent[] = "TWebUpdate";

enum class TUpdateCheck : uint8_t {
  ucNewVersion,        // the server offers a newer version with files
  ucNoNewVersion,      // the server's version is not newer
  ucNoFiles,           // a newer version without files
  ucNoUpdateOnServer,  // no description (404) or an invalid one
  ucCannotConnect      // no answer, or an answer other than 200 or 404
};

class TWebUpdate {
 public:
  TWebUpdate();

  // The server's base URL, "http://host[:port]" (no trailing "/").
  const std::u16string& Server() const { return fServer; }
  void SetServer(std::u16string_view aServer) { fServer = aServer; }
  void SetProxy(const TProxySettings& aProxy) { fProxy = aProxy; }
  // The folder whose files are replaced (GetProgramFolder by default).
  const std::u16string& ProgramFolder() const { return fProgramFolder; }
  void SetProgramFolder(std::u16string_view aFolder);
  const std::u16string& CurrentVersion() const { return fCurrentVersion; }

  // The description's URL: server + "/download/tasklore/tasklore.INF".
  std::u16string DescriptionUrl() const;
  // Fetches and reads the description and compares the versions.
  TUpdateCheck Check();
  // The description of the last Check that read one.
  const TUpdateDescription& Description() const { return fDescription; }
  // What went wrong last, in English, for a detail line (curl's text, the
  // HTTP status or the description's error).
  const std::u16string& LastError() const { return fLastError; }

  // After a check that found a new version: downloads every file and
  // replaces the program folder's files. False when any download failed
  // (then no file was replaced) or a rename failed; the temporary folder
  // is removed either way.
  bool DownloadAndInstall();

  // Progress while downloading: the file's number (from 0), the count of
  // files, bytes of this file so far and its size (0 while unknown). An
  // answer of false stops the download: nothing is replaced.
  std::function<bool(int aFile, int aFiles, int64_t aDone, int64_t aTotal)> OnProgress;

 private:
  std::u16string fServer;
  TProxySettings fProxy;
  std::u16string fProgramFolder;
  std::u16string fCurrentVersion;
  TUpdateDescription fDescription;
  std::u16string fLastError;
};

}  // namespace tasklore
