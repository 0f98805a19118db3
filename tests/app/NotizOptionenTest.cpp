// The note options: the defaults of a fresh settings file, the stored form
// of the seven keys, the flag texts, and the options on the editor as
// QScintilla reports them.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/NotizOptionen.h"
#include "app/UDF/tools.h"
#include "app/controls/SyntaxMemo.h"
#include "platform/IniFile.h"
#include "platform/SysUtils.h"
#include "tests/app/support/MemoState.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace NotizOptionen_test {
namespace {

namespace pl = quill::platform;
using test::TMemoState;

class NotizOptionenTest : public quill::test::TempDirTest {
 protected:
  // The file does not exist until a test saves options or writes a key, so a test starts without
  // stored settings.
  std::u16string Ini() const { return pl::Utf8ToUtf16((TempDir() / "tasklore.ini").string()); }
  std::string FileText() const
  {
    std::ifstream in(TempDir() / "tasklore.ini");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(NotizOptionenTest, FreshFileReadsTheDefaults)
{
  // The fields first get values that differ from the defaults, so the checks prove that loading
  // assigns all seven even when the file has no keys.
  TNotizOptionen options(Ini());
  options.RandCol = 3;
  options.Rand = false;
  options.RandFarbe = 1;
  options.ActiveLine = true;
  options.ActiveLineHGFarbe = 2;
  options.ActiveLineVGFarbe = 3;
  options.ShowLineMarker = true;
  options.LoadNoteOptions();
  EXPECT_EQ(options.RandCol, 80);
  EXPECT_TRUE(options.Rand);
  // 15780518 is 0xF0CAA6, which is blue F0, green CA and red A6, hence QColor(0xA6, 0xCA, 0xF0)
  // below.
  EXPECT_EQ(options.RandFarbe, 15780518);
  EXPECT_FALSE(options.ActiveLine);
  EXPECT_EQ(options.ActiveLineHGFarbe, 12419407);
  EXPECT_EQ(options.ActiveLineVGFarbe, 14806254);
  EXPECT_FALSE(options.ShowLineMarker);
  // The colours as the editor gets them: red in the low byte.
  EXPECT_EQ(ToQColor(options.RandFarbe), QColor(0xA6, 0xCA, 0xF0));
  EXPECT_EQ(ToQColor(options.ActiveLineHGFarbe), QColor(0x4F, 0x81, 0xBD));
  // The way back: red EE goes to the low byte and blue E1 to the third, giving 0xE1ECEE =
  // 14806254.
  EXPECT_EQ(ToTColor(QColor(0xEE, 0xEC, 0xE1)), 14806254);
}

TEST_F(NotizOptionenTest, SavingWritesTheSevenKeysInTheirSpellingsAndForms)
{
  TNotizOptionen options(Ini());
  options.RandCol = 72;
  options.RandFarbe = 255;
  options.Rand = true;
  options.ActiveLine = false;
  options.ActiveLineHGFarbe = 0xFF0000;
  options.ActiveLineVGFarbe = 0;
  options.ShowLineMarker = true;
  options.SaveNoteOptions();
  // The whole text is compared, so key order, mixed spellings and number forms are all fixed: true
  // is stored as -1, false as 0, and colours in decimal, with 0xFF0000 as 16711680.
  EXPECT_EQ(FileText(),
            "[Notizen]\nrand_col=72\nRand_farbe=255\nRand=-1\nActiveLine=0\nActiveLine_HGFarbe=16711680\n"
            "ActiveLine_VGFarbe=0\nShowLineMarker=-1\n");

  // A second object reads the values back, so they can only come from the file and not from the
  // fields set above.
  TNotizOptionen read(Ini());
  read.LoadNoteOptions();
  EXPECT_EQ(read.RandCol, 72);
  EXPECT_EQ(read.RandFarbe, 255);
  EXPECT_TRUE(read.Rand);
  EXPECT_FALSE(read.ActiveLine);
  EXPECT_EQ(read.ActiveLineHGFarbe, 0xFF0000);
  EXPECT_EQ(read.ActiveLineVGFarbe, 0);
  EXPECT_TRUE(read.ShowLineMarker);

  // Saving again keeps the keys where they are, in their spellings.
  read.Rand = false;
  read.SaveNoteOptions();
  // The three keys are searched as one run of lines: Rand must change in its old place, not be
  // appended at the end.
  EXPECT_NE(FileText().find("rand_col=72\nRand_farbe=255\nRand=0\n"), std::string::npos);
}

TEST_F(NotizOptionenTest, FlagsAndNumbersAsTheFileMayHoldThem)
{
  struct TCase {
    const char16_t* Text;
    bool Expected;
  };
  // A number counts as true unless it is 0, the words are taken in differing case, and surrounding
  // blanks are ignored.
  for (const TCase& c : {TCase{u"-1", true}, TCase{u"1", true}, TCase{u"0", false}, TCase{u"True", true},
                         TCase{u"false", false}, TCase{u" 2 ", true}}) {
    EXPECT_EQ(NoteStrToBool(c.Text), c.Expected) << pl::Utf16ToUtf8(c.Text);
  }
  // Other words and the empty text raise an error instead of passing as false.
  EXPECT_THROW(NoteStrToBool(u"ja"), pl::EConvertError);
  EXPECT_THROW(NoteStrToBool(u""), pl::EConvertError);
  EXPECT_EQ(NoteBoolToStr(true), u"-1");
  EXPECT_EQ(NoteBoolToStr(false), u"0");

  // Keys are found ignoring case; "1" shows the margin as "-1" does.
  WriteIniString(u"notizen", u"RAND_COL", u"100", Ini());
  WriteIniString(u"Notizen", u"rand", u"1", Ini());
  WriteIniString(u"Notizen", u"activeline", u"-1", Ini());
  TNotizOptionen options(Ini());
  options.LoadNoteOptions();
  EXPECT_EQ(options.RandCol, 100);
  EXPECT_TRUE(options.Rand);
  EXPECT_TRUE(options.ActiveLine);

  // A stored value that is no number makes loading throw; it does not fall back to the default of
  // 80.
  WriteIniString(u"Notizen", u"Rand_col", u"achtzig", Ini());
  EXPECT_THROW(options.LoadNoteOptions(), pl::EConvertError);
}

TEST_F(NotizOptionenTest, ApplyReadsTheFileAndSetsTheEditor)
{
  TSyntaxMemo memo;
  memo.setText(QStringLiteral("eins\nzwei\ndrei\n"));
  memo.setCursorPosition(1, 2);

  TNotizOptionen options(Ini());
  options.RandCol = 42;
  options.RandFarbe = 0x0000FF;
  options.Rand = true;
  options.ActiveLine = true;
  options.ActiveLineHGFarbe = 0x00FF00;
  // The three bytes differ, so mixing up red and blue would show as 0x563412. A colour like
  // 0x00FF00 would hide that.
  options.ActiveLineVGFarbe = 0x123456;
  options.ShowLineMarker = true;
  options.SaveNoteOptions();

  // No LoadNoteOptions call comes before applying: ApplyNoteOptions reads the file itself, so the
  // options must have been saved first.
  TNotizOptionen applied(Ini());
  applied.ApplyNoteOptions(memo);
  TMemoState state = TMemoState::Of(memo);
  // Scintilla's colours are 0x00BBGGRR as the file's.
  EXPECT_EQ(state.EdgeMode, QsciScintilla::EDGE_LINE);
  EXPECT_EQ(state.EdgeColumn, 42);
  EXPECT_EQ(state.EdgeColour, 0x0000FF);
  EXPECT_EQ(state.CaretLineVisible, 1);
  EXPECT_EQ(state.CaretLineBack, 0x00FF00);
  // The foreground colour of the active line is set through an indicator that recolours text, so
  // its colour, its style and the lines it covers are checked together.
  EXPECT_EQ(state.TextColour, 0x123456);
  EXPECT_EQ(state.IndicatorStyle, QsciScintilla::INDIC_TEXTFORE);
  EXPECT_EQ(state.MarkerLines, std::vector<int>{1});
  EXPECT_EQ(state.IndicatedLines, std::vector<int>{1});

  // Switched off in the file: margin hidden, no text colour, no marker.
  options.Rand = false;
  options.ActiveLine = false;
  options.ShowLineMarker = false;
  options.SaveNoteOptions();
  // The same object and editor are used again, so this checks both that the file is read anew and
  // that what the first call switched on is taken back.
  applied.ApplyNoteOptions(memo);
  state = TMemoState::Of(memo);
  EXPECT_EQ(state.EdgeMode, QsciScintilla::EDGE_NONE);
  EXPECT_EQ(state.CaretLineVisible, 0);
  EXPECT_TRUE(state.MarkerLines.empty());
  EXPECT_TRUE(state.IndicatedLines.empty());
}

}  // namespace
}  // namespace NotizOptionen_test
}  // namespace tasklore
