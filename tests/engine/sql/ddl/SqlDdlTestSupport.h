// The fixture of the table, index and column statements: SQL text parsed by
// the real front end and run as one batch on the real database proxy of a
// memory folder, beside the task-shaped tables of SqlTaskTableSupport.h.
// Stored routines and views that the reference checks must find are
// TRefersTo trees stored in the database's routine dictionary: they refer
// to the tables and "table.column" names they list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/sql/contracts/qvsqlFrontEndContract.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/front/CocoaBaseW.h"
#include "tests/engine/sql/ddl/SqlTaskTableSupport.h"

namespace quill::test {

// A stored routine or view that refers to tables and columns.
//
// Stored form: Int32 count, that many AnsiStrings ("table" or
// "table.column").
class TRefersTo : public TqvSqlRootNode {
  QV_SQL_NODE(TRefersTo)

 public:
  explicit TRefersTo(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

  std::vector<std::u16string> Names;

  void Assign(const TqvSqlNode& aSource) override { Names = AssignSource<TRefersTo>(aSource).Names; }
  bool IsEqual(const TqvSqlNode& aOther) const override
  {
    const auto* other = EqualCandidate<TRefersTo>(aOther);
    return other && other->Names == Names;
  }
  void LoadFromPSM(TqvSqlPSMReader& aReader) override
  {
    Names.clear();
    const int32_t count = aReader.ReadCount(4);
    for (int32_t i = 0; i < count; ++i)
      Names.push_back(aReader.ReadAnsiString());
  }
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override
  {
    aWriter.WriteInt32(static_cast<int32_t>(Names.size()));
    for (const std::u16string& name : Names)
      aWriter.WriteAnsiString(name);
  }
  std::u16string ToString() const override { return u" REFERS"; }
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool) override
  {
    aCallback(aUserData, this, aData);
  }
  void Bind(bool, TqvSqlContext&) override {}
  TqvErrorCode Execute(TqvSqlContext&, TqvSqlExecResult&) override { return 0; }
  bool ReferencesTable(std::u16string_view aTable) override
  {
    for (const std::u16string& name : Names)
      if (platform::SameText(name.substr(0, name.find(u'.')), aTable))
        return true;
    return false;
  }
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override
  {
    for (const std::u16string& name : Names)
      if (platform::SameText(name, std::u16string(aTable) + u"." + std::u16string(aColumn)))
        return true;
    return false;
  }
  bool Simplify() override { return false; }
  void Unbind() override {}
};

// On aBase's folder: SqlTaskTableTest's memory folder, or SqlProxyTest's
// folder on disk where a test injects file faults.
template <class TBase>
class TSqlDdlTest : public TBase {
 protected:
  using TRoutineKind = IqvSqlPSMDictionary::TRoutineKind;

  void SetUp() override
  {
    TBase::SetUp();
    RegisterSqlNodeClass(TRefersTo::ClassInfo);
  }
  void TearDown() override
  {
    TBase::TearDown();
    UnregisterSqlNodeClass(TRefersTo::ClassInfo);
  }

  TqvSqlDatabaseProxy& Proxy()
  {
    return *GetSqlDatabaseProxy(static_cast<TqvServerDatabase*>(this->fDatabase), 2048, 0);
  }

  // Runs aText as one batch: "done", "code <n>" for a statement that
  // answered a code, else the message of what it raised (its code in
  // LastCode).
  std::u16string Run(const std::u16string& aText)
  {
    LastCode = 0;
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
    TqvSqlParseFailure failure;
    if (!GetSqlFrontEnd()->ParseBatch(aText, tokens, batch, failure))
      return u"syntax error: " + failure.Expected;
    try {
      batch->Prepare(&Proxy(), nullptr);
      TqvSqlContext context(nullptr, 45000.0);
      TqvSqlExecResult result;
      const TqvErrorCode code = batch->Execute(context, result);
      return code == 0 ? u"done" : u"code " + platform::IntToStr(code);
    } catch (const EqvBaseException& e) {
      LastCode = e.GetErrorCode();
      return e.GetErrorMessage();
    }
  }
  TqvErrorCode LastCode = 0;

  // Stores a TRefersTo tree as a routine or view (a trigger on aTarget).
  void Store(TRoutineKind aKind, std::u16string_view aName, std::vector<std::u16string> aNames,
             std::u16string_view aTarget = u"")
  {
    TqvSqlPSMDictionary& routines = *Proxy().GetRoutineDictionary();
    routines.Lock();
    platform::TStream* stream = routines.AddBegin(aKind, aName);
    {
      TqvSqlOwned<TRefersTo> node(platform::Create<TRefersTo>(nullptr));
      node->Names = std::move(aNames);
      TqvSqlPSMWriter writer(*stream);
      writer.WriteNode(*node);
    }
    routines.AddEnd(aKind, aName, aTarget, u"", u"");
    routines.Unlock();
  }
  void Forget(TRoutineKind aKind, std::u16string_view aName)
  {
    TqvSqlPSMDictionary& routines = *Proxy().GetRoutineDictionary();
    routines.Lock();
    routines.Delete(aKind, aName);
    routines.Unlock();
  }
  bool Exists(TRoutineKind aKind, std::u16string_view aName)
  {
    TqvSqlPSMDictionary& routines = *Proxy().GetRoutineDictionary();
    routines.Lock();
    const bool exists = routines.RoutineExists(aKind, aName);
    routines.Unlock();
    return exists;
  }

  // The stored field of that name (nullptr when none) of an open table.
  static TqvFieldDescriptor* StoredField(TqvSqlTableProxy& aTable, std::u16string_view aName)
  {
    TqvFieldsDescriptor* fields = aTable.GetCursor()->GetDictionary()->GetFieldsDescriptor();
    const int32_t number = fields->IndexOfField(aName);
    return number < 0 ? nullptr : fields->GetField(number);
  }

  // The names of a table's indices.
  std::vector<std::u16string> Indices(std::u16string_view aName)
  {
    TProxyPtr table = this->Open(aName);
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < table->GetIndexCount(); ++i)
      names.push_back(table->GetIndexName(i));
    return names;
  }
};

using SqlDdlTest = TSqlDdlTest<SqlTaskTableTest>;

}  // namespace quill::test
