// The two engine bases through which a server table and its cursors reach
// full-text indexing without knowing anything of tokens. A table whose data
// dictionary has a "Fulltext" custom descriptor owns one full-text table
// engine (made after its BLOB, record, auto-increment and indices engines);
// each cursor on the table owns one full-text cursor engine made from it,
// and reports every record insert, modify and delete to it through Update.
//
// Engines are found by name. The table engine's class name is the
// descriptor's class name with every "Descriptor" replaced by "TableEngine"
// (letter case ignored); the cursor engine's is the table engine's with
// every "TableEngine" replaced by "CursorEngine". A name that is not
// registered raises 15503 "Unknown Fulltext engine: "<name>"".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/qvllRegisterableEngine.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrRecordEngineBase.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseFulltextTableEngineException, EqvBaseRegisterableEngineException)
QV_DECLARE_EXCEPTION(EqvBaseFulltextCursorEngineException, EqvBaseRegisterableEngineException)

class TqvBaseFulltextTableEngine;
class TqvBaseFulltextCursorEngine;
class TqvBaseBlobEngine;
class TqvBaseIndicesEngine;
class TqvBaseStreamEngine;
class TqvBaseTableDescriptor;
class TqvBaseTransaction;
class TqvDictionaryItem;
class TqvServerTableCursor;

// The class record of the engine for an object of class aClassName: the
// class registered in the family of aFamily under aClassName with every
// aFrom replaced by aTo (letter case ignored). It must be able to make
// engines (Create set) and, with aRequired, inherit from aRequired; else
// TException 15503 "Unknown <aWord> engine: "<name>"" is raised.
template <class TException, class TClass>
const TClass& qvFulltextEngineClass(const TClass& aFamily, const char16_t* aWord, std::u16string_view aClassName,
                                    std::u16string_view aFrom, std::u16string_view aTo,
                                    const platform::TClass* aRequired = nullptr)
{
  const std::u16string name = qvReplaceNoCase(aClassName, aFrom, aTo);
  auto* cls = static_cast<const TClass*>(TqvBaseRegisterableEngine::FindClassByName(aFamily, name));
  if (!cls || !cls->Create || (aRequired && !cls->InheritsFrom(*aRequired)))
    throw TException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"", {aWord, name});
  return *cls;
}

struct TqvFulltextTableEngineClass : TqvRegisterableEngineClass {
  TqvBaseFulltextTableEngine* (*Create)(TqvDictionaryItem* aDescriptor, TqvBaseTransaction* aTransaction,
                                        TqvBaseIndicesEngine* aMainIndicesEngine, const TqvBlockAccessList& aFiles);
};

struct TqvFulltextCursorEngineClass : TqvRegisterableEngineClass {
  TqvBaseFulltextCursorEngine* (*Create)(TqvBaseFulltextTableEngine* aTableEngine, TqvServerTableCursor* aCursor);
};

using TqvFulltextTableEnginePtr = std::unique_ptr<TqvBaseFulltextTableEngine>;
using TqvFulltextCursorEnginePtr = std::unique_ptr<TqvBaseFulltextCursorEngine>;

// Lives as long as its open table; read-only after construction.
class TqvBaseFulltextTableEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvBaseFulltextTableEngine, TqvFulltextTableEngineClass)
 public:
  static platform::TStringList** GetRegistry();

  // nullptr when the dictionary has no "Fulltext" custom descriptor.
  // aTransaction is the creating transaction of a new table, nullptr when
  // an existing table is opened.
  static TqvFulltextTableEnginePtr CreateForDictionary(TqvBaseTableDescriptor* aDictionary,
                                                       const TqvBlockAccessList& aFiles,
                                                       TqvBaseTransaction* aTransaction,
                                                       TqvBaseIndicesEngine* aMainIndicesEngine);
  static TqvFulltextTableEnginePtr CreateForDescriptor(TqvDictionaryItem* aDescriptor,
                                                       const TqvBlockAccessList& aFiles,
                                                       TqvBaseTransaction* aTransaction,
                                                       TqvBaseIndicesEngine* aMainIndicesEngine);

  // A transaction level of the table's files ended: engines with cached
  // heap state forget that of aTransaction (nothing in the base).
  virtual void FlushHeap(TqvBaseTransaction* aTransaction);

  // Stored tokens depend on the versions of the character data that made
  // them. With aTransaction (a new table) the engine records the current
  // versions in the table's named streams; without one (an opened table)
  // it compares them and is stale when they differ. The base does
  // nothing.
  virtual void CheckVersions(TqvBaseStreamEngine* aStreamEngine, TqvBaseTransaction* aTransaction);
  // While stale, record operations are refused (8965) until Retokenize
  // has run.
  virtual bool IsStale() const noexcept;
  // Empties every token index and makes the tokens of every record of
  // aRecords again (BLOB fields read from aBlobs), then records the
  // current versions: in aTransaction, which holds the table exclusively.
  virtual void Retokenize(TqvBaseTransaction* aTransaction, TqvBaseRecordEngine* aRecords, TqvBaseBlobEngine* aBlobs,
                          TqvBaseStreamEngine* aStreamEngine);
};

// Lives as long as its cursor; used only in the cursor's thread.
class TqvBaseFulltextCursorEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvBaseFulltextCursorEngine, TqvFulltextCursorEngineClass)
 public:
  static platform::TStringList** GetRegistry();

  // nullptr for a nullptr table engine.
  static TqvFulltextCursorEnginePtr CreateForTableEngine(TqvBaseFulltextTableEngine* aTableEngine,
                                                         TqvServerTableCursor* aCursor);

  // Called inside the record operation and its transaction once the
  // table's own keys have changed: insert (nullptr, 0, new, new reference),
  // modify (old, reference, new, reference), delete (old, reference,
  // nullptr, 0; before the record goes). Non-zero fails the operation.
  virtual TqvErrorCode Update(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord, TqvRefNr aOldRefNr,
                              const uint8_t* aNewRecord, TqvRefNr aNewRefNr) = 0;
};

// Start-up creates nothing (the registries fill as the engine units
// register); the end frees both registries.
void qvsrFulltextEngineBaseInitialize();
void qvsrFulltextEngineBaseFinalize();

}  // namespace quill
