// Field mappers: the converters that turn the stored value of one field
// into the stored value of another field, and the process-wide registry
// that chooses them.
//
// A mapper class serves one source field type (a few serve a small group)
// and offers, through its class function GetConverter, a converter for a
// pair of fields or declines. The registry keeps, for each of the 31 x 31
// pairs (source type, target type), a list of mapper classes in
// registration order; FindMapper asks them newest first and takes the
// first converter offered. The field mapper engine chooses once per target
// field when it is made; other callers choose the same way for single
// values.
//
// A converter is a plain routine with a data pointer, called with the
// source field's storage and the target field's storage (stored formats:
// qvsdTypes.h). It writes only the target field's storage (the value and,
// for text, its length byte or terminator; the bytes after it are the
// caller's) and leaves both NULL flags to the caller; it is called only for
// a source value that is not NULL. It answers 0, 10002 ("Invalid field
// transformation.") for a value that does not fit, 1 to ask for the
// target's default value or NULL, or an engine error code passed on from a
// cursor. Converters allocate nothing, except where a value needs more
// room than any before it in a buffer of the mapper instance.
//
// Mode: best fit when the field mapper descriptor asks for dlaBestFit (the
// converter brings every value to the nearest value the target can hold and
// never refuses one); checking otherwise, also without a descriptor.
// Routines are named To<Target> (best fit, or the only routine where no
// value can be lost) and To<Target>Check.
//
// The registration table lists the pairs each class serves; pairs it does
// not list have no converter. Start-up fills the registry; afterwards it is
// only read, without a lock.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/foundation/qvllMemMan.h"
#include "engine/foundation/qvllTypes.h"
#include "engine/foundation/schema/qvsdTypes.h"

namespace quill {

class IqvMapperCursor;
class TqvBaseFieldMapper;
class TqvFieldDescriptor;
class TqvFieldMapperDescriptor;

using TqvFieldMapperRoutine = TqvErrorCode (*)(void* aData, const uint8_t* aSource, uint8_t* aTarget);

// A converter of one field value: empty when its routine is not set. Its
// data is the mapper class's record or a part of the mapper instance that
// FindMapper returned with it, which must outlive it.
struct TqvFieldMapperConverter {
  TqvFieldMapperRoutine Routine = nullptr;
  void* Data = nullptr;

  bool IsEmpty() const noexcept { return Routine == nullptr; }
  TqvErrorCode operator()(const uint8_t* aSource, uint8_t* aTarget) const { return Routine(Data, aSource, aTarget); }
};

// An owned mapper instance.
using TqvFieldMapperPtr = std::unique_ptr<TqvBaseFieldMapper>;

// Class record of the mapper classes: the class function GetConverter
// (the fields, their cursors, the field mapper descriptor or nullptr; out:
// the converter, left empty when the class declines; result: the mapper
// instance the converter's data lives in, or nullptr).
struct TqvFieldMapperClass : platform::TClass {
  TqvFieldMapperPtr (*GetConverter)(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                                    TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                                    TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);
};

class TqvBaseFieldMapper : public TqvObject {
  QV_CLASS_META(TqvBaseFieldMapper, TqvFieldMapperClass)
 public:
  TqvBaseFieldMapper() = default;

  // Declines every pair.
  static TqvFieldMapperPtr GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                                        TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                                        TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  // Appends aClass to the list of the pair (no check for a class listed
  // already).
  static void RegisterMapper(const TqvFieldMapperClass& aClass, TqvFieldType aSourceType, TqvFieldType aTargetType);
  // Removes aClass's last entry from the list of the pair, if any (for
  // tests that register classes of their own).
  static void UnregisterMapper(const TqvFieldMapperClass& aClass, TqvFieldType aSourceType,
                               TqvFieldType aTargetType) noexcept;
  // The classes listed for the pair, in registration order.
  static int32_t GetMapperCount(TqvFieldType aSourceType, TqvFieldType aTargetType) noexcept;
  static const TqvFieldMapperClass* GetMapper(TqvFieldType aSourceType, TqvFieldType aTargetType, int32_t aIndex);

  // Asks the classes of the pair of the two fields' types, newest first,
  // until one offers a converter; aConverter stays empty when none does.
  // The mapper instance returned belongs to the caller, who frees it after
  // the converter's last call. Raises nothing for data reasons.
  static TqvFieldMapperPtr FindMapper(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                                      TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                                      TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);
};

// Whether a converter chosen for aDescriptor runs in best-fit mode.
bool qvMapperBestFit(const TqvFieldMapperDescriptor* aDescriptor) noexcept;

// The registrations of the scalar mapper classes, in the order of the
// registration table; the finalization empties every list.
void qvsdFieldMapperInitialize();
void qvsdFieldMapperFinalize();

}  // namespace quill
