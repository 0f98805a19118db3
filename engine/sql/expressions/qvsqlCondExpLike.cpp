/*
 * Evaluates LIKE and NOT LIKE, with optional ESCAPE and case folding, and offers suitable constant
 * patterns as key conditions. The pattern is compiled into a fixed head, a fixed tail and the
 * segments between them, each with a mask if it holds underscores; matching tests both ends first
 * and then searches the segments from left to right. Prepare settles types, value locale and
 * trimming, then Evaluate compiles on demand and keeps the compiled pattern only while pattern and
 * escape are constant. The setters, Assign, Rewrite and loading end in Reset, which drops compiled
 * pattern, key literal and cached answer together.
 */
#include "engine/sql/expressions/qvsqlCondExpLike.h"

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/server/fulltext/qvllWideStringList.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Locales.h"

namespace quill {

using platform::Variant;

QV_IMPLEMENT_CLASS(TqvSqlLikePattern, platform::TObject)
QV_IMPLEMENT_SQL_NODE(TqvSqlCPLike, TqvSqlCP)

namespace {

// The locale id whose upper-case mapping applies: the locale's, else the
// system default (2048).
uint32_t MappingLocale(const TqvLocaleDescriptor* aLocale)
{
  uint32_t id = aLocale ? aLocale->GetLocale() : 0;
  return id ? id : 2048;
}

// The mask of a fixed part: kept only when the part holds an underscore.
std::u16string MaskOf(std::u16string_view aMask)
{
  // An empty mask means that the part has no wildcard, which lets MatchPart and MatchBuffer use
  // the plain comparison or search.
  return aMask.find(u'_') == std::u16string_view::npos ? std::u16string() : std::u16string(aMask);
}

// aText upper-cased by aMapping into aResult. Code units below 128 map to
// their ASCII capitals under every locale's simple case mapping, so a text
// made only of them is mapped here without the transformer.
void MapUpper(std::u16string_view aText, TqvWideStringLocaleMappingTransformer& aMapping, std::u16string& aResult)
{
  const size_t length = aText.size();
  aResult.resize(length);
  const char16_t* source = aText.data();
  char16_t* target = aResult.data();
  for (size_t i = 0; i < length; ++i) {
    char16_t c = source[i];
    // One unit from 128 up sends the whole text, from its start, through the transformer, and what
    // the loop has written so far is replaced. So "abé" is mapped as a whole, not only its last
    // character.
    if (c >= 0x80) {
      TqvWideString mapped;
      aMapping.Transform(TqvWideString(aText), mapped);
      // The simple case mapping keeps the length; a mapping that does not
      // would shift the masks, so the text then stays as it is.
      if (mapped.size() == length)
        aResult = std::move(mapped);
      else
        aResult.assign(aText);
      return;
    }
    // The unsigned difference folds both range checks into one: 'a' gives 0 and 'z' 25, while 'A'
    // gives -32, which wraps to a huge number and is left alone. Letters in range drop by 32, so
    // 'a' (97) becomes 'A' (65).
    target[i] = static_cast<char16_t>(static_cast<unsigned>(c - u'a') < 26u ? c - (u'a' - u'A') : c);
  }
}

bool MatchPart(const std::u16string& aPart, const std::u16string& aMask, const char16_t* aText, int32_t aPosition,
               int32_t aLength)
{
  int32_t size = static_cast<int32_t>(aPart.size());
  if (aMask.empty())
    return SqlMatchAt(aPart.data(), aText, aPosition, size, aLength);
  return SqlMatchMaskedAt(aPart.data(), aMask.data(), size, aPosition, aLength, aText);
}

// A constant scratch context for questions asked without one.
TqvSqlContext& Contextless(TqvSqlContext* aContext, std::unique_ptr<TqvSqlContext>& aOwn)
{
  if (aContext)
    return *aContext;
  aOwn = std::make_unique<TqvSqlContext>(nullptr, SqlNow());
  return *aOwn;
}

bool IsCharacterType(TqvFieldType aType)
{
  return aType == qvtChar || aType == qvtWideChar || aType == qvtShortString || aType == qvtNullString ||
         aType == qvtWideString;
}

bool IsLikeBlobType(TqvFieldType aType)
{
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobGraphic || aType == qvtBlobWideMemo;
}

// The text doubled where it holds a quote: a string literal's text as
// written that stands for aText.
std::u16string QuoteDoubled(std::u16string_view aText)
{
  std::u16string text;
  for (char16_t c : aText) {
    text += c;
    if (c == u'\'')
      text += c;
  }
  return text;
}

}  // namespace

// ===== TqvSqlLikePattern =====

TqvSqlLikePattern::TqvSqlLikePattern(std::u16string_view aPattern, bool aIgnoreCase, std::u16string_view aEscape,
                                     const TqvLocaleDescriptor* aLocale)
{
  fMatchAll = aPattern == u"%";
  // P: the characters to match; M: the same positions with "%" and "_"
  // only where they are wildcards (an escaped character's place is blank).
  std::u16string p;
  std::u16string m;
  p.reserve(aPattern.size());
  m.reserve(aPattern.size());
  const bool hasEscape = !aEscape.empty();
  const char16_t escape = hasEscape ? aEscape[0] : u'\0';
  // Escapes are resolved in this pass, before any case mapping, so the escape character is
  // compared as written. With escape "!", the pattern 5!%% gives p = "5%%" and m = "5 %": the
  // first percent sign is text, the second a wildcard. Both strings grow by one unit per step, and
  // the code below cuts them at the same positions.
  for (size_t i = 0; i < aPattern.size(); ++i) {
    char16_t c = aPattern[i];
    if (hasEscape && c == escape) {
      // An escape at the very end has nothing to protect and stands for itself.
      if (i + 1 < aPattern.size())
        c = aPattern[++i];
      p += c;
      m += u' ';
      continue;
    }
    p += c;
    m += c;
  }
  // Only p is mapped; m stays aligned with it because MapUpper never changes the length. Values
  // must then be upper-cased too, which fUpperCase tells Matches.
  if (aIgnoreCase) {
    TqvWideStringUpperCaseTransformer mapping(MappingLocale(aLocale));
    std::u16string upper;
    MapUpper(p, mapping, upper);
    p = std::move(upper);
    fUpperCase = true;
  }
  if (p.empty())
    return;

  // Head: the fixed text before the first "%".
  size_t first = m.find(u'%');
  if (first != 0) {
    // No "%" at all: the whole pattern is the head, and fExact makes the text length count as
    // well, so abc matches "abc" but not "abcd".
    if (first == std::u16string::npos) {
      fHead = p;
      fHeadMask = MaskOf(m);
      fHeadLength = static_cast<int32_t>(fHead.size());
      fExact = true;
      return;
    }
    fHead = p.substr(0, first);
    fHeadMask = MaskOf(std::u16string_view(m).substr(0, first));
    fHeadLength = static_cast<int32_t>(first);
    p.erase(0, first);
    m.erase(0, first);
  }
  // Tail: the fixed text after the last "%" (m starts with "%" now).
  if (!p.empty() && m.back() != u'%') {
    // The cuts are made just behind the last "%", so that it stays and closes the middle part. For
    // ab%cd%ef the head is ab, the tail is ef, and %cd% is left over.
    size_t last = m.rfind(u'%');
    fTail = p.substr(last + 1);
    fTailMask = MaskOf(std::u16string_view(m).substr(last + 1));
    fTailLength = static_cast<int32_t>(fTail.size());
    p.erase(last + 1);
    m.erase(last + 1);
  }
  // Middle: m is "%", segment, "%", ..., "%"; "%%" gives an empty segment.
  if (!m.empty() && m[0] == u'%') {
    p.erase(0, 1);
    m.erase(0, 1);
    while (!p.empty()) {
      size_t next = m.find(u'%');
      if (next == std::u16string::npos)
        next = m.size();
      fSegments.push_back({p.substr(0, next), MaskOf(std::u16string_view(m).substr(0, next))});
      p.erase(0, std::min(next + 1, p.size()));
      m.erase(0, std::min(next + 1, m.size()));
    }
  }
}

TqvSqlLikePattern::~TqvSqlLikePattern() = default;

bool TqvSqlLikePattern::MatchBuffer(const char16_t* aText, int32_t aLength) const
{
  // An empty text matches only an empty pattern or one made of nothing but "%". A head or tail
  // rules it out, even a single underscore, since that needs one character.
  if (aLength == 0) {
    if (!fHead.empty() || !fTail.empty())
      return false;
    for (const auto& segment : fSegments)
      if (!segment.Text.empty())
        return false;
    return true;
  }
  int32_t pos = 0;
  if (!fHead.empty()) {
    if (!MatchPart(fHead, fHeadMask, aText, 0, aLength))
      return false;
    pos = fHeadLength;
  }
  if (fExact)
    return fHeadLength == aLength;
  int32_t end = aLength;
  if (!fTail.empty()) {
    // The tail may not reach back into the head: ab%bc against "abc" has start 1 below pos 2 and
    // fails, while "abbc" has start 2 and matches.
    int32_t start = aLength - fTailLength;
    if (start < pos || !MatchPart(fTail, fTailMask, aText, start, aLength))
      return false;
    end = start;
  }
  // Without segments, a pattern with a head or tail has matched by now, as ab% does. With neither,
  // the pattern is empty and cannot match the non-empty text.
  if (fSegments.empty())
    return !fHead.empty() || !fTail.empty();
  // Each segment is searched from pos, where the one before it ended, up to end, where the tail
  // begins, and no earlier hit is revisited. %ab%bc% on "abbc" finds ab at 0, then bc at 2, and
  // matches; on "abc" only one unit is left after ab, so it fails.
  for (const auto& segment : fSegments) {
    int32_t size = static_cast<int32_t>(segment.Text.size());
    if (size > end - pos)
      return false;
    if (size == 0)
      continue;
    if (segment.Mask.empty()) {
      // The leftmost hit leaves the most room for later segments, so taking it loses no match.
      size_t found = std::u16string_view(aText, static_cast<size_t>(end)).find(segment.Text, static_cast<size_t>(pos));
      if (found == std::u16string_view::npos)
        return false;
      pos = static_cast<int32_t>(found) + size;
    } else {
      int32_t after = SqlFindMasked(segment.Text.data(), segment.Mask.data(), size, aText, end, pos);
      if (after < 0)
        return false;
      pos = after;
    }
  }
  return true;
}

bool TqvSqlLikePattern::MatchString(std::u16string_view aText) const
{
  if (fMatchAll)
    return true;
  return MatchBuffer(aText.data(), static_cast<int32_t>(aText.size()));
}

// Returns a reference to fScratch, so the text is valid only until the next call. The transformer
// is kept between calls and rebuilt only when the locale id changes.
const std::u16string& TqvSqlLikePattern::UpperCase(std::u16string_view aText, const TqvLocaleDescriptor* aLocale)
{
  uint32_t locale = MappingLocale(aLocale);
  if (!fValueMapping || fValueMappingLocale != locale) {
    fValueMapping = std::make_unique<TqvWideStringUpperCaseTransformer>(locale);
    fValueMappingLocale = locale;
  }
  MapUpper(aText, *fValueMapping, fScratch);
  return fScratch;
}

bool TqvSqlLikePattern::Matches(const Variant& aValue, const TqvLocaleDescriptor* aValueLocale)
{
  // The bare "%" accepts a value before its type is looked at, so even a byte array passes; other
  // patterns raise for one.
  if (fMatchAll)
    return true;
  if (aValue.Type() == platform::varByteArray)
    throw EqvInternalSQLException(u"Type mismatch");
  if (aValue.Type() == platform::varString) {
    const std::u16string& text = aValue.AsStringRef();
    return MatchString(fUpperCase ? UpperCase(text, aValueLocale) : text);
  }
  std::u16string text = aValue.AsString();
  return MatchString(fUpperCase ? UpperCase(text, aValueLocale) : text);
}

// ===== TqvSqlCPLike =====

TqvSqlCPLike::~TqvSqlCPLike() = default;

void TqvSqlCPLike::Reset()
{
  fCompiled.reset();
  fKeyLiteral.reset();
  SetPrepared(false);
  ResetConstant();
}

void TqvSqlCPLike::SetValue(TqvSqlSimpleExpression* aValue)
{
  fValue.reset(aValue);
  Reset();
}

void TqvSqlCPLike::SetPattern(TqvSqlSimpleExpression* aPattern)
{
  fPattern.reset(aPattern);
  Reset();
}

void TqvSqlCPLike::SetEscape(TqvSqlSimpleExpression* aEscape)
{
  fEscape.reset(aEscape);
  Reset();
}

void TqvSqlCPLike::SetNot(bool aValue)
{
  fNot = aValue;
  Reset();
}

void TqvSqlCPLike::SetIgnoreCase(bool aValue)
{
  fIgnoreCase = aValue;
  Reset();
}

// The rule depends on the value's type: for a character value the pattern is checked against that
// same type, for a blob against qvtNullString, and other types are refused. fValueLocale and fTrim
// are set here, so Evaluate needs this call before it uses them.
void TqvSqlCPLike::Prepare(TqvSqlContext& aContext)
{
  TqvFieldType type = fValue->GetDataType(&aContext);
  if (IsCharacterType(type))
    fPattern->CheckAssignment(&aContext, type);
  else if (IsLikeBlobType(type))
    fPattern->CheckAssignment(&aContext, qvtNullString);
  else
    RaiseStatementError(platform::Format(u"The LIKE operator cannot be applied to columns of type %s",
                                         {std::u16string(qvFieldTypeToDisplayName(type))}));
  fValueLocale = fValue->GetLocale(&aContext);
  fTrim = fValue->GetDecimals(&aContext) != 0;
  SetPrepared(true);
}

void TqvSqlCPLike::CheckConstant(TqvSqlContext& aContext)
{
  fChecked = true;
  fConstant = false;
  if (!fValue->IsConstant(aContext) || !fPattern->IsConstant(aContext) ||
      (fEscape && !fEscape->IsConstant(aContext)))
    return;
  fCachedValue = Variant();
  Evaluate(aContext, fCachedValue);
  fConstant = true;
}

void TqvSqlCPLike::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  if (!fChecked)
    CheckConstant(aContext);
  if (fConstant) {
    aValue = fCachedValue;
    return;
  }
  Evaluate(aContext, aValue);
}

