// The simple auto-increment engine ("ft4jGfqqqii", the only one): the
// counter is a 4-byte header section (the descriptor's, "AutoInc" by
// default) in the header of the file the descriptor names:
//   0  4  last value handed out, unsigned 32-bit (0: none yet)
// A new table stores initial value - step, so that the first value handed
// out is the initial value; when the initial value is below the step it
// stores 0, and a stored 0 always makes the initial value the next one.
// Each next value is the stored one plus the step, computed in 64 bits; one
// that would pass $FFFFFFFF is refused with 9731 and the counter stays. A
// plain descriptor counts from 1 in steps of 1, an advanced one from its
// initial value in its steps. A step below 1 or an initial value below 1 is
// refused (10004) when a dictionary is validated and when a value is handed
// out. The counter lives in the header block, so it changes with the
// transaction that hands out a value and is restored by its rollback.
#pragma once

#include <cstdint>

#include "engine/storage/engines/qvsrAutoIncEngineBase.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvseAutoIncEngineException, EqvBaseAutoIncEngineException)

class TqvSimpleAutoIncEngine : public TqvBaseAutoIncEngine {
  QV_CLASS_META(TqvSimpleAutoIncEngine, TqvAutoIncEngineClass)
 public:
  // With a transaction the section is created (10009 when it exists) and
  // set; without one the existing section is found (8712; 8961 when its
  // size is not 4).
  TqvSimpleAutoIncEngine(TqvBaseAutoIncDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                         const TqvBlockAccessList& aFileAccesses);
  static TqvBaseAutoIncEngine* Create(TqvBaseAutoIncDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                                      const TqvBlockAccessList& aFileAccesses);
  // Refuses a step or an initial value below 1 (10004).
  static void CheckDescriptor(TqvBaseAutoIncDescriptor* aDescriptor);

  uint32_t GetNextValue(TqvBaseTransaction* aTransaction) override;
  uint32_t GetValue(TqvBaseTransaction* aTransaction) override;
  void SetValue(TqvBaseTransaction* aTransaction, uint32_t aValue) override;

  int32_t GetSectionOffset() const noexcept { return fSectionOffset; }
  int32_t GetInitialValue() const noexcept { return fInitialValue; }
  int32_t GetStep() const noexcept { return fStep; }

 private:
  int32_t fSectionOffset = 0;
  int32_t fInitialValue = 1;
  int32_t fStep = 1;
};

// Unit start and end: registers the engine as "ft4jGfqqqii" and removes it.
void qvseAutoIncEngineInitialize();
void qvseAutoIncEngineFinalize();

}  // namespace quill
