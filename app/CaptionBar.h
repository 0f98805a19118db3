// The caption of the application's frameless windows. The main window and
// the dialogs have no frame of the window system (Qt::FramelessWindowHint):
// they draw their own caption, a bar with the window's title and, on the
// main window, the buttons minimize, maximize (restore while maximized)
// and close. Dragging the bar moves the window, a double click on it
// maximizes or restores the main window.
#pragma once

#include <QWidget>

class QLabel;
class QToolButton;

namespace tasklore {

class TCaptionBar final : public QWidget {
 public:
  // aWindow is the window the bar moves and closes; with aWindowButtons the
  // bar shows minimize and maximize besides close.
  TCaptionBar(QWidget& aWindow, bool aWindowButtons, QWidget* aParent = nullptr);

  QLabel& Title() const { return *fTitle; }
  QToolButton& MinimizeButton() const { return *fMinimize; }
  QToolButton& MaximizeButton() const { return *fMaximize; }
  QToolButton& CloseButton() const { return *fClose; }

  // Maximizes the window, or restores it when maximized.
  void ToggleMaximized();

 protected:
  void mousePressEvent(QMouseEvent* aEvent) override;
  void mouseMoveEvent(QMouseEvent* aEvent) override;
  void mouseReleaseEvent(QMouseEvent* aEvent) override;
  void mouseDoubleClickEvent(QMouseEvent* aEvent) override;
  bool eventFilter(QObject* aObject, QEvent* aEvent) override;

 private:
  QWidget& fWindow;
  bool fWindowButtons;
  QLabel* fTitle;
  QToolButton* fMinimize;
  QToolButton* fMaximize;
  QToolButton* fClose;
  QPoint fDragOffset;
  bool fDragging = false;
};

// The caption bar among aWindow's direct children, or nullptr (the class
// has no meta-object of its own, so findChild cannot tell it).
TCaptionBar* FindCaptionBar(const QWidget& aWindow);
// Makes a dialog frameless with a caption bar (title and close) above its
// contents; a dialog without a layout, or one that has the caption already,
// is left as it is. Answers whether the caption was added.
bool ApplyOwnCaption(QWidget& aDialog);
// From now on every dialog of the application (a QDialog subclass without
// a meta-object of its own; Qt's message boxes, file and print dialogs and
// wizards keep their frame) gets its own caption when it is first shown,
// before the window system maps it. The program installs it once; the dialogs' own code stays
// as it is.
void InstallOwnCaptions();
// Ends what InstallOwnCaptions started (dialogs shown later keep their
// frame).
void EndOwnCaptions();

}  // namespace tasklore
