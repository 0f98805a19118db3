// Helpers of the schema tests: a data dictionary to build in, descriptor
// bodies written to and read from bytes, and caught engine errors.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdDictionaryItem.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "platform/SysUtils.h"

namespace quill::test {

// A new data dictionary.
inline std::unique_ptr<TqvDataDictionary> NewDictionary()
{
  return std::unique_ptr<TqvDataDictionary>(qvNewItem<TqvDataDictionary>());
}

// The body an item writes at dictionary stream version aVersion.
inline std::string WriteBody(TqvDictionaryItem& aItem, int32_t aVersion = qvDictStreamVersion)
{
  TqvMemoryStream stream;
  {
    TqvWriter writer(&stream);
    aItem.WriteToStream(writer, aVersion);
    writer.FlushBuffer();
  }
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// Reads a body into aItem; the whole of aBytes must be read.
inline void ReadBody(TqvDictionaryItem& aItem, const std::string& aBytes)
{
  std::string copy = aBytes;
  TqvStaticMemoryStream stream(copy.data(), static_cast<int32_t>(copy.size()));
  {
    TqvReader reader(&stream);
    aItem.ReadFromStream(reader);
    reader.FlushBuffer();
  }
  EXPECT_EQ(stream.Position(), static_cast<int64_t>(copy.size())) << "body not read to its end";
}

// What an engine error said.
struct TCaught {
  bool Raised = false;
  TqvErrorCode Code = 0;
  std::string Message;
  std::string ClassName;
};

template <class F>
TCaught Catch(F&& aAction)
{
  try {
    aAction();
  } catch (const EqvBaseException& e) {
    return {true, e.GetErrorCode(), platform::Utf16ToUtf8(e.GetErrorMessage()), e.ClassType().Name};
  }
  return {};
}

inline std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

}  // namespace quill::test
