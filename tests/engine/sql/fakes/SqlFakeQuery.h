// Test fakes of the query engine: a row builder that scans its tables as
// nested loops (the first added table innermost) and asks the condition's
// GetTruthValue for each combination, and the factory installing it.
#pragma once

#include <memory>
#include <vector>

#include "engine/sql/contracts/qvsqlQueryContract.h"

namespace quill::sqltest {

class TFakeRowBuilder : public IqvSqlRowBuilder {
 public:
  explicit TFakeRowBuilder(IqvSqlSearchCondition* aCondition) : fCondition(aCondition) {}

  void AddTable(IqvSqlTableProxy* aTable) override { fTables.push_back(aTable); }
  void ResetCopier() override {}
  void BuildRows(TqvSqlContext& aContext, bool aOptimize, int64_t& aRowsRead,
                 const std::function<bool()>& aRow) override;

 private:
  bool Scan(size_t aLevel, TqvSqlContext& aContext, int64_t& aRowsRead, const std::function<bool()>& aRow);
  IqvSqlSearchCondition* fCondition;
  std::vector<IqvSqlTableProxy*> fTables;
};

class TFakeQueryEngine : public IqvSqlQueryEngine {
 public:
  std::unique_ptr<IqvSqlRowBuilder> CreateRowBuilder(TqvSqlContext& aContext, bool aCopyBlobs,
                                                     IqvSqlSearchCondition* aCondition, TqvSqlBlock* aBatch,
                                                     IqvSqlDatabaseProxy* aDatabase) override
  {
    ++BuildersCreated;
    return std::make_unique<TFakeRowBuilder>(aCondition);
  }
  int32_t BuildersCreated = 0;
};

// Installs a fake query engine for its lifetime.
class TFakeQueryEngineInstall {
 public:
  TFakeQueryEngineInstall() : fPrevious(GetSqlQueryEngine()) { SetSqlQueryEngine(&Engine); }
  ~TFakeQueryEngineInstall() { SetSqlQueryEngine(fPrevious); }
  TFakeQueryEngineInstall(const TFakeQueryEngineInstall&) = delete;
  TFakeQueryEngineInstall& operator=(const TFakeQueryEngineInstall&) = delete;

  TFakeQueryEngine Engine;

 private:
  IqvSqlQueryEngine* fPrevious;
};

}  // namespace quill::sqltest
