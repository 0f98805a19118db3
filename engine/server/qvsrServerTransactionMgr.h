// The transaction manager of a server folder: it names the journals of the
// folder's transactions and keeps the folder's transaction counter file
// "qvTrans.cfg", from which the engine-wide LSN of the buffer manager is
// raised when the folder opens, so that new transactions get numbers above
// every number already stored in the folder's table files.
//
// "qvTrans.cfg": exactly 8 bytes, the next LSN as a signed 64-bit
// little-endian integer. A file of another length is not trusted, nor one
// older than a table file of the folder: each table file's modification
// time and the counter file's, packed into the DOS date-time form (date in
// the high 16 bits, time in the low 16 bits, seconds in units of 2, local
// time), are compared, and a table file whose packed time is greater than
// the counter file's plus 1000 makes the counter untrusted.
//
// Whatever the counter file says, the LSN is raised to at least the
// highest LSN of the folder's table headers (offset 8 of every table file)
// plus 1, so a counter written before a crash never lets an LSN be used
// twice. A folder whose counter file cannot be opened or created for
// writing becomes read-only. In-memory folders have no counter file and no
// journals, and start from LSN 1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/storage/qvsrTransaction.h"

namespace quill {

class TqvServerFolder;
class TqvBaseFile;
struct TqvJournalEngineClass;

inline constexpr char16_t qvTransCounterFileName[] = u"qvTrans.cfg";

// The journal engine class of every folder of every engine: the registered
// default until one is set. nullptr set means no journals.
const TqvJournalEngineClass* qvGetJournalEngineClass() noexcept;
void qvSetJournalEngineClass(const TqvJournalEngineClass* aClass) noexcept;

// A file time (seconds since 1970, UTC) in the packed DOS form of local
// time: ((year - 1980) << 25 | month << 21 | day << 16) | (hour << 11 |
// minute << 5 | second / 2). Times before 1980 pack as 1980-01-01 00:00.
uint32_t qvPackDosDateTime(int64_t aUnixSeconds);

class TqvServerTransactionMgr : public TqvBaseTransactionMgr {
  QV_CLASS(TqvServerTransactionMgr)
 public:
  // Loads the counter (may make the folder read-only) and raises the
  // buffer manager's LSN. When the counter file or a table header cannot be
  // read, the folder is made read-only: the counter could be too low, and
  // writing it (or a commit with LSNs from it) would lower the folder's.
  TqvServerTransactionMgr(TqvServerFolder* aFolder, TqvBufferManager* aBufferManager);
  // Writes a fresh LSN to the counter file and closes it.
  ~TqvServerTransactionMgr() override;

  // None for an in-memory or read-only folder or without a journal engine
  // class; else the configured class for the folder path, the number in
  // decimal (unsigned 32-bit), "." and "q$2".
  TqvJournalEnginePtr CreateJournal(int32_t aNumber) override;
  // The journal's file name for aNumber.
  std::u16string JournalName(int32_t aNumber) const;

  // The value the counter gave when the folder opened (before it was
  // raised into the buffer manager).
  int64_t GetLoadedCounter() const noexcept { return fLoadedCounter; }
  // Largest LSN at offset 8 of the folder's table files plus 1 (1 without
  // table files or in memory). A file that cannot be opened or is too short
  // counts as 0; a read that fails sets *aReadFailed (when given), since the
  // result may then be below that table's LSN.
  int64_t RecomputeCounter(bool* aReadFailed = nullptr) const;
  // The counter file passes the trust test.
  bool IsCounterTrusted() const;
  // Writes the buffer manager's next LSN (unless the folder is read-only or
  // in memory); with aClose the file is closed and let go.
  void SaveCounter(bool aClose) noexcept;

 private:
  void LoadCounter();
  std::u16string CounterFileName() const;

  TqvServerFolder* fFolder;
  std::unique_ptr<TqvBaseFile, platform::TFreeObject> fCounterFile;
  int64_t fLoadedCounter = 0;
  // The counter file passed the trust test but its read failed.
  bool fCounterReadFailed = false;
};

}  // namespace quill
