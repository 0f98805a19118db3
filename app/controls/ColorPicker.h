// A colour picker with four selection styles, chosen by the buttons of its
// header ("Liste", "Palette", "Würfel", "Spektrum", buttons 0 to 3): a list
// of the sixteen named standard colours, a discrete palette of 48 colours,
// the colour cube of 216 colours (six slices of six by six), and a
// continuous spectrum (hue from left to right, light to dark from top to
// bottom). Below the selection area a swatch shows the selected colour.
//
// The header only reports a click (OnStyleClick), so that an owner can
// switch several pickers together; SetSelectionStyle switches this one.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include <QColor>
#include <QString>
#include <QWidget>

class QToolButton;

namespace tasklore {

enum class TColorSelectionStyle : uint8_t { csList = 0, csPalette = 1, csCube = 2, csSpectrum = 3 };

class TColorPicker : public QWidget {
 public:
  // A colour of a discrete style: where it is drawn in the selection area.
  struct TCell {
    QRect Rect;
    QColor Color;
    QString Name;
  };

  explicit TColorPicker(QWidget* aParent = nullptr);

  TColorSelectionStyle SelectionStyle() const { return fStyle; }
  void SetSelectionStyle(TColorSelectionStyle aStyle);
  QColor SelectedColor() const { return fSelected; }
  void SetSelectedColor(const QColor& aColor);

  // Called with the style of a header button the user clicked.
  std::function<void(TColorSelectionStyle)> OnStyleClick;
  // Called when the user picked a colour.
  std::function<void(const QColor&)> OnSelect;

  QToolButton& HeaderButton(int aIndex) const { return *fButtons[static_cast<size_t>(aIndex)]; }
  // The selection area (clicks there pick colours) and its cells in the
  // current style (empty for the spectrum).
  QWidget& SelectionArea() const { return *fArea; }
  const std::vector<TCell>& Cells() const;
  // The colour at a point of the selection area (invalid outside any cell).
  QColor ColorAt(const QPoint& aPoint) const;
  // The swatch of the selected colour.
  QWidget& Swatch() const { return *fSwatch; }

  static const char16_t* const kStyleNames[4];

 private:
  friend class TColorArea;
  void Pick(const QPoint& aPoint);

  TColorSelectionStyle fStyle = TColorSelectionStyle::csPalette;
  QColor fSelected = Qt::black;
  std::array<QToolButton*, 4> fButtons{};
  QWidget* fArea = nullptr;
  QWidget* fSwatch = nullptr;
  mutable std::vector<TCell> fCells;
  mutable QSize fCellsSize;
  mutable TColorSelectionStyle fCellsStyle = TColorSelectionStyle::csSpectrum;
};

// The spectrum's colour at a point of an area of aSize.
QColor SpectrumColor(const QPoint& aPoint, const QSize& aSize);

}  // namespace tasklore
