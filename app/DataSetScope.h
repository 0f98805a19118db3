// Helpers for the app's passes over a dataset: chaining a handler after the
// one set before, and scope guards that turn a dataset's controls or its
// filter off and back on.
#pragma once

#include <functional>
#include <utility>

#include "platform/DbDataSet.h"

namespace tasklore {

// Chains aHandler after the handler set before, which is answered so that
// it can be set again.
inline quill::platform::TDataSetNotifyEvent Chain(quill::platform::TDataSetNotifyEvent& aEvent,
                                                  std::function<void()> aHandler)
{
  quill::platform::TDataSetNotifyEvent previous = aEvent;
  aEvent = [previous, aHandler = std::move(aHandler)](quill::platform::TDataSet* aDataSet) {
    if (previous)
      previous(aDataSet);
    aHandler();
  };
  return previous;
}

// DisableControls for a scope. An error of the controls reading the
// current row again does not leave the destructor.
class TControlsDisabled {
 public:
  explicit TControlsDisabled(quill::platform::TDataSet& aDataSet) : fDataSet(aDataSet) { fDataSet.DisableControls(); }
  ~TControlsDisabled()
  {
    try {
      fDataSet.EnableControls();
    } catch (...) {
    }
  }
  TControlsDisabled(const TControlsDisabled&) = delete;
  TControlsDisabled& operator=(const TControlsDisabled&) = delete;

 private:
  quill::platform::TDataSet& fDataSet;
};

// The dataset's filter off for a scope. Restore() turns it back on and lets
// an error out; the destructor restores it if that has not happened, and
// keeps an error in.
class TFilterOff {
 public:
  explicit TFilterOff(quill::platform::TDataSet& aDataSet) : fDataSet(aDataSet), fFiltered(aDataSet.Filtered())
  {
    if (fFiltered)
      fDataSet.SetFiltered(false);
  }
  ~TFilterOff()
  {
    try {
      Restore();
    } catch (...) {
    }
  }
  TFilterOff(const TFilterOff&) = delete;
  TFilterOff& operator=(const TFilterOff&) = delete;

  void Restore()
  {
    const bool restore = !fRestored && fFiltered;
    fRestored = true;
    if (restore)
      fDataSet.SetFiltered(true);
  }

 private:
  quill::platform::TDataSet& fDataSet;
  bool fFiltered;
  bool fRestored = false;
};

}  // namespace tasklore
