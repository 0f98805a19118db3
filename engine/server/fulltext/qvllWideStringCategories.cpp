/*
 * Answers whether a UTF-16 code unit belongs to any category of a set, from a table read out of an
 * embedded resource. The first test finds no published table, takes the padlock and loads one;
 * later tests go straight through the atomic pointer gTable. ReadTable fills a private table and
 * raises on bad data, so only a complete table is ever published. The unit's start must run before
 * the first test, because it creates the padlock and registers the resource.
 */
#include "engine/server/fulltext/qvllWideStringCategories.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllSync.h"
#include "platform/Resources.h"
#include "platform/Streams.h"

namespace quill {

// The generated resource (tools/MakeUnicodeCategories.cpp).
extern const uint8_t qvUnicodeCategoriesResource[];
extern const size_t qvUnicodeCategoriesResourceSize;
extern const char16_t qvUnicodeCategoriesVersionText[];

namespace {

using TqvCategoriesArray = std::array<TqvCharacterCategories, 256>;

struct TTable {
  std::array<std::unique_ptr<TqvCategoriesArray>, 256> Pages;
};

// A resource larger than this is not a category table.
constexpr int64_t kMaxResourceSize = 64 << 20;

TqvPadlock* gPadlock = nullptr;
// The pointer readers use. The release store in PublishLocked pairs with their acquire load, so
// whoever sees the pointer also sees the filled pages.
std::atomic<const TTable*> gTable{nullptr};
// Tables dropped by the test entries stay until the unit ends, so that a
// reader never sees a freed one.
std::vector<std::unique_ptr<TTable>> gDropped;
std::unique_ptr<TTable> gOwned;
std::atomic<int32_t> gLoadCount{0};

[[noreturn]] void Damaged(std::u16string_view aWhat)
{
  throw EqvBaseException(qvErrIncompatibleStream, u"Damaged character category resource: %s", {aWhat});
}

// Puts the value together byte by byte, so neither the alignment of p nor the byte order of the
// machine matters.
int32_t Get32(const uint8_t* p) noexcept
{
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Reads the whole resource into a new table; raises before anything is
// published.
std::unique_ptr<TTable> ReadTable(platform::TStream& aStream)
{
  const int64_t size = aStream.Size() - aStream.Position();
  if (size < 0 || size > kMaxResourceSize)
    Damaged(u"size");
  std::vector<uint8_t> data(static_cast<size_t>(size));
  if (size > 0)
    aStream.ReadBuffer(data.data(), static_cast<int32_t>(size));

  auto table = std::make_unique<TTable>();
  size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 5)
      Damaged(u"record header");
    const uint8_t ordinal = data[pos];
    const int32_t count = Get32(&data[pos + 1]);
    pos += 5;
    // Ordinals from 55 up are not categories (from 56 up they would lie
    // outside the 7-byte sets).
    if (ordinal >= qvCharacterCategoryCount)
      Damaged(u"category ordinal");
    // The product is taken in 64 bits so that a large count cannot wrap and pass the test; a count
    // of 2 needs 16 bytes after the header.
    if (count < 0 || static_cast<uint64_t>(count) * 8 > data.size() - pos)
      Damaged(u"range count");
    const auto category = static_cast<TqvCharacterCategory>(ordinal);
    for (int32_t i = 0; i < count; ++i, pos += 8) {
      // Clamping drops what lies beyond the table: a range from 0x10000 up gets last = 0xFFFF,
      // below first, and the loop does not run.
      const int32_t first = std::max(Get32(&data[pos]), 0);
      const int32_t last = std::min(Get32(&data[pos + 4]), 0xFFFF);
      // The counter is wider than a code unit, since a 16-bit one would wrap after 0xFFFF and
      // never end the loop.
      for (int32_t c = first; c <= last; ++c) {
        // The high byte picks the page and the low byte the entry: U+0391 goes to page 3, entry
        // 0x91.
        std::unique_ptr<TqvCategoriesArray>& page = table->Pages[static_cast<size_t>(c >> 8)];
        if (!page)
          page = std::make_unique<TqvCategoriesArray>();
        (*page)[static_cast<size_t>(c & 0xFF)].Include(category);
      }
    }
  }
  return table;
}

// Under the padlock: drops the published table (kept alive until the end).
void DropLocked()
{
  gTable.store(nullptr, std::memory_order_release);
  if (gOwned)
    gDropped.push_back(std::move(gOwned));
}

void PublishLocked(std::unique_ptr<TTable> aTable)
{
  // Expects gOwned to be empty, as DropLocked leaves it: assigning over a table would free it at
  // once instead of parking it in gDropped.
  gOwned = std::move(aTable);
  gTable.store(gOwned.get(), std::memory_order_release);
  gLoadCount.fetch_add(1, std::memory_order_relaxed);
}

void LoadLocked(platform::TStream* aResource)
{
  if (aResource) {
    PublishLocked(ReadTable(*aResource));
    return;
  }
  platform::TResourceStream stream(qvCategoriesResourceType, qvCategoriesResourceName);
  PublishLocked(ReadTable(stream));
}

TqvPadlock& Padlock()
{
  platform::Assert(gPadlock != nullptr);
  return *gPadlock;
}

const TTable* LoadOnce()
{
  TqvPadlockGuard guard(Padlock());
  // Another thread may have loaded meanwhile.
  if (const TTable* table = gTable.load(std::memory_order_acquire))
    return table;
  // When this raises, gTable is still null and the guard releases the padlock, so the next test
  // loads again.
  LoadLocked(nullptr);
  return gTable.load(std::memory_order_acquire);
}

}  // namespace

bool CharInCategories(char16_t aChar, const TqvCharacterCategories& aCategories)
{
  const TTable* table = gTable.load(std::memory_order_acquire);
  if (!table)
    table = LoadOnce();
  const TqvCategoriesArray* page = table->Pages[aChar >> 8].get();
  return page && (*page)[aChar & 0xFF].Intersects(aCategories);
}

std::u16string_view qvUnicodeCategoriesVersion() noexcept
{
  return qvUnicodeCategoriesVersionText;
}

void qvReloadCharacterCategories(platform::TStream* aResource)
{
  TqvPadlockGuard guard(Padlock());
  DropLocked();
  LoadLocked(aResource);
}

void qvUnloadCharacterCategories()
{
  TqvPadlockGuard guard(Padlock());
  DropLocked();
}

int32_t qvCharacterCategoriesLoadCount() noexcept
{
  return gLoadCount.load(std::memory_order_relaxed);
}

void qvllWideStringCategoriesInitialize()
{
  gPadlock = new TqvPadlock();
  platform::RegisterResource(qvCategoriesResourceType, qvCategoriesResourceName, qvUnicodeCategoriesResource,
                             qvUnicodeCategoriesResourceSize);
}

void qvllWideStringCategoriesFinalize()
{
  platform::UnregisterResource(qvCategoriesResourceType, qvCategoriesResourceName);
  // The pointer is cleared before the tables are freed; no test may still be running here.
  gTable.store(nullptr, std::memory_order_release);
  gOwned.reset();
  gDropped.clear();
  delete gPadlock;
  gPadlock = nullptr;
}

}  // namespace quill
