// The task filters: the filter texts the selection page ("Selektion") and
// the project box set on the task table. Building a text is a pure function
// of the selection, so it needs no window and no table; the main window
// applies the result (Filter, Filtered) to "tasklore" and keeps BaseFilter.
//
// Texts built:
//   priority       "priority=" + the priority's number (0 "Sehr niedrig"
//                  .. 4 "Sehr hoch")
//   category       "kategorie=" + the category quoted
//   period         F >= 'von' and F<='bis' (either bound may be missing),
//                  F the field of the date choice, dates in the short date
//                  format of the format settings
//   open only      "Complete=0" alone, or " AND complete=0" appended
//   project        " and Projekt=" + the project quoted (" AND Projekt="
//                  when the project box changes)
// Quoting is QuotedStr: single quotes, a quote inside doubled. The project
// "Alle" (in any letter case) means no project part.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/vWordList.h"
#include "platform/DateTime.h"

namespace quill::platform {
struct TFormatSettings;
}

namespace tasklore {

// The "Auswahl" choices (SelektionsGruppe).
enum TSelektion : int {
  selAlle = 0,        // "Alle Aufgaben anzeigen"
  selZeitraum = 1,    // "Nur für bestimmten Zeitraum"
  selPrioritaet = 2,  // "Nach Priorität"
  selKategorie = 3,   // "Nach Kategorie"
};
inline constexpr const char16_t* kSelektionTexts[] = {u"Alle Aufgaben anzeigen", u"Nur für bestimmten Zeitraum",
                                                     u"Nach Priorität", u"Nach Kategorie"};
// The date choice (ChkWelchesDatum): caption and field.
inline constexpr const char16_t* kWelchesDatumTexts[] = {u"Erstellt", u"Fertig bis", u"Beendet "};
inline constexpr const char16_t* kWelchesDatumFields[] = {u"CreationDa", u"DueDate", u"CompDate"};

// What the selection page and the project box show.
struct TTaskSelection {
  int Auswahl = selAlle;
  bool OnlyOpen = false;  // "Nur offene Aufgaben"
  int WhichDate = 0;      // index into kWelchesDatumFields
  std::optional<quill::platform::TDateTime> Von;
  std::optional<quill::platform::TDateTime> Bis;
  // The selected entry of ComboBox1: the number a priority carries, or the
  // category's text; empty while nothing is selected.
  std::optional<int> Priority;
  std::optional<std::u16string> Category;
  std::u16string Project = kAllProjects;
};

// A filter for the task table and the BaseFilter to keep.
struct TTaskFilter {
  std::u16string Filter;
  bool Filtered = false;
  std::u16string BaseFilter;
  bool operator==(const TTaskFilter&) const = default;
};

// aText in single quotes, each quote inside doubled.
std::u16string QuotedStr(std::u16string_view aText);
// Whether aProject is "Alle" (compared upper-cased, ASCII letters only).
bool IsAllProjects(std::u16string_view aProject);

// The text of the selection without its project part: the priority or
// category part for "Nach Priorität"/"Nach Kategorie" (nothing when no
// entry is selected), the period part for "Nur für bestimmten Zeitraum",
// then the open-only part.
std::u16string BuildTaskFilterText(const TTaskSelection& aSelection,
                                   const quill::platform::TFormatSettings& aSettings);
// ApplyTaskFilter: BaseFilter is the built text, the filter that text plus
// the project part. An empty text leaves the table filtered by the empty
// text (every row): the project box is not applied.
TTaskFilter ApplyTaskFilterResult(const TTaskSelection& aSelection,
                                  const quill::platform::TFormatSettings& aSettings);
// SelektionsGruppeClick for "Alle Aufgaben anzeigen": "complete=false" (with
// the project part) when only open tasks are wanted, else no filter.
TTaskFilter SelectAllResult(bool aOnlyOpen, std::u16string_view aProject);
// cboProjekteChange: aBaseFilter combined with the project part.
TTaskFilter ProjectChangeResult(std::u16string_view aBaseFilter, std::u16string_view aProject);

}  // namespace tasklore
