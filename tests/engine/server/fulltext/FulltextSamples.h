// A data dictionary whose full-text configuration uses every full-text
// descriptor class: the tests round-trip it, and make_fulltext_corpus
// writes it as seeds of the dictionary reader's fuzz target.
#pragma once

#include <memory>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/server/fulltext/qvsdDataDictionaryFulltext.h"
#include "engine/server/fulltext/qvsdKeyEngineToken.h"

namespace quill::test {

using TFulltextDictPtr = std::unique_ptr<TqvDataDictionary>;

// Fields ID (auto-increment), Title, Body (wide strings), Ref (Word32);
// main indices (after the dictionary's sequential index 0) ById (1, unique,
// ID, default), ByRef (2, unique, Ref), ByTitle (3, duplicates, Title).
inline TFulltextDictPtr FulltextTable()
{
  TFulltextDictPtr dict(qvNewItem<TqvDataDictionary>());
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  // The order of these calls gives the field numbers used below and in FulltextSample: ID 0, Title
  // 1, Body 2, Ref 3.
  fields->AddField(u"ID", u"", qvtAutoInc, 0, 0, true);
  fields->AddField(u"Title", u"", qvtWideString, 40, 0, false);
  fields->AddField(u"Body", u"", qvtWideString, 200, 0, false);
  fields->AddField(u"Ref", u"", qvtWord32, 0, 0, false);
  TqvMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
  // AddIndex gets no key class here, and the unchecked cast relies on its default being
  // TqvCompKeyDescriptor. aField is a field number, not an index number.
  auto addIndex = [&](const char16_t* aName, TqvIndexDuplicates aDups, int32_t aField) {
    TqvIndexDescriptor* index = indices->AddIndex(aName, 0, aDups, u"");
    static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(aField);
    return index;
  };
  addIndex(u"ById", idUnique, 0);
  addIndex(u"ByRef", idUnique, 3);
  addIndex(u"ByTitle", idAllowDuplicates, 1);
  // An index number, not a field number: 1 is ById, as the sequential index holds 0.
  indices->SetDefaultIndex(1);
  return dict;
}

// The table with a "Fulltext" descriptor over every class; validated.
inline TFulltextDictPtr FulltextSample()
{
  // The raw pointers below are borrowed from the descriptors that made them and are not freed
  // here; the returned dict is the one owner this function handles.
  TFulltextDictPtr dict = FulltextTable();
  TqvMainIndicesDescriptor* indices = dict->GetIndicesDescriptor();
  // Added after the three indices of FulltextTable, so it gets number 4, which the "Main" token
  // index refers to further down. Another index in FulltextTable would shift it.
  TqvIndexDescriptor* tokens =
      indices->AddIndex(u"Tokens", 0, idAllowDuplicates, u"", &TqvMainIndexTokenKeyDescriptor::ClassInfo);
  auto* tokenKey = static_cast<TqvMainIndexTokenKeyDescriptor*>(tokens->GetKeyDescriptor());
  tokenKey->SetIncludeLocation(true);
  tokenKey->SetMaxTokenSize(24);

  // The class passed to AddCustomDescriptor decides what is created, and the static_cast must name
  // the same class. The other calls with a ClassInfo argument follow the same rule.
  auto* fulltext = static_cast<TqvFulltextDescriptor*>(dict->GetCustomDescsDescriptor()->AddCustomDescriptor(
      qvFulltextDescriptorName, &TqvFulltextDescriptor::ClassInfo));
  TqvFulltextIndexDescriptor* index = fulltext->AddFulltextIndex(u"");

  TqvTokenExtractorHubDescriptor* extractors = index->GetTokenExtractorHub();
  auto* title = static_cast<TqvFieldTokenExtractorDescriptor*>(extractors->AddTokenExtractor(u"Title"));
  // Field 1 is Title; the extractor's own name is set apart from the field number, so the two have
  // to be kept in step by hand.
  title->SetFieldNumber(1);
  auto* split = static_cast<TqvCategorySeparatorTokenFilterDescriptor*>(title->GetTokenFilterHub()->AddTokenFilter(
      u"Split", &TqvCategorySeparatorTokenFilterDescriptor::ClassInfo));
  // Starts from the default separators and adds the dash category to a local set, which is then
  // handed to the filter.
  TqvCharacterCategories categories = qvDefaultSeparatorCategories;
  categories.Include(ccPunctuationDash);
  split->SetSeparatorCategories(categories);
  split->SetSeparatorDistance(2);
  // A hub is itself an extractor, so it can sit inside another hub. Title is extracted at the
  // first level and Body, field 2, one level below, which makes the sample cover nesting.
  auto* nested = static_cast<TqvTokenExtractorHubDescriptor*>(
      extractors->AddTokenExtractor(u"More", &TqvTokenExtractorHubDescriptor::ClassInfo));
  static_cast<TqvFieldTokenExtractorDescriptor*>(nested->AddTokenExtractor(u"Body"))->SetFieldNumber(2);

  TqvTokenFilterHubDescriptor* filters = index->GetTokenFilterHub();
  // Without a class argument the hub creates its default filter, here cast to the wide-character
  // separator. The empty name is passed on purpose as it stands, unlike the named filters after
  // it.
  static_cast<TqvWideCharSeparatorTokenFilterDescriptor*>(filters->AddTokenFilter(u""))->SetSeparatorChar(u';');
  filters->AddTokenFilter(u"Lower", &TqvLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo);
  filters->AddTokenFilter(u"Upper", &TqvUppercaseLocaleMappingTokenFilterDescriptor::ClassInfo);
  static_cast<TqvCustomLocaleMappingTokenFilterDescriptor*>(
      filters->AddTokenFilter(u"Map", &TqvCustomLocaleMappingTokenFilterDescriptor::ClassInfo))
      ->SetFlags(0x100);
  filters->AddTokenFilter(u"Compose", &TqvPreComposeFoldStringTokenFilterDescriptor::ClassInfo);
  filters->AddTokenFilter(u"Decompose", &TqvDecomposeFoldStringTokenFilterDescriptor::ClassInfo);
  static_cast<TqvCustomFoldStringTokenFilterDescriptor*>(
      filters->AddTokenFilter(u"Fold", &TqvCustomFoldStringTokenFilterDescriptor::ClassInfo))
      ->SetFlags(0x10);
  // Filters nest like extractors: this hub holds one filter of the default class, "Blank", whose
  // settings are left untouched.
  auto* subFilters = static_cast<TqvTokenFilterHubDescriptor*>(
      filters->AddTokenFilter(u"Sub", &TqvTokenFilterHubDescriptor::ClassInfo));
  subFilters->AddTokenFilter(u"Blank");

  TqvTokenIndexHubDescriptor* tokenIndexes = index->GetTokenIndexHub();
  // The default class of this hub is the bit-array index. "Words" sets the per-field and segment
  // options and has a filter of its own, while "Loose" in the nested hub below turns the
  // per-location option off, so the two differ in their settings.
  auto* words = static_cast<TqvBitArrayTokenIndexDescriptor*>(tokenIndexes->AddTokenIndex(u"Words"));
  words->SetMaxTokenSize(16);
  words->SetPerFieldIndex(true);
  words->SetSegmentIndex(true);
  words->GetTokenFilterHub()->AddTokenFilter(u"Lower", &TqvLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo);
  auto* main = static_cast<TqvMainIndexTokenIndexDescriptor*>(
      tokenIndexes->AddTokenIndex(u"Main", &TqvMainIndexTokenIndexDescriptor::ClassInfo));
  // Number 4 is the "Tokens" index added at the top of this function.
  main->SetMainIndexNumber(4);
  auto* more = static_cast<TqvTokenIndexHubDescriptor*>(
      tokenIndexes->AddTokenIndex(u"More", &TqvTokenIndexHubDescriptor::ClassInfo));
  static_cast<TqvBitArrayTokenIndexDescriptor*>(more->AddTokenIndex(u"Loose"))->SetPerLocationIndex(false);

  TqvTokenIndicesDescriptor* tokenIndices = fulltext->SetIndicesDescriptor();
  // Both names contain "Words", the name of the token index above, so a change of that name should
  // be checked against these two.
  tokenIndices->AddIndex(u"Default$Words", 0, idUnique, u"", &TqvBitArrayTokenKeyDescriptor::ClassInfo);
  tokenIndices->AddIndex(u"Default$Words$Reverse", 0, idUnique, u"", &TqvBitArrayTokenKeyDescriptor::ClassInfo);
  // Runs last, once the fields, main index 4 and the token indices that the descriptors refer to
  // are in place. A descriptor added after this call would go out unvalidated.
  dict->ValidateAndUpgrade(false);
  return dict;
}

}  // namespace quill::test
