// The data changes the application makes besides ordinary record edits
// that do not run as SQL yet: removing task rows without a key and moving
// the notes of a renamed group. (The upgrade of the old task table and the
// address defaults run as SQL through the data module's tempQuery.)
// IStatements names them by their effect; TDatasetStatements produces the
// effects through the dataset layer (scans and edit loops on table
// components of its own), so callers and tests do not depend on how the
// change is made.
#pragma once

#include <cstdint>
#include <string_view>

namespace quill {
class TqvAbstractTaskInfo;
class TqvDatabase;
}  // namespace quill

namespace tasklore {

inline constexpr char16_t kTaskTable[] = u"tasklore";
inline constexpr char16_t kNotesTable[] = u"Notizen";
inline constexpr char16_t kGroupTable[] = u"Gruppe";
inline constexpr char16_t kAddressTable[] = u"Adressen";
// The column the 16-field task table added to the old layout.
inline constexpr char16_t kCustomerField[] = u"Kunden";
inline constexpr int kOldTaskFieldCount = 15;
// Waits until the server task has finished, frees its record and answers
// its result code (0 for nullptr: the server did the work at once).
int32_t AwaitServerTask(quill::TqvAbstractTaskInfo* aTask);

class IStatements {
 public:
  virtual ~IStatements() = default;
  // Deletes every task row whose "key" is NULL; a row whose deletion fails
  // is left and the scan goes on. Answers the number of rows deleted.
  virtual int DeleteKeylessTasks() = 0;
  // Moves every note of group aOldName (exact match) to aNewName, in the
  // transaction the caller has started; raises on the first failure.
  // Answers the number of notes moved.
  virtual int RenameNoteGroup(std::u16string_view aOldName, std::u16string_view aNewName) = 0;
};

class TDatasetStatements final : public IStatements {
 public:
  // Works on the tables of aDatabase, which must outlive it.
  explicit TDatasetStatements(quill::TqvDatabase& aDatabase) : fDatabase(aDatabase) {}

  int DeleteKeylessTasks() override;
  int RenameNoteGroup(std::u16string_view aOldName, std::u16string_view aNewName) override;

 private:
  quill::TqvDatabase& fDatabase;
};

}  // namespace tasklore
