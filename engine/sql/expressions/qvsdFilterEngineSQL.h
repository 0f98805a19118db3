// The SQL record filter: a filter given as the text of a SQL search
// condition (what follows WHERE). The descriptor keeps the text and streams
// it; the engine hands it to a filter statement, which the SQL front end
// supplies by setting SqlFilterStatementClass at its start-up, and asks that
// statement record by record whether the record passes. A record passes
// only when the condition is true: false, unknown and any error raised while
// evaluating it reject the record, and the scan goes on.
//
// Descriptor stream form (raw bytes, little-endian):
//   u8   n, the length of the class name
//   n    the class name, one byte per character ("TqvSqlFilterDescriptor")
//   u8   kind: 1 8-bit characters in the system ANSI code page follow,
//        2 UTF-16 characters follow; the writer always writes 2
//   i32  the number of characters
//   the characters (kind 1: one byte each, kind 2: two bytes each); nothing
//        for an empty text
// The registry reads the class name; CreateFromStream starts at the kind.
// Any other kind, a negative count and a stream that ends early are refused
// with 15498 "Incompatible stream", checked before anything is sized.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllMemMan.h"
#include "engine/foundation/schema/qvsdFilterEngineBase.h"
#include "platform/Objects.h"
#include "platform/Variants.h"

namespace quill {

class TqvLocaleDescriptor;

QV_DECLARE_EXCEPTION(EqvBaseSqlFilterDescriptorException, EqvBaseFilterDescriptorException)
QV_DECLARE_EXCEPTION(EqvSqlFilterDescriptorException, EqvBaseSqlFilterDescriptorException)
QV_DECLARE_EXCEPTION(EqvBaseSqlFilterEngineException, EqvBaseFilterEngineException)
QV_DECLARE_EXCEPTION(EqvSqlFilterEngineException, EqvBaseSqlFilterEngineException)

class TqvBaseSqlFilterDescriptor : public TqvBaseFilterDescriptor {
  QV_CLASS_META(TqvBaseSqlFilterDescriptor, TqvFilterDescriptorClass)
 public:
  explicit TqvBaseSqlFilterDescriptor(std::u16string_view aCondition) : fCondition(aCondition) {}

  const std::u16string& GetCondition() const noexcept { return fCondition; }

 protected:
  std::u16string fCondition;
};

class TqvSqlFilterDescriptor : public TqvBaseSqlFilterDescriptor {
  QV_CLASS_META(TqvSqlFilterDescriptor, TqvFilterDescriptorClass)
 public:
  explicit TqvSqlFilterDescriptor(std::u16string_view aCondition) : TqvBaseSqlFilterDescriptor(aCondition) {}
  // CreateFromStream: reads from the kind byte on (see the stream form).
  explicit TqvSqlFilterDescriptor(platform::TStream* aStream);

  // Writes the whole stream form (kind 2) whatever aVersion; answers 0.
  TqvErrorCode WriteToStream(platform::TStream* aStream, int32_t aVersion) override;
};

class TqvBaseSqlFilterStatement;

// Class record of the filter statements: the virtual constructor.
struct TqvSqlFilterStatementClass : platform::TClass {
  TqvBaseSqlFilterStatement* (*Create)(IqvFieldsSource* aFieldsSource, std::u16string_view aCondition);
};

template <class T>
TqvBaseSqlFilterStatement* qvSqlFilterStatementFactory(IqvFieldsSource* aFieldsSource, std::u16string_view aCondition)
{
  return platform::Create<T>(aFieldsSource, aCondition);
}

// The class the SQL front end registers at its start-up and clears at its
// end; nullptr while there is none. Set only from the start-up functions
// (and by tests that put the previous value back).
extern const TqvSqlFilterStatementClass* SqlFilterStatementClass;

// A filter condition as the front end evaluates it for one record buffer at
// a time. The base gives field attributes and values of the record under
// test through the fields source; the subclass parses the condition (in its
// constructor) and evaluates it.
class TqvBaseSqlFilterStatement : public TqvObject {
  QV_CLASS_META(TqvBaseSqlFilterStatement, TqvSqlFilterStatementClass)
 public:
  // Keeps a counted reference to aFieldsSource.
  TqvBaseSqlFilterStatement(IqvFieldsSource* aFieldsSource, std::u16string_view aCondition);
  ~TqvBaseSqlFilterStatement() override;

