// Sub-engines of the storage engine: the common root of the record, BLOB,
// index, heap, auto-increment, stream and compression engines that store a
// table in its file, the per-family registries through which an engine class
// is found by the engine name a descriptor of the data dictionary stores
// (for example "ft4jGfqqqii"), and the list of families that checks a data
// dictionary before a table is created or opened.
//
// Each family has an abstract base class derived from TqvBaseSubEngine whose
// GetEngineList answers a registry variable of its own, so all engines of one
// family share one registry and the same name may mean different engines in
// different families. A registry is a sorted name list (names compared
// without case, duplicates refused) holding the class record of each name;
// it is created by the family's first registration and freed by its last
// unregistration. Registration happens in the start-up functions only;
// afterwards the registries are read without a lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllMemMan.h"

namespace quill {

class TqvBaseTableDescriptor;

QV_DECLARE_EXCEPTION(EqvBaseSubEngineException, EqvBaseException)

// Class record of sub-engines. Family bases extend it with their virtual
// constructor (with the family's own arguments) and AdjustDictionary.
struct TqvSubEngineClass : platform::TClass {
  // Address of the family's registry variable.
  platform::TStringList** (*GetEngineList)();
  // Validates the family's descriptor in a table: a data dictionary or a
  // nested table of one.
  void (*CheckDictionary)(TqvBaseTableDescriptor* aTable);
};

// Defines the class record of a sub-engine whose family record Meta
// derives from TqvSubEngineClass: the class's GetEngineList and
// CheckDictionary, then the trailing arguments for the members Meta adds.
#define QV_IMPLEMENT_SUB_ENGINE_CLASS(Name, Parent, Meta, ...)                                          \
  constinit const Meta Name::ClassInfo{{{#Name, &Parent::ClassInfo}, &Name::GetEngineList, &Name::CheckDictionary}, \
                                       __VA_ARGS__};

class TqvBaseSubEngine : public TqvObject {
  QV_CLASS_META(TqvBaseSubEngine, TqvSubEngineClass)
 public:
  // aEngineId: the identifier of the engine's descriptor in the data
  // dictionary (blocks the engine allocates carry it as their owner);
  // aFileVersion: the version of the table file the engine serves.
  TqvBaseSubEngine(int32_t aEngineId, int32_t aFileVersion) : fEngineId(aEngineId), fFileVersion(aFileVersion) {}

  int32_t GetEngineId() const noexcept { return fEngineId; }
  int32_t GetFileVersion() const noexcept { return fFileVersion; }

  // Class functions. The root has no registry (assertion failure) and
  // checks nothing.
  static platform::TStringList** GetEngineList();
  static void CheckDictionary(TqvBaseTableDescriptor* aTable);

  // Adds aClass under aName to its family's registry; a name the family
  // holds already raises the string list's duplicate error.
  static void RegisterEngine(const TqvSubEngineClass& aClass, std::u16string_view aName);
  // Removes every entry of aClass from its family's registry.
  static void UnregisterEngine(const TqvSubEngineClass& aClass);
  // The class registered under aName in the family of aClass; nullptr when
  // the family has no registry or no such name.
  static const TqvSubEngineClass* FindEngineClass(const TqvSubEngineClass& aClass, std::u16string_view aName);

  // The list of families, in registration order.
  static void RegisterFamily(const TqvSubEngineClass& aFamily);
  // Removes every occurrence of aFamily.
  static void UnregisterFamily(const TqvSubEngineClass& aFamily);

  // Calls CheckDictionary of every registered family in list order with
  // aTable, then checks each nested table of its tables descriptor the same
  // way, depth first. The first exception propagates and ends the check.
  static void CheckAllFamilies(TqvBaseTableDescriptor* aTable);

 protected:
  // A family that takes its descriptor's id later (the stream engine).
  void SetEngineId(int32_t aId) noexcept { fEngineId = aId; }

 private:
  int32_t fEngineId;
  const int32_t fFileVersion;
};

// Unit end: frees the family list if families are still registered.
void qvsrSubEngineBaseFinalize();

}  // namespace quill
