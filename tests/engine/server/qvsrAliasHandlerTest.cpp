// The alias handler: its operations, the settings text and the stream.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/server/qvsrAliasHandler.h"
#include "platform/Filer.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/storage/TableTestSupport.h"
#include "tests/support/TestSupport.h"

namespace quill::test {
namespace qvsrAliasHandler_test {
namespace {

using THandlerPtr = std::unique_ptr<TqvSimpleAliasHandler, platform::TFreeObject>;

// Gives each test its own handler and temporary directory, since the framework builds a new
// fixture object for every test.
class AliasHandlerTest : public TempDirTest {
 protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    fHandler.reset(platform::Create<TqvSimpleAliasHandler>());
    fHandler->SetName(u"Aliases");
  }
  std::u16string Dir(const std::string& aName) const { return platform::Utf8ToUtf16((TempDir() / aName).string()); }
  // Joins the list, in the order GetList returns it, into one "alias=path;" string, so a single
  // comparison covers spelling, paths, order and surplus entries. The check on GetList is an
  // EXPECT because an ASSERT cannot be used in a function that returns a value.
  static std::string Describe(TqvBaseAliasHandler& aHandler)
  {
    TqvAliasList list;
    EXPECT_EQ(aHandler.GetList(list), 0);
    std::string text;
    for (const auto& alias : list)
      text += platform::Utf16ToUtf8(alias->GetAlias() + u"=" + alias->GetPath() + u";");
    return text;
  }

