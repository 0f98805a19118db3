#include "engine/foundation/schema/qvsdFilterEngineBase.h"

#include <string>

#include "platform/Streams.h"
#include "platform/StringList.h"

namespace quill {

constinit const TqvFilterDescriptorClass TqvBaseFilterDescriptor::ClassInfo{
    {{"TqvBaseFilterDescriptor", &TqvBaseRegisterableDescriptor::ClassInfo}, &TqvBaseFilterDescriptor::GetRegistry},
    &TqvBaseFilterDescriptor::CreateFromStream};

namespace {

platform::TStringList* gFilterDescriptorRegistry = nullptr;

}  // namespace

platform::TStringList** TqvBaseFilterDescriptor::GetRegistry()
{
  return &gFilterDescriptorRegistry;
}

TqvBaseFilterDescriptor* TqvBaseFilterDescriptor::CreateFromStream(platform::TStream*)
{
  throw EqvBaseFilterDescriptorException(qvErrNotSupported);
}

TqvErrorCode TqvBaseFilterDescriptor::ReadFromStream(platform::TStream* aStream, TqvBaseFilterDescriptor*& aDescriptor)
{
  aDescriptor = nullptr;
  uint8_t length = 0;
  if (aStream->Read(&length, 1) != 1)
    return qvErrInvalidParam;
  std::string bytes(length, '\0');
  if (length > 0 && aStream->Read(bytes.data(), length) != length)
    return qvErrInvalidParam;
  std::u16string name;
  for (char c : bytes)
    name.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
  const auto* cls = static_cast<const TqvFilterDescriptorClass*>(FindClassByName(ClassInfo, name));
  if (!cls)
    cls = static_cast<const TqvFilterDescriptorClass*>(FindClassByName(ClassInfo, name + u"Descriptor"));
  if (!cls || !cls->CreateFromStream)
    return qvErrNotSupported;
  try {
    aDescriptor = cls->CreateFromStream(aStream);
  } catch (...) {
    aDescriptor = nullptr;
    return qvErrNotSupported;
  }
  return qvErrNone;
}

TqvErrorCode TqvBaseFilterDescriptor::WriteToStream(platform::TStream*, int32_t)
{
  return qvErrNotSupported;
}

}  // namespace quill
