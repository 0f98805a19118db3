// The durable transaction of QuillDB's drivers in the comparison.
#pragma once

#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrTransaction.h"

namespace quill::bench {

// Commits the way the server engine does at the outermost level: the
// buffer manager journals the changed blocks and makes them committed, the
// flush list writes the files with write-through and then removes the
// journal.
class TCompareTransaction : public TqvBaseTransaction {
  QV_CLASS(TCompareTransaction)
 public:
  using TqvBaseTransaction::TqvBaseTransaction;
  void Commit() override
  {
    TqvBaseTransactionLevel* level = GetCurrentLevel();
    TqvFlushList flushList;
    GetBufferManager()->CommitTransaction(this, &flushList, false);
    flushList.Flush(true);
    level->Free();
  }
  void Rollback() override
  {
    TqvBaseTransactionLevel* level = GetCurrentLevel();
    GetBufferManager()->RollbackTransaction(this);
    level->Free();
  }
};

}  // namespace quill::bench
