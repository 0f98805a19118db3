/*
 * Turns a layout from the project file and the rows of a connected dataset into pages of draw
 * operations. Execute first resolves the report, its connection, columns and components, then
 * walks the rows, starting a page when the next line would not fit, and adds the footers last.
 * Components sit in one registry shared by all projects and must be registered before a layout
 * naming them runs. Report, connection, parameter and component names are matched through
 * UpperCaseAscii.
 */
#include "app/report/ReportProject.h"

#include <QImageReader>

#include "app/UDF/tools.h"
#include "platform/DbDataSet.h"
#include "platform/DbFields.h"
#include "platform/Files.h"
#include "platform/IniFile.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

constexpr double kMargin = 15;
constexpr double kHeadingHeight = 8;
constexpr double kFooterHeight = 5;
constexpr double kFontSize = 9;

struct TColumn {
  std::u16string Field;
  std::u16string Heading;
  double Width = 0;
};

// The trimmed pieces of aText between occurrences of aSeparator.
std::vector<std::u16string> Split(std::u16string_view aText, char16_t aSeparator)
{
  std::vector<std::u16string> parts;
  for (std::u16string_view piece : pl::SplitText(aText, aSeparator))
    parts.push_back(pl::Trim(piece));
  return parts;
}

// aText in lines of at most aChars characters, broken at blanks where one
// is near, and at its own line breaks.
std::vector<std::u16string> WrapText(std::u16string_view aText, size_t aChars)
{
  std::vector<std::u16string> lines;
  for (std::u16string line : Split(aText, u'\n')) {
    if (!line.empty() && line.back() == u'\r')
      line.pop_back();
    while (line.size() > aChars) {
      // The search includes position aChars, so a blank just after a full line still counts. A
      // blank in the first half is passed over for a hard cut. With aChars 10, "Hallo schoene
      // Welt" becomes Hallo, schoene and Welt. aChars must not be 0: the cut would then take
      // nothing and the loop would not end.
      size_t cut = line.rfind(u' ', aChars);
      if (cut == std::u16string::npos || cut < aChars / 2)
        cut = aChars;
      lines.push_back(line.substr(0, cut));
      line = pl::TrimLeft(std::u16string_view(line).substr(cut));
    }
    lines.push_back(line);
  }
  return lines;
}

TReportOp Text(double aX, double aY, double aW, double aH, std::u16string aText, double aSize, bool aBold = false)
{
  TReportOp op;
  op.Kind = TReportOp::TKind::rkText;
  op.X = aX, op.Y = aY, op.W = aW, op.H = aH;
  op.Text = std::move(aText);
  op.FontSize = aSize;
  op.Bold = aBold;
  return op;
}

TReportOp Line(double aX, double aY, double aW)
{
  TReportOp op;
  op.Kind = TReportOp::TKind::rkLine;
  op.X = aX, op.Y = aY, op.W = aW, op.H = 0;
  return op;
}

// Restores a dataset's position and its controls after the run.
class TPositionGuard {
 public:
  explicit TPositionGuard(pl::TDataSet& aDataSet) : fDataSet(aDataSet), fBookmark(aDataSet.GetBookmark())
  {
    fDataSet.DisableControls();
  }
  ~TPositionGuard()
  {
    // An exception must not leave a destructor, and EnableControls has to run whatever happens
    // here. It comes after the move so that the jump back still happens with the controls
    // disabled.
    try {
      if (!fBookmark.empty() && fDataSet.BookmarkValid(fBookmark))
        fDataSet.GotoBookmark(fBookmark);
    } catch (...) {
      // The position is a courtesy; a row that went away leaves the last one.
    }
    fDataSet.EnableControls();
  }

 private:
  pl::TDataSet& fDataSet;
  pl::TBookmark fBookmark;
};

std::map<std::u16string, TReportComponent>& Components()
{
  // Built on first use, so registration works at any point of program start. Map entries keep
  // their address when others are added, which lets Execute hold pointers to components.
  static std::map<std::u16string, TReportComponent> components;
  return components;
}

const TReportComponent& Component(std::u16string_view aName)
{
  auto found = Components().find(UpperCaseAscii(aName));
  if (found == Components().end())
    throw EReportError(u"Report component \"" + std::u16string(aName) + u"\" is not registered");
  return found->second;
}

void DrawGreenBar(TReportPage& aPage, const TReportBox& aBox, std::u16string_view)
{
  if (aBox.Index % 2 == 0)
    return;
  TReportOp op;
  op.Kind = TReportOp::TKind::rkRect;
  op.X = aBox.X, op.Y = aBox.Y, op.W = aBox.W, op.H = aBox.H;
  op.Fill = kGreenBarColour;
  op.Frame = false;
  aPage.Ops.push_back(std::move(op));
}

