// FormPlacement: the window-placement saver of the main window. It stores
// the window's normal geometry in a section of the settings file ("Form1"):
//   Left, Top      the top-left corner
//   Right, Bottom  Left + width, Top + height
//   Maximized      "1" when the window is maximized, else "0"
// Restore applies what is stored; a section without (valid) values leaves
// the window as it is, and a size is never made smaller than the window's
// minimum size.
//
// TSplitterPosition: the size of a two-pane splitter's first pane as the
// settings file keeps it ("Splitter"/"Position" and the like). Hold applies
// it and applies it again at every resize of the splitter until the user
// drags the handle. A window gets its final size only when it is shown (and
// a window manager may maximize it later still); a size applied once to the
// hidden window would be spread over both panes at every later resize and
// be stored changed at the end. A size that would leave either pane below
// its minimum (the task list: its header and one row) is not applied.
#pragma once

#include <string>
#include <string_view>

#include <QObject>

class QSplitter;
class QWidget;

namespace tasklore {

class TFormPlacement {
 public:
  explicit TFormPlacement(std::u16string_view aSection = u"Form1") : fSection(aSection) {}

  const std::u16string& IniFileName() const { return fIniFileName; }
  void SetIniFileName(std::u16string_view aValue) { fIniFileName = aValue; }
  const std::u16string& Section() const { return fSection; }

  // Answers whether a placement was found and applied.
  bool Restore(QWidget& aWindow) const;
  void Save(const QWidget& aWindow) const;

 private:
  std::u16string fSection;
  std::u16string fIniFileName;
};

class TSplitterPosition final : public QObject {
 public:
  explicit TSplitterPosition(QSplitter& aSplitter);

  // Holds the first pane at aFirst pixels (a negative size releases it).
  void Hold(int aFirst);
  bool Holding() const { return fHeld >= 0; }
  // The first pane's size: the held one while it applies, else the
  // splitter's.
  int First() const;

 protected:
  bool eventFilter(QObject* aWatched, QEvent* aEvent) override;

 private:
  void Apply();

  QSplitter& fSplitter;
  int fHeld = -1;
  bool fApplied = false;
};

}  // namespace tasklore
