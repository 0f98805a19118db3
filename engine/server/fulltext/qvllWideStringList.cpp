/*
 * Keeps lists of UTF-16 strings, each with an untyped object pointer, and converts them to and
 * from text, files and streams. Strings pass through the list's transformer on their way in, and
 * searches transform the string sought in the same way, so that the comparer meets like with like.
 * TqvWideStrings builds its operations on primitives such as Get, Put, Insert and Delete, which
 * TqvWideStringList supplies over an array of items. A sorted list finds and places strings by
 * binary search. Changing and Changed bracket changes and stay silent between BeginUpdate and
 * EndUpdate.
 */
#include "engine/server/fulltext/qvllWideStringList.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllWideString.h"
#include "platform/Filer.h"
#include "platform/FoldString.h"
#include "platform/Locales.h"
#include "platform/StringList.h"
#include "platform/Streams.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvWideStringByteComparer, TqvInterfacedObject)
QV_IMPLEMENT_CLASS(TqvBaseWideStringCompareStringComparer, TqvInterfacedObject)
QV_IMPLEMENT_CLASS(TqvWideStringCompareStringWComparer, TqvBaseWideStringCompareStringComparer)
QV_IMPLEMENT_CLASS(TqvWideStringBaseTransformer, TqvInterfacedObject)
QV_IMPLEMENT_CLASS(TqvWideStringNullTransformer, TqvWideStringBaseTransformer)
QV_IMPLEMENT_CLASS(TqvWideStringFoldStringTransformer, TqvWideStringBaseTransformer)
QV_IMPLEMENT_CLASS(TqvWideStringPreComposeTransformer, TqvWideStringFoldStringTransformer)
QV_IMPLEMENT_CLASS(TqvWideStringLocaleMappingTransformer, TqvWideStringBaseTransformer)
QV_IMPLEMENT_CLASS(TqvWideStringLowerCaseTransformer, TqvWideStringLocaleMappingTransformer)
QV_IMPLEMENT_CLASS(TqvWideStringUpperCaseTransformer, TqvWideStringLocaleMappingTransformer)
QV_IMPLEMENT_CLASS(TqvWideStringTruncateTransformer, TqvWideStringBaseTransformer)
QV_IMPLEMENT_CLASS(TqvWideStringTransformerHub, TqvWideStringBaseTransformer)
QV_IMPLEMENT_CLASS(TqvWideStrings, TqvPersistent)
QV_IMPLEMENT_CLASS(TqvWideStringList, TqvWideStrings)

namespace {

// GetText puts this between strings, and SetText takes it as a line break.
constexpr char16_t kLineSeparator = u'\u2028';

bool IsHighSurrogate(char16_t c) noexcept
{
  return c >= 0xD800 && c <= 0xDBFF;
}

// The characters SetText splits at. A null character counts as one, so no string that comes from
// SetText contains it.
bool IsLineBreak(char16_t c) noexcept
{
  return c == 0 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x2028 || c == 0x2029;
}

uint16_t EngineCodePage(uint32_t aCodePage) noexcept
{
  // $FFFF stands for the engine's default, which the conversions call 0.
  return aCodePage == qvDefaultCodePageMarker ? 0 : static_cast<uint16_t>(aCodePage);
}

}  // namespace

// ---------------------------------------------------------------------------
// Comparers

int8_t TqvWideStringByteComparer::Compare(std::u16string_view aS1, std::u16string_view aS2)
{
  // Compares the common length as raw memory, not as code units: on a little-endian machine U+0100
  // (bytes 00 01) sorts before "a" (bytes 61 00). With equal beginnings the shorter string comes
  // first, so "ab" is less than "abc".
  const size_t n = std::min(aS1.size(), aS2.size());
  if (n > 0) {
    const int order = std::memcmp(aS1.data(), aS2.data(), n * sizeof(char16_t));
    if (order != 0)
      return order < 0 ? -1 : 1;
  }
  if (aS1.size() == aS2.size())
    return 0;
  return aS1.size() < aS2.size() ? -1 : 1;
}

