#include "app/CaptionBar.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace tasklore {

namespace {

QToolButton* CaptionButton(QWidget* aParent, QStyle::StandardPixmap aIcon, const QString& aTip)
{
  auto* button = new QToolButton(aParent);
  button->setIcon(aParent->style()->standardIcon(aIcon));
  button->setToolTip(aTip);
  button->setAutoRaise(true);
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

}  // namespace

TCaptionBar::TCaptionBar(QWidget& aWindow, bool aWindowButtons, QWidget* aParent)
    : QWidget(aParent), fWindow(aWindow), fWindowButtons(aWindowButtons)
{
  setObjectName(QStringLiteral("CaptionBar"));
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Button);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 2, 2, 2);
  fTitle = new QLabel(aWindow.windowTitle(), this);
  QFont font = fTitle->font();
  font.setBold(true);
  fTitle->setFont(font);
  layout->addWidget(fTitle, 1);
  fMinimize = CaptionButton(this, QStyle::SP_TitleBarMinButton, QStringLiteral("Minimieren"));
  fMaximize = CaptionButton(this, QStyle::SP_TitleBarMaxButton, QStringLiteral("Maximieren"));
  fClose = CaptionButton(this, QStyle::SP_TitleBarCloseButton, QStringLiteral("Schließen"));
  layout->addWidget(fMinimize);
  layout->addWidget(fMaximize);
  layout->addWidget(fClose);
  fMinimize->setVisible(aWindowButtons);
  fMaximize->setVisible(aWindowButtons);
  connect(fMinimize, &QToolButton::clicked, this, [this] { fWindow.showMinimized(); });
  connect(fMaximize, &QToolButton::clicked, this, [this] { ToggleMaximized(); });
  connect(fClose, &QToolButton::clicked, this, [this] { fWindow.close(); });
  // The title follows the window's.
  fWindow.installEventFilter(this);
}

void TCaptionBar::ToggleMaximized()
{
  if (fWindow.isMaximized())
    fWindow.showNormal();
  else
    fWindow.showMaximized();
}

bool TCaptionBar::eventFilter(QObject* aObject, QEvent* aEvent)
{
  if (aObject == &fWindow && aEvent->type() == QEvent::WindowTitleChange)
    fTitle->setText(fWindow.windowTitle());
  if (aObject == &fWindow && aEvent->type() == QEvent::WindowStateChange)
    fMaximize->setIcon(style()->standardIcon(fWindow.isMaximized() ? QStyle::SP_TitleBarNormalButton
                                                                   : QStyle::SP_TitleBarMaxButton));
  return QWidget::eventFilter(aObject, aEvent);
}

void TCaptionBar::mousePressEvent(QMouseEvent* aEvent)
{
  if (aEvent->button() != Qt::LeftButton)
    return QWidget::mousePressEvent(aEvent);
  // The window system moves the window where it can (Wayland needs it).
  if (QWindow* handle = fWindow.windowHandle(); handle && handle->startSystemMove())
    return;
  fDragging = true;
  fDragOffset = aEvent->globalPosition().toPoint() - fWindow.frameGeometry().topLeft();
}

void TCaptionBar::mouseMoveEvent(QMouseEvent* aEvent)
{
  if (fDragging && !fWindow.isMaximized())
    fWindow.move(aEvent->globalPosition().toPoint() - fDragOffset);
  QWidget::mouseMoveEvent(aEvent);
}

void TCaptionBar::mouseReleaseEvent(QMouseEvent* aEvent)
{
  fDragging = false;
  QWidget::mouseReleaseEvent(aEvent);
}

void TCaptionBar::mouseDoubleClickEvent(QMouseEvent* aEvent)
{
  if (fWindowButtons && aEvent->button() == Qt::LeftButton)
    ToggleMaximized();
  QWidget::mouseDoubleClickEvent(aEvent);
}

TCaptionBar* FindCaptionBar(const QWidget& aWindow)
{
  for (QObject* child : aWindow.children())
    if (auto* bar = dynamic_cast<TCaptionBar*>(child))
      return bar;
  return nullptr;
}

bool ApplyOwnCaption(QWidget& aDialog)
{
  QLayout* contents = aDialog.layout();
  if (!contents || FindCaptionBar(aDialog))
    return false;
  if (QWindow* handle = aDialog.windowHandle()) {
    // The native window exists but is not mapped yet: the window system
    // learns the new hint before it shows the window, and the widget is not
    // recreated (which would hide it, and end a modal dialog's loop).
    aDialog.overrideWindowFlags(aDialog.windowFlags() | Qt::FramelessWindowHint);
    handle->setFlags(aDialog.windowFlags());
  } else {
    aDialog.setWindowFlag(Qt::FramelessWindowHint, true);
  }
  // The dialog's layout moves into a widget below the caption.
  auto* body = new QWidget(&aDialog);
  body->setLayout(contents);
  auto* outer = new QVBoxLayout(&aDialog);
  outer->setContentsMargins(1, 1, 1, 1);
  outer->setSpacing(0);
  auto* caption = new TCaptionBar(aDialog, false, &aDialog);
  outer->addWidget(caption);
  outer->addWidget(body, 1);
  // Made while the dialog is being shown: its children are already shown.
  if (aDialog.testAttribute(Qt::WA_WState_Visible)) {
    caption->show();
    body->show();
  }
  return true;
}

namespace {

class TOwnCaptions final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* aObject, QEvent* aEvent) override
  {
    // The application's dialogs have no meta-object of their own (no moc),
    // so theirs is QDialog's; Qt's own dialogs (message boxes, file and
    // print dialogs, the wizard) have theirs and keep their frame.
    if (aEvent->type() == QEvent::Show && aObject->metaObject() == &QDialog::staticMetaObject) {
      auto* dialog = static_cast<QDialog*>(aObject);
      if (dialog->isWindow())
        ApplyOwnCaption(*dialog);
    }
    return QObject::eventFilter(aObject, aEvent);
  }
};

TOwnCaptions* sOwnCaptions = nullptr;

}  // namespace

void InstallOwnCaptions()
{
  if (sOwnCaptions || !qApp)
    return;
  sOwnCaptions = new TOwnCaptions(qApp);
  qApp->installEventFilter(sOwnCaptions);
}

void EndOwnCaptions()
{
  delete sOwnCaptions;
  sOwnCaptions = nullptr;
}

}  // namespace tasklore
