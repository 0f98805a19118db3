// The web-update wizard, run by the "Webupdate" button: welcome, the check
// of the server's version (with what is new and the files), the download
// with its progress, and the offer to restart. Its texts are German; the
// work is TWebUpdate's (app/WebUpdate.h), set up from the proxy of the
// settings file.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <QWizard>

#include "app/WebUpdate.h"

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;

namespace tasklore {

class TWebUpdate;

// The wizard's texts.
inline constexpr char16_t kWuWelcome[] = u"Klicken Sie auf Starten, um mit der Updatepr\u00FCfung zu beginnen...";
inline constexpr char16_t kWuStart[] = u"Start";
inline constexpr char16_t kWuNext[] = u"Weiter";
inline constexpr char16_t kWuExit[] = u"Schlie\u00DFen";
inline constexpr char16_t kWuRestart[] = u"Neu starten";
inline constexpr char16_t kWuCancel[] = u"Abbrechen";
inline constexpr char16_t kWuGetUpdate[] = u"Weiter";
inline constexpr char16_t kWuDownloadFailed[] = u"Failed to download updates";
inline constexpr char16_t kWuNewVersionFound[] = u"Es wurde eine neue Version gefunden";
inline constexpr char16_t kWuNewVersion[] = u"Neue Version";
inline constexpr char16_t kWuNoNewVersion[] = u"Keine neue Version verf\u00FCgbar.";
inline constexpr char16_t kWuNewVersionAvailable[] = u"Es ist eine neue Version verf\u00FCgbar";
inline constexpr char16_t kWuCurrentVersion[] = u"Ihre Version";
inline constexpr char16_t kWuNoFilesFound[] = u"Auf dem Server wurden keine Dateien gefunden.";
inline constexpr char16_t kWuNoUpdateOnServer[] = u"Kein Update vorhanden auf Server ...";
inline constexpr char16_t kWuCannotConnect[] = u"Die Verbindung zum Server konnte nicht hergestellt werden";
inline constexpr char16_t kWuWhatsNew[] = u"Was ist neu?";
inline constexpr char16_t kWuComponents[] = u"Verf\u00FCgbare Anwendungskomponenten";
inline constexpr char16_t kWuDownloading[] = u"Lade Dateien";
inline constexpr char16_t kWuCurrentProgress[] = u"Dateidownload:";
inline constexpr char16_t kWuTotalProgress[] = u"Gesamter Updateverlauf:";
inline constexpr char16_t kWuUpdateComplete[] = u"Der Download des Updates ist komplett ...";
inline constexpr char16_t kWuViewInNotepad[] = u"View in Notepad";
inline constexpr char16_t kWuRestartInfo[] = u"Best\u00E4tigen Sie den Neustart, um die das Update zu starten.";

class TWebUpdateWizard final : public QWizard {
 public:
  enum TPage { pWelcome, pCheck, pDownload, pComplete };

  // The wizard works with aUpdate (its server, proxy and program folder set
  // by the caller), which it owns.
  explicit TWebUpdateWizard(std::unique_ptr<TWebUpdate> aUpdate, QWidget* aParent = nullptr);
  ~TWebUpdateWizard() override;

  TWebUpdate& Update() const { return *fUpdate; }
  // "Neu starten": called before the wizard closes. The default starts the
  // program file anew and quits the application.
  void SetOnRestart(std::function<void()> aRestart) { fOnRestart = std::move(aRestart); }

  // The check page's status line (a text of the table above) and its
  // detail lines, the what's-new view and the file list; the download
  // page's status line and bars. The pop-up menu of the what's-new view
  // holds "View in Notepad": the text, saved into a temporary file, opens
  // in the desktop's program for text files (through the dialogs seam).
  QLabel& CheckStatus() const;
  QLabel& VersionInfo() const;
  QPlainTextEdit& WhatsNew() const;
  QListWidget& Components() const;
  QLabel& DownloadStatus() const;
  QProgressBar& FileProgress() const;
  QProgressBar& TotalProgress() const;
  // The last page's status line: complete, or the download failed.
  QLabel& CompleteStatus() const { return *fCompleteStatus; }
  // True once the download page's work has ended (successfully or not).
  bool DownloadFinished() const;

  // "Abbrechen" also stops a download that is under way; nothing is
  // replaced then.
  void reject() override;

 private:
  class TCheckPage;
  class TDownloadPage;

  std::unique_ptr<TWebUpdate> fUpdate;
  std::function<void()> fOnRestart;
  TCheckPage* fCheck;
  TDownloadPage* fDownload;
  QLabel* fCompleteStatus;
};

// The "Webupdate" command: the wizard on the program folder and aServer
// (the maker's by default), with the proxy of section "Proxy" of
// aIniFileName.
void RunWebUpdate(std::u16string_view aIniFileName, QWidget* aParent,
                  std::u16string_view aServer = kDefaultUpdateServer);

}  // namespace tasklore
