// A table with a full-text descriptor in a folder on disk, reached through
// a session and a database of a started server engine, with the helpers the
// full-text engine tests share: records as values, cursors, positioning,
// and the token keys and bit arrays read back from the files.
//
// The table "Notes":
//   0 Id    AutoInc; unique index "ById" (the default)
//   1 Ref   Word32; unique index "ByRef": the location index
//   2 Title WideString of 120  (extractor 0)
//   3 Body  NullString of 200  (extractor 1)
//   4 Memo  memo BLOB          (extractor 2)
//   5 WMemo wide memo BLOB     (extractor 3)
//   6 Num   Int32              (extractor 4: no text, no tokens)
// Full-text index "Default" over ByRef: the default category separator and
// a lower-case filter; token indexes "Words" (bit-array, per field and per
// record, segment index, MaxTokenSize 16, forward and reverse keys) and
// "Main" (main index "Tokens", MaxTokenSize 20, with location, for records
// whose Num is below 50 or NULL).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/server/fulltext/qvsrFulltextTableEngine.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "tests/engine/server/ServerFolderTestSupport.h"

namespace quill::test {

enum TNoteField : int32_t { nfId, nfRef, nfTitle, nfBody, nfMemo, nfWMemo, nfNum };

constexpr int32_t kWordsTokenSize = 16;
constexpr int32_t kMainTokenSize = 20;
constexpr int32_t kMainNumLimit = 50;

// aSeparatorDistance: the separator distance of the category separator.
TqvItemPtr<TqvServerDataDict> NotesDictionary(int32_t aSeparatorDistance = 1);
// The same table without the "Fulltext" descriptor.
TqvItemPtr<TqvServerDataDict> PlainNotesDictionary();

struct TNote {
  uint32_t Ref = 0;
  std::optional<std::u16string> Title;
  std::optional<std::string> Body;
  std::optional<std::string> Memo;
  std::optional<std::u16string> WMemo;
  std::optional<int32_t> Num;
};

// (segment, token, field) of a bit-array key; field -1 for the per-record
// keys.
using TWordKey = std::tuple<uint16_t, std::u16string, int16_t>;
// Every forward key with the bits of its bit array.
using TWordIndex = std::map<TWordKey, std::set<uint32_t>>;
// (token, location) of every main-index token key, with its count.
using TMainIndex = std::map<std::pair<std::u16string, uint32_t>, int32_t>;

class FulltextTableTest : public TempDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the engine, opens a session and a database on the folder.
  void Start();
  // Frees the cursors, stops the engine and starts it again.
  void Reopen();
  void CreateTable(TqvDataDictionary* aDictionary = nullptr, std::u16string_view aName = u"Notes");

  TqvServerTableCursor* Cursor(std::u16string_view aIndex = u"ByRef", bool aCachingBlobs = false,
                               std::u16string_view aTable = u"Notes");
  void FreeCursors();
  TqvFieldsDescriptor* Fields() const;
  TqvFulltextTableEngine& TableEngine() const;

  // The record of aNote; its BLOBs are made through aCursor.
  std::vector<uint8_t> Record(TqvServerTableCursor* aCursor, const TNote& aNote);
  TqvErrorCode Insert(TqvServerTableCursor* aCursor, const TNote& aNote);
  // Positions aCursor (on ByRef) on the record aRef and reads it.
  TqvErrorCode GoTo(TqvServerTableCursor* aCursor, uint32_t aRef, std::vector<uint8_t>* aRecord = nullptr);
  // Replaces the record aRef by aNote (its BLOBs freed, new ones made), or
  // deletes it.
  TqvErrorCode Modify(TqvServerTableCursor* aCursor, uint32_t aRef, const TNote& aNote);
  TqvErrorCode Delete(TqvServerTableCursor* aCursor, uint32_t aRef);

  // The committed token keys. ReadWords also checks each BLOB: its count
  // equals its set bits (never 0), and the reverse keys mirror the forward
  // ones with the same BLOB numbers.
  TWordIndex ReadWords();
  TMainIndex ReadMain();
  // The BLOB's bytes from the full-text BLOB storage.
  std::string ReadBitArray(TqvBlobNr aBlobNr);

  TServerEnginePtr fEngine;
  TqvAbstractSession* fSession = nullptr;
  TqvServerDatabase* fDb = nullptr;
  std::vector<std::unique_ptr<TqvServerTableCursor, platform::TFreeObject>> fCursors;
};

}  // namespace quill::test
