// The referential-integrity engine: enforces the references a table's
// "RefIntegrity" descriptor declares. A table cursor makes one engine for
// its table (TqvBaseRefIntegrityEngine::CreateForTable) and hands it every
// record event before its extenders: insert (33), modify (34) and delete
// (35), once before and once after the change.
//
// The engine tree mirrors the descriptors:
//   TqvRefIntegrityEngine          one per table cursor
//     TqvReferenceEngine           one per reference, in descriptor order
//       target-cursor engine       how the referenced table is reached:
//                                  a clone of the cursor (the table itself),
//                                  a table by name, or a nested table
//       source engines             one per key field of the target index,
//                                  copying (converting) a value of this
//                                  table's record into a target record
//       action engines             what the reference does per event
// Each family has its own registry; the engine class of a descriptor is
// the descriptor's class name with "Descriptor" replaced by "Engine"
// (an unregistered name raises 15503 "Unknown <family> engine: "<name>"").
//
// A reference looks records up through the target cursor: the sources
// write the key values into two record buffers of the target table, which
// become the cursor's range (SetRange with record buffers, so any key
// engine of the target index builds the keys). The target cursor stays
// open between events; the table may ask for it back (its notify event)
// while no event uses it, and the next event opens it again.
//
// Cascades through a self-referencing table nest one record operation per
// generation of records; nesting deeper than qvRefIntMaxCascadeDepth
// levels fails the outermost operation with 12289 (and the text
// "Referential integrity actions nested too deeply."), which undoes it as
// any failure does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/foundation/qvllSync.h"
#include "engine/mappers/qvsdFieldMapper.h"
#include "engine/storage/engines/qvsrRefIntegrityEngineBase.h"

namespace quill {

class TqvAbstractCursor;
class TqvFieldsDescriptor;
class TqvCompKeyDescriptor;
class TqvRefIntegrityDescriptor;
class TqvReferenceDescriptor;
class TqvBaseTargetCursorDescriptor;
class TqvBaseSourceDescriptor;
class TqvBaseActionDescriptor;
class TqvServerBaseCursor;

class TqvRefIntegrityEngine;
class TqvReferenceEngine;
class TqvBaseTargetCursorEngine;
class TqvBaseSourceEngine;
class TqvBaseActionEngine;

QV_DECLARE_EXCEPTION(EqvReferenceEngineException, EqvBaseRegisterableEngineException)
QV_DECLARE_EXCEPTION(EqvBaseTargetCursorEngineException, EqvBaseRegisterableEngineException)
QV_DECLARE_EXCEPTION(EqvBaseSourceEngineException, EqvBaseRegisterableEngineException)
QV_DECLARE_EXCEPTION(EqvBaseActionEngineException, EqvBaseRegisterableEngineException)
QV_DECLARE_EXCEPTION(EqvBaseDeleteActionEngineException, EqvBaseActionEngineException)
QV_DECLARE_EXCEPTION(EqvClearDeleteActionEngineException, EqvBaseDeleteActionEngineException)
QV_DECLARE_EXCEPTION(EqvSetDefaultDeleteActionEngineException, EqvBaseDeleteActionEngineException)
QV_DECLARE_EXCEPTION(EqvBaseModifyActionEngineException, EqvBaseActionEngineException)
QV_DECLARE_EXCEPTION(EqvCascadeModifyActionEngineException, EqvBaseModifyActionEngineException)
QV_DECLARE_EXCEPTION(EqvClearModifyActionEngineException, EqvBaseModifyActionEngineException)
QV_DECLARE_EXCEPTION(EqvSetDefaultModifyActionEngineException, EqvBaseModifyActionEngineException)

// The highest event number the engine takes part in.
inline constexpr int32_t qvRefIntMaxEvent = 39;
// How many reference actions may nest (one per generation of a cascade).
inline constexpr int32_t qvRefIntMaxCascadeDepth = 64;

// Sets of the event numbers 0 to 39.
using TqvRefIntEventSet = uint64_t;
constexpr TqvRefIntEventSet qvRefIntEvent(int32_t aEvent) { return TqvRefIntEventSet(1) << aEvent; }

// ---------------------------------------------------------------------------
// Class records of the four families of this unit

struct TqvReferenceEngineClass : TqvRegisterableEngineClass {
  TqvReferenceEngine* (*Create)(TqvRefIntegrityEngine* aParent, TqvReferenceDescriptor* aDescriptor);
};
struct TqvTargetCursorEngineClass : TqvRegisterableEngineClass {
  TqvBaseTargetCursorEngine* (*Create)(TqvReferenceEngine* aParent, TqvBaseTargetCursorDescriptor* aDescriptor);
};
struct TqvSourceEngineClass : TqvRegisterableEngineClass {
  TqvBaseSourceEngine* (*Create)(TqvReferenceEngine* aParent, TqvBaseSourceDescriptor* aDescriptor);
};
struct TqvActionEngineClass : TqvRegisterableEngineClass {
  TqvBaseActionEngine* (*Create)(TqvReferenceEngine* aParent, TqvBaseActionDescriptor* aDescriptor);
};

// The Create of the class records above: a new T, given as its family's base
// B, of the part of aParent that aDescriptor describes.
template <class T, class B, class P, class D>
B* qvRefIntPartFactory(P* aParent, D* aDescriptor)
{
  return platform::Create<T>(aParent, aDescriptor);
}

// ---------------------------------------------------------------------------
// The engine of one table cursor

class TqvRefIntegrityEngine : public TqvBaseRefIntegrityEngine {
  QV_CLASS_META(TqvRefIntegrityEngine, TqvRefIntegrityEngineClass)
 public:
  // aDescriptor must be a TqvRefIntegrityDescriptor and aCursor a server
  // cursor (10004 otherwise). The reference engines are made once the
  // object is complete; making them opens no cursor.
  TqvRefIntegrityEngine(TqvBaseCustomDescriptor* aDescriptor, IqvRuleCursor* aCursor);
  ~TqvRefIntegrityEngine() override;
  void AfterConstruction() override;

