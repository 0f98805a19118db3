// The stored-routine dictionary of one database: its stored procedures,
// functions, triggers and views, each one record of an engine table
// ("$SQL$PROCEDURES", "$SQL$FUNCTIONS", "$SQL$TRIGGERS", "$SQL$VIEWS") with
// its name, a description, the SQL source and the statement tree of its
// CREATE node in the node stream, stored as a BLOB. The database proxy
// creates it; it opens its tables, creating the missing ones on a writable
// database, under one process-wide creation lock (so two sessions on one
// folder create them once), and owns the database's function-resolver hub.
//
// Modes: 0 persistent tables, 1 global temporary, 2 temporary of the
// database (the mode is the table kind of a table it creates), 3 disabled:
// no tables; store, load and delete raise 12289, lookups answer nothing.
//
// Every use but GetRoutinesStamp (which reads no table) is bracketed with
// Lock/Unlock (re-entrant per thread, counted); the operations assert the
// lock is held and that "ixName" is the active index of the table they
// search.
//
// A routine is stored in two steps: AddBegin hands out a stream that the
// caller writes the tree into, AddEnd stores the record. A stream whose
// writing failed is dropped by the next AddBegin or by the dictionary's
// end, and leaves no record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllSync.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/statements/qvsqlBase.h"
#include "platform/Streams.h"

namespace quill {

class TqvSqlDatabaseProxy;
class TqvSqlDatabaseResolvers;
class TqvSqlRootNode;

enum TqvSqlPSMDictionaryMode : int32_t {
  dmPersistant = 0,
  dmTemporaryGlobal = 1,
  dmTemporaryDatabase = 2,
  dmDisabled = 3,
};

// Whether a text holds one name, for the DROP screen of every stored view's
// text: made once per name, then asked per text. A place is compared only
// where the text's character under the name's last one matches it; the step
// to the next place is the distance of that character's last place in the
// name from the name's end, looked up by its low byte (characters of one low
// byte share the smallest of their distances, so no place is stepped over).
class TqvSqlTextSearch {
 public:
  explicit TqvSqlTextSearch(std::u16string_view aPart);
  bool FoundIn(std::u16string_view aText) const noexcept;

 private:
  std::u16string fPart;
  size_t fSteps[256];
};

class TqvSqlPSMDictionary : public TqvObject, public IqvSqlPSMDictionary {
  QV_CLASS(TqvSqlPSMDictionary)
 public:
  using TRoutineKind = IqvSqlPSMDictionary::TRoutineKind;

  TqvSqlPSMDictionary(TqvSqlDatabaseProxy* aDatabase, int32_t aMode);
  ~TqvSqlPSMDictionary() override;

  int32_t GetMode() const noexcept { return fMode; }
  int32_t GetNestingCount() const noexcept { return fNesting; }
  // The table of the kind; nullptr when absent.
  TqvSqlTableProxy* GetTable(TRoutineKind aKind) const noexcept { return fTables[static_cast<int>(aKind)].get(); }
  // 12289 in disabled mode.
  void CheckEnabled() const;

  // ---- IqvSqlPSMDictionary
  void Lock() override;
  void Unlock() override;
  // False when disabled or the table is absent. A name found absent is
  // remembered (statements ask for a stored function named like every
  // column they resolve) until a routine of this process is stored or
  // deleted or a transaction level is rolled back.
  bool RoutineExists(TRoutineKind aKind, std::u16string_view aName) override;
  platform::TStream* AddBegin(TRoutineKind aKind, std::u16string_view aName) override;
  void AddEnd(TRoutineKind aKind, std::u16string_view aName, std::u16string_view aTarget,
              std::u16string_view aDescription, std::u16string_view aSource) override;
  // nullptr for an unknown name (the raising form is GetBeginOrRaise).
  platform::TStream* GetBegin(TRoutineKind aKind, std::u16string_view aName) override;
  void GetEnd(TRoutineKind aKind, std::u16string_view aName) override;
  void Delete(TRoutineKind aKind, std::u16string_view aName) override;
  // Procedures skip the one named aName; every kind skips aSkip.
  bool FindReferencing(TRoutineKind aKind, std::u16string_view aName, std::u16string& aReferrer,
                       std::u16string_view aSkip = {}) override;
  bool GetTriggerTarget(std::u16string_view aName, std::u16string& aTarget) override;
  TqvBaseResolverHub* GetResolverHub() override;
  bool GetRoutinesStamp(uint64_t& aStamp) override;

  // ---- The per-kind forms
  // "Error loading function %s" (and the other kinds) for an unknown name.
  platform::TStream* GetBeginOrRaise(TRoutineKind aKind, std::u16string_view aName);
  // The tree written in aStream from its position on, as a reader makes
  // it: a copy of the tree kept from an earlier read of the same bytes
  // (the last few trees read here are kept), else read and kept. What a
  // reader makes depends on the bytes alone, so a routine stored anew, by
  // whichever session, is read anew. The stream is left where it was.
  TqvSqlNodePtr ReadKeptTree(platform::TStream& aStream);
  // All names in "ixName" order; empty when disabled or absent.
  std::vector<std::u16string> GetNames(TRoutineKind aKind);
  // Description and source (and the trigger's target); false, outputs
  // untouched, when disabled, absent or unknown.
  bool GetInfo(TRoutineKind aKind, std::u16string_view aName, std::u16string& aDescription, std::u16string& aSource,
               std::u16string* aTarget = nullptr);
  // The triggers on aTableName in "ixTarget" order; "ixName" is active
  // again afterwards, also after a failure.
  std::vector<std::u16string> GetTriggersForTable(std::u16string_view aTableName);
  // The first routine of the kind whose tree refers to the table aObject.
  // aSkip names a routine left out (functions: the routine being dropped;
  // procedures: pass aObject).
  bool FindReferencingTable(TRoutineKind aKind, std::u16string_view aObject, std::u16string_view aSkip,
                            std::u16string& aReferrer, std::u16string_view aSkipAlso = {});
  // The same for a column of a table; nothing is skipped.
  bool FindReferencingColumn(TRoutineKind aKind, std::u16string_view aTableName, std::u16string_view aColumnName,
                             std::u16string& aReferrer);

