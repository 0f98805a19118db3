// Sample data dictionaries that together use every descriptor class a
// dictionary stream may carry: indices of every key kind, BLOB storage in
// a file of its own, auto-increment, heap records with compression,
// locales, default values, validations, nested tables, custom descriptors,
// references to other tables, custom strings and constraint names. The dictionary tests round-trip
// them, and tools/MakeDictCorpus.cpp writes them as the seeds of the
// dictionary reader's fuzz target.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdDataDictionaryRefInt.h"
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "platform/Filer.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"

namespace quill::test {

using TDictPtr = std::unique_ptr<TqvDataDictionary>;

// One row of the table that DictSamples returns. It holds a builder and not a finished dictionary,
// so a test that changes its dictionary leaves nothing behind for the next one.
struct TDictSample {
  const char* Name;
  // Each call builds a new dictionary, which the caller then owns, using the maker that
  // gSampleDictionaryMaker names at that moment.
  TDictPtr (*Build)();
  // Whether the older layout (stream versions below 20000) can hold it.
  bool FitsOlderLayout;
};

// What the samples are made of: TqvDataDictionary unless a test names a
// maker of a derived class (the server's dictionary) while it builds them.
inline TqvDataDictionary* (*gSampleDictionaryMaker)() = nullptr;

// The builders start here, so setting gSampleDictionaryMaker switches them over together. The
// variable is inline, hence one object for the whole program, and it is read on each call: a test
// that sets it must put it back to nullptr, or later samples are still made by its maker.
inline TDictPtr NewSampleDictionary()
{
  // The unique_ptr takes ownership, so a maker must return a new object that can be deleted
  // through a TqvDataDictionary pointer.
  return TDictPtr(gSampleDictionaryMaker ? gSampleDictionaryMaker() : qvNewItem<TqvDataDictionary>());
}

// Gives the value as four bytes, lowest first, whatever the byte order of the machine. 1000000 is
// 0x000F4240 and becomes 40 42 0F 00; -5 becomes FB FF FF FF.
inline std::string Int32Bytes(int32_t aValue)
{
  // The length is given explicitly because the result may contain zero bytes, which are part of
  // the value and not an end mark.
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i)
    bytes[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(aValue) >> (8 * i)) & 0xFF);
  return bytes;
}

// The cast is unchecked: call this only for an index whose key descriptor is a
// TqvCompKeyDescriptor or derived from it. The samples also rely on that for indices added without
// a key class.
inline TqvCompKeyDescriptor* CompKey(TqvIndexDescriptor* aIndex)
{
  return static_cast<TqvCompKeyDescriptor*>(aIndex->GetKeyDescriptor());
}

// One field.
inline TDictPtr SampleMinimal()
{
  TDictPtr dict = NewSampleDictionary();
  dict->GetFieldsDescriptor()->AddField(u"Value", u"", qvtInt32, 0, 0, false);
  return dict;
}

// Indices of every key kind, in two files, with the default on the second.
inline TDictPtr SampleIndices()
{
  TDictPtr dict = NewSampleDictionary();
  // The main file is number 0, so this one becomes number 1, the number both indices below pass.
  // It is added before them so that the number already exists.
  dict->GetFilesDescriptor()->AddFile(u"idx", 1, u"Index file");
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"ID", u"Key", qvtInt32, 0, 0, true);
  fields->AddField(u"Name", u"Customer name", qvtShortString, 30, 0, false);
  fields->AddField(u"Born", u"", qvtDate, 0, 0, false);
  fields->AddField(u"Amount", u"", qvtCurrency, 0, 0, false);
  TqvMainIndicesDescriptor* indices = dict->GetIndicesDescriptor();
  TqvIndexDescriptor* byId =
      indices->AddIndex(u"ById", 1, idUnique, u"Primary key", &TqvNoNullCompKeyDescriptor::ClassInfo);
  // Key fields are named by field position counted from 0, in the order of the AddField calls: 0
  // is ID, 1 is Name, 2 is Born. Moving a field above means changing these numbers too.
  CompKey(byId)->AddKeyField(0);
  byId->SetIndexEngine(u"ft4jGfqqqii");
  TqvIndexDescriptor* byName = indices->AddIndexAllowDups(u"ByName", 1, true, u"");
  // AddKeyField returns the base type, so the class in the cast must be the one whose ClassInfo is
  // passed; nothing checks that the two agree.
  auto* name = static_cast<TqvTextKeyFieldDescriptor*>(
      CompKey(byName)->AddKeyField(1, &TqvTextKeyFieldDescriptor::ClassInfo));
  name->SetIgnoreCase(true);
  name->SetDescription(u"name, any case");
  // The second part of the same key: entries with equal names are ordered by Born, latest first.
  TqvKeyFieldDescriptor* born = CompKey(byName)->AddKeyField(2);
  born->SetAscending(false);
  // A new dictionary already has an index 0, which SampleCustom uses without adding one. Number 1
  // is therefore ById, and ByName is 2.
  indices->SetDefaultIndex(1);
  return dict;
}

