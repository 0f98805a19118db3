// What a column reference that calls a function asks of the routine unit
// (the resolver hubs, the routine nodes and their data-access rule). The
// unit installs its answer at start-up with RegisterSqlRoutineCalls
// (qvsqlBaseFieldRef.h), so that the references and the expressions around
// them never need the routines' files.
#pragma once

#include <cstdint>

namespace quill {

class TqvBaseResolverHub;
class TqvSqlNode;
class TqvSqlCREATE;
class TqvSqlAbstractFunc;
class TqvSqlCREATEFUNC;
class TqvSqlParmDef;

class IqvSqlRoutineCalls {
 public:
  // The process-wide hub, asked when the statement's database has no
  // routine dictionary of its own.
  virtual TqvBaseResolverHub* ServerWideHub() = 0;
  // aRoutine when it is a function (built-in or stored); nullptr for a
  // procedure.
  virtual TqvSqlAbstractFunc* AsFunction(TqvSqlCREATE* aRoutine) = 0;
  // A built-in function, which runs on no database of its own.
  virtual bool IsBuiltin(const TqvSqlAbstractFunc& aFunction) = 0;
  // Frees a routine node that a lookup handed out: stored routines are
  // freed, shared built-ins stay.
  virtual void ReleaseRoutine(TqvSqlCREATE* aRoutine) = 0;
  // Raises when the callee's data access is above that of the scope of
  // aCall.
  virtual void CheckDataAccess(const TqvSqlNode& aCall, uint8_t aCalleeAccess) = 0;
  // The stored function returns a table.
  virtual bool ReturnsTable(const TqvSqlCREATEFUNC& aFunction) = 0;
  // A list index error outside the parameters.
  virtual TqvSqlParmDef* GetParam(const TqvSqlAbstractFunc& aFunction, int32_t aIndex) = 0;

 protected:
  ~IqvSqlRoutineCalls() = default;
};

}  // namespace quill
