// The small reading steps every tree builder of the grammar takes
// (qvSQLParseBuilders.h): the alternative of a group, the presence of an
// option or of the next occurrence of a repetition, stepping over tokens,
// and making a node that its holder takes over at once.
#pragma once

#include <cstdint>

#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/statements/qvsqlBase.h"

namespace quill::sqlbuild {

// The number of the alternative taken by a group of aCount alternatives.
inline int32_t Alternative(TqvSQLParser& aParser, int32_t aCount)
{
  TParserItem item = aParser.NextItem();
  if (item < 0 || item >= aCount)
    throw EqvInternalSQLException(u"Invalid parser item %d", {static_cast<int32_t>(item)});
  return static_cast<int32_t>(item);
}

// An option is present, or a repetition or list has one more element.
inline bool Present(TqvSQLParser& aParser)
{
  return aParser.NextItem() != 0;
}

// After an element of a separated list: true when a separator follows
// (item 2), false at the list's end (the first of its two closing 0s).
inline bool SeparatorFollows(TqvSQLParser& aParser)
{
  return aParser.NextItem() == 2;
}

// Steps over aCount tokens and yields the last of them.
inline const TqvSqlToken* Take(TqvSQLParser& aParser, int32_t aCount = 1)
{
  aParser.SkipTokens(aCount);
  return aParser.LastToken();
}

// Makes a node of class T under aParent, hands it to its holder at once
// (so that a later failure frees it with the holder) and yields it.
template <class T, class F>
T* MakeHeld(TqvSqlNode* aParent, F aHandOver)
{
  TqvSqlOwned<T> node(platform::Create<T>(aParent));
  T* raw = node.get();
  aHandOver(node.release());
  return raw;
}

}  // namespace quill::sqlbuild