// BLOB fields in a file of their own, auto-increment with a first value and
// step, heap records with compression, a constant default.
inline TDictPtr SampleStorage()
{
  TDictPtr dict = NewSampleDictionary();
  dict->GetFilesDescriptor()->AddFile(u"blb", 2, u"BLOB file");
  // File 0 is the main file, so 1 fetches the BLOB file just added.
  TqvFileDescriptor* blobFile = dict->GetFilesDescriptor()->GetFile(1);
  blobFile->SetInitialSize(16);
  blobFile->SetGrowSize(8);
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"Counter", u"", qvtAutoInc, 0, 0, false);
  fields->AddField(u"Picture", u"", qvtBlobGraphic, 0, 0, false);
  fields->AddField(u"Notes", u"", qvtBlobMemo, 0, 0, false);
  fields->AddField(u"WideNotes", u"", qvtBlobWideMemo, 0, 0, false);
  fields->AddField(u"Flags", u"", qvtByteArray, 6, 0, false);
  TqvFieldDescriptor* quantity = fields->AddField(u"Quantity", u"", qvtInt16, 0, 0, false);
  static_cast<TqvConstDefaultValueDescriptor*>(quantity->AddDefaultValue(&TqvConstDefaultValueDescriptor::ClassInfo))
      ->SetAsVariant(platform::Variant(int32_t{7}));

  auto* blob = static_cast<TqvHeapBlobDescriptor*>(dict->AddBlobDescriptor(&TqvHeapBlobDescriptor::ClassInfo));
  // Refers to the BLOB file by its number, so the AddFile call above must stay, and must stay the
  // first one.
  blob->SetFileNumber(1);
  blob->AddHeapDescriptor()->AddBlockHeapDescriptor();
  auto* autoInc = static_cast<TqvAdvAutoIncDescriptor*>(dict->AddAutoIncDescriptor(&TqvAdvAutoIncDescriptor::ClassInfo));
  // The first value and the step differ, so a reader that swapped the two would yield a visibly
  // different dictionary.
  autoInc->SetInitialValue(100);
  autoInc->SetStep(5);
  auto* record = static_cast<TqvHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo));
  record->SetRecordEngine(u"Variable");
  record->AddHeapDescriptor();
  record->AddRecordCompressionDescriptor()->SetCompressionEngine(u"Smart");
  return dict;
}

// A table locale, a field locale with its own code page and an extended
// text key field with its own locale.
inline TDictPtr SampleLocales()
{
  TDictPtr dict = NewSampleDictionary();
  // Locales sit at three levels in this sample: table, field and key field. Each has its own
  // number (1031, 1049, 1036), so a locale that ends up at the wrong level can be told from the
  // right one.
  TqvLocaleDescriptor* tableLocale = dict->AddLocaleDescriptor();
  tableLocale->SetLocale(1031);
  tableLocale->SetCompareFlags(0x1002);
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  TqvFieldDescriptor* title = fields->AddField(u"Titel", u"", qvtNullString, 40, 0, false);
  TqvLocaleDescriptor* fieldLocale = title->AddLocaleDescriptor();
  fieldLocale->SetLocale(1049);
  fieldLocale->SetStorageCodePageOverride(1251);
  fields->AddField(u"Wide", u"", qvtWideString, 12, 0, false);
  TqvIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex(u"ByTitel", 0, idUniqueIgnoreNulls, u"");
  // Key field 0 is Titel, the field that also carries a locale; the one set on the key field below
  // is separate from it.
  auto* keyField = static_cast<TqvExtTextKeyFieldDescriptor*>(
      CompKey(index)->AddKeyField(0, &TqvExtTextKeyFieldDescriptor::ClassInfo));
  keyField->AddLocaleDescriptor()->SetLocale(1036);
  // Shorter than the 40 units of Titel, so the override differs from the field's own length.
  keyField->SetOverrideLengthChars(10);
  keyField->SetNullBehaviour(nbBottom);
  return dict;
}

