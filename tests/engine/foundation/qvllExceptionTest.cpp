/*
 * Exercises the engine's exception class, its helpers for operating system errors, and the
 * conversion of a caught C++ exception into an error code. Code and text travel between the two
 * forms through a pending error kept per thread: SetPendingError or a conversion stores it, and
 * the next exception constructed uses the text if the code matches and clears it either way.
 * Because of that, the order of statements inside a test matters, and constructing an exception
 * merely to inspect it changes what later lines see. Expected messages carry the code in
 * hexadecimal and decimal, so 9729 appears as $2601/9729.
 */
#include "engine/foundation/qvllException.h"

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/qvsrTypes.h"

namespace quill {
namespace qvllException_test {
namespace {

using platform::SysErrorMessage;

class ExceptionTest : public ::testing::Test {
 protected:
  // The pending error outlives a test on the same thread, so without this reset a text left by one
  // test could be spliced into the first message of the next.
  void SetUp() override { EqvBaseException::StorePendingError(0, u""); }
  // Reading does not consume the text: the conversion test reads it here and still gets it back
  // from the exception it constructs afterwards.
  static std::u16string PendingText()
  {
    TqvErrorCode code;
    std::u16string text;
    EqvBaseException::GetPendingError(code, text);
    return text;
  }
  static TqvErrorCode PendingCode()
  {
    TqvErrorCode code;
    std::u16string text;
    EqvBaseException::GetPendingError(code, text);
    return code;
  }
};

// The marker stands for the standard text of whatever code the text is used with; with 10068 the
// result begins "Invalid name." and continues with the sentence given here.
const std::u16string kEmptyName = std::u16string(qvStandardTextMarker) + u" Empty string is not allowed.";

TEST_F(ExceptionTest, CodeOnlyMessageUsesTheStandardText)
{
  EqvBaseException e(9729);
  EXPECT_EQ(e.Message(), u"QuillDB: Key violation. [$2601/9729]");
  EXPECT_STREQ(e.what(), "QuillDB: Key violation. [$2601/9729]");
  EXPECT_FALSE(e.GetHasExplicitText());
  EXPECT_EQ(e.GetErrorText(), u"");
}

TEST_F(ExceptionTest, PendingTextOfTheSameCodeIsSplicedAndCleared)
{
  EXPECT_EQ(EqvBaseException::SetPendingError(10068, kEmptyName), 10068);
  EqvBaseException e(10068);
  EXPECT_EQ(e.Message(), u"QuillDB: Invalid name. Empty string is not allowed. [$2754/10068]");
  EXPECT_TRUE(e.GetHasExplicitText());
  EXPECT_EQ(e.GetErrorText(), kEmptyName);
  // Construction empties only the text; the code stays at 10068, as the next check shows.
  EXPECT_EQ(PendingText(), u"");
  EXPECT_EQ(PendingCode(), 10068);
}

TEST_F(ExceptionTest, PendingTextOfAnotherCodeIsIgnoredAndCleared)
{
  EqvBaseException::SetPendingError(10068, kEmptyName);
  // The codes differ, so the stored text is not used for 9729, yet it is dropped all the same.
  EqvBaseException e(9729);
  EXPECT_EQ(e.Message(), u"QuillDB: Key violation. [$2601/9729]");
  EXPECT_EQ(PendingText(), u"");
  // A later exception of the pending code no longer picks the text up.
  EXPECT_EQ(EqvBaseException(10068).Message(), u"QuillDB: Invalid name. [$2754/10068]");
}

TEST_F(ExceptionTest, ExplicitTextsAndTheMarker)
{
  struct Case {
    TqvErrorCode Code;
    std::u16string Text;
    std::u16string Message;
  };
  const std::u16string m = qvStandardTextMarker;
  // The first row shows that surrounding blanks and line breaks are trimmed. The second shows that
  // an empty explicit text falls back to the standard text, although the exception still counts as
  // having an explicit one, unlike one built from the code alone.
  const Case cases[] = {
      {9729, u"  duplicate in \"Name\"\r\n", u"QuillDB: duplicate in \"Name\" [$2601/9729]"},
      {9729, u"", u"QuillDB: Key violation. [$2601/9729]"},
      // A standard text that ends with a period gets no second one.
      {9729, m + u" x", u"QuillDB: Key violation. x [$2601/9729]"},
      // Without a period, one is added before the spliced text.
      {10051, m + u" bad", u"QuillDB: Invalid Filter. bad [$2743/10051]"},
      // A prefix before the marker stays in front.
      {10051, u"In X: " + m, u"QuillDB: In X: Invalid Filter. [$2743/10051]"},
      {15520, m, u"QuillDB: Unknown (server exception object has unknown error code). [$3CA0/15520]"},
  };
  for (const Case& c : cases) {
    EqvBaseException e(c.Code, c.Text);
    EXPECT_EQ(e.Message(), c.Message);
    EXPECT_TRUE(e.GetHasExplicitText());
  }
  EqvBaseException formatted(9986, u"value %d of %s", {5, u"x"});
  EXPECT_EQ(formatted.Message(), u"QuillDB: value 5 of x [$2702/9986]");
}

TEST_F(ExceptionTest, NoCodeForms)
{
  // Without a code the number suffix is replaced by a fixed phrase, and GetErrorCode reports 0.
  EqvBaseException e(qvNoCode, u"x");
  EXPECT_EQ(e.Message(), u"QuillDB: x [no error code]");
  EXPECT_EQ(e.GetErrorCode(), 0);
  EqvBaseException f(qvNoCode, u"%s=%d", {u"a", 1});
  EXPECT_EQ(f.Message(), u"QuillDB: a=1 [no error code]");
}

TEST_F(ExceptionTest, CustomInfoBlocksAreTakenOutOfTheText)
{
  // Four blocks go in and one info comes out: those with an empty name, an empty value or no
  // equals sign are discarded, but their characters are still removed from the text, leaving
  // "abc".
  std::u16string text = u"abc" + qvCustomInfoTag(u"OSError", u"5") + qvCustomInfoTag(u"", u"v") +
                        qvCustomInfoTag(u"k", u"") + std::u16string(qvCustomInfoOpen) + u"noequal" +
                        std::u16string(qvCustomInfoClose);
  EqvBaseException e(9217, text);
  EXPECT_EQ(e.GetErrorText(), u"abc");
  EXPECT_EQ(e.GetCustomInfos().Count(), 1);
  EXPECT_EQ(e.GetCustomInfos().Get(0), u"OSError=5");
  EXPECT_EQ(e.GetOSError(), 5);
  // An unterminated block runs to the end of the text.
  EqvBaseException g(9217, u"lead" + std::u16string(qvCustomInfoOpen) + u"Action=x");
  EXPECT_EQ(g.GetErrorText(), u"lead");
  EXPECT_EQ(g.GetCustomInfos().Values(u"Action"), u"x");
  // A non-numeric OSError gives 0.
  EqvBaseException h(9217, qvCustomInfoTag(u"OSError", u"five"));
  EXPECT_EQ(h.GetOSError(), 0);
}

TEST_F(ExceptionTest, OSErrorsDescribeTheCallAndTheSystemText)
{
  // errno is the hidden input of NewOSError, so it has to be set directly before the call. Passing
  // 0 as the code selects qvErrOSUnknown.
  errno = EACCES;
  EqvBaseException e = NewOSError(0, u"qvFileOpen/open/1");
  EXPECT_EQ(e.GetErrorCode(), qvErrOSUnknown);
  EXPECT_EQ(e.GetOSError(), EACCES);
  EXPECT_EQ(e.GetCustomInfos().Values(u"Action"), u"qvFileOpen/open/1");
  EXPECT_EQ(e.Message(), u"QuillDB: Operating system error in qvFileOpen/open/1: " + SysErrorMessage(EACCES) +
                             platform::Format(u" ($%x/%d) [$2B27/11047]", {EACCES, EACCES}));

  // With errno at 0 there is no system text to quote, so a generic sentence is used, with the
  // action added only when it is not empty.
  errno = 0;
  EqvBaseException none = NewOSError(0, u"");
  EXPECT_EQ(none.Message(), u"QuillDB: A call to an OS function failed. [$2B27/11047]");
  EqvBaseException withAction = NewOSError(9218, u"x/y/2");
  EXPECT_EQ(withAction.Message(), u"QuillDB: A call to an OS function failed in x/y/2 [$2402/9218]");

  errno = ENOENT;
  try {
    qvCheckOS(false, u"a/b/3");
    // Reached only if qvCheckOS returns; without it, a missing throw would let the test pass
    // unnoticed.
    FAIL();
  } catch (const EqvBaseException& caught) {
    EXPECT_EQ(caught.GetOSError(), ENOENT);
  }
  EXPECT_TRUE(qvCheckOS(true, u"a/b/4"));
}

TEST_F(ExceptionTest, SubclassesRaiseAndCreateTheirOwnClass)
{
  errno = EIO;
  EqvServerOSException e = NewOSError<EqvServerOSException>(9217, u"r/w/1");
  EXPECT_EQ(e.ClassName(), u"EqvServerOSException");
  // Here the class is chosen at run time through its ClassInfo, and the caller owns the returned
  // object.
  std::unique_ptr<EqvBaseException> byClass(NewOSErrorOfClass(EqvServerException::ClassInfo, 0, u"z"));
  EXPECT_EQ(byClass->ClassName(), u"EqvServerException");
  // Raise has to throw the object's own class; a plain throw through the base pointer would slice
  // it to EqvBaseException.
  EXPECT_THROW(byClass->Raise(), EqvServerException);
  EXPECT_THROW(qvRaiseIfError(9729), EqvBaseException);
  EXPECT_NO_THROW(qvRaiseIfError(0));
}

TEST_F(ExceptionTest, ConversionToCodes)
{
  // Runs a callable that throws and converts what was caught. A result of -1 means nothing was
  // thrown; the cast there keeps both return types equal, as lambda return type deduction
  // requires.
  auto convert = [](auto&& aThrow) {
    try {
      aThrow();
    } catch (...) {
      return qvConvertException(std::current_exception());
    }
    return TqvErrorCode(-1);
  };

  // An engine exception with an explicit text keeps text and infos pending.
  EXPECT_EQ(convert([] { throw EqvBaseException(9729, u"dup" + qvCustomInfoTag(u"k", u"v")); }), 9729);
  // The infos are written back into the text as blocks, which lets the next exception with this
  // code recover them.
  EXPECT_EQ(PendingText(), u"dup" + qvCustomInfoTag(u"k", u"v"));
  EqvBaseException reraised(9729);
  EXPECT_EQ(reraised.GetCustomInfos().Values(u"k"), u"v");
  EXPECT_EQ(reraised.Message(), u"QuillDB: dup [$2601/9729]");

  EXPECT_EQ(convert([] { throw EqvBaseException(9729); }), 9729);
  EXPECT_EQ(PendingText(), u"");

  // An exception without a code is converted to a substitute code, and its whole message becomes
  // the pending text. That is why the rebuilt message below has the prefix twice.
  EXPECT_EQ(convert([] { throw EqvBaseException(qvNoCode, u"x"); }), qvErrNoErrorCode);
  EXPECT_EQ(PendingText(), u"QuillDB: x [no error code]");
  EXPECT_EQ(EqvBaseException(qvErrNoErrorCode).Message(),
            u"QuillDB: QuillDB: x [no error code] [$3CA0/15520]");

  EXPECT_EQ(convert([] { throw std::bad_alloc(); }), qvErrNoMemory);
  EXPECT_EQ(PendingText(), u"");
  EXPECT_EQ(convert([] { throw platform::EOutOfMemory(u"x"); }), qvErrNoMemory);

  EXPECT_EQ(convert([] { throw platform::EListError(u"boom"); }), qvErrUnknownException);
  // Class and message are stored twice, as readable text and as infos that can be looked up by
  // name.
  EXPECT_EQ(PendingText(), u"Unexpected exception object raised: [EListError] boom" +
                               qvCustomInfoTag(u"Exception.Class", u"EListError") +
                               qvCustomInfoTag(u"Exception.Message", u"boom"));
  EXPECT_EQ(convert([] { throw std::runtime_error("rt"); }), qvErrUnknownException);
  EXPECT_EQ(EqvBaseException(qvErrUnknownException).GetCustomInfos().Values(u"Exception.Class"),
            u"std::runtime_error");
  EXPECT_EQ(convert([] { throw 42; }), qvErrUnknownException);
  // A thrown pointer is no object of an exception class, even when it
  // points to one.
  static EqvBaseException pointed(9729);
  EXPECT_EQ(convert([] { throw &pointed; }), qvErrUnknownException);
  EXPECT_EQ(EqvBaseException(qvErrUnknownException).GetCustomInfos().Values(u"Exception.Class"), u"unknown");

  platform::EOSError os(u"denied");
  // The conversion carries this number over as the OSError info; for std::system_error the value
  // of its error code takes that role.
  os.ErrorCode = EACCES;
  EXPECT_EQ(convert([&] { throw os; }), qvErrOSUnknown);
  EqvBaseException wrapped(qvErrOSUnknown);
  EXPECT_EQ(wrapped.GetOSError(), EACCES);
  EXPECT_EQ(wrapped.GetErrorText(), u"denied");
  EXPECT_EQ(convert([] { throw std::system_error(ENOSPC, std::generic_category()); }), qvErrOSUnknown);
  EXPECT_EQ(EqvBaseException(qvErrOSUnknown).GetOSError(), ENOSPC);
}

TEST_F(ExceptionTest, DescriptionNamesTheClassThatCaughtTheObject)
{
  struct TCase {
    std::exception_ptr Exception;
    std::u16string ClassName;
    std::u16string Message;
  };
  static platform::EListError pointed(u"p");
  // The std::out_of_range row requires the most derived known class to be reported rather than a
  // base such as std::exception. The std::bad_alloc message comes from what(), whose wording
  // depends on the standard library.
  const TCase cases[] = {
      {std::make_exception_ptr(platform::EListError(u"boom")), u"EListError", u"boom"},
      {std::make_exception_ptr(EqvBaseException(qvNoCode, u"x")), u"EqvBaseException", u"QuillDB: x [no error code]"},
      {std::make_exception_ptr(std::out_of_range("range")), u"std::out_of_range", u"range"},
      {std::make_exception_ptr(std::bad_alloc()), u"std::bad_alloc", u"std::bad_alloc"},
      {std::make_exception_ptr(42), u"unknown", u""},
      {std::make_exception_ptr(&pointed), u"unknown", u""},
      {nullptr, u"unknown", u""},
  };
  for (const TCase& c : cases) {
    // Both outputs start with a wrong value so that the rows expecting an empty message prove it
    // was overwritten, even for a null exception pointer.
    std::u16string className = u"stale", message = u"stale";
    qvDescribeException(c.Exception, className, message);
    EXPECT_EQ(className, c.ClassName);
    EXPECT_EQ(message, c.Message);
  }
}

TEST_F(ExceptionTest, PendingErrorIsPerThread)
{
  EqvBaseException::SetPendingError(9729, u"main");
  std::thread([] {
    // Values that differ from the expected ones show that a fresh thread really receives 0 and an
    // empty text. The main thread's text must survive this read.
    TqvErrorCode code = -1;
    std::u16string text = u"?";
    EqvBaseException::GetPendingError(code, text);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, u"");
  }).join();
  EXPECT_EQ(PendingText(), u"main");
}

}  // namespace
}  // namespace qvllException_test
}  // namespace quill
