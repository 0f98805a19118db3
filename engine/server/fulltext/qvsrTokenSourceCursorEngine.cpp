// The token sources of a full-text index cursor engine: the extractors that
// read a record's fields and the filters that split and transform their
// tokens. The full-text cursor engine and its index engines, which own them,
// are in qvsrFulltextCursorEngine.cpp.

#include "engine/server/fulltext/qvsrFulltextCursorEngine.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/fulltext/qvsdDataDictionaryFulltext.h"
#include "engine/server/fulltext/qvsrTokenIndexCursorEngine.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/CodePages.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

// Turns the text of a record's fields into tokens that are pulled one at a time. A caller passes a
// record with SetRecord, calls Reset, then calls NextToken until it returns null, which marks the
// end. A field extractor gives a field's whole text as one token; if its table engine has a filter
// hub, the token runs through a chain in which each filter pulls from the one before, to be split
// or rewritten. A hub extractor plays its extractors' streams one after another. The cursor
// engines mirror the table engines, whose class names select the classes registered here.
QV_IMPLEMENT_CLASS(TqvToken, TqvInterfacedObject)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseTokenSourceCursorEngine, TqvBaseRegisterableEngine,
                          TqvFulltextItemCursorEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvTokenExtractorSourceRedirectorCursorEngine, TqvBaseTokenSourceCursorEngine,
                          TqvFulltextItemCursorEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseTokenExtractorCursorEngine, TqvBaseTokenSourceCursorEngine,
                          TqvFulltextItemCursorEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvTokenExtractorHubCursorEngine, TqvBaseTokenExtractorCursorEngine,
                          TqvFulltextItemCursorEngineClass, &TqvTokenExtractorHubCursorEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvFieldTokenExtractorCursorEngine, TqvBaseTokenExtractorCursorEngine,
                          TqvFulltextItemCursorEngineClass, &TqvFieldTokenExtractorCursorEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseTokenFilterCursorEngine, TqvBaseTokenSourceCursorEngine,
                          TqvFulltextItemCursorEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvTokenFilterHubCursorEngine, TqvBaseTokenFilterCursorEngine,
                          TqvFulltextItemCursorEngineClass, &TqvTokenFilterHubCursorEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseSeparatorTokenFilterCursorEngine, TqvBaseTokenFilterCursorEngine,
                          TqvFulltextItemCursorEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvWideCharSeparatorTokenFilterCursorEngine, TqvBaseSeparatorTokenFilterCursorEngine,
                          TqvFulltextItemCursorEngineClass, &TqvWideCharSeparatorTokenFilterCursorEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvCategorySeparatorTokenFilterCursorEngine, TqvBaseSeparatorTokenFilterCursorEngine,
                          TqvFulltextItemCursorEngineClass, &TqvCategorySeparatorTokenFilterCursorEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvTransformerTokenFilterCursorEngine, TqvBaseTokenFilterCursorEngine,
                          TqvFulltextItemCursorEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseLocaleMappingTokenFilterCursorEngine, TqvTransformerTokenFilterCursorEngine,
                          TqvFulltextItemCursorEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvLowercaseLocaleMappingTokenFilterCursorEngine,
                          TqvBaseLocaleMappingTokenFilterCursorEngine, TqvFulltextItemCursorEngineClass,
                          &TqvLowercaseLocaleMappingTokenFilterCursorEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvUppercaseLocaleMappingTokenFilterCursorEngine,
                          TqvBaseLocaleMappingTokenFilterCursorEngine, TqvFulltextItemCursorEngineClass,
                          &TqvUppercaseLocaleMappingTokenFilterCursorEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvCustomLocaleMappingTokenFilterCursorEngine, TqvBaseLocaleMappingTokenFilterCursorEngine,
                          TqvFulltextItemCursorEngineClass, &TqvCustomLocaleMappingTokenFilterCursorEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseFoldStringTokenFilterCursorEngine, TqvTransformerTokenFilterCursorEngine,
                          TqvFulltextItemCursorEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvPreComposeFoldStringTokenFilterCursorEngine, TqvBaseFoldStringTokenFilterCursorEngine,
                          TqvFulltextItemCursorEngineClass, &TqvPreComposeFoldStringTokenFilterCursorEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvDecomposeFoldStringTokenFilterCursorEngine, TqvBaseFoldStringTokenFilterCursorEngine,
                          TqvFulltextItemCursorEngineClass, &TqvDecomposeFoldStringTokenFilterCursorEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvCustomFoldStringTokenFilterCursorEngine, TqvBaseFoldStringTokenFilterCursorEngine,
                          TqvFulltextItemCursorEngineClass, &TqvCustomFoldStringTokenFilterCursorEngine::Create)

