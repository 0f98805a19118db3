// A pass of step-by-step simplification: the statements call a rewrite
// again and again, each call making at most one change anywhere in the
// statement. Within one pass, a search condition (or one AND term of it)
// whose rewrite found nothing to change is marked settled with the pass's
// number and is not walked again: nothing under it has changed since (a
// change below it makes its rewrite answer true, which clears the mark; a
// term moved into another condition loses its mark). A change that is not a
// condition's own rewrite (a query moving conditions or tables about)
// renews the pass, which lets every mark lapse. Outside a pass nothing is
// marked. Pass numbers are unique across threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quill {

class TqvSqlRewritePass {
 public:
  TqvSqlRewritePass() noexcept : fOuter(tCurrent) { tCurrent = NextNumber(); }
  // The marks of this pass lapse; an enclosing pass continues under a new
  // number, since this one may have changed what it had marked.
  ~TqvSqlRewritePass()
  {
    tLastEnded = fOuter != 0 ? 0 : tCurrent;
    tCurrent = fOuter != 0 ? NextNumber() : 0;
  }
  TqvSqlRewritePass(const TqvSqlRewritePass&) = delete;
  TqvSqlRewritePass& operator=(const TqvSqlRewritePass&) = delete;

  // After a change other than a condition's own rewrite.
  static void Renew() noexcept
  {
    if (tCurrent != 0)
      tCurrent = NextNumber();
  }
  static bool IsSettled(uint64_t aMark) noexcept { return tCurrent != 0 && aMark == tCurrent; }
  static uint64_t SettledMark() noexcept { return tCurrent; }
  // aMark is the current pass's, or, outside every pass, the number the
  // last outermost pass of this thread ended with: whatever found nothing
  // to change under it is still settled (no change since could reach it
  // without asking it again).
  static bool SettledInLastPass(uint64_t aMark) noexcept
  {
    return aMark != 0 && (aMark == tCurrent || (tCurrent == 0 && aMark == tLastEnded));
  }

 private:
  static uint64_t NextNumber() noexcept { return sNext.fetch_add(1, std::memory_order_relaxed) + 1; }

  static inline std::atomic<uint64_t> sNext{0};
  static inline thread_local uint64_t tCurrent = 0;
  static inline thread_local uint64_t tLastEnded = 0;
  uint64_t fOuter;
};

// What the duplicate searches over a node's children found within a pass:
// no two of the first Verified() children are equal, unless one of them is
// the child changed since (its own rewrite answered true). Children
// appended later are unverified anyway. A change of the list made by other
// means forgets it, and so does a new or renewed pass.
class TqvSqlDistinctMemo {
 public:
  bool Holds() const noexcept { return TqvSqlRewritePass::IsSettled(fPass); }
  size_t Verified() const noexcept { return Holds() ? fVerified : 0; }
  const void* Changed() const noexcept { return fChanged; }
  // No two of the first aCount children are equal.
  void Set(size_t aCount) noexcept
  {
    fPass = TqvSqlRewritePass::SettledMark();
    fVerified = aCount;
    fChanged = nullptr;
  }
  // aChild (still in the list) was changed by its own rewrite.
  void NoteChanged(const void* aChild) noexcept
  {
    if (Holds() && (!fChanged || fChanged == aChild))
      fChanged = aChild;
    else
      Forget();
  }
  // The child at aIndex was removed; the others keep their order.
  void NoteRemoved(size_t aIndex) noexcept
  {
    if (aIndex < fVerified)
      --fVerified;
  }
  // The children from aIndex on were replaced or moved.
  void NoteChangedFrom(size_t aIndex) noexcept
  {
    if (aIndex < fVerified)
      fVerified = aIndex;
  }
  void Forget() noexcept
  {
    fPass = 0;
    fVerified = 0;
    fChanged = nullptr;
  }

 private:
  uint64_t fPass = 0;
  size_t fVerified = 0;
  const void* fChanged = nullptr;
};

}  // namespace quill