// Field rules, record rules and defaults that only the current layout
// holds.
inline TDictPtr SampleValidations()
{
  TDictPtr dict = NewSampleDictionary();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  TqvFieldDescriptor* id = fields->AddField(u"ID", u"", qvtInt32, 0, 0, true);
  TqvFieldDescriptor* created = fields->AddField(u"Created", u"", qvtDateTime, 0, 0, false);
  TqvFieldDescriptor* code = fields->AddField(u"Code", u"", qvtGuid, 0, 0, false);
  fields->AddField(u"Price", u"", qvtBCD, 0, 0, false);

  // The three rules for ID go into this one list, which also fixes their order: Range, Below,
  // $Odd.
  TqvFieldValidationsDescriptor* idRules = id->AddValidations();
  auto* range = static_cast<TqvMinMaxValidationDescriptor*>(
      idRules->AddValidation(u"Range", &TqvMinMaxValidationDescriptor::ClassInfo));
  // Limits are passed as the raw bytes of a field value. ID is a qvtInt32, so each limit must be
  // exactly four bytes; a limit for another field type would need that type's size and format.
  range->SetMinimum(Int32Bytes(1));
  range->SetMaximum(Int32Bytes(1000000));
  range->AddKeyField()->SetAscending(true);
  auto* maxOnly = static_cast<TqvMinMaxValidationDescriptor*>(
      idRules->AddValidation(u"Below", &TqvMinMaxValidationDescriptor::ClassInfo));
  // No minimum is set here, which covers a rule with one limit missing, and the negative value
  // covers the sign. Range asks for at least 1 and this rule for at most -5, so no number meets
  // both: the sample is suited to streaming, not to storing records.
  maxOnly->SetMaximum(Int32Bytes(-5));
  maxOnly->SetApplyAt(qvApplyAtServer | qvApplyAtClient);
  auto* fieldCheck = static_cast<TqvSqlCheckValidationDescriptor*>(
      idRules->AddValidation(u"$Odd", &TqvSqlCheckValidationDescriptor::ClassInfo));
  // The escaped letter puts a character outside ASCII into the text, so a stream that kept only
  // ASCII would change the constraint.
  fieldCheck->SetConstraint(u"MOD(ID, 2) = 1 AND ID <> \u00E4");
  created->AddValidations()->AddValidation(u"Frozen", &TqvNoChangeValidationDescriptor::ClassInfo);
  created->AddDefaultValue(&TqvCurrentDateTimeDefaultValueDescriptor::ClassInfo)->SetApplyOnModify(true);
  code->AddDefaultValue(&TqvAutoGuidDefaultValueDescriptor::ClassInfo);

  // This rule hangs on the fields descriptor and not on one field, which makes it a rule for the
  // whole record.
  auto* check = static_cast<TqvSqlCheckValidationDescriptor*>(
      fields->AddValidations()->AddValidation(u"Positive", &TqvSqlCheckValidationDescriptor::ClassInfo));
  check->SetConstraint(u"ID > 0");
  check->SetErrorMessage(u"ID must be positive");
  return dict;
}

