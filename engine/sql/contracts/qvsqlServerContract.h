// How a batch reaches the server objects around it: the statement that
// executes it and the option owners that #OPT hints and AUTOCOMMITONDDL
// read and write. The SQL front end's server statement implements it; the
// statement layer sees nothing else of the server engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/qvllBde.h"

namespace quill {

// A server object that carries name=value options. Every operation answers
// an engine code and raises nothing.
class IqvSqlOptionOwner {
 public:
  // Sets the object's own option; later reads by it and its children see it.
  virtual TqvErrorCode InternalSetOption(std::u16string_view aName, std::u16string_view aValue) = 0;
  // Removes the object's own option; 8712 when it had none.
  virtual TqvErrorCode InternalDeleteOption(std::u16string_view aName) = 0;
  // The object's own option, else the one its parent chain gives; 0 when
  // found, 8712 when no level has it (aValue then stays empty).
  virtual TqvErrorCode InternalGetOption(std::u16string_view aName, std::u16string& aValue) = 0;

 protected:
  ~IqvSqlOptionOwner() = default;
};

// The owners an #OPT hint may name, matched ignoring case: "statement",
// "database", "transcontext", "session".
enum class TqvSqlOptionOwnerKind : uint8_t { Statement, Database, TransContext, Session };

// The server statement that owns a batch (set on the batch after parsing).
class IqvSqlExecutingStatement {
 public:
  // The statement itself, its server database, that database's transaction
  // context or the database's session; nullptr when that object is missing.
  virtual IqvSqlOptionOwner* GetOptionOwner(TqvSqlOptionOwnerKind aKind) = 0;
  // The server database's transaction level: 10257 when it has no
  // transaction, else 0 with the nesting level in aLevel.
  virtual TqvErrorCode TransactionGetLevel(int32_t& aLevel) = 0;
  // Set by the server database's one-call execution; SELECT reads it.
  virtual bool GetDirectExecution() const = 0;

 protected:
  ~IqvSqlExecutingStatement() = default;
};

}  // namespace quill
