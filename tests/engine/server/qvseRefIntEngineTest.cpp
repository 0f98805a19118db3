// The referential-integrity engine on real tables of a folder: a master
// table of customers, a detail table of orders (and a table of order lines
// for cascades that fail midway), references declared in their
// dictionaries, record operations through the database's cursors; after
// every case both tables are compared with a model of their rows.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdDataDictionaryRefInt.h"
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/server/qvseRefIntEngine.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "platform/Variants.h"
#include "tests/engine/server/ServerFolderTestSupport.h"

namespace quill::test {
namespace qvseRefIntEngine_test {
namespace {

using TNullableInt = std::optional<int32_t>;

// One reference of a test table.
struct TRef {
  std::u16string Target;  // table name; empty for the table itself (clone)
  std::u16string Index;
  std::vector<int32_t> Sources;
  std::vector<const TqvActionDescriptorClass*> Actions;
  bool SourceNullOption = false;
  bool ActionNullOption = false;
  bool Relative = false;  // Target is a path to a nested table
};

void AddReferences(TqvBaseTableDescriptor* aTable, const std::vector<TRef>& aRefs)
{
  if (aRefs.empty())
    return;
  TqvRefIntegrityDescriptor* refInt = EnsureRefIntegrityDescriptor(aTable);
  for (const TRef& ref : aRefs) {
    TqvReferenceDescriptor* reference = nullptr;
    if (ref.Target.empty()) {
      reference = refInt->AddReference(nullptr, &TqvCloneTargetCursorDescriptor::ClassInfo);
    } else if (ref.Relative) {
      reference = refInt->AddReference(nullptr, &TqvRelativeTargetCursorDescriptor::ClassInfo);
      static_cast<TqvRelativeTargetCursorDescriptor*>(reference->GetTargetCursor())->SetPath(ref.Target);
    } else {
      reference = refInt->AddReference();
      static_cast<TqvTableTargetCursorDescriptor*>(reference->GetTargetCursor())->SetTableName(ref.Target);
    }
    reference->SetTargetIndexName(ref.Index);
    for (int32_t field : ref.Sources) {
      auto* source = static_cast<TqvFieldSourceDescriptor*>(reference->AddSource());
      source->SetFieldNumber(field);
      source->SetNullOption(ref.SourceNullOption);
    }
    for (const TqvActionDescriptorClass* cls : ref.Actions)
      reference->AddAction(cls)->SetNullOption(ref.ActionNullOption);
  }
}

void AddIndex(TqvBaseTableDescriptor* aTable, std::u16string_view aName, std::initializer_list<int32_t> aFields,
              bool aUnique)
{
  TqvIndexDescriptor* index =
      aTable->EnsureIndicesDescriptor()->AddIndex(aName, 0, aUnique ? idUnique : idAllowDuplicates, u"");
  for (int32_t field : aFields)
    static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(field);
}

// Cust: 0 CustNo (required), 1 Region, 2 Name; "ByCustNo" unique,
// "ByCustRegion" unique over (CustNo, Region).
TqvItemPtr<TqvServerDataDict> CustDictionary(const std::vector<TRef>& aRefs)
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  dict->EnsureIndicesDescriptor();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"CustNo", u"", qvtInt32, 0, 0, true);
  fields->AddField(u"Region", u"", qvtInt32, 0, 0, false);
  fields->AddField(u"Name", u"", qvtNullString, 20, 0, false);
  AddIndex(dict.get(), u"ByCustNo", {0}, true);
  AddIndex(dict.get(), u"ByCustRegion", {0, 1}, true);
  AddReferences(dict.get(), aRefs);
  return dict;
}

// Ord: 0 OrderNo (required), 1 CustNo (default 0), 2 AltCust; "ByOrderNo"
// unique, "ByCustNo" and "ByAltCust" with duplicates.
TqvItemPtr<TqvServerDataDict> OrdDictionary(const std::vector<TRef>& aRefs)
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  dict->EnsureIndicesDescriptor();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"OrderNo", u"", qvtInt32, 0, 0, true);
  TqvFieldDescriptor* cust = fields->AddField(u"CustNo", u"", qvtInt32, 0, 0, false);
  fields->AddField(u"AltCust", u"", qvtInt32, 0, 0, false);
  auto* custDefault =
      static_cast<TqvConstDefaultValueDescriptor*>(cust->AddDefaultValue(&TqvConstDefaultValueDescriptor::ClassInfo));
  custDefault->SetAsVariant(platform::Variant(int32_t{0}));
  custDefault->SetApplyOnInsert(false);
  AddIndex(dict.get(), u"ByOrderNo", {0}, true);
  AddIndex(dict.get(), u"ByCustNo", {1}, false);
  AddIndex(dict.get(), u"ByAltCust", {2}, false);
  AddReferences(dict.get(), aRefs);
  return dict;
}

// Line: 0 LineNo (required), 1 OrderNo; "ByOrderNo" with duplicates.
TqvItemPtr<TqvServerDataDict> LineDictionary()
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  dict->EnsureIndicesDescriptor();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"LineNo", u"", qvtInt32, 0, 0, true);
  fields->AddField(u"OrderNo", u"", qvtInt32, 0, 0, false);
  AddIndex(dict.get(), u"ByOrderNo", {1}, false);
  return dict;
}

// Tree: 0 Id (required), 1 Parent; "ById" unique, "ByParent" duplicates;
// deleting a node deletes its children (a clone target).
TqvItemPtr<TqvServerDataDict> TreeDictionary()
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  dict->EnsureIndicesDescriptor();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"Id", u"", qvtInt32, 0, 0, true);
  fields->AddField(u"Parent", u"", qvtInt32, 0, 0, false);
  AddIndex(dict.get(), u"ById", {0}, true);
  AddIndex(dict.get(), u"ByParent", {1}, false);
  AddReferences(dict.get(), {{u"", u"ByParent", {0}, {&TqvCascadeDeleteActionDescriptor::ClassInfo}}});
  return dict;
}