void TqvSqlCPLike::Evaluate(TqvSqlContext& aContext, Variant& aValue)
{
  if (!IsPrepared())
    Prepare(aContext);
  fValue->GetValue(aContext, fRowValue);
  // NULL is settled before NOT is applied, so NULL NOT LIKE 'a%' gives NULL as well.
  if (fRowValue.IsNull()) {
    aValue = Variant::Null();
    return;
  }
  if (fTrim) {
    // An all-blank value is left as it is.
    if (fRowValue.Type() == platform::varString) {
      const std::u16string& text = fRowValue.AsStringRef();
      std::u16string_view trimmed = SqlTrimControls(text);
      // The trimmed view points into the string held by fRowValue, so it is copied into a new
      // string before fRowValue is overwritten.
      if (!trimmed.empty() && trimmed.size() != text.size())
        fRowValue = Variant(std::u16string(trimmed));
    } else {
      std::u16string text = fRowValue.AsString();
      std::u16string_view trimmed = SqlTrimControls(text);
      if (!trimmed.empty())
        fRowValue = Variant(std::u16string(trimmed));
    }
  }
  if (!fCompiled) {
    // A NULL pattern or escape makes the predicate NULL, as a NULL value
    // does.
    Variant pattern;
    fPattern->GetValue(aContext, pattern);
    if (pattern.IsNull()) {
      aValue = Variant::Null();
      return;
    }
    std::u16string escape;
    if (fEscape) {
      Variant escapeValue;
      fEscape->GetValue(aContext, escapeValue);
      if (escapeValue.IsNull()) {
        aValue = Variant::Null();
        return;
      }
      escape = escapeValue.AsString();
    }
    fCompiled =
        std::make_unique<TqvSqlLikePattern>(pattern.AsString(), fIgnoreCase, escape, fPattern->GetLocale(&aContext));
  }
  bool matches = fCompiled->Matches(fRowValue, fValueLocale);
  // A pattern or escape that can change from row to row, such as a column, must be compiled again
  // for the next value; constant ones stay compiled across rows.
  if (!fPattern->IsConstant(aContext) || (fEscape && !fEscape->IsConstant(aContext)))
    fCompiled.reset();
  aValue = Variant(matches != fNot);
}