int8_t TqvWideStringCompareStringWComparer::Compare(std::u16string_view aS1, std::u16string_view aS2)
{
  // An empty string is ordered here without the system call: two empty ones are equal, and
  // otherwise the empty one comes first.
  if (aS1.empty() || aS2.empty()) {
    if (aS1.size() == aS2.size())
      return 0;
    return aS1.size() < aS2.size() ? -1 : 1;
  }
  int32_t order = 0;
  if (!platform::CompareStringW(fLocale, fFlags, aS1, aS2, order))
    throw NewOSError<EqvBaseException>(0, u"TqvWideStringCompareStringWComparer.Compare/CompareStringW");
  // Reduces the result to -1, 0 or 1 before narrowing, so that no larger value can lose its sign
  // in 8 bits.
  return static_cast<int8_t>(order < 0 ? -1 : (order > 0 ? 1 : 0));
}

// ---------------------------------------------------------------------------
// Transformers

void TqvWideStringNullTransformer::Transform(const TqvWideString& aSource, TqvWideString& aDest)
{
  if (&aDest != &aSource)
    aDest = aSource;
}

void TqvWideStringFoldStringTransformer::Transform(const TqvWideString& aSource, TqvWideString& aDest)
{
  // Handled first because a length of 0 from FoldStringW is treated as a failure below.
  if (aSource.empty()) {
    aDest.clear();
    return;
  }
  // The first call has no buffer and only asks for the length; the second one fills the buffer,
  // and the result is then cut to the length really written.
  const int32_t needed = platform::FoldStringW(fFlags, aSource, nullptr, 0);
  if (needed == 0)
    throw NewOSError<EqvBaseException>(0, u"TqvWideStringFoldStringTransformer.Transform/FoldStringW/1");
  TqvWideString result(static_cast<size_t>(needed) + 5, u'\0');
  const int32_t written =
      platform::FoldStringW(fFlags, aSource, result.data(), static_cast<int32_t>(result.size()));
  if (written == 0)
    throw NewOSError<EqvBaseException>(0, u"TqvWideStringFoldStringTransformer.Transform/FoldStringW/2");
  result.resize(static_cast<size_t>(written));
  // The result is built apart from aDest, so aSource and aDest may be the same string, and a
  // failure leaves aDest as it was.
  aDest = std::move(result);
}

TqvWideStringPreComposeTransformer::TqvWideStringPreComposeTransformer()
    : TqvWideStringFoldStringTransformer(platform::MAP_PRECOMPOSED)
{
}

TqvWideStringLocaleMappingTransformer::TqvWideStringLocaleMappingTransformer(uint32_t aLocale, uint32_t aFlags)
    : fLocale(aLocale), fFlags(aFlags)
{
  // A sort key is a sequence of bytes and not UTF-16 text, so it cannot be the string a
  // transformer answers.
  if (aFlags & platform::LCMAP_SORTKEY)
    throw EqvWideStringLocaleMappingTransformerException(
        qvErrNotSupported, u"LCMAP_SORTKEY is not supported by TqvWideStringLocaleMappingTransformer");
}

void TqvWideStringLocaleMappingTransformer::Transform(const TqvWideString& aSource, TqvWideString& aDest)
{
  if (aSource.empty()) {
    aDest.clear();
    return;
  }
  // Mapping into a separate string lets the caller pass one string as both source and destination,
  // as the hub does.
  TqvWideString result;
  qvWideLCMapString(aSource, fLocale, fFlags, result);
  aDest = std::move(result);
}

TqvWideStringLowerCaseTransformer::TqvWideStringLowerCaseTransformer(uint32_t aLocale)
    : TqvWideStringLocaleMappingTransformer(aLocale, platform::LCMAP_LOWERCASE)
{
}

TqvWideStringTransformerPtr TqvWideStringLowerCaseTransformer::CreateLowerCase(uint32_t aLocale)
{
  return platform::Create<TqvWideStringLowerCaseTransformer>(aLocale);
}

TqvWideStringUpperCaseTransformer::TqvWideStringUpperCaseTransformer(uint32_t aLocale)
    : TqvWideStringLocaleMappingTransformer(aLocale, platform::LCMAP_UPPERCASE)
{
}

