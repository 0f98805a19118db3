// Full-text indexing against SQLite FTS5 on the same generated documents:
// QuillDB's table cursor inserts the documents into a table with a
// bit-array token index and a main-index token index, SQLite inserts them
// into an FTS5 table ("unicode61" tokenizer, diacritics kept); both in one
// transaction, both in memory. Then both look up the same words: QuillDB
// by the word's forward key and its bit array, and by the main index's
// keys of the word; SQLite by MATCH. The match counts must agree (the
// documents hold no hyphens or underscores, which the tokenizers treat
// differently). Counters: indexing throughput in MB of text (UTF-8) per
// second, nanoseconds per lookup, and the ratios to SQLite.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <bit>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/server/fulltext/qvsdDataDictionaryFulltext.h"
#include "engine/server/fulltext/qvsdKeyEngineToken.h"
#include "engine/server/fulltext/qvsrFulltextTableEngine.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace quill {
namespace {

// Generates a fixed set of documents, indexes it in a QuillDB engine and then in an in-memory
// SQLite database, and looks up the same 300 words in each. TCorpus supplies the texts and the
// vocabulary, DocumentsDictionary the table layout, and the benchmark function drives both engines
// one after the other. Field and index numbers tie the dictionary to the lookup code, which
// reaches the engines by those numbers. The timings become counters only after the counts per word
// from both QuillDB paths have matched those of SQLite.
constexpr int32_t kDocuments = 5000;
constexpr int32_t kWordsPerDocument = 40;
constexpr int32_t kVocabulary = 3000;
constexpr int32_t kLookups = 300;
// Limit given to both token indices; the generated words have at most 11 letters.
constexpr int32_t kTokenSize = 20;

// Words of 3 to 11 lower- and upper-case letters, some with umlauts;
// documents of words separated by blanks and a few commas and full stops.
struct TCorpus {
  TCorpus()
  {
    // The constant seed makes the corpus the same in every run. Adding, removing or reordering a
    // draw below changes all text that follows it.
    std::mt19937 random(7);
    const std::u16string letters = u"abcdefghijklmnopqrstuvwxyz\u00E4\u00F6\u00FC";
    for (int32_t i = 0; i < kVocabulary; ++i) {
      std::u16string word;
      // 3 plus a remainder of 0 to 8 gives the 3 to 11 letters.
      const int32_t length = 3 + int32_t(random() % 9);
      for (int32_t j = 0; j < length; ++j) {
        // The first letter comes from the 26 plain letters only, so the subtraction of 32 below
        // always turns it into a capital: 97 (a) becomes 65 (A).
        char16_t c = letters[random() % (j == 0 ? 26 : letters.size())];
        if (j == 0 && random() % 4 == 0)
          c = char16_t(c - 32);
        word += c;
      }
      Words.push_back(word);
    }
    // Skewed use, as in real text: low numbers are common words.
    for (int32_t d = 0; d < kDocuments; ++d) {
      std::u16string text;
      for (int32_t w = 0; w < kWordsPerDocument; ++w) {
        // No separator stands before the first word. The full stop is drawn only when the comma
        // was not, so about 10% of the gaps get a comma and 6% a full stop.
        if (w > 0)
          text += random() % 10 == 0 ? u", " : random() % 15 == 0 ? u". " : u" ";
        const uint32_t pick = uint32_t(random() % kVocabulary);
        // Squaring bends the even draw towards low numbers: pick 300 gives word 30, pick 1500
        // gives word 750, so half of the draws land in the first quarter of the vocabulary. The
        // largest pick, 2999, squares to 8994001, which fits 32 bits, and gives 2998.
        text += Words[(pick * pick / kVocabulary) % kVocabulary];
      }
      Documents.push_back(text);
      // Counts the UTF-8 size, the form SQLite receives, and serves as the text volume for both
      // throughput figures.
      Bytes += platform::Utf16ToUtf8(text).size();
    }
  }
  std::vector<std::u16string> Words;
  std::vector<std::u16string> Documents;
  size_t Bytes = 0;
};

// Handles A to Z and the Latin-1 capitals, whose small forms lie 32 higher. The QuillDB lookups
// build their keys directly from these words, so they must have the case that the index's
// lowercase filter leaves behind.
std::u16string Lower(std::u16string aWord)
{
  for (char16_t& c : aWord)
    if ((c >= u'A' && c <= u'Z') || (c >= u'\u00C0' && c <= u'\u00DE'))
      c = char16_t(c + 32);
  return aWord;
}

// Describes the table Docs with Id as field 0 and Body as field 1. The order of the calls matters,
// because later code refers to fields and indices by number: ById is index 1 and Tokens index 2.
TqvItemPtr<TqvServerDataDict> DocumentsDictionary()
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  TqvMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"Id", u"", qvtAutoInc, 0, 0, false);
  fields->AddField(u"Body", u"", qvtWideString, 1000, 0, false);
  dict->AddAutoIncDescriptor();
  TqvIndexDescriptor* byId = indices->AddIndex(u"ById", 0, idUnique, u"");
  static_cast<TqvCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0);
  indices->SetDefaultIndex(1);
  TqvIndexDescriptor* tokens =
      indices->AddIndex(u"Tokens", 0, idAllowDuplicates, u"", &TqvMainIndexTokenKeyDescriptor::ClassInfo);
  static_cast<TqvMainIndexTokenKeyDescriptor*>(tokens->GetKeyDescriptor())->SetMaxTokenSize(kTokenSize);
  auto* fulltext = static_cast<TqvFulltextDescriptor*>(dict->GetCustomDescsDescriptor()->AddCustomDescriptor(
      qvFulltextDescriptorName, &TqvFulltextDescriptor::ClassInfo));
  TqvFulltextIndexDescriptor* index = fulltext->AddFulltextIndex(u"", nullptr, 1);
  // The extractor reads field 1, Body, the same field the insert loop fills.
  static_cast<TqvFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->AddTokenExtractor(u"Body"))
      ->SetFieldNumber(1);
  index->GetTokenFilterHub()->AddTokenFilter(u"Split", &TqvCategorySeparatorTokenFilterDescriptor::ClassInfo);
  index->GetTokenFilterHub()->AddTokenFilter(u"Lower", &TqvLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo);
  auto* words = static_cast<TqvBitArrayTokenIndexDescriptor*>(index->GetTokenIndexHub()->AddTokenIndex(u"Words"));
  words->SetMaxTokenSize(kTokenSize);
  auto* main = static_cast<TqvMainIndexTokenIndexDescriptor*>(
      index->GetTokenIndexHub()->AddTokenIndex(u"Main", &TqvMainIndexTokenIndexDescriptor::ClassInfo));
  // Ties this token index to the main index Tokens, number 2, which the lookups fetch with
  // GetIndexEngine(2). An index added before Tokens would shift that number in both places.
  main->SetMainIndexNumber(2);
  // The bit-array index needs an index of its own for the forward keys. It is the only one added
  // here, and the lookups reach it as number 0.
  fulltext->SetIndicesDescriptor()->AddIndex(u"Default$Words", 0, idUnique, u"",
                                             &TqvBitArrayTokenKeyDescriptor::ClassInfo);
  // Comes last, when all fields, indices and full-text parts are in place.
  dict->ValidateAndUpgrade(false);
  return dict;
}

