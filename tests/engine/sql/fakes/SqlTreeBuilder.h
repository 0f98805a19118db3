// Builds statement trees in code for tests: a batch with its hints and its
// statements (fake statements, transaction statements, SET PASSWORDS,
// nested blocks), each node created under its parent as the parser does.
//
//   TSqlTreeBuilder b;
//   b.Option(u"session", u"AUTOCOMMITONDDL", u"1").Begin().Ddl(u"create").Commit();
//   auto batch = b.Build();
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/sql/statements/qvsqlBasePasswords.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlDataManipTransaction.h"
#include "tests/engine/sql/fakes/SqlFakeNodes.h"

namespace quill::sqltest {

// Creates a node of class T under aBlock and appends it as a statement.
template <class T>
T& AddStatement(TqvSqlStatementBlock& aBlock)
{
  T* node = platform::Create<T>(&aBlock);
  aBlock.AddStatement(node);
  return *node;
}

class TSqlBlockBuilder {
 public:
  explicit TSqlBlockBuilder(TqvSqlStatementBlock& aBlock) : fBlock(aBlock) {}

  TSqlBlockBuilder& Statement(std::u16string aName, const std::function<void(TFakeStatement&)>& aSetup = {})
  {
    TFakeStatement& s = AddStatement<TFakeStatement>(fBlock);
    s.Name = std::move(aName);
    if (aSetup)
      aSetup(s);
    return *this;
  }
  TSqlBlockBuilder& Ddl(std::u16string aName)
  {
    return Statement(std::move(aName), [](TFakeStatement& s) { s.DDL = true; });
  }
  TSqlBlockBuilder& Begin(bool aSnapshot = false)
  {
    AddStatement<TqvSqlBeginTransaction>(fBlock).SetSnapshot(aSnapshot);
    return *this;
  }
  TSqlBlockBuilder& Commit()
  {
    AddStatement<TqvSqlCommitTransaction>(fBlock);
    return *this;
  }
  TSqlBlockBuilder& Rollback()
  {
    AddStatement<TqvSqlRollbackTransaction>(fBlock);
    return *this;
  }
  TSqlBlockBuilder& SetPasswords(int32_t aMode, const std::vector<std::u16string>& aPasswords)
  {
    TqvSqlSetPasswords& s = AddStatement<TqvSqlSetPasswords>(fBlock);
    s.SetMode(aMode);
    for (const std::u16string& password : aPasswords)
      s.AddPassword(password);
    return *this;
  }
  TSqlBlockBuilder& Select(std::vector<std::u16string> aColumns, std::vector<std::vector<platform::Variant>> aRows)
  {
    TqvSqlSELECT& s = AddStatement<TqvSqlSELECT>(fBlock);
    s.Columns = std::move(aColumns);
    s.Rows = std::move(aRows);
    return *this;
  }
  // A nested BEGIN [ATOMIC] ... END.
  TSqlBlockBuilder& Block(bool aAtomic, const std::function<void(TSqlBlockBuilder&)>& aBody)
  {
    TqvSqlStatementBlock& block = AddStatement<TqvSqlStatementBlock>(fBlock);
    block.SetAtomic(aAtomic);
    TSqlBlockBuilder inner(block);
    aBody(inner);
    return *this;
  }
  TqvSqlStatementBlock& Target() noexcept { return fBlock; }

 private:
  TqvSqlStatementBlock& fBlock;
};

// Holds the batch; a base of the builder so that the batch exists before
// the block builder refers to it.
struct TSqlBatchHolder {
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> fBatch{platform::Create<TqvSqlBlock>()};
};

class TSqlTreeBuilder : private TSqlBatchHolder, public TSqlBlockBuilder {
 public:
  TSqlTreeBuilder() : TSqlBlockBuilder(*fBatch) {}

  TSqlTreeBuilder& Option(std::u16string aOwner, std::u16string aName, std::optional<std::u16string> aValue = {})
  {
    std::optional<TqvSqlName> value;
    if (aValue)
      value = TqvSqlName::FromText(*aValue);
    fBatch->AddOptionSwitch(TqvSqlName::FromText(std::move(aOwner)), TqvSqlName::FromText(std::move(aName)), value);
    return *this;
  }
  TSqlTreeBuilder& Timeout(int32_t aMilliseconds)
  {
    fBatch->SetTimeoutHint(aMilliseconds);
    return *this;
  }
  TSqlTreeBuilder& Atomic()
  {
    fBatch->SetAtomic(true);
    return *this;
  }
  TqvSqlBlock& Batch() noexcept { return *fBatch; }
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> Build() { return std::move(fBatch); }
};

}  // namespace quill::sqltest
