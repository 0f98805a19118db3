#include "engine/sql/front/qvSQLParse.h"

#include <algorithm>
#include <array>
#include <optional>

#include "engine/foundation/qvllBde.h"
#include "engine/sql/contracts/qvsqlFrontEndContract.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSQLParser, TBaseParser)

namespace {

// The grammar file, embedded by the build (engine/sql/CMakeLists.txt).
constexpr std::u16string_view kGrammarText =
#include "engine/sql/front/qvSQLParseGrammarText.inc"
    ;

std::array<TqvSqlStatementBuilder, qvSqlStatementKindCount>& StatementBuilders()
{
  static std::array<TqvSqlStatementBuilder, qvSqlStatementKindCount> builders{};
  return builders;
}

}  // namespace

const TGrammar& SqlGrammar()
{
  static const TGrammar grammar(kGrammarText);
  return grammar;
}

void RegisterSqlStatementBuilder(TqvSqlStatementKind aKind, TqvSqlStatementBuilder aBuilder)
{
  int32_t index = static_cast<int32_t>(aKind);
  platform::Assert(index >= 0 && index < qvSqlStatementKindCount);
  StatementBuilders()[static_cast<size_t>(index)] = aBuilder;
}

TqvSqlStatementBuilder GetSqlStatementBuilder(TqvSqlStatementKind aKind)
{
  int32_t index = static_cast<int32_t>(aKind);
  platform::Assert(index >= 0 && index < qvSqlStatementKindCount);
  return StatementBuilders()[static_cast<size_t>(index)];
}

namespace {

std::array<TqvSqlStatementBuilder, qvSqlDdlKindCount>& DdlBuilders()
{
  static std::array<TqvSqlStatementBuilder, qvSqlDdlKindCount> builders{};
  return builders;
}

// Steps over the keyword, reads which of aCount alternatives was taken and
// runs the builder of the kind aFirst + that number.
TqvSqlRootNode* BuildDdl(TqvSQLParser& aParser, TqvSqlNode* aParent, TqvSqlDdlKind aFirst, int32_t aCount)
{
  aParser.SkipTokens(1);
  TParserItem alternative = aParser.NextItem();
  if (alternative < 0 || alternative >= aCount)
    throw EqvInternalSQLException(u"Invalid parser item %d", {static_cast<int32_t>(alternative)});
  TqvSqlStatementBuilder builder =
      DdlBuilders()[static_cast<size_t>(static_cast<int32_t>(aFirst) + static_cast<int32_t>(alternative))];
  if (!builder)
    throw EqvSqlException(qvErrNotSupported);
  return builder(aParser, aParent);
}

TqvSqlRootNode* BuildCreate(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  return BuildDdl(aParser, aParent, TqvSqlDdlKind::CreateFunction, 8);
}

TqvSqlRootNode* BuildDrop(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  return BuildDdl(aParser, aParent, TqvSqlDdlKind::DropTable, 7);
}

TqvSqlRootNode* BuildAlter(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  return BuildDdl(aParser, aParent, TqvSqlDdlKind::AlterTable, 2);
}

}  // namespace

void RegisterSqlDdlBuilder(TqvSqlDdlKind aKind, TqvSqlStatementBuilder aBuilder)
{
  int32_t index = static_cast<int32_t>(aKind);
  platform::Assert(index >= 0 && index < qvSqlDdlKindCount);
  DdlBuilders()[static_cast<size_t>(index)] = aBuilder;
}

TqvSqlStatementBuilder GetSqlDdlBuilder(TqvSqlDdlKind aKind)
{
  int32_t index = static_cast<int32_t>(aKind);
  platform::Assert(index >= 0 && index < qvSqlDdlKindCount);
  return DdlBuilders()[static_cast<size_t>(index)];
}

// ---------------------------------------------------------------------------
// Recognition

TqvSQLParser::TqvSQLParser(const TTokenList* aTokens) : TqvSQLParser(aTokens, SqlGrammar()) {}

namespace {

// The memo of the last parser that ended on this thread, kept for the next
// one (its lists stay allocated; see TBaseParser's spare buffers).
struct TSpareMemo {
  static constexpr size_t kMaxKept = 65536;
  std::vector<int16_t> Codes;
  std::vector<uint8_t> At;
};

const std::vector<uint8_t>& SqlCachedProductions();

TSpareMemo& SpareMemo()
{
  thread_local TSpareMemo spare;
  return spare;
}

}  // namespace