namespace {

// Extractors and filters have separate registries, so a lookup in one family cannot find a class
// of the other. Both pointers start null and can be set only through the address that GetRegistry
// returns.
platform::TStringList* gExtractorCursorEngines = nullptr;
platform::TStringList* gFilterCursorEngines = nullptr;

// The cursor engine of a table engine in the family of aFamily, checked to
// be of class T.
template <class T, class TException>
std::unique_ptr<T> CreateItem(const TqvFulltextItemCursorEngineClass& aFamily, const char16_t* aWord,
                              TqvFulltextIndexCursorEngine* aParent, TqvBaseRegisterableEngine* aTableEngine,
                              TqvBaseTokenSourceCursorEngine* aSource1, TqvBaseTokenSourceCursorEngine* aSource2)
{
  // The cursor engine class is chosen by the table engine's run-time class name, so a new table
  // engine class needs a cursor engine class registered to match it. TException is the exception
  // family of the lookup.
  const auto& cls = qvFulltextEngineClass<TException>(aFamily, aWord, aTableEngine->ClassType().ClassName(),
                                                      u"TableEngine", u"CursorEngine", &T::ClassInfo);
  // The static_cast checks nothing itself; it relies on the lookup having been given T's class
  // record. Create is the factory registered with the class, so a class registered with nullptr,
  // such as an abstract base, cannot be made this way.
  return std::unique_ptr<T>(static_cast<T*>(cls.Create(aParent, aTableEngine, aSource1, aSource2)));
}

// Downcast for the factories, which all receive the table engine as its base class. A table engine
// of another class stops at the assertion instead of being used through a wrong pointer.
template <class T>
T* EngineAs(TqvBaseRegisterableEngine* aEngine)
{
  auto* engine = platform::As<T>(aEngine);
  platform::Assert(engine != nullptr);
  return engine;
}

}  // namespace

// The filters here do not alter a token they receive: they make a new one with this method and
// carry the field number over, so the origin of a text survives the whole chain.
TqvTokenPtr TqvToken::Create(TqvWideString aText, int32_t aDistance, uint16_t aField)
{
  return TqvTokenPtr(platform::Create<TqvToken>(std::move(aText), aDistance, aField));
}

// ---------------------------------------------------------------------------
// Sources

void TqvBaseTokenSourceCursorEngine::Reset() {}

// A source without its own implementation is an empty stream, because null means that no more
// tokens follow.
TqvTokenPtr TqvBaseTokenSourceCursorEngine::NextToken()
{
  return nullptr;
}

// Calls ResetSource and not Reset: the extractor's Reset goes to its filters, which would come
// back here and recurse without end.
void TqvTokenExtractorSourceRedirectorCursorEngine::Reset()
{
  fExtractor->ResetSource();
}

// Feeds the filter chain with the extractor's unfiltered tokens. As in Reset, going through the
// extractor's NextToken would lead back into the same filters.
TqvTokenPtr TqvTokenExtractorSourceRedirectorCursorEngine::NextToken()
{
  return fExtractor->NextSourceToken();
}

TqvBaseTokenExtractorCursorEngine::TqvBaseTokenExtractorCursorEngine(TqvFulltextIndexCursorEngine* aParent,
                                                                     TqvBaseTokenExtractorTableEngine* aTableEngine)
    : TqvBaseTokenSourceCursorEngine(aParent), fTableEngine(aTableEngine)
{
  // Without a filter hub both members stay empty, and Reset and NextToken work directly on the
  // source methods.
  if (TqvTokenFilterHubTableEngine* filters = aTableEngine->GetTokenFilterHub()) {
    // The redirector receives an extractor whose derived constructor has not run yet. Nothing may
    // pull or reset tokens through it until construction is complete, since the overridden
    // ResetSource and NextSourceToken are not in place before then.
    fRedirector = std::make_unique<TqvTokenExtractorSourceRedirectorCursorEngine>(aParent, this);
    fFilters = TqvBaseTokenFilterCursorEngine::CreateHub(aParent, fRedirector.get(), filters);
  }
}

TqvBaseTokenExtractorCursorEngine::~TqvBaseTokenExtractorCursorEngine()
{
  // The filter chain holds a plain pointer to the redirector, so it has to go first.
  fFilters.reset();
  fRedirector.reset();
}

platform::TStringList** TqvBaseTokenExtractorCursorEngine::GetRegistry()
{
  return &gExtractorCursorEngines;
}

std::unique_ptr<TqvBaseTokenExtractorCursorEngine> TqvBaseTokenExtractorCursorEngine::CreateForTableEngine(
    TqvBaseRegisterableEngine* aHub, TqvFulltextIndexCursorEngine* aParent, TqvBaseTokenExtractorTableEngine* aTableEngine)
{
  // An extractor is the start of a chain and has no token source of its own, hence the two null
  // sources.
  auto engine = CreateItem<TqvBaseTokenExtractorCursorEngine, EqvBaseTokenExtractorCursorEngineException>(
      ClassInfo, u"TokenExtractor", aParent, aTableEngine, nullptr, nullptr);
  // The owning hub is set only after construction, so a constructor cannot rely on it.
  engine->SetOwningHub(aHub);
  return engine;
}

