// The simple stream engine ("ft4jGfqqqii", the only stream engine): every
// stream is a chain of "QVSH" blocks of the table file, found through an
// 8-byte header section; named streams are listed in a directory that is
// itself such a chain.
//
// Header section (the stream descriptor's section, "Stream" without one):
//   0  4  first block of the "DICT" stream (0: none)
//   4  4  first block of the directory chain (0: no named streams)
// Stream block (integers little-endian):
//   0   4  "QVSH"               20  4  chain kind: "DICT", "USER" or "SMAP"
//   4   4  own block number     24  4  total stream length (first block
//   8   8  LSN (0 when                 only; 0 in the others)
//          allocated)           28  4  the chain's first block
//   16  4  next block (-1: last) 32  .. data, usable - 32 bytes; every block
//                                      but the last is full
// Directory (chain kind "SMAP"): Int32 entry count, then per entry a length
// byte, the name in the system ANSI code page and the Int32 first block of
// the stream's "USER" chain. In memory it is sorted without letter case and
// holds no name twice. "DICT" is never in the directory.
//
// A rewrite keeps the first block of a chain, so the section entry or the
// directory entry that points at it stays valid.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/engines/qvsrStreamEngineBase.h"

namespace quill {

class TqvBaseFileHeaderAccess;
class TqvPinnedBlock;

class TqvSimpleStreamEngine : public TqvBaseStreamEngine {
  QV_CLASS_META(TqvSimpleStreamEngine, TqvStreamEngineClass)
 public:
  // With a transaction the 8-byte section is created and zeroed; without,
  // the existing one is found.
  TqvSimpleStreamEngine(TqvBaseStreamDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                        TqvBlockAccess* aBlockAccess);
  static TqvBaseStreamEngine* Create(TqvBaseStreamDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                                     TqvBlockAccess* aBlockAccess);

  void FreeChain(TqvBaseTransaction* aTransaction, uint32_t aFirst) override;
  void ReadChain(TqvBaseTransaction* aTransaction, uint32_t aFirst, platform::TStream* aStream) override;
  void WriteChain(TqvBaseTransaction* aTransaction, uint32_t& aFirst, const char (&aKind)[5], bool aNew,
                  platform::TStream* aStream) override;
  // The directory's names, then "DICT" when the table has a dictionary
  // stream.
  TqvErrorCode GetStreamNames(TqvBaseTransaction* aTransaction, platform::TStringList& aNames) override;
  TqvErrorCode DeleteStream(TqvBaseTransaction* aTransaction, std::u16string_view aName) override;
  TqvErrorCode ReadStream(TqvBaseTransaction* aTransaction, std::u16string_view aName,
                          platform::TStream* aStream) override;
  // A name that does not fit a directory entry (more than 255 bytes in the
  // system code page, or characters it lacks) is refused with 9986.
  TqvErrorCode WriteStream(TqvBaseTransaction* aTransaction, std::u16string_view aName,
                           platform::TStream* aStream) override;

  int32_t GetSectionOffset() const noexcept { return fSectionOffset; }

 private:
  using TDirectory = std::vector<std::pair<std::u16string, uint32_t>>;

  // A chain block, read and checked (15409, 15421).
  TqvPinnedBlock ReadBlock(TqvBaseTransaction* aTransaction, uint32_t aNumber, bool aForUpdate);
  // A new block of the engine's owner, linked from aPrevious when given.
  TqvPinnedBlock NewBlock(TqvBaseFileHeaderAccess& aHeader, TqvBaseTransaction* aTransaction,
                          TqvPinnedBlock* aPrevious);
  // Frees the blocks after the first (with aKeepFirst) or all of them.
  void FreeBlocks(TqvBaseFileHeaderAccess& aHeader, TqvBaseTransaction* aTransaction, uint32_t aFirst,
                  bool aKeepFirst);
  void WriteChainWith(TqvBaseFileHeaderAccess& aHeader, TqvBaseTransaction* aTransaction, uint32_t& aFirst,
                      const char (&aKind)[5], bool aNew, platform::TStream* aStream);
  TDirectory ReadDirectory(TqvBaseTransaction* aTransaction, uint32_t aFirst);
  void WriteDirectory(TqvBaseFileHeaderAccess& aHeader, TqvBaseTransaction* aTransaction, const TDirectory& aEntries);
  // The position of aName, or where it would be inserted (aFound false).
  static size_t FindEntry(const TDirectory& aEntries, std::u16string_view aName, bool& aFound);

  int32_t fSectionOffset = 0;
};

// Unit start and end: registers the engine as "ft4jGfqqqii" and removes it.
void qvseStreamEngineSimpleInitialize();
void qvseStreamEngineSimpleFinalize();

}  // namespace quill