TqvSQLParser::TqvSQLParser(const TTokenList* aTokens, const TGrammar& aGrammar)
    : TBaseParser(aTokens), fGrammar(aGrammar), fStart(aGrammar.FindProduction(u"Batch"))
{
  if (&aGrammar == &SqlGrammar())
    fCached = &SqlCachedProductions();
  if (fStart < 0)
    throw EqvInternalSQLException(u"Invalid production %s", {std::u16string_view(u"Batch")});
  TSpareMemo& spare = SpareMemo();
  fMemoCodes.swap(spare.Codes);
  fMemoAt.swap(spare.At);
}

TqvSQLParser::~TqvSQLParser()
{
  TSpareMemo& spare = SpareMemo();
  if (fMemoCodes.capacity() > spare.Codes.capacity() && fMemoCodes.capacity() <= TSpareMemo::kMaxKept)
    spare.Codes.swap(fMemoCodes);
  if (fMemoAt.capacity() > spare.At.capacity() && fMemoAt.capacity() <= TSpareMemo::kMaxKept)
    spare.At.swap(fMemoAt);
}

std::u16string_view TqvSQLParser::GetTokenName(int32_t aCode) const
{
  return SqlTokenName(aCode);
}

int32_t TqvSQLParser::ProductionNumber(std::u16string_view aName)
{
  int32_t production = SqlGrammar().FindProduction(aName);
  if (production < 0)
    throw EqvInternalSQLException(u"Invalid production %s", {aName});
  return production;
}

bool TqvSQLParser::Parse()
{
  ResetForParse();
  fMemo.clear();
  fMemoCodes.clear();
  fMemoAt.assign(static_cast<size_t>(GetTokens()->GetCount()) + 1, 0);
  try {
    return RecognizeProduction(fStart);
  } catch (const EParserError&) {
  } catch (const platform::EAssertionFailed&) {
  }
  CloseExpectedFrames();
  FreeItems();
  return false;
}

// Leaves are taken here, at the caller; only composite nodes pay a call.
inline bool TqvSQLParser::Recognize(int32_t aNode)
{
  const TGrammarNode& node = fGrammar.Node(aNode);
  switch (node.Op) {
    case TGrammarOp::Token:
      return Expect(node.A);
    case TGrammarOp::Range:
      return ExpectRange(node.A, node.B);
    case TGrammarOp::Identifier:
      return Expect(qvTokIdentifier) || ExpectRange(qvTokFirstNonReserved, qvTokLastNonReserved);
    case TGrammarOp::Ref:
      return RecognizeProduction(node.A);
    default:
      return RecognizeComposite(aNode);
  }
}

bool TqvSQLParser::RecognizeComposite(int32_t aNode)
{
  if (fLookahead && Misses(aNode))
    return false;
  return RecognizeChecked(aNode);
}

bool TqvSQLParser::RecognizeProduction(int32_t aProduction)
{
  return RecognizeMemoised(fGrammar.Production(aProduction).Body, aProduction);
}

bool TqvSQLParser::Misses(int32_t aNode)
{
  const TGrammarLookahead& lookahead = fGrammar.Lookahead(aNode);
  const size_t code = static_cast<size_t>(LookCode());
  if (lookahead.Nullable || (code < lookahead.First.size() && lookahead.First.test(code)))
    return false;
  const int32_t depth = GetStackCount();
  if (depth + lookahead.MissNeed > MaxStack)
    return false;  // exploring overflows: let it
  MergeExpected(GetTokenIndex(), fGrammar.MissCodes(lookahead), lookahead.MissCount);
  NoteDepth(depth + lookahead.MissNeed);
  return true;
}

