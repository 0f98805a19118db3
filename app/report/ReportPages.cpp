/*
 * Renders finished report pages onto a QPainter, into a PDF, or as HTML with one file per page.
 * Both ways of drawing take the same millimetre-based operations in list order, so a later
 * operation covers an earlier one. The PDF writer goes through PaintReportPage at its own
 * resolution, while the HTML writer builds positioned elements itself, so a new operation kind
 * needs a case in both switches. Nothing is kept between calls, and both file writers report
 * failure with EFCreateError.
 */
#include "app/report/ReportPages.h"

#include <charconv>
#include <string>
#include <system_error>

#include <QBuffer>
#include <QFile>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

QString ToQ(std::u16string_view aText)
{
  return QString(reinterpret_cast<const QChar*>(aText.data()), static_cast<qsizetype>(aText.size()));
}

constexpr double kMmPerPoint = 25.4 / 72.0;

std::string HtmlEscape(std::u16string_view aText)
{
  std::string out;
  // Walking the UTF-8 bytes singly works because the bytes of a multi-byte character are all 0x80
  // or above and so match none of these five ASCII cases.
  for (char c : pl::Utf16ToUtf8(aText)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A CSS number with aDecimals places and a point, whatever the C library's
// locale (snprintf would write the decimal comma under a German one).
std::string CssNumber(double aValue, int aDecimals, const char* aUnit)
{
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, aValue, std::chars_format::fixed, aDecimals);
  // A value too long for the buffer becomes zero with its unit. On success to_chars writes no
  // terminator, so the string is built up to end: 210 with 2 places gives 210.00mm.
  if (error != std::errc())
    return std::string("0") + aUnit;
  return std::string(text, end) + aUnit;
}

std::string Mm(double aValue)
{
  return CssNumber(aValue, 2, "mm");
}

}  // namespace

void PaintReportPage(QPainter& aPainter, const TReportPage& aPage, double aPixelsPerMm)
{
  auto rect = [aPixelsPerMm](const TReportOp& aOp) {
    return QRectF(aOp.X * aPixelsPerMm, aOp.Y * aPixelsPerMm, aOp.W * aPixelsPerMm, aOp.H * aPixelsPerMm);
  };
  aPainter.save();
  for (const TReportOp& op : aPage.Ops) {
    switch (op.Kind) {
      case TReportOp::TKind::rkText: {
        QFont font(QStringLiteral("DejaVu Sans"));
        // Points become pixels, rounded to the nearest: 10 pt at 300 dpi (11.81 pixels per mm) is
        // 41.67, so 42. The floor of 1 matters at tiny scales because Qt rejects a pixel size of
        // 0.
        font.setPixelSize(std::max(1, static_cast<int>(op.FontSize * kMmPerPoint * aPixelsPerMm + 0.5)));
        font.setBold(op.Bold);
        aPainter.setFont(font);
        aPainter.setPen(Qt::black);
        aPainter.drawText(rect(op), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, ToQ(op.Text));
        break;
      }
      case TReportOp::TKind::rkLine:
        aPainter.setPen(QPen(Qt::black, std::max(1.0, 0.3 * aPixelsPerMm)));
        aPainter.drawLine(QPointF(op.X * aPixelsPerMm, op.Y * aPixelsPerMm),
                          QPointF((op.X + op.W) * aPixelsPerMm, (op.Y + op.H) * aPixelsPerMm));
        break;
      case TReportOp::TKind::rkRect:
        // The fill goes first so that the frame stays visible on top; NoBrush keeps drawRect from
        // painting over the fill.
        if (op.Fill.isValid())
          aPainter.fillRect(rect(op), op.Fill);
        if (op.Frame) {
          aPainter.setPen(QPen(Qt::black, std::max(1.0, 0.3 * aPixelsPerMm)));
          aPainter.setBrush(Qt::NoBrush);
          aPainter.drawRect(rect(op));
        }
        break;
      case TReportOp::TKind::rkImage:
        aPainter.drawImage(rect(op), op.Image);
        break;
    }
  }
  aPainter.restore();
}

