// The client cursor: the small state component that ties one dataset to its
// database, so that stopping a database (or its session) closes the
// datasets that depend on it, and activating a dataset's cursor opens the
// database and session it needs.
//
// The dataset is reached through IqvCursorDataSet, which holds exactly what
// the cursor and the database ask of it; the dataset creates and owns its
// cursor and implements the interface. It frees its cursor in its own
// BeforeDestruction, while it is still whole: a cursor stopped later would
// call into a dataset that is gone.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/dataset/qvdb.h"

namespace quill {

class TqvDatabase;

// The kind of dataset a cursor serves, by which a database sorts its
// cursors.
enum class TqvCursorDataSetKind : uint8_t { Other, Table, Statement };

// What the client cursor and its database ask of the dataset.
class IqvCursorDataSet {
 public:
  virtual TqvCursorDataSetKind CursorDataSetKind() const = 0;
  // Before the cursor activates: when the dataset names an alias, it finds
  // or creates the session's implicit database for it and sets it as the
  // cursor's database.
  virtual void ResolveDatabaseFromAlias() = 0;
  // Raises the dataset's own error without a code.
  [[noreturn]] virtual void RaiseDataSetError(std::u16string_view aMsg) = 0;
  // The cursor was stopped: the dataset closes unless it is closing already.
  virtual void CloseFromCursor() = 0;
  // The cursor's database is about to change: raises for an open dataset.
  virtual void CheckInactiveFromCursor() = 0;
  // The database's time-out changed: the dataset passes its own effective
  // time-out to its server cursor.
  virtual void DatabaseTimeoutChanged() = 0;
  // The database stops: a statement dataset releases its server statement.
  virtual void ReleaseServerStatement() = 0;

 protected:
  ~IqvCursorDataSet() = default;
};

class TqvCursor : public TqvDataAccessStateComponent {
  QV_DATA_ACCESS_COMPONENT(TqvCursor)
 public:
  static constexpr char16_t kCannotOpenDatabase[] = u"DataSet cannot open its database";

  // aOwner is normally the dataset component that aDataSet is.
  TqvCursor(platform::TComponent* aOwner, IqvCursorDataSet* aDataSet);

  IqvCursorDataSet* DataSet() const noexcept { return fDataSet; }
  TqvDatabase* Database() const noexcept { return fDatabase; }
  // Same: nothing; else the cursor must be inactive and the link moves.
  void SetDatabase(TqvDatabase* aDatabase);
  // The dataset raises "DataSet cannot open its database" without one.
  void CheckDatabase();

  // The dataset's check first, then the component's.
  void CheckInactive() override;
  // A database that goes away deactivates the cursor and is forgotten.
  void LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam) override;
  bool DependsOn(TqvStateComponent* aOther) override;

 protected:
  void DoActivate() override;
  void DoStop() override;

 private:
  IqvCursorDataSet* fDataSet;
  TqvDatabase* fDatabase = nullptr;
};

}  // namespace quill
