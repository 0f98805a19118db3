// Builders of value expressions and literals (qvSQLParseBuilders.h): the
// rules SimpleExpression to BlobLiteral of qvSQLParse.grammar. The comment
// above each builder repeats its rule; items are read in the order the
// grammar's constructs record them.
#include <array>
#include <limits>

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpAggregate.h"
#include "engine/sql/expressions/qvsqlCondExpCase.h"
#include "engine/sql/expressions/qvsqlCondExpCast.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpStringFunc.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLParseBuildSupport.h"
#include "engine/sql/front/qvSQLParseBuilders.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"

namespace quill {

using namespace sqlbuild;

namespace {

// The value of an integer-literal token, negated when aNegative; the
// magnitude 2^63 is taken only when negated. Beyond the range raises
// "Integer literal out of range" with the token's text and position.
int64_t SignedTokenValue(const TqvSqlToken* aToken, bool aNegative)
{
  const std::u16string text = TokenText(aToken);
  // One more than INT64_MAX does not fit a signed value, so the limit is kept unsigned:
  // 9223372036854775807 without the sign, 9223372036854775808 with it.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (aNegative ? 1u : 0u);
  uint64_t value = 0;
  for (char16_t c : text) {
    // The token is expected to hold plain digits. Any other character is a broken assumption, not
    // bad user input, hence an assertion and no SQL error.
    if (c < u'0' || c > u'9')
      platform::AssertionFailure();
    const uint64_t digit = static_cast<uint64_t>(c - u'0');
    // Tests before multiplying, so value never passes limit and cannot wrap. For
    // 9223372036854775808 the last step has value 922337203685477580 and digit 8: unnegated,
    // (limit - 8) / 10 is 922337203685477579 and the literal is refused; negated, it is
    // 922337203685477580 and passes.
    if (value > (limit - digit) / 10)
      throw EqvInternalSQLException(u"Integer literal out of range: %s",
                                    {(aNegative ? u"-" : u"") + text + TokenPositionText(aToken)});
    value = value * 10 + digit;
  }
  if (!aNegative)
    return static_cast<int64_t>(value);
  // Only a magnitude of 2^63 equals the limit here. It has no positive int64_t counterpart to
  // negate, so the minimum is returned directly.
  return value == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
}

// DateTimeField = "YEAR" | "MONTH" | "DAY" | "HOUR" | "MINUTE" | "SECOND":
// the field codes 1 to 6.
uint8_t BuildDateTimeField(TqvSQLParser& aParser)
{
  // Alternatives count from 0 and field codes from 1, so "DAY", alternative 2, becomes 3.
  int32_t field = Alternative(aParser, 6);
  aParser.SkipTokens(1);
  return static_cast<uint8_t>(field + 1);
}

// [ "USING" ( "CHARACTERS" | "OCTETS" ) ]: 1 for OCTETS.
uint8_t BuildUsing(TqvSQLParser& aParser)
{
  // No clause and "CHARACTERS" both give 0, so callers cannot tell them apart. Without the clause
  // no token is consumed.
  if (!Present(aParser))
    return 0;
  aParser.SkipTokens(1);
  int32_t unit = Alternative(aParser, 2);
  aParser.SkipTokens(1);
  return unit == 1 ? 1 : 0;
}

// Walks the recorded parse top down: SimpleExpression, Term, Factor and Primary follow operator
// precedence, and Primary leads back to SimpleExpression through arguments, functions and
// aggregates. Its only state is the parser's position, so each Present, Alternative,
// SeparatorFollows and token step must match the grammar rule in number and order. One read too
// many or too few would make all later reads answer for the wrong construct.
class TExpressionBuilder {
 public:
  explicit TExpressionBuilder(TqvSQLParser& aParser) : p(aParser) {}

  // SimpleExpression = Term { ( "+" | "-" | "||" ) Term }
  TqvSqlSimpleExpression* SimpleExpression(TqvSqlNode* aParent)
  {
    // Held by an owner until complete, so an exception from a nested operand does not leak the
    // part built so far. The caller receives a plain pointer and has to attach it.
    TqvSqlOwned<TqvSqlSimpleExpression> expression(platform::Create<TqvSqlSimpleExpression>(aParent));
    // The first term has no operator before it, so it counts as added and carries no token. In a -
    // b, term a gets plus and nullptr, term b gets the minus code and the "-" token.
    uint8_t op = qvAddOpPlus;
    const TqvSqlToken* token = nullptr;
    while (Present(p)) {
      Term(*expression, op, token);
      // The operator is read after one term but belongs to the next, so it is kept in op and token
      // until the following round.
      if (SeparatorFollows(p)) {
        // The alternative number is used directly as the operator code, so the qvAddOp codes have
        // to stay in the grammar's order "+", "-", "||".
        op = static_cast<uint8_t>(Alternative(p, 3));
        token = Take(p);
      }
    }
    return expression.release();
  }