  // 0 at once for events above 39 and events no action of the phase takes;
  // otherwise the references from the last to the first, and the first
  // non-zero answer.
  TqvErrorCode Notify(int32_t aEvent, bool aBefore, std::span<const platform::TVarRec> aArgs) override;

  TqvRefIntegrityDescriptor* GetDescriptor() const noexcept { return fDescriptor; }
  // The table cursor that owns the engine (the source cursor).
  TqvAbstractCursor* GetCursor() const noexcept { return fCursor; }
  int32_t GetReferenceCount() const noexcept { return static_cast<int32_t>(fReferences.size()); }
  TqvReferenceEngine* GetReference(int32_t aIndex) const { return fReferences.at(size_t(aIndex)).get(); }
  // Phase 1 before, 0 after.
  TqvRefIntEventSet GetEventSet(int32_t aPhase) const noexcept { return fEventSets[aPhase & 1]; }
  void AddToEventSet(int32_t aPhase, int32_t aEvent) noexcept { fEventSets[aPhase & 1] |= qvRefIntEvent(aEvent); }

 private:
  TqvRefIntegrityDescriptor* fDescriptor = nullptr;
  TqvAbstractCursor* fCursor = nullptr;
  TqvRefIntEventSet fEventSets[2] = {0, 0};
  std::vector<std::unique_ptr<TqvReferenceEngine, platform::TFreeObject>> fReferences;
};

// ---------------------------------------------------------------------------
// One reference

class TqvReferenceEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvReferenceEngine, TqvReferenceEngineClass)
 public:
  TqvReferenceEngine(TqvRefIntegrityEngine* aParent, TqvReferenceDescriptor* aDescriptor);
  ~TqvReferenceEngine() override;
  // Makes the target-cursor, source and action engines (descriptor order),
  // then the action lists.
  void AfterConstruction() override;

  static platform::TStringList** GetRegistry();

  TqvRefIntegrityEngine* GetParent() const noexcept { return fParent; }
  TqvReferenceDescriptor* GetDescriptor() const noexcept { return fDescriptor; }
  TqvBaseTargetCursorEngine* GetTargetCursorEngine() const noexcept { return fTargetCursor.get(); }
  TqvAbstractCursor* GetSourceCursor() const noexcept { return fParent->GetCursor(); }
  int32_t GetSourceCount() const noexcept { return static_cast<int32_t>(fSources.size()); }
  TqvBaseSourceEngine* GetSource(int32_t aIndex) const { return fSources.at(size_t(aIndex)).get(); }
  int32_t GetActionCount() const noexcept { return static_cast<int32_t>(fActions.size()); }
  TqvBaseActionEngine* GetAction(int32_t aIndex) const { return fActions.at(size_t(aIndex)).get(); }
  bool GetPrepared() const noexcept { return fPrepared; }
  uint8_t* GetStartBuffer() const noexcept { return fStartBuffer.data(); }
  uint8_t* GetEndBuffer() const noexcept { return fEndBuffer.data(); }
  TqvFieldsDescriptor* GetTargetFields() const noexcept { return fTargetFields; }

  virtual void BuildActionLists();
  virtual void AddActionToLists(TqvBaseActionEngine* aAction, TqvRefIntEventSet aEvents, int32_t aPhase);
  // Opens the target cursor when needed, allocates the two buffers, finds
  // the target index (9997, 10023, 10004) and binds the sources.
  virtual void PrepareTarget();
  virtual void UnprepareTarget() noexcept;
  // The range of the key aRecord holds; False when a NULL value of a
  // source with the null option makes the reference not apply. aHasNull
  // tells whether any source value was NULL.
  virtual bool SetTargetRange(const uint8_t* aRecord, bool* aHasNull);
  // Whether the key of the two records differs.
  virtual bool KeyChanged(const uint8_t* aNewRecord, const uint8_t* aOldRecord);
  virtual TqvErrorCode Notify(int32_t aEvent, bool aBefore, std::span<const platform::TVarRec> aArgs);
  // Leaves the violation text for aErrorCode as the pending error and
  // answers aErrorCode.
  virtual TqvErrorCode ViolationError(TqvErrorCode aErrorCode);

  // The name shown for the target in violation texts.
  std::u16string GetTargetDisplayName();

 private:
  TqvRefIntegrityEngine* fParent;
  TqvReferenceDescriptor* fDescriptor;
  std::unique_ptr<TqvBaseTargetCursorEngine, platform::TFreeObject> fTargetCursor;
  bool fPrepared = false;
  int32_t fTargetRecordLength = 0;
  mutable std::vector<uint8_t> fStartBuffer;
  mutable std::vector<uint8_t> fEndBuffer;
  TqvCompKeyDescriptor* fTargetKey = nullptr;
  // [phase][event]: phase 1 before, 0 after; entries point into fActions.
  std::vector<TqvBaseActionEngine*> fActionLists[2][qvRefIntMaxEvent + 1];
  std::vector<std::unique_ptr<TqvBaseSourceEngine, platform::TFreeObject>> fSources;
  std::vector<std::unique_ptr<TqvBaseActionEngine, platform::TFreeObject>> fActions;
  TqvFieldsDescriptor* fTargetFields = nullptr;
};

