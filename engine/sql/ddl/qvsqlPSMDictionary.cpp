#include "engine/sql/ddl/qvsqlPSMDictionary.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/mappers/qvsdTableMapperDescriptor.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTransaction.h"
#include "engine/sql/ddl/qvsqlDataDefView.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "engine/sql/statements/qvsqlNodeArena.h"
#include "engine/storage/qvsrDataDictionary.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSqlPSMDictionary, TqvObject)

namespace {

using TRoutineKind = IqvSqlPSMDictionary::TRoutineKind;

constexpr char16_t kNameIndex[] = u"ixName";
constexpr char16_t kTargetIndex[] = u"ixTarget";

struct TKindTexts {
  const char16_t* Table;
  const char16_t* TableDescription;
  const char16_t* Kind;       // "Function", in messages
  const char16_t* LowerKind;  // "function"
  const char16_t* NameDescription;
  const char16_t* SourceDescription;
  const char16_t* Absent;
  const char16_t* NotFound;
};

// Indexed by TRoutineKind.
const TKindTexts kKinds[4] = {
    {u"$SQL$FUNCTIONS", u"Functions", u"Function", u"function", u"The name of the function",
     u"The SQL source block the function was defined with", u"No function table exists for this databaset",
     u"Function %s was not found"},
    {u"$SQL$PROCEDURES", u"Stored procedures", u"Procedure", u"procedure", u"The name of the stored procedure",
     u"The SQL source block the procedure was defined with", u"No stored procedure table exists for this databaset",
     u"Procedure %s was not found"},
    {u"$SQL$TRIGGERS", u"Triggers", u"Trigger", u"trigger", u"The name of the trigger",
     u"The SQL source block the trigger was defined with", u"No trigger table is available for this database",
     u"Trigger %s was not found"},
    {u"$SQL$VIEWS", u"Views", u"View", u"view", u"The name of the view",
     u"The SQL source block the view was defined with", u"No view table is available for this database",
     u"View %s was not found"},
};

// Serialises the opening and creation of the routine tables of every
// folder; it is taken before any engine lock.
std::mutex& CreationMutex()
{
  static std::mutex mutex;
  return mutex;
}

const TKindTexts& Texts(TRoutineKind aKind)
{
  return kKinds[static_cast<int>(aKind)];
}

// The order the tables are opened or created in.
constexpr TRoutineKind kCreationOrder[4] = {TRoutineKind::Procedure, TRoutineKind::View, TRoutineKind::Function,
                                            TRoutineKind::Trigger};

// The dictionary of a routine table: the columns of the kind, one file,
// and the name (and target) index over case-insensitive keys.
TqvItemPtr<TqvServerDataDict> RoutineTableDictionary(TRoutineKind aKind)
{
  const TKindTexts& texts = Texts(aKind);
  TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
  TqvFileDescriptor* file = dictionary->GetFilesDescriptor()->GetFile(0);
  file->SetDescription(texts.TableDescription);
  file->SetInitialSize(4);
  file->SetGrowSize(1);
  file->SetBlockSizeIndex(0);
  TqvFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
  fields->AddField(u"Name", texts.NameDescription, qvtNullString, 128, 0, true);
  if (aKind == TRoutineKind::Trigger) {
    fields->AddField(u"Target", u"The name of the target table for the trigger", qvtNullString, 128, 0, true);
    fields->AddField(u"Description", u"A descriptive explanation", qvtWideString, 128, 0, false);
    fields->AddField(u"Code", u"The actual code", qvtBlob, 0, 0, false);
    fields->AddField(u"Source", texts.SourceDescription, qvtBlobWideMemo, 0, 0, false);
    fields->AddField(u"Order", u"Firing order. Zero is first. Placeholder - not currently utilized.", qvtWord32, 4,
                     0, false);
    fields->AddField(u"Disabled", u"When true, prevents the trigger from firing. Placeholder - not currently utilized.",
                     qvtBoolean, 1, 0, false);
  } else {
    fields->AddField(u"Description", u"A descriptive explanation", qvtWideString, 128, 0, false);
    fields->AddField(u"Code", u"The actual code", qvtBlob, 0, 0, false);
    fields->AddField(u"Source", texts.SourceDescription, qvtBlobWideMemo, 0, 0, false);
  }
  fields->AddField(u"Filler", u"Empty spaced for future enhancements", qvtByteArray, 16, 0, false);
  dictionary->AddBlobDescriptor();
  auto addIndex = [&](std::u16string_view aName, int32_t aField, TqvIndexDuplicates aDups) {
    TqvIndexDescriptor* index =
        dictionary->EnsureIndicesDescriptor()->AddIndex(aName, 0, aDups, u"", &TqvCompKeyDescriptor::ClassInfo);
    auto* key = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
    static_cast<TqvTextKeyFieldDescriptor*>(key->AddKeyField(aField, &TqvTextKeyFieldDescriptor::ClassInfo))
        ->SetIgnoreCase(true);
  };
  addIndex(kNameIndex, 0, idUnique);
  if (aKind == TRoutineKind::Trigger)
    addIndex(kTargetIndex, 1, idAllowDuplicates);
  return dictionary;
}

std::u16string FieldText(TqvSqlTableProxy* aTable, std::u16string_view aName)
{
  IqvSqlFieldProxy* field = aTable->FieldByName(aName);
  platform::Assert(field != nullptr);
  if (field->IsNull())
    return {};
  platform::Variant value;
  field->GetValue(value);
  return value.AsString();
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

TqvSqlPSMDictionary::TqvSqlPSMDictionary(TqvSqlDatabaseProxy* aDatabase, int32_t aMode)
    : fLock(false), fDatabase(aDatabase), fMode(aMode)
{
  TqvServerDatabase* server = fDatabase->GetServerDatabase();
  TqvServerFolder* folder = server->GetFolder();
  // Two sessions opening proxies on one folder create the tables once. Not
  // the folder's table padlock: the table operations tell the database's
  // extenders, whose padlock a closing proxy holds while it frees cursors
  // (which takes the folder's padlock), so holding it here would invert
  // that order.
  std::lock_guard<std::mutex> creationGuard(CreationMutex());
  const bool writable = server->GetOpenMode() != 0 && !folder->IsReadOnly();
  fResolvers = std::make_unique<TqvSqlDatabaseResolvers>(fDatabase);
  if (fMode == dmDisabled)
    return;
  server->IncNestCount();
  struct TNestGuard {
    TqvServerDatabase* Database;
    ~TNestGuard() { Database->DecNestCount(); }
  } nestGuard{server};
  for (TRoutineKind kind : kCreationOrder)
    OpenOrCreateTable(kind, writable);
}

TqvSqlPSMDictionary::~TqvSqlPSMDictionary()
{
  fResolvers.reset();
  for (auto& table : fTables)
    if (table) {
      table->SetOwner(nullptr);
      table.reset();
    }
}

void TqvSqlPSMDictionary::Lock()
{
  fLock.Lock();
  ++fNesting;
}

void TqvSqlPSMDictionary::Unlock()
{
  platform::Assert(fNesting > 0);
  --fNesting;
  fLock.Unlock();
}

void TqvSqlPSMDictionary::CheckEnabled() const
{
  if (fMode == dmDisabled)
    throw EqvSqlPSMException(qvErrNotSupported);
}

void TqvSqlPSMDictionary::AssertLocked() const
{
  platform::Assert(fNesting > 0);
}

void TqvSqlPSMDictionary::AssertNameIndex(TqvSqlTableProxy* aTable) const
{
  platform::Assert(platform::SameText(aTable->GetActiveIndexName(), kNameIndex));
}

std::u16string TqvSqlPSMDictionary::TableName(TRoutineKind aKind)
{
  return Texts(aKind).Table;
}

TqvBaseResolverHub* TqvSqlPSMDictionary::GetResolverHub()
{
  return fResolvers->Hub();
}

// ---------------------------------------------------------------------------
// The tables

std::unique_ptr<TqvSqlTableProxy> TqvSqlPSMDictionary::OpenTableProxy(TRoutineKind aKind, bool aWritable)
{
  std::unique_ptr<TqvSqlTableProxy> table =
      fDatabase->OpenTable(nullptr, u"", u"", true, aWritable ? 1 : 0, u"", Texts(aKind).Table);
  if (table)
    table->GetCursor()->IncNestCount();
  return table;
}

void TqvSqlPSMDictionary::OpenOrCreateTable(TRoutineKind aKind, bool aWritable)
{
  const std::u16string name = Texts(aKind).Table;
  std::unique_ptr<TqvSqlTableProxy> table;
  if (fDatabase->TableExists(name, u"")) {
    table = OpenTableProxy(aKind, aWritable);
    std::vector<std::u16string> wrong;
    for (const char16_t* column : {u"Name", u"Target"}) {
      if (aKind != TRoutineKind::Trigger && std::u16string_view(column) == u"Target")
        continue;
      TqvSqlFieldProxy* field = table ? table->FieldByName(column) : nullptr;
      if (field && field->GetDataType() != qvtNullString)
        wrong.push_back(column);
    }
    if (!wrong.empty() && aWritable) {
      ConvertNameColumns(std::move(table), wrong);
      table = OpenTableProxy(aKind, aWritable);
    }
  } else if (aWritable) {
    TqvItemPtr<TqvServerDataDict> dictionary = RoutineTableDictionary(aKind);
    const TqvErrorCode code = fDatabase->GetServerDatabase()->InternalTableCreate(
        false, name, u"", dictionary.get(), static_cast<uint8_t>(fMode));
    if (code != qvErrNone)
      throw EqvSqlDatabaseProxyException(code);
    table = OpenTableProxy(aKind, aWritable);
  }
  if (!table)
    return;
  if (aKind == TRoutineKind::Trigger)
    EnsureIndex(table.get(), kTargetIndex, u"Target", 2);
  EnsureIndex(table.get(), kNameIndex, u"Name", 0);
  fTables[static_cast<int>(aKind)] = std::move(table);
}

void TqvSqlPSMDictionary::EnsureIndex(TqvSqlTableProxy* aTable, std::u16string_view aIndexName,
                                      std::u16string_view aColumn, int32_t aDups)
{
  if (!aTable->HasIndex(aIndexName))
    aTable->AddIndex(aIndexName, {std::u16string(aColumn)}, aDups, true, true);
  aTable->SetActiveIndex(aIndexName);
}

bool TqvSqlPSMDictionary::ConvertNameColumns(std::unique_ptr<TqvSqlTableProxy> aTable,
                                             const std::vector<std::u16string>& aColumns)
{
  const std::u16string name = aTable->GetTableName();
  TqvItemPtr<TqvServerDataDict> copy(qvNewItem<TqvServerDataDict>());
  copy->Assign(aTable->GetCursor()->GetDictionary());
  TqvFieldsDescriptor* fields = copy->GetFieldsDescriptor();
  for (const std::u16string& column : aColumns) {
    const int32_t number = fields->IndexOfField(column);
    if (number < 0)
      throw EqvInternalSQLException(u"Internal error. System table field not found:%s", {column});
    TqvFieldDescriptor* field = fields->GetField(number);
    field->SetType(qvtNullString);
    field->SetUnits(128);
  }
  fields->RecalcOffsets();
  std::unique_ptr<TqvTableMapperDescriptor> mapping(platform::Create<TqvTableMapperDescriptor>());
  mapping->MapByName(aTable->GetCursor()->GetDictionary(), copy.get(), dlaFail);
  // The table must be free of cursors for the restructure.
  aTable->CloseCursor();
  aTable->SetOwner(nullptr);
  aTable.reset();
  TqvAbstractTaskInfo* task = nullptr;
  TqvErrorCode code = fDatabase->GetServerDatabase()->InternalTableRestructure(name, copy.get(), mapping.get(), task);
  if (code == qvErrNone && task) {
    auto* serverTask = static_cast<TqvServerTaskInfo*>(task);
    serverTask->Execute();
    bool finished = false;
    TqvTaskStatus status;
    serverTask->GetStatus(finished, status);
    code = status.ResultCode;
  }
  if (task)
    task->Free();
  return code == qvErrNone;
}

TqvSqlTableProxy* TqvSqlPSMDictionary::RequireTable(TRoutineKind aKind) const
{
  TqvSqlTableProxy* table = GetTable(aKind);
  if (!table)
    throw EqvInternalSQLException(Texts(aKind).Absent);
  return table;
}

bool TqvSqlPSMDictionary::Locate(TqvSqlTableProxy* aTable, std::u16string_view aName)
{
  AssertNameIndex(aTable);
  aTable->SetRangeEqual(platform::Variant(aName));
  return aTable->First();
}

// ---------------------------------------------------------------------------
// Per-kind operations

namespace {

// Bumped whenever a routine of any dictionary of this process is stored or
// deleted: the absent names every dictionary remembers are then forgotten.
std::atomic<uint64_t> gRoutineGeneration{1};

// Bumps the generation when it goes out of scope, after the write it
// brackets (also when the write fails); the resolver hubs then ask for the
// names stamp again.
struct TRoutinesChanged {
  TRoutinesChanged() = default;
  TRoutinesChanged(const TRoutinesChanged&) = delete;
  TRoutinesChanged& operator=(const TRoutinesChanged&) = delete;
  ~TRoutinesChanged()
  {
    gRoutineGeneration.fetch_add(1, std::memory_order_acq_rel);
    qvSqlFunctionNamesChanged();
  }
};

// Bounds the remembered absent names of one kind.
constexpr size_t kMaxAbsentNames = 256;

}  // namespace

bool TqvSqlPSMDictionary::AbsentKnown(TRoutineKind aKind, std::u16string_view aName)
{
  const uint64_t generation = gRoutineGeneration.load(std::memory_order_acquire);
  const uint64_t rollbacks = qvServerRollbackCount();
  if (generation != fAbsentGeneration || rollbacks != fAbsentRollbacks) {
    for (auto& names : fAbsent)
      names.clear();
    fAbsentGeneration = generation;
    fAbsentRollbacks = rollbacks;
    return false;
  }
  for (const std::u16string& name : fAbsent[static_cast<int>(aKind)])
    if (name == aName)
      return true;
  return false;
}

bool TqvSqlPSMDictionary::GetRoutinesStamp(uint64_t& aStamp)
{
  // Needs no lock: the mode and the tables are set by the constructor
  // alone, and the counters are atomic.
  // Only where RoutineExists remembers its denials itself: both tables are
  // there, so a first routine does not make a table appear unnoticed.
  if (fMode == dmDisabled || !GetTable(TRoutineKind::Function) || !GetTable(TRoutineKind::Procedure))
    return false;
  // Both counters only grow: their sum changes whenever either does.
  aStamp = gRoutineGeneration.load(std::memory_order_acquire) + qvServerRollbackCount();
  return true;
}

bool TqvSqlPSMDictionary::RoutineExists(TRoutineKind aKind, std::u16string_view aName)
{
  AssertLocked();
  TqvSqlTableProxy* table = GetTable(aKind);
  if (fMode == dmDisabled || !table)
    return false;
  if (AbsentKnown(aKind, aName))
    return false;
  if (Locate(table, aName))
    return true;
  std::vector<std::u16string>& absent = fAbsent[static_cast<int>(aKind)];
  if (absent.size() >= kMaxAbsentNames)
    absent.clear();
  absent.emplace_back(aName);
  return false;
}

platform::TStream* TqvSqlPSMDictionary::AddBegin(TRoutineKind aKind, std::u16string_view aName)
{
  CheckEnabled();
  AssertLocked();
  const TKindTexts& texts = Texts(aKind);
  if (platform::Trim(aName).empty())
    throw EqvInternalSQLException(std::u16string(texts.Kind) + u" name cannot be blank");
  if (RoutineExists(aKind, aName))
    throw EqvInternalSQLException(u"Error in " + std::u16string(texts.Kind) + u"AddBegin: " + texts.Kind +
                                      u" already exists: %s",
                                  {aName});
  // A stream whose writing failed before its AddEnd goes here.
  fAdding = std::make_unique<platform::TMemoryStream>();
  fAddingKind = aKind;
  return fAdding.get();
}

void TqvSqlPSMDictionary::AddEnd(TRoutineKind aKind, std::u16string_view aName, std::u16string_view aTarget,
                                 std::u16string_view aDescription, std::u16string_view aSource)
{
  CheckEnabled();
  AssertLocked();
  // AddEnd owns the stream from here on, whatever happens.
  std::unique_ptr<platform::TMemoryStream> stream = std::move(fAdding);
  platform::Assert(stream != nullptr && fAddingKind == aKind);
  TqvSqlTableProxy* table = RequireTable(aKind);
  // Before the record is built: bringing the index up to date moves the
  // table.
  const bool current = ReferencesCurrent(aKind);
  // After the write: the table stays locked for this transaction until it
  // ends, so another session that looks the name up from here on sees it.
  TRoutinesChanged changed;
  // The record and its BLOBs in one transaction: each BLOB written outside
  // one would be committed on its own.
  fDatabase->StartTransactionWith(std::vector<TqvSqlTableProxy*>{table}, false, false);
  try {
    table->InitRecord();
    table->FieldByName(u"Name")->SetValue(platform::Variant(aName));
    if (aKind == TRoutineKind::Trigger)
      table->FieldByName(u"Target")->SetValue(platform::Variant(aTarget));
    table->FieldByName(u"Description")->SetValue(platform::Variant(aDescription));
    table->FieldByName(u"Source")->SetValue(platform::Variant(aSource));
    stream->SetPosition(0);
    std::vector<uint8_t> bytes(size_t(stream->Size()));
    if (!bytes.empty())
      stream->ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    table->FieldByName(u"Code")->SetValue(platform::Variant::FromBytes(std::move(bytes), 1));
    table->InsertRecord(false);
    fDatabase->Commit();
  } catch (...) {
    fDatabase->Rollback();
    throw;
  }
  NoteOwnChange(aKind, current, aName, stream.get());
}

platform::TStream* TqvSqlPSMDictionary::GetBegin(TRoutineKind aKind, std::u16string_view aName)
{
  CheckEnabled();
  AssertLocked();
  TqvSqlTableProxy* table = RequireTable(aKind);
  // Read before the lookup: a write that follows it makes the code read
  // here stale, and the counters then no longer match.
  const uint64_t generation = gRoutineGeneration.load(std::memory_order_acquire);
  const uint64_t rollbacks = qvServerRollbackCount();
  if (generation != fCodesGeneration || rollbacks != fCodesRollbacks) {
    fCodes.clear();
    fCodesGeneration = generation;
    fCodesRollbacks = rollbacks;
  }
  const TReadCode* known = nullptr;
  for (const TReadCode& code : fCodes)
    if (code.Kind == aKind && code.Name == aName)
      known = &code;
  if (!known) {
    if (!Locate(table, aName))
      return nullptr;
    TReadCode read{aKind, std::u16string(aName), {}};
    IqvSqlFieldProxy* code = table->FieldByName(u"Code");
    if (!code->IsNull()) {
      platform::Variant value;
      code->GetValue(value);
      read.Bytes = value.AsBytes();
    }
    // A handful covers the views a batch of statements uses again and again.
    constexpr size_t kReadCodes = 16;
    if (fCodes.size() >= kReadCodes)
      fCodes.erase(fCodes.begin());
    fCodes.push_back(std::move(read));
    known = &fCodes.back();
  }
  const std::vector<uint8_t>& bytes = known->Bytes;
  fReading = std::make_unique<platform::TMemoryStream>();
  if (!bytes.empty())
    fReading->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  fReading->SetPosition(0);
  return fReading.get();
}

platform::TStream* TqvSqlPSMDictionary::GetBeginOrRaise(TRoutineKind aKind, std::u16string_view aName)
{
  platform::TStream* stream = GetBegin(aKind, aName);
  if (!stream)
    throw EqvInternalSQLException(u"Error loading " + std::u16string(Texts(aKind).LowerKind) + u" %s", {aName});
  return stream;
}

TqvSqlNodePtr TqvSqlPSMDictionary::ReadKeptTree(platform::TStream& aStream)
{
  AssertLocked();
  // A handful covers the views a batch of statements reads again and again.
  constexpr size_t kKeptTrees = 8;
  const int64_t start = aStream.Position();
  std::vector<uint8_t> bytes(size_t(std::max<int64_t>(0, aStream.Size() - start)));
  if (!bytes.empty())
    aStream.ReadBuffer(bytes.data(), int32_t(bytes.size()));
  aStream.SetPosition(start);
  // The tree handed out lives for one use mostly (a view is expanded and
  // freed): its nodes come from an arena of their own, so making and
  // freeing them moves a pointer rather than calling the heap. The chunks
  // go with the last of its nodes. The kept copy is made on the heap.
  TqvSqlNodePtr tree;
  {
    TqvSqlArenaPtr arena(TqvSqlNodeArena::Make());
    TqvSqlArenaScope scope(arena.get());
    if (TKeptTree* kept = FindKeptTree(bytes)) {
      const auto at = fKeptTrees.begin() + (kept - fKeptTrees.data());
      std::rotate(at, at + 1, fKeptTrees.end());
      return fKeptTrees.back().Tree->Clone(nullptr);
    }
    TqvSqlPSMReader reader(aStream);
    tree = reader.ReadNode(nullptr);
  }
  aStream.SetPosition(start);
  if (tree) {
    if (fKeptTrees.size() >= kKeptTrees)
      fKeptTrees.erase(fKeptTrees.begin());
    fKeptTrees.push_back({std::move(bytes), tree->Clone(nullptr)});
  }
  return tree;
}

TqvSqlPSMDictionary::TKeptTree* TqvSqlPSMDictionary::FindKeptTree(const std::vector<uint8_t>& aBytes)
{
  for (TKeptTree& kept : fKeptTrees)
    if (kept.Bytes == aBytes)
      return &kept;
  return nullptr;
}

void TqvSqlPSMDictionary::GetEnd(TRoutineKind, std::u16string_view)
{
  fReading.reset();
}

void TqvSqlPSMDictionary::Delete(TRoutineKind aKind, std::u16string_view aName)
{
  CheckEnabled();
  AssertLocked();
  TqvSqlTableProxy* table = RequireTable(aKind);
  // Before the table is positioned: bringing the index up to date moves it.
  const bool current = ReferencesCurrent(aKind);
  if (!Locate(table, aName))
    throw EqvInternalSQLException(Texts(aKind).NotFound, {aName});
  TRoutinesChanged changed;
  if (const TqvErrorCode code = table->DeleteRecord(); code != qvErrNone)
    throw EqvSqlDatabaseProxyException(code);
  NoteOwnChange(aKind, current, aName, nullptr);
}

std::vector<std::u16string> TqvSqlPSMDictionary::GetNames(TRoutineKind aKind)
{
  AssertLocked();
  std::vector<std::u16string> names;
  TqvSqlTableProxy* table = GetTable(aKind);
  if (fMode == dmDisabled || !table)
    return names;
  AssertNameIndex(table);
  table->CancelRange();
  for (bool more = table->First(); more; more = table->Next())
    names.push_back(FieldText(table, u"Name"));
  return names;
}

bool TqvSqlPSMDictionary::GetInfo(TRoutineKind aKind, std::u16string_view aName, std::u16string& aDescription,
                                  std::u16string& aSource, std::u16string* aTarget)
{
  AssertLocked();
  TqvSqlTableProxy* table = GetTable(aKind);
  if (fMode == dmDisabled || !table || !Locate(table, aName))
    return false;
  aDescription = FieldText(table, u"Description");
  aSource = FieldText(table, u"Source");
  if (aTarget && aKind == TRoutineKind::Trigger)
    *aTarget = FieldText(table, u"Target");
  return true;
}

TqvSqlTextSearch::TqvSqlTextSearch(std::u16string_view aPart) : fPart(aPart)
{
  const size_t length = fPart.size();
  for (size_t& step : fSteps)
    step = length;
  for (size_t i = 0; i + 1 < length; ++i)
    fSteps[fPart[i] & 0xFF] = length - 1 - i;
}

bool TqvSqlTextSearch::FoundIn(std::u16string_view aText) const noexcept
{
  const size_t length = fPart.size();
  if (length == 0)
    return true;
  if (length > aText.size())
    return false;
  const char16_t last = fPart.back();
  const char16_t* text = aText.data();
  for (size_t at = 0, end = aText.size() - length; at <= end;) {
    const char16_t under = text[at + length - 1];
    if (under == last && std::char_traits<char16_t>::compare(text + at, fPart.data(), length - 1) == 0)
      return true;
    at += fSteps[under & 0xFF];
  }
  return false;
}

std::vector<std::u16string> TqvSqlPSMDictionary::GetTriggersForTable(std::u16string_view aTableName)
{
  AssertLocked();
  std::vector<std::u16string> names;
  TqvSqlTableProxy* table = GetTable(TRoutineKind::Trigger);
  if (fMode == dmDisabled || !table)
    return names;
  // "ixName" is the active index again afterwards, also after a failure.
  auto backToName = [table] {
    table->CancelRange();
    table->SetActiveIndex(kNameIndex);
    platform::Assert(platform::SameText(table->GetActiveIndexName(), kNameIndex));
  };
  try {
    table->SetActiveIndex(kTargetIndex);
    if (OnTriggerIndexSwitched)
      OnTriggerIndexSwitched();
    table->SetRangeEqual(platform::Variant(aTableName));
    for (bool more = table->First(); more; more = table->Next())
      names.push_back(FieldText(table, u"Name"));
  } catch (...) {
    backToName();
    throw;
  }
  backToName();
  return names;
}

namespace {

// Beyond this many routines changed here since the index was read, a
// rollback has the index read again rather than the changed ones.
constexpr size_t kMaxChangedReferences = 64;

std::vector<uint8_t> StreamBytes(platform::TMemoryStream& aStream)
{
  const uint8_t* first = aStream.Memory();
  return std::vector<uint8_t>(first, first + aStream.Size());
}

}  // namespace

void TqvSqlPSMDictionary::ReadReferenceEntry(TRoutineKind aKind, TReferenceIndex& aIndex, const std::u16string& aName)
{
  const std::u16string key = platform::UpperCase(aName);
  TqvSqlTableProxy* table = GetTable(aKind);
  if (!table || !Locate(table, aName)) {
    aIndex.Entries.erase(key);
    return;
  }
  TReferenceEntry entry;
  entry.Name = FieldText(table, u"Name");
  if (IqvSqlFieldProxy* code = table->FieldByName(u"Code"); !code->IsNull()) {
    platform::Variant value;
    code->GetValue(value);
    entry.Bytes = value.AsBytes();
  }
  aIndex.Entries[key] = std::move(entry);
}

TqvSqlPSMDictionary::TReferenceIndex& TqvSqlPSMDictionary::References(TRoutineKind aKind)
{
  TReferenceIndex& index = fReferences[static_cast<int>(aKind)];
  const uint64_t generation = gRoutineGeneration.load(std::memory_order_acquire);
  const uint64_t rollbacks = qvServerRollbackCount();
  if (index.Read && index.Generation == generation && index.Rollbacks == rollbacks)
    return index;
  if (index.Read && index.Generation == generation && index.Changed.size() <= kMaxChangedReferences) {
    index.Rollbacks = rollbacks;
    for (const std::u16string& name : index.Changed)
      ReadReferenceEntry(aKind, index, name);
    return index;
  }
  index.Read = false;
  index.Entries.clear();
  index.Changed.clear();
  index.Generation = generation;
  index.Rollbacks = rollbacks;
  for (const std::u16string& name : GetNames(aKind))
    ReadReferenceEntry(aKind, index, name);
  index.Read = true;
  return index;
}

bool TqvSqlPSMDictionary::ReferencesCurrent(TRoutineKind aKind)
{
  const TReferenceIndex& index = fReferences[static_cast<int>(aKind)];
  if (!index.Read || index.Generation != gRoutineGeneration.load(std::memory_order_acquire))
    return false;
  if (index.Rollbacks != qvServerRollbackCount()) {
    if (index.Changed.size() > kMaxChangedReferences)
      return false;
    References(aKind);  // takes in what the rollback undid
  }
  return true;
}

void TqvSqlPSMDictionary::NoteOwnChange(TRoutineKind aKind, bool aWasCurrent, std::u16string_view aName,
                                        platform::TMemoryStream* aStored)
{
  TReferenceIndex& index = fReferences[static_cast<int>(aKind)];
  if (!aWasCurrent) {
    index.Read = false;
    return;
  }
  // The write's own step of the generation follows when it is done.
  ++index.Generation;
  const std::u16string key = platform::UpperCase(aName);
  index.Changed.insert(key);
  if (!aStored) {
    index.Entries.erase(key);
    return;
  }
  TReferenceEntry entry;
  entry.Name = std::u16string(aName);
  entry.Bytes = StreamBytes(*aStored);
  index.Entries[key] = std::move(entry);
}

TqvSqlRootNode* TqvSqlPSMDictionary::EntryTree(TReferenceEntry& aEntry)
{
  if (!aEntry.Tree && !aEntry.Bytes.empty()) {
    // A view just used was read from these bytes: its copy is what a
    // reader would make, and cheaper.
    TqvSqlNodePtr tree;
    if (TKeptTree* kept = FindKeptTree(aEntry.Bytes)) {
      tree = kept->Tree->Clone(nullptr);
    } else {
      platform::TMemoryStream stream;
      stream.WriteBuffer(aEntry.Bytes.data(), static_cast<int32_t>(aEntry.Bytes.size()));
      stream.SetPosition(0);
      TqvSqlPSMReader reader(stream);
      tree = reader.ReadNode(nullptr);
    }
    if (tree && !dynamic_cast<TqvSqlRootNode*>(tree.get()))
      throw platform::EInvalidCast(u"Invalid class typecast");
    aEntry.Tree = std::move(tree);
    aEntry.Bytes.clear();
  }
  return static_cast<TqvSqlRootNode*>(aEntry.Tree.get());
}

bool TqvSqlPSMDictionary::MayReferTo(TReferenceEntry& aEntry, const TqvSqlTextSearch& aUpperName)
{
  if (!aEntry.TextRead) {
    // The text form of a kept tree read from the same bytes is the entry's:
    // the entry's own tree is then made only if the text holds the name.
    TqvSqlNode* tree = aEntry.Tree.get();
    if (!tree && !aEntry.Bytes.empty())
      if (TKeptTree* kept = FindKeptTree(aEntry.Bytes))
        tree = kept->Tree.get();
    if (!tree)
      tree = EntryTree(aEntry);
    auto* view = dynamic_cast<TqvSqlCREATEVIEW*>(tree);
    if (!view)
      return true;
    // The query alone: the search asks the query, and the view's own name
    // before it would pass the screen for the view being dropped, whose
    // tree would then be made only to find that it does not name itself.
    TqvSqlNode* query = view->GetQuery();
    aEntry.UpperText = query ? platform::UpperCase(query->ToString()) : std::u16string();
    aEntry.TextRead = true;
  }
  return aUpperName.FoundIn(aEntry.UpperText);
}

bool TqvSqlPSMDictionary::FindReferencingTable(TRoutineKind aKind, std::u16string_view aObject,
                                               std::u16string_view aSkip, std::u16string& aReferrer,
                                               std::u16string_view aSkipAlso)
{
  if (fMode == dmDisabled || !GetTable(aKind))
    return false;
  // A stored tree cannot tell f() from a bare f: while a function of that
  // name exists, both call it, and so does every unqualified, unquoted name
  // like it (a function shadows columns and variables of its name).
  const bool function = RoutineExists(TRoutineKind::Function, aObject);
  // A stored view refers to a table or function only by a name its text
  // form writes out: a view whose text does not hold the name (case aside)
  // is passed over without a walk of its tree. Not for a name that a quoted
  // form could write otherwise.
  const std::u16string upperObject = platform::UpperCase(aObject);
  const bool screen = aKind == TRoutineKind::View && !upperObject.empty() &&
                      upperObject.find_first_of(u"\"'[]`") == std::u16string::npos;
  const TqvSqlTextSearch search(upperObject);
  std::vector<const std::u16string*> referrers;
  for (auto& [key, entry] : References(aKind).Entries) {
    if ((!aSkip.empty() && platform::SameText(entry.Name, aSkip)) ||
        (!aSkipAlso.empty() && platform::SameText(entry.Name, aSkipAlso)))
      continue;
    if (screen && !MayReferTo(entry, search))
      continue;
    TqvSqlRootNode* statement = EntryTree(entry);
    // A view's node reports itself alone: its query holds the names.
    auto* view = dynamic_cast<TqvSqlCREATEVIEW*>(statement);
    TqvSqlNode* names = view ? view->GetQuery() : statement;
    if (statement && (statement->ReferencesTable(aObject) ||
                      (function && names && TqvSqlFieldRef::TreeNamesFunction(*names, aObject))))
      referrers.push_back(&entry.Name);
  }
  if (referrers.empty())
    return false;
  // The first referrer in name order is the one named.
  if (referrers.size() > 1)
    for (const std::u16string& name : GetNames(aKind))
      for (const std::u16string* referrer : referrers)
        if (platform::SameText(name, *referrer)) {
          aReferrer = name;
          return true;
        }
  aReferrer = *referrers.front();
  return true;
}

bool TqvSqlPSMDictionary::FindReferencingColumn(TRoutineKind aKind, std::u16string_view aTableName,
                                                std::u16string_view aColumnName, std::u16string& aReferrer)
{
  if (fMode == dmDisabled || !GetTable(aKind))
    return false;
  TReferenceIndex& index = References(aKind);
  for (const std::u16string& name : GetNames(aKind)) {
    auto it = index.Entries.find(platform::UpperCase(name));
    TqvSqlRootNode* statement = it != index.Entries.end() ? EntryTree(it->second) : nullptr;
    if (statement && statement->ReferencesColumn(aTableName, aColumnName)) {
      aReferrer = name;
      return true;
    }
  }
  return false;
}

bool TqvSqlPSMDictionary::FindReferencing(TRoutineKind aKind, std::u16string_view aName, std::u16string& aReferrer,
                                          std::u16string_view aSkip)
{
  // Only the procedure search leaves out the routine named like the object.
  const std::u16string_view named = aKind == TRoutineKind::Procedure ? aName : std::u16string_view();
  return FindReferencingTable(aKind, aName, named, aReferrer, aSkip);
}

bool TqvSqlPSMDictionary::GetTriggerTarget(std::u16string_view aName, std::u16string& aTarget)
{
  std::u16string description, source;
  return GetInfo(TRoutineKind::Trigger, aName, description, source, &aTarget);
}

void qvsqlPSMDictionaryInitialize()
{
  RegisterSqlRoutineDictionaryMaker([](TqvSqlDatabaseProxy* aDatabase, int32_t aMode) {
    return std::make_unique<TqvSqlPSMDictionary>(aDatabase, aMode);
  });
}

}  // namespace quill
