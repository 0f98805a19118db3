// Fuzz target of the filter-text parser and the engine's filter engine: the
// input is a filter text in UTF-8 over the fields of the filter test table.
// The parser must either refuse it with a database error or give an
// expression that the engine accepts and evaluates against a record of
// known values and a record whose fields are all NULL.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/dataset/qvdbConversion.h"
#include "engine/dataset/qvdbFilterMap.h"
#include "engine/foundation/schema/qvsdFilterEngineSimpleExpression.h"
#include "platform/DbErrors.h"
#include "platform/FilterExpression.h"
#include "tests/engine/foundation/schema/FilterTestRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  using namespace quill;
  static test::TFilterTable* table = new test::TFilterTable();
  static const std::vector<uint8_t> full = table->FullRecord();
  static const std::vector<uint8_t> null = table->NullRecord();

  platform::TFilterFieldLookup lookup = [](std::u16string_view aName, platform::TFilterField& aField) {
    int32_t index = table->Fields()->IndexOfField(aName);
    if (index < 0)
      return false;
    platform::TFieldAttributes attributes;
    int32_t size;
    TqvBaseVclFieldMapper::GetFieldDefInfo(table->Fields()->GetField(index), aField.DataType, attributes, size);
    aField.FieldNo = static_cast<uint16_t>(index + 1);
    aField.Name = aName;
    return true;
  };
  std::u16string text = platform::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(aData), aSize));
  using platform::foCaseInsensitive, platform::foNoPartialCompare;
  for (platform::TFilterOptions options : {platform::foNone, foCaseInsensitive | foNoPartialCompare}) {
    std::vector<uint8_t> expression;
    try {
      expression = platform::ParseFilterExpression(text, options, lookup, qvFilterFieldMap(), 1252,
                                                   platform::DefaultFormatSettings());
    } catch (const platform::EDatabaseError&) {
      continue;
    }
    test::TOwned<TqvSimpleExpressionFilterDescriptor> descriptor(
        platform::Create<TqvSimpleExpressionFilterDescriptor>(std::move(expression), 1252));
    test::TOwned<TqvBaseFilterEngine> engine(
        TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, descriptor.get(), table->Fields()));
    engine->ActivateFilter(nullptr);
    engine->MatchRecord(full.data());
    engine->MatchRecord(null.data());
  }
  return 0;
}