// ---------------------------------------------------------------------------
// Target cursors

class TqvBaseTargetCursorEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvBaseTargetCursorEngine, TqvTargetCursorEngineClass)
 public:
  TqvBaseTargetCursorEngine(TqvReferenceEngine* aParent, TqvBaseTargetCursorDescriptor* aDescriptor);
  // Counts itself as a user and frees the cursor.
  ~TqvBaseTargetCursorEngine() override;

  static platform::TStringList** GetRegistry();

  TqvReferenceEngine* GetParent() const noexcept { return fParent; }
  TqvBaseTargetCursorDescriptor* GetDescriptor() const noexcept { return fDescriptor; }
  // The users of the cursor: an event holds it from before its range is set
  // to its end, so that a release request of the table waits for the next
  // idle moment.
  void BeginUse();
  void EndUse();
  int32_t GetUseCount() const noexcept { return fUseCount.load(); }
  // The open target cursor, opened (on its target index, with the table's
  // notify event set) on first use; a failure raises.
  TqvAbstractCursor* GetCursor();
  bool HasCursor() const noexcept { return fCursor != nullptr; }
  // Gives the cursor up (unprepares the reference) unless an event uses it.
  virtual void ReleaseCursor();
  virtual TqvErrorCode OpenCursor(TqvAbstractCursor* aSourceCursor, TqvAbstractCursor*& aCursor) = 0;

 private:
  static void TableNotify(void* aData, TqvServerBaseCursor* aCursor);
  void FreeCursor() noexcept;

  TqvReferenceEngine* fParent;
  TqvBaseTargetCursorDescriptor* fDescriptor;
  TqvPadlock fPadlock;
  std::atomic<int32_t> fUseCount{0};
  TqvAbstractCursor* fCursor = nullptr;
};

