// The machinery under the generated SQL parser: a recursive-descent
// recognizer with unlimited backtracking over a token list, which records
// the choices it makes as a stream of small integers (the output items),
// and remembers which tokens would have been accepted at the farthest token
// any attempt reached (the syntax-error message).
//
// Recognition saves (token index, output position) pairs on a stack of at
// most 350 entries; a 351st raises EParserError "Parse stack overflow", so
// nesting depth is bounded and deep input ends in a syntax error. The
// builders read the items back from the start with NextItem and walk the
// tokens again, so only the successful path is ever built.
//
// Expected codes: every failed Expect offers its code at the current token
// index; only the codes offered at the highest index survive. They are kept
// without duplicates, in the order first offered, and at most 312 of them
// are reported. A memoising recognizer may evaluate a sub-attempt in a
// frame of its own (EnterExpectedFrame / LeaveExpectedFrame) and later
// replay its summary (MergeExpected): the farthest index with its code list
// combines by "higher index wins, equal indices unite their lists", so the
// result is the same as if every Expect had been offered again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/front/CocoaBaseW.h"

namespace quill {

// The parser's own failures: "Parse stack overflow", "Invalid failed token
// index". Recognition ends with false on them (and on its assertions);
// every other exception passes on.
class EParserError : public platform::Exception {
  QV_EXCEPTION_CLASSINFO(EParserError, platform::Exception)

 public:
  using Exception::Exception;
};

using TParserItem = intptr_t;
// An item as the list keeps it: items are alternative numbers and small
// markers (the grammar holds no construct of more than 32,767
// alternatives), and a batch of many statements records millions of them.
using TRecordedItem = int16_t;

class TBaseParser : public platform::TObject {
  QV_CLASS(TBaseParser)

 public:
  static constexpr int32_t MaxStack = 350;
  static constexpr int32_t MaxExpected = 312;

  explicit TBaseParser(const TTokenList* aTokens);
  ~TBaseParser() override;
  TBaseParser(const TBaseParser&) = delete;
  TBaseParser& operator=(const TBaseParser&) = delete;

  // --- Virtual operations, in slot order. ---
  virtual bool Parse() = 0;
  virtual void Build() = 0;
  virtual std::u16string_view GetTokenName(int32_t aCode) const = 0;

  // --- Recording. ---
  // Writes the item at the output position (replacing the one there) and
  // advances; answers true.
  bool Emit(TParserItem aItem)
  {
    if (!fItems) {
      Append(aItem);
      return true;
    }
    auto& items = *fItems;
    if (static_cast<size_t>(fOutputPos) < items.size()) {
      items[static_cast<size_t>(fOutputPos)] = static_cast<TRecordedItem>(aItem);
    } else {
      items.push_back(static_cast<TRecordedItem>(aItem));
      fReadCount = 0;
    }
    ++fOutputPos;
    return true;
  }
  // Pushes (token index, output position), then emits; "Parse stack
  // overflow" when 350 entries are held.
  void PushAndEmit(TParserItem aItem)
  {
    if (fStackCount >= MaxStack)
      RaiseStackOverflow();
    fStack[fStackCount++] = {fTokenIndex, fOutputPos};
    NoteDepth(fStackCount);
    Emit(aItem);
  }
  void PushAndEmit0() { PushAndEmit(0); }
  void PushAndEmit1() { PushAndEmit(1); }
  void PushAndEmit2() { PushAndEmit(2); }
  // Pops the top entry, returns to it and emits there (assertion: not
  // empty).
  void PopAndEmit(TParserItem aItem)
  {
    platform::Assert(fStackCount > 0);
    const TStackEntry& entry = fStack[--fStackCount];
    fTokenIndex = entry.TokenIndex;
    fOutputPos = entry.OutputPos;
    Emit(aItem);
  }
  void PopAndEmit0() { PopAndEmit(0); }
  // Returns to the top entry without popping it and emits there.
  void RestoreAndEmit(TParserItem aItem)
  {
    platform::Assert(fStackCount > 0);
    const TStackEntry& entry = fStack[fStackCount - 1];
    fTokenIndex = entry.TokenIndex;
    fOutputPos = entry.OutputPos;
    Emit(aItem);
  }
  // Pushes (assertion: fewer than 350 entries).
  void Mark()
  {
    platform::Assert(fStackCount < MaxStack);
    fStack[fStackCount++] = {fTokenIndex, fOutputPos};
    NoteDepth(fStackCount);
  }
  // Pops the top entry and returns to it.
  void Restore()
  {
    platform::Assert(fStackCount > 0);
    const TStackEntry& entry = fStack[--fStackCount];
    fTokenIndex = entry.TokenIndex;
    fOutputPos = entry.OutputPos;
  }
  // Returns to the top entry unless aAccepted; pops it in either case.
  void Release(bool aAccepted)
  {
    platform::Assert(fStackCount > 0);
    const TStackEntry& entry = fStack[--fStackCount];
    if (!aAccepted) {
      fTokenIndex = entry.TokenIndex;
      fOutputPos = entry.OutputPos;
    }
  }

