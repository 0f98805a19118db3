/*
 * Finds removable drives through sysfs and copies the installation onto a chosen one.
 * RemovableDrives supplies the list for the drive box, and each entry carries its mount point,
 * from which CreateSetup derives the target folders. CreateSetup makes the folders first, then
 * closes the tables, copies, and reopens the tables whatever the copy did. Success is judged
 * afterwards, by comparing the number of files listed with the number copied and by looking for
 * two key files on the drive.
 */
#include "app/vUSBSetup.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStorageInfo>
#include <QVBoxLayout>

#include "app/Dialogs.h"
#include "app/UDF/dateitools.h"
#include "app/UDF/tools.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

QString ToQ(std::u16string_view aText)
{
  return QString(reinterpret_cast<const QChar*>(aText.data()), static_cast<qsizetype>(aText.size()));
}

// stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
// examined counts as absent, and something that is neither folder nor regular file is false in
// both modes.
bool Exists(const std::u16string& aPath, bool aFolder)
{
  struct stat info {};
  return ::stat(pl::Utf16ToUtf8(aPath).c_str(), &info) == 0 && (aFolder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode));
}

// Creates one folder level; true when the folder exists afterwards.
bool MakeFolder(const std::u16string& aPath)
{
  if (Exists(aPath, true))
    return true;
  ::mkdir(pl::Utf16ToUtf8(aPath).c_str(), 0755);
  // Checks the outcome instead of mkdir's result, so a folder that something else created in
  // between still counts.
  return Exists(aPath, true);
}

// The entries of aFolder that CopyFolderFiles copies: everything listed that
// is not a folder.
int CountFiles(const std::u16string& aFolder)
{
  pl::TStringList names;
  if (!ListFiles(aFolder, u"*.*", &names))
    return 0;
  int files = 0;
  // Adds 1 for a name that is not a folder: five files and one subfolder give 5. The result has to
  // follow the same rule as CopyFolderFiles, as CreateSetup compares the two numbers.
  for (int i = 0; i < names.Count(); ++i)
    files += !Exists(WithTrailingBackslash(aFolder) + names[i], true);
  return files;
}

const char16_t* const kLabels[] = {
    u"Dieser Dialog kopiert alle notwendigen Dateien so zusammen, dass das Programm anschlie\u00DFend von diesem "
    u"Laufwerk direkt betrieben werden kann. ",
    u"Ideal daf\u00FCr ist ein USB-Stick, oder ein sonstiges tragbares Wechsellaufwerk geeignet. Nach Starten der "
    u"Aktion werden die Datenbanken kurzfristig geschlossen. Der Vorgang kann 1-2 Minuten (je nach Menge der Daten) "
    u"in Anspruch nehmen. Nach Abschlu\u00DF werden die Datenbanken Ihrer Festplatte wieder ge\u00F6ffnet. Bitte "
    u"haben Sie einen kleinen Moment Geduld.   ",
    u"Es wird empfohlen die Festplatteninstallation dann zu schlie\u00DFen und das Programm fortan vom USB-Stick zu "
    u"betreiben. Das Programm inklusive aller Daten steht ab dann auf jedem Computer zur Verf\u00FCgung, der Ihnen "
    u"den Anschlu\u00DF Ihres USB Sticks oder eines sonstigen Wechsellaufwerks erlaubt.",
    u"W\u00E4hlen Sie aus der Liste das Ziellaufwerk und klicken Sie anschlie\u00DFend 'USB Setup zusammenstellen' "
    u"- alles andere erledigt Pelk.Tasklore f\u00FCr Sie.",
};

// The message of an exception for the error display.
std::u16string ErrorText(const std::exception_ptr& aError)
{
  // Rethrowing is the way to get at the type behind an exception_ptr. The pointer must not be
  // null, which CreateSetup checks before calling.
  try {
    std::rethrow_exception(aError);
  } catch (const pl::Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return pl::Utf8ToUtf16(e.what());
  } catch (...) {
    return u"Unbekannter Fehler";
  }
}

}  // namespace

bool IsRemovableDevice(std::string_view aDevice, std::u16string_view aSysfsRoot)
{
  namespace fs = std::filesystem;
  if (!aDevice.starts_with("/dev/"))
    return false;
  // "/dev/sdb1" gives "sdb1", the entry name under class/block.
  std::string name(aDevice.substr(aDevice.rfind('/') + 1));
  std::error_code error;
  // Entries in class/block are symbolic links. Resolving them first makes the parent of a
  // partition its disk; the unresolved path would have class/block as its parent.
  fs::path device = fs::canonical(fs::path(pl::Utf16ToUtf8(aSysfsRoot)) / "class" / "block" / name, error);
  if (error)
    return false;
  // Only partitions have this entry. For "sdb1" the path moves up to "sdb", where the removable
  // flag is kept.
  if (fs::exists(device / "partition", error))
    device = device.parent_path();
  std::ifstream flag(device / "removable");
  std::string value;
  // A missing or empty flag file makes the read fail, which counts as not removable.
  return flag >> value && value == "1";
}

