// The view options of the main window: the "Optionen" page of the ribbon
// (day count for new tasks, preview mode, hints, "Fragen vor Löschen",
// preview height), the fourteen visual styles of the quick-access menu, and
// the status-bar panels that show the style (panel 3) and the note editor's
// caret (panel 4; panel 0 is the version line).
//
// Kept in section "Optionen" of the settings file. LoadViewOptions runs on
// every activation of the main window (its Activated hook); SaveViewOptions
// writes "DaysUDue", "Thema", "ColHints", "ColPreview", "AskBeforeDelete"
// (flags "1"/"0") and "PreviewHeight", in this order, after every change.
//
// A style is a palette of a few colours, turned into one style sheet set on
// the whole application, so dialogs open at the time follow it.
#pragma once

#include <array>
#include <functional>
#include <string>

#include <QString>
#include <QWidget>

class QAction;
class QCheckBox;
class QLabel;
class QMenu;
class QSpinBox;

namespace tasklore {

class TfrmMain;

inline constexpr int kStyleCount = 14;

struct TVisualStyle {
  const char16_t* MenuCaption;
  const char16_t* StatusText;
  // Colours as "#rrggbb": window, ribbon and toolbars, accent (tabs,
  // selection), text, text on the accent.
  const char* Window;
  const char* Ribbon;
  const char* Accent;
  const char* Text;
  const char* AccentText;
};
const std::array<TVisualStyle, kStyleCount>& VisualStyles();
// The application style sheet of a style.
QString StyleSheet(const TVisualStyle& aStyle);

class TViewOptions : public QWidget {
 public:
  // The page widget; aMain's status bar gets panels 1 to 4, its Activated
  // hook runs LoadViewOptions. aStyleMenu receives the style actions.
  TViewOptions(TfrmMain& aMain, QMenu& aStyleMenu, QWidget* aParent = nullptr);
  ~TViewOptions() override;

  QSpinBox& AdvSpinEdit1() const { return *fDays; }
  QCheckBox& chkPreview() const { return *fPreview; }
  QCheckBox& ChkShowColHints() const { return *fHints; }
  QCheckBox& chkaskbeforedelete() const { return *fAskBeforeDelete; }
  QSpinBox& AdvSpinEdit2() const { return *fPreviewHeight; }
  QAction& StyleAction(int aIndex) const { return *fStyleActions[aIndex]; }
  // Status-bar panel aIndex (1..4).
  QLabel& StatusPanel(int aIndex) const { return *fPanels[aIndex - 1]; }

  void LoadViewOptions();
  void SaveViewOptions();
  // Checks the style's menu item only, sets the application style sheet and
  // shows the style's status text in panel 3.
  void ApplyStyle(int aIndex);
  // A style chosen in the menu.
  void StyleClick(int aIndex);

  void chkPreviewClick();
  void ChkShowColHintsClick();

 private:
  std::u16string Ini() const;

  TfrmMain& fMain;
  QSpinBox* fDays;
  QCheckBox* fPreview;
  QCheckBox* fHints;
  QCheckBox* fAskBeforeDelete;
  QSpinBox* fPreviewHeight;
  std::array<QAction*, kStyleCount> fStyleActions{};
  std::array<QLabel*, 4> fPanels{};
};

}  // namespace tasklore