bool TqvSQLParser::RecognizeMemoised(int32_t aNode, int32_t aSlot)
{
  if (fLookahead && Misses(aNode))
    return false;
  if (!fMemoise)
    return RecognizeChecked(aNode);
  const int32_t index = GetTokenIndex();
  const uint64_t key = static_cast<uint64_t>(aSlot) << 32 | static_cast<uint32_t>(index);
  const int32_t depth = GetStackCount();
  if (static_cast<size_t>(index) < fMemoAt.size() && fMemoAt[static_cast<size_t>(index)]) {
    auto found = fMemo.find(key);
    if (found != fMemo.end() && depth + found->second.Need <= MaxStack) {
      // The same attempt failed here before and would not overflow now.
      const TMemoEntry& entry = found->second;
      MergeExpected(entry.Farthest, fMemoCodes.data() + entry.FirstCode, entry.CodeCount);
      NoteDepth(depth + entry.Need);
      SetLooked(std::max(GetLooked(), index + entry.Looked));
      return false;
    }
  }
  // Kept successes stand in for the attempt only while no expected codes
  // are collected: a replay brings the farthest failure along, not codes.
  const bool cached = fCached && static_cast<size_t>(aSlot) < fCached->size() &&
                      (*fCached)[static_cast<size_t>(aSlot)] && !GetTrackExpected();
  if (cached && ReplaySuccess(aSlot, index, depth))
    return true;
  const int32_t looked = GetLooked();
  SetLooked(index);
  const int32_t outputStart = GetOutputPosition();
  EnterExpectedFrame();
  bool accepted = RecognizeChecked(aNode);
  // An attempt that failed at its first token is cheap to repeat: only one
  // that got further is remembered.
  if (!accepted && FrameFarthest() > index) {
    // Without the expected codes the entry counts as holding some: a
    // failure that got further always offered one.
    const bool codes = GetTrackExpected();
    TMemoEntry entry{MaxDepth() - depth, FrameFarthest(), GetLooked() - index,
                     static_cast<uint32_t>(fMemoCodes.size()), codes ? FrameCodeCount() : 1};
    if (codes)
      fMemoCodes.insert(fMemoCodes.end(), FrameCodes(), FrameCodes() + FrameCodeCount());
    fMemo.insert_or_assign(key, entry);
    if (static_cast<size_t>(index) >= fMemoAt.size())
      fMemoAt.resize(static_cast<size_t>(index) + 64);
    fMemoAt[static_cast<size_t>(index)] = 1;
  }
  if (accepted && cached)
    KeepSuccess(aSlot, index, outputStart, depth);
  LeaveExpectedFrame();
  SetLooked(std::max(looked, GetLooked()));
  return accepted;
}

// ---------------------------------------------------------------------------
// The success cache
//
// What an attempt of a production decides depends only on the token codes
// from its first token to the last one it looked at: whether it is
// accepted, the items it records, how many tokens it takes, how deep it
// needs the stack and its farthest failure. An accepted attempt of a
// production marked below is kept with those codes; where the same
// production later starts before the same codes (in the same text, as in a
// batch of like INSERTs, or in the next text of the thread), its items are
// recorded at once instead of exploring the grammar again. A replay that
// would need more stack than is left explores instead, so that the
// overflow happens as before.

namespace {

struct TSuccessEntry {
  // The codes from the first token to the last looked at, then the items
  // as recorded: one block, copied in and out without a conversion.
  std::vector<int16_t> Data;
  int32_t CodeCount = 0;
  int32_t Consumed = 0;
  int32_t Need = 0;
  int32_t Farthest = -1;  // counted from the first token; -1 for none
};

// Bounded by the bytes of the entries' codes and items, a few megabytes per
// thread. A long statement is kept too: its recognition costs the most, and
// generated texts repeat long conditions with other names and values.
struct TSuccessCache {
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxPerStart = 8;
  static constexpr size_t kMaxBytes = 4 * 1024 * 1024;
  // One entry takes at most this share of the bytes.
  static constexpr size_t kMaxEntryBytes = kMaxBytes / 16;
  const TGrammar* Grammar = nullptr;
  std::unordered_map<uint32_t, std::vector<TSuccessEntry>> Entries;
  size_t Count = 0;
  size_t Bytes = 0;
};

size_t EntryBytes(size_t aCodes, size_t aItems) noexcept
{
  return aCodes * sizeof(int16_t) + aItems * sizeof(TRecordedItem);
}

TSuccessCache& SuccessCache()
{
  thread_local TSuccessCache cache;
  return cache;
}

uint32_t SuccessKey(int32_t aProduction, int32_t aCode)
{
  return static_cast<uint32_t>(aProduction) << 10 | (static_cast<uint32_t>(aCode) & 0x3FF);
}

// The productions of the SQL grammar whose successes are kept: whole
// statements, which batches repeat, and the parts that queries written one
// after the other repeat in other statements (selected expressions, value
// expressions, comparisons, CASE, IN and BETWEEN).
const std::vector<uint8_t>& SqlCachedProductions()
{
  static const std::vector<uint8_t> cached = [] {
    const TGrammar& grammar = SqlGrammar();
    std::vector<uint8_t> flags(static_cast<size_t>(grammar.ProductionCount()), 0);
    for (std::u16string_view name : {u"HintedStatement", u"Selection", u"SimpleExpression", u"ComparisonPredicate",
                                     u"CaseExpression", u"InPredicate", u"BetweenPredicate"}) {
      const int32_t production = grammar.FindProduction(name);
      if (production >= 0)
        flags[static_cast<size_t>(production)] = 1;
    }
    return flags;
  }();
  return cached;
}

}  // namespace

