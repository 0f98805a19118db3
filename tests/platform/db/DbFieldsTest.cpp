// Fields, field and index definitions, parameters and links of the dataset
// framework, on the in-memory dataset: values of every mapped type written
// through the fields and read back from the stored record, conversions of
// the accessors, calculated and lookup fields, filters and searches,
// master links, and the parameters' stream form.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdb.h"
#include "platform/CodePages.h"
#include "platform/DateTime.h"
#include "platform/DbDefs.h"
#include "platform/DbErrors.h"
#include "platform/DbLinks.h"
#include "platform/Filer.h"
#include "platform/Streams.h"
#include "platform/Variants.h"
#include "tests/support/MemDataSet.h"

namespace quill::test {
namespace DbFields_test {
namespace {

using namespace platform;

// Frees a component at the end of the scope.
template <class T>
struct TOwnedComponent {
  T* Object;
  // Frees whatever Object points to at that moment. A copy would free the same component a second
  // time, so holders are built in place and not copied.
  ~TOwnedComponent() { Object->Free(); }
  T* operator->() const { return Object; }
  // Lets a holder be passed where a plain component pointer is expected, as in
  // field->SetDataSet(ds).
  operator T*() const { return Object; }
};

template <class T>
TOwnedComponent<T> Make()
{
  // The braces build the returned holder directly in the caller's variable, so no temporary exists
  // whose destructor would free the component.
  return {Create<T>(nullptr)};
}

// Writes a value through each field, closes and reopens the dataset, and compares what the table
// gives back. Several inputs are chosen too long or too precise, to show where a field cuts, pads
// or normalises.
TEST(DbFields, EveryMappedTypeRoundTripsThroughTheRecord)
{
  TMemTable table;
  table.AddField(u"Flag", qvtBoolean);
  table.AddField(u"Day", qvtDate);
  table.AddField(u"Clock", qvtTime);
  table.AddField(u"Stamp", qvtDateTime);
  table.AddField(u"Money", qvtCurrency);
  table.AddField(u"Dec", qvtBCD, 10, 2);
  table.AddField(u"Id", qvtGuid);
  table.AddField(u"Wide", qvtWideString, 6);
  table.AddField(u"Raw", qvtByteArray, 4);
  table.AddField(u"Big", qvtInt64);
  table.AddField(u"Small", qvtInt16);
  table.AddField(u"W", qvtWord16);
  table.AddField(u"Real", qvtDouble);
  table.AddField(u"Text", qvtNullString, 5);
  table.AddField(u"Memo", qvtBlobMemo);
  table.AddField(u"WMemo", qvtBlobWideMemo);
  auto ds = Make<TMemDataSet>();
  ds->SetTable(&table);
  ds->Open();
  // The field class expected for each column type when the dataset makes its own fields on
  // opening.
  const std::pair<const char16_t*, const char*> kClasses[] = {
      {u"Flag", "TBooleanField"}, {u"Day", "TDateField"},       {u"Clock", "TTimeField"},
      {u"Stamp", "TDateTimeField"}, {u"Money", "TCurrencyField"}, {u"Dec", "TBCDField"},
      {u"Id", "TGuidField"},      {u"Wide", "TWideStringField"}, {u"Raw", "TBytesField"},
      {u"Big", "TLargeintField"}, {u"Small", "TSmallintField"}, {u"W", "TWordField"},
      {u"Real", "TFloatField"},   {u"Text", "TStringField"},     {u"Memo", "TMemoField"},
      {u"WMemo", "TWideMemoField"}};
  for (const auto& [name, className] : kClasses)
    EXPECT_EQ(Utf16ToUtf8(ds->FieldByName(name)->ClassName()), className) << Utf16ToUtf8(name);

  // One stamp goes into three fields: Day keeps only the date, Clock only the time and Stamp both.
  const TDateTime stamp = EncodeDate(2024, 3, 1) + EncodeTime(10, 30, 15, 250);
  ds->Append();
  ds->FieldByName(u"Flag")->SetAsBoolean(true);
  ds->FieldByName(u"Day")->SetAsDateTime(stamp);
  ds->FieldByName(u"Clock")->SetAsDateTime(stamp);
  ds->FieldByName(u"Stamp")->SetAsDateTime(stamp);
  ds->FieldByName(u"Money")->SetAsFloat(1234.5678);
  ds->FieldByName(u"Dec")->SetAsString(u"12.345");
  ds->FieldByName(u"Id")->SetAsString(u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  ds->FieldByName(u"Wide")->SetAsString(u"\u041F\u0440\u0438\u0432\u0435\u0442 mehr");
  // Three bytes for a field of four; the missing last byte reads back as 0.
  ds->FieldByName(u"Raw")->SetAsBytes({1, 2, 3});
  // Far outside the 32-bit range, so a detour through a 32-bit integer would lose the value.
  ds->FieldByName(u"Big")->SetAsLargeInt(-5000000000000);
  ds->FieldByName(u"Small")->SetAsString(u"-300");
  // Above 32767, so a signed 16-bit reading would come back negative.
  ds->FieldByName(u"W")->SetAsInteger(65000);
  ds->FieldByName(u"Real")->SetAsFloat(0.1);
  ds->FieldByName(u"Text")->SetAsString(u"S\u00FC\u00DFes Leben");
  ds->FieldByName(u"Memo")->SetAsString(u"Notiz mit \u00E4");
  ds->FieldByName(u"WMemo")->SetAsString(u"\u041F\u0440\u0438");
  // 40000 does not fit a 16-bit signed integer. Both refused writes leave the earlier value in
  // place, as the reads after reopening show: -300 and the first GUID.
  EXPECT_THROW(ds->FieldByName(u"Small")->SetAsInteger(40000), EDatabaseError);
  EXPECT_THROW(ds->FieldByName(u"Id")->SetAsString(u"{nicht-hex}"), EConvertError);
  ds->Post();
  // Reopening makes the reads below come from the table's stored row instead of the buffer that
  // was just written.
  ds->Close();
  ds->Open();

  EXPECT_TRUE(ds->FieldByName(u"Flag")->GetAsBoolean());
  EXPECT_EQ(ds->FieldByName(u"Flag")->GetAsString(), u"True");
  EXPECT_EQ(ds->FieldByName(u"Day")->GetAsDateTime(), EncodeDate(2024, 3, 1));
  EXPECT_EQ(ds->FieldByName(u"Clock")->GetAsDateTime(), EncodeTime(10, 30, 15, 250));
  EXPECT_EQ(ds->FieldByName(u"Stamp")->GetAsDateTime(), stamp);
  EXPECT_EQ(ds->FieldByName(u"Day")->GetAsString(), u"3/1/2024");
  EXPECT_DOUBLE_EQ(ds->FieldByName(u"Money")->GetAsFloat(), 1234.5678);
  // Currency counts ten-thousandths, so 1234.5678 is the scaled integer 12345678.
  EXPECT_EQ(ds->FieldByName(u"Money")->GetAsCurrency(), Currency::FromScaled(12345678));
  EXPECT_EQ(ds->FieldByName(u"Dec")->GetAsString(), u"12.34") << "normalised to two places";
  EXPECT_EQ(ds->FieldByName(u"Id")->GetAsString(), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(ds->FieldByName(u"Wide")->GetAsString(), u"\u041F\u0440\u0438\u0432\u0435\u0442") << "cut to 6";
  EXPECT_EQ(ds->FieldByName(u"Raw")->GetAsBytes(), (std::vector<uint8_t>{1, 2, 3, 0}));
  EXPECT_EQ(ds->FieldByName(u"Big")->GetAsLargeInt(), -5000000000000);
  EXPECT_EQ(ds->FieldByName(u"Small")->GetAsInteger(), -300);
  EXPECT_EQ(ds->FieldByName(u"W")->GetAsInteger(), 65000);
  EXPECT_EQ(ds->FieldByName(u"Real")->GetAsString(), u"0.1");
  EXPECT_EQ(ds->FieldByName(u"Text")->GetAsString(), u"S\u00FC\u00DFes") << "cut to 5 characters";
  EXPECT_EQ(ds->FieldByName(u"Memo")->GetAsString(), u"Notiz mit \u00E4");
  EXPECT_EQ(ds->FieldByName(u"WMemo")->GetAsString(), u"\u041F\u0440\u0438");
  EXPECT_EQ(ds->FieldByName(u"Memo")->GetAsVariant().Type(), varString);

  // Clearing a memo leaves it NULL; other fields read their empty values.
  ds->Edit();
  ds->FieldByName(u"Memo")->Clear();
  // An empty text clears a number field: its variant is NULL, while the integer getter still
  // answers 0.
  ds->FieldByName(u"Small")->SetAsString(u"");
  EXPECT_TRUE(As<TBlobField>(ds->FieldByName(u"Memo"))->Modified());
  ds->Post();
  EXPECT_TRUE(ds->FieldByName(u"Memo")->IsNull());
  EXPECT_EQ(ds->FieldByName(u"Small")->GetAsInteger(), 0);
  EXPECT_TRUE(ds->FieldByName(u"Small")->GetAsVariant().IsNull());
}

// While OnValidate runs, the typed getters read the value being validated,
// not the record's; a field without a dataset neither reads nor writes.
TEST(DbFields, TypedAccessorsDuringValidationAndWithoutDataSet)
{
  TMemTable table;
  table.AddField(u"Big", qvtInt64);
  table.AddField(u"Int", qvtInt32);
  table.AddField(u"Real", qvtDouble);
  table.AddField(u"Flag", qvtBoolean);
  table.AddField(u"Stamp", qvtDateTime);
  auto ds = Make<TMemDataSet>();
  ds->SetTable(&table);
  ds->Open();
  const TDateTime stamp = EncodeDate(2025, 6, 30) + EncodeTime(8, 15, 0, 0);
  // Every read as a double (the integers here are exact in one).
  struct TCase {
    const char16_t* Name;
    // Puts a different value in the record first, so a getter that reads the record during
    // validation gives a visibly wrong result.
    std::function<void(TField*)> WriteOld;
    std::function<void(TField*)> WriteNew;
    std::function<double(TField*)> Read;
    // The value WriteNew stores, in the form Read returns it, so one comparison serves all types.
    double New;
  };
  const TCase kCases[] = {
      {u"Big", [](TField* f) { f->SetAsLargeInt(7); }, [](TField* f) { f->SetAsLargeInt(-9000000000); },
       [](TField* f) { return double(f->GetAsLargeInt()); }, -9000000000.0},
      {u"Int", [](TField* f) { f->SetAsInteger(3); }, [](TField* f) { f->SetAsInteger(-42); },
       [](TField* f) { return double(f->GetAsLargeInt()); }, -42.0},
      {u"Real", [](TField* f) { f->SetAsFloat(1.5); }, [](TField* f) { f->SetAsFloat(-0.25); },
       [](TField* f) { return f->GetAsFloat(); }, -0.25},
      {u"Flag", [](TField* f) { f->SetAsBoolean(false); }, [](TField* f) { f->SetAsBoolean(true); },
       [](TField* f) { return f->GetAsBoolean() ? 1.0 : 0.0; }, 1.0},
      {u"Stamp", [](TField* f) { f->SetAsDateTime(EncodeDate(2000, 1, 1)); },
       [&](TField* f) { f->SetAsDateTime(stamp); }, [](TField* f) { return double(f->GetAsDateTime()); },
       double(stamp)},
  };
  ds->Append();
  for (const TCase& c : kCases) {
    SCOPED_TRACE(Utf16ToUtf8(c.Name));
    TField* field = ds->FieldByName(c.Name);
    c.WriteOld(field);
    double seen = 0;
    // The handler reads through the sender while WriteNew is still running, which is the moment
    // under test.
    field->SetOnValidate([&](TField* aSender) { seen = c.Read(aSender); });
    c.WriteNew(field);
    EXPECT_EQ(seen, c.New);
    // The handler refers to the loop's local seen and must not stay on the field after this round.
    field->SetOnValidate(nullptr);
    EXPECT_EQ(c.Read(field), c.New);
  }
  ds->Cancel();

  // Typed accessors need a record buffer, which a field that belongs to no dataset does not have.
  auto loose = Make<TLargeintField>();
  EXPECT_THROW(loose->GetAsLargeInt(), EDatabaseError);
  EXPECT_THROW(loose->SetAsLargeInt(1), EDatabaseError);
}

TEST(DbFields, TextIsCutAtAWholeCharacterOfTheSystemCodePage)
{
  // The system code page is global state; the byte checks of the next test expect 1252, so it is
  // set back at the end.
  ASSERT_TRUE(SetSystemCodePage(CP_UTF8));
  TMemTable table;
  table.AddField(u"Text", qvtNullString, 5);
  auto ds = Make<TMemDataSet>();
  ds->SetTable(&table);
  ds->Open();
  ds->Append();
  // Each letter takes two bytes in UTF-8. Two fill four of the five bytes, and the third would be
  // split after its first byte, so it is dropped.
  ds->FieldByName(u"Text")->SetAsString(u"\u00E4\u00F6\u00FC");
  EXPECT_EQ(ds->FieldByName(u"Text")->GetAsString(), u"\u00E4\u00F6") << "six bytes: the third letter goes whole";
  // One byte for the letter and four for the surrogate pair fill the field exactly, which leaves
  // no room for b.
  ds->FieldByName(u"Text")->SetAsString(u"a\U0001F600b");
  EXPECT_EQ(ds->FieldByName(u"Text")->GetAsString(), u"a\U0001F600") << "the pair stays together";
  ds->Cancel();
  SetSystemCodePage(1252);
}

// Text reads: wider than the usual field, trailing blanks of a fixed-width
// field (also nothing but blanks), NULL, and the system code page as it is
// at each read.
TEST(DbFields, TextReadsOfEveryWidthAndTheCurrentCodePage)
{
  TMemTable table;
  table.AddField(u"Short", qvtNullString, 10);
  table.AddField(u"Long", qvtNullString, 2000);
  auto ds = Make<TMemDataSet>();
  ds->SetTable(&table);
  for (const char16_t* name : {u"Short", u"Long"}) {
    TStringField* field = Create<TStringField>(ds.Object);
    field->SetFieldName(name);
    // Sizes must equal those of the table's columns, since opening refuses a persistent field of
    // another size.
    field->SetSize(name[0] == u'S' ? 10 : 2000);
    field->SetDataSet(ds);
  }
  TStringField* fixed = Create<TStringField>(ds.Object);
  fixed->SetFieldName(u"Fixed");
  // Fixed has no column in the table; OnCalcFields supplies its text, so trailing blanks can be
  // tried out by changing one string.
  fixed->SetFieldKind(fkCalculated);
  fixed->SetSize(6);
  fixed->SetFixedChar(true);
  fixed->SetDataSet(ds);
  std::u16string calculated = u"B\u00E4r  ";
  // Captures calculated by reference, so a new text takes effect at the next Refresh.
  ds->OnCalcFields = [&](TDataSet*) { fixed->SetAsString(calculated); };
  ds->Open();

  // 1500 letters and a z make 1501 characters, each one byte in code page 1252, hence the byte
  // count below.
  std::u16string wide(1500, u'\u00E4');
  wide += u"z";
  ds->Append();
  ds->FieldByName(u"Short")->SetAsString(u"\u00C4pfel");
  ds->FieldByName(u"Long")->SetAsString(wide);
  ds->Post();
  EXPECT_EQ(ds->FieldByName(u"Long")->GetAsString(), wide);
  EXPECT_EQ(ds->FieldByName(u"Long")->GetAsAnsiString().size(), 1501u);
  EXPECT_EQ(fixed->GetAsString(), u"B\u00E4r");
  EXPECT_EQ(fixed->GetAsAnsiString(), "B\xE4r");
  calculated = u"   ";
  ds->Refresh();
  EXPECT_EQ(fixed->GetAsString(), u"");

  // The byte E4 is a in 1252 and de in 1251: each read converts with the
  // page set at that moment.
  EXPECT_EQ(ds->FieldByName(u"Short")->GetAsString(), u"\u00C4pfel");
  // The stored bytes stay as they are; only their reading changes, which is why going back to 1252
  // restores the letter.
  ASSERT_TRUE(SetSystemCodePage(1251));
  EXPECT_EQ(ds->FieldByName(u"Long")->GetAsString().front(), u'\u0434');
  SetSystemCodePage(1252);
  EXPECT_EQ(ds->FieldByName(u"Long")->GetAsString().front(), u'\u00E4');

  ds->Edit();
  ds->FieldByName(u"Short")->Clear();
  EXPECT_EQ(ds->FieldByName(u"Short")->GetAsString(), u"");
  EXPECT_EQ(ds->FieldByName(u"Short")->GetAsAnsiString(), "");
  ds->Cancel();
}

// Twice is computed by the callback and GroupTitle is fetched from a second dataset, so neither
// has a column in the tasks table. Groups 1 and 2 exist and the second task names group 3, which
// covers a lookup without a match.
TEST(DbFields, CalculatedAndLookupFields)
{
  TMemTable groups;
  groups.AddField(u"GroupId", qvtInt32);
  groups.AddField(u"Title", qvtNullString, 20);
  auto groupSet = Make<TMemDataSet>();
  groupSet->SetTable(&groups);
  groupSet->Open();
  groupSet->AppendRecord({Variant(1), Variant(u"Arbeit")});
  groupSet->AppendRecord({Variant(2), Variant(u"Privat")});

  TMemTable tasks;
  tasks.AddField(u"Id", qvtInt32);
  tasks.AddField(u"GroupId", qvtInt32);
  auto ds = Make<TMemDataSet>();
  ds->SetTable(&tasks);
  TIntegerField* id = Create<TIntegerField>(ds.Object);
  id->SetFieldName(u"Id");
  id->SetDataSet(ds);
  TIntegerField* group = Create<TIntegerField>(ds.Object);
  group->SetFieldName(u"GroupId");
  group->SetDataSet(ds);
  TIntegerField* twice = Create<TIntegerField>(ds.Object);
  twice->SetFieldName(u"Twice");
  twice->SetFieldKind(fkCalculated);
  twice->SetDataSet(ds);
  TStringField* title = Create<TStringField>(ds.Object);
  title->SetFieldName(u"GroupTitle");
  title->SetFieldKind(fkLookup);
  title->SetLookupDataSet(groupSet);
  // KeyFields names the column in this dataset, LookupKeyFields the one it is matched with in
  // groupSet; the Title of the matching row becomes the value.
  title->SetKeyFields(u"GroupId");
  title->SetLookupKeyFields(u"GroupId");
  title->SetLookupResultField(u"Title");
  title->SetDataSet(ds);
  int calcCalls = 0;
  ds->OnCalcFields = [&](TDataSet*) {
    ++calcCalls;
    twice->SetAsInteger(id->GetAsInteger() * 2);
  };
  ds->Open();
  ds->AppendRecord({Variant(7), Variant(2)});
  ds->AppendRecord({Variant(8), Variant(3)});
  ds->First();
  EXPECT_GT(calcCalls, 0);
  EXPECT_EQ(twice->FieldNo(), -1);
  EXPECT_EQ(twice->GetAsInteger(), 14);
  EXPECT_EQ(title->GetAsString(), u"Privat");
  ds->Next();
  EXPECT_EQ(twice->GetAsInteger(), 16);
  EXPECT_TRUE(title->IsNull()) << "no group 3";
  // Calculated values are recomputed when a data field changes.
  ds->Edit();
  // The pending 21 gives 42 at once; after Cancel the stored id 8 counts again and gives 16.
  id->SetAsInteger(21);
  EXPECT_EQ(twice->GetAsInteger(), 42);
  ds->Cancel();
  EXPECT_EQ(twice->GetAsInteger(), 16);
  ds->Close();
  EXPECT_EQ(ds->FieldCount(), 4) << "persistent fields stay";
  groupSet.Object->Free();
  // The holder gets a fresh dataset because its destructor frees Object again at the end of the
  // test.
  groupSet.Object = Create<TMemDataSet>(nullptr);
  EXPECT_EQ(title->LookupDataSet(), nullptr) << "a freed lookup dataset is forgotten";
}

// A persistent field that does not fit its definition keeps the dataset
// closed, with the field's and the definition's type names or sizes.
TEST(DbFields, PersistentFieldsMustMatchTheirDefinitions)
{
  TMemTable table;
  table.AddField(u"Nr", qvtInt32);
  table.AddField(u"Name", qvtNullString, 20);
  // Gives the field its name before it joins the dataset and returns it, so a case can go on to
  // set its size.
  auto typed = [](TMemDataSet* aDataSet, TField* aField, std::u16string_view aName) {
    aField->SetFieldName(aName);
    aField->SetDataSet(aDataSet);
    return aField;
  };
  struct TCase {
    std::function<void(TMemDataSet*)> AddField;
    // Full text of the expected error: dataset name, kind of mismatch, field, then the field's own
    // type or size before the definition's.
    std::u16string Message;
  };
  const TCase kCases[] = {
      {[&](TMemDataSet* aDataSet) { typed(aDataSet, Create<TStringField>(aDataSet), u"Nr"); },
       u"Aufgaben: Unterschiedliche Typen f\u00FCr Feld 'Nr'; erwartet: String, gefunden: Integer"},
      {[&](TMemDataSet* aDataSet) {
         // Nr matches here, so that opening gets past it and fails on Name, 12 against the 20 in
         // the table.
         typed(aDataSet, Create<TIntegerField>(aDataSet), u"Nr");
         typed(aDataSet, Create<TStringField>(aDataSet), u"Name")->SetSize(12);
       },
       u"Aufgaben: Unterschiedliche Gr\u00F6\u00DFen f\u00FCr Feld 'Name'; erwartet: 12, gefunden: 20"},
  };
  for (const TCase& c : kCases) {
    auto ds = Make<TMemDataSet>();
    ds->SetName(u"Aufgaben");
    ds->SetTable(&table);
    c.AddField(ds);
    try {
      ds->Open();
      ADD_FAILURE() << "opened with " << Utf16ToUtf8(c.Message);
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
    EXPECT_FALSE(ds->Active());
  }
}

// Five rows numbered 1 to 5, with Birne twice and with Apfel next to apfelmus, so that repeated
// hits, case rules and wildcards can be told apart.
class DbFilters : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fTable.AddField(u"Nr", qvtInt32);
    fTable.AddField(u"Name", qvtNullString, 20);
    fDataSet->SetTable(&fTable);
    fDataSet->Open();
    const char16_t* names[] = {u"Apfel", u"Birne", u"apfelmus", u"Kirsche", u"Birne"};
    for (int i = 0; i < 5; ++i)
      fDataSet->AppendRecord({Variant(i + 1), Variant(names[i])});
    fDataSet->First();
  }

  // Collects Nr of the rows that the current filter lets through. The walk leaves the dataset at
  // its end, so a caller that needs a certain record must move there afterwards.
  std::vector<int32_t> Visible()
  {
    std::vector<int32_t> numbers;
    for (fDataSet->First(); !fDataSet->Eof(); fDataSet->Next())
      numbers.push_back(fDataSet->FieldByName(u"Nr")->GetAsInteger());
    return numbers;
  }

  TMemTable fTable;
  // Declared after fTable, so it is destroyed first and the dataset never outlives its table.
  TOwnedComponent<TMemDataSet> fDataSet = Make<TMemDataSet>();
};

TEST_F(DbFilters, FilterTextOptionsAndCallback)
{
  fDataSet->SetFilterText(u"Nr > 2");
  EXPECT_EQ(Visible().size(), 5u) << "not filtered yet";
  fDataSet->SetFiltered(true);
  EXPECT_EQ(Visible(), (std::vector<int32_t>{3, 4, 5}));
  EXPECT_EQ(fDataSet->RecordCount(), 3);
  // The star matches any ending. With case respected only apfelmus, row 3, fits; ignoring case
  // adds Apfel, row 1.
  fDataSet->SetFilterText(u"Name = 'apfel*'");
  EXPECT_EQ(Visible(), (std::vector<int32_t>{3}));
  fDataSet->SetFilterOptions(foCaseInsensitive);
  EXPECT_EQ(Visible(), (std::vector<int32_t>{1, 3}));
  EXPECT_THROW(fDataSet->SetFilterText(u"Name = "), EDatabaseError);
  EXPECT_EQ(fDataSet->Filter(), u"Name = 'apfel*'") << "a bad text keeps the filter";
  fDataSet->SetOnFilterRecord([](TDataSet* aDataSet, bool& aAccept) {
    aAccept = aDataSet->FieldByName(u"Nr")->GetAsInteger() != 1;
  });
  // Filter text and callback must both accept a row: the text passes 1 and 3, the callback drops
  // 1.
  EXPECT_EQ(Visible(), (std::vector<int32_t>{3}));
  fDataSet->SetFiltered(false);
  EXPECT_EQ(Visible().size(), 5u);
}

TEST_F(DbFilters, FindRecordUsesTheFilterEvenWhenItIsOff)
{
  fDataSet->SetFilterText(u"Name = 'Birne'");
  EXPECT_TRUE(fDataSet->FindFirst());
  EXPECT_EQ(fDataSet->FieldByName(u"Nr")->GetAsInteger(), 2);
  EXPECT_TRUE(fDataSet->FindNext());
  EXPECT_EQ(fDataSet->FieldByName(u"Nr")->GetAsInteger(), 5);
  EXPECT_TRUE(fDataSet->Found());
  // No Birne follows row 5: the failed search clears Found and leaves the record where it was.
  EXPECT_FALSE(fDataSet->FindNext());
  EXPECT_FALSE(fDataSet->Found());
  EXPECT_EQ(fDataSet->FieldByName(u"Nr")->GetAsInteger(), 5);
  EXPECT_TRUE(fDataSet->FindPrior());
  EXPECT_EQ(fDataSet->FieldByName(u"Nr")->GetAsInteger(), 2);
  EXPECT_TRUE(fDataSet->FindLast());
  EXPECT_EQ(fDataSet->FieldByName(u"Nr")->GetAsInteger(), 5);
  EXPECT_EQ(Visible().size(), 5u) << "Filtered stays off";
  EXPECT_TRUE(fDataSet->Locate(u"Name", Variant(u"KIR"), loCaseInsensitive | loPartialKey));
  EXPECT_EQ(fDataSet->FieldByName(u"Nr")->GetAsInteger(), 4);
  // One value for each field named; Birne alone would stop at row 2, and Nr 5 singles out the
  // second one.
  EXPECT_TRUE(fDataSet->Locate(u"Name;Nr", Variant::ArrayOf({Variant(u"Birne"), Variant(5)}), loNone));
  EXPECT_EQ(fDataSet->FieldByName(u"Nr")->GetAsInteger(), 5);
}

TEST(DbDefs, IndexForFields)
{
  auto ds = Make<TMemDataSet>();
  TIndexDefs defs(ds);
  defs.Add(u"Primary", u"Id", ixPrimary | ixUnique);
  defs.Add(u"NameDesc", u"Name", ixDescending);
  defs.Add(u"ByName", u"Name;Value", ixNone);
  defs.Add(u"ByNameCi", u"name", ixCaseInsensitive);
  // An index serves when the wanted fields are its leading ones, whatever the case of their names.
  // NameDesc comes earlier but is descending, so ByName is chosen.
  EXPECT_EQ(defs.FindIndexForFields(u"name")->Name(), u"ByName") << "descending indices do not serve";
  EXPECT_EQ(defs.FindIndexForFields(u"Name; Value")->Name(), u"ByName");
  // With true only a case-insensitive index counts, which passes over ByName.
  EXPECT_EQ(defs.GetIndexForFields(u"NAME", true)->Name(), u"ByNameCi");
  // Value is only the second field of ByName and leads no index. GetIndexForFields answers null
  // for that, FindIndexForFields throws.
  EXPECT_EQ(defs.GetIndexForFields(u"Value", false), nullptr);
  try {
    defs.FindIndexForFields(u"Value");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Kein Index f\u00FCr die Felder 'Value' vorhanden");
  }
  EXPECT_THROW(defs.Add(u"primary", u"X", ixNone), EDatabaseError);
  EXPECT_THROW(defs.Find(u"Nirgends"), EDatabaseError);
  TIndexDefs copy(nullptr);
  copy.Assign(&defs);
  ASSERT_EQ(copy.Count(), 4);
  EXPECT_EQ(copy[0]->Options(), ixPrimary | ixUnique);
}

TEST(DbDefs, FieldDefinitionsOfAnOpenDataSetAndFromFields)
{
  TMemTable table;
  table.AddField(u"Id", qvtInt32, 0, 0, true);
  table.AddField(u"Name", qvtNullString, 30);
  table.AddField(u"Rev", qvtRecRev);
  table.AddField(u"Amount", qvtBCD, 12, 2);
  auto ds = Make<TMemDataSet>();
  ds->SetTable(&table);
  ds->FieldDefs().Update();
  ASSERT_EQ(ds->FieldDefs().Count(), 4) << "read by opening for information only";
  EXPECT_FALSE(ds->Active());
  TFieldDef* id = ds->FieldDefs().Find(u"ID");
  EXPECT_EQ(id->DataType(), ftInteger);
  EXPECT_TRUE(id->Required());
  EXPECT_EQ(ds->FieldDefs()[1]->Size(), 30);
  EXPECT_TRUE(ds->FieldDefs()[2]->InternalCalcField());
  EXPECT_TRUE(HasFlag(ds->FieldDefs()[2]->Attributes(), faReadonly));
  // For a BCD column Precision is the total number of digits and Size the decimal places.
  EXPECT_EQ(ds->FieldDefs()[3]->Precision(), 12);
  EXPECT_EQ(ds->FieldDefs()[3]->Size(), 2);
  EXPECT_THROW(ds->FieldDefs().Add(u"name", ftString, 5), EDatabaseError);

  ds->Open();
  EXPECT_EQ(ds->FieldByName(u"Rev")->FieldKind(), fkInternalCalc);
  EXPECT_TRUE(ds->FieldByName(u"Rev")->ReadOnly());
  ds->Close();

  // Definitions made from persistent fields.
  auto other = Make<TMemDataSet>();
  TStringField* name = Create<TStringField>(other.Object);
  name->SetFieldName(u"Name");
  name->SetSize(12);
  name->SetDataSet(other);
  TIntegerField* calc = Create<TIntegerField>(other.Object);
  calc->SetFieldName(u"Calc");
  calc->SetFieldKind(fkCalculated);
  calc->SetDataSet(other);
  // Calc is left out because a calculated field has no stored column, so one definition remains.
  other->InitFieldDefsFromFields();
  ASSERT_EQ(other->FieldDefs().Count(), 1);
  EXPECT_EQ(other->FieldDefs()[0]->Size(), 12);
  // A persistent field that does not fit its definition is refused.
  TMemTable small;
  small.AddField(u"Name", qvtNullString, 8);
  other->SetTable(&small);
  EXPECT_THROW(other->Open(), EDatabaseError);
  EXPECT_FALSE(other->Active());
}

// Covers the forms a parameter can take: typed values, a text set on a parameter of unknown type,
// bound to NULL, and not bound at all.
TEST(DbParams, StreamFormRoundTrips)
{
  TParams params;
  params.CreateParam(ftInteger, u"Nr", ptInput)->SetValue(Variant(42));
  params.CreateParam(ftUnknown, u"Text", ptInput)->SetAsString(u"Gr\u00FC\u00DFe");
  params.CreateParam(ftFloat, u"Real", ptInputOutput)->SetValue(Variant(2.5));
  params.CreateParam(ftCurrency, u"Money", ptOutput)->SetAsCurrency(Currency::FromScaled(123456));
  params.CreateParam(ftDateTime, u"When", ptInput)->SetAsDateTime(45000.25);
  params.CreateParam(ftBlob, u"Raw", ptInput)->SetAsBytes({0, 255, 7});
  params.CreateParam(ftBoolean, u"Open", ptResult)->SetValue(Variant::Null());
  // Gets no value at all and so stays unbound, unlike Open, which is bound to NULL.
  params.CreateParam(ftString, u"Unbound", ptUnknown);

  TMemoryStream stream;
  {
    // The writer buffers; the inner scope destroys it, so its last bytes are in the stream before
    // that is rewound.
    TWriter writer(&stream, 64);
    params.WriteData(writer);
  }
  stream.SetPosition(0);
  TParams read;
  // ReadData replaces the list, so this parameter must be gone afterwards.
  read.CreateParam(ftString, u"Old", ptInput);
  {
    TReader reader(&stream, 64);
    read.ReadData(reader);
  }
  EXPECT_TRUE(read.IsEqual(params));
  EXPECT_EQ(read.FindParam(u"Old"), nullptr);
  EXPECT_EQ(read.ParamByName(u"money")->Value().AsCurrency(), Currency::FromScaled(123456));
  EXPECT_FALSE(read.ParamByName(u"Unbound")->Bound());
  EXPECT_TRUE(read.ParamByName(u"Open")->Bound());
  EXPECT_EQ(read.ParamByName(u"Text")->GetDataSize(), 6) << "five characters and the zero";
  EXPECT_THROW(read.ParamByName(u"Nirgends"), EDatabaseError);

  // A stream cut short raises the reading error and keeps the parameters.
  stream.SetSize(stream.Size() - 5);
  stream.SetPosition(0);
  TReader reader(&stream, 64);
  EXPECT_THROW(read.ReadData(reader), EReadError);
  EXPECT_EQ(read.Count(), params.Count());
}

TEST(DbLinks, MasterLinkFollowsTheMasterAndCircularLinksAreRefused)
{
  TMemTable table;
  table.AddField(u"Id", qvtInt32);
  auto master = Make<TMemDataSet>();
  master->SetTable(&table);
  master->Open();
  for (int i = 1; i <= 3; ++i)
    master->AppendRecord({Variant(i)});
  master->First();
  auto detail = Make<TMemDataSet>();
  detail->SetTable(&table);
  detail->Open();
  auto source = Make<TDataSource>();
  TMasterDataLink link(detail);
  // changes rises whenever the detail would have to be read anew, disables when there is no open
  // master to follow.
  int changes = 0, disables = 0;
  link.SetOnMasterChange([&](TObject*) { ++changes; });
  link.SetOnMasterDisable([&](TObject*) { ++disables; });
  link.SetFieldNames(u"Id");
  EXPECT_EQ(disables, 1) << "no master yet";
  link.SetDataSource(source);
  // Only now does the link have an open master: the field name is resolved and the first change is
  // reported.
  source->SetDataSet(master);
  ASSERT_EQ(link.Fields().size(), 1u);
  EXPECT_EQ(changes, 1);
  master->Next();
  EXPECT_EQ(changes, 2);
  master->Edit();
  EXPECT_EQ(changes, 3) << "the record being edited";
  master->FieldByName(u"Id")->SetAsInteger(9);
  EXPECT_EQ(changes, 4) << "a master field changed";
  master->Cancel();
  EXPECT_THROW(link.SetFieldNames(u"Nirgends"), EDatabaseError) << "looked up when active";
  // Restores a valid name after the refused one, before the master closes.
  link.SetFieldNames(u"Id");
  master->Close();
  EXPECT_EQ(disables, 2);
  link.SetDataSource(nullptr);

  // A source whose dataset depends on the source itself closes a circle.
  struct TDetail : TMemDataSet {
    using TMemDataSet::TMemDataSet;
    TDataSource* Master = nullptr;
    // Makes the dataset depend on Master, as a detail set does, which is what IsLinkedTo follows.
    TDataSource* GetDataSource() const override { return Master; }
  };
  auto chained = Make<TDetail>();
  auto chainSource = Make<TDataSource>();
  chained->Master = chainSource;
  EXPECT_TRUE(chainSource->IsLinkedTo(chained));
  // chained already depends on chainSource, so feeding it back as the source's dataset would make
  // each depend on the other.
  EXPECT_THROW(chainSource->SetDataSet(chained), EDatabaseError);
  EXPECT_TRUE(chained->IsLinkedTo(chainSource) == false) << "the source has no dataset yet";
}

}  // namespace
}  // namespace DbFields_test
}  // namespace quill::test
