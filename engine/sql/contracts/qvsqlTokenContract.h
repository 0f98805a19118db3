// What a statement-tree node keeps of the SQL text it was parsed from.
//
// Nodes refer to the parser's tokens (engine/sql/front/CocoaBaseW.h) for
// names, literals and error positions; the token list and the text it points
// into live as long as the tree (the server statement owns all three). The
// token functions (TokenText, TokenUnquotedText, TokenPositionText,
// TokenAsInteger, ...) are the only way nodes read a token; an integer token
// whose value is outside the 32-bit range is refused there with
// "Integer literal out of range: %s", never wrapped.
//
// A name a node holds (table, alias, column, collation, option owner) is a
// TqvSqlName: the token it came from, or a text set later (by a rewrite, by
// LoadFromPSM, or by a tree built in code). Reading prefers the token's
// unquoted text; setting a text drops the token.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "engine/sql/front/CocoaBaseW.h"

namespace quill {

using TqvSqlToken = TToken;

class TqvSqlName {
 public:
  TqvSqlName() = default;
  TqvSqlName(const TqvSqlToken* aToken) : fToken(aToken) {}  // NOLINT: a token is a name
  static TqvSqlName FromText(std::u16string aText)
  {
    TqvSqlName name;
    name.SetText(std::move(aText));
    return name;
  }

  // The token's unquoted text, else the stored text.
  std::u16string Text() const { return fToken ? TokenUnquotedText(fToken) : fText; }
  // Text without a copy: valid while the name is neither set nor cleared.
  std::u16string_view View() const { return fToken ? TokenUnquotedView(fToken) : std::u16string_view(fText); }
  // The token's characters as written (quotes kept), else the stored text.
  std::u16string RawText() const { return fToken ? TokenText(fToken) : fText; }
  std::u16string_view RawView() const { return fToken ? TokenView(fToken) : std::u16string_view(fText); }
  // " at line %d, pos %d" of the token; empty for a stored text.
  std::u16string PositionText() const { return TokenPositionText(fToken); }
  const TqvSqlToken* Token() const noexcept { return fToken; }
  // Both names are read from one token (a copied node and its original):
  // their texts are equal without being made.
  bool SameToken(const TqvSqlName& aOther) const noexcept { return fToken && fToken == aOther.fToken; }
  bool IsEmpty() const { return !fToken && fText.empty(); }

  void SetText(std::u16string aText)
  {
    fToken = nullptr;
    fText = std::move(aText);
  }
  void Clear()
  {
    fToken = nullptr;
    fText.clear();
  }
  // Takes aOther's token and text, as the copy assignment does, without a
  // string assignment when both texts are empty (a name read from a token
  // keeps none): node copies take their names this way.
  void CopyFrom(const TqvSqlName& aOther)
  {
    fToken = aOther.fToken;
    if (!aOther.fText.empty() || !fText.empty())
      fText = aOther.fText;
  }

 private:
  const TqvSqlToken* fToken = nullptr;
  std::u16string fText;
};

}  // namespace quill
