// Appending a node to the list of owned nodes that takes it over.
#pragma once

#include <utility>
#include <vector>

#include "engine/sql/statements/qvsqlBase.h"

namespace quill {

// Appends aNode to aItems, which own it from then on. When the vector
// cannot grow, aNode is freed before the failure goes on: a node handed to
// its holder is never lost, also not when an allocation fails.
template <class T, class A, class U>
void qvSqlAppendOwned(std::vector<TqvSqlOwned<T>, A>& aItems, U* aNode)
{
  TqvSqlOwned<T> held(aNode);
  aItems.push_back(std::move(held));
}

}  // namespace quill