TqvWideStringTransformerPtr TqvWideStringUpperCaseTransformer::CreateUpperCase(uint32_t aLocale)
{
  return platform::Create<TqvWideStringUpperCaseTransformer>(aLocale);
}

void TqvWideStringTruncateTransformer::Transform(const TqvWideString& aSource, TqvWideString& aDest)
{
  if (&aDest != &aSource)
    aDest = aSource;
  // A negative maximum counts as 0 and empties the string.
  const int32_t max = std::max(fMaxLength, 0);
  if (aDest.size() <= static_cast<size_t>(max))
    return;
  size_t keep = static_cast<size_t>(max);
  // A cut between the halves of a surrogate pair would leave a lone high surrogate, so the whole
  // pair goes. With a maximum of 3, "ab" followed by a pair is 4 units long; unit 2 is the high
  // half, and 2 units are kept.
  if (keep > 0 && IsHighSurrogate(aDest[keep - 1]))
    --keep;
  aDest.resize(keep);
}

void TqvWideStringTransformerHub::Transform(const TqvWideString& aSource, TqvWideString& aDest)
{
  // The transformers run in list order, each on the result of the one before. They work in place
  // on this copy, so each transformer put into a hub must accept the same string as source and
  // destination. When one raises, aDest is unchanged; an empty hub just copies.
  TqvWideString current = aSource;
  for (const TqvWideStringTransformerPtr& transformer : fTransformers)
    transformer->Transform(current, current);
  aDest = std::move(current);
}

// ---------------------------------------------------------------------------
// TqvWideStrings

TqvWideStrings::TqvWideStrings(TqvWideStringComparerPtr aComparer, TqvWideStringTransformerPtr aTransformer)
    : fComparer(std::move(aComparer)), fTransformer(std::move(aTransformer))
{
  // A null comparer or transformer is replaced by the bytewise one or the one that changes
  // nothing, so the calls below need no null test.
  if (!fComparer)
    fComparer = platform::Create<TqvWideStringByteComparer>();
  if (!fTransformer)
    fTransformer = platform::Create<TqvWideStringNullTransformer>();
}

TqvWideStrings::~TqvWideStrings() = default;

// Always raises. Callers rely on that and go on without a return after a failed check.
void TqvWideStrings::Error(std::u16string_view aMessage, int32_t aIndex)
{
  throw platform::EStringListError(platform::Format(aMessage, {aIndex}));
}

int8_t TqvWideStrings::CompareStrings(std::u16string_view aS1, std::u16string_view aS2) const
{
  return fComparer->Compare(aS1, aS2);
}

void TqvWideStrings::TransformString(const TqvWideString& aS, TqvWideString& aT) const
{
  fTransformer->Transform(aS, aT);
}

int32_t TqvWideStrings::Add(const TqvWideString& aS)
{
  const int32_t index = GetCount();
  Insert(index, aS);
  return index;
}

int32_t TqvWideStrings::AddObject(const TqvWideString& aS, void* aObject)
{
  const int32_t index = Add(aS);
  // The index comes from Add and not from the count, because a sorted list chooses the place
  // itself.
  PutObject(index, aObject);
  return index;
}

void TqvWideStrings::InsertObject(int32_t aIndex, const TqvWideString& aS, void* aObject)
{
  Insert(aIndex, aS);
  PutObject(aIndex, aObject);
}

void TqvWideStrings::BeginUpdate()
{
  // The state changes while the count is still 0, so that the change
  // events of the first level fire.
  if (fUpdateCount == 0)
    SetUpdateState(true);
  ++fUpdateCount;
}

void TqvWideStrings::EndUpdate()
{
  // The count is lowered first: SetUpdateState leads to Changed, which stays silent unless the
  // count is 0. Each BeginUpdate needs its EndUpdate, or the list never reports a change again.
  if (--fUpdateCount == 0)
    SetUpdateState(false);
}

namespace {

// Brackets a block in BeginUpdate / EndUpdate.
class TUpdateGuard {
 public:
  explicit TUpdateGuard(TqvWideStrings& aList) : fList(aList) { fList.BeginUpdate(); }
  // Runs on exceptions too, so a failure inside the block cannot leave the list in its updating
  // state.
  ~TUpdateGuard() { fList.EndUpdate(); }
  TUpdateGuard(const TUpdateGuard&) = delete;
  TUpdateGuard& operator=(const TUpdateGuard&) = delete;

