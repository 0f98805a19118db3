/*
 * Reports text changes of a plain-text editor to its field link and runs OnExit, if set, once the
 * base class has handled the loss of focus.
 */
#include "app/controls/DBMemo.h"

#include "app/tasklist/TodoListModel.h"
#include "platform/DbDataSet.h"
#include "platform/DbFields.h"

namespace tasklore {

namespace pl = quill::platform;

TDBMemo::TDBMemo(QWidget* aParent) : QPlainTextEdit(aParent), fLink(*this)
{
  connect(this, &QPlainTextEdit::textChanged, this, [this] { fLink.TextEdited(); });
  fLink.UpdateReadOnly();
}

TDBMemo::~TDBMemo()
{
  // Detached while the editor base is still whole.
  fLink.SetDataSource(nullptr);
}

void TDBMemo::focusOutEvent(QFocusEvent* aEvent)
{
  QPlainTextEdit::focusOutEvent(aEvent);
  if (OnExit)
    RunShowingErrors(OnExit);
}

}  // namespace tasklore
