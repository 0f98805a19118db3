// The callback filter: a function supplied by the caller decides whether a
// record passes. The descriptor carries the function and a 32-bit user value
// that is handed back to it; it has no stream form.
#pragma once

#include <cstdint>

#include "engine/foundation/schema/qvsdFilterEngineBase.h"

namespace quill {

// Answers True to let aRecord through.
using TqvFilterCallback = bool (*)(uint32_t aUserData, const uint8_t* aRecord);

class TqvCallbackFilterDescriptor : public TqvBaseFilterDescriptor {
  QV_CLASS_META(TqvCallbackFilterDescriptor, TqvFilterDescriptorClass)
 public:
  TqvCallbackFilterDescriptor(uint32_t aUserData, TqvFilterCallback aCallback);

  uint32_t GetUserData() const noexcept { return fUserData; }
  TqvFilterCallback GetCallback() const noexcept { return fCallback; }

 private:
  uint32_t fUserData = 0;
  TqvFilterCallback fCallback = nullptr;
};

class TqvCallbackFilterEngine : public TqvBaseFilterEngine {
  QV_CLASS_META(TqvCallbackFilterEngine, TqvFilterEngineClass)
 public:
  // aDescriptor must be a TqvCallbackFilterDescriptor (EInvalidCast
  // otherwise).
  TqvCallbackFilterEngine(TqvBaseFilterDescriptor* aDescriptor, IqvFieldsSource* aFieldsSource);

  TqvBaseFilterDescriptor* CreateDescriptor() override;
  // True when the engine is inactive or has no callback; otherwise the
  // callback's answer.
  bool MatchRecord(const uint8_t* aRecord) override;

 private:
  uint32_t fUserData = 0;
  TqvFilterCallback fCallback = nullptr;
};

// Start-up: registers the descriptor and the engine; the end unregisters
// them.
void qvsdFilterEngineCallbackInitialize();
void qvsdFilterEngineCallbackFinalize();

}  // namespace quill
