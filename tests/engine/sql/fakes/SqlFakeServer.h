// Test fakes of the server side a batch sees: option owners with
// inheritance and a call log, and the executing statement with its four
// owners (statement -> database -> session; transaction context ->
// database) and the transaction level of its database.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/contracts/qvsqlServerContract.h"

namespace quill::sqltest {

// One call log shared by the fakes of a test: each entry is one call, in
// order ("Commit", "StartTransaction(0,0)", "Execute s1", ...).
using TCallLog = std::vector<std::u16string>;

class TFakeDatabase;

class TFakeOptionOwner : public IqvSqlOptionOwner {
 public:
  TFakeOptionOwner(std::u16string aName, TFakeOptionOwner* aParent, TCallLog* aLog)
      : fName(std::move(aName)), fParent(aParent), fLog(aLog)
  {
  }
  TqvErrorCode InternalSetOption(std::u16string_view aName, std::u16string_view aValue) override;
  TqvErrorCode InternalDeleteOption(std::u16string_view aName) override;
  TqvErrorCode InternalGetOption(std::u16string_view aName, std::u16string& aValue) override;

  // The object's own option; false when it has none.
  bool OwnOption(std::u16string_view aName, std::u16string& aValue) const;
  const std::u16string& Name() const noexcept { return fName; }

 private:
  std::u16string fName;
  TFakeOptionOwner* fParent;
  TCallLog* fLog;
  std::map<std::u16string, std::u16string> fOptions;  // upper-case names
};

class TFakeExecutingStatement : public IqvSqlExecutingStatement {
 public:
  // aDatabase gives the transaction level (none: no transaction).
  explicit TFakeExecutingStatement(TCallLog* aLog = nullptr, TFakeDatabase* aDatabase = nullptr);

  IqvSqlOptionOwner* GetOptionOwner(TqvSqlOptionOwnerKind aKind) override;
  TqvErrorCode TransactionGetLevel(int32_t& aLevel) override;
  bool GetDirectExecution() const override { return DirectExecution; }

  TFakeOptionOwner& Owner(TqvSqlOptionOwnerKind aKind);

  bool DirectExecution = false;

 private:
  TFakeOptionOwner fSession;
  TFakeOptionOwner fDatabase;
  TFakeOptionOwner fTransContext;
  TFakeOptionOwner fStatement;
  TFakeDatabase* fDatabaseProxy;
};

}  // namespace quill::sqltest
