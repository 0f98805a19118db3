/*
 * Keeps a process-wide table of embedded byte blocks, looked up by type and name, and presents one
 * block as a read-only stream. Registration, removal and lookup take the same mutex around the
 * table. A stream looks its block up once, in its constructor, and from then on reads through its
 * own pointer, size and position without the lock. The bytes are not copied into the table, so
 * they must outlive every stream opened on them.
 */
#include "platform/Resources.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace quill::platform {

QV_IMPLEMENT_CLASS(TResourceStream, TStream)

namespace {

struct TEntry {
  std::u16string Type;
  std::u16string Name;
  const uint8_t* Data;
  size_t Size;
};

std::mutex gResourcesMutex;
std::vector<TEntry> gResourceEntries;

// Takes no lock itself: callers hold gResourcesMutex, which is not recursive, for as long as they
// use the returned iterator.
std::vector<TEntry>::iterator FindEntry(std::u16string_view aType, std::u16string_view aName)
{
  return std::find_if(gResourceEntries.begin(), gResourceEntries.end(),
                      [&](const TEntry& e) { return SameText(e.Type, aType) && SameText(e.Name, aName); });
}

}  // namespace

void RegisterResource(std::u16string_view aType, std::u16string_view aName, const uint8_t* aData, size_t aSize)
{
  std::lock_guard<std::mutex> guard(gResourcesMutex);
  auto it = FindEntry(aType, aName);
  if (it != gResourceEntries.end()) {
    it->Data = aData;
    it->Size = aSize;
    return;
  }
  gResourceEntries.push_back({std::u16string(aType), std::u16string(aName), aData, aSize});
}

void UnregisterResource(std::u16string_view aType, std::u16string_view aName)
{
  std::lock_guard<std::mutex> guard(gResourcesMutex);
  auto it = FindEntry(aType, aName);
  if (it != gResourceEntries.end())
    gResourceEntries.erase(it);
}

bool FindResource(std::u16string_view aType, std::u16string_view aName, const uint8_t*& aData, size_t& aSize)
{
  std::lock_guard<std::mutex> guard(gResourcesMutex);
  auto it = FindEntry(aType, aName);
  if (it == gResourceEntries.end())
    return false;
  aData = it->Data;
  aSize = it->Size;
  return true;
}

TResourceStream::TResourceStream(std::u16string_view aType, std::u16string_view aName)
{
  if (!FindResource(aType, aName, fData, fSize))
    throw EResNotFound(Format(u"Ressource %s nicht gefunden", {std::u16string(aName)}));
}

int32_t TResourceStream::Read(void* aBuffer, int32_t aCount)
{
  if (aCount <= 0 || fPosition < 0 || fPosition >= static_cast<int64_t>(fSize))
    return 0;
  // The 64-bit minimum is at most aCount, so the cast back loses nothing: with 10 bytes, position
  // 8 and aCount 5, 2 bytes move.
  const auto count = static_cast<int32_t>(std::min<int64_t>(aCount, static_cast<int64_t>(fSize) - fPosition));
  std::memcpy(aBuffer, fData + fPosition, static_cast<size_t>(count));
  fPosition += count;
  return count;
}

int32_t TResourceStream::Write(const void*, int32_t)
{
  throw EStreamError(u"Schreiben in einen Ressourcen-Stream nicht m\u00F6glich");
}

int64_t TResourceStream::Seek(int64_t aOffset, TSeekOrigin aOrigin)
{
  // The position is not clamped to the data; Read answers 0 while it lies outside.
  switch (aOrigin) {
    case TSeekOrigin::soBeginning: fPosition = aOffset; break;
    case TSeekOrigin::soCurrent: fPosition += aOffset; break;
    case TSeekOrigin::soEnd: fPosition = static_cast<int64_t>(fSize) + aOffset; break;
  }
  return fPosition;
}

}  // namespace quill::platform
