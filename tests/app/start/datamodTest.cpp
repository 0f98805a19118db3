// The data module's components as the application sets them up, on its own
// in-process engine (not started: nothing here touches a folder).
#include <gtest/gtest.h>

#include "app/datamod.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbSession.h"
#include "engine/dataset/qvdbTable.h"
#include "engine/server/qvsrServerEngine.h"
#include "platform/DbLinks.h"

namespace tasklore {
namespace datamod_test {
namespace {

// Builds the data module with its default constructor and reads back what that alone sets up: the
// chain from engine through session and database to the four tables, their names, and the notes
// table's filter and index. The links are compared by address, so a second object with the same
// settings would not pass, and the database and tables must still be closed.
TEST(DataModule, ComponentsAreSetUpAsTheApplicationUsesThem)
{
  TdmMain data;
  // The cast to a reference throws std::bad_cast for any other engine type, which GoogleTest
  // reports as a failure of this test.
  auto& engine = dynamic_cast<quill::TqvServerEngine&>(data.qvServerEngine1());
  EXPECT_EQ(engine.GetTableExtension(), u"qv1");
  EXPECT_EQ(engine.GetOptions(), 0);
  EXPECT_EQ(engine.DisplayCategory(), u"Tasklore");
  EXPECT_EQ(data.qvSession1().ServerEngine(), &engine);
  EXPECT_EQ(data.qvDatabase().Session(), &data.qvSession1());
  EXPECT_FALSE(data.qvDatabase().GetActive());

  struct TCase {
    quill::TqvTable* Table;
    const char16_t* Name;
    const char16_t* TableName;
  };
  for (const TCase& c : {TCase{&data.tbtodo(), u"tbtodo", u"tasklore"},
                         TCase{&data.TableNotes(), u"TableNotes", u"Notizen"},
                         TCase{&data.TableGruppe(), u"TableGruppe", u"Gruppe"},
                         TCase{&data.tableAdressen(), u"tableAdressen", u"Adressen"}}) {
    EXPECT_EQ(c.Table->Name(), c.Name);
    EXPECT_EQ(c.Table->TableName(), c.TableName);
    EXPECT_EQ(c.Table->Database(), &data.qvDatabase());
    EXPECT_FALSE(c.Table->Active());
  }
  EXPECT_TRUE(quill::HasFlag(data.tbtodo().Options(), quill::dsoRecNoSupport));
  EXPECT_EQ(data.TableNotes().Filter(), u"Gruppe='Allgemein'");
  EXPECT_TRUE(data.TableNotes().Filtered());
  EXPECT_EQ(data.TableNotes().IndexName(), u"idxByDatum");
  EXPECT_EQ(data.dsTodo().DataSet(), &data.tbtodo());
  EXPECT_EQ(data.dsNotes().DataSet(), &data.TableNotes());
}

}  // namespace
}  // namespace datamod_test
}  // namespace tasklore