 private:
  TqvWideStrings& fList;
};

}  // namespace

void TqvWideStrings::AddStrings(const platform::TStringList& aStrings)
{
  TUpdateGuard guard(*this);
  for (int i = 0; i < aStrings.Count(); ++i)
    AddObject(aStrings.Get(i), aStrings.GetObject(i));
}

// Copies strings and object pointers one by one. The strings pass through this list's own
// transformer; the comparer and transformer of aStrings are not taken over.
void TqvWideStrings::AddWideStrings(const TqvWideStrings& aStrings)
{
  TUpdateGuard guard(*this);
  TqvWideString s;
  for (int32_t i = 0; i < aStrings.GetCount(); ++i) {
    aStrings.Get(i, s);
    AddObject(s, aStrings.GetObject(i));
  }
}

void TqvWideStrings::Exchange(int32_t aIndex1, int32_t aIndex2)
{
  TUpdateGuard guard(*this);
  // Both strings and both objects are read before the first write, since Put would overwrite what
  // is still needed. Put also transforms the strings once more.
  TqvWideString s1;
  TqvWideString s2;
  Get(aIndex1, s1);
  Get(aIndex2, s2);
  void* o1 = GetObject(aIndex1);
  void* o2 = GetObject(aIndex2);
  Put(aIndex1, s2);
  Put(aIndex2, s1);
  PutObject(aIndex1, o2);
  PutObject(aIndex2, o1);
}

void TqvWideStrings::Move(int32_t aCurIndex, int32_t aNewIndex)
{
  if (aCurIndex == aNewIndex)
    return;
  TUpdateGuard guard(*this);
  TqvWideString s;
  Get(aCurIndex, s);
  void* object = GetObject(aCurIndex);
  Delete(aCurIndex);
  // aNewIndex counts positions after the removal: moving index 0 to 2 in a, b, c leaves b, c, and
  // the insertion at 2 gives b, c, a. Going through Insert transforms the string again.
  InsertObject(aNewIndex, s, object);
}

// Separators stand between strings only, with none after the last. Strings that contain the
// separator are not quoted or escaped.
void TqvWideStrings::GetDelimitedText(std::u16string_view aSeparator, TqvWideString& aS) const
{
  aS.clear();
  TqvWideString s;
  for (int32_t i = 0; i < GetCount(); ++i) {
    if (i > 0)
      aS += aSeparator;
    Get(i, s);
    aS += s;
  }
}

void TqvWideStrings::GetDelimitedText(char16_t aSeparator, TqvWideString& aS) const
{
  GetDelimitedText(std::u16string_view(&aSeparator, 1), aS);
}

void TqvWideStrings::GetText(TqvWideString& aS) const
{
  GetDelimitedText(kLineSeparator, aS);
}

TqvWideString TqvWideStrings::Strings(int32_t aIndex) const
{
  TqvWideString s;
  Get(aIndex, s);
  return s;
}

TqvWideString TqvWideStrings::Text() const
{
  TqvWideString s;
  GetText(s);
  return s;
}

// Replaces the content with the lines of aS. Two breaks in a row give an empty string, while a
// break at the very end adds none: "a", CR, LF, LF, "b", LF becomes "a", "", "b".
void TqvWideStrings::SetText(std::u16string_view aS)
{
  TUpdateGuard guard(*this);
  Clear();
  size_t start = 0;
  size_t i = 0;
  const size_t n = aS.size();
  while (i < n) {
    if (!IsLineBreak(aS[i])) {
      ++i;
      continue;
    }
    Add(TqvWideString(aS.substr(start, i - start)));
    // CR LF is one break, so the LF is skipped here; otherwise each such line end would add an
    // empty string.
    if (aS[i] == u'\r' && i + 1 < n && aS[i + 1] == u'\n')
      ++i;
    start = ++i;
  }
  if (start < n)
    Add(TqvWideString(aS.substr(start)));
}

