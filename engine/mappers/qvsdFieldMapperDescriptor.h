// Field mapper descriptors: for one field of a target table, the field of
// the source table that feeds it (none: the field gets no value from the
// source record) and what happens when a value does not fit it. A record
// mapper descriptor (qvsdRecordMapperDescriptor.h) owns them; the field
// mapper engines (qvsrFieldMapperEngine.h) carry them out.
//
// Stream form (values in the filer's value format), written by
// WriteWithClassName and read back by CreateFromReader:
//   Ident(class name), Str(source field name), Str(target field name),
//   Str(data-loss action name: "dlaFail", "dlaNull" or "dlaBestFit"),
//   then the class's body
// Body (WriteToWriter / ReadFromReader):
//   Int(1), Bool(apply defaults)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/qvllRegisterableEngine.h"

namespace quill::platform {
class TReader;
class TWriter;
}  // namespace quill::platform

namespace quill {

QV_DECLARE_EXCEPTION(EqvFieldMapperDescriptorException, EqvBaseRegisterableDescriptorException)

// What a field mapping does with a value that does not fit its target
// field (one byte; the names are the streamed form):
//   dlaFail     the converter checks; a value that does not fit fails the
//               record with the converter's code
//   dlaNull     the converter checks; a value that does not fit gives the
//               target field its default value, or NULL
//   dlaBestFit  the converter brings every value to the nearest value the
//               target field can hold
enum TqvDataLossAction : uint8_t { dlaFail, dlaNull, dlaBestFit };

std::u16string_view qvDataLossActionToName(TqvDataLossAction aAction) noexcept;
// The action of a name (letter case ignored); false for any other text.
bool qvDataLossActionFromName(std::u16string_view aName, TqvDataLossAction& aAction) noexcept;

class TqvFieldMapperDescriptor;

// Class record of the field mapper descriptors: the registry and the
// virtual constructor.
struct TqvFieldMapperDescriptorClass : TqvRegisterableDescriptorClass {
  TqvFieldMapperDescriptor* (*Create)(std::u16string_view aSourceFieldName, std::u16string_view aTargetFieldName,
                                      TqvDataLossAction aDataLossAction);
};

// The family's virtual constructor of class T, for T's class record.
template <class T>
TqvFieldMapperDescriptor* qvFieldMapperDescriptorFactory(std::u16string_view aSourceFieldName,
                                                         std::u16string_view aTargetFieldName,
                                                         TqvDataLossAction aDataLossAction)
{
  return platform::Create<T>(aSourceFieldName, aTargetFieldName, aDataLossAction);
}

// An owned field mapper descriptor.
using TqvFieldMapperDescriptorPtr = std::unique_ptr<TqvFieldMapperDescriptor>;

class TqvFieldMapperDescriptor : public TqvBaseRegisterableDescriptor {
  QV_CLASS_META(TqvFieldMapperDescriptor, TqvFieldMapperDescriptorClass)
 public:
  // Apply defaults is off.
  TqvFieldMapperDescriptor(std::u16string_view aSourceFieldName, std::u16string_view aTargetFieldName,
                           TqvDataLossAction aDataLossAction);

  // The registry of field mapper descriptor classes; created by the first
  // registration.
  static platform::TStringList** GetRegistry();

  // Empty: the target field gets no value from the source record.
  const std::u16string& GetSourceFieldName() const noexcept { return fSourceFieldName; }
  const std::u16string& GetTargetFieldName() const noexcept { return fTargetFieldName; }
  TqvDataLossAction GetDataLossAction() const noexcept { return fDataLossAction; }
  // Whether a target field that gets no value (no source field, a NULL
  // source value, or a value refused under dlaNull) takes its default
  // value; a missing auto-increment value is then generated.
  bool GetApplyDefaults() const noexcept { return fApplyDefaults; }
  void SetApplyDefaults(bool aValue) noexcept { fApplyDefaults = aValue; }

  // Writes the body for the dictionary stream version aStreamVersion.
  virtual void WriteToWriter(platform::TWriter& aWriter, int32_t aStreamVersion);
  // Reads the body; a body version other than 1 raises 15498, leaving the
  // descriptor as it was.
  virtual void ReadFromReader(platform::TReader& aReader);

  // Ident(class name), the names and the action, then the body.
  void WriteWithClassName(platform::TWriter& aWriter, int32_t aStreamVersion);
  // Reads the form WriteWithClassName writes into a new descriptor of the
  // class registered under the Ident: an unregistered class raises 15499
  // "FieldMapperDescriptor class is not supported: <name>", an action name
  // that is none of the three 15498. A failure frees what was made.
  static TqvFieldMapperDescriptorPtr CreateFromReader(platform::TReader& aReader);

 private:
  std::u16string fSourceFieldName;
  std::u16string fTargetFieldName;
  TqvDataLossAction fDataLossAction;
  bool fApplyDefaults = false;
};

// Register and unregister TqvFieldMapperDescriptor; the finalization frees
// the family's registry.
void qvsdFieldMapperDescriptorInitialize();
void qvsdFieldMapperDescriptorFinalize();

}  // namespace quill
