// Support of the record-operation tests of the table cursor: the record
// table's dictionary, rows as values, and the listeners of record events
// (a referential-integrity engine of the tests and a recording extender),
// both writing into one log in the order they were told.
//
// The record table:
//   0 Nr      Int32, required; unique index "ByNr"
//   1 Id      AutoInc
//   2 Name    string of 20; index "ByName" with duplicates (Name, Nr)
//   3 Memo    memo BLOB
//   4 Rev     RecRev
//   5 Qty     Int32: insert default 1 (when NULL), validation 0 .. 1000
//   6 Touched Int32: modify default 1 (always)
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/server/qvsdServerEngineObjects.h"
#include "engine/storage/engines/qvsrRefIntegrityEngineBase.h"
#include "engine/storage/qvsrDataDictionary.h"

namespace quill {
class TqvFieldsDescriptor;
}

namespace quill::test {

enum TRecordField : int32_t { rfNr, rfId, rfName, rfMemo, rfRev, rfQty, rfTouched };

// The record table's dictionary; aWithRefIntegrity adds the custom
// descriptor that gives every cursor the tests' referential-integrity
// engine.
TqvItemPtr<TqvServerDataDict> RecordDictionary(bool aWithRefIntegrity = false);

// One row as values; std::nullopt is NULL.
struct TRecordRow {
  TRecordRow() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): rows are written as {Nr, ...}.
  TRecordRow(int32_t aNr, std::optional<uint32_t> aId = std::nullopt, std::optional<std::u16string> aName = std::nullopt,
       std::optional<uint32_t> aRev = std::nullopt, std::optional<int32_t> aQty = std::nullopt,
       std::optional<int32_t> aTouched = std::nullopt)
      : Nr(aNr), Id(aId), Name(std::move(aName)), Rev(aRev), Qty(aQty), Touched(aTouched)
  {
  }

  int32_t Nr = 0;
  std::optional<uint32_t> Id;
  std::optional<std::u16string> Name;
  std::optional<uint32_t> Rev;
  std::optional<int32_t> Qty;
  std::optional<int32_t> Touched;

  bool operator==(const TRecordRow&) const = default;
};

// A record buffer of the table holding aRow (Memo NULL).
std::vector<uint8_t> MakeRecord(TqvFieldsDescriptor* aFields, const TRecordRow& aRow);
TRecordRow ReadRow(TqvFieldsDescriptor* aFields, const uint8_t* aRecord);
std::string RowText(const TRecordRow& aRow);

// One record event as a listener heard it.
struct TEventCall {
  std::string Listener;  // "RI" or "extender"
  int32_t Event = 0;
  bool Before = false;
  // The arguments: integers and Booleans as numbers, pointers as their
  // address, 64-bit references by value.
  std::vector<int64_t> Args;
  // The Nr of the first record-buffer argument (record events), else 0.
  int32_t Nr = 0;

  bool operator==(const TEventCall&) const = default;
};

// The log of both listeners and the answers they give. A test resets it.
class TEventLog {
 public:
  static TEventLog& Instance();
  void Reset(TqvFieldsDescriptor* aFields);
  void Add(TEventCall aCall);
  std::vector<TEventCall> Calls();
  // The listener answers aCode for (event, before) from now on.
  void Answer(const std::string& aListener, int32_t aEvent, bool aBefore, TqvErrorCode aCode);
  TqvErrorCode AnswerFor(const std::string& aListener, int32_t aEvent, bool aBefore);
  int32_t NrOf(const void* aRecord);

 private:
  std::mutex fMutex;
  TqvFieldsDescriptor* fFields = nullptr;
  std::vector<TEventCall> fCalls;
  std::map<std::tuple<std::string, int32_t, bool>, TqvErrorCode> fAnswers;
};

// The extender of the tests: records events 32 to 35 of the cursor it
// extends and answers as the log says.
class TRecordEventExtender : public TqvBaseEngineExtender {
  QV_CLASS(TRecordEventExtender)
 public:
  using TqvBaseEngineExtender::TqvBaseEngineExtender;
  TqvErrorCode Notify(uint8_t aEvent, bool aBefore, TqvNotifyArgs aArgs) override;
};

// Registers the tests' referential-integrity engine once per process.
void RegisterTestRefIntegrity();

}  // namespace quill::test
