/*
 * Lets a plain function decide which records pass. The descriptor only holds the callback and its
 * user value; the engine copies both when it is built, so matching never goes back to the
 * descriptor, and CreateDescriptor makes an equal one from those copies. Initialize registers both
 * classes with their registries, and Finalize takes them out in reverse order.
 */
#include "engine/foundation/schema/qvsdFilterEngineCallback.h"

#include "platform/SysUtils.h"

namespace quill {

constinit const TqvFilterDescriptorClass TqvCallbackFilterDescriptor::ClassInfo{
    {{"TqvCallbackFilterDescriptor", &TqvBaseFilterDescriptor::ClassInfo},
     &TqvCallbackFilterDescriptor::GetRegistry},
    &TqvCallbackFilterDescriptor::CreateFromStream};

constinit const TqvFilterEngineClass TqvCallbackFilterEngine::ClassInfo{
    {{"TqvCallbackFilterEngine", &TqvBaseFilterEngine::ClassInfo}, &TqvCallbackFilterEngine::GetRegistry},
    &qvFilterEngineFactory<TqvCallbackFilterEngine>};

TqvCallbackFilterDescriptor::TqvCallbackFilterDescriptor(uint32_t aUserData, TqvFilterCallback aCallback)
    : fUserData(aUserData), fCallback(aCallback)
{
}

TqvCallbackFilterEngine::TqvCallbackFilterEngine(TqvBaseFilterDescriptor* aDescriptor,
                                                 IqvFieldsSource* aFieldsSource)
    : TqvBaseFilterEngine(aDescriptor, aFieldsSource)
{
  auto* descriptor = platform::As<TqvCallbackFilterDescriptor>(aDescriptor);
  if (!descriptor)
    throw platform::EInvalidCast(u"Invalid class typecast");
  fUserData = descriptor->GetUserData();
  fCallback = descriptor->GetCallback();
}

TqvBaseFilterDescriptor* TqvCallbackFilterEngine::CreateDescriptor()
{
  return platform::Create<TqvCallbackFilterDescriptor>(fUserData, fCallback);
}

bool TqvCallbackFilterEngine::MatchRecord(const uint8_t* aRecord)
{
  // An inactive engine or a null callback filters nothing out; this test also keeps the call below
  // from going through a null pointer.
  if (!GetActive() || !fCallback)
    return true;
  return fCallback(fUserData, aRecord);
}

void qvsdFilterEngineCallbackInitialize()
{
  TqvBaseRegisterableDescriptor::Register(TqvCallbackFilterDescriptor::ClassInfo);
  TqvBaseRegisterableEngine::Register(TqvCallbackFilterEngine::ClassInfo);
}

void qvsdFilterEngineCallbackFinalize()
{
  TqvBaseRegisterableEngine::Unregister(TqvCallbackFilterEngine::ClassInfo);
  TqvBaseRegisterableDescriptor::Unregister(TqvCallbackFilterDescriptor::ClassInfo);
}

}  // namespace quill