// A second cursor on the source cursor's own table.
class TqvCloneTargetCursorEngine : public TqvBaseTargetCursorEngine {
  QV_CLASS_META(TqvCloneTargetCursorEngine, TqvTargetCursorEngineClass)
 public:
  using TqvBaseTargetCursorEngine::TqvBaseTargetCursorEngine;
  TqvErrorCode OpenCursor(TqvAbstractCursor* aSourceCursor, TqvAbstractCursor*& aCursor) override;
};

// A table of the source cursor's database by name.
class TqvTableTargetCursorEngine : public TqvBaseTargetCursorEngine {
  QV_CLASS_META(TqvTableTargetCursorEngine, TqvTargetCursorEngineClass)
 public:
  using TqvBaseTargetCursorEngine::TqvBaseTargetCursorEngine;
  TqvErrorCode OpenCursor(TqvAbstractCursor* aSourceCursor, TqvAbstractCursor*& aCursor) override;
};

// A nested table, by a path from the source cursor's table (path starting
// with ".") or from its root table.
class TqvRelativeTargetCursorEngine : public TqvBaseTargetCursorEngine {
  QV_CLASS_META(TqvRelativeTargetCursorEngine, TqvTargetCursorEngineClass)
 public:
  using TqvBaseTargetCursorEngine::TqvBaseTargetCursorEngine;
  TqvErrorCode OpenCursor(TqvAbstractCursor* aSourceCursor, TqvAbstractCursor*& aCursor) override;
};

// ---------------------------------------------------------------------------
// Sources. The mode argument tells the caller's purpose (0 start key, 1 end
// key, 2 key comparison, 3 modify action, 4 delete action).

class TqvBaseSourceEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvBaseSourceEngine, TqvSourceEngineClass)
 public:
  TqvBaseSourceEngine(TqvReferenceEngine* aParent, TqvBaseSourceDescriptor* aDescriptor);

  static platform::TStringList** GetRegistry();

  TqvReferenceEngine* GetParent() const noexcept { return fParent; }
  TqvBaseSourceDescriptor* GetDescriptor() const noexcept { return fDescriptor; }
  int32_t GetTargetFieldNumber() const noexcept { return fTargetFieldNumber; }

  virtual std::u16string GetSourceName() = 0;
  virtual std::u16string GetTargetName() = 0;
  // Binds the source to target field aTargetFieldNumber of aTargetCursor's
  // table.
  virtual void Prepare(int32_t aTargetFieldNumber, TqvAbstractCursor* aTargetCursor);
  // Writes the source's value of aSourceRecord into the target field of
  // aTargetRecord; aIsNull (when given) tells whether it was NULL.
  virtual TqvErrorCode CopyValue(int32_t aMode, uint8_t* aTargetRecord, bool* aIsNull,
                                 const uint8_t* aSourceRecord) = 0;
  virtual TqvErrorCode ClearTarget(int32_t aMode, uint8_t* aTargetRecord);
  virtual TqvErrorCode SetTargetDefault(int32_t aMode, TqvAbstractCursor* aTargetCursor, uint8_t* aTargetRecord);

 protected:
  TqvFieldsDescriptor* fSourceFields = nullptr;
  TqvFieldsDescriptor* fTargetFields = nullptr;
  int32_t fTargetFieldNumber = -1;
  int32_t fTargetFieldOffset = 0;

 private:
  TqvReferenceEngine* fParent;
  TqvBaseSourceDescriptor* fDescriptor;
};

