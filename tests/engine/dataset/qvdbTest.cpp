/*
 * Checks how database errors build their message and what can be read back from them: component
 * name, code, explicit text, custom info tags and pending text. The fixture offers one named and
 * one unnamed component; most cases construct the errors directly, while the last test lets the
 * component raise them. The pending text is stored through static calls and so outlives any single
 * error object, which is why TearDown clears it for the next test.
 */
#include "engine/dataset/qvdb.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/DbFields.h"
#include "tests/support/MemDataSet.h"

namespace quill {
namespace qvdb_test {
namespace {

using platform::TComponent;

// A data-access component with a name, freed at the end of the test.
class Components : public ::testing::Test {
 protected:
  // Both components are created without an owner, so nothing else frees them and TearDown has to.
  void SetUp() override
  {
    fNamed = platform::Create<TqvDataAccessStateComponent>(nullptr);
    fNamed->SetName(u"tbTodo");
    fUnnamed = platform::Create<TqvDataAccessStateComponent>(nullptr);
  }
  void TearDown() override
  {
    fNamed->Free();
    fUnnamed->Free();
    EqvBaseException::StorePendingError(0, u"");
  }

  static std::u16string PendingText()
  {
    // Starts at a value no test stores, so the check for 0 also shows that GetPendingError wrote
    // the code.
    TqvErrorCode code = -1;
    std::u16string text;
    EqvBaseException::GetPendingError(code, text);
    EXPECT_EQ(code, 0);
    return text;
  }