  // The literal of a `Literal` or `DefaultLiteral` alternative, by rule.
  enum class TLiteralRule { String, Integer, SignedInteger, Float, Boolean, Date, Time, Timestamp, Interval, Blob,
                            Guid, Unicode, Null };

  // The caller has already read which alternative was taken and passes it as aRule; only the
  // literal's own constructs are read here. The result is released to the caller, which must
  // attach it to aParent.
  TqvSqlLiteral* Literal(TqvSqlNode* aParent, TLiteralRule aRule)
  {
    switch (aRule) {
      case TLiteralRule::String: {
        // StringLiteral = [ "N" ] <csl> { [ "N" ] <csl> }
        TqvSqlOwned<TqvSQLStringLiteral> literal(platform::Create<TqvSQLStringLiteral>(aParent));
        // The first part is mandatory and is read without asking; the loop's Present asks only
        // about further parts. One N makes the whole literal wide, so 'a' N'b' is wide. StringPart
        // stands left of || because it consumes tokens: once national is true, the other order
        // would skip the call.
        bool national = StringPart(*literal);
        while (Present(p))
          national = StringPart(*literal) || national;
        literal->SetWide(national);
        return literal.release();
      }
      case TLiteralRule::Integer: {
        // IntegerLiteral = <integer_literal>
        TqvSqlOwned<TqvSqlIntegerLiteral> literal(platform::Create<TqvSqlIntegerLiteral>(aParent));
        // The token has to be passed first, since the value is read from the last token stepped
        // over.
        p.SkipTokens(1);
        literal->SetValue(p.LastTokenAsInt64());
        return literal.release();
      }
      case TLiteralRule::SignedInteger: {
        // SignedIntegerLiteral = [ "-" ] <integer_literal>
        TqvSqlOwned<TqvSqlIntegerLiteral> literal(platform::Create<TqvSqlIntegerLiteral>(aParent));
        // The sign is a token of its own. It goes to SignedTokenValue together with the digits,
        // because -9223372036854775808 is in range while its magnitude alone is not.
        bool negative = Present(p);
        if (negative)
          p.SkipTokens(1);
        literal->SetValue(SignedTokenValue(Take(p), negative));
        return literal.release();
      }
      case TLiteralRule::Float:
        return TokenLiteral<TqvSqlFloatLiteral>(aParent, 1);
      case TLiteralRule::Boolean: {
        // BooleanLiteral = "TRUE" | "FALSE" | "UNKNOWN"
        TqvSqlOwned<TqvSqlBooleanLiteral> literal(platform::Create<TqvSqlBooleanLiteral>(aParent));
        int32_t value = Alternative(p, 3);
        p.SkipTokens(1);
        // UNKNOWN is the third alternative and is stored as a null Variant, which keeps it
        // distinct from false.
        literal->SetValue(value == 0 ? platform::Variant(true)
                                     : value == 1 ? platform::Variant(false) : platform::Variant::Null());
        return literal.release();
      }
      case TLiteralRule::Date:
        // Two tokens, the keyword and the string; only the string is kept. The float literal above
        // is a single token, hence its count of 1.
        return TokenLiteral<TqvSqlDateLiteral>(aParent, 2);
      case TLiteralRule::Time:
        return TokenLiteral<TqvSqlTimeLiteral>(aParent, 2);
      case TLiteralRule::Timestamp:
        return TokenLiteral<TqvSqlTimestampLiteral>(aParent, 2);
      case TLiteralRule::Guid:
        return TokenLiteral<TqvSqlGuidLiteral>(aParent, 2);
      case TLiteralRule::Interval: {
        // IntervalLiteral = "INTERVAL" [ "+" | "-" ] <csl> DateTimeField [ "TO" DateTimeField ]
        TqvSqlOwned<TqvSqlIntervalLiteral> literal(platform::Create<TqvSqlIntervalLiteral>(aParent));
        p.SkipTokens(1);
        bool negative = false;
        // The sign is stored apart from the string; "+" and no sign both leave negative false.
        // INTERVAL - '1-6' YEAR TO MONTH gives negative true, token '1-6', start 1 and end 2.
        if (Present(p)) {
          negative = Alternative(p, 2) == 1;
          p.SkipTokens(1);
        }
        literal->SetToken(Take(p));
        literal->SetNegative(negative);
        uint8_t start = BuildDateTimeField(p);
        // Stays qvIntervalNone for an interval of a single field such as DAY.
        uint8_t end = qvIntervalNone;
        if (Present(p)) {
          p.SkipTokens(1);
          end = BuildDateTimeField(p);
        }
        literal->SetFields(start, end);
        return literal.release();
      }
      case TLiteralRule::Blob: {
        // BlobLiteral = "X" <csl> { <csl> } | <bracketed_binary_string_literal>
        TqvSqlOwned<TqvSqlBlobLiteral> literal(platform::Create<TqvSqlBlobLiteral>(aParent));
        // In the "X" form the loop also fetches the first string, unlike StringLiteral above,
        // which reads its first part before asking. The bracketed form is one token and has its
        // own setter.
        if (Alternative(p, 2) == 0) {
          p.SkipTokens(1);
          while (Present(p))
            literal->AddToken(Take(p));
        } else {
          literal->SetBracketToken(Take(p));
        }
        return literal.release();
      }
      case TLiteralRule::Unicode: {
        // UnicodeLiteral = "U" "&" <csl> { <csl> } [ "UESCAPE" <csl> ]
        TqvSqlOwned<TqvSqlUnicodeLiteral> literal(platform::Create<TqvSqlUnicodeLiteral>(aParent));
        // "U" and "&" are separate tokens.
        p.SkipTokens(2);
        while (Present(p))
          literal->AddToken(Take(p));
        // This Present is a new question, whether UESCAPE follows; the one that ended the loop was
        // about another string. Take steps over the keyword and keeps the escape string.
        if (Present(p))
          literal->SetEscapeToken(Take(p, 2));
        return literal.release();
      }
      case TLiteralRule::Null:
        p.SkipTokens(1);
        return platform::Create<TqvSqlNullLiteral>(aParent);
    }
    // Every TLiteralRule value returns above, so only a value outside the enumeration gets here.
    platform::AssertionFailure();
  }