int32_t TqvWideStrings::IndexOf(const TqvWideString& aS) const
{
  // The stored strings were transformed when they came in, so the one sought must be transformed
  // as well before the two can match.
  TqvWideString t;
  TransformString(aS, t);
  TqvWideString s;
  for (int32_t i = 0; i < GetCount(); ++i) {
    Get(i, s);
    if (CompareStrings(s, t) == 0)
      return i;
  }
  return -1;
}

// Compares in order with this list's comparer, so lists that differ only in what that comparer
// ignores are equal. The object pointers play no part.
bool TqvWideStrings::Equals(const TqvWideStrings& aStrings) const
{
  if (GetCount() != aStrings.GetCount())
    return false;
  TqvWideString a;
  TqvWideString b;
  for (int32_t i = 0; i < GetCount(); ++i) {
    Get(i, a);
    aStrings.Get(i, b);
    if (CompareStrings(a, b) != 0)
      return false;
  }
  return true;
}

void TqvWideStrings::LoadFromFile(std::u16string_view aFileName, bool aUnicode, uint32_t aCodePage)
{
  platform::TFileStream stream(aFileName, platform::fmOpenRead | platform::fmShareDenyNone);
  LoadFromStream(stream, aUnicode, aCodePage);
}

// Reads from the current position to the end of the stream. A byte order mark decides over
// aUnicode: with one the text is UTF-16 in the marked order, and without one aUnicode chooses
// between low-byte-first UTF-16 and aCodePage.
void TqvWideStrings::LoadFromStream(platform::TStream& aStream, bool aUnicode, uint32_t aCodePage)
{
  const int64_t start = aStream.Position();
  const int64_t size = aStream.Size() - start;
  // The rest is read in one piece; a size beyond one transfer cannot be a
  // text list.
  if (size > INT32_MAX)
    throw platform::EReadError(platform::SReadError);
  uint8_t bom[2] = {0, 0};
  const int32_t got = size >= 2 ? aStream.Read(bom, 2) : 0;
  bool swap = false;
  bool wide = aUnicode;
  int64_t rest = size;
  if (got == 2 && bom[0] == 0xFF && bom[1] == 0xFE) {
    wide = true;
    rest -= 2;
  } else if (got == 2 && bom[0] == 0xFE && bom[1] == 0xFF) {
    wide = true;
    swap = true;
    rest -= 2;
  } else {
    // The two bytes looked at are no mark but the beginning of the text, so the stream goes back
    // to read them again.
    aStream.SetPosition(start);
  }
  std::string bytes(static_cast<size_t>(rest), '\0');
  if (rest > 0)
    aStream.ReadBuffer(bytes.data(), static_cast<int32_t>(rest));
  TqvWideString text;
  if (wide) {
    // An odd last byte makes no code unit and is left out.
    text.resize(bytes.size() / 2);
    for (size_t i = 0; i < text.size(); ++i) {
      const auto lo = static_cast<uint8_t>(bytes[2 * i]);
      const auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
      // After the mark FE FF the bytes 00 41 give lo = 00 and hi = 41, swapped to U+0041; after FF
      // FE the bytes 41 00 give the same character.
      text[i] = swap ? static_cast<char16_t>((lo << 8) | hi) : static_cast<char16_t>((hi << 8) | lo);
    }
  } else {
    qvStringToWideString(bytes, EngineCodePage(aCodePage), text);
  }
  SetText(text);
}

void TqvWideStrings::SaveToFile(std::u16string_view aFileName, bool aUnicode, bool aWriteBOM,
                                uint32_t aCodePage) const
{
  platform::TFileStream stream(aFileName, platform::fmCreate);
  SaveToStream(stream, aUnicode, aWriteBOM, aCodePage);
}

