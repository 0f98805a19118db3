// The SQL engine component as the server engine sees it: a state component
// through which SQL statements are created for a database, and whose
// statement log can be released. The SQL engine implements it; the server
// engine's SqlEngine setting points at one (or at none, and then SQL
// statements cannot be made).
#pragma once

#include <cstdint>

#include "engine/foundation/qvllComponent.h"

namespace quill {

QV_DECLARE_COMPONENT_EXCEPTION(EqvBaseSqlEngineException, EqvStateComponentException)

class TqvServerDatabase;

class TqvBaseSqlEngine : public TqvStateComponent {
  QV_COMPONENT(TqvBaseSqlEngine)
 public:
  using TqvStateComponent::TqvStateComponent;

  static const platform::TExceptionClass& GetExceptionClass();

  // Frees the table objects of the statement log.
  virtual void ReleaseLogObjects() = 0;
  // A new SQL statement for aDatabase with the time-out aTimeout (ms), which
  // the caller owns; answers 0 or an error code.
  virtual TqvErrorCode CreateStatement(TqvServerDatabase* aDatabase, platform::TObject*& aStatement,
                                       int32_t aTimeout) = 0;
};

}  // namespace quill
