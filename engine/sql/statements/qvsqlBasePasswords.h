// SET PASSWORDS: maintains the session's list of passwords with which
// encrypted tables are opened. The change happens when the statement is
// bound (also in the batch's prepare pass), not when it executes.
//
// Stored form: Int32 mode, Int32 password count, that many AnsiStrings.
// Only a statement without passwords is written (count 0); one with
// passwords refuses to be stored, so no routine keeps them. Stored trees
// with passwords are still read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/sql/statements/qvsqlBaseRoot.h"

namespace quill {

class TqvSqlSetPasswords : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlSetPasswords)

 public:
  // Modes: without a list 0 (clear); with a list 3 (clear, then add); ADD 1;
  // REMOVE 2.
  static constexpr int32_t kClear = 0;
  static constexpr int32_t kAdd = 1;
  static constexpr int32_t kRemove = 2;
  static constexpr int32_t kReplace = 3;

  explicit TqvSqlSetPasswords(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

  int32_t GetMode() const noexcept { return fMode; }
  void SetMode(int32_t aMode) noexcept { fMode = aMode; }
  // The list is created on first use.
  void AddPassword(std::u16string aText);
  void AddPasswordToken(const TqvSqlToken* aToken) { AddPassword(TokenUnquotedText(aToken)); }
  const std::optional<std::vector<std::u16string>>& GetPasswords() const noexcept { return fPasswords; }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override {}

  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override { return 0; }
  bool ReferencesTable(std::u16string_view aTable) override { return false; }
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override {}

 private:
  int32_t fMode = kClear;
  std::optional<std::vector<std::u16string>> fPasswords;
};

// Registers TqvSqlSetPasswords with the node classes.
void qvsqlBasePasswordsInitialize();

}  // namespace quill
