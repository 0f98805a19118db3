// The "Notizen" layout (ID, Titel, Datum, Gruppe, Notiz) on the in-memory
// dataset, with a data source on one dataset and a second dataset that
// reads what was posted.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/DbDataSet.h"
#include "platform/DbFields.h"
#include "platform/DbLinks.h"
#include "platform/Objects.h"
#include "tests/support/MemDataSet.h"

namespace tasklore::test {

class TNotesTable {
 public:
  TNotesTable()
  {
    fTable.AddField(u"ID", quill::qvtAutoInc);
    fTable.AddField(u"Titel", quill::qvtNullString, 120);
    fTable.AddField(u"Datum", quill::qvtDateTime);
    fTable.AddField(u"Gruppe", quill::qvtNullString, 40);
    fTable.AddField(u"Notiz", quill::qvtBlobMemo);
    fData.reset(quill::platform::Create<quill::test::TMemDataSet>(nullptr));
    fData->SetTable(&fTable);
    fOther.reset(quill::platform::Create<quill::test::TMemDataSet>(nullptr));
    fOther->SetTable(&fTable);
    fSource.reset(quill::platform::Create<quill::platform::TDataSource>(nullptr));
    fSource->SetDataSet(fData.get());
  }

  quill::platform::TDataSet& Data() { return *fData; }
  quill::platform::TDataSource* Source() { return fSource.get(); }
  quill::test::TMemTable& Table() { return fTable; }

  // Appends and posts a note through the second dataset.
  void AddNote(std::u16string_view aTitel, std::u16string_view aNotiz)
  {
    if (!fOther->Active())
      fOther->Open();
    fOther->Append();
    fOther->FieldByName(u"Titel")->SetAsString(aTitel);
    fOther->FieldByName(u"Gruppe")->SetAsString(u"Allgemein");
    fOther->FieldByName(u"Notiz")->SetAsString(aNotiz);
    fOther->Post();
  }

  // The posted text of the note with the title.
  std::u16string PostedNote(std::u16string_view aTitel)
  {
    fOther->Close();
    fOther->Open();
    for (; !fOther->Eof(); fOther->Next())
      if (fOther->FieldByName(u"Titel")->GetAsString() == aTitel)
        return fOther->FieldByName(u"Notiz")->GetAsString();
    return u"<none>";
  }

 private:
  quill::test::TMemTable fTable;
  std::unique_ptr<quill::test::TMemDataSet, quill::platform::TFreeObject> fData;
  std::unique_ptr<quill::test::TMemDataSet, quill::platform::TFreeObject> fOther;
  std::unique_ptr<quill::platform::TDataSource, quill::platform::TFreeObject> fSource;
};

}  // namespace tasklore::test