// A table of orders with nested tables, made the way every table with
// children is: Auftrag: 0 OrderNo (required), "ByOrderNo" unique. Its child
// Positionen: 0 LineNo (required), 1 OrderNo; "ByLineNo" unique,
// "ByOrderNo" with duplicates. Positionen's child Teile: 0 PartNo
// (required), 1 LineNo; "ByLineNo" with duplicates. Each level gets its own
// references.
TqvItemPtr<TqvServerDataDict> OrderTreeDictionary(const std::vector<TRef>& aOrderRefs,
                                                  const std::vector<TRef>& aLineRefs,
                                                  const std::vector<TRef>& aPartRefs)
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  dict->GetFieldsDescriptor()->AddField(u"OrderNo", u"", qvtInt32, 0, 0, true);
  AddIndex(dict.get(), u"ByOrderNo", {0}, true);
  TqvNestedTableDescriptor* lines = dict->GetTablesDescriptor()->AddTable(u"Positionen");
  lines->GetFieldsDescriptor()->AddField(u"LineNo", u"", qvtInt32, 0, 0, true);
  lines->GetFieldsDescriptor()->AddField(u"OrderNo", u"", qvtInt32, 0, 0, false);
  lines->AddRecordDescriptor();
  AddIndex(lines, u"ByLineNo", {0}, true);
  AddIndex(lines, u"ByOrderNo", {1}, false);
  TqvNestedTableDescriptor* parts = lines->GetTablesDescriptor()->AddTable(u"Teile");
  parts->GetFieldsDescriptor()->AddField(u"PartNo", u"", qvtInt32, 0, 0, true);
  parts->GetFieldsDescriptor()->AddField(u"LineNo", u"", qvtInt32, 0, 0, false);
  parts->AddRecordDescriptor();
  AddIndex(parts, u"ByLineNo", {1}, false);
  AddReferences(dict.get(), aOrderRefs);
  AddReferences(lines, aLineRefs);
  AddReferences(parts, aPartRefs);
  return dict;
}

// A row: the values of the table's first fields.
using TRow = std::vector<TNullableInt>;
using TRows = std::vector<TRow>;

class RefIntTest : public ServerFolderTest {
 protected:
  void SetUp() override
  {
    ServerFolderTest::SetUp();
    ASSERT_EQ(fEngine->SessionOpen(fSession, u"Anna", u"", u"127.0.0.1", 0), 0);
    ASSERT_EQ(fSession->DatabaseOpen(fDatabase, u"Path", FolderPath(), nullptr, 2, 1, 0), 0);
  }
  void TearDown() override
  {
    CloseCursors();
    ServerFolderTest::TearDown();
  }

  void CloseCursors()
  {
    for (auto it = fCursors.rbegin(); it != fCursors.rend(); ++it)
      (*it)->Free();
    fCursors.clear();
  }

  void Create(std::u16string_view aName, TqvDataDictionary* aDictionary)
  {
    ASSERT_EQ(fDatabase->TableCreate(false, aName, u"", aDictionary, 0, false), 0);
  }

  TqvAbstractCursor* Open(std::u16string_view aName)
  {
    TqvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(fDatabase->CursorOpen(cursor, aName, u"", 2, 1, 0, false), 0);
    if (cursor)
      fCursors.push_back(cursor);
    return cursor;
  }

  static std::vector<uint8_t> Record(TqvAbstractCursor* aCursor, const TRow& aRow)
  {
    TqvFieldsDescriptor* fields = aCursor->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    for (size_t i = 0; i < aRow.size(); ++i)
      if (aRow[i])
        fields->SetRecordFieldValue(record.data(), int32_t(i), platform::Variant(*aRow[i]));
    return record;
  }

  static TRow RowOf(TqvAbstractCursor* aCursor, const uint8_t* aRecord, size_t aWidth)
  {
    TqvFieldsDescriptor* fields = aCursor->GetTableDescriptor()->GetFieldsDescriptor();
    TRow row;
    for (size_t i = 0; i < aWidth; ++i) {
      platform::Variant value;
      fields->GetRecordFieldValue(aRecord, int32_t(i), value);
      row.push_back(value.IsNull() ? TNullableInt() : TNullableInt(value.AsInteger()));
    }
    return row;
  }

  static TqvErrorCode Insert(TqvAbstractCursor* aCursor, const TRow& aRow)
  {
    std::vector<uint8_t> record = Record(aCursor, aRow);
    return aCursor->RecordInsert(0, record.data());
  }

