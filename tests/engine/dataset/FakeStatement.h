// A fake statement of the SQL engine that writes the documented statement
// streams (see engine/dataset/qvdbStatement.h), for the statement tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdDictionaryItem.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "platform/CodePages.h"
#include "platform/Streams.h"
#include "tests/engine/server/ServerTestDoubles.h"

namespace quill::test {

inline void WriteInt32(platform::TStream& aStream, int32_t aValue)
{
  aStream.Write(&aValue, 4);
}

inline void WriteText(platform::TStream& aStream, std::u16string_view aText)
{
  std::string bytes;
  platform::WideToMultiByte(1252, aText, bytes);
  WriteInt32(aStream, static_cast<int32_t>(bytes.size()));
  aStream.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// A statement of the SQL engine as far as its streams go: Exec writes the
// result stream (with a result cursor when Cursor is set) and leaves it at
// the live flag or the rows affected; a failing Prepare or Exec writes the
// error stream; GetParams gives every output parameter OutputValue and
// applies Tamper to the list first (to bring back a wrong list). Calls
// are logged.
class TFakeStatement : public test::TTestStatement {
 public:
  using test::TTestStatement::TTestStatement;
  TqvErrorCode Prepare(uint8_t, const TqvWideString& aText, platform::TStream* aErrors) override
  {
    Calls.push_back(u"Prepare " + aText);
    if (PrepareCode)
      WriteText(*aErrors, ErrorText);
    return PrepareCode;
  }
  TqvErrorCode SetParams(TqvSqlParamList* aParams, platform::TStream*) override
  {
    Calls.push_back(u"SetParams");
    Params = *aParams;
    return 0;
  }
  TqvErrorCode GetParams(TqvSqlParamList* aParams, platform::TStream*) override
  {
    Calls.push_back(u"GetParams");
    for (TqvSqlParamDesc& desc : *aParams)
      if (desc.Kind >= 2)
        desc.Value = OutputValue;
    if (Tamper)
      Tamper(*aParams);
    return 0;
  }
  TqvErrorCode Exec(TqvAbstractCursor*& aCursor, uint8_t, platform::TStream* aResult) override
  {
    Calls.push_back(u"Exec");
    aCursor = NewCursor ? NewCursor() : Cursor;
    aResult->SetSize(0);
    if (FailCode) {
      WriteText(*aResult, ErrorText);
      return FailCode;
    }
    WriteInt32(*aResult, aCursor ? 1 : 0);
    if (aCursor) {
      std::unique_ptr<TqvDataDictionary, platform::TFreeObject> dictionary(qvNewItem<TqvDataDictionary>());
      dictionary->GetFieldsDescriptor()->AddField(u"ID", u"", qvtInt32, 0, 0, false);
      dictionary->SaveToStream(aResult, qvDictStreamVersion);
    }
    int64_t position = aResult->Position();
    if (aCursor) {
      uint8_t live = 1;
      aResult->Write(&live, 1);
      WriteInt32(*aResult, 7);
    } else {
      WriteInt32(*aResult, 3);
    }
    WriteInt32(*aResult, 7);
    WriteInt32(*aResult, static_cast<int32_t>(Log.size()));
    for (const std::u16string& line : Log)
      WriteText(*aResult, line);
    aResult->SetPosition(position);
    return 0;
  }
  TqvAbstractCursor* Cursor = nullptr;
  // Makes the result cursor of each Exec when set (in place of Cursor).
  std::function<TqvAbstractCursor*()> NewCursor;
  std::vector<std::u16string> Log;
  TqvErrorCode FailCode = 0;
  TqvErrorCode PrepareCode = 0;
  std::u16string ErrorText;
  TqvSqlParamList Params;
  TqvDynByteArray OutputValue;
  std::function<void(TqvSqlParamList&)> Tamper;
  std::vector<std::u16string> Calls;
};

}  // namespace quill::test
