// #FUNCTIONS, #PROCEDURES, #VIEWS, #TRIGGERS, #PROCEDURE_ARGUMENTS,
// #FUNCTION_ARGUMENTS, #ASSEMBLIES and #ASSEMBLYFUNCTIONS: what the
// database's routine dictionary and the function resolvers hold. Every
// dictionary call runs under the dictionary's lock, released also on an
// exception; a routine dropped between First and a column read shows as no
// longer found. The TABLE_NAME restriction does not apply here.
#include "engine/sql/ddl/qvsqlDicTablesInternal.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

using platform::Variant;
using TKind = IqvSqlPSMDictionary::TRoutineKind;

// Casts through uint32_t, so only the low 32 bits survive: 7 stays 7, while -1 would come out as
// 4294967295. The int64_t parameter lets the int32_t row numbers and the size getters share one
// helper.
Variant RoutineWord(int64_t aValue)
{
  return Variant::FromLongWord(static_cast<uint32_t>(aValue));
}

// Holds the dictionary's lock for one call.
class TRoutinesDictionaryLock {
 public:
  // The lock is held from construction until the end of the enclosing scope, so a return or an
  // exception in between still reaches Unlock. Give the object a name: an unnamed temporary would
  // unlock again at the end of its own statement.
  explicit TRoutinesDictionaryLock(TqvSqlPSMDictionary& aDictionary) : fDictionary(aDictionary) { fDictionary.Lock(); }
  ~TRoutinesDictionaryLock() { fDictionary.Unlock(); }
  // Copying is deleted because a second object on the same dictionary would call Unlock once more
  // than Lock was called.
  TRoutinesDictionaryLock(const TRoutinesDictionaryLock&) = delete;
  TRoutinesDictionaryLock& operator=(const TRoutinesDictionaryLock&) = delete;

 private:
  // A reference, not owned: the dictionary has to outlive the lock object.
  TqvSqlPSMDictionary& fDictionary;
};

// Only the out and in-out modes are tested, so a mode with some other value reads as IN.
std::u16string ParamMode(uint8_t aMode)
{
  return aMode == qvParamOut ? u"OUT" : aMode == qvParamInOut ? u"INOUT" : u"IN";
}

// The base of the routine tables: a name list of the dictionary taken by
// First.
class TqvSqlDicTableRoutines : public TqvSqlDicTable {
  QV_CLASS(TqvSqlDicTableRoutines)
 public:
  // The kind is fixed for the life of the table and goes into the name list as well as into each
  // description and source lookup.
  TqvSqlDicTableRoutines(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase, std::u16string_view aName, TKind aKind)
      : TqvSqlDicTable(aOwner, aDatabase, aName), fKind(aKind)
  {
  }

 protected:
  // Can be null for a database without a routine dictionary; TakeNames and Info test for that
  // before they lock.
  TqvSqlPSMDictionary* Dictionary() const { return GetSqlDatabase()->GetRoutineDictionary(); }
  // Copies the names under the lock and then lets it go, so the scan walks a snapshot. A routine
  // created or dropped later changes neither the number of rows nor their indexes.
  void TakeNames()
  {
    // Cleared before the dictionary is looked at, so that without a dictionary the list is empty
    // and the scan has no rows, rather than those of the previous scan.
    fNames.clear();
    if (TqvSqlPSMDictionary* dictionary = Dictionary()) {
      TRoutinesDictionaryLock lock(*dictionary);
      fNames = dictionary->GetNames(fKind);
    }
  }
  // Description, source (and target) of the current name; false when the
  // routine is no longer found.
  bool Info(std::u16string& aDescription, std::u16string& aSource, std::u16string* aTarget = nullptr)
  {
    // Each call looks the routine up again by its name in the snapshot. That is why the result can
    // be false for a row that exists, and why callers must have a substitute value ready.
    TqvSqlPSMDictionary* dictionary = Dictionary();
    if (!dictionary)
      return false;
    // Taken only after the null test, as the lock binds a reference to the dictionary. It covers
    // the whole lookup, including the filling of the output strings.
    TRoutinesDictionaryLock lock(*dictionary);
    return dictionary->GetInfo(fKind, fNames[size_t(fCurrentItem)], aDescription, aSource, aTarget);
  }
  // The current routine resolved through the dictionary's resolver hub (a
  // new tree owned by the caller).
  TqvSqlNodePtr Resolve(int32_t aPosition)
  {
    // Not tested for null: a valid position into fNames exists only if TakeNames found a
    // dictionary. Do not call this with a position outside the list.
    TqvSqlPSMDictionary* dictionary = Dictionary();
    TRoutinesDictionaryLock lock(*dictionary);
    // The raw pointer from the resolver goes straight into the owning pointer, while the lock is
    // still held.
    return TqvSqlNodePtr(dictionary->GetResolverHub()->FindRoutine(GetSqlDatabase(), fNames[size_t(aPosition)], false));
  }