void TqvWideStrings::SaveToStream(platform::TStream& aStream, bool aUnicode, bool aWriteBOM,
                                  uint32_t aCodePage) const
{
  if (aUnicode) {
    TqvWideString text;
    GetText(text);
    std::string bytes;
    bytes.reserve(2 * text.size() + 2);
    // aWriteBOM matters only for UTF-16 output; the 8-bit branch writes no mark.
    if (aWriteBOM)
      bytes.append("\xFF\xFE", 2);
    for (char16_t c : text) {
      // The low byte goes first on every machine, which matches the mark FF FE and what
      // LoadFromStream expects without a mark.
      bytes += static_cast<char>(c & 0xFF);
      bytes += static_cast<char>(c >> 8);
    }
    if (!bytes.empty())
      aStream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    return;
  }
  // No code page but UTF-8 holds U+2028: 8-bit text separates its lines
  // with CR LF, so that it reads back as the same lines.
  TqvWideString lines;
  GetDelimitedText(u"\r\n", lines);
  std::string bytes;
  qvWideStringToString(lines, EngineCodePage(aCodePage), bytes);
  if (!bytes.empty())
    aStream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TqvWideStrings::DefineProperties(platform::TFiler& aFiler)
{
  TqvPersistent::DefineProperties(aFiler);
  bool store = false;
  if (platform::TPersistent* ancestor = aFiler.Ancestor()) {
    // With an ancestor the strings are stored only when they differ from its strings, or when it
    // is no wide string list. An empty list is thus stored too when its ancestor has strings, so
    // that reading it back clears them.
    auto* list = platform::As<TqvWideStrings>(ancestor);
    store = !list || !list->Equals(*this);
  } else {
    store = GetCount() > 0;
  }
  aFiler.DefineProperty(
      u"WideStrings",
      [this](platform::TReader& aReader) {
        switch (aReader.NextValue()) {
          case platform::vaString:
          case platform::vaLString:
          case platform::vaUTF8String:
          case platform::vaWString: SetText(aReader.ReadString()); break;
          default: platform::PropValueError();
        }
      },
      [this](platform::TWriter& aWriter) { aWriter.WriteWideString(Text()); }, store);
}

// Replaces the content with that of a wide or plain string list; other sources go to the inherited
// method. Objects are copied as pointers, so both lists then refer to the same ones. The guard
// makes the clearing and the adding one change.
void TqvWideStrings::Assign(platform::TPersistent* aSource)
{
  if (auto* wide = platform::As<TqvWideStrings>(aSource)) {
    TUpdateGuard guard(*this);
    Clear();
    AddWideStrings(*wide);
    return;
  }
  if (auto* strings = platform::As<platform::TStringList>(aSource)) {
    TUpdateGuard guard(*this);
    Clear();
    AddStrings(*strings);
    return;
  }
  TqvPersistent::Assign(aSource);
}

void TqvWideStrings::AssignTo(platform::TPersistent* aDest)
{
  if (auto* strings = platform::As<platform::TStringList>(aDest)) {
    strings->Clear();
    TqvWideString s;
    for (int32_t i = 0; i < GetCount(); ++i) {
      Get(i, s);
      strings->AddObject(s, GetObject(i));
    }
    return;
  }
  if (auto* wide = platform::As<TqvWideStrings>(aDest)) {
    TUpdateGuard guard(*wide);
    wide->Clear();
    wide->AddWideStrings(*this);
    return;
  }
  TqvPersistent::AssignTo(aDest);
}

// ---------------------------------------------------------------------------
// TqvWideStringList

TqvWideStringList::TqvWideStringList(TqvWideStringComparerPtr aComparer, TqvWideStringTransformerPtr aTransformer)
    : TqvWideStrings(std::move(aComparer), std::move(aTransformer))
{
}

// Drops the items directly instead of through Clear, so no change event fires while the list goes
// away.
TqvWideStringList::~TqvWideStringList()
{
  fOnChange = nullptr;
  fOnChanging = nullptr;
  fItems.clear();
  fCount = 0;
}

void TqvWideStringList::Changed()
{
  if (GetUpdateCount() == 0 && fOnChange)
    fOnChange(this);
}

void TqvWideStringList::Changing()
{
  if (GetUpdateCount() == 0 && fOnChanging)
    fOnChanging(this);
}

void TqvWideStringList::SetUpdateState(bool aUpdating)
{
  if (aUpdating)
    Changing();
  else
    Changed();
}

void TqvWideStringList::CheckIndex(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= fCount)
    Error(qvSListIndexError, aIndex);
}

