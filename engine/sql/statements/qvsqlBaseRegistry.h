// The node-class registry: one process-wide list of node classes, sorted
// by class name and searched ignoring case, through which stored trees
// name their nodes. Each unit registers its concrete node classes in its
// start-up function; abstract bases are never registered. Written only
// during start-up (and by test fakes on their own thread), read afterwards
// without a lock.
#pragma once

#include <string_view>
#include <vector>

#include "engine/sql/statements/qvsqlBase.h"

namespace quill {

// Adds the class; a class already registered, or another class of the same
// name, raises EqvInternalSQLException "Class already registered".
void RegisterSqlNodeClass(const TqvSqlNodeClass& aClass);
// Removes the class when it is registered.
void UnregisterSqlNodeClass(const TqvSqlNodeClass& aClass);
// The class registered under the name (ignoring case); nullptr when none.
const TqvSqlNodeClass* FindSqlNodeClass(std::u16string_view aName);
// nullptr for an empty name; an unknown name raises EqvInternalSQLException
// "Type %s is not registered with the PSM streaming system".
TqvSqlNodePtr CreateSqlNodeByClassName(std::u16string_view aName, TqvSqlNode* aParent);

// Every registered class, in the order of their names.
std::vector<const TqvSqlNodeClass*> GetRegisteredSqlNodeClasses();
// Frees the registry at shutdown.
void qvsqlRegistryFinalize();

}  // namespace quill
