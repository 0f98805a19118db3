// The swap that puts a rebuilt table (the target of a pack or restructure,
// committed and synced) in the place of its source table on disk, so that
// no crash and no failing step ever loses the table or leaves it half
// swapped.
//
// The two tables may differ in their files (a restructure may add or drop
// one): the swap lists one entry per extension, flagged with the side that
// has the file. Before the first rename an intent file listing the entries
// is written and synced. Then, each step followed by a sync of the folder:
//   1. the source's files are renamed to the backup names (main file first);
//   2. the target's files are renamed to the source names (main file last);
//   3. the backup files are deleted (main file last);
//   4. the intent file is deleted.
// A failing step, or the next open of the folder after a crash, resolves
// the intent file: when the main file of the source name is present the
// swap either completed (the target's main file is gone from its own name)
// or never began (it is still there), and the backup files and the target
// files still under their own names go; otherwise the files under
// source names that only the target had go, every backup file returns
// under its source name (over a new file there; the main file last) and
// the target files still under their own names go. The intent file goes
// last. Without an intent file nothing is touched.
//
// Intent file "<source table name>.qvswap" in the table's folder, all
// integers little-endian:
//   4 bytes   "QVSW"
//   UInt32    layout version 1
//   UInt32    file count n (1 .. 64)
//   n times   three names, source, backup and target of entry i (entry 0
//             the main file): UInt16 length in UTF-16 units (1 .. 1024),
//             the units; names are file names in the folder, without path;
//             then a flags byte: 1 the source has the file, 2 the target
//             has it (entry 0 has both; no entry has neither)
//   UInt32    FNV-1a hash of every byte before it
// An intent file that does not read as this was never synced whole, so no
// rename followed it: it is deleted and nothing else is touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllTypes.h"

namespace quill {

inline constexpr char16_t qvTableSwapExtension[] = u".qvswap";

inline constexpr uint8_t qvSwapHasSource = 1;
inline constexpr uint8_t qvSwapHasTarget = 2;

// The entries of one swap, main file first; names without path.
struct TqvTableSwap {
  std::u16string Folder;  // with a trailing delimiter
  std::u16string SourceName;
  std::vector<std::u16string> Source;
  std::vector<std::u16string> Backup;
  std::vector<std::u16string> Target;
  std::vector<uint8_t> Flags;
};

// Runs the swap of the files (see the top). 0 when the target is in the
// source's place and nothing is left over; otherwise the code of the
// failing step (9218 for a failed write or sync, 15394 for a rename, 15393
// for a delete), with the source back in its place when the resolution
// could run (else the intent file stays for the next open of the folder).
// A swap whose intent file cannot be written renames nothing and deletes
// the target's files. aSwapped tells whether the target took the source's
// place: with a code it has when only the cleaning up after the last
// rename failed twice; the backup files and the intent file then stay, and
// the next resolution deletes them.
TqvErrorCode qvSwapTableFiles(const TqvTableSwap& aSwap, bool& aSwapped);

// Resolves the intent file of source aSourceName in aFolder when there is
// one (see the top): 0 when there is none or it was resolved, else the
// code of the step that failed (the intent file then stays). A task calls
// it before it opens the table, so that a swap left over from an earlier
// task is finished before the next one begins.
TqvErrorCode qvResolveTableSwap(std::u16string_view aFolder, std::u16string_view aSourceName);

// Resolves every intent file of aFolder (see the top). Never raises;
// answers the number of intent files resolved.
int32_t qvResolveTableSwaps(std::u16string_view aFolder);

// The intent file's bytes for aSwap, and the swap read back from them
// (false for bytes that do not read as an intent file).
std::vector<uint8_t> qvEncodeTableSwap(const TqvTableSwap& aSwap);
bool qvDecodeTableSwap(const std::vector<uint8_t>& aBytes, TqvTableSwap& aSwap);

}  // namespace quill
