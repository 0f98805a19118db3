// The four data changes the application makes besides ordinary record
// edits: removing task rows without a key, adding the column "Kunden" to
// the old 15-field task table, the zero defaults of seven address fields,
// and moving the notes of a renamed group. IStatements names them by their
// effect; TDatasetStatements produces the effects through the dataset layer
// (scans and edit loops on table components of its own, the server's
// restructure through the database), so callers and tests do not depend on
// how the change is made.
#pragma once

#include <cstdint>
#include <string_view>

namespace quill {
class TqvAbstractTaskInfo;
class TqvDatabase;
class TqvDataDictionary;
}  // namespace quill

namespace tasklore {

inline constexpr char16_t kTaskTable[] = u"tasklore";
inline constexpr char16_t kNotesTable[] = u"Notizen";
inline constexpr char16_t kGroupTable[] = u"Gruppe";
inline constexpr char16_t kAddressTable[] = u"Adressen";
// The column the 16-field task table added to the old layout.
inline constexpr char16_t kCustomerField[] = u"Kunden";
inline constexpr int kOldTaskFieldCount = 15;
// The address fields whose default is 0.
inline constexpr const char16_t* kAddressZeroFields[] = {u"wichtig",  u"sichtbar", u"ctree_id", u"numeric1",
                                                        u"numeric2", u"numeric3", u"markiert"};

// Waits until the server task has finished, frees its record and answers
// its result code (0 for nullptr: the server did the work at once).
int32_t AwaitServerTask(quill::TqvAbstractTaskInfo* aTask);

class IStatements {
 public:
  virtual ~IStatements() = default;
  // Deletes every task row whose "key" is NULL; a row whose deletion fails
  // is left and the scan goes on. Answers the number of rows deleted.
  virtual int DeleteKeylessTasks() = 0;
  // Gives the closed task table the column "Kunden" (integer, default 0)
  // after its 15 fields, its rows kept (they read 0 there). Raises
  // EqvDatabaseError when the table cannot be changed.
  virtual void AddCustomerColumn() = 0;
  // Sets the default 0 on the seven fields of kAddressZeroFields (names
  // ignoring case) of the address table's dictionary before it is created.
  virtual void SetAddressDefaults(quill::TqvDataDictionary& aDictionary) = 0;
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
  void AddCustomerColumn() override;
  void SetAddressDefaults(quill::TqvDataDictionary& aDictionary) override;
  int RenameNoteGroup(std::u16string_view aOldName, std::u16string_view aNewName) override;

 private:
  quill::TqvDatabase& fDatabase;
};

}  // namespace tasklore
