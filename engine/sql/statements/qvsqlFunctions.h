// The built-in scalar functions: one shared node per name, registered in
// order in the internal resolver of the process-wide hub by
// RegisterBuiltinFunctions. Shape classes set the argument count and the
// result description; function classes compute the value.
//
// Argument checks run in this order: NULL arguments give NULL (unless the
// function says otherwise), then the numeric check on each argument, then
// the range check. Floating-point work is done in extended precision and
// delivered as a double; a result that is not a number or is infinite, and
// a domain error, raise one of the three floating-point errors below, so no
// built-in hands on NaN or an infinity. Integer conversions that cannot
// hold the value raise the variant overflow error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sql/statements/qvsqlPSM.h"

namespace quill {

inline constexpr char16_t qvSqlFloatZeroDivide[] = u"Floating point division by zero";

// The text of a value by its declared type, as TOSTRING writes it.
std::u16string SqlValueToText(const platform::Variant& aValue, TqvFieldType aType);

// The 45 names in registration order.
extern const std::vector<std::u16string_view>& SqlBuiltinFunctionNames();

// Registers the 45 built-ins (start-up); a name already registered keeps
// its node.
void RegisterBuiltinFunctions();

// --- Shape classes. ---
#define QV_SQL_SHAPE(Name, Base, Args, Type, Source, Decimals, Size) \
  class Name : public Base {                                          \
    QV_SQL_NODE(Name)                                                 \
   public:                                                            \
    explicit Name(TqvSqlNode* aParent) : Base(aParent)                \
    {                                                                 \
      SetShape(Args, Type, Source, Decimals, Size);                   \
    }                                                                 \
  };

QV_SQL_SHAPE(TsfOneAsFirst, TqvSqlBuiltinFunc, 1, qvtBoolean, qvResultTypeFirstArg, 0, 0)
QV_SQL_SHAPE(TsfTwoAsSecond, TqvSqlBuiltinFunc, 2, qvtBoolean, qvResultTypeSecondArg, 0, 0)
QV_SQL_SHAPE(TsfNoneBoolean, TqvSqlBuiltinFunc, 0, qvtBoolean, qvResultTypeDeclared, 0, 0)
QV_SQL_SHAPE(TsfOneBoolean, TsfNoneBoolean, 1, qvtBoolean, qvResultTypeDeclared, 0, 0)
QV_SQL_SHAPE(TsfTwoBoolean, TsfNoneBoolean, 2, qvtBoolean, qvResultTypeDeclared, 0, 0)
QV_SQL_SHAPE(TsfNoneGuid, TqvSqlBuiltinFunc, 0, qvtGuid, qvResultTypeDeclared, 0, 0)
QV_SQL_SHAPE(TsfNoneFloat, TqvSqlBuiltinFunc, 0, qvtDouble, qvResultTypeDeclared, 5, 0)
QV_SQL_SHAPE(TsfOneFloat, TsfNoneFloat, 1, qvtDouble, qvResultTypeDeclared, 5, 0)
QV_SQL_SHAPE(TsfTwoFloat, TsfNoneFloat, 2, qvtDouble, qvResultTypeDeclared, 5, 0)
QV_SQL_SHAPE(TsfNoneWord32, TqvSqlBuiltinFunc, 0, qvtWord32, qvResultTypeDeclared, 0, 0)
QV_SQL_SHAPE(TsfNoneInt32, TqvSqlBuiltinFunc, 0, qvtInt32, qvResultTypeDeclared, 0, 0)
QV_SQL_SHAPE(TsfOneInt32, TsfNoneInt32, 1, qvtInt32, qvResultTypeDeclared, 0, 0)
QV_SQL_SHAPE(TsfNoneInt64, TqvSqlBuiltinFunc, 0, qvtInt64, qvResultTypeDeclared, 0, 0)
QV_SQL_SHAPE(TsfNoneString, TqvSqlBuiltinFunc, 0, qvtNullString, qvResultTypeDeclared, 0, 256)
QV_SQL_SHAPE(TsfOneString, TsfNoneString, 1, qvtNullString, qvResultTypeDeclared, 0, 8192)
QV_SQL_SHAPE(TsfTwoString, TsfNoneString, 2, qvtNullString, qvResultTypeDeclared, 0, 8192)
QV_SQL_SHAPE(TsfNoneChar, TqvSqlBuiltinFunc, 0, qvtChar, qvResultTypeDeclared, 0, 1)
QV_SQL_SHAPE(TsfOneChar, TsfNoneChar, 1, qvtChar, qvResultTypeDeclared, 0, 1)
QV_SQL_SHAPE(TsfNoneWChar, TqvSqlBuiltinFunc, 0, qvtWideChar, qvResultTypeDeclared, 0, 2)
QV_SQL_SHAPE(TsfOneWChar, TsfNoneWChar, 1, qvtWideChar, qvResultTypeDeclared, 0, 2)
QV_SQL_SHAPE(TsfNoneDate, TqvSqlBuiltinFunc, 0, qvtDate, qvResultTypeDeclared, 0, 1)
QV_SQL_SHAPE(TsfNoneTime, TqvSqlBuiltinFunc, 0, qvtTime, qvResultTypeDeclared, 0, 1)
QV_SQL_SHAPE(TsfNoneDateTime, TqvSqlBuiltinFunc, 0, qvtDateTime, qvResultTypeDeclared, 0, 1)

#undef QV_SQL_SHAPE

// --- Function classes. ---
#define QV_SQL_BUILTIN(Name, Shape)                                                                            \
  class Name : public Shape {                                                                                  \
    QV_SQL_NODE(Name)                                                                                          \
   public:                                                                                                     \
    explicit Name(TqvSqlNode* aParent) : Shape(aParent) {}                                                     \
    void Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode* aCaller, TqvSqlContext& aContext,         \
                  platform::Variant& aResult) override;                                                        \
    QV_SQL_BUILTIN_EXTRA                                                                                       \
  };

