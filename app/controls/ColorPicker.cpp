/*
 * Lets the user pick a colour from one of four views. Three are grids of cells, made by MakeCells
 * and kept by Cells(); the spectrum has no cells and is computed per pixel by SpectrumColor.
 * Painting and hit-testing use the same cells or the same function, so a click yields the colour
 * shown under it. A click runs from TColorArea through Pick and ColorAt to SetSelectedColor and
 * then OnSelect.
 */
#include "app/controls/ColorPicker.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace tasklore {

// The index is cast to TColorSelectionStyle in the constructor, so the order must follow that
// type's values.
const char16_t* const TColorPicker::kStyleNames[4] = {u"Liste", u"Palette", u"Würfel", u"Spektrum"};

namespace {

constexpr int kInset = 4;

struct TNamedColor {
  QRgb Rgb;
  const char* Name;
};

// The list view fills its left column with the first eight entries and the right one with the
// rest: index 9, "Rot", lands in column 1, row 1.
constexpr TNamedColor kNamedColors[16] = {
    {0x000000, "Schwarz"}, {0x800000, "Dunkelrot"}, {0x008000, "Grün"},    {0x808000, "Oliv"},
    {0x000080, "Marineblau"}, {0x800080, "Violett"},     {0x008080, "Petrol"},  {0x808080, "Grau"},
    {0xC0C0C0, "Silber"},  {0xFF0000, "Rot"},            {0x00FF00, "Hellgrün"}, {0xFFFF00, "Gelb"},
    {0x0000FF, "Blau"},    {0xFF00FF, "Fuchsia"},        {0x00FFFF, "Aqua"},    {0xFFFFFF, "Weiß"}};

// Lays out aCount cells in aColumns columns over the area.
QRect GridCell(const QSize& aSize, int aColumns, int aRows, int aColumn, int aRow)
{
  // Whole-number division keeps all cells equal and leaves a rest at the right and bottom. At 216
  // pixels and 18 columns a cell is 208 / 18 = 11 wide, and 10 pixels besides the insets stay
  // empty.
  int width = (aSize.width() - 2 * kInset) / aColumns;
  int height = (aSize.height() - 2 * kInset) / aRows;
  return QRect(kInset + aColumn * width, kInset + aRow * height, width, height);
}

std::vector<TColorPicker::TCell> MakeCells(TColorSelectionStyle aStyle, const QSize& aSize)
{
  std::vector<TColorPicker::TCell> cells;
  switch (aStyle) {
    case TColorSelectionStyle::csList:
      for (int i = 0; i < 16; ++i)
        cells.push_back({GridCell(aSize, 2, 8, i / 8, i % 8), QColor(kNamedColors[i].Rgb),
                         QString::fromUtf8(kNamedColors[i].Name)});
      break;
    case TColorSelectionStyle::csPalette: {
      // A row of greys, then eight hues in five steps from light to dark.
      static constexpr int kHues[8] = {0, 30, 60, 120, 180, 210, 240, 300};
      // HSL lightness from 0 to 255; at 128, about half, a hue is at its fullest.
      static constexpr int kLight[5] = {217, 178, 128, 89, 51};
      for (int column = 0; column < 8; ++column) {
        // Runs from white to black: column 0 gives 255, column 3 gives 255 - 109 = 146, column 7
        // gives 0.
        int grey = 255 - column * 255 / 7;
        cells.push_back({GridCell(aSize, 8, 6, column, 0), QColor(grey, grey, grey), QString()});
      }
      for (int row = 0; row < 5; ++row)
        for (int column = 0; column < 8; ++column)
          cells.push_back({GridCell(aSize, 8, 6, column, row + 1),
                           QColor(QColor::fromHsl(kHues[column], 255, kLight[row]).rgb()), QString()});
      break;
    }
    // Six levels in steps of 51 reach exactly 255. Red 4, green 2, blue 5 goes to column 1 * 6 + 2
    // = 8 and row 1 * 6 + 5 = 11, with the colour (204, 102, 255).
    case TColorSelectionStyle::csCube:
      // Six slices of red, three side by side in two rows; in each slice
      // green grows to the right and blue downwards.
      for (int red = 0; red < 6; ++red)
        for (int green = 0; green < 6; ++green)
          for (int blue = 0; blue < 6; ++blue)
            cells.push_back({GridCell(aSize, 18, 12, (red % 3) * 6 + green, (red / 3) * 6 + blue),
                             QColor(red * 51, green * 51, blue * 51), QString()});
      break;
    case TColorSelectionStyle::csSpectrum:
      break;
  }
  return cells;
}

}  // namespace

// Hue grows to the right, lightness falls downwards. At 216 x 144 the left edge has hue 0 and the
// right edge 359; the top row has lightness 242, the bottom row 13, and y = 71 gives 242 - 113 =
// 129. The lower bound of 1 avoids dividing by zero in an area one pixel wide or high, and points
// outside are moved to the edge.
QColor SpectrumColor(const QPoint& aPoint, const QSize& aSize)
{
  int width = std::max(1, aSize.width() - 1);
  int height = std::max(1, aSize.height() - 1);
  int x = std::clamp(aPoint.x(), 0, width);
  int y = std::clamp(aPoint.y(), 0, height);
  int hue = x * 359 / width;
  int light = 242 - y * (242 - 13) / height;
  return QColor(QColor::fromHsl(hue, 255, light).rgb());
}

// The selection area of a picker: it paints the picker's current style and
// passes clicks on.
class TColorArea : public QWidget {
 public:
  // The picker is also the Qt parent and deletes this widget, so the reference stays valid.
  explicit TColorArea(TColorPicker& aPicker) : QWidget(&aPicker), fPicker(aPicker)
  {
    setMinimumSize(216, 144);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  }

