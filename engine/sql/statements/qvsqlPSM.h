// Routine nodes: TqvSqlAbstractFunc, the common base of every function the
// SQL engine can call (stored functions and the built-in functions), and
// TqvSqlBuiltinFunc, the base of the built-ins (qvsqlFunctions.h).
//
// A built-in node is created once at start-up and shared by every thread:
// it keeps no per-call state. Its result size may depend on the arguments
// of a call (UPPER of a 20-character column is 20 characters wide), so
// BindArguments answers that size to the calling reference instead of
// storing it in the node.
//
// Built-ins are never streamed, copied or compared: those operations raise
// "Method not implemented:".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/sql/ddl/qvsqlDataDefBase.h"
#include "platform/Variants.h"

namespace quill {

class IqvTypedVariantList;
class TqvSqlSimpleExpression;

// Where a function's result type comes from.
inline constexpr uint8_t qvResultTypeDeclared = 0;
inline constexpr uint8_t qvResultTypeFirstArg = 1;
inline constexpr uint8_t qvResultTypeSecondArg = 2;
inline constexpr uint8_t qvResultTypeTable = 6;

class TqvSqlAbstractFunc : public TqvSqlCREATE {
  QV_SQL_NODE(TqvSqlAbstractFunc)

 public:
  explicit TqvSqlAbstractFunc(TqvSqlNode* aParent) : TqvSqlCREATE(aParent) {}

  // --- Virtual operations, in slot order. ---
  virtual int32_t GetArgumentCount() const = 0;
  virtual int32_t GetResultSize() const { return fResultSize; }
  // UPPER, LOWER and OPTION answer true.
  virtual bool LooksThroughFirstArgument() const { return false; }
  virtual bool IsDeterministic() const = 0;
  // The result size of one call with these argument expressions; the
  // declared size unless the function derives it from its arguments.
  virtual int32_t BindArguments(const std::vector<TqvSqlSimpleExpression*>& aArguments, TqvSqlContext* aContext)
  {
    return GetResultSize();
  }
  // Computes the value of one call. aCaller is the calling field reference
  // (its statement gives the database).
  virtual void Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode* aCaller, TqvSqlContext& aContext,
                        platform::Variant& aResult) = 0;
  // Frees the node; shared nodes do nothing.
  virtual void ReleaseInstance() { Free(); }

  const std::u16string& GetName() const noexcept { return fName; }
  void SetName(std::u16string_view aName) { fName = aName; }
  const std::u16string& GetDescription() const noexcept { return fDescription; }
  void SetDescription(std::u16string_view aValue) { fDescription = aValue; }
  TqvFieldType GetResultDataType() const noexcept { return fResultDataType; }
  uint8_t GetResultTypeSource() const noexcept { return fResultTypeSource; }
  int32_t GetResultDecimals() const noexcept { return fResultDecimals; }

 protected:
  std::u16string fName;
  std::u16string fDescription;
  TqvFieldType fResultDataType = qvtBoolean;
  uint8_t fResultTypeSource = qvResultTypeDeclared;
  int32_t fResultDecimals = 0;
  int32_t fResultSize = 0;
};

// Frees a routine node that a lookup handed out: stored routines are freed,
// shared built-ins stay.
void SqlReleaseRoutine(TqvSqlCREATE* aRoutine);

class TqvSqlBuiltinFunc : public TqvSqlAbstractFunc {
  QV_SQL_NODE(TqvSqlBuiltinFunc)

 public:
  explicit TqvSqlBuiltinFunc(TqvSqlNode* aParent) : TqvSqlAbstractFunc(aParent) {}

  int32_t GetArgumentCount() const override { return fArgumentCount; }
  bool IsDeterministic() const override { return true; }
  void ReleaseInstance() override {}

  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  void Unbind() override {}

  void Assign(const TqvSqlNode& aSource) override;
  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override;
  TqvSqlNodePtr Clone(TqvSqlNode* aNewParent) const override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  bool Simplify() override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 protected:
  // The shape: argument count, result type, its source, decimals and size.
  void SetShape(int32_t aArguments, TqvFieldType aType, uint8_t aSource, int32_t aDecimals, int32_t aSize)
  {
    fArgumentCount = aArguments;
    fResultDataType = aType;
    fResultTypeSource = aSource;
    fResultDecimals = aDecimals;
    fResultSize = aSize;
  }

 private:
  int32_t fArgumentCount = 0;
};

}  // namespace quill