  // Selects the dictionary section that GetNames and GetInfo read; it must match the routine class
  // that a derived table expects.
  TKind fKind;
  // The snapshot of names. fCurrentItem indexes it, and the position is also what the index column
  // shows.
  std::vector<std::u16string> fNames;
};
QV_IMPLEMENT_CLASS(TqvSqlDicTableRoutines, TqvSqlDicTable)

// ---------------------------------------------------------------------------
// #FUNCTIONS, #PROCEDURES, #VIEWS

class TqvSqlDicTableRoutineList : public TqvSqlDicTableRoutines {
  // Shared by the function, procedure and view tables, which differ in table name, kind, column
  // prefix and whether there is a schema column. Rows are the entries of fNames, one each.
  QV_CLASS(TqvSqlDicTableRoutineList)
 public:
  using TqvSqlDicTableRoutines::TqvSqlDicTableRoutines;
  void Build(std::u16string_view aPrefix, bool aSchema);
  void RowValue(int32_t aSelector, Variant& aValue);

 protected:
  bool FirstRow() override
  {
    // The position is set before the names are taken, so a restarted scan begins at entry 0 of a
    // fresh list.
    fCurrentItem = 0;
    TakeNames();
    return !fNames.empty();
  }
  // Steps first and then compares: with three names, the calls after FirstRow reach 1 and 2 and
  // return true, and the next reaches 3 and returns false. The cast keeps the comparison signed.
  bool NextRow() override { return ++fCurrentItem < static_cast<int32_t>(fNames.size()); }
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldRoutine, TqvSqlDicTableRoutineList)
QV_IMPLEMENT_CLASS(TqvSqlDicTableRoutineList, TqvSqlDicTableRoutines)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldRoutine, TqvSqlDicField)

