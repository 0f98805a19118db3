/*
 * Turns a task selection into filter text and the Filter, Filtered and BaseFilter values for the
 * task table. BuildTaskFilterText yields the condition of the chosen entry plus the open-only
 * part, and ApplyTaskFilterResult adds the project to it. BaseFilter keeps the text without the
 * project, and ProjectChangeResult takes it as input when the project is exchanged later.
 * Conditions are joined by "and" alone, so no brackets are needed.
 */
#include "app/TaskFilter.h"

#include "app/UDF/tools.h"
#include "engine/foundation/qvllWideString.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

std::u16string QuotedStr(std::u16string_view aText)
{
  return quill::qvWideQuotedStr(quill::TqvWideString(aText), u'\'');
}

bool IsAllProjects(std::u16string_view aProject)
{
  return UpperCaseAscii(aProject) == u"ALLE";
}

std::u16string BuildTaskFilterText(const TTaskSelection& aSelection, const pl::TFormatSettings& aSettings)
{
  std::u16string text;
  if (aSelection.Auswahl == selPrioritaet) {
    if (aSelection.Priority)
      text = u"priority=" + pl::IntToStr(*aSelection.Priority);
  } else if (aSelection.Auswahl == selKategorie) {
    if (aSelection.Category)
      text = u"kategorie=" + QuotedStr(*aSelection.Category);
  } else if (aSelection.Auswahl == selZeitraum) {
    int which = aSelection.WhichDate;
    // An index outside the three fields falls back to CreationDa instead of reading past the
    // array.
    if (which < 0 || which > 2)
      which = 0;
    const std::u16string field = kWelchesDatumFields[which];
    const auto& von = aSelection.Von;
    const auto& bis = aSelection.Bis;
    // With WhichDate 1, a Von of 1 March 2024, no Bis and the format dd.mm.yyyy, the text is
    // DueDate >= '01.03.2024'. With neither bound it stays empty, as if no period were chosen.
    if (von && bis)
      text = field + u" >= '" + pl::DateToStr(*von, aSettings) + u"'" + u" and " + field + u"<=" + u"'" +
             pl::DateToStr(*bis, aSettings) + u"'";
    else if (von)
      text = field + u" >= '" + pl::DateToStr(*von, aSettings) + u"'";
    else if (bis)
      text = field + u" <= '" + pl::DateToStr(*bis, aSettings) + u"'";
  }
  if (aSelection.OnlyOpen) {
    if (text.empty())
      text = u"Complete=0";
    else
      text += u" AND complete=0";
  }
  return text;
}

TTaskFilter ApplyTaskFilterResult(const TTaskSelection& aSelection, const pl::TFormatSettings& aSettings)
{
  TTaskFilter result;
  result.Filtered = true;
  std::u16string text = BuildTaskFilterText(aSelection, aSettings);
  const bool allProjects = IsAllProjects(aSelection.Project);
  if (!text.empty()) {
    // Stored before the project is appended; otherwise a later project change would add a second
    // Projekt condition to the first.
    result.BaseFilter = text;
    if (!allProjects)
      text += u" and Projekt=" + QuotedStr(aSelection.Project);
    result.Filter = text;
  }
  // An empty text leaves the table filtered by nothing: the project box is
  // not applied either.
  return result;
}

TTaskFilter SelectAllResult(bool aOnlyOpen, std::u16string_view aProject)
{
  TTaskFilter result;
  if (!aOnlyOpen)
    return result;
  result.BaseFilter = u"complete=false";
  result.Filter = result.BaseFilter;
  if (!IsAllProjects(aProject))
    result.Filter += u" and Projekt=" + QuotedStr(aProject);
  result.Filtered = true;
  return result;
}

TTaskFilter ProjectChangeResult(std::u16string_view aBaseFilter, std::u16string_view aProject)
{
  TTaskFilter result;
  result.BaseFilter = std::u16string(aBaseFilter);
  if (!IsAllProjects(aProject)) {
    const std::u16string part = u"Projekt=" + QuotedStr(aProject);
    // A base of priority=2 and the project Haus give priority=2 AND Projekt='Haus'; without a base
    // the project part stands alone.
    result.Filter = aBaseFilter.empty() ? part : std::u16string(aBaseFilter) + u" AND " + part;
    result.Filtered = true;
  } else if (!aBaseFilter.empty()) {
    result.Filter = std::u16string(aBaseFilter);
    result.Filtered = true;
  }
  return result;
}

}  // namespace tasklore
