// Fuzz target of the simple-expression filter: the input is a compiled
// filter expression. The engine must either refuse it (10051) or evaluate
// it against a record of known values, a record whose fields are all NULL
// and no record at all, without reading outside the blob (which is copied
// into a buffer of exactly its size, so that a sanitizer build catches any
// read past its end) or the records.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FilterTestRecord.h"
#include "engine/foundation/schema/qvsdFilterEngineSimpleExpression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  using namespace quill;
  // Made once, after the engine has started; kept to the end of the run.
  static test::TFilterTable* table = new test::TFilterTable();
  static const std::vector<uint8_t> full = table->FullRecord();
  static const std::vector<uint8_t> null = table->NullRecord();

  test::TOwned<TqvSimpleExpressionFilterDescriptor> descriptor(
      platform::Create<TqvSimpleExpressionFilterDescriptor>(std::vector<uint8_t>(aData, aData + aSize), 1252));
  TqvBaseFilterEngine* created = nullptr;
  try {
    created = TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, descriptor.get(),
                                                       table->Fields());
  } catch (const EqvSimpleExpressionFilterEngineException&) {
    return 0;
  }
  test::TOwned<TqvBaseFilterEngine> engine(created);
  engine->ActivateFilter(nullptr);
  engine->MatchRecord(full.data());
  engine->MatchRecord(null.data());
  engine->MatchRecord(nullptr);
  return 0;
}
