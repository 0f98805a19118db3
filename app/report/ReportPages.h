// The pages a report produces: per page a list of draw operations (text,
// line, rectangle, image) with positions and sizes in millimetres from the
// page's top left corner. The preview paints them, the PDF and HTML writers
// and the printer render them; nothing else knows the report's layout.
#pragma once

#include <QColor>
#include <QImage>

#include <string>
#include <vector>

class QPainter;

namespace tasklore {

struct TReportOp {
  enum class TKind : uint8_t { rkText, rkLine, rkRect, rkImage };
  TKind Kind = TKind::rkText;
  // Text: the box the text is drawn into (clipped to it, one line, left
  // aligned, vertically centred). Line: from (X, Y) to (X + W, Y + H).
  // Rectangle and image: the box.
  double X = 0, Y = 0, W = 0, H = 0;
  std::u16string Text;
  double FontSize = 10;  // points
  bool Bold = false;
  QImage Image;
  // Rectangle: filled with Fill when it is valid; framed when Frame is set.
  QColor Fill;
  bool Frame = true;
};

struct TReportPage {
  std::vector<TReportOp> Ops;
};

struct TReportPages {
  double PageWidth = 210;   // millimetres
  double PageHeight = 297;
  std::vector<TReportPage> Pages;

  bool Landscape() const { return PageWidth > PageHeight; }
  int PageCount() const { return static_cast<int>(Pages.size()); }
};

// Paints a page on aPainter at aPixelsPerMm (the painter's origin is the
// page's top left corner, on a white background the caller drew).
void PaintReportPage(QPainter& aPainter, const TReportPage& aPage, double aPixelsPerMm);

// Writes every page into a PDF file whose document title is aTitle; raises
// EFCreateError when the file cannot be written.
void WriteReportPdf(const TReportPages& aPages, std::u16string_view aFileName, std::u16string_view aTitle = {});

// The file of page aPage (from 1) of an HTML output named aFileName: the
// name without its extension, the page number, then the extension
// ("/d/liste.html", 1 gives "/d/liste1.html").
std::u16string HtmlPageFileName(std::u16string_view aFileName, int aPage);
// Writes one HTML file per page (HtmlPageFileName), every text escaped;
// answers the files written.
std::vector<std::u16string> WriteReportHtml(const TReportPages& aPages, std::u16string_view aFileName);

}  // namespace tasklore
