/*
 * Checks validation rules by building a small dictionary, hanging rules on its fields or on the
 * whole record, and running a handler made from them over raw record buffers. The rules have to be
 * in place before the handler is made, because it is built from the descriptors. Failures arrive
 * as exceptions, which Catch turns into a code, a message and a class name to compare. CHECK rules
 * need a statement class in the global SqlCheckStatementClass, so tests that evaluate them install
 * a small substitute for their duration. Other tests look at handler creation itself: group
 * counts, server and client side, and unregistered engines.
 */
#include "engine/storage/engines/qvsdValidationEngine.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RuleTestDoubles.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "platform/Variants.h"
#include "tests/engine/foundation/schema/DictSamples.h"
#include "tests/engine/foundation/schema/SchemaTestSupport.h"

namespace quill {
namespace qvsdValidationEngine_test {
namespace {

using test::Catch;
using test::Int32Bytes;

// Stands in for the SQL engine's statement: understands "<name> > <n>"
// (true when the value is NULL or above n) and "raise" (evaluation fails);
// the name is bound when the statement is made, as a parser would.
class TTestSqlCheckStatement : public TqvBaseSqlCheckStatement {
  QV_CLASS_META(TTestSqlCheckStatement, TqvSqlCheckStatementClass)
 public:
  // Binding happens here, so a bad constraint throws while the handler is being made and not
  // during a check.
  TTestSqlCheckStatement(TqvFieldsDescriptor* aFields, std::u16string_view aConstraint, IqvRuleCursor* aCursor,
                         TqvFieldDescriptor* aField)
      : TqvBaseSqlCheckStatement(aFields, aConstraint, aCursor, aField)
  {
    // Leaves fHandle at -1, which Evaluate takes as the order to throw. It also gives tests a
    // statement with nothing bound, on which ResolveName can be called directly.
    if (aConstraint == u"raise")
      return;
    // For "Qty > 0" the separator is found at 3, so the name is "Qty" and the limit is read from
    // position 6.
    const size_t at = aConstraint.find(u" > ");
    if (at == std::u16string_view::npos)
      throw EqvBaseSqlCheckStatementException(qvNoCode, u"syntax error");
    TqvFieldType type;
    TqvLocaleDescriptor* locale;
    int32_t decimals;
    int32_t units;
    // ResolveName reports an unknown name with a negative handle; it does not throw, so the
    // refusal has to be made here.
    fHandle = ResolveName(aConstraint.substr(0, at), type, locale, decimals, units);
    if (fHandle < 0)
      throw EqvBaseSqlCheckStatementException(qvNoCode, u"unknown column");
    fLimit = platform::StrToInt(aConstraint.substr(at + 3));
  }

  // Decides whether BLOB columns can be named: ResolveName gives -1 for "Notes" while this is
  // false and its handle when it is true.
  bool HasCursor() override { return WithBlobs; }
  void GetFieldValue(TqvFieldDescriptor*, bool aOld, platform::Variant& aValue, uint64_t aBlobNr) override
  {
    // The value encodes its origin: BLOB 42 reads as 42 from the new record and would read as 1042
    // from the old one, so a mix-up of the records shows. It is never NULL.
    aValue = platform::Variant(static_cast<int64_t>(aBlobNr) + (aOld ? 1000 : 0));
  }
  bool Evaluate() override
  {
    if (fHandle < 0)
      throw EqvBaseSqlCheckStatementException(qvNoCode, u"evaluation failed");
    platform::Variant value;
    GetValue(fHandle, value);
    // NULL has to be tested first: an unknown result does not violate a CHECK, and only a real
    // value can be compared with the limit.
    return value.IsNull() || value.AsInteger() > fLimit;
  }

  // Shared by all statements of the process, so a test that sets it must put it back to false for
  // the tests after it.
  static inline bool WithBlobs = false;

