// The bases of the data-definition statements: TqvSqlDDLRootNode (IsDDL,
// the ATOMIC-block check) and the grouping classes TqvSqlCREATE, TqvSqlDROP
// and TqvSqlALTER under which the table, index, routine, trigger and
// assembly statements hang. None of them is registered.
#pragma once

#include "engine/sql/statements/qvsqlBaseRoot.h"

namespace quill {

class TqvSqlDDLRootNode : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlDDLRootNode)

 public:
  explicit TqvSqlDDLRootNode(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

  bool IsDDL() const override { return true; }
  // When the statement is DDL: an ancestor that is a statement block (the
  // batch included) with ATOMIC set raises "DDL statements not allowed in
  // ATOMIC blocks".
  virtual void CheckNotInAtomicBlock();
};

// The kind of routine a definition statement defines.
enum class TqvSqlRoutineKind : uint8_t { None, Function, Procedure, Trigger };

class TqvSqlCREATE : public TqvSqlDDLRootNode {
  QV_SQL_NODE(TqvSqlCREATE)

 public:
  explicit TqvSqlCREATE(TqvSqlNode* aParent) : TqvSqlDDLRootNode(aParent) {}

  // What the routine lookup and the procedural statements ask of a
  // definition they only know as such: the function classes (stored and
  // built-in) answer Function, CREATE PROCEDURE Procedure, CREATE TRIGGER
  // Trigger; tables, indices and assemblies none.
  virtual TqvSqlRoutineKind DefinedRoutine() const { return TqvSqlRoutineKind::None; }
};

class TqvSqlDROP : public TqvSqlDDLRootNode {
  QV_SQL_NODE(TqvSqlDROP)

 public:
  explicit TqvSqlDROP(TqvSqlNode* aParent) : TqvSqlDDLRootNode(aParent) {}
};

class TqvSqlALTER : public TqvSqlDDLRootNode {
  QV_SQL_NODE(TqvSqlALTER)

 public:
  explicit TqvSqlALTER(TqvSqlNode* aParent) : TqvSqlDDLRootNode(aParent) {}
};

}  // namespace quill
