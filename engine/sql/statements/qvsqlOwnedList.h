// Appending a node to the list of owned nodes that takes it over, and the
// owned-node vector that keeps its first item in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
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

// The children of a node that mostly has one (a value expression's terms,
// a term's factors): the first item lives inside the node, so the node and
// its only child slot are one block; a second item moves the items to a
// block of the arena (qvsqlNodeArena.h), as TqvSqlArenaAllocator draws
// them. The vector operations the nodes use, with std::vector's meaning
// (items freed in order by clear and the destructor; at raises
// std::out_of_range). Neither copied nor moved: it stays in its node.
template <class T>
class TqvSqlOwnedVector {
 public:
  using value_type = TqvSqlOwned<T>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  TqvSqlOwnedVector() noexcept = default;
  ~TqvSqlOwnedVector()
  {
    clear();
    if (fData != Inline())
      TqvSqlNodeArena::Deallocate(fData);
  }
  TqvSqlOwnedVector(const TqvSqlOwnedVector&) = delete;
  TqvSqlOwnedVector& operator=(const TqvSqlOwnedVector&) = delete;

  size_t size() const noexcept { return fSize; }
  bool empty() const noexcept { return fSize == 0; }
  value_type& operator[](size_t aIndex) noexcept { return fData[aIndex]; }
  const value_type& operator[](size_t aIndex) const noexcept { return fData[aIndex]; }
  value_type& at(size_t aIndex)
  {
    CheckIndex(aIndex);
    return fData[aIndex];
  }
  const value_type& at(size_t aIndex) const
  {
    CheckIndex(aIndex);
    return fData[aIndex];
  }
  iterator begin() noexcept { return fData; }
  iterator end() noexcept { return fData + fSize; }
  const_iterator begin() const noexcept { return fData; }
  const_iterator end() const noexcept { return fData + fSize; }

  void reserve(size_t aCount)
  {
    if (aCount > fCapacity)
      MoveTo(aCount);
  }
  // Takes aItem over once there is room (a failing growth leaves it with
  // the caller).
  void push_back(value_type&& aItem)
  {
    if (fSize == fCapacity)
      MoveTo(fCapacity * 2);
    new (fData + fSize) value_type(std::move(aItem));
    ++fSize;
  }
  void clear() noexcept
  {
    const uint32_t count = fSize;
    fSize = 0;
    for (uint32_t i = 0; i < count; ++i)
      fData[i].~value_type();
  }

 private:
  value_type* Inline() noexcept { return reinterpret_cast<value_type*>(fInline); }
  void CheckIndex(size_t aIndex) const
  {
    if (aIndex >= fSize)
      throw std::out_of_range("vector::_M_range_check: __n (which is " + std::to_string(aIndex) +
                              ") >= this->size() (which is " + std::to_string(fSize) + ")");
  }
  // The items into a new block of aCount slots.
  void MoveTo(size_t aCount)
  {
    if (aCount > UINT32_MAX)
      throw std::length_error("TqvSqlOwnedVector");
    auto* data = static_cast<value_type*>(TqvSqlNodeArena::Allocate(aCount * sizeof(value_type)));
    for (uint32_t i = 0; i < fSize; ++i) {
      new (data + i) value_type(std::move(fData[i]));
      fData[i].~value_type();
    }
    if (fData != Inline())
      TqvSqlNodeArena::Deallocate(fData);
    fData = data;
    fCapacity = static_cast<uint32_t>(aCount);
  }

  value_type* fData = Inline();
  uint32_t fSize = 0;
  uint32_t fCapacity = 1;
  alignas(value_type) unsigned char fInline[sizeof(value_type)];
};

template <class T, class U>
void qvSqlAppendOwned(TqvSqlOwnedVector<T>& aItems, U* aNode)
{
  TqvSqlOwned<T> held(aNode);
  aItems.push_back(std::move(held));
}

}  // namespace quill