 private:
  // Term = Factor { ( "*" | "/" ) Factor }
  void Term(TqvSqlSimpleExpression& aExpression, uint8_t aAddOp, const TqvSqlToken* aToken)
  {
    // The term belongs to the expression from the start, so factors that fail later are cleaned up
    // with it.
    TqvSqlTerm* term = aExpression.AddNewTerm(aAddOp, aToken);
    // As with terms, the first factor has no operator and counts as multiplied. In a * b / c the
    // "/" is read after b and passed along with c. The alternative number again serves as the
    // code, so the codes must follow the order "*", "/".
    uint8_t op = qvMulOpTimes;
    const TqvSqlToken* token = nullptr;
    while (Present(p)) {
      Factor(*term, op, token);
      if (SeparatorFollows(p)) {
        op = static_cast<uint8_t>(Alternative(p, 2));
        token = Take(p);
      }
    }
  }

  // Factor = [ "-" ] Primary
  void Factor(TqvSqlTerm& aTerm, uint8_t aMulOp, const TqvSqlToken* aToken)
  {
    // The minus precedes the operand in the input but can be set only once Primary has created the
    // factor, so it is remembered here.
    bool minus = Present(p);
    if (minus)
      p.SkipTokens(1);
    TqvSqlFac* factor = Primary(aTerm);
    // Primary returns nullptr for the ":" Name form, which therefore ends in this exception.
    if (!factor)
      throw EqvInternalSQLException(u"Invalid factor");
    factor->SetUnaryMinus(minus);
    factor->SetMulOp(aMulOp);
    factor->SetOperatorToken(aToken);
  }

  // Creates the factor under aTerm and hands it to the term before its operand exists. The
  // returned pointer does not own it; a later exception leaves the half-built factor to the term.
  template <class T>
  T* AddFactor(TqvSqlTerm& aTerm)
  {
    return MakeHeld<T>(&aTerm, [&](T* f) { aTerm.AddFactor(f); });
  }