bool TqvSQLParser::ReplaySuccess(int32_t aProduction, int32_t aIndex, int32_t aDepth)
{
  TSuccessCache& cache = SuccessCache();
  if (cache.Grammar != &fGrammar || aIndex >= CodeCount())
    return false;
  const int16_t* codes = Codes() + aIndex;
  auto found = cache.Entries.find(SuccessKey(aProduction, codes[0]));
  if (found == cache.Entries.end())
    return false;
  const size_t left = static_cast<size_t>(CodeCount() - aIndex);
  for (const TSuccessEntry& entry : found->second) {
    const size_t count = static_cast<size_t>(entry.CodeCount);
    if (count > left || !std::equal(entry.Data.data(), entry.Data.data() + count, codes))
      continue;
    if (aDepth + entry.Need > MaxStack)
      return false;
    EmitRun(entry.Data.data() + count, static_cast<int32_t>(entry.Data.size() - count));
    SetTokenIndex(aIndex + entry.Consumed);
    NoteDepth(aDepth + entry.Need);
    SetLooked(std::max(GetLooked(), aIndex + static_cast<int32_t>(count) - 1));
    if (entry.Farthest >= 0) {
      const int16_t offered = 0;  // counts as a code; none is kept
      MergeExpected(aIndex + entry.Farthest, &offered, 1);
    }
    return true;
  }
  return false;
}

void TqvSQLParser::KeepSuccess(int32_t aProduction, int32_t aIndex, int32_t aOutputStart, int32_t aDepth)
{
  const int32_t last = GetLooked();
  const int32_t items = GetOutputPosition() - aOutputStart;
  if (last < aIndex || last >= CodeCount() || items < 0 ||
      EntryBytes(static_cast<size_t>(last - aIndex) + 1, static_cast<size_t>(items)) > TSuccessCache::kMaxEntryBytes)
    return;
  const TRecordedItem* recorded = ItemsFrom(aOutputStart);
  // The entry is made whole before the cache takes it: a failing allocation
  // leaves the cache without it, never with an entry of no codes (which
  // would match every text).
  TSuccessEntry entry;
  entry.CodeCount = last - aIndex + 1;
  entry.Data.reserve(static_cast<size_t>(entry.CodeCount) + static_cast<size_t>(items));
  entry.Data.assign(Codes() + aIndex, Codes() + last + 1);
  entry.Data.insert(entry.Data.end(), recorded, recorded + items);
  entry.Consumed = GetTokenIndex() - aIndex;
  entry.Need = MaxDepth() - aDepth;
  entry.Farthest = FrameFarthest() >= 0 ? FrameFarthest() - aIndex : -1;
  const size_t bytes = EntryBytes(static_cast<size_t>(entry.CodeCount), static_cast<size_t>(items));
  TSuccessCache& cache = SuccessCache();
  if (cache.Grammar != &fGrammar || cache.Count >= TSuccessCache::kMaxEntries ||
      cache.Bytes + bytes > TSuccessCache::kMaxBytes) {
    cache.Entries.clear();
    cache.Count = 0;
    cache.Bytes = 0;
    cache.Grammar = &fGrammar;
  }
  std::vector<TSuccessEntry>& entries = cache.Entries[SuccessKey(aProduction, Codes()[aIndex])];
  if (entries.size() >= TSuccessCache::kMaxPerStart) {
    const TSuccessEntry& oldest = entries.front();
    const auto codes = static_cast<size_t>(oldest.CodeCount);
    cache.Bytes -= EntryBytes(codes, oldest.Data.size() - codes);
    entries.erase(entries.begin());
    --cache.Count;
  }
  entries.push_back(std::move(entry));
  ++cache.Count;
  cache.Bytes += bytes;
}

