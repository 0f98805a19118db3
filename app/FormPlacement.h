// FormPlacement: the window-placement saver of the main window. It stores
// the window's normal geometry in a section of the settings file ("Form1"):
//   Left, Top      the top-left corner
//   Right, Bottom  Left + width, Top + height
//   Maximized      "1" when the window is maximized, else "0"
// Restore applies what is stored; a section without (valid) values leaves
// the window as it is, and a size is never made smaller than the window's
// minimum size.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tasklore