  // Primary = Literal | FieldRef | BuiltinFunction | Aggregate |
  //           ParenthesizedPrimary | "?" | ":" Name
  TqvSqlFac* Primary(TqvSqlTerm& aTerm)
  {
    switch (Alternative(p, 7)) {
      case 0: {
        // Literal = StringLiteral | IntegerLiteral | FloatLiteral | BooleanLiteral | DateLiteral |
        //           TimeLiteral | TimestampLiteral | IntervalLiteral | BlobLiteral | GuidLiteral |
        //           UnicodeLiteral | "NULL"
        static constexpr std::array<TLiteralRule, 12> kRules = {
            TLiteralRule::String, TLiteralRule::Integer,  TLiteralRule::Float,     TLiteralRule::Boolean,
            TLiteralRule::Date,   TLiteralRule::Time,     TLiteralRule::Timestamp, TLiteralRule::Interval,
            TLiteralRule::Blob,   TLiteralRule::Guid,     TLiteralRule::Unicode,   TLiteralRule::Null};
        // The factor comes first because the literal needs it as its parent.
        auto* factor = AddFactor<TqvSqlFacLit>(aTerm);
        // The table translates the grammar's numbering into rules and must follow the order of the
        // Literal rule, not that of the enumeration: alternative 2 is Float, while the enumeration
        // has SignedInteger in third place.
        factor->SetOperand(Literal(factor, kRules[static_cast<size_t>(Alternative(p, 12))]));
        return factor;
      }
      case 1: {
        auto* factor = AddFactor<TqvSqlFacColumn>(aTerm);
        TqvSqlOwned<TqvSqlFieldRef> ref(platform::Create<TqvSqlFieldRef>(factor));
        FieldRef(*ref);
        factor->SetFieldRef(ref.release());
        return factor;
      }
      case 2: {
        auto* factor = AddFactor<TqvSqlFacFunc>(aTerm);
        BuiltinFunction(*factor);
        return factor;
      }
      case 3: {
        auto* factor = AddFactor<TqvSqlFacAgg>(aTerm);
        TqvSqlOwned<TqvSqlAggregate> aggregate(platform::Create<TqvSqlAggregate>(factor));
        Aggregate(*aggregate);
        factor->SetOperand(aggregate.release());
        return factor;
      }
      case 4: {
        // ParenthesizedPrimary = "(" ( CondExp | SelectStatement ) ")"
        p.SkipTokens(1);
        TqvSqlFac* result;
        // A parenthesized value such as (a + 1) also arrives as a CondExp, since the grammar
        // offers no other choice but a SELECT. Both branches call builders registered through the
        // functions at the end of this source, so these must be in place before such input is
        // built.
        if (Alternative(p, 2) == 0) {
          auto* factor = AddFactor<TqvSqlFacCond>(aTerm);
          factor->SetOperand(BuildSqlCondExp(p, factor));
          result = factor;
        } else {
          auto* factor = AddFactor<TqvSqlFacSub>(aTerm);
          factor->SetOperand(BuildSqlQuery(TqvSqlQueryProduction::SelectStatement, p, factor));
          result = factor;
        }
        p.SkipTokens(1);
        return result;
      }
      case 5:
        // "?": the next parameter of the statement.
        p.SkipTokens(1);
        return AddFactor<TqvSqlFacParm>(aTerm);
      default:
        // ":" Name is recognized, but builds nothing.
        p.SkipTokens(1);
        // The name is still read to keep the position right; the nullptr then makes Factor raise
        // "Invalid factor".
        BuildSqlName(p);
        return nullptr;
    }
  }

  // FieldRef = Name [ "." ( Name [ "." Name ] | "*" ) ] [ ArgumentList ]
  // ArgumentList = "(" [ SimpleExpression { "," SimpleExpression } ] ")"
  void FieldRef(TqvSqlFieldRef& aRef)
  {
    // What the first name means depends on how many follow, so the tokens are collected first and
    // assigned afterwards.
    const TqvSqlToken* first = BuildSqlName(p);
    const TqvSqlToken* second = nullptr;
    const TqvSqlToken* third = nullptr;
    bool all = false;
    if (Present(p)) {
      p.SkipTokens(1);
      if (Alternative(p, 2) == 0) {
        second = BuildSqlName(p);
        if (Present(p)) {
          p.SkipTokens(1);
          third = BuildSqlName(p);
        }
      } else {
        p.SkipTokens(1);
        all = true;
      }
    }
    // The last name is the column and the others qualify it from the right: a is a field, a.b is
    // table and field, a.b.c is database, table and field. a.* sets the table and the all-columns
    // flag, with no field token.
    if (third) {
      aRef.SetDatabaseToken(first);
      aRef.SetTableToken(second);
      aRef.SetFieldToken(third);
    } else if (second) {
      aRef.SetTableToken(first);
      aRef.SetFieldToken(second);
    } else if (all) {
      aRef.SetTableToken(first);
      aRef.SetAllColumns(true);
    } else {
      aRef.SetFieldToken(first);
    }
    // The argument list is a separate option after any of the name forms. With "()" the loop in
    // ExpressionList ends at once and adds nothing.
    if (Present(p)) {
      p.SkipTokens(1);
      ExpressionList(&aRef, [&](TqvSqlSimpleExpression* aArgument) { aRef.AddArgument(aArgument); });
      p.SkipTokens(1);
    }
  }