bool TqvSQLParser::RecognizeChecked(int32_t aNode)
{
  const TGrammarNode& node = fGrammar.Node(aNode);
  switch (node.Op) {
    case TGrammarOp::Token:
      return Expect(node.A);
    case TGrammarOp::Range:
      return ExpectRange(node.A, node.B);
    case TGrammarOp::Identifier:
      return Expect(qvTokIdentifier) || ExpectRange(qvTokFirstNonReserved, qvTokLastNonReserved);
    case TGrammarOp::Ref:
      return RecognizeProduction(node.A);
    case TGrammarOp::Seq:
      Mark();
      for (int32_t i = 0; i < node.ChildCount; ++i)
        if (!Recognize(fGrammar.Child(node, i))) {
          Restore();
          return false;
        }
      Release(true);
      return true;
    case TGrammarOp::Alt:
      PushAndEmit(0);
      for (int32_t i = 0; i < node.ChildCount; ++i) {
        int32_t child = fGrammar.Child(node, i);
        int32_t slot = fGrammar.Node(child).MemoSlot;
        if (slot >= 0 ? RecognizeMemoised(child, slot) : Recognize(child)) {
          Release(true);
          return true;
        }
        if (i + 1 < node.ChildCount)
          RestoreAndEmit(i + 1);
      }
      Release(false);
      return false;
    case TGrammarOp::Opt:
      PushAndEmit1();
      if (Recognize(fGrammar.Child(node, 0)))
        Release(true);
      else
        PopAndEmit0();
      return true;
    case TGrammarOp::Rep:
    case TGrammarOp::Rep1: {
      int32_t element = fGrammar.Child(node, 0);
      if (node.Op == TGrammarOp::Rep1) {
        Mark();
        Emit(1);
        if (!Recognize(element)) {
          Restore();
          return false;
        }
      }
      for (;;) {
        int32_t start = GetTokenIndex();
        PushAndEmit1();
        // An occurrence that consumed no token would repeat for ever: it
        // ends the repetition like a failed one.
        if (Recognize(element) && GetTokenIndex() != start) {
          Release(true);
        } else {
          PopAndEmit0();
          break;
        }
      }
      if (node.Op == TGrammarOp::Rep1)
        Release(true);
      return true;
    }
    case TGrammarOp::SepList:
    case TGrammarOp::OptSepList: {
      int32_t element = fGrammar.Child(node, 0);
      int32_t separator = fGrammar.Child(node, 1);
      if (node.Op == TGrammarOp::OptSepList) {
        PushAndEmit1();
        if (!Recognize(element)) {
          PopAndEmit0();
          return true;
        }
      } else {
        Mark();
        Emit(1);
        if (!Recognize(element)) {
          Restore();
          return false;
        }
      }
      for (;;) {
        int32_t start = GetTokenIndex();
        PushAndEmit2();
        if (Recognize(separator) && Emit(1) && Recognize(element) && GetTokenIndex() != start) {
          Release(true);
        } else {
          PopAndEmit0();
          break;
        }
      }
      Emit(0);
      Release(true);
      return true;
    }
  }
  platform::AssertionFailure();
}

// ---------------------------------------------------------------------------
// Replaying

void TqvSQLParser::SkipProduction(std::u16string_view aName)
{
  SkipNode(fGrammar.Production(ProductionNumber(aName)).Body);
}

void TqvSQLParser::SkipProductionLikeLast(int32_t aProduction)
{
  const int32_t startOutput = GetOutputPosition();
  const int32_t startToken = GetTokenIndex();
  const size_t count = fLastSkipItems.size();
  const int32_t available = RecordedItemCount() - startOutput;
  if (aProduction == fLastSkipProduction && count > 0 && startOutput >= 0 && available >= 0 &&
      static_cast<size_t>(available) >= count &&
      std::equal(fLastSkipItems.begin(), fLastSkipItems.end(), ItemsFrom(startOutput))) {
    SetOutputPosition(startOutput + static_cast<int32_t>(count));
    SkipTokens(fLastSkipTokens);
    return;
  }
  SkipNode(fGrammar.Production(aProduction).Body);
  fLastSkipProduction = -1;
  fLastSkipItems.assign(ItemsFrom(startOutput), ItemsFrom(GetOutputPosition()));
  fLastSkipTokens = GetTokenIndex() - startToken;
  fLastSkipProduction = aProduction;
}

