// The public cursor frame (time-out start, session lock, catch, leave) and a
// read-access row (the table's read portal around the inner part), each
// against a direct call of the same inner part; the counters print the
// frame's cost as a ratio to the direct call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerSession.h"
#include "tests/engine/server/FrameTestCursor.h"

namespace quill {

class TBenchFrameCursor : public test::TFrameInnerParts<TqvServerBaseCursor> {
  QV_CLASS(TBenchFrameCursor)
 public:
  explicit TBenchFrameCursor(TqvAbstractDatabase* aDatabase) : TFrameInnerParts(3, aDatabase, true, 0u) {}
  // A read access as a table cursor outside a transaction takes it.
  TqvErrorCode AcquireTableAccess(bool, bool) override
  {
    Portal.BeginRead();
    return qvErrNone;
  }
  void ReleaseTableAccess() override { Portal.EndRead(); }
  TqvInternalReadWritePortal Portal;
};

QV_IMPLEMENT_CLASS(TBenchFrameCursor, TqvServerBaseCursor)

namespace {

struct TFrameSetup {
  TFrameSetup()
  {
    Engine.reset(platform::Create<TqvServerEngine>());
    Engine->SetMaxRAM(32);
    Engine->SetTempStoreSize(0);
    Engine->Open();
    TqvAbstractSession* session = nullptr;
    Engine->SessionOpen(session, u"Bench", u"", u"127.0.0.1", 0);
    TqvAbstractDatabase* database = nullptr;
    session->DatabaseOpen(database, u"Path", u"#framebench", nullptr, 2, 1, 0);
    Cursor = platform::Create<TBenchFrameCursor>(database);
  }
  std::unique_ptr<TqvServerEngine, platform::TFreeObject> Engine;
  TBenchFrameCursor* Cursor = nullptr;
};

// Nanoseconds per call of aCall over aCount calls.
template <class F>
double NsPerCall(int aCount, F&& aCall)
{
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < aCount; ++i)
    aCall();
  std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / aCount;
}

// range(0): 0 a plain row (GetBookmark), 1 a read-access row (GetRecNo).
void BM_CursorFrame(benchmark::State& aState)
{
  TFrameSetup setup;
  TBenchFrameCursor* cursor = setup.Cursor;
  const bool readAccess = aState.range(0) != 0;
  uint8_t bookmark[32] = {};
  int32_t recNo = 0;
  cursor->Called.reserve(8);
  auto framed = [&] {
    cursor->Called.clear();
    return readAccess ? cursor->GetRecNo(recNo, false) : cursor->GetBookmark(bookmark, 32);
  };
  auto direct = [&] {
    cursor->Called.clear();
    return readAccess ? cursor->DoGetRecNo(recNo, false) : cursor->DoGetBookmark(bookmark, 32);
  };
  for (auto _ : aState)
    benchmark::DoNotOptimize(framed());
  const double framedNs = NsPerCall(20000, [&] { benchmark::DoNotOptimize(framed()); });
  const double directNs = NsPerCall(20000, [&] { benchmark::DoNotOptimize(direct()); });
  aState.counters["direct_ns"] = directNs;
  aState.counters["framed_ns"] = framedNs;
  aState.counters["ratio"] = directNs > 0 ? framedNs / directNs : 0;
}
BENCHMARK(BM_CursorFrame)->Arg(0)->Arg(1);

}  // namespace
}  // namespace quill