  // An (optional) list of value expressions separated by ",": each built
  // under aParent and handed to aAdd.
  template <class A>
  void ExpressionList(TqvSqlNode* aParent, A aAdd)
  {
    // An empty list is accepted; where the grammar demands an item, the parser has already seen to
    // it. Each built expression is passed on as a plain pointer, so aAdd must take ownership.
    while (Present(p)) {
      aAdd(SimpleExpression(aParent));
      if (SeparatorFollows(p))
        p.SkipTokens(1);
    }
  }

  // Aggregate = "COUNT" "(" ( "*" | [ "ALL" | "DISTINCT" ] SimpleExpression ) ")" |
  //             ( "MIN" | "MAX" | "SUM" | "AVG" | "MED" | "STD" | "LIST" ) "("
  //             [ "ALL" | "DISTINCT" ] SimpleExpression ")"
  void Aggregate(TqvSqlAggregate& aAggregate)
  {
    if (Alternative(p, 2) == 0) {
      aAggregate.SetKind(qvAggCount);
      // The keyword and "(" together.
      p.SkipTokens(2);
      // For COUNT(*) the argument is left unset, which is how it differs from COUNT over an
      // expression.
      if (Alternative(p, 2) == 0) {
        p.SkipTokens(1);
      } else {
        Quantifier(aAggregate);
        aAggregate.SetArgument(SimpleExpression(&aAggregate));
      }
      p.SkipTokens(1);
      return;
    }
    // COUNT has its own branch, so this list starts one code later: MIN, alternative 0, becomes
    // kind 1 and LIST, alternative 6, becomes 7. TqvSqlAggregateKind has to keep the grammar's
    // order.
    aAggregate.SetKind(static_cast<TqvSqlAggregateKind>(Alternative(p, 7) + 1));
    p.SkipTokens(2);
    Quantifier(aAggregate);
    aAggregate.SetArgument(SimpleExpression(&aAggregate));
    p.SkipTokens(1);
    if (aAggregate.GetArgument()->ContainsAggregate())
      throw EqvInternalSQLException(u"Aggregate functions may not be nested");
  }

  // [ "ALL" | "DISTINCT" ]: DISTINCT sets the flag, ALL is stepped over.
  void Quantifier(TqvSqlAggregate& aAggregate)
  {
    if (!Present(p))
      return;
    // ALL leaves the same state as no quantifier.
    if (Alternative(p, 2) == 1)
      aAggregate.SetDistinct(true);
    p.SkipTokens(1);
  }

  // The factor takes its function over once the function is complete
  // (a function node answers questions about its children).
  template <class T>
  static TqvSqlOwned<T> Function(TqvSqlFacFunc& aFactor)
  {
    // Unlike AddFactor, this leaves ownership with the local variable: the factor is the parent
    // from the start, but gets the function only through SetOperand at the end of each case.
    return TqvSqlOwned<T>(platform::Create<T>(&aFactor));
  }