bool TqvSqlCPLike::ConstantPatternText(TqvSqlContext* aContext, std::u16string& aText)
{
  std::unique_ptr<TqvSqlContext> own;
  TqvSqlContext& context = Contextless(aContext, own);
  if (!fPattern->IsConstant(context))
    return false;
  Variant value;
  fPattern->GetValue(context, value);
  if (value.IsNull())
    return false;
  aText = value.AsString();
  return true;
}

bool TqvSqlCPLike::GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aNullKey, bool& aDirect,
                                   TqvSqlNode*& aValue, TqvSqlRelOp& aOperator,
                                   IqvSqlFieldProxy*& aField, bool& aSameCase)
{
  bool allow = aDirect;
  bool direct = false;
  // With an ESCAPE, the positions of "%" and "_" in the raw text no longer tell wildcards from
  // plain characters, so no key is offered.
  if (fEscape || !fValue->IsColumnOfTable(aContext, aTable, false, allow, direct, aField))
    return false;
  std::u16string text;
  if (!ConstantPatternText(aContext, text))
    return false;
  aNullKey = false;
  if (text.find(u'_') != std::u16string::npos)
    return false;
  size_t percent = text.find(u'%');
  std::u16string key;
  // For LIKE, ab% gives the key ab with the starts-with operator, and abc gives abc with equality.
  // A leading "%", as in %ab, fixes no start and is refused, and so is an underscore anywhere, by
  // the test above.
  if (text.size() >= 2 && percent != std::u16string::npos && percent >= 1) {
    key = text.substr(0, percent);
    aOperator = fNot ? qvRelOpNotStartsWith : qvRelOpStartsWith;
  } else if (percent == std::u16string::npos) {
    key = text;
    aOperator = fNot ? qvRelOpNotEqual : qvRelOpEqual;
  } else {
    return false;
  }
  // Built on the first successful call and reused until Reset or ClearOperands drops it. The
  // predicate owns the tree, so the pointer in aValue must not be used after that.
  if (!fKeyLiteral) {
    auto* expression = platform::Create<TqvSqlSimpleExpression>(this);
    fKeyLiteral.reset(expression);
    TqvSqlTerm* term = expression->AddNewTerm();
    auto* factor = platform::Create<TqvSqlFacLit>(term);
    term->AddFactor(factor);
    auto* literal = platform::Create<TqvSQLStringLiteral>(factor);
    // The literal stands for the text exactly as it is.
    literal->SetText(QuoteDoubled(key));
    factor->SetOperand(literal);
  }
  aValue = fKeyLiteral.get();
  aDirect = direct && !fIgnoreCase;
  aSameCase = aDirect;
  return true;
}