#define QV_SQL_BUILTIN_EXTRA
QV_SQL_BUILTIN(TsfABS, TsfOneAsFirst)
QV_SQL_BUILTIN(TsfARCTAN, TsfOneFloat)
QV_SQL_BUILTIN(TsfARCTAN2, TsfTwoFloat)
QV_SQL_BUILTIN(TsfCEILING, TsfOneAsFirst)
QV_SQL_BUILTIN(TsfCHR, TsfOneChar)
QV_SQL_BUILTIN(TsfCURRENTDATE, TsfNoneDate)
QV_SQL_BUILTIN(TsfCURRENTTIME, TsfNoneTime)
QV_SQL_BUILTIN(TsfFETCH_STATUS, TsfNoneInt32)
QV_SQL_BUILTIN(TsfCURRENTDATETIME, TsfNoneDateTime)
QV_SQL_BUILTIN(TsfCURRENTUSER, TsfNoneString)
QV_SQL_BUILTIN(TsfCOS, TsfOneFloat)
QV_SQL_BUILTIN(TsfDELETING, TsfNoneBoolean)
QV_SQL_BUILTIN(TsfEQUIVALENT, TsfTwoBoolean)
QV_SQL_BUILTIN(TsfEXCEPTIONMESSAGE, TsfNoneString)
QV_SQL_BUILTIN(TsfEXP, TsfOneFloat)
QV_SQL_BUILTIN(TsfFLOOR, TsfOneAsFirst)
QV_SQL_BUILTIN(TsfIDENTITY, TsfNoneWord32)
QV_SQL_BUILTIN(TsfINSERTING, TsfNoneBoolean)
QV_SQL_BUILTIN(TsfLOG, TsfOneFloat)
QV_SQL_BUILTIN(TsfMOD, TsfTwoAsSecond)
QV_SQL_BUILTIN(TsfNCHR, TsfOneWChar)
QV_SQL_BUILTIN(TsfNEWGUID, TsfNoneGuid)
QV_SQL_BUILTIN(TsfODD, TsfOneBoolean)
QV_SQL_BUILTIN(TsfORD, TsfOneInt32)
QV_SQL_BUILTIN(TsfPI, TsfNoneFloat)
QV_SQL_BUILTIN(TsfPOWER, TsfTwoFloat)
QV_SQL_BUILTIN(TsfRAND, TsfNoneFloat)
QV_SQL_BUILTIN(TsfBROUND, TsfOneAsFirst)
QV_SQL_BUILTIN(TsfROUND, TsfOneAsFirst)
QV_SQL_BUILTIN(TsfSIN, TsfOneFloat)
QV_SQL_BUILTIN(TsfSQRT, TsfOneFloat)
QV_SQL_BUILTIN(TsfUPDATING, TsfNoneBoolean)
#undef QV_SQL_BUILTIN_EXTRA

#define QV_SQL_BUILTIN_EXTRA bool IsDeterministic() const override { return false; }
QV_SQL_BUILTIN(TsfROWSAFFECTED, TsfNoneInt64)
QV_SQL_BUILTIN(TsfROWSREAD, TsfNoneInt64)
#undef QV_SQL_BUILTIN_EXTRA

// LOWER and UPPER: as wide as their argument for each call.
#define QV_SQL_BUILTIN_EXTRA                                                                                   \
  bool LooksThroughFirstArgument() const override { return true; }                                             \
  TqvFieldType GetNullArgumentResultType() const override { return qvtNullString; }                           \
  int32_t BindArguments(const std::vector<TqvSqlSimpleExpression*>& aArguments, TqvSqlContext* aContext) override;
QV_SQL_BUILTIN(TsfLOWER, TsfOneAsFirst)
QV_SQL_BUILTIN(TsfUPPER, TsfOneAsFirst)
#undef QV_SQL_BUILTIN_EXTRA

#define QV_SQL_BUILTIN_EXTRA bool LooksThroughFirstArgument() const override { return true; }
QV_SQL_BUILTIN(TsfOPTION, TsfOneString)
#undef QV_SQL_BUILTIN_EXTRA

#define QV_SQL_BUILTIN_EXTRA \
  int32_t BindArguments(const std::vector<TqvSqlSimpleExpression*>& aArguments, TqvSqlContext* aContext) override;
QV_SQL_BUILTIN(TsfTOSTRING, TsfOneString)
QV_SQL_BUILTIN(TsfTOSTRINGLEN, TsfTwoString)
#undef QV_SQL_BUILTIN_EXTRA

#undef QV_SQL_BUILTIN

}  // namespace quill