 private:
  // -1 means that no name is bound; a bound handle is 0 or above.
  int32_t fHandle = -1;
  int32_t fLimit = 0;
};

QV_IMPLEMENT_CLASS_META(TTestSqlCheckStatement, TqvBaseSqlCheckStatement, TqvSqlCheckStatementClass,
                        &qvSqlCheckStatementFactory<TTestSqlCheckStatement>)

// The SQL engine's part for one test: registers the statement class.
// Installs aClass (the test's statement, or none) for one test and puts the
// class that start-up installed back.
class TSqlEngineRegistration {
 public:
  explicit TSqlEngineRegistration(const TqvSqlCheckStatementClass* aClass = &TTestSqlCheckStatement::ClassInfo)
      : fPrevious(SqlCheckStatementClass)
  {
    // The class is looked up when a handler is made, so the registration has to come before the
    // call of Handler().
    SqlCheckStatementClass = aClass;
  }
  // Runs also when a failed ASSERT leaves the test early, so the next test finds the start-up
  // class again.
  ~TSqlEngineRegistration() { SqlCheckStatementClass = fPrevious; }

 private:
  // Not owned, and may be null.
  const TqvSqlCheckStatementClass* fPrevious;
};

using TValues = std::map<int32_t, std::optional<int32_t>>;  // field -> value (nullopt: NULL)

// Fixture with a fresh dictionary of four fields. Their numbers 0 to 3, given by the order of the
// AddField calls, are the keys used in TValues, so a field inserted between them would shift the
// cases of the tests.
class Validations : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Replacing the dictionary makes the earlier field pointers invalid, which is why all of them
    // are assigned again below. This lets a test call SetUp a second time.
    dict = test::NewDictionary();
    fields = dict->GetFieldsDescriptor();
    // Being required gives Name a "$required" rule without any AddRule call, so each server
    // handler has at least this group unless a test lifts the requirement.
    fields->AddField(u"Name", u"", qvtShortString, 10, 0, true);  // 0
    qty = fields->AddField(u"Qty", u"", qvtInt32, 0, 0, false);    // 1
    cap = fields->AddField(u"Cap", u"", qvtInt32, 0, 0, false);    // 2
    code = fields->AddField(u"Code", u"", qvtInt32, 0, 0, false);  // 3
  }

  template <class T>
  T* AddRule(TqvFieldDescriptor* aField, std::u16string_view aName)
  {
    // The rule list does not exist until the first rule is added. Later calls must reuse it so
    // that several rules can stand on one field, in the order they were added.
    TqvFieldValidationsDescriptor* rules = aField->GetValidations();
    if (!rules)
      rules = aField->AddValidations();
    // The cast is unchecked; it holds because the descriptor is created from the class information
    // of the same T.
    return static_cast<T*>(rules->AddValidation(aName, &T::ClassInfo));
  }

  TqvSqlCheckValidationDescriptor* AddRecordCheck(std::u16string_view aName, std::u16string_view aConstraint)
  {
    // The list belongs to the fields descriptor and not to one field, which makes this a rule of
    // the record: it has no NEW or OLD value and its message names no field.
    TqvFieldsValidationsDescriptor* rules = fields->GetValidations();
    if (!rules)
      rules = fields->AddValidations();
    auto* check = static_cast<TqvSqlCheckValidationDescriptor*>(
        rules->AddValidation(aName, &TqvSqlCheckValidationDescriptor::ClassInfo));
    check->SetConstraint(aConstraint);
    return check;
  }

  // The usual rules: Qty 1..100, Cap at most 10, Code frozen once set.
  void AddFieldRules()
  {
    // Bounds are handed over as the raw bytes of the field's type, so an Int32 field needs
    // four-byte values.
    auto* range = AddRule<TqvMinMaxValidationDescriptor>(qty, u"Range");
    range->SetMinimum(Int32Bytes(1));
    range->SetMaximum(Int32Bytes(100));
    // Without a minimum there is no lower limit: -2000000 passes for Cap.
    AddRule<TqvMinMaxValidationDescriptor>(cap, u"Cap")->SetMaximum(Int32Bytes(10));
    AddRule<TqvNoChangeValidationDescriptor>(code, u"Frozen");
  }