bool TqvSqlCPLike::IsRestrictionOnTable(std::u16string_view aTable)
{
  std::u16string table, column;
  if (!fValue->GetColumnRef(table, column) || !platform::SameText(table, aTable))
    return false;
  if (fPattern->GetColumnRef(table, column))
    return false;
  return !fEscape || !fEscape->GetColumnRef(table, column);
}

bool TqvSqlCPLike::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  return fValue->CollectColumnsOfTable(aTable, aColumns);
}

void TqvSqlCPLike::ClearOperands()
{
  fValue.reset();
  fPattern.reset();
  fEscape.reset();
  fCompiled.reset();
  fKeyLiteral.reset();
}

bool TqvSqlCPLike::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return fValue->ReferencesTableRef(aContext, aTable) || fPattern->ReferencesTableRef(aContext, aTable);
}

bool TqvSqlCPLike::IsIndexable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable)
{
  if (IsRewriteBarrier())
    return false;
  bool direct = false;
  IqvSqlFieldProxy* field = nullptr;
  return fValue->IsColumnOfTable(aContext, aTable, false, false, direct, field);
}

bool TqvSqlCPLike::GetIndexableColumn(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, std::u16string& aColumn)
{
  if (!aTable || IsRewriteBarrier())
    return false;
  std::u16string table, column;
  if (!fValue->GetColumnRef(table, column))
    return false;
  // An unqualified column passes this test for any table, and FieldByName then decides whether
  // aTable has it. A qualified one may name the table by its alias or by its own name.
  if (!table.empty() && !platform::SameText(table, aTable->GetAlias()) &&
      !platform::SameText(table, aTable->GetTableName()))
    return false;
  if (!aTable->FieldByName(column))
    return false;
  aColumn = column;
  return true;
}