  // BuiltinFunction = "CASE" CaseExpression | "CAST" CastExpression | ... | "TRIM" "(" ... ")"
  void BuiltinFunction(TqvSqlFacFunc& aFactor)
  {
    switch (Alternative(p, 11)) {
      case 0: {
        // The keyword is consumed here, so Case and Cast start right behind it.
        p.SkipTokens(1);
        auto function = Function<TqvSqlsfCase>(aFactor);
        Case(*function);
        aFactor.SetOperand(function.release());
        return;
      }
      case 1: {
        p.SkipTokens(1);
        auto function = Function<TqvSqlsfCast>(aFactor);
        Cast(*function);
        aFactor.SetOperand(function.release());
        return;
      }
      case 2: {
        // ( "CHARACTER_LENGTH" | "CHAR_LENGTH" ) "(" SimpleExpression [ USING ... ] ")"
        auto function = Function<TqvSqlsfCharLen>(aFactor);
        // Both spellings build the same node, so the result is dropped. The choice must still be
        // read, or the next read would receive it in place of its own.
        Alternative(p, 2);
        p.SkipTokens(2);
        function->SetArgument(SimpleExpression(function.get()));
        // The USING option follows the argument in the input and can be read only after it.
        function->SetOctets(BuildUsing(p));
        p.SkipTokens(1);
        aFactor.SetOperand(function.release());
        return;
      }
      case 3: {
        // "OCTET_LENGTH" "(" SimpleExpression ")"
        auto function = Function<TqvSqlsfOctetLen>(aFactor);
        p.SkipTokens(2);
        function->SetArgument(SimpleExpression(function.get()));
        p.SkipTokens(1);
        aFactor.SetOperand(function.release());
        return;
      }
      case 4: {
        // "COALESCE" "(" SimpleExpression { "," SimpleExpression } ")"
        auto function = Function<TqvSqlsfCoalesce>(aFactor);
        p.SkipTokens(2);
        ExpressionList(function.get(), [&](TqvSqlSimpleExpression* aArgument) { function->AddArgument(aArgument); });
        p.SkipTokens(1);
        aFactor.SetOperand(function.release());
        return;
      }
      case 5: {
        // "EXTRACT" "(" DateTimeField "FROM" SimpleExpression ")"
        auto function = Function<TqvSqlsfExtract>(aFactor);
        p.SkipTokens(2);
        function->SetField(BuildDateTimeField(p));
        p.SkipTokens(1);
        function->SetArgument(SimpleExpression(function.get()));
        p.SkipTokens(1);
        aFactor.SetOperand(function.release());
        return;
      }
      case 6: {
        // "NULLIF" "(" SimpleExpression "," SimpleExpression ")"
        auto function = Function<TqvSqlsfNullIf>(aFactor);
        p.SkipTokens(2);
        function->SetFirst(SimpleExpression(function.get()));
        p.SkipTokens(1);
        function->SetSecond(SimpleExpression(function.get()));
        p.SkipTokens(1);
        aFactor.SetOperand(function.release());
        return;
      }
      case 7: {
        // "POSITION" "(" SimpleExpression "IN" SimpleExpression [ USING ... ] ")"
        auto function = Function<TqvSqlsfPosition>(aFactor);
        p.SkipTokens(2);
        // The sought string comes before "IN" and the string searched after it, so the order of
        // these two calls is fixed by the syntax.
        function->SetSearch(SimpleExpression(function.get()));
        p.SkipTokens(1);
        function->SetSource(SimpleExpression(function.get()));
        function->SetOctets(BuildUsing(p));
        p.SkipTokens(1);
        aFactor.SetOperand(function.release());
        return;
      }
      case 8: {
        // "SUBSTRING" "(" SimpleExpression "FROM" SimpleExpression [ "FOR" SimpleExpression ] [ USING ... ] ")"
        auto function = Function<TqvSqlsfSubString>(aFactor);
        p.SkipTokens(2);
        function->SetSource(SimpleExpression(function.get()));
        p.SkipTokens(1);
        function->SetStart(SimpleExpression(function.get()));
        // Two options stand side by side here, FOR and USING, and each has its own recorded
        // answer; they must be asked in this order. Without FOR the length stays unset.
        if (Present(p)) {
          p.SkipTokens(1);
          function->SetLength(SimpleExpression(function.get()));
        }
        function->SetOctets(BuildUsing(p));
        p.SkipTokens(1);
        aFactor.SetOperand(function.release());
        return;
      }
      case 9:
        // "SYSTEM_ROW#"
        p.SkipTokens(1);
        // It has no children, so it can be handed over immediately.
        aFactor.SetOperand(Function<TqvSqlsfSystemRow>(aFactor).release());
        return;
      default: {
        // "TRIM" "(" [ "LEADING" | "TRAILING" | "BOTH" ] [ SimpleExpression ] [ "FROM" SimpleExpression ] ")"
        auto function = Function<TqvSqlsfTrim>(aFactor);
        p.SkipTokens(2);
        uint8_t side = 0;
        if (Present(p)) {
          // Translates the grammar's order into mode codes. BOTH shares 0 with the case of no
          // keyword, so TRIM('x' FROM a) and TRIM(BOTH 'x' FROM a) get the same mode.
          static constexpr uint8_t kSides[] = {1, 2, 0};  // LEADING, TRAILING, BOTH
          side = kSides[Alternative(p, 3)];
          p.SkipTokens(1);
        }
        function->SetMode(side);
        // The expression before "FROM" goes to SetFirst even when no "FROM" follows. For TRIM(a),
        // a is therefore the first operand and the source stays unset; for TRIM('x' FROM a) they
        // are 'x' and a.
        if (Present(p))
          function->SetFirst(SimpleExpression(function.get()));
        if (Present(p)) {
          p.SkipTokens(1);
          function->SetSource(SimpleExpression(function.get()));
        }
        p.SkipTokens(1);
        aFactor.SetOperand(function.release());
        return;
      }
    }
  }

