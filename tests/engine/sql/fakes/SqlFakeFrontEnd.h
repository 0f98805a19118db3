// A test front end: texts the test has registered parse into the batch its
// builder makes (over the real tokens of the text, so positions and token
// texts work); every other text fails as a syntax error at its first token
// with the expected text "<registered text>". Installed for its lifetime.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/sql/contracts/qvsqlFrontEndContract.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"

namespace quill::sqltest {

class TFakeFrontEnd : public IqvSqlFrontEnd {
 public:
  using TBuilder = std::function<std::unique_ptr<TqvSqlBlock, platform::TFreeObject>(const TTokenList& aTokens)>;

  TFakeFrontEnd();
  ~TFakeFrontEnd();
  TFakeFrontEnd(const TFakeFrontEnd&) = delete;
  TFakeFrontEnd& operator=(const TFakeFrontEnd&) = delete;

  void Register(std::u16string aText, TBuilder aBuilder) { fBuilders[std::move(aText)] = std::move(aBuilder); }

  bool IsReservedWord(std::u16string_view aWord) override;
  bool ParseBatch(const std::u16string& aText, std::unique_ptr<TTokenList>& aTokens,
                  std::unique_ptr<TqvSqlBlock, platform::TFreeObject>& aBatch,
                  TqvSqlParseFailure& aFailure) override;

 private:
  std::map<std::u16string, TBuilder> fBuilders;
  IqvSqlFrontEnd* fPrevious;
};

}  // namespace quill::sqltest
