// Test doubles of what the rule engines reach outside the storage engine:
// the table cursor (its session's user name).
#pragma once

#include <string>

#include "engine/storage/engines/qvsrRuleCursor.h"

namespace quill::test {

class TTestRuleCursor : public IqvRuleCursor {
 public:
  explicit TTestRuleCursor(std::u16string aUserName = u"anna") : UserName(std::move(aUserName)) {}
  std::u16string GetSessionUserName() override
  {
    ++UserNameCalls;
    return UserName;
  }

  std::u16string UserName;
  int UserNameCalls = 0;
};

}  // namespace quill::test
