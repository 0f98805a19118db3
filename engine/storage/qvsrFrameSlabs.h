// Cache frames of the buffer manager, taken from slabs: runs of frames of
// one block size allocated together, their pages faulted in with one call.
//
// A frame allocated alone with page alignment leaves the allocator's chunk
// header on a page of its own beside it, and each page of fresh memory is
// faulted in on its first touch, one fault a page, which costs tens of
// microseconds on a virtual machine. A cache that grows (a large cache
// filling up, a transaction whose changed blocks each need a new image)
// paid two faults a frame. A slab's frames lie side by side, and its
// pages are populated in one call (MADV_POPULATE_WRITE), which roughly
// halves what the first touch of each still costs there.
//
// Slabs grow from 64 KB to 1 MB as a size takes more of them, so that a
// small cache takes little; a size that has made 40 slabs maps its further
// ones as 2 MB huge pages. A slab goes back to the allocator (which may
// keep its memory for the next one) when its last frame comes back, unless
// it is the only slab of its size with frames to give; the buffer manager
// keeps frames for reuse in front of it, so that happens only when the
// cache gives memory back. Not thread-safe: the buffer manager calls it
// under its padlock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace quill {

class TqvFrameSlabs {
 public:
  // Block size indices 0..4 (4 KB .. 64 KB frames).
  static constexpr int32_t kSizes = 5;

  TqvFrameSlabs() = default;
  TqvFrameSlabs(const TqvFrameSlabs&) = delete;
  TqvFrameSlabs& operator=(const TqvFrameSlabs&) = delete;
  // Slabs whose frames all came back are freed; a slab with a frame
  // still out (an image pinned by a holder that outlives the manager) stays.
  ~TqvFrameSlabs();

  // A frame of 4 KB << aSizeIndex bytes, 4096-aligned; throws
  // std::bad_alloc when there is no memory for a new slab.
  uint8_t* Take(int32_t aSizeIndex);
  // Gives back a frame that Take answered for the same size index.
  void Give(int32_t aSizeIndex, uint8_t* aFrame) noexcept;

  // Bytes held in slabs (for tests).
  int64_t GetSlabBytes() const noexcept { return fSlabBytes; }

 private:
  struct TSlab {
    uint8_t* Base = nullptr;
    size_t Bytes = 0;
    // Frames not yet handed out at the end of the slab start here.
    size_t Carved = 0;
    int32_t Out = 0;
    // Mapped on its own (huge pages) rather than taken from the allocator.
    bool Mapped = false;
    // Place in the list of slabs with a frame to give, or -1.
    int32_t Open = -1;
    std::vector<uint8_t*> Free;
  };

  // Both need no allocation: NewSlab reserves the places.
  void AddOpen(int32_t aSizeIndex, TSlab& aSlab) noexcept;
  void RemoveOpen(int32_t aSizeIndex, TSlab& aSlab) noexcept;
  TSlab& NewSlab(int32_t aSizeIndex);

  // Slabs by base address.
  std::map<uintptr_t, TSlab> fSlabs;
  // Per size index: the slabs that have a frame to give, and how many
  // slabs the size has made so far (which sets the next one's size).
  std::vector<TSlab*> fOpen[kSizes];
  int32_t fMade[kSizes] = {};
  int64_t fSlabBytes = 0;
};

}  // namespace quill
