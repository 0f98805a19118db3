// The test side of the dialogs seam: installed for its lifetime, it answers
// every dialog from a queue of scripted answers and records every call with
// its texts and icon. A call whose kind is not the next scripted answer (or
// with no answer left) fails the test, as does an answer left unused when
// the object goes.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/Dialogs.h"

namespace tasklore::test {

enum class TDialogCallKind : uint8_t { dcMessage, dcInput, dcOpenFile, dcSaveFile, dcOpenWith };

struct TDialogCall {
  TDialogCallKind Kind = TDialogCallKind::dcMessage;
  TMessageKind Message = TMessageKind::mkPlain;  // message boxes
  std::u16string Text;                           // message, or the file of "open with"
  std::u16string Title, Prompt, Default;         // input boxes
  TFileDialogSpec File;                          // file dialogs
};

class TScriptedDialogs final : public IDialogs {
 public:
  TScriptedDialogs();
  ~TScriptedDialogs();

  // The next message box of aKind answers aButton.
  void AnswerMessage(TMessageKind aKind, int aButton);
  // The next input box answers aText; CancelInput makes it answer its default.
  void AnswerInput(std::u16string aText);
  void CancelInput();
  // The next open or save dialog is confirmed with aFileName, or cancelled.
  void AnswerOpenFile(std::optional<std::u16string> aFileName);
  void AnswerSaveFile(std::optional<std::u16string> aFileName);
  // The next "open with the associated program" answers aResult.
  void AnswerOpenWith(bool aResult);

  const std::vector<TDialogCall>& Calls() const { return fCalls; }
  // The texts of the message boxes shown, in order.
  std::vector<std::u16string> Messages() const;
  size_t PendingAnswers() const { return fAnswers.size(); }
  // Runs at every call, after it was recorded and before it is answered
  // (to look at the program's state while it waits for the user).
  std::function<void(const TDialogCall&)> OnCall;

  int MessageBox(TMessageKind aKind, std::u16string_view aText) override;
  std::u16string InputBox(std::u16string_view aTitle, std::u16string_view aPrompt,
                          std::u16string_view aDefault) override;
  bool OpenFileDialog(const TFileDialogSpec& aSpec, std::u16string& aFileName) override;
  bool SaveFileDialog(const TFileDialogSpec& aSpec, std::u16string& aFileName) override;
  bool OpenWithAssociatedProgram(std::u16string_view aFileName) override;

 private:
  struct TAnswer {
    TDialogCallKind Kind;
    TMessageKind Message = TMessageKind::mkPlain;
    int Button = 0;
    std::optional<std::u16string> Text;
    bool Result = false;
  };

  // The next answer if it is of aKind (and message kind); else a failure.
  std::optional<TAnswer> Next(TDialogCallKind aKind, TMessageKind aMessage = TMessageKind::mkPlain);
  bool FileDialog(TDialogCallKind aKind, const TFileDialogSpec& aSpec, std::u16string& aFileName);

  std::deque<TAnswer> fAnswers;
  std::vector<TDialogCall> fCalls;
  IDialogs* fPrevious;
};

}  // namespace tasklore::test