// With filters the reset enters at the end of the chain and travels back through the redirector to
// ResetSource, so the filters drop leftover state as well as the source.
void TqvBaseTokenExtractorCursorEngine::Reset()
{
  if (fFilters)
    fFilters->Reset();
  else
    ResetSource();
}

// Public end of the extractor: filtered tokens if there are filters, otherwise the raw ones.
// Derived classes supply NextSourceToken and get the filtering from here.
TqvTokenPtr TqvBaseTokenExtractorCursorEngine::NextToken()
{
  return fFilters ? fFilters->NextToken() : NextSourceToken();
}

void TqvBaseTokenExtractorCursorEngine::SetRecord(const uint8_t*, bool, TqvRefNr) {}

void TqvBaseTokenExtractorCursorEngine::ResetSource() {}

TqvTokenPtr TqvBaseTokenExtractorCursorEngine::NextSourceToken()
{
  return nullptr;
}

TqvTokenExtractorHubCursorEngine::TqvTokenExtractorHubCursorEngine(TqvFulltextIndexCursorEngine* aParent,
                                                                   TqvTokenExtractorHubTableEngine* aTableEngine)
    : TqvBaseTokenExtractorCursorEngine(aParent, aTableEngine), fHubTableEngine(aTableEngine)
{
  CreateExtractors();
}

TqvTokenExtractorHubCursorEngine::~TqvTokenExtractorHubCursorEngine()
{
  // Destroys the extractors in reverse order of creation instead of leaving the order to the
  // container.
  while (!fExtractors.empty())
    fExtractors.pop_back();
}

TqvBaseRegisterableEngine* TqvTokenExtractorHubCursorEngine::Create(TqvFulltextIndexCursorEngine* aParent,
                                                                    TqvBaseRegisterableEngine* aTableEngine,
                                                                    TqvBaseTokenSourceCursorEngine*,
                                                                    TqvBaseTokenSourceCursorEngine*)
{
  return new TqvTokenExtractorHubCursorEngine(aParent, EngineAs<TqvTokenExtractorHubTableEngine>(aTableEngine));
}

void TqvTokenExtractorHubCursorEngine::CreateExtractors()
{
  // Each extractor stamps its position on its tokens, so they pass the hub
  // unchanged.
  for (int32_t i = 0; i < fHubTableEngine->GetExtractorCount(); ++i) {
    // The hub's table engine sets the order, and the index there is also the position, so the
    // third extractor's tokens carry field number 2.
    fExtractors.push_back(CreateForTableEngine(this, GetParent(), fHubTableEngine->GetExtractor(i)));
    fExtractors.back()->SetPosition(uint16_t(i));
  }
}

// Gives the same position to the hub and all its extractors, replacing the indexes set by
// CreateExtractors. After a call with 2, extractors that were numbered 0, 1 and 2 all stamp 2, so
// their tokens count as one field.
void TqvTokenExtractorHubCursorEngine::SetPosition(uint16_t aPosition) noexcept
{
  TqvBaseTokenExtractorCursorEngine::SetPosition(aPosition);
  for (auto& extractor : fExtractors)
    extractor->SetPosition(aPosition);
}

// Only passes the record on; the streams restart with Reset, which has to follow before tokens of
// the new record are read.
void TqvTokenExtractorHubCursorEngine::SetRecord(const uint8_t* aRecord, bool aOldState, TqvRefNr aRefNr)
{
  for (auto& extractor : fExtractors)
    extractor->SetRecord(aRecord, aOldState, aRefNr);
}

void TqvTokenExtractorHubCursorEngine::ResetSource()
{
  // Resets every extractor with Reset, not ResetSource, so that filters belonging to a single
  // extractor are cleared too.
  for (auto& extractor : fExtractors)
    extractor->Reset();
  fCurrent = 0;
}

