// What the rule engines of a table (default values, validations, CHECK
// constraints, referential integrity) know of the cursor they are made for.
// The server engine's table cursor implements it; the engines keep the
// cursor for the life of their handler and the SQL engine's check
// statements reach the cursor's BLOB operations through it.
#pragma once

#include <string>

namespace quill {

class IqvRuleCursor {
 public:
  // The user name with which the session that owns the cursor's database
  // was opened.
  virtual std::u16string GetSessionUserName() = 0;

 protected:
  ~IqvRuleCursor() = default;
};

}  // namespace quill