// Nested tables two levels deep.
inline TDictPtr SampleNested()
{
  TDictPtr dict = NewSampleDictionary();
  dict->GetFieldsDescriptor()->AddField(u"OrderNo", u"", qvtInt32, 0, 0, true);
  TqvNestedTableDescriptor* lines = dict->GetTablesDescriptor()->AddTable(u"Lines");
  lines->GetFieldsDescriptor()->AddField(u"Article", u"", qvtShortString, 20, 0, false);
  lines->GetFieldsDescriptor()->AddField(u"Count", u"", qvtInt32, 0, 0, false);
  lines->AddRecordDescriptor();
  lines->AddIndicesDescriptor()->AddIndex(u"ByArticle", 0, idAllowDuplicates, u"");
  // A nested table starts without indices, unlike the dictionary itself, so number 0 here is
  // ByArticle.
  CompKey(lines->GetIndicesDescriptor()->GetIndex(0))->AddKeyField(0);
  // Added to the tables of Lines and not to those of the dictionary; this makes the second level.
  TqvNestedTableDescriptor* notes = lines->GetTablesDescriptor()->AddTable(u"Notes");
  notes->GetFieldsDescriptor()->AddField(u"Text", u"", qvtBlobMemo, 0, 0, false);
  notes->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo);
  dict->GetTablesDescriptor()->AddTable(u"Payments")->AddRecordDescriptor();
  // Tables are numbered from 0 in the order they were added: Lines is 0 and Payments is 1. A table
  // added between them would receive the Paid field instead.
  dict->GetTablesDescriptor()->GetTable(1)->GetFieldsDescriptor()->AddField(u"Paid", u"", qvtBoolean, 0, 0, false);
  return dict;
}

// Custom descriptors, custom strings and constraint names.
inline TDictPtr SampleCustom()
{
  TDictPtr dict = NewSampleDictionary();
  TqvFieldDescriptor* key = dict->GetFieldsDescriptor()->AddField(u"Key", u"", qvtInt64, 0, 0, true);
  dict->GetFieldsDescriptor()->AddField(u"Label", u"", qvtWideString, 8, 0, false);
  key->GetCustomStrings().Add(u"shown first");
  key->SetConstraintName(u"PK_Key");
  // Nothing was added to the indices here: index 0 comes with every new dictionary.
  dict->GetIndicesDescriptor()->GetIndex(0)->SetConstraintName(u"SeqIdx");
  TqvCustomDescsDescriptor* custom = dict->GetCustomDescsDescriptor();
  custom->AddCustomDescriptor(u"Ref")->GetCustomStrings().Add(u"Orders.CustomerID");
  // Left without strings, so that an empty string list is covered beside the filled one of Ref.
  custom->AddCustomDescriptor(u"$Audit");
  dict->GetStreamDescriptor()->SetStreamEngine(u"ft4jGfqqqii");
  dict->GetCustomStrings().Add(u"table note");
  return dict;
}

// References to another table and to the table itself, with every action
// class: what the older layout holds (no password, no null options).
inline TDictPtr SampleRefIntegrity()
{
  TDictPtr dict = NewSampleDictionary();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"ID", u"", qvtInt32, 0, 0, true);
  fields->AddField(u"Customer", u"", qvtInt32, 0, 0, false);
  fields->AddField(u"Parent", u"", qvtInt32, 0, 0, false);
  // Takes a plain pointer; dict stays the owner of the dictionary.
  TqvRefIntegrityDescriptor* refs = EnsureRefIntegrityDescriptor(dict.get());
  TqvReferenceDescriptor* customer = refs->AddReference();
  // The cast relies on AddReference without arguments creating a table cursor as its target.
  static_cast<TqvTableTargetCursorDescriptor*>(customer->GetTargetCursor())->SetTableName(u"Customers");
  customer->SetTargetIndexName(u"ByID");
  // Field numbers count from 0, so 1 is Customer; the parent reference below uses 2 for Parent.
  static_cast<TqvFieldSourceDescriptor*>(customer->AddSource())->SetFieldNumber(1);
  customer->AddAction();
  customer->AddAction(&TqvCascadeModifyActionDescriptor::ClassInfo);
  customer->AddAction(&TqvTargetRequiredActionDescriptor::ClassInfo);
  customer->SetConstraintName(u"FK_Customer");
  // The second argument selects the class of the target cursor. The clone cursor stands for the
  // table itself, which is why no table name is set.
  TqvReferenceDescriptor* parent = refs->AddReference(nullptr, &TqvCloneTargetCursorDescriptor::ClassInfo);
  parent->SetTargetIndexName(u"ByID");
  static_cast<TqvFieldSourceDescriptor*>(parent->AddSource())->SetFieldNumber(2);
  // Several answers to a delete (cascade, clear, set default) go on one reference. The aim is to
  // have each class in the stream, not to form a usable set of rules.
  for (const TqvActionDescriptorClass* action :
       {&TqvCascadeDeleteActionDescriptor::ClassInfo, &TqvClearDeleteActionDescriptor::ClassInfo,
        &TqvSetDefaultDeleteActionDescriptor::ClassInfo, &TqvClearModifyActionDescriptor::ClassInfo,
        &TqvSetDefaultModifyActionDescriptor::ClassInfo, &TqvBlockModifyActionDescriptor::ClassInfo})
    parent->AddAction(action);
  // The index that the parent reference names within its own table. For the customer reference
  // ByID is just a name, since no Customers table is built here.
  TqvIndexDescriptor* byId = dict->GetIndicesDescriptor()->AddIndex(u"ByID", 0, idUnique, u"");
  CompKey(byId)->AddKeyField(0);
  return dict;
}