void DrawJpeg(TReportPage& aPage, const TReportBox& aBox, std::u16string_view aFileName)
{
  QImageReader reader(QString::fromUtf16(aFileName.data(), static_cast<qsizetype>(aFileName.size())), "jpeg");
  QImage image = reader.read();
  if (image.isNull())
    throw EReportError(u"The JPEG picture \"" + std::u16string(aFileName) + u"\" cannot be read");
  TReportOp op;
  op.Kind = TReportOp::TKind::rkImage;
  op.X = aBox.X, op.Y = aBox.Y, op.W = aBox.W, op.H = aBox.H;
  // The box alone sets the drawn size: the picture is stretched to it, whatever its own
  // proportions.
  op.Image = std::move(image);
  aPage.Ops.push_back(std::move(op));
}

}  // namespace

void RegisterReportComponent(std::u16string_view aName, TReportComponent aComponent)
{
  Components()[UpperCaseAscii(aName)] = std::move(aComponent);
}

void RegisterStandardReportComponents()
{
  RegisterReportComponent(u"GreenBar", DrawGreenBar);
  RegisterReportComponent(u"JPEG", DrawJpeg);
}

std::u16string ReportProjectFileName()
{
  return GetProgramFolder() + u"tasklore.rav";
}

void TReportProject::SetConnection(std::u16string_view aName, pl::TDataSet* aDataSet)
{
  // The pointer is kept without ownership, so the dataset must outlive its use here; Execute
  // treats a stored nullptr as no connection.
  fConnections[UpperCaseAscii(aName)] = aDataSet;
}

void TReportProject::SetParam(std::u16string_view aName, std::u16string_view aValue)
{
  fParams[UpperCaseAscii(aName)] = aValue;
}

std::vector<std::u16string> TReportProject::ReportNames() const
{
  if (!pl::FileExists(fProjectFile))
    throw EReportError(u"Report project \"" + fProjectFile + u"\" not found");
  pl::TIniFile file(fProjectFile);
  std::vector<std::u16string> names;
  for (std::u16string& name : Split(file.ReadString(u"Projekt", u"Berichte", u""), u','))
    if (!name.empty())
      names.push_back(std::move(name));
  return names;
}

