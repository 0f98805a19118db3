// The real server engine under the dataset-layer components: a started
// TqvServerEngine whose databases live in a temporary folder of its own,
// and the two things a dataset test asks of it (a table made from a
// dictionary, a table cursor on it). Free the components that use the
// engine (datasets, databases, sessions) before the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/dataset/qvdbDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "platform/Objects.h"

namespace quill {
class TqvDataDictionary;
}

namespace quill::test {

class TRealDatasetFolder {
 public:
  // Starts aEngine (a descendant made by the caller, owned from now on) or
  // a TqvServerEngine of its own.
  explicit TRealDatasetFolder(TqvServerEngine* aEngine = nullptr);
  ~TRealDatasetFolder();
  TRealDatasetFolder(const TRealDatasetFolder&) = delete;
  TRealDatasetFolder& operator=(const TRealDatasetFolder&) = delete;

  TqvServerEngine* Engine() const { return fEngine.get(); }
  // The folder's path (no trailing delimiter), for a database's AliasPath.
  std::u16string Path() const;
  const std::filesystem::path& Dir() const { return fDir; }

  // Makes (or replaces) the table aName from a copy of aDictionary through
  // the database; with aKeyField >= 0 the copy gets a unique index "ByKey"
  // over that field, which becomes the table's default index. The
  // database's answer.
  static TqvErrorCode CreateTable(TqvDatabase& aDatabase, std::u16string_view aName, TqvDataDictionary* aDictionary,
                                  int32_t aKeyField, std::u16string_view aPassword = {});
  // A read-write, shared table cursor on aName, or nullptr with the code
  // in aCode.
  static TqvAbstractCursor* OpenCursor(TqvAbstractDatabase* aDatabase, std::u16string_view aName, uint32_t aTimeout,
                                       TqvErrorCode& aCode, std::u16string_view aPassword = {});

 private:
  std::filesystem::path fDir;
  std::unique_ptr<TqvServerEngine, platform::TFreeObject> fEngine;
};

}  // namespace quill::test
