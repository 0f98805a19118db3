// The proxy settings: what the dialog stores, that the password is never
// stored in clear, and that the dialog shows what was saved.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>

#include "app/ProxySettings.h"
#include "app/UDF/tools.h"
#include "app/vProxy.h"
#include "platform/IniFile.h"
#include "platform/SysUtils.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace vProxy_test {
namespace {

namespace pl = quill::platform;

// All tests work on an ini file inside the temporary folder, which does not exist until a dialog
// saves it. FileText reads the raw bytes, Stored a single key; "<fehlt>" comes back for an absent
// key, so it cannot be mistaken for an empty one.
class ProxyTest : public quill::test::TempDirTest {
 protected:
  std::u16string Ini() const { return pl::Utf8ToUtf16((TempDir() / "tasklore.ini").string()); }
  std::string FileText() const
  {
    std::ifstream in(TempDir() / "tasklore.ini", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::u16string Stored(const char16_t* aKey) const { return pl::TIniFile(Ini()).ReadString(u"Proxy", aKey, u"<fehlt>"); }
};

// Every row saves into the same file, so each password also has to replace the one before it. The
// file is checked first, then a second dialog reads it back.
TEST_F(ProxyTest, SavedValuesComeBackAndThePasswordIsNeverInClear)
{
  struct TCase {
    const char16_t* Password;  // typed
    const char16_t* Shown;     // shown when the dialog opens again
  };
  const TCase cases[] = {
      {u"Geheim!42", u"Geheim!42"},
      {u"\u00E4 \u00FC=x", u"\u00E4 \u00FC=x"},  // characters outside the alphabets and a blank inside
      {u"", u""},
      {u"  abc ", u"abc"},                       // stored trimmed
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(pl::Utf16ToUtf8(c.Password));
    {
      TfrmProxy dialog(Ini());
      EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Proxy-Einstellungen"));
      dialog.ServerEdit().setText(QStringLiteral("proxy.example"));
      dialog.PortEdit().setText(QStringLiteral("3128"));
      dialog.UserEdit().setText(QStringLiteral("anna"));
      dialog.PasswordEdit().setText(QString::fromStdU16String(c.Password));
      dialog.SaveButton().click();
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    std::u16string stored = Stored(u"passwort");
    // The file has to hold exactly what ScrambleText returns for the typed text, so a change to
    // that function changes what is stored.
    EXPECT_EQ(stored, ScrambleText(c.Password));
    if (pl::Trim(c.Password).empty())
      EXPECT_EQ(stored, u" ");
    std::u16string trimmed = pl::Trim(c.Password);
    // Searching for an empty string always succeeds, and a single character could turn up in the
    // file by chance. Only longer passwords make this check meaningful.
    if (trimmed.size() > 1)
      EXPECT_EQ(FileText().find(pl::Utf16ToUtf8(trimmed)), std::string::npos) << FileText();

    TfrmProxy again(Ini());
    EXPECT_EQ(again.ServerEdit().text(), QStringLiteral("proxy.example"));
    EXPECT_EQ(again.PortEdit().text(), QStringLiteral("3128"));
    EXPECT_EQ(again.UserEdit().text(), QStringLiteral("anna"));
    EXPECT_EQ(again.PasswordEdit().text(), QString::fromStdU16String(c.Shown));
    EXPECT_EQ(again.PasswordEdit().echoMode(), QLineEdit::Password);
  }
  // The keys in the order they are written.
  EXPECT_EQ(pl::TIniFile(Ini()).ReadSection(u"Proxy"),
            (std::vector<std::u16string>{u"Proxy-Server", u"Proxy-Port", u"Benutzername", u"passwort"}));
}

TEST_F(ProxyTest, CancelWritesNothingAndAMissingSectionReadsEmpty)
{
  TfrmProxy dialog(Ini());
  EXPECT_TRUE(dialog.ServerEdit().text().isEmpty());
  EXPECT_TRUE(dialog.PasswordEdit().text().isEmpty());
  dialog.ServerEdit().setText(QStringLiteral("proxy.example"));
  dialog.CancelButton().click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  // Reading the missing file for the dialog's fields must not create it either.
  EXPECT_FALSE(std::filesystem::exists(TempDir() / "tasklore.ini"));

  TProxySettings settings = ReadProxySettings(Ini());
  EXPECT_TRUE(settings.Server.empty() && settings.Port.empty() && settings.User.empty() && settings.Password.empty());
}

TEST_F(ProxyTest, ASettingsFileThatCannotBeWrittenKeepsTheDialogOpen)
{
  // A settings file in a folder that does not exist reads as empty and
  // cannot be written.
  std::u16string ini = pl::Utf8ToUtf16((TempDir() / "fehlt" / "tasklore.ini").string());
  test::TScriptedDialogs dialogs;
  // One answer is queued for the one message that the failed save has to show.
  dialogs.AnswerMessage(TMessageKind::mkPlain, idOK);
  TfrmProxy dialog(ini);
  dialog.show();
  dialog.ServerEdit().setText(QStringLiteral("proxy.example"));
  dialog.SaveButton().click();
  EXPECT_EQ(dialogs.Messages().size(), 1u);
  EXPECT_TRUE(dialog.isVisible());
  // Zero is also the value of QDialog::Rejected, so the result only rules out Accepted; the
  // visibility check above tells that the dialog stayed open.
  EXPECT_EQ(dialog.result(), 0);
}

}  // namespace
}  // namespace vProxy_test
}  // namespace tasklore