TReportPages TReportProject::Execute()
{
  // An Abort from before this point is forgotten; only one that arrives during the run takes
  // effect.
  fAbortRequested = false;
  std::vector<std::u16string> names = ReportNames();
  std::u16string report = fCurrentReport;
  if (report.empty() && !names.empty())
    report = names.front();
  // The report must be listed under Berichte; a section of its own is not enough.
  bool known = false;
  for (const std::u16string& name : names)
    known = known || UpperCaseAscii(name) == UpperCaseAscii(report);
  if (!known)
    throw EReportError(u"Unable to find report \"" + report + u"\" in the report project");
  pl::TIniFile file(fProjectFile);
  auto read = [&](std::u16string_view aKey, std::u16string_view aDefault) {
    return file.ReadString(report, aKey, aDefault);
  };

  auto connection = fConnections.find(UpperCaseAscii(read(u"Verbindung", u"")));
  if (connection == fConnections.end() || !connection->second || !connection->second->Active())
    throw EReportError(u"The data connection \"" + read(u"Verbindung", u"") + u"\" has no open dataset");
  pl::TDataSet& data = *connection->second;

  std::vector<TColumn> columns;
  for (const std::u16string& entry : Split(read(u"Spalten", u""), u',')) {
    std::vector<std::u16string> parts = Split(entry, u'|');
    // An entry reads field|heading|width: ID|Nr|15 is field ID headed Nr, 15 mm wide. Commas and
    // bars therefore cannot appear inside a heading.
    if (parts.size() != 3)
      throw EReportError(u"Bad column \"" + entry + u"\" in report \"" + report + u"\"");
    columns.push_back({parts[0], parts[1], pl::StrToFloat(parts[2])});
  }
  std::u16string textField = read(u"Textfeld", u"");
  for (const TColumn& column : columns)
    if (!data.FindField(column.Field))
      throw EReportError(u"Field \"" + column.Field + u"\" not found");
  if (!textField.empty() && !data.FindField(textField))
    throw EReportError(u"Field \"" + textField + u"\" not found");
  double rowHeight = pl::StrToFloat(read(u"Zeilenhoehe", u"6"));
  // The components are looked up before any page is made.
  const TReportComponent* rowBackground = nullptr;
  if (std::u16string name = read(u"Zeilenhintergrund", u""); !name.empty())
    rowBackground = &Component(name);
  const TReportComponent* picture = nullptr;
  std::u16string pictureFile;
  TReportBox pictureBox;
  if (std::u16string entry = read(u"Bild", u""); !entry.empty()) {
    std::vector<std::u16string> parts = Split(entry, u'|');
    // The six parts are component, file, X, Y, width and height.
    if (parts.size() != 6)
      throw EReportError(u"Bad picture \"" + entry + u"\" in report \"" + report + u"\"");
    picture = &Component(parts[0]);
    pictureFile = parts[1];
    if (!pictureFile.empty() && pictureFile.front() != u'/')
      pictureFile = pl::ExtractFilePath(fProjectFile) + pictureFile;
    pictureBox = {pl::StrToFloat(parts[2]), pl::StrToFloat(parts[3]), pl::StrToFloat(parts[4]),
                  pl::StrToFloat(parts[5]), 0};
  }

  TReportPages pages;
  if (read(u"Querformat", u"0") == u"1")
    std::swap(pages.PageWidth, pages.PageHeight);
  // On a portrait page of 210 x 297 the width is 180 and rows end at 275, 2 mm above the footer's
  // top at 277.
  double width = pages.PageWidth - 2 * kMargin;
  double bottom = pages.PageHeight - kMargin - kFooterHeight - 2;
  std::u16string heading = read(u"Ueberschrift", report);
  std::u16string title = fParams[UpperCaseAscii(u"Titel")];
  if (!title.empty())
    heading += u" - " + title;

  double y = 0;
  // Starts a page and leaves y at its first free row. The picture comes first so that the text
  // lies over it. With 6 mm rows the column headings sit at 25, the rule at 31.5 and the first row
  // at 32.5, which leaves room for 40 rows in portrait.
  auto newPage = [&] {
    pages.Pages.emplace_back();
    auto& ops = pages.Pages.back().Ops;
    if (picture) {
      pictureBox.Index = pages.PageCount() - 1;
      (*picture)(pages.Pages.back(), pictureBox, pictureFile);
    }
    ops.push_back(Text(kMargin, kMargin, width, kHeadingHeight, heading, 14, true));
    y = kMargin + kHeadingHeight + 2;
    double x = kMargin;
    for (const TColumn& column : columns) {
      ops.push_back(Text(x, y, column.Width - 1, rowHeight, column.Heading, kFontSize, true));
      x += column.Width;
    }
    y += rowHeight;
    ops.push_back(Line(kMargin, y + 0.5, width));
    y += 1.5;
  };
  // Called before the loop so that an empty dataset still gives one page with headings and footer.
  newPage();

  // An estimate from the font size, not a measurement: 180 mm / 1.746 gives 103 characters. The
  // minimum of 10 keeps WrapText advancing.
  size_t wrapChars = std::max<size_t>(10, static_cast<size_t>(width / (kFontSize * 25.4 / 72.0 * 0.55)));
  {
    TPositionGuard guard(data);
    int row = 0;
    for (data.First(); !data.Eof() && !fAbortRequested; data.Next(), ++row) {
      std::vector<std::u16string> textLines;
      if (!textField.empty())
        textLines = WrapText(data.FieldByName(textField)->GetAsString(), wrapChars);
      if (y + rowHeight > bottom)
        newPage();
      // Drawn before the cells so that their text stays on top. The row number runs on across
      // pages, so the shading alternates without a restart; wrapped text lines get no background.
      if (rowBackground)
        (*rowBackground)(pages.Pages.back(), TReportBox{kMargin, y, width, rowHeight, row}, u"");
      double x = kMargin;
      for (const TColumn& column : columns) {
        // The page is looked up afresh because newPage may have moved the pages vector. The 1 mm
        // taken off the width separates neighbouring columns.
        pages.Pages.back().Ops.push_back(
            Text(x, y, column.Width - 1, rowHeight, data.FieldByName(column.Field)->GetAsString(), kFontSize));
        x += column.Width;
      }
      y += rowHeight;
      // Text lines break across pages one at a time, and newPage repeats the headings above the
      // rest.
      for (std::u16string& line : textLines) {
        if (y + rowHeight > bottom)
          newPage();
        pages.Pages.back().Ops.push_back(Text(kMargin, y, width, rowHeight, std::move(line), kFontSize));
        y += rowHeight;
      }
    }
  }

  // Footers wait until here because the total is known only now; an aborted run counts the pages
  // it made.
  int count = pages.PageCount();
  for (int i = 0; i < count; ++i)
    pages.Pages[static_cast<size_t>(i)].Ops.push_back(
        Text(kMargin, pages.PageHeight - kMargin - kFooterHeight, width, kFooterHeight,
             u"Seite " + pl::IntToStr(i + 1) + u" von " + pl::IntToStr(count), 8));
  return pages;
}

}  // namespace tasklore