// A reference into a nested table by path, a table password and null
// options: only the current layout holds them.
inline TDictPtr SampleRefIntegrityNested()
{
  TDictPtr dict = NewSampleDictionary();
  dict->GetFieldsDescriptor()->AddField(u"OrderNo", u"", qvtInt32, 0, 0, true);
  dict->GetFieldsDescriptor()->AddField(u"Article", u"", qvtShortString, 20, 0, false);
  TqvNestedTableDescriptor* lines = dict->GetTablesDescriptor()->AddTable(u"Lines");
  lines->GetFieldsDescriptor()->AddField(u"Article", u"", qvtShortString, 20, 0, false);
  lines->AddRecordDescriptor();
  TqvRefIntegrityDescriptor* refs = EnsureRefIntegrityDescriptor(dict.get());
  TqvReferenceDescriptor* line = refs->AddReference(nullptr, &TqvRelativeTargetCursorDescriptor::ClassInfo);
  // The path leads to the nested table Lines added above, so the two names must be changed
  // together.
  static_cast<TqvRelativeTargetCursorDescriptor*>(line->GetTargetCursor())->SetPath(u".:Lines");
  TqvBaseSourceDescriptor* source = line->AddSource();
  // Field 1 is the Article of the outer table; it has the same type and length as the Article in
  // Lines.
  static_cast<TqvFieldSourceDescriptor*>(source)->SetFieldNumber(1);
  source->SetNullOption(true);
  line->AddAction(&TqvTargetRequiredActionDescriptor::ClassInfo)->SetNullOption(true);
  TqvReferenceDescriptor* archive = refs->AddReference();
  auto* target = static_cast<TqvTableTargetCursorDescriptor*>(archive->GetTargetCursor());
  target->SetTableName(u"<Archive>:Years");
  target->SetTablePassword(u"geheim");
  static_cast<TqvFieldSourceDescriptor*>(archive->AddSource())->SetFieldNumber(0);
  return dict;
}