void TqvWideStringList::Get(int32_t aIndex, TqvWideString& aS) const
{
  aS = GetRef(aIndex);
}

// The reference points into the item array: it holds only until the list changes, as growing or
// shifting items moves or overwrites the string.
const TqvWideString& TqvWideStringList::GetRef(int32_t aIndex) const
{
  CheckIndex(aIndex);
  return fItems[static_cast<size_t>(aIndex)].String;
}

void TqvWideStringList::Put(int32_t aIndex, const TqvWideString& aS)
{
  // A string replaced in place could break the order Find depends on, so a sorted list refuses it.
  if (fSorted)
    Error(qvSSortedListError, 0);
  CheckIndex(aIndex);
  TqvWideString t;
  // Transforming comes before Changing, so that a transformer that raises leaves both the item and
  // the events untouched.
  TransformString(aS, t);
  Changing();
  fItems[static_cast<size_t>(aIndex)].String = std::move(t);
  Changed();
}

void* TqvWideStringList::GetObject(int32_t aIndex) const
{
  CheckIndex(aIndex);
  return fItems[static_cast<size_t>(aIndex)].Object;
}

void TqvWideStringList::PutObject(int32_t aIndex, void* aObject)
{
  CheckIndex(aIndex);
  Changing();
  fItems[static_cast<size_t>(aIndex)].Object = aObject;
  Changed();
}

// Resizes the array to aCapacity entries, of which the first fCount are in use. A capacity below
// the count drops the strings at the end; a negative one counts as 0.
void TqvWideStringList::SetCapacity(int32_t aCapacity)
{
  aCapacity = std::max(aCapacity, 0);
  fItems.resize(static_cast<size_t>(aCapacity));
  fCount = std::min(fCount, aCapacity);
}

void TqvWideStringList::Grow()
{
  const int32_t capacity = GetCapacity();
  // Starting from nothing the capacity runs 4, 8, 12, 28, 44, 60, 76, 95: small fixed steps first,
  // then a quarter more each time, so long lists are reallocated less often.
  const int32_t delta = capacity > 64 ? capacity / 4 : (capacity > 8 ? 16 : 4);
  SetCapacity(capacity + delta);
}

// Inserts without checking the index or the sort order; Add and Insert do that. The transformed
// copy is made first, so aS may even refer to a string of this list, which the shift below would
// move away.
void TqvWideStringList::InsertItem(int32_t aIndex, const TqvWideString& aS)
{
  TqvWideString t;
  TransformString(aS, t);
  Changing();
  if (fCount == GetCapacity())
    Grow();
  // Goes from the end down, so that each item is moved before its place is overwritten.
  for (int32_t i = fCount; i > aIndex; --i)
    fItems[static_cast<size_t>(i)] = std::move(fItems[static_cast<size_t>(i - 1)]);
  TqvWideStringItem& item = fItems[static_cast<size_t>(aIndex)];
  item.String = std::move(t);
  item.Object = nullptr;
  ++fCount;
  Changed();
}

// An unsorted list appends. A sorted one inserts at the place Find answers, so aIndex is either
// that of an equal string or the one that keeps the order; an accepted duplicate goes in front of
// the equal string found.
int32_t TqvWideStringList::Add(const TqvWideString& aS)
{
  if (!fSorted) {
    const int32_t index = fCount;
    InsertItem(index, aS);
    return index;
  }
  int32_t index = 0;
  if (Find(aS, index)) {
    switch (fDuplicates) {
      // Nothing is inserted; the caller gets the index of the string already there.
      case qvdupIgnore: return index;
      // Error raises, so control does not run on into the next case.
      case qvdupError: Error(qvSDuplicateString, 0);
      case qvdupAccept: break;
    }
  }
  InsertItem(index, aS);
  return index;
}

void TqvWideStringList::Insert(int32_t aIndex, const TqvWideString& aS)
{
  if (fSorted)
    Error(qvSSortedListError, 0);
  // An index equal to the count is allowed and appends.
  if (aIndex < 0 || aIndex > fCount)
    Error(qvSListIndexError, aIndex);
  InsertItem(aIndex, aS);
}

