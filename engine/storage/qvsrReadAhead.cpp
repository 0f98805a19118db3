#include "engine/storage/qvsrReadAhead.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/storage/qvsrBlockData.h"

namespace quill {

TqvBlockReadAhead::TqvBlockReadAhead(ISource& aSource, const std::atomic<uint64_t>& aWrites)
    : fSource(aSource), fWrites(aWrites)
{
}

TqvBlockReadAhead::~TqvBlockReadAhead()
{
  End();
}

unsigned TqvBlockReadAhead::KindOf(const uint8_t* aImage) noexcept
{
  return qvHasSignature(aImage, "QVIH") ? kIndexNodes : kOtherBlocks;
}

void TqvBlockReadAhead::NoteKind(uint32_t aNumber, unsigned aKind) noexcept
{
  for (TRun* run : {&fScan, &fOther})
    if (run->Length > 0 && run->Next == aNumber + 1) {
      run->Kinds = uint8_t(run->Kinds | aKind);
      ++run->Known;
      return;
    }
}

void TqvBlockReadAhead::JudgeGuess(uint32_t aNumber, const uint8_t* aHead) noexcept
{
  if (!fGuess.Pending || fGuess.After != aNumber)
    return;
  fGuess.Pending = false;
  if (!fStop && KindOf(aHead) != kIndexNodes)
    QueueNeighbour(aNumber + 1, fGuess.Size, fGuess.Position, fGuess.Handle);
}

void TqvBlockReadAhead::LearnHead(uint32_t aNumber, const uint8_t* aHead) noexcept
{
  std::lock_guard<std::mutex> lock(fLock);
  JudgeGuess(aNumber, aHead);
}

void TqvBlockReadAhead::Learn(uint32_t aNumber, const uint8_t* aImage) noexcept
{
  const unsigned kind = KindOf(aImage);
  std::lock_guard<std::mutex> lock(fLock);
  JudgeGuess(aNumber, aImage);
  NoteKind(aNumber, kind);
}

TqvBlockReadAhead::TSlot* TqvBlockReadAhead::Find(uint32_t aNumber) noexcept
{
  for (TSlot& slot : fSlots)
    if (slot.State != TState::Empty && slot.Number == aNumber)
      return &slot;
  return nullptr;
}

bool TqvBlockReadAhead::Read(uint32_t aNumber, uint8_t* aDest, int32_t aSize, int64_t aPosition, int aHandle)
{
  std::unique_lock<std::mutex> lock(fLock);
  bool served = false;
  if (TSlot* slot = Find(aNumber)) {
    // While the worker reads this block, the reader reads the next queued
    // one after it rather than wait: both threads decrypt. A queued block
    // further away (read ahead after a block read alone) may never be
    // wanted: the reader waits instead, but only as long as a read takes
    // twice. A worker put aside by a busy machine in the middle of the
    // block may not go on for a whole time slice: the reader then reads
    // the block itself, and the worker's copy goes later as a block nobody
    // took, without shrinking the window.
    // A block queued and not begun (the worker is busy with other blocks,
    // or not running yet) is read here, together with the nearest queued
    // block of the window after it: two blocks deciphered together take
    // less than two one after the other.
    if (slot->State == TState::Queued) {
      // The reader wants this block whatever its kind.
      slot->Kinds = kAllKinds;
      TSlot* next = nullptr;
      for (TSlot& candidate : fSlots)
        if (candidate.State == TState::Queued && candidate.Number - aNumber - 1 < uint32_t(kWindow) &&
            (!next || candidate.Number < next->Number))
          next = &candidate;
      ReadSlot(*slot, next, lock);
    }
    while (slot->State == TState::Reading) {
      // The two nearest queued blocks after it, read together.
      TSlot* other = nullptr;
      TSlot* second = nullptr;
      for (TSlot& candidate : fSlots)
        if (candidate.State == TState::Queued && candidate.Number - aNumber - 1 < uint32_t(kWindow)) {
          if (!other || candidate.Number < other->Number) {
            second = other;
            other = &candidate;
          } else if (!second || candidate.Number < second->Number) {
            second = &candidate;
          }
        }
      if (other) {
        ReadSlot(*other, second, lock);
      } else if (!AwaitRead(*slot, lock)) {
        slot->Alone = true;
        break;
      }
    }
    // Only an image read while no write ran and with no write since is
    // what the file holds now.
    if (slot->State == TState::Ready && slot->Number == aNumber && slot->Size == aSize &&
        slot->Position == aPosition && slot->Generation == fWrites.load()) {
      std::memcpy(aDest, slot->Buffer.get(), size_t(aSize));
      served = true;
      fHits.fetch_add(1, std::memory_order_relaxed);
      if (!slot->Alone)
        fWindow = std::min(kWindow, fWindow * 2);
    }
    if (slot->Number == aNumber && slot->State != TState::Reading)
      slot->State = TState::Empty;
  }
  // Two runs are followed, so that reads of other blocks between the
  // blocks of a scan (its index leaves) do not end it. A run of two or more
  // blocks also goes on past a few blocks it skips (the leaves between the
  // data blocks of a record walk).
  const auto continues = [aNumber](const TRun& aRun) {
    return aRun.Length > 0 && (aNumber == aRun.Next || (aRun.Length >= 2 && aNumber - aRun.Next <= kSkip));
  };
  bool sequential = false;
  if (continues(fScan)) {
    ++fScan.Length;
    sequential = true;
  } else if (continues(fOther)) {
    ++fOther.Length;
    std::swap(fScan, fOther);
    sequential = true;
  } else {
    fOther = {aNumber + 1, 1, 0, 0};
  }
  if (sequential)
    fScan.Next = aNumber + 1;
  if (served)
    NoteKind(aNumber, KindOf(aDest));
  if (sequential) {
    if (fScan.Length >= 2 && !fStop)
      Queue(aNumber + 1, fWindow, aSize, aPosition + aSize, aHandle);
  } else if (!served && !fStop) {
    // A block read alone: the block after it is read ahead in a free slot,
    // as the next data block of a short range scan that starts here, once
    // its head shows that it is no index node (LearnHead, Learn).
    fGuess = {true, aNumber, aSize, aPosition + aSize, aHandle};
    return served;
  }
  fGuess.Pending = false;
  return served;
}

void TqvBlockReadAhead::Queue(uint32_t aFirst, int32_t aCount, int32_t aSize, int64_t aFirstPosition, int aHandle)
{
  if (!Started(aSize) && !StartWorker(aSize))
    return;
  const auto inWindow = [&](uint32_t aNumber) { return aNumber - aFirst < uint32_t(aCount); };
  const uint8_t kinds = fScan.Known >= kKnownToFilter && fScan.Kinds != 0 ? fScan.Kinds : uint8_t(kAllKinds);
  bool queued = false;
  for (int32_t k = 0; k < aCount; ++k) {
    const uint32_t number = aFirst + uint32_t(k);
    if (number < aFirst)
      break;
    if (TSlot* known = Find(number)) {
      // A block read before a write is read again.
      if (known->State == TState::Ready && known->Generation != fWrites.load()) {
        known->State = TState::Queued;
        queued = true;
      }
      // A block skipped for its kind is deciphered once the run reads
      // other kinds.
      if (known->State == TState::Skipped && known->Kinds != kinds) {
        known->State = TState::Queued;
        known->Kinds = kinds;
        queued = true;
      }
      continue;
    }
    TSlot* free =
        FreeSlot([&](const TSlot& aSlot) { return aSlot.State != TState::Reading && !inWindow(aSlot.Number); });
    if (!free)
      break;
    // A block of a run decrypted that nobody took: the window halves.
    if (free->State == TState::Ready && !free->Alone)
      fWindow = std::max(1, fWindow / 2);
    free->State = TState::Queued;
    free->Alone = false;
    free->Kinds = kinds;
    free->Number = number;
    free->Size = aSize;
    free->Position = aFirstPosition + int64_t(k) * aSize;
    free->Handle = aHandle;
    queued = true;
  }
  if (queued)
    fWork.notify_one();
}

void TqvBlockReadAhead::QueueNeighbour(uint32_t aNumber, int32_t aSize, int64_t aPosition, int aHandle)
{
  if (aNumber == 0 || Find(aNumber))
    return;
  if (!Started(aSize) && !StartWorker(aSize))
    return;
  // The block after an earlier block read alone that is not begun yet is
  // dropped: the newest guess goes first (a worker that is behind, as on a
  // busy machine, reads what the reader is about to want).
  for (TSlot& slot : fSlots)
    if (slot.State == TState::Queued && slot.Alone)
      slot.State = TState::Empty;
  // A slot of the scan's window stays; a block read ahead before that
  // nobody took may go (the window shrinks only for blocks of the scan).
  const auto inScan = [&](const TSlot& aSlot) {
    return fScan.Length >= 2 && aSlot.Number - fScan.Next < uint32_t(fWindow);
  };
  TSlot* free = FreeSlot([&](const TSlot& aSlot) {
    return (aSlot.State == TState::Ready || aSlot.State == TState::Skipped) && !inScan(aSlot);
  });
  if (!free)
    return;
  free->State = TState::Queued;
  free->Alone = true;
  free->Kinds = kAllKinds;
  free->Number = aNumber;
  free->Size = aSize;
  free->Position = aPosition;
  free->Handle = aHandle;
  fWork.notify_one();
}

bool TqvBlockReadAhead::StartWorker(int32_t aSize) noexcept
{
  try {
    if (aSize != fBufferSize) {
      // New buffers for another block size, once no block of the old size
      // is being read.
      for (TSlot& slot : fSlots)
        if (slot.State == TState::Reading)
          return false;
      for (TSlot& slot : fSlots) {
        slot.State = TState::Empty;
        slot.Buffer.reset();
      }
      fBufferSize = 0;
      for (TSlot& slot : fSlots)
        slot.Buffer.reset(new uint8_t[size_t(aSize)]);
      fBufferSize = aSize;
      fShortestRead = {};
    }
    if (!fWorker.joinable() && !fHeld) {
      fSource.PrepareWorker();
      fWorker = std::thread([this] { Work(); });
    }
    return true;
  } catch (...) {
    // Without buffers or worker nothing is read ahead.
    for (TSlot& slot : fSlots)
      if (slot.State != TState::Reading)
        slot.State = TState::Empty;
    return false;
  }
}

template <typename F>
TqvBlockReadAhead::TSlot* TqvBlockReadAhead::FreeSlot(F&& aMayGo) noexcept
{
  for (TSlot& slot : fSlots)
    if (slot.State == TState::Empty)
      return &slot;
  for (TSlot& slot : fSlots)
    if (aMayGo(std::as_const(slot)))
      return &slot;
  return nullptr;
}

TqvBlockReadAhead::TSlot* TqvBlockReadAhead::NextQueuedAfter(TSlot& aFirst) noexcept
{
  const TState state = aFirst.State;
  aFirst.State = TState::Reading;
  TSlot* next = NextQueued();
  aFirst.State = state;
  return next && next->Handle == aFirst.Handle ? next : nullptr;
}

TqvBlockReadAhead::TSlot* TqvBlockReadAhead::NextQueued() noexcept
{
  // A block of the run goes before the block after a block read alone: a
  // scan that meets a block of another structure keeps its pace.
  TSlot* next = nullptr;
  for (TSlot& slot : fSlots)
    if (slot.State == TState::Queued &&
        (!next || (slot.Alone == next->Alone ? slot.Number < next->Number : next->Alone)))
      next = &slot;
  return next;
}

bool TqvBlockReadAhead::AwaitRead(const TSlot& aSlot, std::unique_lock<std::mutex>& aLock) noexcept
{
  using TClock = std::chrono::steady_clock;
  const TClock::duration shortest = aSlot.Paired ? fShortestPairRead : fShortestRead;
  if (shortest == TClock::duration::zero())
    return false;
  const TClock::time_point deadline = aSlot.Began + 2 * shortest;
  const uint64_t ended = fReadsEnded.load();
  aLock.unlock();
  // A read takes microseconds: the reader spins rather than sleep and be
  // woken (a wake-up can take as long as the read).
  while (fReadsEnded.load() == ended && TClock::now() < deadline) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
  aLock.lock();
  return aSlot.State != TState::Reading || TClock::now() < deadline;
}

void TqvBlockReadAhead::ReadSlot(TSlot& aSlot, TSlot* aSecond, std::unique_lock<std::mutex>& aLock) noexcept
{
  using TClock = std::chrono::steady_clock;
  // Two blocks are read together only through one descriptor.
  if (aSecond && aSecond->Handle != aSlot.Handle)
    aSecond = nullptr;
  const TClock::time_point began = TClock::now();
  for (TSlot* slot : {&aSlot, aSecond})
    if (slot) {
      slot->State = TState::Reading;
      slot->Began = began;
      slot->Paired = aSecond != nullptr;
    }
  uint8_t* buffer = aSlot.Buffer.get();
  const int32_t size = aSlot.Size;
  const int64_t position = aSlot.Position;
  const int handle = aSlot.Handle;
  uint8_t* secondBuffer = aSecond ? aSecond->Buffer.get() : nullptr;
  const int64_t secondPosition = aSecond ? aSecond->Position : 0;
  const unsigned kinds = aSlot.Kinds;
  const unsigned secondKinds = aSecond ? aSecond->Kinds : kAllKinds;
  aLock.unlock();
  // The write generation around the read: even and unchanged means no
  // write ran meanwhile.
  const uint64_t before = fWrites.load();
  unsigned read = 0;
  if ((before & 1) == 0) {
    if (secondBuffer)
      read = fSource.ReadAheadTwo(handle, buffer, position, secondBuffer, secondPosition, size, kinds, secondKinds);
    else
      read = fSource.ReadAhead(handle, buffer, size, position, kinds);
  }
  const uint64_t after = fWrites.load();
  const TClock::duration took = TClock::now() - began;
  aLock.lock();
  TClock::duration& shortest = aSecond ? fShortestPairRead : fShortestRead;
  const unsigned all = aSecond ? 3 : 1;
  if (read == all && (shortest == TClock::duration::zero() || took < shortest))
    shortest = took;
  fReadsEnded.fetch_add(1);
  const int skipped = ((read >> 2) & 1) + ((read >> 3) & 1);
  fReads.fetch_add((aSecond ? 2 : 1) - skipped, std::memory_order_relaxed);
  if (skipped)
    fSkipped.fetch_add(skipped, std::memory_order_relaxed);
  unsigned bit = 1;
  for (TSlot* slot : {&aSlot, aSecond}) {
    if (!slot)
      continue;
    if ((read & bit) && before == after) {
      slot->State = TState::Ready;
      slot->Generation = before;
    } else if (read & (bit << 2)) {
      // Never handed out: no write can make it wrong.
      slot->State = TState::Skipped;
    } else {
      slot->State = TState::Empty;
    }
    bit <<= 1;
  }
  fChanged.notify_all();
}

void TqvBlockReadAhead::Work() noexcept
{
  std::unique_lock<std::mutex> lock(fLock);
  for (;;) {
    if (fStop)
      break;
    TSlot* next = NextQueued();
    if (!next) {
      fWork.wait(lock);
      continue;
    }
    ReadSlot(*next, NextQueuedAfter(*next), lock);
  }
}

void TqvBlockReadAhead::End() noexcept
{
  std::unique_lock<std::mutex> lock(fLock);
  fStop = true;
  for (TSlot& slot : fSlots)
    if (slot.State == TState::Queued)
      slot.State = TState::Empty;
  fWork.notify_all();
  std::thread worker = std::move(fWorker);
  lock.unlock();
  if (worker.joinable()) {
    try {
      worker.join();
    } catch (...) {
      // join fails only for a thread that is not joinable.
    }
  }
  lock.lock();
  for (TSlot& slot : fSlots)
    slot.State = TState::Empty;
  fStop = false;
  fScan = {};
  fOther = {};
  fGuess = {};
  fWindow = 1;
}

void TqvBlockReadAhead::Hold() noexcept
{
  End();
  std::lock_guard<std::mutex> lock(fLock);
  fHeld = true;
}

int32_t TqvBlockReadAhead::RunQueued() noexcept
{
  std::unique_lock<std::mutex> lock(fLock);
  int32_t read = 0;
  while (TSlot* next = NextQueued()) {
    TSlot* second = NextQueuedAfter(*next);
    ReadSlot(*next, second, lock);
    read += second ? 2 : 1;
  }
  return read;
}

void TqvBlockReadAhead::WaitIdle()
{
  std::unique_lock<std::mutex> lock(fLock);
  fChanged.wait(lock, [&] {
    for (const TSlot& slot : fSlots)
      if (slot.State == TState::Queued || slot.State == TState::Reading)
        return false;
    return true;
  });
}

}  // namespace quill
