/*
 * Reads filter descriptors from a stream by class name, creates the engine that belongs to a
 * descriptor, and supplies the behaviour of a single engine with one active flag. Descriptors and
 * engines have separate registries. ReadFromStream reports failure by error code, while
 * CreateForDescriptor raises. Clone ties the two halves together: it has the engine describe
 * itself and builds a second engine from that description.
 */
#include "engine/foundation/schema/qvsdFilterEngineBase.h"

#include <memory>
#include <string>

#include "platform/Streams.h"
#include "platform/StringList.h"

namespace quill {

// The base's own stream constructor is the one that raises, so a stream naming this class ends in
// qvErrNotSupported.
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
  // The length is a single byte, so a class name has at most 255 characters. Length 0 skips the
  // second read and leaves an empty name to the lookup.
  uint8_t length = 0;
  if (aStream->Read(&length, 1) != 1)
    return qvErrInvalidParam;
  std::string bytes(length, '\0');
  if (length > 0 && aStream->Read(bytes.data(), length) != length)
    return qvErrInvalidParam;
  std::u16string name;
  // The cast through uint8_t prevents sign extension: byte 0xE9 becomes U+00E9, not U+FFE9, where
  // char is signed.
  for (char c : bytes)
    name.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
  const auto* cls = static_cast<const TqvFilterDescriptorClass*>(FindClassByName(ClassInfo, name));
  // The second attempt lets a stream carry the short name: "TqvCallbackFilter" is then found as
  // TqvCallbackFilterDescriptor.
  if (!cls)
    cls = static_cast<const TqvFilterDescriptorClass*>(FindClassByName(ClassInfo, name + u"Descriptor"));
  if (!cls || !cls->CreateFromStream)
    return qvErrNotSupported;
  // Whatever the class's constructor raises becomes an error code here, and the caller gets no
  // object. The stream is not moved back.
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

// ---------------------------------------------------------------------------
// TqvBaseFilterEngine

constinit const TqvFilterEngineClass TqvBaseFilterEngine::ClassInfo{
    {{"TqvBaseFilterEngine", &TqvBaseRegisterableEngine::ClassInfo}, &TqvBaseFilterEngine::GetRegistry}, nullptr};

namespace {

platform::TStringList* gFilterEngineRegistry = nullptr;

// Frees a descriptor that the engine made for itself.
struct TDescriptorFree {
  void operator()(TqvBaseFilterDescriptor* aDescriptor) const { aDescriptor->Free(); }
};

}  // namespace

TqvBaseFilterEngine::TqvBaseFilterEngine(TqvBaseFilterDescriptor*, IqvFieldsSource* aFieldsSource)
    : fFieldsSource(aFieldsSource)
{
}

TqvBaseFilterEngine::~TqvBaseFilterEngine() = default;

platform::TStringList** TqvBaseFilterEngine::GetRegistry()
{
  return &gFilterEngineRegistry;
}

TqvBaseFilterEngine* TqvBaseFilterEngine::CreateForDescriptor(const TqvFilterEngineClass& aEngineFamily,
                                                              TqvBaseFilterDescriptor* aDescriptor,
                                                              IqvFieldsSource* aFieldsSource)
{
  platform::Assert(aDescriptor != nullptr);
  const TqvRegisterableEngineClass* cls = FindClassForDescriptor(aEngineFamily, aDescriptor->ClassType());
  // Only filter engine classes carry the filter engines' class record.
  if (!cls || !cls->InheritsFrom(TqvBaseFilterEngine::ClassInfo) ||
      !static_cast<const TqvFilterEngineClass*>(cls)->Create)
    throw EqvBaseFilterEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                       {u"Filter", qvEngineClassNameFor(aDescriptor->ClassName())});
  // The cast is valid only after the InheritsFrom test above, since Create exists in the filter
  // engines' class record alone.
  return static_cast<const TqvFilterEngineClass*>(cls)->Create(aDescriptor, aFieldsSource);
}

bool TqvBaseFilterEngine::GetActive() const
{
  return fActive;
}

void TqvBaseFilterEngine::SetActive(bool aValue)
{
  fActive = aValue;
}

TqvBaseFilterEngine* TqvBaseFilterEngine::Clone(IqvFieldsSource* aFieldsSource)
{
  // The descriptor lives only for this call and is freed even when the creation raises, so an
  // engine must not keep a pointer to it after its constructor.
  std::unique_ptr<TqvBaseFilterDescriptor, TDescriptorFree> descriptor(CreateDescriptor());
  TqvBaseFilterEngine* engine =
      CreateForDescriptor(static_cast<const TqvFilterEngineClass&>(ClassType()), descriptor.get(), aFieldsSource);
  // A new engine starts inactive, so the flag has to be carried over separately.
  engine->SetActive(GetActive());
  return engine;
}

TqvErrorCode TqvBaseFilterEngine::RemoveFilter(TqvBaseFilterEngine* aEngine, TqvBaseFilterEngine*& aRef)
{
  // nullptr is refused here too, whereas ActivateFilter and DeactivateFilter take it to mean this
  // engine.
  if (aEngine != this)
    return qvErrNoSuchFilter;
  platform::Assert(aRef == this);
  // The owner's variable is cleared before the object goes, so it never points to a freed engine.
  // No member may be touched after Free.
  aRef = nullptr;
  Free();
  return qvErrNone;
}

TqvErrorCode TqvBaseFilterEngine::ActivateFilter(TqvBaseFilterEngine* aEngine)
{
  if (aEngine && aEngine != this)
    return qvErrNoSuchFilter;
  SetActive(true);
  return qvErrNone;
}

TqvErrorCode TqvBaseFilterEngine::DeactivateFilter(TqvBaseFilterEngine* aEngine)
{
  if (aEngine && aEngine != this)
    return qvErrNoSuchFilter;
  SetActive(false);
  return qvErrNone;
}

void TqvBaseFilterEngine::EmptyHook() {}

const TqvRecordRangeCheck* TqvBaseFilterEngine::GetRangeCheck()
{
  return nullptr;
}

bool TqvBaseFilterEngine::AnyActive()
{
  return GetActive();
}

bool TqvBaseFilterEngine::AnyInactive()
{
  // Exact opposites only because there is a single flag. A class with several engines can have
  // both answers true and has to override both methods.
  return !AnyActive();
}

}  // namespace quill
