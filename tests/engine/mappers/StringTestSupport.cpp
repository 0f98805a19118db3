/*
 * Reads a converter's target storage back as text, so that tests can compare results without
 * handling each storage form. TargetText takes wide targets from the conversion itself and decodes
 * the others from what TargetBytes returns.
 */
#include "tests/engine/mappers/StringTestSupport.h"

#include <algorithm>
#include <cstring>

#include "platform/CodePages.h"
#include "platform/SysUtils.h"

namespace quill::test {

std::string TargetBytes(const TConversion& aConversion)
{
  const std::vector<uint8_t>& t = aConversion.Target;
  switch (aConversion.TargetField()->GetType()) {
    case qvtShortString: return std::string(reinterpret_cast<const char*>(t.data() + 1), t[0]);
    case qvtChar: return std::string(1, static_cast<char>(t[0]));
    default: {
      // Without a zero byte the search stops at the end of the buffer, so a completely filled
      // field gives all its bytes.
      const auto end = std::find(t.begin(), t.end(), uint8_t(0));
      return std::string(t.begin(), end);
    }
  }
}

std::u16string TargetText(const TConversion& aConversion)
{
  switch (aConversion.TargetField()->GetType()) {
    case qvtWideString:
    case qvtWideChar: return aConversion.Text();
    default: {
      std::u16string text;
      platform::MultiByteToWide(FieldCodePage(aConversion.TargetField()), TargetBytes(aConversion), text);
      return text;
    }
  }
}

}  // namespace quill::test
