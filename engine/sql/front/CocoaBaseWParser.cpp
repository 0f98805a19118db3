#include "engine/sql/front/CocoaBaseWParser.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/Locales.h"

namespace quill {

QV_IMPLEMENT_CLASS(TBaseParser, platform::TObject)

struct TBaseParser::TSpareBuffers {
  // Lists larger than this go back to the system (a batch of many
  // statements records millions of items).
  static constexpr size_t kMaxKept = 65536;
  std::unique_ptr<std::vector<TRecordedItem>> Items;
  std::vector<int16_t> Codes;
  std::vector<int16_t> Expected;
  std::vector<TExpectedFrame> Frames;
};

TBaseParser::TSpareBuffers& TBaseParser::Spare()
{
  thread_local TSpareBuffers spare;
  return spare;
}

TBaseParser::TBaseParser(const TTokenList* aTokens) : fTokens(aTokens)
{
  platform::Assert(aTokens != nullptr);
  TSpareBuffers& spare = Spare();
  fItems = std::move(spare.Items);
  if (fItems)
    fItems->clear();
  fCodes.swap(spare.Codes);
  fExpected.swap(spare.Expected);
  fFrames.swap(spare.Frames);
}

TBaseParser::~TBaseParser()
{
  TSpareBuffers& spare = Spare();
  if (fItems && !spare.Items && fItems->capacity() <= TSpareBuffers::kMaxKept)
    spare.Items = std::move(fItems);
  auto keep = [](auto& aMine, auto& aSpare) {
    if (aMine.capacity() > aSpare.capacity() && aMine.capacity() <= TSpareBuffers::kMaxKept) {
      aMine.clear();
      aSpare.swap(aMine);
    }
  };
  keep(fCodes, spare.Codes);
  keep(fExpected, spare.Expected);
  keep(fFrames, spare.Frames);
}

void TBaseParser::RaiseStackOverflow()
{
  throw EParserError(u"Parse stack overflow");
}

// ---------------------------------------------------------------------------
// Recording

void TBaseParser::Append(TParserItem aItem)
{
  if (!fItems)
    fItems = std::make_unique<std::vector<TRecordedItem>>();
  auto& items = *fItems;
  if (static_cast<size_t>(fOutputPos) < items.size())
    items[static_cast<size_t>(fOutputPos)] = static_cast<TRecordedItem>(aItem);
  else
    items.push_back(static_cast<TRecordedItem>(aItem));
  fReadCount = 0;
  ++fOutputPos;
}

void TBaseParser::EmitRun(const TRecordedItem* aItems, int32_t aCount)
{
  if (!fItems)
    fItems = std::make_unique<std::vector<TRecordedItem>>();
  auto& items = *fItems;
  const size_t position = static_cast<size_t>(fOutputPos);
  if (items.size() < position)
    items.resize(position);
  // The items that replace recorded ones are copied over them, the rest
  // appended: a long batch's list is not zero-filled before it is written.
  const size_t replaced = std::min(items.size() - position, static_cast<size_t>(aCount));
  std::copy(aItems, aItems + replaced, items.begin() + static_cast<ptrdiff_t>(position));
  items.insert(items.end(), aItems + replaced, aItems + aCount);
  fReadCount = 0;
  fOutputPos += aCount;
}

// ---------------------------------------------------------------------------
// Tokens and expected codes

void TBaseParser::AddExpectedCode(int32_t aIndex, int32_t aCode)
{
  if (aIndex > fFarthest) {
    fFarthest = aIndex;
    fExpectedCount = fExpectedBase;
  } else {
    const int16_t* first = fExpected.data() + fExpectedBase;
    const int16_t* last = fExpected.data() + fExpectedCount;
    if (std::find(first, last, static_cast<int16_t>(aCode)) != last)
      return;
  }
  if (fExpected.size() <= static_cast<size_t>(fExpectedCount))
    fExpected.resize(static_cast<size_t>(fExpectedCount) + 64);
  fExpected[static_cast<size_t>(fExpectedCount++)] = static_cast<int16_t>(aCode);
}

int32_t TBaseParser::GetExpectedCount() const noexcept
{
  return std::min(fExpectedCount - fExpectedBase, MaxExpected);
}

int32_t TBaseParser::GetExpected(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetExpectedCount())
    throw EParserError(u"Invalid failed token index");
  return fExpected[static_cast<size_t>(fExpectedBase + aIndex)];
}

void TBaseParser::MergeExpected(int32_t aFarthest, const int16_t* aCodes, int32_t aCount)
{
  if (aFarthest < 0 || aFarthest < fFarthest)
    return;
  if (!fTrackExpected) {
    // A frame's farthest failure always came with a code: without the
    // codes, an entry of a failed attempt counts as holding them.
    if (aCount > 0)
      fFarthest = aFarthest;
    return;
  }
  for (int32_t i = 0; i < aCount; ++i)
    AddExpectedAt(aFarthest, aCodes[i]);
}