  // ( "NULL" | SimpleExpression ): nullptr for NULL.
  TqvSqlSimpleExpression* NullOrExpression(TqvSqlNode* aParent)
  {
    // The nullptr is passed on to the setters of Case and Cast, so it stands for a written NULL
    // there and not for an error.
    if (Alternative(p, 2) == 0) {
      p.SkipTokens(1);
      return nullptr;
    }
    return SimpleExpression(aParent);
  }

  // CaseExpression = ( SimpleExpression SimpleWhenClauseList | WhenClauseList )
  //                  [ "ELSE" ( "NULL" | SimpleExpression ) ] "END"
  // SimpleWhenClause = "WHEN" SimpleExpression "THEN" ( "NULL" | SimpleExpression )
  // WhenClause = "WHEN" CondExp "THEN" ( "NULL" | SimpleExpression )
  void Case(TqvSqlsfCase& aCase)
  {
    // Alternative 0 is CASE a WHEN 1 THEN ..., which compares an operand with values; the other is
    // CASE WHEN a = 1 THEN ..., where each clause has its own condition. They fill different
    // clause lists, and only the first sets an operand.
    if (Alternative(p, 2) == 0) {
      aCase.SetOperand(SimpleExpression(&aCase));
      // The list joins the CASE node, and each clause joins the list, before being filled. The
      // pointers used here do not own anything, and an exception leaves cleanup to the CASE node.
      auto* list = MakeHeld<TqvSqlSimpleWhenClauseList>(
          &aCase, [&](TqvSqlSimpleWhenClauseList* l) { aCase.SetSimpleClauses(l); });
      while (Present(p)) {
        auto* clause = MakeHeld<TqvSqlSimpleWhenClause>(list, [&](TqvSqlSimpleWhenClause* c) { list->Add(c); });
        // Steps over WHEN; the second skip, between value and result, is for THEN.
        p.SkipTokens(1);
        clause->SetValue(SimpleExpression(clause));
        p.SkipTokens(1);
        clause->SetResult(NullOrExpression(clause));
      }
    } else {
      auto* list =
          MakeHeld<TqvSqlWhenClauseList>(&aCase, [&](TqvSqlWhenClauseList* l) { aCase.SetSearchedClauses(l); });
      while (Present(p)) {
        auto* clause = MakeHeld<TqvSqlWhenClause>(list, [&](TqvSqlWhenClause* c) { list->Add(c); });
        p.SkipTokens(1);
        // Conditions are built by the registered condition builder, not by this class.
        clause->SetCondition(BuildSqlCondExp(p, clause));
        p.SkipTokens(1);
        clause->SetResult(NullOrExpression(clause));
      }
    }
    if (Present(p)) {
      p.SkipTokens(1);
      aCase.SetElse(NullOrExpression(&aCase));
    }
    p.SkipTokens(1);
  }

  // CastExpression = "(" ( "NULL" | SimpleExpression ) "AS" DataType ")"
  void Cast(TqvSqlsfCast& aCast)
  {
    // BuiltinFunction has already passed "CAST", so the token kept as the position is the "(".
    aCast.SetPositionToken(Take(p));
    aCast.SetSource(NullOrExpression(&aCast));
    p.SkipTokens(1);
    TqvSqlTypeSpec type = BuildSqlDataType(p, &aCast);
    // Type, decimals and size are always set; the attributes below are copied only when non-null
    // or non-zero, so a code page or locale of 0 counts as not given.
    aCast.SetTarget(type.FieldType, type.Decimals, type.Size);
    if (type.CharacterSet)
      aCast.SetCharacterSet(TqvSqlName(type.CharacterSet));
    if (type.CodePage)
      aCast.SetCodePage(type.CodePage);
    if (type.Collation)
      aCast.SetCollation(TqvSqlName(type.Collation));
    if (type.Locale)
      aCast.SetLocaleId(type.Locale);
    // The flags object is owned by the local type description, so release moves it to the cast;
    // otherwise it would be destroyed on return.
    if (type.CompareFlags)
      aCast.SetCompareFlags(type.CompareFlags.release());
    p.SkipTokens(1);
  }

  // [ "N" ] <csl>: adds the part; true when it had the N.
  bool StringPart(TqvSQLStringLiteral& aLiteral)
  {
    bool national = Present(p);
    if (national)
      p.SkipTokens(1);
    aLiteral.AddToken(Take(p));
    return national;
  }