void TqvWideStringList::Delete(int32_t aIndex)
{
  CheckIndex(aIndex);
  Changing();
  for (int32_t i = aIndex; i + 1 < fCount; ++i)
    fItems[static_cast<size_t>(i)] = std::move(fItems[static_cast<size_t>(i + 1)]);
  --fCount;
  // The entry past the new end is reset, so the unused part of the array keeps neither an old
  // string nor an old object pointer.
  fItems[static_cast<size_t>(fCount)] = TqvWideStringItem{};
  Changed();
}

void TqvWideStringList::Clear()
{
  if (fCount == 0)
    return;
  Changing();
  fItems.clear();
  // Gives the memory back as well, so the next insertion grows the array from 0 again. An empty
  // list returns above and fires no events.
  fItems.shrink_to_fit();
  fCount = 0;
  Changed();
}

void TqvWideStringList::ExchangeItems(int32_t aIndex1, int32_t aIndex2) noexcept
{
  std::swap(fItems[static_cast<size_t>(aIndex1)], fItems[static_cast<size_t>(aIndex2)]);
}

void TqvWideStringList::Exchange(int32_t aIndex1, int32_t aIndex2)
{
  CheckIndex(aIndex1);
  CheckIndex(aIndex2);
  // Swaps whole items, so string and object stay together and, unlike in the inherited method, no
  // string is transformed again.
  Changing();
  ExchangeItems(aIndex1, aIndex2);
  Changed();
}

// Binary search, valid only while the items are in comparer order. When the string is missing,
// aIndex is where it belongs: for "c" in a, b, d the search tries b, then d, and ends with lo = 2.
// Among several equal strings it may answer any of them.
bool TqvWideStringList::Find(const TqvWideString& aS, int32_t& aIndex) const
{
  TqvWideString t;
  TransformString(aS, t);
  int32_t lo = 0;
  int32_t hi = fCount - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int8_t order = CompareStrings(fItems[static_cast<size_t>(mid)].String, t);
    if (order < 0) {
      lo = mid + 1;
    } else if (order > 0) {
      hi = mid - 1;
    } else {
      aIndex = mid;
      return true;
    }
  }
  aIndex = lo;
  return false;
}

int32_t TqvWideStringList::IndexOf(const TqvWideString& aS) const
{
  // Without a known order only the linear search of the base class finds the string.
  if (!fSorted)
    return TqvWideStrings::IndexOf(aS);
  int32_t index = 0;
  return Find(aS, index) ? index : -1;
}

// Sorts the range aL to aR, both inclusive. Equal strings may change their relative order.
void TqvWideStringList::QuickSort(int32_t aL, int32_t aR)
{
  while (aL < aR) {
    int32_t i = aL;
    int32_t j = aR;
    int32_t p = aL + (aR - aL) / 2;
    do {
      while (CompareStrings(fItems[static_cast<size_t>(i)].String, fItems[static_cast<size_t>(p)].String) < 0)
        ++i;
      while (CompareStrings(fItems[static_cast<size_t>(j)].String, fItems[static_cast<size_t>(p)].String) > 0)
        --j;
      if (i <= j) {
        if (i != j)
          ExchangeItems(i, j);
        // p is an index, so it must follow the pivot string when an exchange moves it. For c, a, b
        // the pivot is a at 1; exchanging 0 and 1 gives a, c, b, and p becomes 0.
        if (p == i)
          p = j;
        else if (p == j)
          p = i;
        ++i;
        --j;
      }
    } while (i <= j);
    // Only the left part recurses; the right part is handled by the next round of the loop.
    if (aL < j)
      QuickSort(aL, j);
    aL = i;
  }
}

void TqvWideStringList::Sort()
{
  // A sorted list is already in order, and one string or none needs no sorting, so neither case
  // fires events.
  if (fSorted || fCount <= 1)
    return;
  Changing();
  QuickSort(0, fCount - 1);
  Changed();
}

void TqvWideStringList::SetSorted(bool aSorted)
{
  if (fSorted == aSorted)
    return;
  // Sort must run before the flag is set, because it returns at once on a sorted list. Switching
  // the flag off leaves the strings where they are.
  if (aSorted)
    Sort();
  fSorted = aSorted;
}

}  // namespace quill
