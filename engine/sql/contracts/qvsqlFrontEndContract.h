// What the statement layer uses of the SQL front end: the reserved-word
// test of SQL texts and the parse of a text into a batch (EXECUTE
// IMMEDIATE, stored expressions). The front end installs its
// implementation at start-up; tests install a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sql/front/CocoaBaseW.h"
#include "platform/Objects.h"

namespace quill {

class TqvSqlBlock;

// Why a text did not parse: the position is 1-based; Expected is the
// parser's expected-token text for a syntax error.
struct TqvSqlParseFailure {
  enum class TKind : uint8_t { None, InvalidToken, Syntax };
  TKind Kind = TKind::None;
  int32_t Line = 0;
  int32_t Column = 0;
  std::u16string Expected;
};

class IqvSqlFrontEnd {
 public:
  virtual bool IsReservedWord(std::u16string_view aWord) = 0;
  // Tokenizes and parses aText. On success aTokens and aBatch are set (the
  // batch's nodes refer into the token list, which refers into aText: the
  // caller keeps all three alive together); on failure both stay empty and
  // aFailure tells why.
  virtual bool ParseBatch(const std::u16string& aText, std::unique_ptr<TTokenList>& aTokens,
                          std::unique_ptr<TqvSqlBlock, platform::TFreeObject>& aBatch,
                          TqvSqlParseFailure& aFailure) = 0;

 protected:
  ~IqvSqlFrontEnd() = default;
};

inline IqvSqlFrontEnd*& SqlFrontEndSlot() noexcept
{
  static IqvSqlFrontEnd* frontEnd = nullptr;
  return frontEnd;
}
inline IqvSqlFrontEnd* GetSqlFrontEnd() noexcept
{
  return SqlFrontEndSlot();
}
inline void SetSqlFrontEnd(IqvSqlFrontEnd* aFrontEnd) noexcept
{
  SqlFrontEndSlot() = aFrontEnd;
}

}  // namespace quill