  TqvDataAccessStateComponent* fNamed = nullptr;
  TqvDataAccessStateComponent* fUnnamed = nullptr;
};

TEST_F(Components, MessageForms)
{
  const std::u16string marker = qvStandardTextMarker;
  struct TCase {
    std::function<EqvDatabaseError()> Make;
    std::u16string Message;
    bool Explicit;
  };
  // The bracket shows a code as high and low byte in hex, then in decimal: 8709 is 0x2205 and
  // gives [$2205/8709]. The marker is replaced by the code's standard text, so "Extra ", marker, "
  // more" becomes "Extra Key violation. more", and outer blanks are cut. The component prefix
  // appears only when a component argument is given; a null one still counts and reads <nil
  // pointer>.
  const TCase kCases[] = {
      {[&] { return EqvDatabaseError(fNamed, qvErrNoCurrRec); },
       u"QuillDB: tbTodo: No current record. [$2205/8709]", false},
      {[&] { return EqvDatabaseError(fNamed, qvErrKeyViol, u"Extra " + marker + u" more"); },
       u"QuillDB: tbTodo: Extra Key violation. more [$2601/9729]", true},
      {[&] { return EqvDatabaseError(fNamed, 4711, u"  Vor " + marker + u" danach  "); },
       u"QuillDB: tbTodo: Vor Unknown (server exception object has unknown error code). danach [$1267/4711]", true},
      {[&] { return EqvDatabaseError(fNamed, qvErrKeyViol, u"%s in %d", {u"Fehler", 3}); },
       u"QuillDB: tbTodo: Fehler in 3 [$2601/9729]", true},
      {[&] { return EqvDatabaseError(qvNoCode, fNamed, u"Kaputt"); }, u"QuillDB: tbTodo: Kaputt [no error code]",
       true},
      {[&] { return EqvDatabaseError(qvNoCode, fUnnamed, u"%s!", {u"Kaputt"}); },
       u"QuillDB: <unnamed TqvDataAccessStateComponent instance>: Kaputt! [no error code]", true},
      {[&] { return EqvDatabaseError(nullptr, qvErrNoSuchTable); },
       u"QuillDB: <nil pointer>: Table does not exist. [$2728/10024]", false},
      {[&] { return EqvDatabaseError(qvErrNoSuchTable); }, u"Table does not exist. [$2728/10024]", false},
      {[&] { return EqvDatabaseError(qvErrNoSuchTable, u"Tabelle weg"); }, u"Tabelle weg [$2728/10024]", true},
      {[&] { return EqvDatabaseError(qvNoCode, u"Nur Text"); }, u"Nur Text [no error code]", true},
      {[&] { return EqvDatabaseError(4711); },
       u"Unknown (server exception object has unknown error code) [$1267/4711]", false},
  };
  for (const TCase& c : kCases) {
    EqvDatabaseError e = c.Make();
    EXPECT_EQ(e.Message(), c.Message);
    EXPECT_EQ(e.GetHasExplicitText(), c.Explicit) << platform::Utf16ToUtf8(c.Message);
  }
}

TEST_F(Components, ExtractInfos)
{
  const std::u16string open = qvCustomInfoOpen, close = qvCustomInfoClose;
  struct TCase {
    std::u16string Text;
    std::u16string ErrorText;
    std::u16string Infos;  // the info lines, each ended by a line break
    int32_t OSError;
  };
  // A tag is split at its first equals sign, so L=x=y keeps x=y as its value. Tags with no equals
  // sign, no key or no value are removed from the text but leave no info line. A repeated key
  // takes the later value in the earlier place: K=1, L=x=y, K=2 lists K=2 first. A missing closing
  // mark lets the tag run to the end. OSError is 0 when its value is not a number, and 4294967295
  // becomes -1 in 32 signed bits.
  const TCase kCases[] = {
      {u"A" + open + u"OSError=5" + close + u"B", u"AB", u"OSError=5\r\n", 5},
      {u"A" + open + u"ohne Gleich" + close + open + u"=leer" + close + open + u"Key=" + close + u"B", u"AB", u"", 0},
      {u"A" + open + u"K=1" + close + open + u"L=x=y" + close + open + u"K=2" + close, u"A", u"K=2\r\nL=x=y\r\n",
       0},
      {u"Rest " + open + u"Key=Value", u"Rest ", u"Key=Value\r\n", 0},
      {open + u"OSError=keine Zahl", u"", u"OSError=keine Zahl\r\n", 0},
      {u"X" + open + u"OSError=4294967295" + close, u"X", u"OSError=4294967295\r\n", -1},
  };
  for (const TCase& c : kCases) {
    EqvDatabaseError e(fNamed, qvErrKeyViol, c.Text);
    EXPECT_EQ(e.GetErrorText(), c.ErrorText);
    EXPECT_EQ(e.GetCustomInfos().Text(), c.Infos);
    EXPECT_EQ(e.GetOSError(), c.OSError);
  }
  // A text that is nothing but a tag shows the code's standard text.
  EXPECT_EQ(EqvDatabaseError(qvErrKeyViol, open + u"K=V").GetErrorMessage(), u"Key violation.");
}

TEST_F(Components, PendingErrorIsTakenOnceAndAlwaysCleared)
{
  // The codes match, so the constructor takes the stored text as if it had been passed in, and the
  // error counts as having explicit text.
  EqvBaseException::StorePendingError(qvErrInvalidUserPassword, u"Benutzer unbekannt");
  EqvDatabaseError taken(fNamed, qvErrInvalidUserPassword);
  EXPECT_EQ(taken.Message(), u"QuillDB: tbTodo: Benutzer unbekannt [$2734/10036]");
  EXPECT_TRUE(taken.GetHasExplicitText());
  EXPECT_EQ(PendingText(), u"");

  EqvBaseException::StorePendingError(qvErrInvalidUserPassword, u"Benutzer unbekannt");
  EqvDatabaseError other(fNamed, qvErrNoCurrRec);
  EXPECT_FALSE(other.GetHasExplicitText());
  EXPECT_EQ(PendingText(), u"") << "another code ignores the text but clears it";

  EqvBaseException::StorePendingError(qvErrNoSuchTable, u"Wo ist sie?");
  EXPECT_EQ(EqvDatabaseError(qvErrNoSuchTable).Message(), u"Wo ist sie? [$2728/10024]");
  EqvBaseException::StorePendingError(qvErrNoSuchTable, u"Wo ist sie?");
  // A text passed to the constructor wins over the stored one, which is dropped unused even though
  // its code matches.
  EqvDatabaseError explicitText(qvErrNoSuchTable, u"Eigener Text");
  EXPECT_EQ(explicitText.GetErrorText(), u"Eigener Text");
  EXPECT_EQ(PendingText(), u"") << "every constructor clears it";
  EXPECT_EQ(EqvDatabaseError(qvErrNoSuchTable).GetErrorText(), u"");
}

TEST_F(Components, FieldsAreNamedWithTheirDataSet)
{
  platform::TDataSet* dataSet = platform::Create<test::TMemDataSet>(nullptr);
  dataSet->SetName(u"Table1");
  platform::TStringField* field = platform::Create<platform::TStringField>(dataSet);
  field->SetFieldName(u"SUBJECT");
  field->SetDataSet(dataSet);
  EXPECT_EQ(EqvDatabaseError(field, qvErrReadOnlyField).Message(),
            u"QuillDB: Table1 (FieldName: SUBJECT): Trying to modify read-only field. [$2906/10502]");
  dataSet->Free();
}

TEST_F(Components, ErrorOperationsRaiseDatabaseErrorsNamingTheComponent)
{
  EXPECT_NO_THROW(fNamed->CheckError(0));
  EXPECT_EQ(fNamed->DataAccessClass().GetDatabaseExceptionClass().ClassName(), u"EqvDatabaseError");
  // Returns the message of the database error the action raises. Catching the platform's
  // EDatabaseError and then casting to IqvErrorInfo proves that the exception can be handled
  // through either type. If nothing is raised, the failure is recorded and an empty string
  // returned, so the remaining checks still run.
  auto caught = [](const std::function<void()>& aAction) {
    try {
      aAction();
    } catch (const platform::EDatabaseError& e) {
      const IqvErrorInfo* info = dynamic_cast<const IqvErrorInfo*>(&e);
      EXPECT_NE(info, nullptr);
      return e.Message();
    }
    ADD_FAILURE() << "nothing raised";
    return std::u16string();
  };
  EXPECT_EQ(caught([&] { fNamed->CheckError(qvErrNoSuchTable); }),
            u"QuillDB: tbTodo: Table does not exist. [$2728/10024]");
  EXPECT_EQ(caught([&] { fNamed->RaiseError(qvErrNoCurrRec); }),
            u"QuillDB: tbTodo: No current record. [$2205/8709]");
  EXPECT_EQ(caught([&] { fNamed->RaiseErrorMsg(u"No owning session"); }),
            u"QuillDB: tbTodo: No owning session [no error code]");
  EXPECT_EQ(caught([&] { fNamed->RaiseErrorFmt(u"%s fehlt", {u"Sitzung"}); }),
            u"QuillDB: tbTodo: Sitzung fehlt [no error code]");
  const char16_t kOtherThread[] = u"Default session has been used in another thread";
  EXPECT_EQ(caught([&] { fNamed->RaiseErrorCodeMsg(qvErrReEntered, kOtherThread); }),
            u"QuillDB: tbTodo: Default session has been used in another thread [$2107/8455]");
  // CheckError picks up a pending text for the same code, so the stored explanation replaces the
  // standard text.
  EqvBaseException::StorePendingError(qvErrNoSuchTable, u"Mit Erkl\u00E4rung");
  EXPECT_EQ(caught([&] { fNamed->CheckError(qvErrNoSuchTable); }),
            u"QuillDB: tbTodo: Mit Erkl\u00E4rung [$2728/10024]");
}

}  // namespace
}  // namespace qvdb_test
}  // namespace quill
