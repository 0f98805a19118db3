// The task table the data-aware task list's tests run on, behind one small
// interface, so the same test body runs on any dataset that holds the
// "tasklore" layout: the in-memory dataset of the test support and the
// engine's table component on the real engine.
#pragma once

#include <memory>
#include <ostream>
#include <string>

namespace quill::platform {
class TDataSet;
}

namespace tasklore::test {

class TTaskTable {
 public:
  virtual ~TTaskTable() = default;
  // A new closed dataset over the table's rows, owned by the table. Several
  // datasets share the rows; each has its own position.
  virtual quill::platform::TDataSet* NewDataSet() = 0;
};

// The "tasklore" layout of 16 fields (ID, key, subject, notes, creationDa,
// dueDate, CompDate, Resource, Status, Priority, Progress, Complete,
// Kategorie, Projekt, Details, Kunden) on the in-memory dataset; a posted
// row without an ID gets the next number, as the engine's auto-increment
// field does.
std::unique_ptr<TTaskTable> NewMemTaskTable();
// The same layout as the program creates it ("tasklore", through the data
// module) on the real engine, in a temporary folder of its own.
std::unique_ptr<TTaskTable> NewRealTaskTable();

using TTaskTableFactory = std::unique_ptr<TTaskTable> (*)();

// A factory with its name, the parameter of the tests that run on every
// kind of task table.
struct TTaskTableKind {
  const char* Name;
  TTaskTableFactory New;
};
inline void PrintTo(const TTaskTableKind& aKind, std::ostream* aStream)
{
  *aStream << aKind.Name;
}

}  // namespace tasklore::test