  // Makes a handler for the server (0) or the client (1). The result is null when no rule applies
  // to that side, and errors in the rules come out as exceptions. May be called again after rules
  // were changed.
  std::unique_ptr<TqvValidationsHandler> Handler(int32_t aSide = 0)
  {
    // A validated dictionary: the key fields of the rules are in place.
    dict->ValidateAndUpgrade(false);
    // The cursor is a fixture member, so it outlives the handlers that are local to a test.
    return TqvValidationsHandler::CreateForFields(fields, aSide, &cursor);
  }

  // A record with Name "x" and the given integer fields.
  std::vector<uint8_t> Record(const TValues& aValues)
  {
    // The buffer has the length of the current field list, so fields must be added before records
    // are built.
    std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    // Filled in first so that the required field does not fail by accident; an entry {0, nullopt}
    // in the values makes it NULL again.
    fields->SetRecordFieldValue(record.data(), 0, platform::Variant(u"x"));
    // The map runs in field order, whatever order a case lists its values in.
    for (const auto& [field, value] : aValues) {
      if (value)
        fields->SetRecordFieldValue(record.data(), field, platform::Variant(*value));
      else
        fields->SetRecordFieldNull(field, record.data(), true);
    }
    return record;
  }

  // Owns the descriptors that the raw pointers below refer to.
  std::unique_ptr<TqvDataDictionary> dict;
  TqvFieldsDescriptor* fields = nullptr;
  TqvFieldDescriptor* qty = nullptr;
  TqvFieldDescriptor* cap = nullptr;
  TqvFieldDescriptor* code = nullptr;
  test::TTestRuleCursor cursor;
};

// One handler serves all cases, so this also shows that a failed Validate leaves it fit for the
// next record.
TEST_F(Validations, RuleOutcomesAndTheirExactMessages)
{
  AddFieldRules();
  auto handler = Handler();
  ASSERT_NE(handler, nullptr);
  struct TCase {
    std::optional<TValues> Old;  // none for an insert
    TValues New;
    // 0 means that nothing may be thrown.
    TqvErrorCode Code;
    // A null message or class name is not compared; such cases check the code alone.
    const char* Message;
    const char* ClassName;
  };
  // The Range cases stand on both sides of each bound: 0 and 101 fail, 1 and 100 pass. In the last
  // case Cap is listed first, yet Qty's minimum error is expected, because field 1 comes before
  // field 2.
  const TCase cases[] = {
      {std::nullopt, {{1, 50}, {2, 10}, {3, 5}}, 0, nullptr, nullptr},
      {std::nullopt, {{0, std::nullopt}}, qvErrRequiredErr,
       "Field validation \"$required\" for field \"Name\" failed: Field value required.",
       "EqvNotNullValidationEngineException"},
      {std::nullopt, {{1, 0}}, qvErrMinValErr,
       "Field validation \"Range\" for field \"Qty\" failed: Minimum validity check failed.",
       "EqvMinMaxValidationEngineException"},
      {std::nullopt, {{1, 101}}, qvErrMaxValErr,
       "Field validation \"Range\" for field \"Qty\" failed: Maximum validity check failed.",
       "EqvMinMaxValidationEngineException"},
      {std::nullopt, {{1, 1}, {2, -2000000}}, 0, nullptr, nullptr},  // bounds included; only a maximum
      {std::nullopt, {{1, 100}, {2, 11}}, qvErrMaxValErr,
       "Field validation \"Cap\" for field \"Cap\" failed: Maximum validity check failed.", nullptr},
      {std::nullopt, {{1, std::nullopt}, {2, std::nullopt}}, 0, nullptr, nullptr},  // NULL passes
      {TValues{{3, std::nullopt}}, {{3, 5}}, 0, nullptr, nullptr},                 // a NULL may be set
      {TValues{{3, 5}}, {{3, 5}}, 0, nullptr, nullptr},
      {TValues{{3, 5}}, {{3, 6}}, qvErrReadOnlyField,
       "Field validation \"Frozen\" for field \"Code\" failed: Trying to modify read-only field.",
       "EqvNoChangeValidationEngineException"},
      {TValues{{3, 5}}, {{3, std::nullopt}}, qvErrReadOnlyField, nullptr, nullptr},
      // Several failures: the first field in field order is reported.
      {std::nullopt, {{0, std::nullopt}, {1, 0}}, qvErrRequiredErr, nullptr, nullptr},
      {std::nullopt, {{2, 11}, {1, 0}}, qvErrMinValErr, nullptr, nullptr},
  };
  for (const TCase& c : cases) {
    const std::vector<uint8_t> newRecord = Record(c.New);
    std::vector<uint8_t> oldRecord;
    if (c.Old)
      oldRecord = Record(*c.Old);
    // A null old record marks an insert, so there is no earlier value that the Frozen rule could
    // protect.
    auto e = Catch([&] { handler->Validate(c.Old ? oldRecord.data() : nullptr, newRecord.data()); });
    // Works only because the loop variable is a reference into the array; with a copy the
    // difference would be meaningless.
    const auto index = &c - cases;
    EXPECT_EQ(e.Code, c.Code) << index;
    if (c.Message)
      EXPECT_EQ(e.Message, c.Message) << index;
    if (c.ClassName)
      EXPECT_EQ(e.ClassName, c.ClassName) << index;
  }
  // Without a new record the required field is missing.
  EXPECT_EQ(Catch([&] { handler->Validate(nullptr, nullptr); }).Code, qvErrRequiredErr);
}

TEST_F(Validations, RecordLevelRulesAreReportedFirst)
{
  TSqlEngineRegistration sql;
  AddFieldRules();
  TqvSqlCheckValidationDescriptor* check = AddRecordCheck(u"Positive", u"Qty > 0");
  auto handler = Handler();
  ASSERT_NE(handler->GetRecordGroup(), nullptr);
  // Four field groups (Name by its required check, Qty, Cap and Code) and the record group.
  EXPECT_EQ(handler->GetGroupCount(), 5);

  // Breaks three rules at once: Name is missing, Qty is below its minimum of 1, and "Qty > 0" is
  // false. The code returned therefore tells which one was asked first.
  const std::vector<uint8_t> bad = Record({{0, std::nullopt}, {1, -1}});
  auto e = Catch([&] { handler->Validate(nullptr, bad.data()); });
  EXPECT_EQ(e.Code, qvErrExprValErr);
  EXPECT_EQ(e.Message, "Fields validation \"Positive\" failed: Expression validity check failed.");
  EXPECT_EQ(e.ClassName, "EqvSqlCheckValidationEngineException");

  // The rule's own message replaces the standard one.
  check->SetErrorMessage(u"Qty must be positive");
  // Made anew so that the handler is built from the descriptor with the changed message.
  handler = Handler();
  EXPECT_EQ(Catch([&] { handler->Validate(nullptr, bad.data()); }).Message,
            "Fields validation \"Positive\" failed: Qty must be positive");
  // Once the record rule passes, the field rules are asked.
  const std::vector<uint8_t> noName = Record({{0, std::nullopt}, {1, 5}});
  EXPECT_EQ(Catch([&] { handler->Validate(nullptr, noName.data()); }).Code, qvErrRequiredErr);
}

// Required fields without rules of their own are checked by their null bits
// together (here in two bytes of the null flags); a missing one is still
// reported only after the failing rules of the fields before it.
TEST_F(Validations, FieldsThatAreOnlyRequiredKeepTheirPlaceInTheOrder)
{
  AddFieldRules();
  for (const char16_t* name : {u"F4", u"F5", u"F6", u"F7", u"F8"})
    fields->AddField(name, u"", qvtInt32, 0, 0, false);
  fields->AddField(u"Late", u"", qvtInt32, 0, 0, true);  // 9
  auto handler = Handler();
  // Name, Qty, Cap, Code and Late; F4 to F8 have no rules and get no group.
  EXPECT_EQ(handler->GetGroupCount(), 5);
  struct TCase {
    TValues New;
    TqvErrorCode Code;
    const char* Message;
  };
  // Qty = 0 is combined with a missing field on either side of it. With Late (9) missing the
  // minimum error wins, with Name (0) missing the required error does. A check that handled all
  // null bits at once, before the other rules, would get the first of these wrong.
  const TCase cases[] = {
      {{{1, 5}, {9, 1}}, 0, nullptr},
      {{{1, 5}, {9, std::nullopt}}, qvErrRequiredErr,
       "Field validation \"$required\" for field \"Late\" failed: Field value required."},
      {{{1, 0}, {9, std::nullopt}}, qvErrMinValErr, nullptr},
      {{{0, std::nullopt}, {1, 0}, {9, 1}}, qvErrRequiredErr, nullptr},
      {{{1, 5}, {2, 11}, {9, 1}}, qvErrMaxValErr, nullptr},
  };
  for (const TCase& c : cases) {
    const std::vector<uint8_t> record = Record(c.New);
    auto e = Catch([&] { handler->Validate(nullptr, record.data()); });
    const auto index = &c - cases;
    EXPECT_EQ(e.Code, c.Code) << index;
    if (c.Message)
      EXPECT_EQ(e.Message, c.Message) << index;
  }
}

// Records whose only rules are required checks in one byte of the null
// flags: a NULL in a field that is not required passes, a missing required
// one fails with its field's message; also when that byte is not the first.
TEST_F(Validations, RequiredChecksAloneLookAtTheirByteOfTheNullFlags)
{
  for (bool secondByte : {false, true}) {
    // Each round needs its own dictionary, since the last one has been changed. The handler of the
    // previous round is already gone, being local to the loop body.
    SetUp();
    for (const char16_t* name : {u"F4", u"F5", u"F6", u"F7", u"F8"})
      fields->AddField(name, u"", qvtInt32, 0, 0, false);
    fields->AddField(u"Late", u"", qvtInt32, 0, 0, secondByte);  // 9
    fields->AddField(u"Last", u"", qvtInt32, 0, 0, false);       // 10
    // Leaves Late (9) as the only required field, in the second byte of flags. The other round
    // requires Name (0) and Cap (2), both in the first byte.
    if (secondByte)
      fields->GetField(0)->SetRequired(false);
    else
      cap->SetRequired(true);
    auto handler = Handler();
    ASSERT_NE(handler, nullptr);
    TValues withoutRequired{{1, 1}, {2, 1}, {9, 1}};
    // Starts from a record with all required fields set and takes away just one, so the message
    // can name only that field.
    withoutRequired[secondByte ? 9 : 2] = std::nullopt;
    struct TCase {
      TValues New;
      TqvErrorCode Code;
    };
    // The second case puts NULL into fields 8 and 10, the neighbours of Late in its byte, and into
    // Qty. It fails if the check looks at the whole byte and not at the bits of required fields.
    const TCase cases[] = {
        {{{2, 1}, {9, 1}}, 0},
        {{{1, std::nullopt}, {2, 1}, {8, std::nullopt}, {9, 1}, {10, std::nullopt}}, 0},
        {withoutRequired, qvErrRequiredErr},
    };
    for (const TCase& c : cases) {
      const std::vector<uint8_t> record = Record(c.New);
      auto e = Catch([&] { handler->Validate(nullptr, record.data()); });
      EXPECT_EQ(e.Code, c.Code) << secondByte << " " << (&c - cases);
      if (c.Code != 0)
        EXPECT_EQ(e.Message, std::string("Field validation \"$required\" for field \"") +
                                 (secondByte ? "Late" : "Cap") + "\" failed: Field value required.");
    }
  }
}

TEST_F(Validations, ACheckWithoutSqlEngineRefusesEveryRecord)
{
  // Passing null explicitly keeps the test independent of any class installed at start-up.
  TSqlEngineRegistration none(nullptr);
  AddRecordCheck(u"Positive", u"Qty > 0");
  auto handler = Handler();
  auto* rule = static_cast<TqvSqlCheckValidationEngine*>(handler->GetRecordGroup()->GetRule(0));
  // The handler is still made without a statement; the error waits until a record is validated.
  EXPECT_EQ(rule->GetStatement(), nullptr);
  // Qty = 5 satisfies the constraint, so the refusal comes from the absent engine and not from the
  // value.
  const std::vector<uint8_t> good = Record({{1, 5}});
  auto e = Catch([&] { handler->Validate(nullptr, good.data()); });
  EXPECT_EQ(e.Code, qvErrNotSupported);
  EXPECT_EQ(e.Message, "Evaluation of CHECK constraint requires an SQL engine");
  EXPECT_EQ(e.ClassName, "EqvSqlCheckValidationEngineException");
}

TEST_F(Validations, ChecksOfAFieldSeeItsNewAndOldValue)
{
  TSqlEngineRegistration sql;
  AddRule<TqvSqlCheckValidationDescriptor>(qty, u"MoreThanTwo")->SetConstraint(u"NEW > 2");
  AddRule<TqvSqlCheckValidationDescriptor>(qty, u"WasAboveOne")->SetConstraint(u"OLD > 1");
  AddRule<TqvSqlCheckValidationDescriptor>(qty, u"CapOverMinusOne")->SetConstraint(u"Cap > -1");
  // Always fails and stands last, so a report of "Broken" proves that the three rules before it
  // passed.
  AddRule<TqvSqlCheckValidationDescriptor>(qty, u"Broken")->SetConstraint(u"raise");
  auto handler = Handler();
  struct TCase {
    std::optional<TValues> Old;
    TValues New;
    const char* Failing;  // the rule reported, nullptr when all pass (up to "Broken")
  };
  // On an insert OLD is NULL, so "OLD > 1" passes. In the fourth case OLD is 1 and NEW is 3: the
  // first rule passes and 1 > 1 fails. In the fifth OLD is 2, and Cap = -1 fails "Cap > -1".
  const TCase cases[] = {
      {std::nullopt, {{1, 3}, {2, 0}}, "Broken"},
      {std::nullopt, {{1, 2}}, "MoreThanTwo"},
      {std::nullopt, {{1, std::nullopt}, {2, std::nullopt}}, "Broken"},  // unknown passes
      {TValues{{1, 1}}, {{1, 3}}, "WasAboveOne"},
      {TValues{{1, 2}}, {{1, 3}, {2, -1}}, "CapOverMinusOne"},
  };
  for (const TCase& c : cases) {
    const std::vector<uint8_t> newRecord = Record(c.New);
    std::vector<uint8_t> oldRecord;
    if (c.Old)
      oldRecord = Record(*c.Old);
    auto e = Catch([&] { handler->Validate(c.Old ? oldRecord.data() : nullptr, newRecord.data()); });
    // The code is the same for "Broken": an exception inside Evaluate is reported like a false
    // result, under the name of the rule.
    EXPECT_EQ(e.Code, qvErrExprValErr) << &c - cases;
    EXPECT_EQ(e.Message, std::string("Field validation \"") + c.Failing +
                             "\" for field \"Qty\" failed: Expression validity check failed.")
        << &c - cases;
  }
  // A constraint the SQL engine cannot bind fails when the handler is made.
  AddRule<TqvSqlCheckValidationDescriptor>(qty, u"Unknown")->SetConstraint(u"Nope > 1");
  // Here the statement's own exception gets through, unlike one thrown during evaluation.
  EXPECT_EQ(Catch([&] { Handler(); }).ClassName, "EqvBaseSqlCheckStatementException");
}

TEST_F(Validations, StatementNamesAndValues)
{
  fields->AddField(u"Notes", u"", qvtBlobMemo, 0, 0, false);  // 4
  struct TName {
    const char16_t* Name;
    bool Blobs;
    int32_t Handle;
  };
  // A field's handle is its number, and the "OLD$" prefix adds qvCheckOldRecordHandle to it: "cap"
  // gives 2 and "Old$Cap" 2 plus that offset. Upper and lower case do not matter.
  const TName names[] = {
      {u"new", false, qvCheckNewValueHandle}, {u"OLD", false, qvCheckOldValueHandle},
      {u"cap", false, 2},                     {u"Old$Cap", false, 2 + qvCheckOldRecordHandle},
      {u"Nope", false, -1},                   {u"OLD$Nope", false, -1},
      {u"Notes", false, -1},                  {u"Notes", true, 4},
      {u"OLD$Notes", true, 4 + qvCheckOldRecordHandle},
  };
  for (const TName& n : names) {
    TTestSqlCheckStatement::WithBlobs = n.Blobs;
    TTestSqlCheckStatement statement(fields, u"raise", &cursor, qty);
    // Starts with a type that no case expects, so the comparisons below show that ResolveName has
    // set it.
    TqvFieldType type = qvtBoolean;
    TqvLocaleDescriptor* locale = nullptr;
    int32_t decimals = -1;
    int32_t units = -1;
    EXPECT_EQ(statement.ResolveName(n.Name, type, locale, decimals, units), n.Handle) << test::Utf8(n.Name);
    if (n.Handle == qvCheckNewValueHandle)
      EXPECT_EQ(type, qvtInt32);
    if (n.Handle == 4)
      EXPECT_EQ(type, qvtBlobMemo);
  }
  TTestSqlCheckStatement::WithBlobs = false;

  // A record-level statement knows no NEW and OLD.
  TTestSqlCheckStatement recordLevel(fields, u"raise", &cursor, nullptr);
  TqvFieldType type;
  TqvLocaleDescriptor* locale;
  int32_t decimals;
  int32_t units;
  EXPECT_EQ(recordLevel.ResolveName(u"NEW", type, locale, decimals, units), -1);
  EXPECT_EQ(recordLevel.GetFieldNumber(), -1);

  // Values: the checked field's through the value pointers, the others
  // from their record; BLOB numbers through GetFieldValue.
  class TProbe : public TTestSqlCheckStatement {
   public:
    using TTestSqlCheckStatement::TTestSqlCheckStatement;
    // Check calls this while the records are attached, the only time at which GetValue has
    // something to read. It notes what each handle yields and returns true, so Check succeeds.
    bool Evaluate() override
    {
      for (int32_t handle : {qvCheckNewValueHandle, qvCheckOldValueHandle, 2, 2 + qvCheckOldRecordHandle, 4,
                             4 + qvCheckOldRecordHandle}) {
        // A new variant for each handle, so no value can be carried over from the one before.
        platform::Variant value;
        GetValue(handle, value);
        Seen.push_back(value.IsNull() ? std::u16string(u"null") : value.AsString());
      }
      return true;
    }
    std::vector<std::u16string> Seen;
  };
  std::vector<uint8_t> oldRecord = Record({{1, 7}, {2, 8}});
  std::vector<uint8_t> newRecord = Record({{1, 9}, {2, std::nullopt}});
  // A BLOB field holds the eight-byte number of its BLOB, lowest byte first; this one is 42.
  const uint8_t blobNumber[8] = {42, 0, 0, 0, 0, 0, 0, 0};
  fields->SetRecordFieldData(4, newRecord.data(), blobNumber);
  TProbe probe(fields, u"raise", &cursor, qty);
  EXPECT_EQ(probe.GetFieldType(), qvtInt32);
  EXPECT_EQ(probe.GetFieldSize(), 4);
  EXPECT_TRUE(probe.Check(fields->GetRecordFieldPtr(1, oldRecord.data()), oldRecord.data(), newRecord.data(),
                          fields->GetRecordFieldPtr(1, newRecord.data())));
  // In the order of the handles: NEW and OLD of Qty, Cap from the new and the old record, Notes
  // from both. The old Notes was never set and reads as null, not as a number above 1000, so
  // GetFieldValue is not asked for a NULL BLOB.
  EXPECT_EQ(probe.Seen, (std::vector<std::u16string>{u"9", u"7", u"null", u"8", u"42", u"null"}));
  EXPECT_EQ(probe.GetNewRecord(), nullptr);  // cleared after the check
}

TEST_F(Validations, HandlersExistOnlyForRulesOfTheirSide)
{
  // Nothing to check.
  auto plain = test::NewDictionary();
  plain->GetFieldsDescriptor()->AddField(u"A", u"", qvtInt32, 0, 0, false);
  // The answer is a null pointer and not an empty handler, so callers must test for it.
  EXPECT_EQ(TqvValidationsHandler::CreateForFields(plain->GetFieldsDescriptor(), 0, &cursor), nullptr);

  // The required check is the server's: a client handler has nothing.
  auto server = Handler(0);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->GetGroupCount(), 1);
  EXPECT_EQ(server->GetFieldGroup(0)->GetRule(0)->GetName(), u"$required");
  EXPECT_EQ(Handler(1), nullptr);

