// "USB Setup zusammenstellen" (TfrmCreateUSBSetup): copies the program, its
// report project and every file of the database folder onto a removable
// drive, in the layout start-up recognises as a portable installation:
//
//   <mount>/pelk.tasklore/                the target folder
//   <mount>/pelk.tasklore/tasklore        the program file
//   <mount>/pelk.tasklore/tasklore.rav    the report project
//   <mount>/pelk.tasklore/Data/           every file of the database folder
//                                         (tables, journals, settings file,
//                                         word lists; no subfolders)
//
// Copies keep the source's modification time and mode (CopyFileKeepDate),
// so the program stays executable. While the files are copied the
// database's tables are closed; they are closed and opened again through
// IUSBSetupTables, which the data module implements.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <QDialog>

class QComboBox;
class QPushButton;

namespace tasklore {

inline constexpr char16_t kProgramFileName[] = u"tasklore";
inline constexpr char16_t kReportProjectFile[] = u"tasklore.rav";
inline constexpr char16_t kPortableFolder[] = u"pelk.tasklore";
inline constexpr char16_t kPortableDataFolder[] = u"Data";
inline constexpr char16_t kTaskTableFileName[] = u"tasklore.qv1";

inline constexpr char16_t kUsbStartText[] = u"Die notwendigen Dateien werden jetzt zusammengestellt und nach ";
inline constexpr char16_t kUsbStartTextEnd[] = u" kopiert";
inline constexpr char16_t kUsbSuccessText[] = u"Das USB-Setup wurde erfolgreich zusammengestellt";

// What the dialog needs of the database while it copies (the data module
// implements it; tests record the calls). Neither is called twice in a
// row.
class IUSBSetupTables {
 public:
  // Closes "Notizen", "Gruppe", "tasklore" and "Adressen" in this order and
  // makes the database and the session inactive, so no table file is open.
  virtual void CloseTables() = 0;
  // Makes the database active and opens "Adressen", "Notizen", "Gruppe" and
  // "tasklore" in this order. Called after every copy, also a failed one.
  virtual void OpenTables() = 0;

 protected:
  ~IUSBSetupTables() = default;
};

// A drive of the drive box: where it is mounted, and its name for the box.
struct TRemovableDrive {
  std::u16string MountPoint;
  std::u16string Name;
};

// Whether the block device aDevice ("/dev/sdb1") is removable by its sysfs
// flag: "<aSysfsRoot>/class/block/<name>/removable", for a partition its
// disk's (the parent folder's) flag, is "1".
bool IsRemovableDevice(std::string_view aDevice, std::u16string_view aSysfsRoot = u"/sys");
// The mounted, ready, writable volumes whose device is removable.
std::vector<TRemovableDrive> RemovableDrives(std::u16string_view aSysfsRoot = u"/sys");

// The target folder on a drive: aMountPoint + "/pelk.tasklore/".
std::u16string PortableTargetFolder(std::u16string_view aMountPoint);

class TfrmCreateUSBSetup final : public QDialog {
 public:
  // aDrives fills the drive box (RemovableDrives() in the application);
  // the program folder is GetProgramFolder's.
  TfrmCreateUSBSetup(IUSBSetupTables& aTables, std::u16string_view aDatabaseFolder,
                     const std::vector<TRemovableDrive>& aDrives, QWidget* aParent = nullptr);

  QComboBox& DriveBox() const { return *fDrive; }
  QPushButton& CreateButton() const { return *fCreate; }

  // The button: copies onto the chosen drive. With the target's "Data"
  // folder in place the tables are closed, the start message shown, the
  // program, report project and data files copied, and the tables opened
  // again (after an error too, which is then shown). Success only when
  // every file of the database folder was copied and the program and
  // "Data/tasklore.qv1" are on the drive: the success message is shown and
  // the dialog closes (answers true); otherwise it stays open. When the
  // target folders cannot be made nothing is copied and nothing shown.
  bool CreateSetup();

 private:
  IUSBSetupTables& fTables;
  std::u16string fDatabaseFolder;
  QComboBox* fDrive;
  QPushButton* fCreate;
};

}  // namespace tasklore