bool TqvSqlCPLike::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  return fValue->IsIndependent(aContext, aColumnsAllowed) && fPattern->IsIndependent(aContext, aColumnsAllowed) &&
         (!fEscape || fEscape->IsIndependent(aContext, aColumnsAllowed));
}

bool TqvSqlCPLike::ReferencesTable(std::u16string_view aTable)
{
  return fValue->ReferencesTable(aTable) || fPattern->ReferencesTable(aTable) ||
         (fEscape && fEscape->ReferencesTable(aTable));
}

bool TqvSqlCPLike::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fValue->ReferencesColumn(aTable, aColumn) || fPattern->ReferencesColumn(aTable, aColumn) ||
         (fEscape && fEscape->ReferencesColumn(aTable, aColumn));
}

bool TqvSqlCPLike::DependsOnContext(TqvSqlContext& aContext)
{
  return fValue->DependsOnContext(aContext) || fPattern->DependsOnContext(aContext) ||
         (fEscape && fEscape->DependsOnContext(aContext));
}

// False only for an independent, non-NULL pattern of two or more characters with a "%" somewhere
// behind its first character, no underscore and no ESCAPE: ab% qualifies, while abc, % and %ab do
// not. This is narrower than GetKeyCondition, which also turns abc into an equality. IsIndexable
// and GetIndexableColumn refuse when the answer is true, and an exception while the pattern is
// evaluated counts as true.
bool TqvSqlCPLike::IsRewriteBarrier()
{
  if (fEscape)
    return true;
  try {
    TqvSqlContext context(nullptr, SqlNow());
    if (!fPattern->IsIndependent(context, false))
      return true;
    Variant value;
    fPattern->GetValue(context, value);
    if (value.IsNull())
      return true;
    std::u16string text = value.AsString();
    size_t percent = text.find(u'%');
    return text.find(u'_') != std::u16string::npos || text.size() <= 1 || percent == std::u16string::npos ||
           percent < 1;
  } catch (const std::exception&) {
    return true;
  }
}

