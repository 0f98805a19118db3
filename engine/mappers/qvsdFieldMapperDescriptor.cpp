/*
 * Describes how one source field maps to one target field, with the action to take on data loss,
 * and streams that description under its class name so that a reader can create the matching class
 * again. WriteWithClassName and CreateFromReader mirror each other: class name, source, target,
 * action name, then the body that WriteToWriter and ReadFromReader handle. A change to one side
 * needs the same change on the other.
 */
#include "engine/mappers/qvsdFieldMapperDescriptor.h"

#include <iterator>

#include "platform/Filer.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

constinit const TqvFieldMapperDescriptorClass TqvFieldMapperDescriptor::ClassInfo{
    {{"TqvFieldMapperDescriptor", &TqvBaseRegisterableDescriptor::ClassInfo}, &TqvFieldMapperDescriptor::GetRegistry},
    &qvFieldMapperDescriptorFactory<TqvFieldMapperDescriptor>};

namespace {

platform::TStringList* gFieldMapperDescriptorRegistry = nullptr;

// Indexed by the numeric value of TqvDataLossAction, so the order must follow the enumeration. The
// names also go into streams, and renaming one makes existing streams unreadable.
constexpr std::u16string_view kActionNames[] = {u"dlaFail", u"dlaNull", u"dlaBestFit"};

}  // namespace

std::u16string_view qvDataLossActionToName(TqvDataLossAction aAction) noexcept
{
  // A value outside the table gives an empty name, which qvDataLossActionFromName does not accept.
  return aAction < std::size(kActionNames) ? kActionNames[aAction] : std::u16string_view();
}

bool qvDataLossActionFromName(std::u16string_view aName, TqvDataLossAction& aAction) noexcept
{
  // Matches without regard to case, and leaves aAction untouched when no name fits.
  for (size_t i = 0; i < std::size(kActionNames); ++i)
    if (platform::SameText(aName, kActionNames[i])) {
      aAction = static_cast<TqvDataLossAction>(i);
      return true;
    }
  return false;
}

TqvFieldMapperDescriptor::TqvFieldMapperDescriptor(std::u16string_view aSourceFieldName,
                                                   std::u16string_view aTargetFieldName,
                                                   TqvDataLossAction aDataLossAction)
    : fSourceFieldName(aSourceFieldName), fTargetFieldName(aTargetFieldName), fDataLossAction(aDataLossAction)
{
}

platform::TStringList** TqvFieldMapperDescriptor::GetRegistry()
{
  return &gFieldMapperDescriptorRegistry;
}

void TqvFieldMapperDescriptor::WriteToWriter(platform::TWriter& aWriter, int32_t)
{
  // The leading 1 is the layout number that ReadFromReader insists on; any other number raises an
  // exception before the rest is read.
  aWriter.WriteInteger(1);
  aWriter.WriteBoolean(fApplyDefaults);
}

void TqvFieldMapperDescriptor::ReadFromReader(platform::TReader& aReader)
{
  if (aReader.ReadInteger() != 1)
    throw EqvFieldMapperDescriptorException(qvErrIncompatibleStream);
  fApplyDefaults = aReader.ReadBoolean();
}

void TqvFieldMapperDescriptor::WriteWithClassName(platform::TWriter& aWriter, int32_t aStreamVersion)
{
  aWriter.WriteIdent(ClassName());
  aWriter.WriteString(fSourceFieldName);
  aWriter.WriteString(fTargetFieldName);
  aWriter.WriteString(qvDataLossActionToName(fDataLossAction));
  WriteToWriter(aWriter, aStreamVersion);
}

TqvFieldMapperDescriptorPtr TqvFieldMapperDescriptor::CreateFromReader(platform::TReader& aReader)
{
  const std::u16string name = aReader.ReadIdent();
  // The test below depends on its order: the cast that reaches Create is valid only after
  // InheritsFrom has held. A class without a Create function is refused like an unknown name.
  const TqvRegisterableDescriptorClass* found = FindClassByName(ClassInfo, name);
  // Only field mapper classes carry this family's class record.
  if (!found || !found->InheritsFrom(ClassInfo) || !static_cast<const TqvFieldMapperDescriptorClass*>(found)->Create)
    throw EqvFieldMapperDescriptorException(qvErrUnsupportedDescriptor, u"%s class is not supported: %s",
                                            {u"FieldMapperDescriptor", name});
  const std::u16string source = aReader.ReadString();
  const std::u16string target = aReader.ReadString();
  // A stream naming another action was written by something else: mapping
  // its values under a guessed action could lose them.
  TqvDataLossAction action;
  if (!qvDataLossActionFromName(aReader.ReadString(), action))
    throw EqvFieldMapperDescriptorException(qvErrIncompatibleStream);
  // The new descriptor is held by its pointer type before the body is read, because ReadFromReader
  // can throw.
  TqvFieldMapperDescriptorPtr result(
      static_cast<const TqvFieldMapperDescriptorClass*>(found)->Create(source, target, action));
  result->ReadFromReader(aReader);
  return result;
}

void qvsdFieldMapperDescriptorInitialize()
{
  TqvBaseRegisterableDescriptor::Register(TqvFieldMapperDescriptor::ClassInfo);
}

void qvsdFieldMapperDescriptorFinalize()
{
  // The class is unregistered while its registry list still exists; the list is freed and its
  // pointer reset only afterwards.
  TqvBaseRegisterableDescriptor::Unregister(TqvFieldMapperDescriptor::ClassInfo);
  platform::FreeAndNil(gFieldMapperDescriptorRegistry);
}

}  // namespace quill