// A field of the source table, converted to the target field's type by the
// field mapper the mapper registry offers for the pair.
class TqvFieldSourceEngine : public TqvBaseSourceEngine {
  QV_CLASS_META(TqvFieldSourceEngine, TqvSourceEngineClass)
 public:
  using TqvBaseSourceEngine::TqvBaseSourceEngine;

  std::u16string GetSourceName() override { return fSourceFieldName; }
  std::u16string GetTargetName() override { return fTargetFieldName; }
  void Prepare(int32_t aTargetFieldNumber, TqvAbstractCursor* aTargetCursor) override;
  // 10002 for a value when the pair of fields has no converter.
  TqvErrorCode CopyValue(int32_t aMode, uint8_t* aTargetRecord, bool* aIsNull,
                         const uint8_t* aSourceRecord) override;

 private:
  int32_t fSourceFieldNumber = -1;
  int32_t fSourceFieldOffset = 0;
  std::u16string fSourceFieldName;
  std::u16string fTargetFieldName;
  TqvFieldMapperConverter fConverter;
  TqvFieldMapperPtr fMapper;
};

// ---------------------------------------------------------------------------
// Actions

class TqvBaseActionEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvBaseActionEngine, TqvActionEngineClass)
 public:
  TqvBaseActionEngine(TqvReferenceEngine* aParent, TqvBaseActionDescriptor* aDescriptor);

  static platform::TStringList** GetRegistry();

  TqvReferenceEngine* GetParent() const noexcept { return fParent; }
  TqvBaseActionDescriptor* GetDescriptor() const noexcept { return fDescriptor; }

  // 0 in the base.
  virtual TqvErrorCode Execute(int32_t aEvent, bool aBefore, std::span<const platform::TVarRec> aArgs);
  // Empty in the base.
  virtual TqvRefIntEventSet GetBeforeEvents() { return 0; }
  virtual TqvRefIntEventSet GetAfterEvents() { return 0; }
  // Whether the range comes from the new record of a modify (False here).
  virtual bool UsesNewRecord() { return false; }

 protected:
  // An assertion failure unless the action takes aEvent in that phase.
  void CheckEvent(int32_t aEvent, bool aBefore);
  // Whether the range of the target cursor holds a record (8706: none);
  // other failures raise.
  TqvErrorCode RangeHasRecord(bool& aFound);
  // Marks the transaction of the target cursor's database corrupt.
  void CorruptTarget();

 private:
  TqvReferenceEngine* fParent;
  TqvBaseActionDescriptor* fDescriptor;
};

// Actions that make the source cursor run its own bulk work in nested
// transactions of its own.
class TqvNestedActionEngine : public TqvBaseActionEngine {
  QV_CLASS_META(TqvNestedActionEngine, TqvActionEngineClass)
 public:
  TqvNestedActionEngine(TqvReferenceEngine* aParent, TqvBaseActionDescriptor* aDescriptor);
};

// The clear, set-default and cascade-modify actions: every record of the
// range is read with a write lock, changed field by field and written
// back; at the end the range must be empty.
class TqvUpdateLoopActionEngine : public TqvNestedActionEngine {
  QV_CLASS_META(TqvUpdateLoopActionEngine, TqvActionEngineClass)
 public:
  using TqvNestedActionEngine::TqvNestedActionEngine;
  TqvErrorCode Execute(int32_t aEvent, bool aBefore, std::span<const platform::TVarRec> aArgs) override;

 protected:
  // Changes the field of source aSource in aRecord.
  virtual TqvErrorCode FieldStep(TqvBaseSourceEngine* aSource, TqvAbstractCursor* aTarget, uint8_t* aRecord,
                                 std::span<const platform::TVarRec> aArgs) = 0;
  // Raises the action's exception with aCode.
  [[noreturn]] virtual void RaiseStep(TqvErrorCode aCode) = 0;
};