  // The table names and descriptions, in creation order.
  static std::u16string TableName(TRoutineKind aKind);

  // Test seam: called between switching the trigger table to "ixTarget"
  // and walking it.
  std::function<void()> OnTriggerIndexSwitched;

 private:
  void AssertLocked() const;
  void AssertNameIndex(TqvSqlTableProxy* aTable) const;
  // The table, or the kind's "absent table" text raised.
  TqvSqlTableProxy* RequireTable(TRoutineKind aKind) const;
  // Positions the table on aName through "ixName"; false when absent.
  bool Locate(TqvSqlTableProxy* aTable, std::u16string_view aName);
  void OpenOrCreateTable(TRoutineKind aKind, bool aWritable);
  std::unique_ptr<TqvSqlTableProxy> OpenTableProxy(TRoutineKind aKind, bool aWritable);
  void CreateRoutineTable(TRoutineKind aKind);
  // Converts the named columns to NullString by a restructure.
  bool ConvertNameColumns(std::unique_ptr<TqvSqlTableProxy> aTable, const std::vector<std::u16string>& aColumns);
  void EnsureIndex(TqvSqlTableProxy* aTable, std::u16string_view aIndexName, std::u16string_view aColumn,
                   int32_t aDups);
  // Names found absent, per kind, valid while the generation below and
  // the rollback count stay what they were when they were recorded.
  std::vector<std::u16string> fAbsent[4];
  uint64_t fAbsentGeneration = 0;
  uint64_t fAbsentRollbacks = 0;
  bool AbsentKnown(TRoutineKind aKind, std::u16string_view aName);
  // The code GetBegin read last, per routine (the name as asked), valid
  // under the same two counters: a view expanded again and again is looked
  // up in the table once.
  struct TReadCode {
    TRoutineKind Kind;
    std::u16string Name;
    std::vector<uint8_t> Bytes;
  };
  std::vector<TReadCode> fCodes;
  uint64_t fCodesGeneration = 0;
  uint64_t fCodesRollbacks = 0;

  // The routines of one kind as the reference searches see them, so that a
  // DROP among many stored routines reads none of them: per routine its
  // name and its tree (read from the kept bytes when first needed), for a
  // view also the text form of its query in upper case (made when first
  // needed). This dictionary's own stores and deletes keep it
  // current; a routine stored or deleted through another dictionary of the
  // process has it read again from the table; after a rolled-back
  // transaction level the routines changed here since that reading are
  // looked up again (a rollback can only undo what was changed here).
  struct TReferenceEntry {
    std::u16string Name;
    std::vector<uint8_t> Bytes;  // the stored tree, until it is read
    TqvSqlNodePtr Tree;          // nullptr when the record has no code
    std::u16string UpperText;
    bool TextRead = false;
  };
  struct TReferenceIndex {
    bool Read = false;
    uint64_t Generation = 0;
    uint64_t Rollbacks = 0;
    std::map<std::u16string, TReferenceEntry> Entries;  // by upper-case name
    std::set<std::u16string> Changed;                   // upper-case names changed here since reading
  };
  TReferenceIndex fReferences[4];
  // The index of the kind, brought up to date.
  TReferenceIndex& References(TRoutineKind aKind);
  // Reads the routine aName of the kind into its entry, or removes the
  // entry when no such routine is stored.
  void ReadReferenceEntry(TRoutineKind aKind, TReferenceIndex& aIndex, const std::u16string& aName);
  // Whether the index of the kind is current before a write of this
  // dictionary; NoteOwnChange then keeps it current across the write.
  bool ReferencesCurrent(TRoutineKind aKind);
  // aStored: the stored tree's bytes, nullptr for a delete.
  void NoteOwnChange(TRoutineKind aKind, bool aWasCurrent, std::u16string_view aName,
                     platform::TMemoryStream* aStored);
  // The entry's statement tree, made on first use (a copy of a kept tree
  // read from the same bytes, else read); nullptr without code.
  TqvSqlRootNode* EntryTree(TReferenceEntry& aEntry);
  // False when the entry is a view whose query's text form does not hold
  // aUpperName.
  bool MayReferTo(TReferenceEntry& aEntry, const TqvSqlTextSearch& aUpperName);

  // ReadKeptTree's trees by the bytes they were read from, the latest last.
  struct TKeptTree {
    std::vector<uint8_t> Bytes;
    TqvSqlNodePtr Tree;
  };
  std::vector<TKeptTree> fKeptTrees;
  // The kept tree read from aBytes, or nullptr.
  TKeptTree* FindKeptTree(const std::vector<uint8_t>& aBytes);

  TqvPadlock fLock;
  int32_t fNesting = 0;
  TqvSqlDatabaseProxy* fDatabase;
  int32_t fMode;
  std::unique_ptr<TqvSqlDatabaseResolvers> fResolvers;
  std::unique_ptr<TqvSqlTableProxy> fTables[4];
  std::unique_ptr<platform::TMemoryStream> fAdding;
  TRoutineKind fAddingKind = TRoutineKind::Function;
  std::unique_ptr<platform::TMemoryStream> fReading;
};

// Installs the maker of the database proxies' routine dictionaries
// (RegisterSqlRoutineDictionaryMaker).
void qvsqlPSMDictionaryInitialize();

}  // namespace quill