  // --- Tokens. ---
  // The code of the current token; <eof> at and past the end of the list.
  int32_t CurrentCode() const
  {
    if (static_cast<uint32_t>(fTokenIndex) < fCodes.size())
      return fCodes[static_cast<size_t>(fTokenIndex)];
    return fTokenIndex < fTokens->GetCount() ? fTokens->GetKind(fTokenIndex) : 0;
  }
  // The code of token aIndex as recognition read it (builders scanning
  // ahead): 0 outside the list.
  int32_t CodeAt(int32_t aIndex) const noexcept
  {
    return static_cast<uint32_t>(aIndex) < fCodes.size() ? fCodes[static_cast<size_t>(aIndex)] : 0;
  }
  bool Expect(int32_t aCode)
  {
    if (LookCode() == aCode) {
      ++fTokenIndex;
      return true;
    }
    AddExpected(aCode);
    return false;
  }
  // Accepts a code from aLow to aHigh; records nothing on failure.
  bool ExpectRange(int32_t aLow, int32_t aHigh)
  {
    const int32_t code = LookCode();
    if (code < aLow || code > aHigh)
      return false;
    ++fTokenIndex;
    return true;
  }
  void AddExpected(int32_t aCode) { AddExpectedAt(fTokenIndex, aCode); }
  // Whether the expected codes are kept (on by default). Off, recognition
  // still finds the farthest failure, and with it the same items and the
  // same answer, but keeps no codes: GetExpectedCount is 0 and the
  // message has no names. A caller that needs the message after a failure
  // recognizes again with the codes on (the front end does: most texts it
  // sees are accepted, and the codes cost a third of recognizing them).
  void SetTrackExpected(bool aOn) noexcept { fTrackExpected = aOn; }
  bool GetTrackExpected() const noexcept { return fTrackExpected; }
  // Code aIndex of the reported expected codes; "Invalid failed token
  // index" unless 0 <= aIndex < GetExpectedCount().
  int32_t GetExpected(int32_t aIndex) const;
  int32_t GetExpectedCount() const noexcept;
  int32_t GetFarthestFailure() const noexcept { return fFarthest; }
  // The expected names for the message: single characters quoted, sorted
  // case-insensitively under the user's default locale, without
  // duplicates, "a, b or c".
  std::u16string ExpectedText() const;

  // The token just accepted (before the current one); nullptr at the start.
  const TToken* LastToken() const;
  int32_t LastTokenAsInteger() const;
  int64_t LastTokenAsInt64() const;
  std::u16string GetSourceText(int32_t aFirst, int32_t aLast) const { return fTokens->GetSourceText(aFirst, aLast); }

  // --- Building. ---
  // The item at the output position; advances. Past the recorded items
  // raises EListError.
  TParserItem NextItem()
  {
    if (static_cast<uint32_t>(fOutputPos) < fReadCount) [[likely]]
      return fReadItems[fOutputPos++];
    return NextItemChecked();
  }

  const TTokenList* GetTokens() const noexcept { return fTokens; }
  int32_t GetTokenIndex() const noexcept { return fTokenIndex; }
  void SetTokenIndex(int32_t aIndex) noexcept { fTokenIndex = aIndex; }
  // Steps over aCount tokens (builders walk the tokens they consumed).
  void SkipTokens(int32_t aCount = 1) noexcept { fTokenIndex += aCount; }
  int32_t GetOutputPosition() const noexcept { return fOutputPos; }
  // Returns the reading to an earlier output position (a builder that
  // looked ahead at the items of what follows).
  void SetOutputPosition(int32_t aPosition) noexcept { fOutputPos = aPosition; }
  int32_t GetStackCount() const noexcept { return fStackCount; }
  // The items before the output position: after a successful Parse those
  // of the path taken; none after a parse that an exception ended.
  std::vector<TParserItem> GetRecordedItems() const;

 protected:
  // The recognizer's start state: no items, token 0, empty stack, no
  // expected codes.
  void ResetForParse();
  void ResetForBuild() noexcept
  {
    fOutputPos = 0;
    fTokenIndex = 0;
  }
  void FreeItems() noexcept
  {
    fItems.reset();
    fReadCount = 0;
  }