  THandlerPtr fHandler;
};

TEST_F(AliasHandlerTest, AddDeleteModifyAndGetPath)
{
  TqvSimpleAliasHandler& h = *fHandler;
  EXPECT_EQ(h.Add(u"Data", u"/srv/a", false), 0);
  // The alias differs from the first only in case and is refused; the lookup below must still find
  // /srv/a, not /srv/b.
  EXPECT_EQ(h.Add(u"data", u"/srv/b", false), qvErrNameNotUnique);
  EXPECT_EQ(h.Add(u"Work", u"/srv/w", false), 0);
  std::u16string path;
  EXPECT_EQ(h.GetPath(u"DATA", path), 0);
  EXPECT_EQ(path, u"/srv/a");
  EXPECT_EQ(h.GetPath(u"Fehlt", path), qvErrUnknownDb);
  EXPECT_EQ(h.Delete(u"Fehlt"), qvErrUnknownDb);

  struct TCase {
    const char16_t* Alias;
    const char16_t* NewAlias;
    const char16_t* NewPath;
    TqvErrorCode Expected;
    const char* After;
  };
  // The rows run against the same handler, each starting from the list the previous one left, so
  // their order matters. Row two finds the entry by "data" yet keeps the spelling "DATA" from row
  // one. Rows three and four are refused, so both repeat row two's list.
  const TCase cases[] = {
      {u"Data", u"DATA", u"", 0, "DATA=/srv/a;Work=/srv/w;"},           // new spelling, same path
      {u"data", u"", u"/srv/c", 0, "DATA=/srv/c;Work=/srv/w;"},         // new path only
      {u"Fehlt", u"Neu", u"", qvErrUnknownDb, "DATA=/srv/c;Work=/srv/w;"},
      {u"Data", u"work", u"", qvErrNameNotUnique, "DATA=/srv/c;Work=/srv/w;"},  // the old alias stays
      {u"Data", u"Archiv", u"/srv/z", 0, "Archiv=/srv/z;Work=/srv/w;"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(h.Modify(c.Alias, c.NewAlias, c.NewPath, false), c.Expected) << platform::Utf16ToUtf8(c.Alias);
    EXPECT_EQ(Describe(h), c.After) << platform::Utf16ToUtf8(c.Alias);
  }
  EXPECT_EQ(h.Delete(u"ARCHIV"), 0);
  EXPECT_EQ(Describe(h), "Work=/srv/w;");
}

TEST_F(AliasHandlerTest, FoldersAreCreatedWhenAsked)
{
  TqvSimpleAliasHandler& h = *fHandler;
  EXPECT_EQ(h.Add(u"Neu", Dir("a/b/c"), true), 0);
  EXPECT_TRUE(std::filesystem::is_directory(TempDir() / "a/b/c"));
  // The temporary stream closes at the end of this statement, leaving a regular file. No folder
  // can be created beneath a file, so the path below must fail.
  std::ofstream(TempDir() / "datei") << "x";
  const std::u16string impossible = Dir("datei/unter");
  EXPECT_EQ(h.Add(u"Nie", impossible, true), qvErrDirBusy);
  EXPECT_EQ(h.Modify(u"Neu", u"", impossible, true), qvErrDirBusy);
  EXPECT_EQ(h.Modify(u"Neu", u"Anders", impossible, true), qvErrDirBusy);
  // Also shows that the refused Add left no "Nie" behind.
  EXPECT_EQ(Describe(h), "Neu=" + (TempDir() / "a/b/c").string() + ";") << "a failed modify changes nothing";
}

TEST_F(AliasHandlerTest, SettingsTextWithWarningsForMissingFolders)
{
  TqvSimpleAliasHandler& h = *fHandler;
  std::filesystem::create_directories(TempDir() / "a");
  ASSERT_EQ(h.Add(u"Work", Dir("a"), false), 0);
  // With false, Add accepts a folder that does not exist; the warning only appears when the
  // settings are applied. Data is added after Work but comes first in the saved text.
  ASSERT_EQ(h.Add(u"Data", Dir("fehlt"), false), 0);
  TqvSettingValues values;
  h.SaveSettings(values);
  const std::u16string text = values.Read(u"Aliases", {}).AsString();
  EXPECT_EQ(text, u"Data=" + Dir("fehlt") + u";Work=" + Dir("a") + u";");

  // The second form swaps the final semicolon for ";data=/anders", giving
  // "Data=...;Work=...;data=/anders". It therefore tests both a duplicate in another case and a
  // last entry without a closing semicolon.
  for (const std::u16string& form : {text, text.substr(0, text.size() - 1) + u";data=/anders"}) {
    TqvSettingValues source;
    source.Write(u"Aliases", platform::Variant(form));
    THandlerPtr other(platform::Create<TqvSimpleAliasHandler>());
    other->Add(u"Alt", u"/alt", false);
    other->ApplySettings(source);
    EXPECT_EQ(Describe(*other), Describe(h)) << "the first of two names wins; the old aliases are gone";
    // The discarded duplicate still gets its own warning, after the one for Data. This relies on
    // /anders not existing on the machine running the test.
    EXPECT_EQ(source.Warnings(), u"WARNING: Database folder for \"Data\" does not exist: \"" + Dir("fehlt") +
                                     u"\"\r\n" +
                                     (form == text ? u"" : u"WARNING: Database folder for \"data\" does not exist: \"/anders\"\r\n"));
  }
  TqvSettingList settings;
  h.DefineSettings(settings);
  EXPECT_EQ(settings.back()->Name, u"Aliases");
  EXPECT_EQ(settings.back()->Kind, qvSettingKindList);
}

TEST_F(AliasHandlerTest, TheSettingsStream)
{
  ASSERT_EQ(fHandler->Add(u"Data", u"/srv/a", false), 0);
  ASSERT_EQ(fHandler->Add(u"Work", u"/srv/w", false), 0);
  platform::TMemoryStream stream;
  {
    // The inner block ends the writer's life before the stream is rewound, so nothing may still be
    // waiting in its buffer when reading starts.
    platform::TWriter writer(&stream, 1024);
    fHandler->WriteSettings(writer);
  }
  stream.SetPosition(0);
  THandlerPtr other(platform::Create<TqvSimpleAliasHandler>());
  other->SetName(u"Aliases");
  // An entry missing from the stream, which must disappear because reading replaces the list
  // instead of adding to it.
  other->Add(u"Alt", u"/alt", false);
  {
    platform::TReader reader(&stream, 1024);
    other->ReadSettings(reader);
  }
  EXPECT_EQ(Describe(*other), "Data=/srv/a;Work=/srv/w;");

  platform::TMemoryStream wrong;
  {
    platform::TWriter writer(&wrong, 1024);
    // The qualified call bypasses the override and writes only the base class part. The integer
    // and empty list written by hand then stand where the derived class's own data would follow,
    // and the reader must reject them.
    fHandler->TqvBaseAliasHandler::WriteSettings(writer);
    writer.WriteInteger(int32_t(2));
    writer.WriteListBegin();
    writer.WriteListEnd();
  }
  wrong.SetPosition(0);
  platform::TReader reader(&wrong, 1024);
  EXPECT_EQ(ErrorOf([&] { other->ReadSettings(reader); }), qvErrIncompatibleStream);
}

}  // namespace
}  // namespace qvsrAliasHandler_test
}  // namespace quill::test