void WriteReportPdf(const TReportPages& aPages, std::u16string_view aFileName, std::u16string_view aTitle)
{
  QPdfWriter writer(ToQ(aFileName));
  writer.setTitle(ToQ(aTitle));
  writer.setResolution(300);
  writer.setPageSize(QPageSize(QSizeF(aPages.PageWidth, aPages.PageHeight), QPageSize::Millimeter));
  // Operation positions count from the paper's corner, so a margin here would shift the whole
  // page.
  writer.setPageMargins(QMarginsF(0, 0, 0, 0));
  writer.setCreator(QStringLiteral("Tasklore"));
  QPainter painter;
  if (!painter.begin(&writer))
    throw pl::EFCreateError(u"Cannot create file \"" + std::u16string(aFileName) + u"\"");
  double pixelsPerMm = writer.resolution() / 25.4;
  for (int i = 0; i < aPages.PageCount(); ++i) {
    // The writer starts with its first page open, so newPage runs only between pages: three pages
    // need two calls.
    if (i > 0)
      writer.newPage();
    PaintReportPage(painter, aPages.Pages[static_cast<size_t>(i)], pixelsPerMm);
  }
  painter.end();
}

std::u16string HtmlPageFileName(std::u16string_view aFileName, int aPage)
{
  size_t slash = aFileName.find_last_of(u'/');
  size_t dot = aFileName.find_last_of(u'.');
  // A dot counts as an extension only in the last path part: /d.x/liste has none, so page 1
  // becomes /d.x/liste1.
  if (dot == std::u16string_view::npos || (slash != std::u16string_view::npos && dot < slash))
    dot = aFileName.size();
  return std::u16string(aFileName.substr(0, dot)) + pl::IntToStr(aPage) + std::u16string(aFileName.substr(dot));
}

std::vector<std::u16string> WriteReportHtml(const TReportPages& aPages, std::u16string_view aFileName)
{
  std::vector<std::u16string> files;
  for (int i = 0; i < aPages.PageCount(); ++i) {
    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Seite " +
                       std::to_string(i + 1) + "</title></head>\n<body style=\"margin:0\">\n" +
                       "<div style=\"position:relative;width:" + Mm(aPages.PageWidth) + ";height:" +
                       Mm(aPages.PageHeight) + "\">\n";
    for (const TReportOp& op : aPages.Pages[static_cast<size_t>(i)].Ops) {
      std::string box = "position:absolute;left:" + Mm(op.X) + ";top:" + Mm(op.Y);
      switch (op.Kind) {
        case TReportOp::TKind::rkText: {
          const std::string size = CssNumber(op.FontSize, 1, "pt");
          // A line height equal to the box height centres the single line vertically, as
          // AlignVCenter does in PaintReportPage.
          html += "<div style=\"" + box + ";width:" + Mm(op.W) + ";height:" + Mm(op.H) + ";line-height:" +
                  Mm(op.H) + ";overflow:hidden;white-space:nowrap;font-family:sans-serif;font-size:" + size +
                  (op.Bold ? ";font-weight:bold" : "") + "\">" + HtmlEscape(op.Text) + "</div>\n";
          break;
        }
        case TReportOp::TKind::rkLine:
          // A horizontal line has H = 0 and would be invisible as an element, so both sides get at
          // least 0.3 mm.
          html += "<div style=\"" + box + ";width:" + Mm(std::max(op.W, 0.3)) + ";height:" +
                  Mm(std::max(op.H, 0.3)) + ";background:black\"></div>\n";
          break;
        case TReportOp::TKind::rkRect:
          html += "<div style=\"" + box + ";width:" + Mm(op.W) + ";height:" + Mm(op.H) +
                  (op.Frame ? ";border:0.3mm solid black" : "") +
                  (op.Fill.isValid() ? ";background:" + op.Fill.name().toStdString() : "") +
                  ";box-sizing:border-box\"></div>\n";
          break;
        case TReportOp::TKind::rkImage: {
          // The picture is embedded as base64 PNG, so the HTML file needs no image file beside it.
          QByteArray png;
          QBuffer buffer(&png);
          buffer.open(QIODevice::WriteOnly);
          op.Image.save(&buffer, "PNG");
          html += "<img style=\"" + box + ";width:" + Mm(op.W) + ";height:" + Mm(op.H) +
                  "\" src=\"data:image/png;base64," + png.toBase64().toStdString() + "\">\n";
          break;
        }
      }
    }
    html += "</div>\n</body></html>\n";
    std::u16string name = HtmlPageFileName(aFileName, i + 1);
    QFile file(ToQ(name));
    // A short write counts as failure too. The files of earlier pages stay on disk when this
    // throws.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(html.data(), static_cast<qint64>(html.size())) != static_cast<qint64>(html.size()))
      throw pl::EFCreateError(u"Cannot create file \"" + name + u"\"");
    files.push_back(name);
  }
  return files;
}

}  // namespace tasklore