void TBaseParser::LeaveExpectedFrameWithCodes()
{
  platform::Assert(!fFrames.empty());
  TExpectedFrame below = fFrames.back();
  fFrames.pop_back();
  int32_t innerFarthest = fFarthest;
  int32_t innerBase = fExpectedBase;
  int32_t innerCount = fExpectedCount;
  fMaxDepth = std::max(fMaxDepth, below.MaxDepth);
  fExpectedBase = below.Base;
  if (innerFarthest < below.Farthest || innerFarthest < 0) {
    // The frame below keeps its set; the frame's codes are dropped.
    fFarthest = below.Farthest;
    fExpectedCount = innerBase;
    return;
  }
  if (innerFarthest > below.Farthest || !fTrackExpected) {
    // The frame's set replaces the one below: move its codes down.
    std::copy(fExpected.begin() + innerBase, fExpected.begin() + innerCount, fExpected.begin() + below.Base);
    fFarthest = innerFarthest;
    fExpectedCount = below.Base + (innerCount - innerBase);
    return;
  }
  // Equal indices: the frame's new codes follow those below.
  fFarthest = below.Farthest;
  int32_t count = innerBase;
  for (int32_t i = innerBase; i < innerCount; ++i) {
    int16_t code = fExpected[static_cast<size_t>(i)];
    const int16_t* first = fExpected.data() + below.Base;
    const int16_t* last = fExpected.data() + count;
    if (std::find(first, last, code) == last)
      fExpected[static_cast<size_t>(count++)] = code;
  }
  fExpectedCount = count;
}

void TBaseParser::CloseExpectedFrames()
{
  while (!fFrames.empty())
    LeaveExpectedFrame();
}