  // The verdict for the record buffer under test: true passes.
  virtual bool Evaluate() = 0;
  // A check that answers as Evaluate for records of the fields source's
  // present layout (TqvBaseFilterEngine::GetRangeCheck); the base has none.
  virtual const TqvRecordRangeCheck* GetRangeCheck() { return nullptr; }

  // Sets the record buffer, evaluates, clears the buffer again. Any
  // exception of the evaluation rejects the record (false) and goes no
  // further.
  bool EvaluateRecord(const uint8_t* aRecord);
  // The field index of aName (letter case ignored) with its type, locale
  // descriptor (nullptr when none), decimals and units; a negative value
  // for an unknown name, -1 for a BLOB field (Blob, BlobMemo, BlobGraphic,
  // BlobWideMemo) when the fields source cannot supply BLOB contents. The
  // outputs are set only for a found field.
  int32_t GetFieldInfo(std::u16string_view aName, TqvFieldType& aType, TqvLocaleDescriptor*& aLocale,
                       int32_t& aDecimals, int32_t& aUnits);
  // The value of field aIndex in the record under test; NULL when no record
  // buffer is set. A field that the condition read more than once in an
  // earlier record is read from the buffer once per record and handed out
  // again from a copy (BETWEEN, split into two comparisons, reads its value
  // twice).
  void GetFieldValue(int32_t aIndex, platform::Variant& aValue);
  // The stored bytes of field aIndex in the record under test: false when
  // no record buffer is set or the source cannot tell.
  bool GetFieldRaw(int32_t aIndex, const uint8_t*& aData, bool& aIsNull, uint16_t& aType);

  IqvFieldsSource* GetFieldsSource() const noexcept { return fFieldsSource.Get(); }
  const std::u16string& GetCondition() const noexcept { return fCondition; }
  const uint8_t* GetRecordBuffer() const noexcept { return fRecord; }

 private:
  platform::TIntfPtr<IqvFieldsSource> fFieldsSource;
  std::u16string fCondition;
  const uint8_t* fRecord = nullptr;
  // The fields read from the record under test, in the order first read.
  struct TFieldRead {
    int32_t Index;
    bool Repeated;        // read twice within one record: keep its value
    bool ReadThisRecord;  // read since the record buffer was set
    bool Kept;            // Value holds this record's value
    platform::Variant Value;
  };
  std::vector<TFieldRead> fFieldReads;
};

class TqvBaseSqlFilterEngine : public TqvBaseFilterEngine {
  QV_CLASS_META(TqvBaseSqlFilterEngine, TqvFilterEngineClass)
 public:
  using TqvBaseFilterEngine::TqvBaseFilterEngine;

  const std::u16string& GetCondition() const noexcept { return fCondition; }
  // The filter statement; nullptr when none was made.
  TqvBaseSqlFilterStatement* GetStatement() const noexcept { return fStatement.get(); }

 protected:
  std::u16string fCondition;
  std::unique_ptr<TqvBaseSqlFilterStatement, platform::TFreeObject> fStatement;
};

class TqvSqlFilterEngine : public TqvBaseSqlFilterEngine {
  QV_CLASS_META(TqvSqlFilterEngine, TqvFilterEngineClass)
 public:
  // aDescriptor must be a TqvBaseSqlFilterDescriptor (EInvalidCast
  // otherwise). Without a registered statement class raises
  // EqvSqlFilterEngineException 12289; otherwise the statement is made
  // here, and its errors (a condition that does not parse) pass to the
  // caller.
  TqvSqlFilterEngine(TqvBaseFilterDescriptor* aDescriptor, IqvFieldsSource* aFieldsSource);
  ~TqvSqlFilterEngine() override;

  TqvBaseFilterDescriptor* CreateDescriptor() override;
  // True when inactive or for a nil buffer; 12289 without a statement (an
  // engine whose construction did not finish);
  // otherwise the statement's verdict (an error rejects the record).
  bool MatchRecord(const uint8_t* aRecord) override;
  // The statement's check while the engine is active.
  const TqvRecordRangeCheck* GetRangeCheck() override;
};

// Start-up: registers the descriptor and the engine; the end unregisters
// them.
void qvsdFilterEngineSQLInitialize();
void qvsdFilterEngineSQLFinalize();

}  // namespace quill