#define QV_DECLARE_REFINT_ACTION(Name, Base, Extra)                                                     \
  class Name : public Base {                                                                            \
    QV_CLASS_META(Name, TqvActionEngineClass)                                                           \
   public:                                                                                              \
    using Base::Base;                                                                                   \
    Extra                                                                                               \
  };

#define QV_REFINT_EXECUTE \
  TqvErrorCode Execute(int32_t aEvent, bool aBefore, std::span<const platform::TVarRec> aArgs) override;
#define QV_REFINT_STEP                                                                                  \
 protected:                                                                                             \
  TqvErrorCode FieldStep(TqvBaseSourceEngine* aSource, TqvAbstractCursor* aTarget, uint8_t* aRecord,    \
                         std::span<const platform::TVarRec> aArgs) override;                            \
  [[noreturn]] void RaiseStep(TqvErrorCode aCode) override;                                             \
                                                                                                        \
 public:
#define QV_REFINT_AFTER(Events) \
  TqvRefIntEventSet GetAfterEvents() override { return Events; }

// Deleting a referenced record deletes the range (after 35).
QV_DECLARE_REFINT_ACTION(TqvCascadeDeleteActionEngine, TqvNestedActionEngine,
                         QV_REFINT_EXECUTE QV_REFINT_AFTER(qvRefIntEvent(35)))
// Deleting clears the referencing fields (after 35).
QV_DECLARE_REFINT_ACTION(TqvClearDeleteActionEngine, TqvUpdateLoopActionEngine,
                         QV_REFINT_STEP QV_REFINT_AFTER(qvRefIntEvent(35)))
// Deleting sets the referencing fields to their defaults (after 35).
QV_DECLARE_REFINT_ACTION(TqvSetDefaultDeleteActionEngine, TqvUpdateLoopActionEngine,
                         QV_REFINT_STEP QV_REFINT_AFTER(qvRefIntEvent(35)))
// Deleting a referenced record is refused with 9734 (before 35).
QV_DECLARE_REFINT_ACTION(TqvBlockDeleteActionEngine, TqvBaseActionEngine,
                         QV_REFINT_EXECUTE TqvRefIntEventSet GetBeforeEvents() override {
                           return qvRefIntEvent(35);
                         })
// Changing the key carries the new key to the range (after 34).
QV_DECLARE_REFINT_ACTION(TqvCascadeModifyActionEngine, TqvUpdateLoopActionEngine,
                         QV_REFINT_STEP QV_REFINT_AFTER(qvRefIntEvent(34)))
// Changing the key clears the referencing fields (after 34).
QV_DECLARE_REFINT_ACTION(TqvClearModifyActionEngine, TqvUpdateLoopActionEngine,
                         QV_REFINT_STEP QV_REFINT_AFTER(qvRefIntEvent(34)))
// Changing the key sets the referencing fields to their defaults (after 34).
QV_DECLARE_REFINT_ACTION(TqvSetDefaultModifyActionEngine, TqvUpdateLoopActionEngine,
                         QV_REFINT_STEP QV_REFINT_AFTER(qvRefIntEvent(34)))
// Changing a referenced key is refused with 9734 (after 34).
QV_DECLARE_REFINT_ACTION(TqvBlockModifyActionEngine, TqvNestedActionEngine,
                         QV_REFINT_EXECUTE QV_REFINT_AFTER(qvRefIntEvent(34)))
// A referencing record needs its target: 9733 when the range of the new
// key is empty (after 33 and 34).
QV_DECLARE_REFINT_ACTION(TqvTargetRequiredActionEngine, TqvNestedActionEngine,
                         QV_REFINT_EXECUTE QV_REFINT_AFTER(qvRefIntEvent(33) | qvRefIntEvent(34))
                             bool UsesNewRecord() override { return true; })

#undef QV_DECLARE_REFINT_ACTION
#undef QV_REFINT_EXECUTE
#undef QV_REFINT_STEP
#undef QV_REFINT_AFTER

// Start-up: registers the engine classes in unit order; the end
// unregisters TqvRefIntegrityEngine and frees the four registries of this
// unit.
void qvseRefIntEngineInitialize();
void qvseRefIntEngineFinalize();

}  // namespace quill