  // --- Expected frames (memoisation). ---
  struct TExpectedFrame {
    int32_t Farthest;
    int32_t Base;
    int32_t MaxDepth;
  };
  // A new, empty expected set on top of the present one; the deepest stack
  // depth is counted from the present depth.
  void EnterExpectedFrame()
  {
    fFrames.push_back({fFarthest, fExpectedBase, fMaxDepth});
    fFarthest = -1;
    fExpectedBase = fExpectedCount;
    fMaxDepth = fStackCount;
  }
  // Folds the frame's set into the one below it.
  void LeaveExpectedFrame()
  {
    if (fTrackExpected || fFrames.empty()) {
      LeaveExpectedFrameWithCodes();
      return;
    }
    // Without codes only the farthest failure and the depth fold.
    const TExpectedFrame below = fFrames.back();
    fFrames.pop_back();
    fMaxDepth = std::max(fMaxDepth, below.MaxDepth);
    fExpectedBase = below.Base;
    fExpectedCount = below.Base;
    fFarthest = std::max(fFarthest, below.Farthest);
  }
  void LeaveExpectedFrameWithCodes();
  // Folds every open frame (after an exception ended the recognition).
  void CloseExpectedFrames();
  // The frame's own result: its farthest index (-1 for none) and codes.
  int32_t FrameFarthest() const noexcept { return fFarthest; }
  const int16_t* FrameCodes() const noexcept { return fExpected.data() + fExpectedBase; }
  int32_t FrameCodeCount() const noexcept { return fExpectedCount - fExpectedBase; }
  // Offers aCount codes at index aFarthest, as if each were offered there.
  void MergeExpected(int32_t aFarthest, const int16_t* aCodes, int32_t aCount);
  // The deepest stack depth reached since the frame began (or Parse).
  int32_t MaxDepth() const noexcept { return fMaxDepth; }
  void NoteDepth(int32_t aDepth) noexcept
  {
    if (aDepth > fMaxDepth)
      fMaxDepth = aDepth;
  }

  // --- What recognition has looked at. ---
  // The current token's code, noting that recognition read it: whatever an
  // attempt decides depends only on the codes from its first token to the
  // last one it looked at, which lets a recognizer reuse the outcome of an
  // attempt wherever the same codes stand.
  int32_t LookCode() noexcept
  {
    if (fTokenIndex > fLooked)
      fLooked = fTokenIndex;
    return CurrentCode();
  }
  // The highest token index looked at (-1 for none); a recognizer sets it
  // back around an attempt to learn that attempt's own extent.
  int32_t GetLooked() const noexcept { return fLooked; }
  void SetLooked(int32_t aIndex) noexcept { fLooked = aIndex; }
  // The token codes recognition reads (one per token of the list).
  const int16_t* Codes() const noexcept { return fCodes.data(); }
  int32_t CodeCount() const noexcept { return static_cast<int32_t>(fCodes.size()); }
  // The recorded items from output position aFirst on, and how many
  // there are in all.
  const TRecordedItem* ItemsFrom(int32_t aFirst) const noexcept { return fItems->data() + aFirst; }
  int32_t RecordedItemCount() const noexcept { return fItems ? static_cast<int32_t>(fItems->size()) : 0; }
  // Records aCount items at once, as that many Emit calls would.
  void EmitRun(const TRecordedItem* aItems, int32_t aCount);

 private:
  struct TStackEntry {
    int32_t TokenIndex;
    int32_t OutputPos;
  };
  void AddExpectedAt(int32_t aIndex, int32_t aCode)
  {
    if (aIndex < fFarthest)
      return;
    if (!fTrackExpected) {
      fFarthest = aIndex;
      return;
    }
    AddExpectedCode(aIndex, aCode);
  }
  void AddExpectedCode(int32_t aIndex, int32_t aCode);
  // Emit past the end of the recorded items.
  void Append(TParserItem aItem);
  [[noreturn]] static void RaiseStackOverflow();
  [[noreturn]] void RaiseNoItem() const;
  // NextItem past the items it knows: looks at the list again.
  TParserItem NextItemChecked();
  // The buffers a parser ending on this thread leaves to the next one: a
  // statement is recognized by a parser of its own, which would otherwise
  // allocate every list again.
  struct TSpareBuffers;
  static TSpareBuffers& Spare();

  const TTokenList* fTokens;
  // The token codes as they were when recognition started, read far more
  // often than the paged list answers them.
  std::vector<int16_t> fCodes;
  int32_t fTokenIndex = 0;
  std::unique_ptr<std::vector<TRecordedItem>> fItems;
  int32_t fOutputPos = 0;
  // The list as NextItem last found it (a builder reads an item per
  // construct, and the checks of the list took as long as the rest of the
  // read): whatever may move or shorten the list sets the count to 0, and
  // the next read looks at the list again.
  const TRecordedItem* fReadItems = nullptr;
  uint32_t fReadCount = 0;
  // Entries below fStackCount only: each is written when pushed (a parser
  // per statement does not clear 350 of them first).
  TStackEntry fStack[MaxStack];
  int32_t fStackCount = 0;
  int32_t fMaxDepth = 0;
  int32_t fFarthest = -1;
  int32_t fLooked = -1;
  // Codes of the open frames, each frame's after the one below it; the
  // bottom frame's are the parser's expected codes.
  std::vector<int16_t> fExpected;
  int32_t fExpectedBase = 0;
  int32_t fExpectedCount = 0;
  std::vector<TExpectedFrame> fFrames;
  bool fTrackExpected = true;
};

}  // namespace quill