  // Every row, sorted, with aWidth leading fields.
  static TRows Rows(TqvAbstractCursor* aCursor, size_t aWidth)
  {
    TRows rows;
    std::vector<uint8_t> record(size_t(aCursor->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    TqvErrorCode code = 0;
    while ((code = aCursor->RecordGetNext(0, record.data())) == 0)
      rows.push_back(RowOf(aCursor, record.data(), aWidth));
    EXPECT_EQ(code, qvErrEOF);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // Positions the cursor on the row whose first field is aKey.
  static void Find(TqvAbstractCursor* aCursor, int32_t aKey)
  {
    std::vector<uint8_t> record(size_t(aCursor->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
    ASSERT_EQ(aCursor->SetToBegin(), 0);
    while (aCursor->RecordGetNext(0, record.data()) == 0)
      if (RowOf(aCursor, record.data(), 1)[0] == aKey)
        return;
    FAIL() << "no row " << aKey;
  }

  static TqvErrorCode Delete(TqvAbstractCursor* aCursor, int32_t aKey)
  {
    Find(aCursor, aKey);
    return aCursor->RecordDelete();
  }

  static TqvErrorCode Modify(TqvAbstractCursor* aCursor, int32_t aKey, const TRow& aRow)
  {
    Find(aCursor, aKey);
    std::vector<uint8_t> record = Record(aCursor, aRow);
    return aCursor->RecordModify(record.data(), true);
  }

  // The message of the thread's pending error for aCode.
  static std::u16string PendingMessage(TqvErrorCode aCode)
  {
    TqvErrorCode code = 0;
    std::u16string text;
    EqvBaseException::GetPendingError(code, text);
    if (code != aCode)
      return u"<pending error of code " + platform::IntToStr(code) + u">";
    std::u16string standard;
    qvErrorCodeToText(aCode, standard);
    return qvExpandErrorText(text, standard);
  }

  TqvAbstractSession* fSession = nullptr;
  TqvAbstractDatabase* fDatabase = nullptr;
  std::vector<TqvAbstractCursor*> fCursors;
};

const TqvActionDescriptorClass* const kCascadeDelete = &TqvCascadeDeleteActionDescriptor::ClassInfo;
const TqvActionDescriptorClass* const kClearDelete = &TqvClearDeleteActionDescriptor::ClassInfo;
const TqvActionDescriptorClass* const kDefaultDelete = &TqvSetDefaultDeleteActionDescriptor::ClassInfo;
const TqvActionDescriptorClass* const kBlockDelete = &TqvBlockDeleteActionDescriptor::ClassInfo;
const TqvActionDescriptorClass* const kCascadeModify = &TqvCascadeModifyActionDescriptor::ClassInfo;
const TqvActionDescriptorClass* const kClearModify = &TqvClearModifyActionDescriptor::ClassInfo;
const TqvActionDescriptorClass* const kDefaultModify = &TqvSetDefaultModifyActionDescriptor::ClassInfo;
const TqvActionDescriptorClass* const kBlockModify = &TqvBlockModifyActionDescriptor::ClassInfo;
const TqvActionDescriptorClass* const kRequired = &TqvTargetRequiredActionDescriptor::ClassInfo;

constexpr TNullableInt N = std::nullopt;

enum class TOp { InsertOrd, DeleteCust, ModifyCust, ModifyOrd };

struct TRefCase {
  const char* Name;
  std::vector<TRef> CustRefs;  // {u"Ord"} is replaced by the case's detail table
  std::vector<TRef> OrdRefs;
  TOp Op;
  int32_t Key;  // the row to delete or modify
  TRow Row;     // the row to insert or the new values
  TqvErrorCode Code;
  TRows Cust;  // (CustNo, Region) afterwards
  TRows Ord;   // (OrderNo, CustNo, AltCust) afterwards
  std::u16string Message = {};
};

// Before every case: customers 1 (region 7) and 2 (region 8); orders 10
// and 11 of customer 1, 12 of customer 2.
const TRows kCust = {{1, 7}, {2, 8}};
const TRows kOrd = {{10, 1, N}, {11, 1, N}, {12, 2, N}};

TRows With(TRows aRows, const TRow& aRow)
{
  aRows.push_back(aRow);
  std::sort(aRows.begin(), aRows.end());
  return aRows;
}

TEST_F(RefIntTest, ReferenceCasesAgainstTheModel)
{
  const TRef required = {u"Cust", u"ByCustNo", {1}, {kRequired}};
  const auto custRef = [](std::vector<const TqvActionDescriptorClass*> aActions) {
    return TRef{u"Ord", u"ByCustNo", {0}, std::move(aActions)};
  };
  const std::vector<TRefCase> cases = {
      {"detail without master", {}, {required}, TOp::InsertOrd, 0, {13, 5, N}, qvErrMasterMissing, kCust, kOrd,
       u"Referential Integrity Violation. Ord(CustNo) -> Cust(CustNo): Master record missing."},
      {"detail with master", {}, {required}, TOp::InsertOrd, 0, {13, 2, N}, 0, kCust, With(kOrd, {13, 2, N})},
      {"NULL source without null options is looked up", {}, {required}, TOp::InsertOrd, 0, {13, N, N},
       qvErrMasterMissing, kCust, kOrd},
      {"NULL source with the source's null option",
       {},
       {{u"Cust", u"ByCustNo", {1}, {kRequired}, true, false}},
       TOp::InsertOrd, 0, {13, N, N}, 0, kCust, With(kOrd, {13, N, N})},
      {"NULL source with the action's null option",
       {},
       {{u"Cust", u"ByCustNo", {1}, {kRequired}, false, true}},
       TOp::InsertOrd, 0, {13, N, N}, 0, kCust, With(kOrd, {13, N, N})},
      {"fewer sources than key fields",
       {},
       {{u"Cust", u"ByCustRegion", {1}, {kRequired}}},
       TOp::InsertOrd, 0, {13, 2, N}, 0, kCust, With(kOrd, {13, 2, N})},
      {"fewer sources than key fields, missing",
       {},
       {{u"Cust", u"ByCustRegion", {1}, {kRequired}}},
       TOp::InsertOrd, 0, {13, 3, N}, qvErrMasterMissing, kCust, kOrd},
      {"two violations: the last reference is reported",
       {},
       {required, {u"Cust", u"ByCustNo", {2}, {kRequired}, true, false}},
       TOp::InsertOrd, 0, {13, 5, 6}, qvErrMasterMissing, kCust, kOrd,
       u"Referential Integrity Violation. Ord(AltCust) -> Cust(CustNo): Master record missing."},
      {"block delete with details", {custRef({kBlockDelete})}, {}, TOp::DeleteCust, 1, {}, qvErrDetailRecordsExist,
       kCust, kOrd,
       u"Referential Integrity Violation. Cust(CustNo) -> Ord(CustNo): Master has detail records. Cannot delete "
       u"or modify."},
      {"block delete without details", {custRef({kBlockDelete})}, {}, TOp::DeleteCust, 3, {}, 0, kCust, kOrd},
      {"cascade delete", {custRef({kCascadeDelete})}, {}, TOp::DeleteCust, 1, {}, 0, {{2, 8}}, {{12, 2, N}}},
      {"clear delete", {custRef({kClearDelete})}, {}, TOp::DeleteCust, 1, {}, 0, {{2, 8}},
       {{10, N, N}, {11, N, N}, {12, 2, N}}},
      {"set-default delete", {custRef({kDefaultDelete})}, {}, TOp::DeleteCust, 1, {}, 0, {{2, 8}},
       {{10, 0, N}, {11, 0, N}, {12, 2, N}}},
      {"block modify of the key", {custRef({kBlockModify})}, {}, TOp::ModifyCust, 1, {5, 7}, qvErrDetailRecordsExist,
       kCust, kOrd},
      {"block modify of another field", {custRef({kBlockModify})}, {}, TOp::ModifyCust, 1, {1, 9}, 0,
       {{1, 9}, {2, 8}}, kOrd},
      {"cascade modify", {custRef({kCascadeModify})}, {}, TOp::ModifyCust, 1, {5, 7}, 0, {{2, 8}, {5, 7}},
       {{10, 5, N}, {11, 5, N}, {12, 2, N}}},
      {"clear modify", {custRef({kClearModify})}, {}, TOp::ModifyCust, 1, {5, 7}, 0, {{2, 8}, {5, 7}},
       {{10, N, N}, {11, N, N}, {12, 2, N}}},
      {"set-default modify", {custRef({kDefaultModify})}, {}, TOp::ModifyCust, 1, {5, 7}, 0, {{2, 8}, {5, 7}},
       {{10, 0, N}, {11, 0, N}, {12, 2, N}}},
      {"cascade, then target required on the new key", {custRef({kCascadeModify, kRequired})}, {}, TOp::ModifyCust, 1,
       {5, 7}, 0, {{2, 8}, {5, 7}}, {{10, 5, N}, {11, 5, N}, {12, 2, N}}},
      {"target required on the new key before the cascade", {custRef({kRequired, kCascadeModify})}, {},
       TOp::ModifyCust, 1, {5, 7}, qvErrMasterMissing, kCust, kOrd},
      {"detail key change to a missing master", {}, {required}, TOp::ModifyOrd, 10, {10, 4, N}, qvErrMasterMissing,
       kCust, kOrd},
      {"detail change of another field", {}, {required}, TOp::ModifyOrd, 10, {10, 1, 3}, 0, kCust,
       {{10, 1, 3}, {11, 1, N}, {12, 2, N}}},
  };

  int n = 0;
  for (const TRefCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::u16string suffix = platform::IntToStr(++n);
    const std::u16string custName = u"Cust" + suffix;
    const std::u16string ordName = u"Ord" + suffix;
    // The names the references and texts use are the case's tables.
    std::vector<TRef> custRefs = c.CustRefs;
    for (TRef& ref : custRefs)
      ref.Target = ordName;
    std::vector<TRef> ordRefs = c.OrdRefs;
    for (TRef& ref : ordRefs)
      ref.Target = custName;
    Create(custName, CustDictionary(custRefs).get());
    Create(ordName, OrdDictionary(ordRefs).get());
    TqvAbstractCursor* cust = Open(custName);
    TqvAbstractCursor* ord = Open(ordName);
    // Masters first when the details require them, else the details first
    // (a master's own target-required reference asks for them).
    if (!ordRefs.empty())
      for (const TRow& row : kCust)
        ASSERT_EQ(Insert(cust, row), 0);
    for (const TRow& row : kOrd)
      ASSERT_EQ(Insert(ord, row), 0);
    if (ordRefs.empty())
      for (const TRow& row : kCust)
        ASSERT_EQ(Insert(cust, row), 0);

    TqvErrorCode code = 0;
    switch (c.Op) {
      case TOp::InsertOrd:
        code = Insert(ord, c.Row);
        break;
      case TOp::DeleteCust:
        if (c.Key == 3)
          ASSERT_EQ(Insert(cust, {3, 9}), 0);
        code = Delete(cust, c.Key);
        break;
      case TOp::ModifyCust:
        code = Modify(cust, c.Key, c.Row);
        break;
      case TOp::ModifyOrd:
        code = Modify(ord, c.Key, c.Row);
        break;
    }
    EXPECT_EQ(code, c.Code);
    if (!c.Message.empty()) {
      std::u16string expected = c.Message;
      for (const auto& [from, to] : {std::pair{u"Ord(", ordName + u"("}, std::pair{u"Cust(", custName + u"("}})
        for (size_t at = expected.find(from); at != std::u16string::npos; at = expected.find(from, at + to.size()))
          expected.replace(at, std::u16string_view(from).size(), to);
      EXPECT_EQ(PendingMessage(c.Code), expected);
    }
    EXPECT_EQ(Rows(cust, 2), c.Cust);
    EXPECT_EQ(Rows(ord, 3), c.Ord);
    CloseCursors();
  }
}

TEST_F(RefIntTest, TargetIndexProblemsAreRaisedOnTheFirstEvent)
{
  struct TCase {
    const char* Name;
    TRef Ref;
    TqvErrorCode Code;
  };
  const std::vector<TCase> cases = {
      {"unknown index", {u"Cust", u"NoSuchIndex", {1}, {kRequired}}, qvErrNoSuchIndex},
      {"more sources than key fields", {u"Cust", u"ByCustNo", {1, 2}, {kRequired}}, qvErrInvalidDesc},
  };
  Create(u"Cust", CustDictionary({}).get());
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::u16string name = u"Ord" + platform::IntToStr(++n);
    Create(name, OrdDictionary({c.Ref}).get());
    TqvAbstractCursor* ord = Open(name);
    EXPECT_EQ(Insert(ord, {1, 1, 1}), c.Code);
    EXPECT_TRUE(Rows(ord, 3).empty());
    CloseCursors();
  }
}

TEST_F(RefIntTest, TablesWithoutReferencesGetNoEngine)
{
  Create(u"Cust", CustDictionary({}).get());
  auto* cust = static_cast<TqvServerTableCursor*>(Open(u"Cust"));
  EXPECT_EQ(cust->GetRefIntegrityEngine(), nullptr);
  // A reference without actions: an engine that takes part in nothing.
  Create(u"Ord", OrdDictionary({{u"Cust", u"ByCustNo", {1}, {}}}).get());
  auto* ord = static_cast<TqvServerTableCursor*>(Open(u"Ord"));
  auto* engine = platform::As<TqvRefIntegrityEngine>(ord->GetRefIntegrityEngine());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->GetEventSet(0) | engine->GetEventSet(1), 0u);
  EXPECT_EQ(Insert(ord, {1, 99, N}), 0);
}

// A refusal and a cascade that fails midway inside a user transaction are
// undone by the operation's own level; the transaction commits what came
// before. The order lines block the deletion of order 11.
TEST_F(RefIntTest, FailuresInsideAUserTransactionUndoOnlyTheOperation)
{
  Create(u"Line", LineDictionary().get());
  Create(u"Cust", CustDictionary({{u"Ord", u"ByCustNo", {0}, {kCascadeDelete}}}).get());
  Create(u"Ord", OrdDictionary({{u"Cust", u"ByCustNo", {1}, {kRequired}},
                                {u"Line", u"ByOrderNo", {0}, {kBlockDelete}}})
                     .get());
  TqvAbstractCursor* line = Open(u"Line");
  TqvAbstractCursor* cust = Open(u"Cust");
  TqvAbstractCursor* ord = Open(u"Ord");
  ASSERT_EQ(Insert(cust, {1, 7}), 0);
  ASSERT_EQ(Insert(ord, {10, 1, N}), 0);
  ASSERT_EQ(Insert(ord, {11, 1, N}), 0);
  ASSERT_EQ(Insert(line, {100, 11}), 0);

  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  ASSERT_EQ(Insert(cust, {2, 8}), 0);
  EXPECT_EQ(Insert(ord, {12, 5, N}), qvErrMasterMissing);
  ASSERT_EQ(Insert(ord, {13, 2, N}), 0);
  // Order 10 goes, order 11 refuses: the whole delete of customer 1 is
  // undone.
  EXPECT_EQ(Delete(cust, 1), qvErrDetailRecordsExist);
  EXPECT_EQ(Rows(ord, 2), (TRows{{10, 1}, {11, 1}, {13, 2}}));
  EXPECT_EQ(fDatabase->Commit(), 0);
  EXPECT_EQ(Rows(cust, 2), (TRows{{1, 7}, {2, 8}}));
  EXPECT_EQ(Rows(ord, 2), (TRows{{10, 1}, {11, 1}, {13, 2}}));

  // Without a transaction the same delete leaves both tables as they were.
  EXPECT_EQ(Delete(cust, 1), qvErrDetailRecordsExist);
  EXPECT_EQ(Rows(cust, 2), (TRows{{1, 7}, {2, 8}}));
  EXPECT_EQ(Rows(ord, 2), (TRows{{10, 1}, {11, 1}, {13, 2}}));
  // Once the line goes, the cascade goes through.
  ASSERT_EQ(Delete(line, 100), 0);
  EXPECT_EQ(Delete(cust, 1), 0);
  EXPECT_EQ(Rows(cust, 2), (TRows{{2, 8}}));
  EXPECT_EQ(Rows(ord, 2), (TRows{{13, 2}}));
}

class RefIntTreeTest : public RefIntTest {
 protected:
  // A chain of aLength nodes: 1 is the root, node i+1 the child of node i.
  TqvAbstractCursor* MakeChain(int32_t aLength)
  {
    Create(u"Tree", TreeDictionary().get());
    TqvAbstractCursor* tree = Open(u"Tree");
    EXPECT_EQ(fDatabase->StartTransaction(false, false), 0);
    for (int32_t i = 1; i <= aLength; ++i)
      EXPECT_EQ(Insert(tree, {i, i == 1 ? N : TNullableInt(i - 1)}), 0);
    EXPECT_EQ(fDatabase->Commit(), 0);
    return tree;
  }
};

TEST_F(RefIntTreeTest, ACascadeWithinTheLimitDeletesTheWholeChain)
{
  TqvAbstractCursor* tree = MakeChain(qvRefIntMaxCascadeDepth / 2);
  ASSERT_EQ(Insert(tree, {1000, N}), 0);
  EXPECT_EQ(Delete(tree, 1), 0);
  EXPECT_EQ(Rows(tree, 2), (TRows{{1000, N}}));
}

TEST_F(RefIntTreeTest, ACascadeBeyondTheLimitFailsAndChangesNothing)
{
  const int32_t length = qvRefIntMaxCascadeDepth * 2;
  TqvAbstractCursor* tree = MakeChain(length);
  EXPECT_EQ(Delete(tree, 1), qvErrNotSupported);
  EXPECT_EQ(Rows(tree, 2).size(), size_t(length));
  // The cursor and the table stay usable.
  EXPECT_EQ(Delete(tree, length), 0);
  EXPECT_EQ(Rows(tree, 2).size(), size_t(length - 1));
}


// A second session on another thread empties or deletes the target table
// while the first session's reference is idle: the table asks the
// reference for its cursor, and the next event opens it again.
TEST_F(RefIntTest, AnotherSessionTakesTheIdleTargetTable)
{
  for (const bool deleteTable : {false, true}) {
    SCOPED_TRACE(deleteTable ? "delete" : "empty");
    const std::u16string custName = deleteTable ? u"CustD" : u"CustE";
    const std::u16string ordName = deleteTable ? u"OrdD" : u"OrdE";
    Create(custName, CustDictionary({}).get());
    Create(ordName, OrdDictionary({{custName, u"ByCustNo", {1}, {kRequired}}}).get());
    TqvAbstractCursor* cust = Open(custName);
    ASSERT_EQ(Insert(cust, {1, 7}), 0);
    auto* ord = static_cast<TqvServerTableCursor*>(Open(ordName));
    ASSERT_EQ(Insert(ord, {10, 1, N}), 0);
    TqvBaseTargetCursorEngine* target =
        platform::As<TqvRefIntegrityEngine>(ord->GetRefIntegrityEngine())->GetReference(0)->GetTargetCursorEngine();
    ASSERT_TRUE(target->HasCursor());
    cust->Free();
    fCursors.erase(std::find(fCursors.begin(), fCursors.end(), cust));

    TqvErrorCode answer = -1;
    std::thread other([&] {
      TqvAbstractSession* session = nullptr;
      TqvAbstractDatabase* database = nullptr;
      if (fEngine->SessionOpen(session, u"Bernd", u"", u"127.0.0.1", 0) != 0 ||
          session->DatabaseOpen(database, u"Path", FolderPath(), nullptr, 2, 1, 0) != 0)
        return;
      answer = deleteTable ? database->TableDelete(custName, u"") : database->TableEmpty(custName, u"");
      session->Free();
    });
    other.join();
    ASSERT_TRUE(answer == 0 || answer == qvErrTableOpen) << answer;
    if (answer != 0)
      continue;
    EXPECT_FALSE(target->HasCursor());
    // The next event needs the target again: an empty table misses the
    // master, a deleted one cannot be opened.
    const TqvErrorCode code = Insert(ord, {11, 1, N});
    if (deleteTable) {
      EXPECT_NE(code, 0);
      EXPECT_FALSE(target->HasCursor());
    } else {
      EXPECT_EQ(code, qvErrMasterMissing);
      EXPECT_TRUE(target->HasCursor());
    }
    EXPECT_EQ(Rows(ord, 2), (TRows{{10, 1}}));
  }
}


// The engine class of every descriptor comes from its family's registry; a
// class that is not registered fails the cursor's creation with the family
// word and the class name looked for.
TEST_F(RefIntTest, AnUnregisteredEngineClassFailsTheCursor)
{
  Create(u"Ord", OrdDictionary({}).get());
  Create(u"Cust", CustDictionary({{u"Ord", u"ByCustNo", {0}, {kBlockDelete}}}).get());
  TqvBaseRegisterableEngine::Unregister(TqvBlockDeleteActionEngine::ClassInfo);
  TqvAbstractCursor* cursor = nullptr;
  const TqvErrorCode code = fDatabase->CursorOpen(cursor, u"Cust", u"", 2, 1, 0, false);
  const std::u16string message = PendingMessage(qvErrUnknownSubEngine);
  TqvBaseRegisterableEngine::Register(TqvBlockDeleteActionEngine::ClassInfo);
  EXPECT_EQ(code, qvErrUnknownSubEngine);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_NE(message.find(u"Unknown Action engine: \"TqvBlockDeleteActionEngine\""), std::u16string::npos) << platform::Utf16ToUtf8(message);
  ASSERT_NE(Open(u"Cust"), nullptr);
}

// A set-default pass whose default is the old key leaves the range as it
// was: the final check refuses, and nothing changes.
TEST_F(RefIntTest, ASetDefaultToTheOldKeyFails)
{
  Create(u"Ord", OrdDictionary({}).get());
  Create(u"Cust", CustDictionary({{u"Ord", u"ByCustNo", {0}, {kDefaultDelete}}}).get());
  TqvAbstractCursor* ord = Open(u"Ord");
  TqvAbstractCursor* cust = Open(u"Cust");
  ASSERT_EQ(Insert(cust, {0, 7}), 0);
  ASSERT_EQ(Insert(ord, {20, 0, N}), 0);
  EXPECT_NE(Delete(cust, 0), 0);
  EXPECT_EQ(Rows(cust, 2), (TRows{{0, 7}}));
  EXPECT_EQ(Rows(ord, 2), (TRows{{20, 0}}));
}


// A reference to the table itself names the table as its target.
TEST_F(RefIntTest, ACloneTargetIsNamedAfterTheTableItself)
{
  TqvItemPtr<TqvServerDataDict> dict = TreeDictionary();
  AddReferences(dict.get(), {{u"", u"ById", {1}, {kRequired}, true, false}});
  Create(u"Tree", dict.get());
  TqvAbstractCursor* tree = Open(u"Tree");
  ASSERT_EQ(Insert(tree, {1, N}), 0);
  ASSERT_EQ(Insert(tree, {2, 1}), 0);
  EXPECT_EQ(Insert(tree, {3, 7}), qvErrMasterMissing);
  EXPECT_EQ(PendingMessage(qvErrMasterMissing),
            u"Referential Integrity Violation. Tree(Parent) -> Tree(Id): Master record missing.");
  EXPECT_EQ(Rows(tree, 2), (TRows{{1, N}, {2, 1}}));
}

// ---------------------------------------------------------------------------
// Relative targets: references between a table and its nested tables

enum class TTreeOp { InsertLine, InsertPart, DeleteOrder, DeleteLine };

struct TRelativeCase {
  const char* Name;
  std::vector<TRef> OrderRefs;
  std::vector<TRef> LineRefs;
  std::vector<TRef> PartRefs;
  TTreeOp Op;
  int32_t Key;  // the row to delete
  TRow Row;     // the row to insert
  TqvErrorCode Code;
  TRows Orders;  // (OrderNo) afterwards
  TRows Lines;   // (LineNo, OrderNo) afterwards
  TRows Parts;   // (PartNo, LineNo) afterwards
  std::u16string Message = {};  // "Auftrag" stands for the case's table
};

// Before every case: orders 10 and 11; lines 100 and 101 of order 10, 110
// of order 11; one part of each line.
const TRows kOrders = {{10}, {11}};
const TRows kLines = {{100, 10}, {101, 10}, {110, 11}};
const TRows kParts = {{1000, 100}, {1001, 101}, {1100, 110}};

// A reference whose target is reached by a path of nested tables.
TRef RelativeRef(std::u16string aPath, std::u16string aIndex, int32_t aSource, const TqvActionDescriptorClass* aAction)
{
  return TRef{std::move(aPath), std::move(aIndex), {aSource}, {aAction}, false, false, true};
}

TRows Without(TRows aRows, std::initializer_list<int32_t> aKeys)
{
  std::erase_if(aRows, [&](const TRow& aRow) { return std::find(aKeys.begin(), aKeys.end(), *aRow[0]) != aKeys.end(); });
  return aRows;
}

// A path without "." starts at the root table, one with "." at the table
// holding the reference; the violation text names the target by the full
// name of the table the path leads to.
TEST_F(RefIntTest, RelativeTargetCasesAgainstTheModel)
{
  const TRef lineNeedsOrder = RelativeRef(u".:..", u"ByOrderNo", 1, kRequired);
  const TRef partNeedsLineFromRoot = RelativeRef(u"Positionen", u"ByLineNo", 1, kRequired);
  const TRef partNeedsLineFromItself = RelativeRef(u".:..", u"ByLineNo", 1, kRequired);
  const TRef lineDeletesParts = RelativeRef(u".:Teile", u"ByLineNo", 0, kCascadeDelete);
  const std::vector<TRelativeCase> cases = {
      {"a line without its order", {}, {lineNeedsOrder}, {}, TTreeOp::InsertLine, 0, {120, 12}, qvErrMasterMissing,
       kOrders, kLines, kParts,
       u"Referential Integrity Violation. Positionen(OrderNo) -> Auftrag(OrderNo): Master record missing."},
      {"a line with its order", {}, {lineNeedsOrder}, {}, TTreeOp::InsertLine, 0, {111, 11}, 0, kOrders,
       With(kLines, {111, 11}), kParts},
      {"a part without its line, path from the root", {}, {}, {partNeedsLineFromRoot}, TTreeOp::InsertPart, 0,
       {1200, 120}, qvErrMasterMissing, kOrders, kLines, kParts,
       u"Referential Integrity Violation. Teile(LineNo) -> Auftrag:Positionen(LineNo): Master record missing."},
      {"a part without its line, path from the part table", {}, {}, {partNeedsLineFromItself}, TTreeOp::InsertPart, 0,
       {1200, 120}, qvErrMasterMissing, kOrders, kLines, kParts,
       u"Referential Integrity Violation. Teile(LineNo) -> Auftrag:Positionen(LineNo): Master record missing."},
      {"a part with its line", {}, {}, {partNeedsLineFromItself}, TTreeOp::InsertPart, 0, {1101, 110}, 0, kOrders,
       kLines, With(kParts, {1101, 110})},
      {"an order deletes its lines", {RelativeRef(u"Positionen", u"ByOrderNo", 0, kCascadeDelete)}, {}, {},
       TTreeOp::DeleteOrder, 10, {}, 0, {{11}}, {{110, 11}}, kParts},
      {"an order deletes its lines and their parts", {RelativeRef(u".:Positionen", u"ByOrderNo", 0, kCascadeDelete)},
       {lineDeletesParts}, {}, TTreeOp::DeleteOrder, 10, {}, 0, {{11}}, {{110, 11}}, {{1100, 110}}},
      {"a line deletes its parts", {}, {lineDeletesParts}, {}, TTreeOp::DeleteLine, 101, {}, 0, kOrders,
       Without(kLines, {101}), Without(kParts, {1001})},
      {"an order with lines refuses its deletion", {RelativeRef(u"Positionen", u"ByOrderNo", 0, kBlockDelete)}, {}, {},
       TTreeOp::DeleteOrder, 10, {}, qvErrDetailRecordsExist, kOrders, kLines, kParts,
       u"Referential Integrity Violation. Auftrag(OrderNo) -> Auftrag:Positionen(OrderNo): Master has detail "
       u"records. Cannot delete or modify."},
  };

  int n = 0;
  for (const TRelativeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::u16string name = u"Auftrag" + platform::IntToStr(++n);
    Create(name, OrderTreeDictionary(c.OrderRefs, c.LineRefs, c.PartRefs).get());
    TqvAbstractCursor* orders = Open(name);
    TqvAbstractCursor* lines = Open(name + u":Positionen");
    TqvAbstractCursor* parts = Open(name + u":Positionen:Teile");
    ASSERT_TRUE(orders && lines && parts);
    // Masters first: every reference that requires one finds it.
    for (const TRow& row : kOrders)
      ASSERT_EQ(Insert(orders, row), 0);
    for (const TRow& row : kLines)
      ASSERT_EQ(Insert(lines, row), 0);
    for (const TRow& row : kParts)
      ASSERT_EQ(Insert(parts, row), 0);

    TqvErrorCode code = 0;
    switch (c.Op) {
      case TTreeOp::InsertLine:
        code = Insert(lines, c.Row);
        break;
      case TTreeOp::InsertPart:
        code = Insert(parts, c.Row);
        break;
      case TTreeOp::DeleteOrder:
        code = Delete(orders, c.Key);
        break;
      case TTreeOp::DeleteLine:
        code = Delete(lines, c.Key);
        break;
    }
    EXPECT_EQ(code, c.Code);
    if (!c.Message.empty()) {
      std::u16string expected = c.Message;
      for (size_t at = expected.find(u"Auftrag"); at != std::u16string::npos; at = expected.find(u"Auftrag", at + name.size()))
        expected.replace(at, 7, name);
      EXPECT_EQ(PendingMessage(c.Code), expected);
    }
    EXPECT_EQ(Rows(orders, 1), c.Orders);
    EXPECT_EQ(Rows(lines, 2), c.Lines);
    EXPECT_EQ(Rows(parts, 2), c.Parts);
    CloseCursors();
  }
}

// The target of an encrypted table's nested reference opens with the key
// the root table is open with, which the session itself does not know.
TEST_F(RefIntTest, ARelativeTargetOpensWithTheRootTablesKey)
{
  ASSERT_EQ(fDatabase->TableCreate(false, u"AuftragK", u"Kennwort",
                                   OrderTreeDictionary({}, {RelativeRef(u".:..", u"ByOrderNo", 1, kRequired)}, {}).get(),
                                   0, false),
            0);
  TqvAbstractCursor* cursor = nullptr;
  ASSERT_NE(fDatabase->CursorOpen(cursor, u"AuftragK:Positionen", u"", 2, 1, 0, false), 0);
  TqvAbstractCursor* orders = nullptr;
  TqvAbstractCursor* lines = nullptr;
  ASSERT_EQ(fDatabase->CursorOpen(orders, u"AuftragK", u"Kennwort", 2, 1, 0, false), 0);
  fCursors.push_back(orders);
  ASSERT_EQ(fDatabase->CursorOpen(lines, u"AuftragK:Positionen", u"Kennwort", 2, 1, 0, false), 0);
  fCursors.push_back(lines);
  ASSERT_EQ(Insert(orders, {10}), 0);
  EXPECT_EQ(Insert(lines, {100, 10}), 0);
  EXPECT_EQ(Insert(lines, {120, 12}), qvErrMasterMissing);
  EXPECT_EQ(Rows(lines, 2), (TRows{{100, 10}}));
}

// ---------------------------------------------------------------------------
// A failing session

// Counts how often the server object it is attached to is destroyed.
class TDestroyCounter : public TqvBaseEngineExtender {
 public:
  TDestroyCounter(TqvExtendableServerObject* aObject, int* aCount) : TqvBaseEngineExtender(nullptr, aObject), fCount(aCount)
  {
  }
  TqvErrorCode Notify(uint8_t aEvent, bool, TqvNotifyArgs) override
  {
    if (aEvent == qvevObjectDestroying)
      ++*fCount;
    return qvErrNone;
  }

 private:
  int* fCount;
};

// A failing session's databases release the resources of their cursors in
// list order. A cursor with references frees its referential-integrity
// engine there, and with it the target cursor the engine opened, which
// stands right after it in the same list: the walk steps over it, every
// cursor goes exactly once, and the tables close.
TEST_F(RefIntTest, AFailingSessionFreesEveryTargetCursorOnce)
{
  struct TCase {
    const char* Name;
    std::u16string Table;              // the source cursor's table
    std::vector<TRow> Rows;            // inserted through it; the last uses the target
    std::vector<std::u16string> Drop;  // the tables made for the case
  };
  // Each case makes its tables (and master rows) in the fixture's database.
  Create(u"CustF", CustDictionary({}).get());
  Create(u"OrdF", OrdDictionary({{u"CustF", u"ByCustNo", {1}, {kRequired}}}).get());
  TqvItemPtr<TqvServerDataDict> tree = TreeDictionary();
  AddReferences(tree.get(), {{u"", u"ById", {1}, {kRequired}, true, false}});
  Create(u"TreeF", tree.get());
  Create(u"AuftragF", OrderTreeDictionary({}, {RelativeRef(u".:..", u"ByOrderNo", 1, kRequired)}, {}).get());
  ASSERT_EQ(Insert(Open(u"CustF"), {1, 7}), 0);
  ASSERT_EQ(Insert(Open(u"AuftragF"), {10}), 0);
  CloseCursors();
  const std::vector<TCase> cases = {
      {"table target", u"OrdF", {{10, 1, N}}, {u"OrdF", u"CustF"}},
      {"clone target", u"TreeF", {{1, N}, {2, 1}}, {u"TreeF"}},
      {"relative target", u"AuftragF:Positionen", {{100, 10}}, {u"AuftragF"}},
  };

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TqvAbstractSession* session = nullptr;
    TqvAbstractDatabase* database = nullptr;
    ASSERT_EQ(fEngine->SessionOpen(session, u"Bernd", u"", u"127.0.0.1", 0), 0);
    ASSERT_EQ(session->DatabaseOpen(database, u"Path", FolderPath(), nullptr, 2, 1, 0), 0);
    TqvAbstractCursor* source = nullptr;
    ASSERT_EQ(database->CursorOpen(source, c.Table, u"", 2, 1, 0, false), 0);
    for (const TRow& row : c.Rows)
      ASSERT_EQ(Insert(source, row), 0);
    // The reference added last is the one the inserts use.
    auto* refInt =
        platform::As<TqvRefIntegrityEngine>(static_cast<TqvServerTableCursor*>(source)->GetRefIntegrityEngine());
    TqvBaseTargetCursorEngine* engine = refInt->GetReference(refInt->GetReferenceCount() - 1)->GetTargetCursorEngine();
    ASSERT_TRUE(engine->HasCursor());
    auto* target = static_cast<TqvServerBaseCursor*>(engine->GetCursor());
    // One more cursor after the target, which the walk must still reach.
    TqvAbstractCursor* later = nullptr;
    ASSERT_EQ(database->CursorOpen(later, c.Table, u"", 0, 1, 0, false), 0);
    int sourceGone = 0;
    int targetGone = 0;
    int laterGone = 0;
    new TDestroyCounter(static_cast<TqvServerBaseCursor*>(source), &sourceGone);
    new TDestroyCounter(target, &targetGone);
    new TDestroyCounter(static_cast<TqvServerBaseCursor*>(later), &laterGone);
    ASSERT_EQ(fEngine->ObjectCount(TqvServerObjectKind::Cursor), 3);

    session->Fail(true, true);
    EXPECT_TRUE(session->IsCleanedUp());
    EXPECT_TRUE(session->Databases().IsEmpty());
    EXPECT_EQ(sourceGone, 1);
    EXPECT_EQ(targetGone, 1);
    EXPECT_EQ(laterGone, 1);
    EXPECT_EQ(fEngine->ObjectCount(TqvServerObjectKind::Cursor), 0);
    session->Free();
    // No cursor of the failed session holds a table: they can be deleted.
    for (const std::u16string& name : c.Drop)
      EXPECT_EQ(fDatabase->TableDelete(name, u""), 0) << platform::Utf16ToUtf8(name);
  }
  EXPECT_EQ(fEngine->ObjectCount(TqvServerObjectKind::Session), 1);
  fSession = nullptr;
  fDatabase = nullptr;
  fEngine.reset();
}

}  // namespace
}  // namespace qvseRefIntEngine_test
}  // namespace quill::test