std::vector<TRemovableDrive> RemovableDrives(std::u16string_view aSysfsRoot)
{
  std::vector<TRemovableDrive> drives;
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
    if (!volume.isValid() || !volume.isReady() || volume.isReadOnly())
      continue;
    if (!IsRemovableDevice(volume.device().toStdString(), aSysfsRoot))
      continue;
    QString name = volume.displayName();
    // displayName falls back to the root path for a volume without a name, so the path is added
    // only when it says something new: "STICK (/media/stick)", but plain "/media/stick".
    if (name != volume.rootPath())
      name += QStringLiteral(" (") + volume.rootPath() + u')';
    drives.push_back({volume.rootPath().toStdU16String(), name.toStdU16String()});
  }
  return drives;
}

std::u16string PortableTargetFolder(std::u16string_view aMountPoint)
{
  return WithTrailingBackslash(aMountPoint) + kPortableFolder + u"/";
}

TfrmCreateUSBSetup::TfrmCreateUSBSetup(IUSBSetupTables& aTables, std::u16string_view aDatabaseFolder,
                                       const std::vector<TRemovableDrive>& aDrives, QWidget* aParent)
    : QDialog(aParent), fTables(aTables), fDatabaseFolder(aDatabaseFolder), fDrive(new QComboBox(this)),
      fCreate(new QPushButton(QStringLiteral("USB Setup zusammenstellen"), this))
{
  setWindowTitle(QStringLiteral("USB Setup zusammenstellen"));
  auto* layout = new QVBoxLayout(this);
  for (const char16_t* text : kLabels) {
    auto* label = new QLabel(ToQ(text), this);
    label->setWordWrap(true);
    layout->addWidget(label);
  }
  // The mount point travels as item data, because the visible name cannot serve as a path.
  for (const TRemovableDrive& drive : aDrives)
    fDrive->addItem(ToQ(drive.Name), ToQ(drive.MountPoint));
  layout->addWidget(fDrive);
  layout->addWidget(fCreate);
  fCreate->setEnabled(!aDrives.empty());
  connect(fCreate, &QPushButton::clicked, this, [this] { CreateSetup(); });
  resize(460, 380);
}

bool TfrmCreateUSBSetup::CreateSetup()
{
  // The index is -1 when the box is empty, which a direct call can meet although the button is
  // disabled then.
  if (fDrive->currentIndex() < 0)
    return false;
  std::u16string target = PortableTargetFolder(fDrive->currentData().toString().toStdU16String());
  // Target ends in a slash but data does not, as in "/media/stick/pelk.tasklore/Data", so a
  // separator is added below when a file name follows.
  std::u16string data = target + kPortableDataFolder;
  // The order matters: MakeFolder creates a single level, so the target must exist before its Data
  // folder. A failure here returns before the tables are touched.
  if (!MakeFolder(target) || !MakeFolder(data))
    return false;

  std::u16string programFolder = GetProgramFolder();
  int listed = 0, copied = 0;
  std::exception_ptr failure;
  try {
    // Inside the try, so that a close that fails halfway is still followed by OpenTables.
    fTables.CloseTables();
    ShowMessage(std::u16string(kUsbStartText) + target + kUsbStartTextEnd);
    CopyFileKeepDate(programFolder + kProgramFileName, target + kProgramFileName);
    CopyFileKeepDate(programFolder + kReportProjectFile, target + kReportProjectFile);
    // Counted after the tables are closed and just before the copy, so both look at the folder in
    // the same state.
    listed = CountFiles(fDatabaseFolder);
    copied = CopyFolderFiles(fDatabaseFolder, data, u"*.*");
  } catch (...) {
    failure = std::current_exception();
  }
  // The tables open again however the copy ended; the first error is shown.
  try {
    fTables.OpenTables();
  } catch (...) {
    // An error from reopening is kept only if the copy had none, so the first cause is the one
    // reported.
    if (!failure)
      failure = std::current_exception();
  }
  if (failure) {
    ShowMessage(ErrorText(failure));
    return false;
  }
  // Reached without an exception, but the copy may still be incomplete: 12 listed and 11 copied
  // ends here, with no message. Two equal zeros are not enough either, as the task table must be
  // in Data.
  if (copied != listed || !Exists(target + kProgramFileName, false) ||
      !Exists(data + u"/" + kTaskTableFileName, false))
    return false;
  ShowMessage(kUsbSuccessText);
  accept();
  return true;
}

}  // namespace tasklore