 protected:
  void paintEvent(QPaintEvent*) override
  {
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    if (fPicker.SelectionStyle() == TColorSelectionStyle::csSpectrum) {
      // The image is computed pixel by pixel, so it is kept and rebuilt only when the size
      // changes, not at each repaint after a click.
      if (fSpectrum.size() != size()) {
        fSpectrum = QImage(size(), QImage::Format_RGB32);
        for (int y = 0; y < height(); ++y)
          for (int x = 0; x < width(); ++x)
            fSpectrum.setPixel(x, y, SpectrumColor(QPoint(x, y), size()).rgb());
      }
      painter.drawImage(0, 0, fSpectrum);
      return;
    }
    const QColor selected = fPicker.SelectedColor();
    bool marked = false;
    for (const TColorPicker::TCell& cell : fPicker.Cells()) {
      // The free pixel on each side separates the swatches and leaves room for the selection
      // frame.
      QRect swatch = cell.Rect.adjusted(1, 1, -1, -1);
      if (!cell.Name.isEmpty()) {
        swatch.setWidth(std::min(swatch.width(), 24));
        painter.setPen(palette().windowText().color());
        painter.drawText(cell.Rect.adjusted(30, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, cell.Name);
      }
      painter.fillRect(swatch, cell.Color);
      // Compares plain RGB values. When the current style lacks the selected colour, no cell is
      // framed.
      if (!marked && cell.Color.rgb() == selected.rgb()) {
        marked = true;
        painter.setPen(QPen(Qt::black, 1));
        // A one-pixel pen draws one pixel beyond the rectangle's width and height, so both are
        // reduced to stay inside the cell.
        painter.drawRect(cell.Rect.adjusted(0, 0, -1, -1));
      }
    }
  }

  void mousePressEvent(QMouseEvent* aEvent) override
  {
    if (aEvent->button() == Qt::LeftButton)
      fPicker.Pick(aEvent->position().toPoint());
  }

 private:
  TColorPicker& fPicker;
  QImage fSpectrum;
};

TColorPicker::TColorPicker(QWidget* aParent) : QWidget(aParent)
{
  auto* header = new QHBoxLayout;
  header->setSpacing(2);
  // A button group is exclusive by default: checking one style button releases the others.
  auto* group = new QButtonGroup(this);
  for (int i = 0; i < 4; ++i) {
    auto* button = new QToolButton(this);
    button->setText(QString::fromUtf16(kStyleNames[i]));
    button->setCheckable(true);
    group->addButton(button, i);
    header->addWidget(button);
    fButtons[static_cast<size_t>(i)] = button;
    // clicked is not emitted by setChecked, so SetSelectionStyle called from code does not trigger
    // OnStyleClick.
    connect(button, &QToolButton::clicked, this, [this, i] {
      SetSelectionStyle(static_cast<TColorSelectionStyle>(i));
      if (OnStyleClick)
        OnStyleClick(static_cast<TColorSelectionStyle>(i));
    });
  }
  header->addStretch();
  fArea = new TColorArea(*this);
  fSwatch = new QWidget(this);
  fSwatch->setFixedHeight(18);
  // Without this the swatch would not paint the palette colour that SetSelectedColor gives it.
  fSwatch->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setSpacing(2);
  layout->addLayout(header);
  layout->addWidget(fArea);
  layout->addWidget(fSwatch);
  // Must come last, as both setters use the buttons, the area and the swatch created above.
  SetSelectionStyle(fStyle);
  SetSelectedColor(fSelected);
}

void TColorPicker::SetSelectionStyle(TColorSelectionStyle aStyle)
{
  fStyle = aStyle;
  fButtons[static_cast<size_t>(aStyle)]->setChecked(true);
  fArea->update();
}

// Does not call OnSelect; only Pick does, so setting a colour from code stays silent.
void TColorPicker::SetSelectedColor(const QColor& aColor)
{
  fSelected = aColor.toRgb();
  QPalette palette = fSwatch->palette();
  palette.setColor(QPalette::Window, fSelected);
  fSwatch->setPalette(palette);
  fArea->update();
}

const std::vector<TColorPicker::TCell>& TColorPicker::Cells() const
{
  // Cells depend on size and style alone and are rebuilt when either differs. The returned
  // reference shows the new cells after a rebuild, so it should not be held across one.
  if (fCellsSize != fArea->size() || fCellsStyle != fStyle) {
    fCells = MakeCells(fStyle, fArea->size());
    fCellsSize = fArea->size();
    fCellsStyle = fStyle;
  }
  return fCells;
}

// aPoint is in the coordinates of the area, not of the picker. An invalid colour means that
// nothing was hit, as on the inset or the rest beside the grid.
QColor TColorPicker::ColorAt(const QPoint& aPoint) const
{
  if (!fArea->rect().contains(aPoint))
    return QColor();
  if (fStyle == TColorSelectionStyle::csSpectrum)
    return SpectrumColor(aPoint, fArea->size());
  for (const TCell& cell : Cells())
    if (cell.Rect.contains(aPoint))
      return cell.Color;
  return QColor();
}

void TColorPicker::Pick(const QPoint& aPoint)
{
  QColor color = ColorAt(aPoint);
  // A click beside the cells keeps the old selection and reports nothing.
  if (!color.isValid())
    return;
  // Set before the callback, so that a handler asking the picker already gets the new colour.
  SetSelectedColor(color);
  if (OnSelect)
    OnSelect(fSelected);
}

}  // namespace tasklore