bool TqvSqlCPLike::Rewrite()
{
  // The first operand that reports a change ends the test, so one call rewrites at most one
  // operand, and Reset drops what was derived from the old form.
  if (fValue->Rewrite() || fPattern->Rewrite() || (fEscape && fEscape->Rewrite())) {
    Reset();
    return true;
  }
  TqvSqlSimpleExpression* argument = fValue->GetUpperArgument(nullptr);
  if (!argument)
    return false;
  // The copy is made before fValue is replaced, because the argument may live inside the
  // expression that the reset destroys.
  TqvSqlNodePtr copy = argument->Clone(this);
  fValue.reset(static_cast<TqvSqlSimpleExpression*>(copy.release()));
  fIgnoreCase = true;
  Reset();
  return true;
}

void TqvSqlCPLike::Unprepare()
{
  if (fPattern)
    fPattern->Unprepare();
  if (fEscape)
    fEscape->Unprepare();
  if (fValue)
    fValue->Unprepare();
  fCompiled.reset();
  SetPrepared(false);
  ResetConstant();
}

void TqvSqlCPLike::BindTypes(TqvSqlContext* aContext)
{
  fValue->GetResultType(aContext);
  if (fEscape)
    fEscape->GetResultType(aContext);
  fPattern->GetResultType(aContext);
  // Preparing at once makes a type mismatch show up here and not at the first row; without a
  // context it waits for Evaluate.
  if (aContext)
    Prepare(*aContext);
}