class TqvSqlDicTableFunctions : public TqvSqlDicTableRoutineList {
  QV_CLASS(TqvSqlDicTableFunctions)
 public:
  TqvSqlDicTableFunctions(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
      : TqvSqlDicTableRoutineList(aOwner, aDatabase, u"#FUNCTIONS", TKind::Function)
  {
  }
  // This Build without parameters hides the inherited one with two, so the call has to be
  // qualified with the base class. The second argument leaves out the schema column.
  void Build() { TqvSqlDicTableRoutineList::Build(u"FUNCTION", false); }
};
QV_IMPLEMENT_CLASS(TqvSqlDicTableFunctions, TqvSqlDicTableRoutineList)

class TqvSqlDicTableProcedures : public TqvSqlDicTableRoutineList {
  QV_CLASS(TqvSqlDicTableProcedures)
 public:
  TqvSqlDicTableProcedures(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
      : TqvSqlDicTableRoutineList(aOwner, aDatabase, u"#PROCEDURES", TKind::Procedure)
  {
  }
  void Build() { TqvSqlDicTableRoutineList::Build(u"PROCEDURE", false); }
};
QV_IMPLEMENT_CLASS(TqvSqlDicTableProcedures, TqvSqlDicTableRoutineList)

class TqvSqlDicTableViews : public TqvSqlDicTableRoutineList {
  QV_CLASS(TqvSqlDicTableViews)
 public:
  TqvSqlDicTableViews(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
      : TqvSqlDicTableRoutineList(aOwner, aDatabase, u"#VIEWS", TKind::View)
  {
  }
  // Views pass true and so get a fifth column, TABLE_SCHEMA, which functions and procedures do not
  // have.
  void Build() { TqvSqlDicTableRoutineList::Build(u"VIEW", true); }
};
QV_IMPLEMENT_CLASS(TqvSqlDicTableViews, TqvSqlDicTableRoutineList)

void TqvSqlDicTableRoutineList::Build(std::u16string_view aPrefix, bool aSchema)
{
  // A string copy is needed because a string_view cannot be joined to a literal with +. The prefix
  // FUNCTION gives FUNCTION_INDEX, FUNCTION_NAME and so on.
  const std::u16string prefix(aPrefix);
  // The last argument of each AddColumn is the selector that RowValue switches on. The two lists
  // have to be changed together, or a column shows the value of another.
  AddColumn<TqvSqlDicFieldRoutine>(prefix + u"_INDEX", qvtWord32, 4, 0);
  AddColumn<TqvSqlDicFieldRoutine>(prefix + u"_NAME", qvtWideString, 128, 1);
  AddColumn<TqvSqlDicFieldRoutine>(prefix + u"_DESCRIPTION", qvtWideString, 128, 2);
  AddColumn<TqvSqlDicFieldRoutine>(prefix + u"_SOURCE", qvtBlobWideMemo, 0, 3);
  // Selector 4 has no case of its own in RowValue; it is the one that lands in the default branch.
  if (aSchema)
    AddColumn<TqvSqlDicFieldRoutine>(u"TABLE_SCHEMA", qvtWideString, 128, 4);
}

void TqvSqlDicTableRoutineList::RowValue(int32_t aSelector, Variant& aValue)
{
  // Info fills both strings in one call, so the description column also fetches the source, and
  // the other way round. Nothing is kept between columns, so each of the two does its own lookup.
  std::u16string description;
  std::u16string source;
  switch (aSelector) {
    case 0:
      aValue = RoutineWord(fCurrentItem);
      break;
    case 1:
      aValue = qvDicCut(fNames[size_t(fCurrentItem)]);
      break;
    case 2:
      // A routine that is gone gives an empty string here, but NULL in the source column below.
      // Name and index still have values, as they come from the snapshot.
      aValue = Info(description, source) ? qvDicCut(description) : std::u16string();
      break;
    case 3:
      if (Info(description, source))
        aValue = source;
      else
        aValue = Variant::Null();
      break;
    default:
      aValue = AliasName();
      break;
  }
}

// ---------------------------------------------------------------------------
// #TRIGGERS

class TqvSqlDicTableTriggers : public TqvSqlDicTableRoutines {
  // Combines two sources: name, target, description and source come from the name list and Info,
  // while condition, column list, timing, events and aliases are read from the trigger's statement
  // tree, loaded once per row.
  QV_CLASS(TqvSqlDicTableTriggers)
 public:
  TqvSqlDicTableTriggers(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
      : TqvSqlDicTableRoutines(aOwner, aDatabase, u"#TRIGGERS", TKind::Trigger)
  {
  }
  void Build();
  void RowValue(int32_t aSelector, Variant& aValue);

 protected:
  bool FirstRow() override
  {
    // The tree of an earlier scan is dropped before the names are taken again, so an empty list
    // leaves no old tree behind.
    fCurrentItem = 0;
    fTree.reset();
    TakeNames();
    if (fNames.empty())
      return false;
    // Loaded before the row is reported, because RowValue uses fTree without a null test. The rule
    // is that fTree is set whenever there is a current row.
    LoadTree();
    return true;
  }
  bool NextRow() override
  {
    // The old tree is released before the step, so after the last trigger, or when loading throws,
    // fTree is empty and does not describe another trigger.
    fTree.reset();
    if (++fCurrentItem >= static_cast<int32_t>(fNames.size()))
      return false;
    LoadTree();
    return true;
  }

 private:
  // Reads the stored form of the current trigger and rebuilds its tree. Unlike Info, it reports
  // trouble by an exception, so a trigger that cannot be opened ends the scan step instead of
  // giving a row with blanks.
  void LoadTree()
  {
    TqvSqlPSMDictionary* dictionary = Dictionary();
    // Declared first so that it is destroyed last: the reader, the release guard and the stream
    // access all finish while the dictionary is still locked.
    TRoutinesDictionaryLock lock(*dictionary);
    platform::TStream* stream = dictionary->GetBeginOrRaise(TKind::Trigger, fNames[size_t(fCurrentItem)]);
    // Pairs GetBeginOrRaise with GetEnd. It is set up only after the begin call has succeeded, so
    // a begin that raises is not followed by an end, while a failure during reading is.
    struct TRelease {
      TqvSqlPSMDictionary* Dictionary;
      ~TRelease() { Dictionary->GetEnd(TKind::Trigger, u""); }
    } release{dictionary};
    TqvSqlPSMReader reader(*stream);
    TqvSqlNodePtr node = reader.ReadNode(nullptr);
    // Checked before the static_cast below, which does no check itself. If this throws, node still
    // owns the tree and frees it.
    if (!platform::As<TqvSqlCREATETRIGGER>(node.get()))
      throw platform::EInvalidCast(u"Invalid class typecast");
    // Ownership moves from the general node pointer to the typed one; release must come from node,
    // or the tree would be freed twice.
    fTree.reset(static_cast<TqvSqlCREATETRIGGER*>(node.release()));
  }

  // The statement tree of the current row, owned here and replaced at each step.
  TqvSqlOwned<TqvSqlCREATETRIGGER> fTree;
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldTrigger, TqvSqlDicTableTriggers)
QV_IMPLEMENT_CLASS(TqvSqlDicTableTriggers, TqvSqlDicTableRoutines)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldTrigger, TqvSqlDicField)

void TqvSqlDicTableTriggers::Build()
{
  // The numbers 0 to 12 are the selectors of RowValue below. Selectors 6 to 11 need the loaded
  // tree; the others do without it.
  AddColumn<TqvSqlDicFieldTrigger>(u"TRIGGER_INDEX", qvtWord32, 4, 0);
  AddColumn<TqvSqlDicFieldTrigger>(u"TRIGGER_NAME", qvtWideString, 128, 1);
  AddColumn<TqvSqlDicFieldTrigger>(u"TRIGGER_TARGET", qvtWideString, 128, 2);
  AddColumn<TqvSqlDicFieldTrigger>(u"TRIGGER_DESCRIPTION", qvtWideString, 128, 3);
  AddColumn<TqvSqlDicFieldTrigger>(u"TRIGGER_DATABASEALIAS", qvtWideString, 128, 4);
  AddColumn<TqvSqlDicFieldTrigger>(u"TRIGGER_SOURCE", qvtBlobWideMemo, 0, 5);
  AddColumn<TqvSqlDicFieldTrigger>(u"TRIGGER_CONDITION", qvtWideString, 0, 6);
  AddColumn<TqvSqlDicFieldTrigger>(u"TRIGGER_FOR_UPDATE_OF_COLUMN_LIST", qvtWideString, 0, 7);
  AddColumn<TqvSqlDicFieldTrigger>(u"TRIGGER_TIMING", qvtWideString, 128, 8);
  AddColumn<TqvSqlDicFieldTrigger>(u"TRIGGER_EVENTS", qvtWideString, 128, 9);
  AddColumn<TqvSqlDicFieldTrigger>(u"TRIGGER_NEW_REF", qvtWideString, 128, 10);
  AddColumn<TqvSqlDicFieldTrigger>(u"TRIGGER_OLD_REF", qvtWideString, 128, 11);
  AddColumn<TqvSqlDicFieldTrigger>(u"TRIGGER_FOR_EACH", qvtWideString, 128, 12);
}

void TqvSqlDicTableTriggers::RowValue(int32_t aSelector, Variant& aValue)
{
  std::u16string description;
  std::u16string source;
  std::u16string target;
  // NULL is set in advance, so the cases that assign only under a condition (source, WHEN
  // condition, update columns) leave NULL when there is nothing to show.
  aValue = Variant::Null();
  switch (aSelector) {
    case 0:
      aValue = RoutineWord(fCurrentItem);
      break;
    case 1:
      aValue = qvDicCut(fNames[size_t(fCurrentItem)]);
      break;
    case 2:
      // Target and description become an empty string when the trigger is no longer found, while
      // the source column stays NULL.
      aValue = Info(description, source, &target) ? qvDicCut(target) : std::u16string();
      break;
    case 3:
      aValue = Info(description, source, &target) ? qvDicCut(description) : std::u16string();
      break;
    case 4:
      aValue = AliasName();
      break;
    case 5:
      if (Info(description, source, &target))
        aValue = source;
      break;
    case 6:
      // A trigger without a WHEN clause keeps the NULL. Otherwise the condition is written back to
      // text from the tree, and Trim removes the blanks around it.
      if (fTree->GetWhenCondition())
        aValue = platform::Trim(fTree->GetWhenCondition()->ToString());
      break;
    case 7:
      if (fTree->GetUpdateColumns())
        aValue = platform::Trim(fTree->GetUpdateColumns()->ToString());
      break;
    case 8:
      // Only the before timing is tested; whatever else the tree holds reads as AFTER.
      aValue = fTree->GetTiming() == qvTriggerBefore ? u"BEFORE" : u"AFTER";
      break;
    case 9: {
      // The events are bit flags, so several can apply. Each word brings its own trailing blank:
      // insert plus delete gives "INSERT DELETE " with the blank at the end, and the order is
      // fixed whatever the order in the statement.
      std::u16string events;
      if (fTree->GetEvents() & qvTriggerInsert)
        events += u"INSERT ";
      if (fTree->GetEvents() & qvTriggerUpdate)
        events += u"UPDATE ";
      if (fTree->GetEvents() & qvTriggerDelete)
        events += u"DELETE ";
      aValue = events;
      break;
    }
    case 10:
      aValue = fTree->GetNewAlias();
      break;
    case 11:
      aValue = fTree->GetOldAlias();
      break;
    default:
      // A constant that does not look at the tree; this is selector 12, TRIGGER_FOR_EACH.
      aValue = u"ROW";
      break;
  }
}

// ---------------------------------------------------------------------------
// #PROCEDURE_ARGUMENTS, #FUNCTION_ARGUMENTS

// One row per argument of each routine of the kind; a function has a
// result row (argument -1) before its arguments, a procedure without
// parameters has no row.
class TqvSqlDicTableRoutineArgs : public TqvSqlDicTableRoutines {
  QV_CLASS(TqvSqlDicTableRoutineArgs)
 public:
  // aFirstArgument is the argument number at which each routine starts: 0 for procedures, -1 for
  // functions. That one number decides whether there is a result row.
  TqvSqlDicTableRoutineArgs(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase, std::u16string_view aName,
                            TKind aKind, int32_t aFirstArgument)
      : TqvSqlDicTableRoutines(aOwner, aDatabase, aName, aKind), fFirstArgument(aFirstArgument)
  {
  }
  void Build(std::u16string_view aPrefix);
  void RowValue(int32_t aSelector, Variant& aValue);