void TqvSQLParser::SkipNode(int32_t aNode)
{
  const TGrammarNode& node = fGrammar.Node(aNode);
  switch (node.Op) {
    case TGrammarOp::Token:
    case TGrammarOp::Range:
    case TGrammarOp::Identifier:
      SkipTokens(1);
      return;
    case TGrammarOp::Ref:
      SkipNode(fGrammar.Production(node.A).Body);
      return;
    case TGrammarOp::Seq:
      for (int32_t i = 0; i < node.ChildCount; ++i)
        SkipNode(fGrammar.Child(node, i));
      return;
    case TGrammarOp::Alt: {
      TParserItem alternative = NextItem();
      if (alternative < 0 || alternative >= node.ChildCount)
        throw EqvInternalSQLException(u"Invalid parser item %d", {static_cast<int32_t>(alternative)});
      SkipNode(fGrammar.Child(node, static_cast<int32_t>(alternative)));
      return;
    }
    case TGrammarOp::Opt:
      if (NextItem() != 0)
        SkipNode(fGrammar.Child(node, 0));
      return;
    case TGrammarOp::Rep:
    case TGrammarOp::Rep1:
      while (NextItem() != 0)
        SkipNode(fGrammar.Child(node, 0));
      return;
    case TGrammarOp::SepList:
    case TGrammarOp::OptSepList:
      while (NextItem() != 0) {
        // 2 before a separator, else the first of the two closing 0s.
        SkipNode(fGrammar.Child(node, 0));
        if (NextItem() == 2)
          SkipNode(fGrammar.Child(node, 1));
      }
      return;
  }
}

// ---------------------------------------------------------------------------
// Building the batch

std::unique_ptr<TqvSqlBlock, platform::TFreeObject> TqvSQLParser::TakeResult()
{
  return std::move(fResult);
}

void TqvSQLParser::Build()
{
  ResetForBuild();
  fLastSkipProduction = -1;
  fLastSkipItems.clear();
  fResult.reset(platform::Create<TqvSqlBlock>(nullptr));
  // A failed build leaves no batch; it is let go while the failure unwinds
  // to its handler (caught and raised again, the stack would be searched a
  // second time).
  struct TDropOnFailure {
    decltype(fResult)& Result;
    bool Built = false;
    ~TDropOnFailure()
    {
      if (!Built)
        Result.reset();
    }
  } drop{fResult};
  BuildBatch();
  drop.Built = true;
}

// Batch = { LogHint | TimeoutHint | OptionHint | VerboseHint }
//         [ HintedStatement ] { ";" [ HintedStatement ] } [ ";" ] <eof>
// Each hint applies at once, so a later one of a kind wins.
void TqvSQLParser::BuildBatch()
{
  TqvSqlBlock& block = *fResult;
  while (NextItem() != 0) {
    TParserItem hint = NextItem();
    switch (hint) {
      case 0:  // "#L" Switch
      case 3:  // "#V" Switch
      {
        SkipTokens(1);
        bool on = NextItem() == 0;
        SkipTokens(1);
        if (hint == 0)
          block.SetLogging(on);
        else
          block.SetVerbose(on);
        break;
      }
      case 1:  // "#T" <integer_literal>
        SkipTokens(2);
        block.SetTimeoutToken(LastToken());
        break;
      case 2: {  // "#OPT" "::" Identifier "::" Identifier [ "=" <character_string_literal> ]
        SkipTokens(3);
        const TToken* owner = LastToken();
        SkipTokens(2);
        const TToken* name = LastToken();
        std::optional<TqvSqlName> value;
        if (NextItem() != 0) {
          SkipTokens(2);
          value = TqvSqlName(LastToken());
        }
        block.AddOptionSwitch(owner, name, value);
        break;
      }
      default:
        throw EqvInternalSQLException(u"Invalid parser item %d", {static_cast<int32_t>(hint)});
    }
  }
  // The statements: a separated list whose element is optional.
  while (NextItem() != 0) {
    if (NextItem() != 0)
      BuildHintedStatement(block);
    if (NextItem() == 2)
      SkipTokens(1);  // ";" (else the first of the two closing 0s)
  }
  if (NextItem() != 0)
    SkipTokens(1);  // the final ";"
  SkipTokens(1);    // <eof>
}