  // A literal that keeps the last of aCount tokens.
  template <class T>
  T* TokenLiteral(TqvSqlNode* aParent, int32_t aCount)
  {
    TqvSqlOwned<T> literal(platform::Create<T>(aParent));
    literal->SetToken(Take(p, aCount));
    return literal.release();
  }

  // Held by reference: the parser must outlive the builder, which the entry functions below ensure
  // by using a temporary for a single call.
  TqvSQLParser& p;
};

// One slot per query production, indexed by its enumeration value; an empty slot is null. As a
// local static the table is created on first use, so registration works even during the start-up
// initialization of another source.
std::array<TqvSqlQueryBuilder, 2>& QueryBuilders()
{
  static std::array<TqvSqlQueryBuilder, 2> builders{};
  return builders;
}

// Set by RegisterSqlCondExpBuilder. Initialization with a constant happens before any start-up
// code runs, so it cannot overwrite an early registration.
TqvSqlCondExpBuilder gCondExpBuilder = nullptr;

}  // namespace

// All three forms are one token, so the choice is read only to keep the position right. The token
// is returned as it stands, quoted or not.
const TqvSqlToken* BuildSqlName(TqvSQLParser& aParser)
{
  // Name = Identifier | <quoted_name> | <quoted_temp_name>
  Alternative(aParser, 3);
  return Take(aParser);
}

// The first name is taken for the table until a "." shows that it was the database: t returns t
// with aDatabase null, d.t returns t with aDatabase set to d. aDatabase is cleared first, so no
// earlier value of the caller survives.
const TqvSqlToken* BuildSqlTableName(TqvSQLParser& aParser, const TqvSqlToken*& aDatabase)
{
  aDatabase = nullptr;
  const TqvSqlToken* table = BuildSqlName(aParser);
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    aDatabase = table;
    table = BuildSqlName(aParser);
  }
  return table;
}

TqvSqlSimpleExpression* BuildSqlSimpleExpression(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  return TExpressionBuilder(aParser).SimpleExpression(aParent);
}

TqvSqlLiteral* BuildSqlDefaultLiteral(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  // DefaultLiteral = FloatLiteral | SignedIntegerLiteral | StringLiteral | DateLiteral | TimeLiteral |
  //                  TimestampLiteral | IntervalLiteral | BooleanLiteral | BlobLiteral | GuidLiteral | "NULL"
  using TRule = TExpressionBuilder::TLiteralRule;
  // Ordered by the DefaultLiteral rule, which differs from the table in Primary: integers may
  // carry a sign, and there is no Unicode literal. A change to the grammar rule has to be repeated
  // here and in the count of 11 below.
  static constexpr std::array<TRule, 11> kRules = {TRule::Float,     TRule::SignedInteger, TRule::String,
                                                   TRule::Date,      TRule::Time,          TRule::Timestamp,
                                                   TRule::Interval,  TRule::Boolean,       TRule::Blob,
                                                   TRule::Guid,      TRule::Null};
  return TExpressionBuilder(aParser).Literal(aParent, kRules[static_cast<size_t>(Alternative(aParser, 11))]);
}

void RegisterSqlCondExpBuilder(TqvSqlCondExpBuilder aBuilder)
{
  // A later registration replaces the earlier one.
  gCondExpBuilder = aBuilder;
}

TqvSqlCondExp* BuildSqlCondExp(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  // A missing condition builder is treated as a programming error, unlike a missing query builder,
  // which BuildSqlQuery reports as an SQL error.
  platform::Assert(gCondExpBuilder != nullptr);
  return gCondExpBuilder(aParser, aParent);
}

void RegisterSqlQueryBuilder(TqvSqlQueryProduction aProduction, TqvSqlQueryBuilder aBuilder)
{
  const auto index = static_cast<size_t>(aProduction);
  platform::Assert(index < QueryBuilders().size());
  QueryBuilders()[index] = aBuilder;
}

TqvSqlQueryBuilder GetSqlQueryBuilder(TqvSqlQueryProduction aProduction)
{
  const auto index = static_cast<size_t>(aProduction);
  platform::Assert(index < QueryBuilders().size());
  // May be nullptr when nothing was registered for the production; the caller has to test for it.
  return QueryBuilders()[index];
}

TqvSqlNode* BuildSqlQuery(TqvSqlQueryProduction aProduction, TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlQueryBuilder builder = GetSqlQueryBuilder(aProduction);
  // Without a registered builder, a subquery in an expression ends in qvErrNotSupported and no
  // null function pointer is called.
  if (!builder)
    throw EqvSqlException(qvErrNotSupported);
  return builder(aParser, aParent);
}

}  // namespace quill