using TClock = std::chrono::steady_clock;

// The steady clock never jumps back, so the difference cannot be negative.
double Seconds(TClock::time_point aStart)
{
  return std::chrono::duration<double>(TClock::now() - aStart).count();
}

void BM_FulltextVsSqliteFts5(benchmark::State& aState)
{
  // Being static, the corpus is generated once, before any clock starts.
  static const TCorpus corpus;
  // The looked-up words, lower case (each at least once in the corpus).
  std::vector<std::u16string> lookups;
  // The step of 7 spreads the lookups over common and rarer words. The highest number is 299 * 7 =
  // 2093, so the remainder never wraps and no number comes twice.
  for (int32_t i = 0; i < kLookups; ++i)
    lookups.push_back(Lower(corpus.Words[size_t(i * 7 % kVocabulary)]));

  for (auto _ : aState) {
    // ---- QuillDB
    std::unique_ptr<TqvServerEngine, platform::TFreeObject> engine(platform::Create<TqvServerEngine>());
    engine->SetMaxRAM(512);
    engine->SetTempStoreSize(0);
    engine->Open();
    TqvAbstractSession* session = nullptr;
    TqvAbstractDatabase* database = nullptr;
    engine->SessionOpen(session, u"Bench", u"", u"127.0.0.1", 0);
    session->DatabaseOpen(database, u"Path", u"#fulltextbench", nullptr, 2, 1, 0);
    TqvItemPtr<TqvServerDataDict> dict = DocumentsDictionary();
    if (database->TableCreate(false, u"Docs", u"", dict.get(), 0, false) != 0) {
      aState.SkipWithError("table not created");
      return;
    }
    TqvAbstractCursor* opened = nullptr;
    database->CursorOpen(opened, u"Docs", u"", 2, 1, 0, false);
    // Declared after the engine, so that an early return frees the cursor first.
    std::unique_ptr<TqvServerTableCursor, platform::TFreeObject> cursor(static_cast<TqvServerTableCursor*>(opened));
    TqvFieldsDescriptor* fields = cursor->GetTable()->GetDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    // The clock covers starting the transaction, filling the records, inserting and committing, so
    // work put off until the commit is counted too.
    auto start = TClock::now();
    database->StartTransaction(false, false);
    for (const std::u16string& text : corpus.Documents) {
      // One buffer serves all documents, so it is initialised anew before each text is set.
      fields->InitRecord(record.data());
      fields->SetRecordFieldValue(record.data(), 1, platform::Variant(text));
      if (cursor->RecordInsert(0, record.data()) != 0) {
        aState.SkipWithError("insert failed");
        return;
      }
    }
    database->Commit();
    const double quillIndexing = Seconds(start);

    auto& table = *platform::As<TqvFulltextTableEngine>(cursor->GetTable()->GetFulltextEngine());
    TqvBaseIndexEngine& forward = *table.GetTokenIndicesEngine()->GetIndexEngine(0);
    auto& forwardKeys = *platform::As<TqvBitArrayTokenKeyEngine>(forward.GetKeyEngine());
    TqvBaseIndexEngine& mainIndex = *cursor->GetTable()->GetIndicesEngine()->GetIndexEngine(2);
    auto& mainKeys = *platform::As<TqvMainIndexTokenKeyEngine>(mainIndex.GetKeyEngine());
    // Both lookup loops share this buffer, so it takes the longer of the two key lengths.
    std::vector<uint8_t> key(size_t(std::max(forwardKeys.GetKeyLength(), mainKeys.GetKeyLength())));
    TqvIndexPathPtr path = forward.CreatePath();
    TqvIndexPathPtr mainPath = mainIndex.CreatePath();
    platform::TMemoryStream bits;
    std::vector<int64_t> bitCounts;
    start = TClock::now();
    for (const std::u16string& word : lookups) {
      forwardKeys.InitKey(key.data());
      forwardKeys.BuildTokenKey(0, word, key.data(), 0);
      int64_t count = 0;
      if (forward.SetToKey(nullptr, key.data(), nullptr, smFirstEqual, path.get(), 0, 0, 0)) {
        // For this index the entry's reference number is the number of the blob that holds the
        // word's bit array, not that of a record.
        const TqvBlobNr blobNr = TqvBlobNr(path->GetRefNr());
        uint32_t length = 0;
        table.GetBlobEngine()->GetBlobLength(nullptr, length, {}, blobNr);
        // Drops the previous word's bits; a shorter array would otherwise be counted with the old
        // tail.
        bits.SetSize(0);
        bits.SetPosition(0);
        table.GetBlobEngine()->ReadBlob(nullptr, 0, blobNr, length, {}, &bits);
        const uint8_t* data = bits.Memory();
        // The first four bytes are not part of the count. After them each set bit stands for one
        // document, so a byte of 0x05 adds 2. A word without a key keeps the count 0, as SQLite's
        // count(*) does.
        for (int64_t i = 4; i < bits.Size(); ++i)
          count += std::popcount(data[i]);
      }
      bitCounts.push_back(count);
    }
    const double quillBitArrayLookups = Seconds(start);
    std::vector<int64_t> mainCounts;
    start = TClock::now();
    for (const std::u16string& word : lookups) {
      mainKeys.InitKey(key.data());
      mainKeys.BuildTokenKey(word, 0, key.data());
      int64_t count = 0;
      if (mainIndex.SetToKey(nullptr, key.data(), nullptr, smFirstEqual, mainPath.get(), 0, 1, 0)) {
        // SetToKey already stands on the first match, hence the count before the first step. The
        // walk ends at the end of the index or at the first key that differs from the one sought.
        // To agree with SQLite, a document that repeats the word must count once.
        do
          ++count;
        while (mainIndex.GetNextKey(nullptr, mainPath.get(), nullptr) &&
               mainKeys.CompareKeys(key.data(), mainPath->GetKey(), 1, 0) == 0);
      }
      mainCounts.push_back(count);
    }
    const double quillMainLookups = Seconds(start);
    // The paths belong to index engines of the open table, so they go first, then the cursor, then
    // the server engine.
    path.reset();
    mainPath.reset();
    cursor.reset();
    engine.reset();

    // ---- SQLite FTS5
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body, tokenize = 'unicode61 remove_diacritics 0')",
                 nullptr, nullptr, nullptr);
    // Converted before the clock starts, so the SQLite time holds no UTF-16 conversion of the
    // documents. The strings must stay unchanged until the inserts are done, because SQLITE_STATIC
    // makes SQLite use them without copying.
    std::vector<std::string> utf8;
    for (const std::u16string& text : corpus.Documents)
      utf8.push_back(platform::Utf16ToUtf8(text));
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO docs(body) VALUES (?)", -1, &insert, nullptr);
    start = TClock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const std::string& text : utf8) {
      sqlite3_bind_text(insert, 1, text.data(), int(text.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      // A statement must be reset before it can take the next value.
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const double sqliteIndexing = Seconds(start);
    sqlite3_finalize(insert);
    sqlite3_stmt* match = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM docs WHERE docs MATCH ?", -1, &match, nullptr);
    std::vector<int64_t> sqliteCounts;
    start = TClock::now();
    for (const std::u16string& word : lookups) {
      // The quotes make the word an FTS5 string, so it is not read as query syntax. The phrase
      // lives for one pass only, hence SQLITE_TRANSIENT, which makes SQLite keep a copy.
      const std::string phrase = "\"" + platform::Utf16ToUtf8(word) + "\"";
      sqlite3_bind_text(match, 1, phrase.data(), int(phrase.size()), SQLITE_TRANSIENT);
      sqlite3_step(match);
      sqliteCounts.push_back(sqlite3_column_int64(match, 0));
      sqlite3_reset(match);
    }
    const double sqliteLookups = Seconds(start);
    sqlite3_finalize(match);
    sqlite3_close(db);

    // Compares word by word in lookup order; one differing count withholds all figures.
    if (bitCounts != sqliteCounts || mainCounts != sqliteCounts) {
      aState.SkipWithError("match counts differ");
      return;
    }
    const double megabytes = double(corpus.Bytes) / 1e6;
    aState.counters["quill_MB/s"] = megabytes / quillIndexing;
    aState.counters["sqlite_MB/s"] = megabytes / sqliteIndexing;
    // Times are divided the other way round here, giving a ratio of throughputs: 3 s for SQLite
    // against 2 s for QuillDB yields 1.5, and higher favours QuillDB. In the two lookup ratios
    // below, lower does.
    aState.counters["index_quill/sqlite"] = sqliteIndexing / quillIndexing;
    aState.counters["bitarray_ns"] = quillBitArrayLookups / kLookups * 1e9;
    aState.counters["mainindex_ns"] = quillMainLookups / kLookups * 1e9;
    aState.counters["sqlite_ns"] = sqliteLookups / kLookups * 1e9;
    aState.counters["bitarray/sqlite"] = quillBitArrayLookups / sqliteLookups;
    aState.counters["mainindex/sqlite"] = quillMainLookups / sqliteLookups;
    // The reported time is that of the two indexing phases; lookups and setup show up only in the
    // counters or not at all.
    aState.SetIterationTime(quillIndexing + sqliteIndexing);
  }
}
// The counters are assigned, not summed, so a single iteration is what they describe.
BENCHMARK(BM_FulltextVsSqliteFts5)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quill