void TqvSqlCPLike::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCPLike>(aSource);
  fValue = CloneChild(source.fValue);
  fPattern = CloneChild(source.fPattern);
  fEscape = CloneChild(source.fEscape);
  fNot = source.fNot;
  fIgnoreCase = source.fIgnoreCase;
  Reset();
}

bool TqvSqlCPLike::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCPLike>(aOther);
  return other && &other->ClassType() == &ClassType() && other->fNot == fNot && other->fIgnoreCase == fIgnoreCase &&
         NodesEqual(fValue.get(), other->fValue.get()) && NodesEqual(fPattern.get(), other->fPattern.get()) &&
         NodesEqual(fEscape.get(), other->fEscape.get());
}

void TqvSqlCPLike::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // Clearing first matters for the escape, which is read only when its flag is set; an old one
  // would survive otherwise. The reads must follow the order in SaveToPSM: escape, ignore case,
  // NOT, pattern, value.
  ClearOperands();
  if (aReader.ReadBoolean())
    fEscape = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  fIgnoreCase = aReader.ReadBoolean();
  fNot = aReader.ReadBoolean();
  fPattern = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  fValue = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  Reset();
}

void TqvSqlCPLike::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteBoolean(fEscape != nullptr);
  if (fEscape)
    aWriter.WriteNode(*fEscape);
  aWriter.WriteBoolean(fIgnoreCase);
  aWriter.WriteBoolean(fNot);
  aWriter.WriteNode(*fPattern);
  aWriter.WriteNode(*fValue);
}

std::u16string TqvSqlCPLike::ToString() const
{
  std::u16string text = fValue ? fValue->ToString() : std::u16string();
  if (fNot)
    text += u" NOT";
  text += u" LIKE ";
  if (fPattern)
    text += fPattern->ToString();
  if (fEscape)
    text += u" ESCAPE" + fEscape->ToString();
  if (fIgnoreCase)
    text += u" IGNORE CASE";
  return text;
}

void TqvSqlCPLike::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  // The predicate is reported before its operands, and these follow in the order value, pattern,
  // escape.
  aCallback(aUserData, this, aData);
  VisitChild(fValue.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fPattern.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fEscape.get(), aCallback, aUserData, aData, aIncludeQueries);
}

void qvsqlCondExpLikeInitialize()
{
  RegisterSqlNodeClass(TqvSqlCPLike::ClassInfo);
}

}  // namespace quill