  // A rule for both sides, a CHECK (server only) and a server rule.
  auto* both = AddRule<TqvMinMaxValidationDescriptor>(cap, u"Cap");
  both->SetMaximum(Int32Bytes(10));
  // Needed for the client to see the rule; Frozen below keeps the default and stays with the
  // server.
  both->SetApplyAt(qvApplyAtServer | qvApplyAtClient);
  AddRule<TqvNoChangeValidationDescriptor>(code, u"Frozen");
  // Asking for both sides has no effect on a CHECK: the client handler below has no record group.
  AddRecordCheck(u"Positive", u"Qty > 0")->SetApplyAt(qvApplyAtServer | qvApplyAtClient);
  auto client = Handler(1);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->GetGroupCount(), 1);
  EXPECT_EQ(client->GetRecordGroup(), nullptr);
  // Groups are looked up by field number, not by position among the existing groups; a field
  // without rules for this side gives null.
  EXPECT_EQ(client->GetFieldGroup(0), nullptr);
  EXPECT_EQ(client->GetFieldGroup(3), nullptr);
  ASSERT_NE(client->GetFieldGroup(2), nullptr);
  EXPECT_TRUE(client->GetFieldGroup(2)->GetRule(0)->Is<TqvMinMaxValidationEngine>());
  // Name, Cap, Code and the record; Qty has no rule in this test.
  EXPECT_EQ(Handler(0)->GetGroupCount(), 4);
}

TEST_F(Validations, UnregisteredEnginesAreRefused)
{
  AddFieldRules();
  struct TCase {
    const TqvRegisterableEngineClass* Class;
    const char* Message;
    const char* ClassName;
  };
  const TCase cases[] = {
      {&TqvMinMaxValidationEngine::ClassInfo, "Unknown Validation engine: \"TqvMinMaxValidationEngine\"",
       "EqvBaseFieldValidationEngineException"},
      {&TqvFieldValidationsEngine::ClassInfo, "Unknown Validations engine: \"TqvFieldValidationsEngine\"",
       "EqvBaseValidationsEngineException"},
  };
  for (const TCase& c : cases) {
    // The registry is shared by the whole process. Catch holds the exception back, so the class is
    // registered again before any comparison is made.
    TqvBaseRegisterableEngine::Unregister(*c.Class);
    auto e = Catch([&] { Handler(); });
    TqvBaseRegisterableEngine::Register(*c.Class);
    EXPECT_EQ(e.Code, qvErrUnknownSubEngine);
    EXPECT_EQ(e.Message, c.Message);
    EXPECT_EQ(e.ClassName, c.ClassName);
  }
}

}  // namespace
}  // namespace qvsdValidationEngine_test
}  // namespace quill