// HintedStatement = { CopyBlobsHint | OptimizeHint | SimplifyHint } Statement
void TqvSQLParser::BuildHintedStatement(TqvSqlBlock& aBlock)
{
  bool copyBlobs = false;
  bool optimize = true;
  bool simplify = true;
  while (NextItem() != 0) {
    TParserItem hint = NextItem();
    SkipTokens(1);
    bool on = NextItem() == 0;
    SkipTokens(1);
    if (hint == 0)
      copyBlobs = on;
    else if (hint == 1)
      optimize = on;
    else
      simplify = on;
  }
  TParserItem kind = NextItem();
  if (kind < 0 || kind >= qvSqlStatementKindCount)
    throw EqvInternalSQLException(u"Invalid parser item %d", {static_cast<int32_t>(kind)});
  TqvSqlStatementBuilder builder = StatementBuilders()[static_cast<size_t>(kind)];
  if (!builder)
    throw EqvSqlException(qvErrNotSupported);
  TqvSqlRootNode* statement = builder(*this, &aBlock);
  if (statement) {
    statement->SetOptimize(optimize);
    statement->SetSimplifyFlag(simplify);
    statement->SetCopyBlobs(copyBlobs);
  }
  aBlock.AddStatement(statement);
}

// ---------------------------------------------------------------------------
// The front end

namespace {

class TqvSqlParserFrontEnd final : public IqvSqlFrontEnd {
 public:
  bool IsReservedWord(std::u16string_view aWord) override { return IsSqlReservedWord(aWord); }

  bool ParseBatch(const std::u16string& aText, std::unique_ptr<TTokenList>& aTokens,
                  std::unique_ptr<TqvSqlBlock, platform::TFreeObject>& aBatch, TqvSqlParseFailure& aFailure) override
  {
    aTokens.reset();
    aBatch.reset();
    aFailure = TqvSqlParseFailure{};
    std::unique_ptr<TTokenList> tokens;
    TqvSQLTokenizer tokenizer;
    if (!tokenizer.Tokenize(aText.data(), static_cast<int32_t>(aText.size()), tokens, false)) {
      int32_t count = tokens ? tokens->GetCount() : 0;
      aFailure.Kind = TqvSqlParseFailure::TKind::InvalidToken;
      aFailure.Line = count ? tokens->GetEndLine(count - 1) : 1;
      aFailure.Column = count ? tokens->GetEndColumn(count - 1) : 1;
      return false;
    }
    TqvSQLParser parser(tokens.get());
    // Recognized first without the expected codes; only a text that fails
    // is recognized again with them, for the message.
    parser.SetTrackExpected(false);
    if (!parser.Parse()) {
      parser.SetTrackExpected(true);
      parser.Parse();
      int32_t index = std::clamp(parser.GetFarthestFailure(), 0, std::max(tokens->GetCount() - 1, 0));
      aFailure.Kind = TqvSqlParseFailure::TKind::Syntax;
      aFailure.Line = tokens->GetCount() ? tokens->GetLine(index) : 1;
      aFailure.Column = tokens->GetCount() ? tokens->GetColumn(index) : 1;
      aFailure.Expected = parser.ExpectedText();
      return false;
    }
    parser.Build();
    aBatch = parser.TakeResult();
    aTokens = std::move(tokens);
    return true;
  }
};

TqvSqlParserFrontEnd gFrontEnd;

}  // namespace

IqvSqlFrontEnd& SqlFrontEnd()
{
  return gFrontEnd;
}

void qvSQLParseInitialize()
{
  TqvSQLParser::ProductionNumber(u"Batch");
  RegisterSqlStatementBuilder(TqvSqlStatementKind::Create, &BuildCreate);
  RegisterSqlStatementBuilder(TqvSqlStatementKind::Drop, &BuildDrop);
  RegisterSqlStatementBuilder(TqvSqlStatementKind::Alter, &BuildAlter);
  SetSqlFrontEnd(&gFrontEnd);
}

void qvSQLParseFinalize()
{
  if (GetSqlFrontEnd() == &gFrontEnd)
    SetSqlFrontEnd(nullptr);
}

}  // namespace quill