 protected:
  bool FirstRow() override
  {
    TakeNames();
    // One before the first entry, because NextRoutine steps before it looks.
    fCurrentItem = -1;
    return NextRoutine();
  }
  // Arguments of the current routine come first, and NextRoutine runs only when they are used up.
  // A function with two arguments gives -1, 0 and 1; then 2 < 2 is false and the next routine is
  // tried.
  bool NextRow() override { return ++fArgument < ArgumentCount() || NextRoutine(); }

  // The routine class of the kind (a typecast failure otherwise), its
  // arguments, and the result row's type, units and decimals (selectors 4,
  // 6 and 7).
  virtual bool IsRoutineOfKind(TqvSqlNode* aRoutine) const = 0;
  // This and Argument read fRoutine, so they may be called only after NextRoutine has stored a
  // routine of the right class.
  virtual int32_t ArgumentCount() const = 0;
  virtual TqvSqlParmDef* Argument(int32_t aIndex) const = 0;
  // Does nothing by default, which leaves the NULL that RowValue has set. Procedures never reach
  // it, as their arguments start at 0.
  virtual void ResultValue(int32_t /*aSelector*/, Variant& /*aValue*/) const {}

  // The resolved tree of the current routine, owned here. It stays for all rows of that routine,
  // so the routine is resolved once and not once per argument.
  TqvSqlNodePtr fRoutine;

