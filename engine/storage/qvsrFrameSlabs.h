// Cache frames of the buffer manager, taken from slabs: runs of frames of
// one block size mapped together with their pages populated in one call.
//
// A page of fresh memory is otherwise faulted in on its first touch, one
// fault a page, and a fault costs tens of microseconds on a virtual
// machine; a cache that grows (a large cache filling up, a transaction
// whose changed blocks each need a new image) paid that for every frame,
// and for the page of the allocator's chunk header beside it. A populated
// slab costs about one microsecond a page, and its frames are page-aligned
// with nothing between them.
//
// Slabs grow from 64 KB to 2 MB as a size takes more of them, so that a
// small cache maps little. A slab goes back to the system when its last
// frame comes back, unless it is the only slab of its size with frames to
// give; the buffer manager keeps frames for reuse in front of it, so that
// happens only when the cache gives memory back. Not thread-safe: the
// buffer manager calls it under its padlock.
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
  // Slabs whose frames all came back are unmapped; a slab with a frame
  // still out (an image pinned by a holder that outlives the manager) stays.
  ~TqvFrameSlabs();

  // A frame of 4 KB << aSizeIndex bytes, 4096-aligned; throws
  // std::bad_alloc when no memory can be mapped.
  uint8_t* Take(int32_t aSizeIndex);
  // Gives back a frame that Take answered for the same size index.
  void Give(int32_t aSizeIndex, uint8_t* aFrame) noexcept;

  // Bytes mapped in slabs (for tests and statistics).
  int64_t GetMappedBytes() const noexcept { return fMappedBytes; }

 private:
  struct TSlab {
    uint8_t* Base = nullptr;
    size_t Bytes = 0;
    // Frames not yet handed out at the end of the slab start here.
    size_t Carved = 0;
    int32_t Out = 0;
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
  // slabs the size has mapped so far (which sets the next one's size).
  std::vector<TSlab*> fOpen[kSizes];
  int32_t fMade[kSizes] = {};
  int64_t fMappedBytes = 0;
};

}  // namespace quill
