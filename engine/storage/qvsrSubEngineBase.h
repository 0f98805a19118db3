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
#include <functional>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllMemMan.h"

namespace quill {

class TqvDataDictionary;

QV_DECLARE_EXCEPTION(EqvBaseSubEngineException, EqvBaseException)

// Class record of sub-engines. Family bases extend it with their virtual
// constructor (with the family's own arguments) and AdjustDictionary.
struct TqvSubEngineClass : platform::TClass {
  // Address of the family's registry variable.
  platform::TStringList** (*GetEngineList)();
  // Validates the family's descriptor in a data dictionary.
  void (*CheckDictionary)(TqvDataDictionary* aDictionary);
};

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
  static void CheckDictionary(TqvDataDictionary* aDictionary);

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

  // The dictionaries of the nested tables of a dictionary, in their order.
  // The schema's tables descriptor knows them; the caller supplies the walk.
  using TqvNestedDictionaries = std::function<std::vector<TqvDataDictionary*>(TqvDataDictionary*)>;
  // Calls CheckDictionary of every registered family in list order with
  // aDictionary, then checks each nested table dictionary the same way,
  // depth first. The first exception propagates and ends the check.
  static void CheckAllFamilies(TqvDataDictionary* aDictionary, const TqvNestedDictionaries& aNested);

 private:
  const int32_t fEngineId;
  const int32_t fFileVersion;
};

// Unit end: frees the family list if families are still registered.
void qvsrSubEngineBaseFinalize();

}  // namespace quill