namespace {

// The order of expected names in messages under one locale: the names met
// so far, one per class of names that compare equal, sorted. A failed
// parse of a large grammar expects dozens of names, and sorting them under
// the locale anew took more than the parse; the names come from the token
// tables, so the list soon holds all of them and a message compares none.
struct TExpectedNameOrder {
  platform::LCID Locale = 0;
  std::vector<std::u16string> Sorted;
  // Every spelling met: its class's place in Sorted.
  std::unordered_map<std::u16string, size_t> Place;
};

// More names than any token table holds: a list past it starts again.
constexpr size_t kMaxOrderedNames = 4096;

std::mutex gExpectedNameLock;

// The messages made so far, by locale and the names expected in their
// order (the message depends on nothing else): a failing text usually
// fails as one met before did (a batch of similar statements), and making
// the message anew (the names, their places, the order) cost ~39K
// instructions a failure. Past this many the cache starts again.
constexpr size_t kMaxKeptTexts = 256;
std::unordered_map<std::u16string, std::u16string> gExpectedTexts;
std::vector<TExpectedNameOrder> gExpectedNameOrders;

// The locale's case-insensitive order; where it fails or finds two names
// equal, their ASCII upper-case forms decide, so that only names equal but
// for case count as the same.
int32_t CompareExpectedNames(platform::LCID aLocale, const std::u16string& a, const std::u16string& b)
{
  int32_t order = 0;
  if (platform::CompareStringW(aLocale, platform::NORM_IGNORECASE, a, b, order) && order != 0)
    return order;
  auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  for (size_t k = 0; k < a.size() && k < b.size(); ++k)
    if (upper(a[k]) != upper(b[k]))
      return upper(a[k]) < upper(b[k]) ? -1 : 1;
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// Puts aName in its class's place (a new class goes in sorted).
void PlaceExpectedName(TExpectedNameOrder& aOrder, const std::u16string& aName)
{
  if (aOrder.Place.count(aName))
    return;
  auto position = std::lower_bound(aOrder.Sorted.begin(), aOrder.Sorted.end(), aName,
                                   [&](const auto& a, const auto& b) {
                                     return CompareExpectedNames(aOrder.Locale, a, b) < 0;
                                   });
  const auto place = static_cast<size_t>(position - aOrder.Sorted.begin());
  if (position != aOrder.Sorted.end() && CompareExpectedNames(aOrder.Locale, *position, aName) == 0) {
    aOrder.Place.emplace(aName, place);
    return;
  }
  aOrder.Sorted.insert(position, aName);
  for (auto& entry : aOrder.Place)
    if (entry.second >= place)
      ++entry.second;
  aOrder.Place.emplace(aName, place);
}

}  // namespace

std::u16string TBaseParser::ExpectedText() const
{
  const int32_t count = GetExpectedCount();
  const platform::LCID locale = platform::ConvertDefaultLocale(platform::LOCALE_USER_DEFAULT);
  // The key: the locale, then each name as the token table has it, each
  // closed by a zero (no name holds one).
  std::u16string key;
  key.reserve(static_cast<size_t>(count) * 8 + 2);
  key += static_cast<char16_t>(locale & 0xFFFF);
  key += static_cast<char16_t>(locale >> 16);
  for (int32_t i = 0; i < count; ++i) {
    key += GetTokenName(GetExpected(i));
    key += u'\0';
  }
  {
    std::lock_guard<std::mutex> guard(gExpectedNameLock);
    if (const auto found = gExpectedTexts.find(key); found != gExpectedTexts.end())
      return found->second;
  }
  std::vector<std::u16string> names;
  names.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    std::u16string name(GetTokenName(GetExpected(i)));
    if (name.size() == 1)
      name = name == u"'" ? u"\"'\"" : u"'" + name + u"'";
    names.push_back(std::move(name));
  }
  // Sorted under the user's default locale; of names that compare equal
  // the first expected is shown.
  std::vector<std::pair<size_t, size_t>> shown;  // (place, index in names)
  {
    std::lock_guard<std::mutex> guard(gExpectedNameLock);
    auto order = std::find_if(gExpectedNameOrders.begin(), gExpectedNameOrders.end(),
                              [&](const TExpectedNameOrder& o) { return o.Locale == locale; });
    if (order == gExpectedNameOrders.end()) {
      gExpectedNameOrders.emplace_back();
      order = std::prev(gExpectedNameOrders.end());
      order->Locale = locale;
    }
    if (order->Place.size() + names.size() > kMaxOrderedNames) {
      order->Sorted.clear();
      order->Place.clear();
    }
    for (const std::u16string& name : names)
      PlaceExpectedName(*order, name);
    // Places settle only once every name is in.
    shown.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i)
      shown.emplace_back(order->Place.find(names[i])->second, i);
  }
  std::stable_sort(shown.begin(), shown.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  shown.erase(std::unique(shown.begin(), shown.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              shown.end());
  std::u16string text;
  for (size_t i = 0; i < shown.size(); ++i) {
    text += names[shown[i].second];
    if (i + 2 < shown.size())
      text += u", ";
    else if (i + 2 == shown.size())
      text += u" or ";
  }
  std::lock_guard<std::mutex> guard(gExpectedNameLock);
  if (gExpectedTexts.size() >= kMaxKeptTexts)
    gExpectedTexts.clear();
  gExpectedTexts.emplace(std::move(key), text);
  return text;
}

const TToken* TBaseParser::LastToken() const
{
  if (fTokenIndex <= 0)
    return nullptr;
  return fTokens->GetToken(fTokenIndex - 1);
}

int32_t TBaseParser::LastTokenAsInteger() const
{
  platform::Assert(fTokenIndex > 0);
  return fTokens->GetInteger(fTokenIndex - 1);
}

int64_t TBaseParser::LastTokenAsInt64() const
{
  platform::Assert(fTokenIndex > 0);
  return fTokens->GetInt64(fTokenIndex - 1);
}

// ---------------------------------------------------------------------------
// Building

void TBaseParser::RaiseNoItem() const
{
  throw platform::EListError(platform::Format(u"List index out of bounds (%d)", {fOutputPos}));
}

TParserItem TBaseParser::NextItemChecked()
{
  if (!fItems || fOutputPos < 0 || static_cast<size_t>(fOutputPos) >= fItems->size())
    RaiseNoItem();
  fReadItems = fItems->data();
  fReadCount = static_cast<uint32_t>(fItems->size());
  return fReadItems[fOutputPos++];
}

std::vector<TParserItem> TBaseParser::GetRecordedItems() const
{
  if (!fItems)
    return {};
  size_t count = std::min(fItems->size(), static_cast<size_t>(std::max(fOutputPos, 0)));
  return std::vector<TParserItem>(fItems->begin(), fItems->begin() + static_cast<ptrdiff_t>(count));
}

void TBaseParser::ResetForParse()
{
  fReadCount = 0;
  if (fItems)
    fItems->clear();
  else
    fItems = std::make_unique<std::vector<TRecordedItem>>();
  // A statement records about four items per token: room for them at
  // once spares a long batch the copies of a growing list.
  fItems->reserve(static_cast<size_t>(fTokens->GetCount()) * 4 + 64);
  const int32_t count = fTokens->GetCount();
  fCodes.resize(static_cast<size_t>(count));
  fTokens->CopyCodes(fCodes.data());
  fTokenIndex = 0;
  fOutputPos = 0;
  fStackCount = 0;
  fMaxDepth = 0;
  fFarthest = -1;
  fLooked = -1;
  fFrames.clear();
  fExpectedBase = 0;
  fExpectedCount = 0;
  if (fTrackExpected && fExpected.size() < 400)
    fExpected.resize(400);
}

}  // namespace quill
