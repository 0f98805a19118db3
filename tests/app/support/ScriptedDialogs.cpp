/*
 * Replaces the program's dialogs by a queue of prepared answers while an object lives. Every
 * dialog method first records its call in fCalls and then asks Next, which runs OnCall, compares
 * the call with the front of fAnswers and removes that answer only on a match. Without a match
 * Next reports a failure and returns nothing, and the dialog method returns a fallback so that the
 * code under test can go on. Answers have to be queued in the order in which the dialogs will
 * come.
 */
#include "tests/app/support/ScriptedDialogs.h"

#include <gtest/gtest.h>

#include "platform/SysUtils.h"

namespace tasklore::test {

namespace {

const char* KindName(TDialogCallKind aKind)
{
  switch (aKind) {
    case TDialogCallKind::dcMessage: return "message box";
    case TDialogCallKind::dcInput: return "input box";
    case TDialogCallKind::dcOpenFile: return "open dialog";
    case TDialogCallKind::dcSaveFile: return "save dialog";
    case TDialogCallKind::dcOpenWith: return "open with the associated program";
  }
  return "?";
}

}  // namespace

// SetDialogs hands back the dialogs installed before, which the destructor puts in place again.
// Nested objects therefore have to go in reverse order of their creation.
TScriptedDialogs::TScriptedDialogs() : fPrevious(SetDialogs(this)) {}

TScriptedDialogs::~TScriptedDialogs()
{
  SetDialogs(fPrevious);
  for (const TAnswer& answer : fAnswers)
    ADD_FAILURE() << "scripted answer for a " << KindName(answer.Kind) << " was never asked for";
}

void TScriptedDialogs::AnswerMessage(TMessageKind aKind, int aButton)
{
  fAnswers.push_back(TAnswer{TDialogCallKind::dcMessage, aKind, aButton, {}, false});
}

void TScriptedDialogs::AnswerInput(std::u16string aText)
{
  fAnswers.push_back(TAnswer{TDialogCallKind::dcInput, TMessageKind::mkPlain, 0, std::move(aText), false});
}

void TScriptedDialogs::CancelInput()
{
  fAnswers.push_back(TAnswer{TDialogCallKind::dcInput, TMessageKind::mkPlain, 0, std::nullopt, false});
}

void TScriptedDialogs::AnswerOpenFile(std::optional<std::u16string> aFileName)
{
  fAnswers.push_back(TAnswer{TDialogCallKind::dcOpenFile, TMessageKind::mkPlain, 0, std::move(aFileName), false});
}

void TScriptedDialogs::AnswerSaveFile(std::optional<std::u16string> aFileName)
{
  fAnswers.push_back(TAnswer{TDialogCallKind::dcSaveFile, TMessageKind::mkPlain, 0, std::move(aFileName), false});
}

void TScriptedDialogs::AnswerOpenWith(bool aResult)
{
  fAnswers.push_back(TAnswer{TDialogCallKind::dcOpenWith, TMessageKind::mkPlain, 0, std::nullopt, aResult});
}

std::vector<std::u16string> TScriptedDialogs::Messages() const
{
  std::vector<std::u16string> texts;
  for (const TDialogCall& call : fCalls)
    if (call.Kind == TDialogCallKind::dcMessage)
      texts.push_back(call.Text);
  return texts;
}

std::optional<TScriptedDialogs::TAnswer> TScriptedDialogs::Next(TDialogCallKind aKind, TMessageKind aMessage)
{
  // The callback runs before the queue is looked at, so it can still add the answer for this very
  // call.
  if (OnCall)
    OnCall(fCalls.back());
  const std::string text = quill::platform::Utf16ToUtf8(fCalls.back().Text);
  if (fAnswers.empty()) {
    ADD_FAILURE() << "unexpected " << KindName(aKind) << ": \"" << text << "\"";
    return std::nullopt;
  }
  TAnswer answer = fAnswers.front();
  // The message kind counts for message boxes alone; the other calls carry mkPlain on both sides.
  if (answer.Kind != aKind || (aKind == TDialogCallKind::dcMessage && answer.Message != aMessage)) {
    ADD_FAILURE() << "a " << KindName(aKind) << " (\"" << text << "\") where the script expects a "
                  << KindName(answer.Kind) << (answer.Kind == aKind ? " of another icon" : "");
    // The answer stays at the front. With an input answer followed by a message answer, a message
    // box that comes too early fails and the input answer is still the next one.
    return std::nullopt;
  }
  fAnswers.pop_front();
  return answer;
}

int TScriptedDialogs::MessageBox(TMessageKind aKind, std::u16string_view aText)
{
  fCalls.push_back(TDialogCall{TDialogCallKind::dcMessage, aKind, std::u16string(aText), {}, {}, {}, {}});
  std::optional<TAnswer> answer = Next(TDialogCallKind::dcMessage, aKind);
  // Without an answer a question gets No, and the other kinds get OK.
  if (!answer)
    return aKind == TMessageKind::mkQuestion ? idNo : idOK;
  return answer->Button;
}

std::u16string TScriptedDialogs::InputBox(std::u16string_view aTitle, std::u16string_view aPrompt,
                                          std::u16string_view aDefault)
{
  fCalls.push_back(TDialogCall{TDialogCallKind::dcInput, TMessageKind::mkPlain, {}, std::u16string(aTitle),
                               std::u16string(aPrompt), std::u16string(aDefault), {}});
  std::optional<TAnswer> answer = Next(TDialogCallKind::dcInput);
  // A cancelled box and a missing answer both end here, but the missing one has already failed the
  // test.
  if (!answer || !answer->Text)
    return std::u16string(aDefault);
  return *answer->Text;
}

bool TScriptedDialogs::FileDialog(TDialogCallKind aKind, const TFileDialogSpec& aSpec, std::u16string& aFileName)
{
  fCalls.push_back(TDialogCall{aKind, TMessageKind::mkPlain, aSpec.Title, {}, {}, {}, aSpec});
  std::optional<TAnswer> answer = Next(aKind);
  if (!answer || !answer->Text)
    return false;
  // The caller's file name is changed only on confirmation; after a cancel it keeps its old value.
  aFileName = *answer->Text;
  return true;
}

bool TScriptedDialogs::OpenFileDialog(const TFileDialogSpec& aSpec, std::u16string& aFileName)
{
  return FileDialog(TDialogCallKind::dcOpenFile, aSpec, aFileName);
}

bool TScriptedDialogs::SaveFileDialog(const TFileDialogSpec& aSpec, std::u16string& aFileName)
{
  return FileDialog(TDialogCallKind::dcSaveFile, aSpec, aFileName);
}

bool TScriptedDialogs::OpenWithAssociatedProgram(std::u16string_view aFileName)
{
  fCalls.push_back(
      TDialogCall{TDialogCallKind::dcOpenWith, TMessageKind::mkPlain, std::u16string(aFileName), {}, {}, {}, {}});
  std::optional<TAnswer> answer = Next(TDialogCallKind::dcOpenWith);
  return answer && answer->Result;
}

}  // namespace tasklore::test