 private:
  // The next routine that has a row, at its first one.
  bool NextRoutine()
  {
    fRoutine.reset();
    // Passes over routines without a row: with procedures of 0 and 2 parameters, the first fails 0
    // < 0 and the second stops the loop at its argument 0.
    while (++fCurrentItem < static_cast<int32_t>(fNames.size())) {
      TqvSqlNodePtr routine = Resolve(fCurrentItem);
      // The derived classes use static_cast on fRoutine, so the class has to be proved before the
      // tree is stored there. On a mismatch the local pointer frees the tree.
      if (!IsRoutineOfKind(routine.get()))
        throw platform::EInvalidCast(u"Invalid class typecast");
      fRoutine = std::move(routine);
      fArgument = fFirstArgument;
      // Needs signed numbers: a function without arguments starts at -1, and -1 < 0 is true, so
      // its result row still appears.
      if (fArgument < ArgumentCount())
        return true;
    }
    fRoutine.reset();
    return false;
  }

  int32_t fFirstArgument;
  // The argument shown by the current row; -1 stands for the result row of a function.
  int32_t fArgument = 0;
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldRoutineArg, TqvSqlDicTableRoutineArgs)
QV_IMPLEMENT_CLASS(TqvSqlDicTableRoutineArgs, TqvSqlDicTableRoutines)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldRoutineArg, TqvSqlDicField)

void TqvSqlDicTableRoutineArgs::Build(std::u16string_view aPrefix)
{
  const std::u16string prefix(aPrefix);
  AddColumn<TqvSqlDicFieldRoutineArg>(prefix + u"_INDEX", qvtWord32, 4, 0);
  AddColumn<TqvSqlDicFieldRoutineArg>(prefix + u"_NAME", qvtWideString, 128, 1);
  AddColumn<TqvSqlDicFieldRoutineArg>(prefix + u"_ARGUMENT_INDEX", qvtWord32, 4, 2);
  AddColumn<TqvSqlDicFieldRoutineArg>(prefix + u"_ARGUMENT_NAME", qvtWideString, 128, 3);
  AddColumn<TqvSqlDicFieldRoutineArg>(prefix + u"_ARGUMENT_TYPE", qvtWideString, 128, 4);
  AddColumn<TqvSqlDicFieldRoutineArg>(prefix + u"_ARGUMENT_KIND", qvtWideString, 128, 5);
  AddColumn<TqvSqlDicFieldRoutineArg>(prefix + u"_ARGUMENT_UNITS", qvtWord32, 4, 6);
  AddColumn<TqvSqlDicFieldRoutineArg>(prefix + u"_ARGUMENT_DECIMALS", qvtWord32, 4, 7);
}

void TqvSqlDicTableRoutineArgs::RowValue(int32_t aSelector, Variant& aValue)
{
  aValue = Variant::Null();
  switch (aSelector) {
    // Routine index and name are the same for result and argument rows, so they are settled before
    // the two kinds part.
    case 0:
      aValue = RoutineWord(fCurrentItem);
      return;
    case 1:
      aValue = qvDicCut(fNames[size_t(fCurrentItem)]);
      return;
    default:
      break;
  }
  // Must come before Argument is called, since -1 is not a valid parameter index. On a result row
  // the argument index and argument name stay NULL.
  if (fArgument < 0) {
    if (aSelector == 5)
      aValue = std::u16string(u"RESULT");
    else
      ResultValue(aSelector, aValue);
    return;
  }
  TqvSqlParmDef* param = Argument(fArgument);
  switch (aSelector) {
    case 2:
      aValue = RoutineWord(fArgument);
      break;
    case 3:
      aValue = param->GetName();
      break;
    case 4:
      aValue = qvDicSqlTypeName(param->GetDataType(), param->GetDecimals());
      break;
    case 5:
      aValue = ParamMode(param->GetMode());
      break;
    case 6:
      aValue = RoutineWord(param->GetSize());
      break;
    // Selector 7, the decimals; 0 and 1 have returned already.
    default:
      aValue = RoutineWord(param->GetDecimals());
      break;
  }
}

class TqvSqlDicTableProcedureArgs : public TqvSqlDicTableRoutineArgs {
  QV_CLASS(TqvSqlDicTableProcedureArgs)
 public:
  TqvSqlDicTableProcedureArgs(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
      : TqvSqlDicTableRoutineArgs(aOwner, aDatabase, u"#PROCEDURE_ARGUMENTS", TKind::Procedure, 0)
  {
  }
  void Build() { TqvSqlDicTableRoutineArgs::Build(u"PROCEDURE"); }

 protected:
  // The pointer from As turns into true when the node has this class. NextRoutine relies on the
  // answer for the cast in Procedure.
  bool IsRoutineOfKind(TqvSqlNode* aRoutine) const override { return platform::As<TqvSqlCREATEPROC>(aRoutine); }
  int32_t ArgumentCount() const override { return Procedure()->GetParamCount(); }
  TqvSqlParmDef* Argument(int32_t aIndex) const override { return Procedure()->GetParam(aIndex); }

 private:
  TqvSqlCREATEPROC* Procedure() const { return static_cast<TqvSqlCREATEPROC*>(fRoutine.get()); }
};
QV_IMPLEMENT_CLASS(TqvSqlDicTableProcedureArgs, TqvSqlDicTableRoutineArgs)

class TqvSqlDicTableFunctionArgs : public TqvSqlDicTableRoutineArgs {
  QV_CLASS(TqvSqlDicTableFunctionArgs)
 public:
  // The -1 gives each function a result row ahead of its arguments.
  TqvSqlDicTableFunctionArgs(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
      : TqvSqlDicTableRoutineArgs(aOwner, aDatabase, u"#FUNCTION_ARGUMENTS", TKind::Function, -1)
  {
  }
  void Build() { TqvSqlDicTableRoutineArgs::Build(u"FUNCTION"); }

 protected:
  bool IsRoutineOfKind(TqvSqlNode* aRoutine) const override { return platform::As<TqvSqlCREATEFUNC>(aRoutine); }
  int32_t ArgumentCount() const override { return Function()->GetArgumentCount(); }
  TqvSqlParmDef* Argument(int32_t aIndex) const override { return Function()->GetParam(aIndex); }
  void ResultValue(int32_t aSelector, Variant& aValue) const override;

 private:
  // An unchecked cast, valid because NextRoutine stores only trees that have passed
  // IsRoutineOfKind.
  TqvSqlCREATEFUNC* Function() const { return static_cast<TqvSqlCREATEFUNC*>(fRoutine.get()); }
};
QV_IMPLEMENT_CLASS(TqvSqlDicTableFunctionArgs, TqvSqlDicTableRoutineArgs)

void TqvSqlDicTableFunctionArgs::ResultValue(int32_t aSelector, Variant& aValue) const
{
  TqvSqlCREATEFUNC* function = Function();
  switch (aSelector) {
    case 4:
      // Asked first, so a function that returns a table shows <TABLE> whatever its result type
      // source says.
      if (function->ReturnsTable()) {
        aValue = u"<TABLE>";
        break;
      }
      // Only a declared type has a name of its own to show. A result that follows an argument is
      // described in words, as its type depends on the call.
      switch (function->GetResultTypeSource()) {
        case qvResultTypeDeclared:
          aValue = qvDicSqlTypeName(function->GetResultDataType(), function->GetResultDecimals());
          break;
        case qvResultTypeFirstArg:
          aValue = u"<as first argument>";
          break;
        case qvResultTypeSecondArg:
          aValue = u"<as second argument>";
          break;
        case qvResultTypeTable:
          aValue = u"<TABLE>";
          break;
        default:
          aValue = u"<Unknown>";
          break;
      }
      break;
    case 6:
      // Size and decimals are taken as the function holds them, without looking at the type
      // source, so they have a value also where the type column shows a text in angle brackets.
      aValue = RoutineWord(function->GetResultSize());
      break;
    case 7:
      aValue = RoutineWord(function->GetResultDecimals());
      break;
    // Selectors 2 and 3 end here and keep NULL: the result has neither an argument number nor a
    // name.
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// #ASSEMBLIES, #ASSEMBLYFUNCTIONS

class TqvSqlDicTableAssemblies : public TqvSqlDicTable {
  QV_CLASS(TqvSqlDicTableAssemblies)
 public:
  TqvSqlDicTableAssemblies(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
      : TqvSqlDicTable(aOwner, aDatabase, u"#ASSEMBLIES")
  {
  }
  void Build();
  void RowValue(int32_t aSelector, Variant& aValue);

 protected:
  bool FirstRow() override
  {
    // The list is rebuilt at each start of a scan, and cleared before the dictionary test so that
    // a database without a dictionary gives no rows.
    fStorages.clear();
    fCurrentItem = 0;
    TqvSqlPSMDictionary* dictionary = GetSqlDatabase()->GetRoutineDictionary();
    if (!dictionary)
      return false;
    TqvBaseResolverHub* hub = dictionary->GetResolverHub();
    hub->EnumResolvers([&](TqvBaseSqlFunctionResolver* aResolver) {
      // The hub lists resolvers of several kinds; only those that are function storages make a
      // row.
      auto* storage = dynamic_cast<TqvBaseFunctionStorage*>(aResolver);
      if (!storage)
        return;
      const std::u16string name = storage->GetName();
      // Storages are listed once per name, compared without regard to case: after "Lib", a
      // resolver named "LIB" is passed over and the first one supplies the row. The search is
      // linear in the storages found so far.
      for (const auto& [known, object] : fStorages)
        if (platform::SameText(known, name))
          return;
      fStorages.emplace_back(name, storage);
    });
    return !fStorages.empty();
  }
  bool NextRow() override { return ++fCurrentItem < static_cast<int32_t>(fStorages.size()); }

 private:
  // Name and storage in the order the hub listed them. The pointers are borrowed from the hub and
  // are not freed here.
  std::vector<std::pair<std::u16string, TqvBaseFunctionStorage*>> fStorages;
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldAssembly, TqvSqlDicTableAssemblies)
QV_IMPLEMENT_CLASS(TqvSqlDicTableAssemblies, TqvSqlDicTable)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldAssembly, TqvSqlDicField)

void TqvSqlDicTableAssemblies::Build()
{
  AddColumn<TqvSqlDicFieldAssembly>(u"METATABLE_INDEX", qvtWord32, 4, 0);
  AddColumn<TqvSqlDicFieldAssembly>(u"ASSEMBLY_NAME", qvtWideString, 128, 1);
  AddColumn<TqvSqlDicFieldAssembly>(u"ASSEMBLY_TYPE", qvtWideString, 32, 2);
  AddColumn<TqvSqlDicFieldAssembly>(u"ASSEMBLY_LOCATION", qvtWideString, 1024, 3);
  AddColumn<TqvSqlDicFieldAssembly>(u"ASSEMBLY_UNLOADABLE", qvtBoolean, 0, 4);
}

void TqvSqlDicTableAssemblies::RowValue(int32_t aSelector, Variant& aValue)
{
  const auto& [name, storage] = fStorages[size_t(fCurrentItem)];
  switch (aSelector) {
    case 0:
      aValue = RoutineWord(fCurrentItem);
      break;
    case 1:
      aValue = qvDicCut(name);
      break;
    case 2: {
      std::u16string kind;
      storage->GetKindName(kind);
      aValue = kind;
      break;
    }
    case 3:
      aValue = storage->GetLocation();
      break;
    // Selector 4, ASSEMBLY_UNLOADABLE.
    default:
      aValue = storage->GetUnloadable();
      break;
  }
}

class TqvSqlDicTableAssemblyFunctions : public TqvSqlDicTable {
  // A flat list of the functions of all function storages, built in full by FirstRow; the index
  // column therefore counts through the whole table and does not restart at each storage.
  QV_CLASS(TqvSqlDicTableAssemblyFunctions)
 public:
  TqvSqlDicTableAssemblyFunctions(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
      : TqvSqlDicTable(aOwner, aDatabase, u"#ASSEMBLYFUNCTIONS")
  {
  }
  void Build();
  void RowValue(int32_t aSelector, Variant& aValue);

 protected:
  bool FirstRow() override
  {
    fFunctions.clear();
    fCurrentItem = 0;
    TqvSqlPSMDictionary* dictionary = GetSqlDatabase()->GetRoutineDictionary();
    if (!dictionary)
      return false;
    dictionary->GetResolverHub()->EnumResolvers([&](TqvBaseSqlFunctionResolver* aResolver) {
      auto* storage = dynamic_cast<TqvBaseFunctionStorage*>(aResolver);
      if (!storage)
        return;
      const std::u16string name = storage->GetName();
      // Unlike in the assembly table, storages of the same name are not merged, so two of them
      // both contribute their functions. A storage without functions adds nothing. The name is
      // copied into each entry.
      storage->EnumFunctions([&](TqvBaseSqlFunction* aFunction) { fFunctions.push_back({name, aFunction}); });
    });
    return !fFunctions.empty();
  }
  bool NextRow() override { return ++fCurrentItem < static_cast<int32_t>(fFunctions.size()); }

 private:
  struct TEntry {
    std::u16string Storage;
    // Borrowed from its storage; the entry does not own it.
    TqvBaseSqlFunction* Function;
  };
  std::vector<TEntry> fFunctions;
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldAssemblyFunctions, TqvSqlDicTableAssemblyFunctions)
QV_IMPLEMENT_CLASS(TqvSqlDicTableAssemblyFunctions, TqvSqlDicTable)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldAssemblyFunctions, TqvSqlDicField)

void TqvSqlDicTableAssemblyFunctions::Build()
{
  AddColumn<TqvSqlDicFieldAssemblyFunctions>(u"METATABLE_INDEX", qvtWord32, 4, 0);
  AddColumn<TqvSqlDicFieldAssemblyFunctions>(u"ASSEMBLY_NAME", qvtWideString, 128, 1);
  AddColumn<TqvSqlDicFieldAssemblyFunctions>(u"ASSEMBLY_FUNCTION_NAME", qvtWideString, 128, 2);
  AddColumn<TqvSqlDicFieldAssemblyFunctions>(u"ASSEMBLY_FUNCTION_ENABLED", qvtBoolean, 0, 3);
}

void TqvSqlDicTableAssemblyFunctions::RowValue(int32_t aSelector, Variant& aValue)
{
  const TEntry& entry = fFunctions[size_t(fCurrentItem)];
  switch (aSelector) {
    case 0:
      aValue = RoutineWord(fCurrentItem);
      break;
    case 1:
      aValue = qvDicCut(entry.Storage);
      break;
    case 2:
      aValue = qvDicCut(entry.Function->GetFunctionName());
      break;
    default:
      aValue = entry.Function->GetEnabled();
      break;
  }
}

}  // namespace

// The table classes are in an unnamed namespace, so other files can obtain one only through a
// function like this, as a base class pointer that the caller owns.
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableFunctions(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
{
  return qvMakeSqlDicTable<TqvSqlDicTableFunctions>(aOwner, aDatabase);
}

std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableProcedures(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
{
  return qvMakeSqlDicTable<TqvSqlDicTableProcedures>(aOwner, aDatabase);
}

std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableProcedureArgs(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
{
  return qvMakeSqlDicTable<TqvSqlDicTableProcedureArgs>(aOwner, aDatabase);
}

std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableTriggers(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
{
  return qvMakeSqlDicTable<TqvSqlDicTableTriggers>(aOwner, aDatabase);
}

std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableViews(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
{
  return qvMakeSqlDicTable<TqvSqlDicTableViews>(aOwner, aDatabase);
}

std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableFunctionArgs(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
{
  return qvMakeSqlDicTable<TqvSqlDicTableFunctionArgs>(aOwner, aDatabase);
}

std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableAssemblies(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
{
  return qvMakeSqlDicTable<TqvSqlDicTableAssemblies>(aOwner, aDatabase);
}

std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableAssemblyFunctions(TqvSqlNode* aOwner,
                                                                     TqvSqlDatabaseProxy* aDatabase)
{
  return qvMakeSqlDicTable<TqvSqlDicTableAssemblyFunctions>(aOwner, aDatabase);
}

}  // namespace quill