// An older-layout dictionary stream written value by value: one qvtInt16
// field, signature "QV!1", a file per kind in aFileKinds (0 main, 1 plain,
// 2 BLOB), aIndexCount indices over the record reference, the last of them
// the default.
inline std::string OlderLayoutStream(int32_t aLayoutVersion, int32_t aIndexCount,
                              const std::string& aFileKinds = std::string(1, '\0'))
{
  // Declared outside the block so that it outlives the writer, which is flushed and destroyed
  // before the bytes are taken out.
  TqvMemoryStream stream;
  {
    TqvWriter w(&stream);
    w.WriteIdent(u"QuillDB");
    w.WriteInteger(aLayoutVersion);
    // The signature goes out as four raw bytes through Write, without the type mark or length that
    // the value methods add.
    w.Write("QV!1", 4);
    w.WriteString(u"");
    for (int i = 0; i < 3; ++i)
      w.WriteString(qvDefaultEngineName);
    w.WriteIdent(u"RecordDescriptor");
    w.WriteBoolean(false);
    w.WriteIdent(u"BlobDescriptor");
    w.WriteBoolean(false);
    w.WriteIdent(u"FileDescriptor");
    // One file per character of aFileKinds. The default is a string of length one holding a zero
    // byte, thus one main file; a caller who passes the literal "\0" gets an empty string and no
    // files at all.
    w.WriteInteger(static_cast<int32_t>(aFileKinds.size()));
    for (size_t i = 0; i < aFileKinds.size(); ++i) {
      w.WriteString(u"TqvFileDescriptor");
      w.WriteString(i == 0 ? u"ignored" : u"x" + platform::IntToStr(static_cast<int64_t>(i)));
      // The extra 0x100 checks that the reader drops the higher bytes: kind 2 is written as 258
      // (0x102), whose low byte is 2 again.
      w.WriteInteger(0x100 + aFileKinds[i]);  // only the low byte counts
      w.WriteInteger(1);                      // item part, version 1
      w.WriteListBegin();
      w.WriteListEnd();
      w.WriteInteger(1);
      w.WriteString(u"file");
      w.WriteInteger(4096);
      w.WriteInteger(4);
      w.WriteInteger(1);
    }
    w.WriteIdent(u"FieldDescriptor");
    w.WriteInteger(1);
    // The order is class name, field name, description and the type as text.
    for (const char16_t* s : {u"TqvFieldDescriptor", u"Small", u"", u"qvtInt16"})
      w.WriteString(s);
    w.WriteInteger(0);
    w.WriteInteger(0);
    w.WriteBoolean(false);
    w.WriteInteger(1);  // item part
    w.WriteListBegin();
    w.WriteListEnd();
    w.WriteInteger(1);  // field body: offset, length, no default, flag
    w.WriteInteger(0);
    // Two bytes, the size of a qvtInt16; it has to match the type name written above.
    w.WriteInteger(2);
    w.WriteBoolean(false);
    w.WriteBoolean(false);
    w.WriteIdent(u"IndexDescriptor");
    w.WriteInteger(aIndexCount);
    for (int32_t i = 0; i < aIndexCount; ++i) {
      // The class of the index comes first, then the class of its key.
      for (const char16_t* s : {u"TqvIndexDescriptor", u"TqvRefKeyDescriptor"})
        w.WriteString(s);
      w.WriteString(u"Ix" + platform::IntToStr(i));
      w.WriteInteger(0);
      w.WriteInteger(1);  // item part
      w.WriteListBegin();
      w.WriteListEnd();
      w.WriteInteger(1);  // index body: engine, description, duplicates
      w.WriteString(qvDefaultEngineName);
      w.WriteString(u"");
      w.WriteBoolean(false);
      w.WriteInteger(1);  // key: item part, nothing below 20000, Int(1)
      w.WriteListBegin();
      w.WriteListEnd();
      w.WriteInteger(1);
    }
    // Indices count from 0, so with three of them the default is 2. With aIndexCount 0 this writes
    // -1, a default that names no index.
    w.WriteInteger(aIndexCount - 1);
    w.WriteInteger(2);
    // Only layout version 2 has this extra integer. In other versions the reader would meet it
    // where the CustomDescriptor identifier belongs, and the rest of the stream would be out of
    // step.
    if (aLayoutVersion == 2)
      w.WriteInteger(4);
    w.WriteIdent(u"CustomDescriptor");
    w.WriteInteger(0);
    // The identifier that opened the stream also closes it.
    w.WriteIdent(u"QuillDB");
    // The writer buffers its output, so without the flush the end of the stream could be missing
    // from the memory read below.
    w.FlushBuffer();
  }
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// The list through which tests and tools reach the samples; a new builder has no effect on them
// until it has a row here.
inline const std::vector<TDictSample>& DictSamples()
{
  // Made on the first call and then shared. It holds only names, function pointers and flags, so
  // no dictionary is built until a row's Build is called. The flag is kept by hand: a sample that
  // gains a locale, a validation or a nested table must have it set to false.
  static const std::vector<TDictSample> samples = {
      {"Minimal", &SampleMinimal, true},         {"Indices", &SampleIndices, true},
      {"Storage", &SampleStorage, true},         {"Locales", &SampleLocales, false},
      {"Validations", &SampleValidations, false}, {"Nested", &SampleNested, false},
      {"Custom", &SampleCustom, true},           {"RefIntegrity", &SampleRefIntegrity, true},
      {"RefIntegrityNested", &SampleRefIntegrityNested, false},
  };
  return samples;
}

}  // namespace quill::test
