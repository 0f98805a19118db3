/*
 * Carries out the application's message boxes, text prompts, file choices and file launches
 * through one replaceable object. The free functions forward to whatever Dialogs() answers at the
 * moment of the call, so a replacement set with SetDialogs takes effect at once and without one
 * the Qt implementation answers. Text travels as UTF-16 and becomes a QString only inside that
 * implementation. File filters are rewritten by QtFileFilter on their way into QFileDialog.
 */
#include "app/Dialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include <cstdio>
#include <vector>

#include "platform/SysUtils.h"

namespace tasklore {

namespace {

// Not owned: an installed object must outlive its installation. Null selects the Qt dialogs.
IDialogs* gInstalled = nullptr;

QString ToQ(std::u16string_view aText)
{
  // The length is passed because a view need not end in a zero; QString copies the characters, so
  // the view may end afterwards.
  return QString(reinterpret_cast<const QChar*>(aText.data()), static_cast<qsizetype>(aText.size()));
}

class TQtDialogs final : public IDialogs {
 public:
  int MessageBox(TMessageKind aKind, std::u16string_view aText) override
  {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    if (aKind == TMessageKind::mkInformation)
      icon = QMessageBox::Information;
    if (aKind == TMessageKind::mkQuestion) {
      icon = QMessageBox::Question;
      buttons = QMessageBox::Yes | QMessageBox::No;
    }
    QMessageBox box(icon, QApplication::applicationDisplayName(), ToQ(aText), buttons, QApplication::activeWindow());
    box.exec();
    // With a single OK button there is nothing to tell apart, so closing the box by Escape also
    // answers idOK.
    if (aKind != TMessageKind::mkQuestion)
      return idOK;
    // A question closed without a choice counts as No, the safe answer.
    return box.clickedButton() == box.button(QMessageBox::Yes) ? idYes : idNo;
  }

  std::u16string InputBox(std::u16string_view aTitle, std::u16string_view aPrompt,
                          std::u16string_view aDefault) override
  {
    bool ok = false;
    QString text = QInputDialog::getText(QApplication::activeWindow(), ToQ(aTitle), ToQ(aPrompt), QLineEdit::Normal,
                                         ToQ(aDefault), &ok);
    // The flag, not the text, tells a cancel: an emptied field that is confirmed answers an empty
    // string, not the default.
    return ok ? text.toStdU16String() : std::u16string(aDefault);
  }

  bool OpenFileDialog(const TFileDialogSpec& aSpec, std::u16string& aFileName) override
  {
    return Run(aSpec, false, aFileName);
  }

  bool SaveFileDialog(const TFileDialogSpec& aSpec, std::u16string& aFileName) override
  {
    return Run(aSpec, true, aFileName);
  }

  bool OpenWithAssociatedProgram(std::u16string_view aFileName) override
  {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(ToQ(aFileName)));
  }

 private:
  static bool Run(const TFileDialogSpec& aSpec, bool aSave, std::u16string& aFileName)
  {
    QFileDialog dialog(QApplication::activeWindow(), ToQ(aSpec.Title), ToQ(aSpec.InitialDir),
                       ToQ(QtFileFilter(aSpec.Filter)));
    dialog.setAcceptMode(aSave ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // AnyFile lets a save name a file that does not exist yet; opening requires an existing one.
    dialog.setFileMode(aSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setDefaultSuffix(ToQ(aSpec.DefaultExt));
    // Qt's option is the negative of the spec's flag, hence the inversion.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !aSpec.OverwritePrompt);
    if (!aSpec.FileName.empty())
      dialog.selectFile(ToQ(aSpec.FileName));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
      return false;
    aFileName = dialog.selectedFiles().constFirst().toStdU16String();
    return true;
  }
};

}  // namespace

IDialogs& QtDialogs()
{
  static TQtDialogs dialogs;
  return dialogs;
}

IDialogs& Dialogs()
{
  return gInstalled ? *gInstalled : QtDialogs();
}

// Pass the answer back to undo an installation; nested ones must be undone in reverse order.
IDialogs* SetDialogs(IDialogs* aDialogs)
{
  IDialogs* previous = gInstalled;
  gInstalled = aDialogs;
  return previous;
}

int ShowMessageBox(TMessageKind aKind, std::u16string_view aText)
{
  return Dialogs().MessageBox(aKind, aText);
}

void ShowMessage(std::u16string_view aText)
{
  Dialogs().MessageBox(TMessageKind::mkPlain, aText);
}

void ShowException(const std::exception& aError)
{
  // Written first, since the modal box blocks until it is closed.
  std::fprintf(stderr, "tasklore: %s\n", aError.what());
  ShowMessage(quill::platform::Utf8ToUtf16(aError.what()));
}

std::u16string InputBox(std::u16string_view aTitle, std::u16string_view aPrompt, std::u16string_view aDefault)
{
  return Dialogs().InputBox(aTitle, aPrompt, aDefault);
}

std::u16string QtFileFilter(std::u16string_view aFilter)
{
  std::u16string result;
  if (aFilter.empty())
    return result;
  std::vector<std::u16string_view> parts = quill::platform::SplitText(aFilter, u'|');
  // Descriptions sit at even indexes, masks at odd ones. A last description without masks, as in
  // "A|*.a|B", is kept bare: "A (*.a);;B".
  for (size_t i = 0; i < parts.size(); i += 2) {
    std::u16string_view description = parts[i];
    std::u16string masks;
    if (i + 1 < parts.size())
      for (std::u16string_view mask : quill::platform::SplitText(parts[i + 1], u';')) {
        // Empty masks are dropped: "*.a;;*.b" becomes "*.a *.b".
        if (mask.empty())
          continue;
        if (!masks.empty())
          masks += u' ';
        masks += mask;
      }
    if (!result.empty())
      result += u";;";
    result += description;
    std::u16string suffix = u"(" + masks + u")";
    // The size check comes first because the unsigned subtraction would wrap for a shorter
    // description and substr would throw.
    bool hasMasks = description.size() >= suffix.size() &&
                    description.substr(description.size() - suffix.size()) == suffix;
    if (!masks.empty() && !hasMasks) {
      if (!description.empty())
        result += u' ';
      result += suffix;
    }
  }
  return result;
}

}  // namespace tasklore
