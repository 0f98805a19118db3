// A pass of step-by-step simplification: the statements call a rewrite
// again and again, each call making at most one change anywhere in the
// statement. Within one pass, a search condition whose rewrite found
// nothing to change is marked settled with the pass's number and is not
// walked again: nothing under it has changed since (a change below it makes
// its rewrite answer true, which clears the mark). A change that is not a
// condition's own rewrite (a query moving conditions or tables about)
// renews the pass, which lets every mark lapse. Outside a pass nothing is
// marked. Pass numbers are unique across threads.
#pragma once

#include <atomic>
#include <cstdint>

namespace quill {

class TqvSqlRewritePass {
 public:
  TqvSqlRewritePass() noexcept : fOuter(tCurrent) { tCurrent = NextNumber(); }
  // The marks of this pass lapse; an enclosing pass continues under a new
  // number, since this one may have changed what it had marked.
  ~TqvSqlRewritePass() { tCurrent = fOuter != 0 ? NextNumber() : 0; }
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

 private:
  static uint64_t NextNumber() noexcept { return sNext.fetch_add(1, std::memory_order_relaxed) + 1; }

  static inline std::atomic<uint64_t> sNext{0};
  static inline thread_local uint64_t tCurrent = 0;
  uint64_t fOuter;
};

}  // namespace quill