// Plays the extractors in turn. An extractor that returns null is finished and fCurrent moves past
// it, so an empty or null field leaves no gap. After the last one the result stays null until
// ResetSource sets fCurrent back to 0.
TqvTokenPtr TqvTokenExtractorHubCursorEngine::NextSourceToken()
{
  while (fCurrent < int32_t(fExtractors.size())) {
    // Uses NextToken, so the token has already passed the extractor's own filters; filters of the
    // hub itself come afterwards.
    TqvTokenPtr token = fExtractors[size_t(fCurrent)]->NextToken();
    if (!token) {
      ++fCurrent;
      continue;
    }
    return token;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// TqvFieldTokenExtractorCursorEngine

TqvFieldTokenExtractorCursorEngine::TqvFieldTokenExtractorCursorEngine(TqvFulltextIndexCursorEngine* aParent,
                                                                       TqvFieldTokenExtractorTableEngine* aTableEngine)
    : TqvBaseTokenExtractorCursorEngine(aParent, aTableEngine), fFieldTableEngine(aTableEngine)
{
  TqvFieldTokenExtractorDescriptor* descriptor = aTableEngine->GetFieldDescriptor();
  fFields = descriptor->FindRelated<TqvFieldsDescriptor>();
  fField = descriptor->GetFieldDescriptor();
  fTableField = descriptor->GetFieldNumber();
  // Without the record layout or the field no reader is chosen, and the extractor then yields no
  // tokens.
  if (!fFields || !fField)
    return;
  // The code page matters only to the readers of single-byte storage; the wide readers load 16-bit
  // units directly.
  fCodePage = fField->GetStorageCodePage();
  // Upper limit for the string readers: bytes for the short and null-terminated strings, 16-bit
  // units for the wide string.
  fUnits = fField->GetUnits();
  // Chooses the reader once per cursor engine, so no type test is needed for each record. A field
  // of any other type gets no reader and yields no tokens. A new text type needs a case here and a
  // reader that returns false when there is no text.
  switch (fField->GetFieldType()) {
    case qvtBlobMemo:
      fReader = &TqvFieldTokenExtractorCursorEngine::ReadBlobMemo;
      break;
    case qvtShortString:
      fReader = &TqvFieldTokenExtractorCursorEngine::ReadShortString;
      break;
    case qvtNullString:
      fReader = &TqvFieldTokenExtractorCursorEngine::ReadNullString;
      break;
    case qvtWideString:
      fReader = &TqvFieldTokenExtractorCursorEngine::ReadWideString;
      break;
    case qvtBlobWideMemo:
      fReader = &TqvFieldTokenExtractorCursorEngine::ReadBlobWideMemo;
      break;
    default:
      break;
  }
}

TqvBaseRegisterableEngine* TqvFieldTokenExtractorCursorEngine::Create(TqvFulltextIndexCursorEngine* aParent,
                                                                      TqvBaseRegisterableEngine* aTableEngine,
                                                                      TqvBaseTokenSourceCursorEngine*,
                                                                      TqvBaseTokenSourceCursorEngine*)
{
  return new TqvFieldTokenExtractorCursorEngine(aParent, EngineAs<TqvFieldTokenExtractorTableEngine>(aTableEngine));
}

// Keeps the pointer and does not copy the record, so the buffer must stay valid until the last
// token has been read. Reset must follow, because fUsed still tells that the previous record was
// consumed. aOldState matters only for BLOB fields read through the cursor.
void TqvFieldTokenExtractorCursorEngine::SetRecord(const uint8_t* aRecord, bool aOldState, TqvRefNr)
{
  fRecord = aRecord;
  fOldState = aOldState;
}

void TqvFieldTokenExtractorCursorEngine::ResetSource()
{
  fUsed = false;
}

// Yields at most one token for each reset: the whole field text, at distance 0 and with this
// extractor's position as its field. Splitting it into words is left to the filters.
TqvTokenPtr TqvFieldTokenExtractorCursorEngine::NextSourceToken()
{
  // The reader test also protects fFields below, since the constructor chooses a reader only when
  // it has found the fields descriptor.
  if (fUsed || !fReader || !fRecord)
    return nullptr;
  // Set before the field is read, so a null or empty field also counts as consumed and is not read
  // again by the next call.
  fUsed = true;
  if (fFields->IsRecordFieldNull(fTableField, fRecord))
    return nullptr;
  TqvWideString text;
  // The check for empty text is needed besides the reader's result: a wide memo of a single byte
  // is read successfully but holds no complete character.
  if (!(this->*fReader)(text) || text.empty())
    return nullptr;
  return TqvToken::Create(std::move(text), 0, GetPosition());
}

// Converts stored bytes to wide text and raises the last operating system error, labelled with
// aAction, if the conversion fails.
void TqvFieldTokenExtractorCursorEngine::Widen(std::string_view aBytes, const char16_t* aAction, TqvWideString& aText)
{
  // Code page 0 means no conversion here: each byte becomes the character of the same number. The
  // cast through uint8_t prevents sign extension; byte 0xE9 has to give 0x00E9, not 0xFFE9.
  if (fCodePage == 0) {
    aText.resize(aBytes.size());
    for (size_t i = 0; i < aBytes.size(); ++i)
      aText[i] = char16_t(uint8_t(aBytes[i]));
    return;
  }
  if (!platform::MultiByteToWide(fCodePage, aBytes, aText))
    qvRaiseLastOSError(aAction);
}

bool TqvFieldTokenExtractorCursorEngine::ReadShortString(TqvWideString& aText)
{
  const uint8_t* data = fFields->GetRecordFieldPtr(fTableField, fRecord);
  // The first byte holds the length and the text follows it. The length is capped by the field's
  // size, so a stored 12 in a field of 10 units reads 10 bytes and stays inside the field. A
  // negative size counts as 0.
  const size_t length = std::min<size_t>(data[0], size_t(std::max(fUnits, 0)));
  // A text that begins with a zero byte counts as empty, whatever its length byte says.
  if (length == 0 || data[1] == 0)
    return false;
  Widen(std::string_view(reinterpret_cast<const char*>(data + 1), length),
        u"TqvFieldTokenExtractorCursorEngine.fteceShortStringConvert/MultiByteToWideChar", aText);
  return true;
}

bool TqvFieldTokenExtractorCursorEngine::ReadNullString(TqvWideString& aText)
{
  const char* data = reinterpret_cast<const char*>(fFields->GetRecordFieldPtr(fTableField, fRecord));
  const size_t limit = size_t(std::max(fUnits, 0));
  // A text that fills the field has no terminator, so the search stops at the field's size and a
  // miss means that the full size is used.
  const void* end = std::memchr(data, 0, limit);
  const size_t length = end ? size_t(static_cast<const char*>(end) - data) : limit;
  if (length == 0)
    return false;
  Widen(std::string_view(data, length),
        u"TqvFieldTokenExtractorCursorEngine.fteceNullStringConvert/MultiByteToWideChar", aText);
  return true;
}

bool TqvFieldTokenExtractorCursorEngine::ReadWideString(TqvWideString& aText)
{
  const uint8_t* data = fFields->GetRecordFieldPtr(fTableField, fRecord);
  const size_t limit = size_t(std::max(fUnits, 0));
  size_t length = 0;
  // As in ReadNullString, the text ends at the first zero unit or at the field's size, but the
  // step is two bytes for each unit.
  while (length < limit && qvLoadUInt16(data + 2 * length) != 0)
    ++length;
  if (length == 0)
    return false;
  aText.resize(length);
  for (size_t i = 0; i < length; ++i)
    aText[i] = char16_t(qvLoadUInt16(data + 2 * i));
  return true;
}

// Fetches the whole BLOB of the field into aBytes. It returns false for a missing or empty BLOB
// and also for an error code from either call, so in those cases the field yields no token and no
// exception is raised here.
bool TqvFieldTokenExtractorCursorEngine::ReadBlob(std::string& aBytes)
{
  TqvFulltextCursorEngine* engine = GetParent()->GetParent();
  TqvServerTableCursor* cursor = engine->GetCursor();
  TqvBaseBlobEngine* blobs = engine->GetBlobEngine();
  // The record holds only the number of the BLOB, and 0 stands for none. The cursor is preferred
  // when there is one; the BLOB engine is the other way to read it, and one of the two is
  // required.
  const TqvBlobNr blobNr = TqvBlobNr(qvLoadInt64(fFields->GetRecordFieldPtr(fTableField, fRecord)));
  if (blobNr == 0 || (!cursor && !blobs))
    return false;
  // The BLOB read is an inner operation of the record operation: a time-out
  // it starts keeps the record operation's deadline.
  TqvTimeoutNesting nesting;
  // Through the cursor the old image's BLOB is read as stored before the
  // change; the BLOB engine reads it as the running transaction sees it.
  uint32_t length = 0;
  const TqvErrorCode lengthCode = cursor ? cursor->DoBlobGetLength(fTableField, length, fOldState, blobNr)
                                         : blobs->GetBlobLength(engine->GetTransaction(), length, {}, blobNr);
  if (lengthCode != 0 || length == 0)
    return false;
  // The stream writes straight into the string's buffer, so the buffer gets its full size first
  // and must not be resized while the stream is in use.
  aBytes.resize(length);
  TqvStaticMemoryStream stream(aBytes.data(), int32_t(length));
  const TqvErrorCode readCode =
      cursor ? cursor->DoBlobRead(fTableField, 0, fOldState, &stream, length, blobNr)
             : blobs->ReadBlob(engine->GetTransaction(), 0, blobNr, length, {}, &stream);
  if (readCode != 0)
    return false;
  // Keeps only what the read delivered. If 100 bytes were announced and the stream stands at 80,
  // the last 20 would otherwise be indexed as zero characters.
  aBytes.resize(size_t(stream.Position()));
  return !aBytes.empty();
}

bool TqvFieldTokenExtractorCursorEngine::ReadBlobMemo(TqvWideString& aText)
{
  std::string bytes;
  if (!ReadBlob(bytes))
    return false;
  Widen(bytes, u"TqvFieldTokenExtractorCursorEngine.fteceBlobMemoConvert/MultiByteToWideChar", aText);
  return true;
}

bool TqvFieldTokenExtractorCursorEngine::ReadBlobWideMemo(TqvWideString& aText)
{
  std::string bytes;
  if (!ReadBlob(bytes))
    return false;
  // An odd last byte is dropped: 7 bytes give 3 characters.
  const size_t length = bytes.size() / 2;
  aText.resize(length);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t i = 0; i < length; ++i)
    aText[i] = char16_t(qvLoadUInt16(data + 2 * i));
  return true;
}

// ---------------------------------------------------------------------------
// Filters

platform::TStringList** TqvBaseTokenFilterCursorEngine::GetRegistry()
{
  return &gFilterCursorEngines;
}

std::unique_ptr<TqvBaseTokenFilterCursorEngine> TqvBaseTokenFilterCursorEngine::CreateForTableEngine(
    TqvBaseRegisterableEngine* aHub, TqvFulltextIndexCursorEngine* aParent, TqvBaseTokenSourceCursorEngine* aSource,
    TqvBaseTokenFilterTableEngine* aTableEngine)
{
  auto engine = CreateItem<TqvBaseTokenFilterCursorEngine, EqvBaseTokenFilterCursorEngineException>(
      ClassInfo, u"TokenFilter", aParent, aTableEngine, aSource, nullptr);
  engine->SetOwningHub(aHub);
  return engine;
}

// Creates the hub as the concrete class because the extractor owns it as such. No owning hub is
// set, since this hub is the outermost of its chain.
std::unique_ptr<TqvTokenFilterHubCursorEngine> TqvBaseTokenFilterCursorEngine::CreateHub(
    TqvFulltextIndexCursorEngine* aParent, TqvBaseTokenSourceCursorEngine* aSource,
    TqvTokenFilterHubTableEngine* aTableEngine)
{
  return CreateItem<TqvTokenFilterHubCursorEngine, EqvBaseTokenFilterCursorEngineException>(
      ClassInfo, u"TokenFilter", aParent, aTableEngine, aSource, nullptr);
}

// Passes the reset upstream. An override has to call this as well, or the filters and the source
// before it would go on from their old place.
void TqvBaseTokenFilterCursorEngine::Reset()
{
  if (fSource)
    fSource->Reset();
}

// fTail starts at the source, so a hub without filters simply passes the source's tokens through.
TqvTokenFilterHubCursorEngine::TqvTokenFilterHubCursorEngine(TqvFulltextIndexCursorEngine* aParent,
                                                             TqvBaseTokenSourceCursorEngine* aSource,
                                                             TqvTokenFilterHubTableEngine* aTableEngine)
    : TqvBaseTokenFilterCursorEngine(aParent, aSource, aTableEngine), fHubTableEngine(aTableEngine), fTail(aSource)
{
  CreateFilters();
}

TqvTokenFilterHubCursorEngine::~TqvTokenFilterHubCursorEngine()
{
  // Each filter points to the one before it, so the last must be destroyed first.
  while (!fFilters.empty())
    fFilters.pop_back();
}

TqvBaseRegisterableEngine* TqvTokenFilterHubCursorEngine::Create(TqvFulltextIndexCursorEngine* aParent,
                                                                 TqvBaseRegisterableEngine* aTableEngine,
                                                                 TqvBaseTokenSourceCursorEngine* aSource,
                                                                 TqvBaseTokenSourceCursorEngine*)
{
  return new TqvTokenFilterHubCursorEngine(aParent, aSource, EngineAs<TqvTokenFilterHubTableEngine>(aTableEngine));
}

void TqvTokenFilterHubCursorEngine::CreateFilters()
{
  // Links the filters in table order. With filters A, B and C, A reads from the hub's source, B
  // from A and C from B; fTail ends at C, where Reset and NextToken enter the chain.
  for (int32_t i = 0; i < fHubTableEngine->GetFilterCount(); ++i) {
    fFilters.push_back(CreateForTableEngine(this, GetParent(), fTail, fHubTableEngine->GetFilter(i)));
    fTail = fFilters.back().get();
  }
}

void TqvTokenFilterHubCursorEngine::Reset()
{
  if (fTail)
    fTail->Reset();
}

// Asking the last filter is enough: it pulls what it needs through the filters before it.
TqvTokenPtr TqvTokenFilterHubCursorEngine::NextToken()
{
  return fTail ? fTail->NextToken() : nullptr;
}

TqvBaseSeparatorTokenFilterCursorEngine::TqvBaseSeparatorTokenFilterCursorEngine(
    TqvFulltextIndexCursorEngine* aParent, TqvBaseTokenSourceCursorEngine* aSource,
    TqvBaseTokenFilterTableEngine* aTableEngine)
    : TqvBaseTokenFilterCursorEngine(aParent, aSource, aTableEngine),
      fSeparatorDistance(1)
{
  auto* descriptor = platform::As<TqvBaseSeparatorTokenFilterDescriptor>(aTableEngine->GetDescriptor());
  platform::Assert(descriptor != nullptr);
  fSeparatorDistance = descriptor->GetSeparatorDistance();
}

// Drops a token that is only partly split, so its remaining pieces cannot appear among the tokens
// of the next record. The call to the base then resets the source.
void TqvBaseSeparatorTokenFilterCursorEngine::Reset()
{
  fInput = nullptr;
  fPosition = 0;
  fNextDistance = 0;
  TqvBaseTokenFilterCursorEngine::Reset();
}

// Cuts one input token over several calls; fInput is the token in work and fPosition the place
// reached. Take a space as separator, a separator distance of 5 and the input "ab cd" at distance
// 0. The first call returns "ab" at distance 0 and leaves fPosition at 2 and fNextDistance at 1.
// The second skips the space, raises the distance to max(1, 5) = 5 and returns "cd" at distance 5.
TqvTokenPtr TqvBaseSeparatorTokenFilterCursorEngine::NextToken()
{
  for (;;) {
    if (!fInput) {
      fInput = GetSource() ? GetSource()->NextToken() : nullptr;
      fPosition = 0;
      if (!fInput)
        return nullptr;
      // The first piece inherits the distance of the input token, so distances set by an earlier
      // filter are kept.
      fNextDistance = fInput->GetDistance();
    }
    const TqvWideString& text = fInput->Text();
    const int32_t length = int32_t(text.size());
    const int32_t skipFrom = fPosition;
    while (fPosition < length && IsSeparator(text[size_t(fPosition)]))
      ++fPosition;
    // A run of separators counts once, however long it is. The larger value wins: with a separator
    // distance of 1, leading separators raise an input distance of 0 to 1 but leave a 3 as it is.
    if (fPosition > skipFrom)
      fNextDistance = std::max(fNextDistance, fSeparatorDistance);
    const int32_t start = fPosition;
    while (fPosition < length && !IsSeparator(text[size_t(fPosition)]))
      ++fPosition;
    // start is 0 only if no separator was skipped, so this token contains none and is passed on
    // without a copy. An empty text also takes this path.
    if (start == 0 && fPosition == length) {
      TqvTokenPtr whole = std::move(fInput);
      fInput = nullptr;
      return whole;
    }
    TqvTokenPtr result;
    // No piece is left when the text ends in separators or consists only of them; the loop then
    // goes on with the next input token rather than returning an empty one.
    if (fPosition > start)
      result = TqvToken::Create(text.substr(size_t(start), size_t(fPosition - start)), fNextDistance,
                                fInput->GetField());
    // text refers into fInput, so the input may be released only after the piece has been copied.
    // If text remains, fPosition stands on a separator and the next piece starts from distance 1,
    // which holds even for a separator distance of 0.
    if (fPosition == length)
      fInput = nullptr;
    else
      fNextDistance = 1;
    if (result)
      return result;
  }
}

TqvWideCharSeparatorTokenFilterCursorEngine::TqvWideCharSeparatorTokenFilterCursorEngine(
    TqvFulltextIndexCursorEngine* aParent, TqvBaseTokenSourceCursorEngine* aSource,
    TqvBaseTokenFilterTableEngine* aTableEngine)
    : TqvBaseSeparatorTokenFilterCursorEngine(aParent, aSource, aTableEngine), fSeparatorChar(u' ')
{
  auto* descriptor = platform::As<TqvWideCharSeparatorTokenFilterDescriptor>(aTableEngine->GetDescriptor());
  platform::Assert(descriptor != nullptr);
  // The descriptor's character replaces the space, which is only the member's starting value.
  fSeparatorChar = descriptor->GetSeparatorChar();
}

TqvBaseRegisterableEngine* TqvWideCharSeparatorTokenFilterCursorEngine::Create(
    TqvFulltextIndexCursorEngine* aParent, TqvBaseRegisterableEngine* aTableEngine,
    TqvBaseTokenSourceCursorEngine* aSource, TqvBaseTokenSourceCursorEngine*)
{
  return new TqvWideCharSeparatorTokenFilterCursorEngine(aParent, aSource,
                                                         EngineAs<TqvBaseTokenFilterTableEngine>(aTableEngine));
}

TqvCategorySeparatorTokenFilterCursorEngine::TqvCategorySeparatorTokenFilterCursorEngine(
    TqvFulltextIndexCursorEngine* aParent, TqvBaseTokenSourceCursorEngine* aSource,
    TqvBaseTokenFilterTableEngine* aTableEngine)
    : TqvBaseSeparatorTokenFilterCursorEngine(aParent, aSource, aTableEngine),
      fCategories(qvDefaultSeparatorCategories)
{
  auto* descriptor = platform::As<TqvCategorySeparatorTokenFilterDescriptor>(aTableEngine->GetDescriptor());
  platform::Assert(descriptor != nullptr);
  // As with the separator character, the descriptor decides and the default categories are only a
  // starting value.
  fCategories = descriptor->GetSeparatorCategories();
}

TqvBaseRegisterableEngine* TqvCategorySeparatorTokenFilterCursorEngine::Create(
    TqvFulltextIndexCursorEngine* aParent, TqvBaseRegisterableEngine* aTableEngine,
    TqvBaseTokenSourceCursorEngine* aSource, TqvBaseTokenSourceCursorEngine*)
{
  return new TqvCategorySeparatorTokenFilterCursorEngine(aParent, aSource,
                                                         EngineAs<TqvBaseTokenFilterTableEngine>(aTableEngine));
}

// Replaces the text of each token one for one, keeping distance and field. Without a transformer
// the token passes unchanged. A text that becomes empty is still returned as a token, so the
// number of tokens stays the same.
TqvTokenPtr TqvTransformerTokenFilterCursorEngine::NextToken()
{
  TqvTokenPtr token = GetSource() ? GetSource()->NextToken() : nullptr;
  if (!token || !fTransformer)
    return token;
  TqvWideString text;
  fTransformer->Transform(token->Text(), text);
  return TqvToken::Create(std::move(text), token->GetDistance(), token->GetField());
}

namespace {

// Returns 0 if the descriptor is not a localized item or has no locale; the mapping transformer is
// then created with locale 0.
uint32_t FilterLocale(TqvBaseTokenFilterTableEngine* aTableEngine)
{
  auto* item = platform::As<TqvLocalizedDictionaryItem>(aTableEngine->GetDescriptor());
  TqvLocaleDescriptor* locale = item ? item->GetLocaleDescriptor() : nullptr;
  return locale ? locale->GetLocale() : 0;
}

// Serves the lowercase, uppercase and custom filters alike: the difference between them lies in
// the map flags that the descriptor returns, not in the code here.
TqvWideStringTransformerPtr LocaleMapping(TqvBaseRegisterableEngine* aTableEngine)
{
  auto* table = EngineAs<TqvBaseTokenFilterTableEngine>(aTableEngine);
  auto* descriptor = platform::As<TqvBaseLocaleMappingTokenFilterDescriptor>(table->GetDescriptor());
  platform::Assert(descriptor != nullptr);
  return TqvWideStringTransformerPtr(
      platform::Create<TqvWideStringLocaleMappingTransformer>(FilterLocale(table), descriptor->GetMapFlags()));
}

// Counterpart of LocaleMapping for the three folding filters; folding takes flags only and no
// locale.
TqvWideStringTransformerPtr FoldString(TqvBaseRegisterableEngine* aTableEngine)
{
  auto* table = EngineAs<TqvBaseTokenFilterTableEngine>(aTableEngine);
  auto* descriptor = platform::As<TqvBaseFoldStringTokenFilterDescriptor>(table->GetDescriptor());
  platform::Assert(descriptor != nullptr);
  return TqvWideStringTransformerPtr(platform::Create<TqvWideStringFoldStringTransformer>(descriptor->GetFoldFlags()));
}

}  // namespace

// Defines the factory of a transformer filter. Make builds the transformer from the table engine's
// descriptor, and the new filter receives it in its constructor, so NextToken needs no code for
// each class.
#define QV_FT_TRANSFORMER_CREATE(Name, Make)                                                                   \
  TqvBaseRegisterableEngine* Name::Create(TqvFulltextIndexCursorEngine* aParent,                               \
                                          TqvBaseRegisterableEngine* aTableEngine,                             \
                                          TqvBaseTokenSourceCursorEngine* aSource, TqvBaseTokenSourceCursorEngine*) \
  {                                                                                                            \
    return new Name(aParent, aSource, EngineAs<TqvBaseTokenFilterTableEngine>(aTableEngine), Make(aTableEngine)); \
  }
// The second argument must fit the class's descriptor: LocaleMapping and FoldString each assert
// their own descriptor base class, so a wrong pairing fails when the filter is created.
QV_FT_TRANSFORMER_CREATE(TqvLowercaseLocaleMappingTokenFilterCursorEngine, LocaleMapping)
QV_FT_TRANSFORMER_CREATE(TqvUppercaseLocaleMappingTokenFilterCursorEngine, LocaleMapping)
QV_FT_TRANSFORMER_CREATE(TqvCustomLocaleMappingTokenFilterCursorEngine, LocaleMapping)
QV_FT_TRANSFORMER_CREATE(TqvPreComposeFoldStringTokenFilterCursorEngine, FoldString)
QV_FT_TRANSFORMER_CREATE(TqvDecomposeFoldStringTokenFilterCursorEngine, FoldString)
QV_FT_TRANSFORMER_CREATE(TqvCustomFoldStringTokenFilterCursorEngine, FoldString)
#undef QV_FT_TRANSFORMER_CREATE

}  // namespace quill
