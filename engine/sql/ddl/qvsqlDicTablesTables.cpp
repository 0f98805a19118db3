// #TABLES, #FIELDS and #FILES: the base tables, their columns and their
// physical files, read from each table's data dictionary.
#include <algorithm>

#include "engine/foundation/qvllWideString.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/sql/ddl/qvsqlDicTablesInternal.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "platform/DateTime.h"

namespace quill {

namespace {

using platform::Variant;

// Keeps the low 32 bits of the value for the qvtWord32 columns. The wide parameter takes the
// 64-bit size products of the #TABLES rows without an earlier narrowing.
Variant TableWord(int64_t aValue)
{
  return Variant::FromLongWord(static_cast<uint32_t>(aValue));
}

// The five comparison options of a locale (selectors aFirst .. aFirst + 4):
// NULL without locale.
void LocaleOption(const TqvLocaleDescriptor* aLocale, int32_t aOption, Variant& aValue)
{
  if (!aLocale) {
    aValue = Variant::Null();
    return;
  }
  // The numbers follow the order of names in AddLocaleOptionColumns. Changing one without the
  // other would put a flag under the wrong heading.
  switch (aOption) {
    case 0:
      aValue = aLocale->GetIgnoreKanaType();
      break;
    case 1:
      aValue = aLocale->GetIgnoreNonSpace();
      break;
    case 2:
      aValue = aLocale->GetIgnoreSymbols();
      break;
    case 3:
      aValue = aLocale->GetIgnoreWidth();
      break;
    // Option 4; the callers pass the selector less the first option selector, which gives 0 to 4.
    default:
      aValue = aLocale->GetUseStringSort();
      break;
  }
}

// Appends the five names in the order that LocaleOption numbers them. The views refer to string
// literals, which live as long as the program, so keeping them in the vector is sound.
void AddLocaleOptionColumns(std::vector<std::u16string_view>& aNames)
{
  aNames.insert(aNames.end(),
                {u"IGNORE_KANA_TYPE", u"IGNORE_NONSPACE", u"IGNORE_SYMBOLS", u"IGNORE_WIDTH", u"USE_STRING_SORT"});
}

TqvFileDescriptor* MainFile(TqvDataDictionary* aDictionary)
{
  TqvFilesDescriptor* files = aDictionary->GetFilesDescriptor();
  // File 0 stands for the table's main file. Null is returned both without a files descriptor and
  // with an empty one, so callers need a single test.
  return files && files->GetFileCount() > 0 ? files->GetFile(0) : nullptr;
}

// The default of a field as SQL text; NULL without default.
void DefaultValueText(TqvFieldDescriptor* aField, Variant& aValue)
{
  TqvBaseDefaultValueDescriptor* descriptor = aField->GetDefaultValue();
  if (!descriptor) {
    aValue = Variant::Null();
    return;
  }
  // The descriptor's class decides the form: a constant is written as a literal fit for its field
  // type, the other kinds further down as a keyword.
  if (auto* constant = dynamic_cast<TqvConstDefaultValueDescriptor*>(descriptor)) {
    Variant value;
    constant->GetAsVariant(value);
    // Passed on unchanged, as the conversions below expect an actual value; a NULL constant must
    // not turn into a quoted or numeric text.
    if (value.IsNull() || value.IsEmpty()) {
      aValue = value;
      return;
    }
    // A local copy with the point as decimal separator, so that reading a number does not depend
    // on the regional settings of the machine. The shared defaults are not touched.
    platform::TFormatSettings settings = platform::DefaultFormatSettings();
    settings.DecimalSeparator = u'.';
    settings.ThousandSeparator = u',';
    // The field's type chooses the notation, not the type the variant happens to hold.
    switch (aField->GetType()) {
      case qvtBoolean:
        aValue = value.AsBoolean() ? u"TRUE" : u"FALSE";
        return;
      case qvtChar:
      case qvtWideChar:
      case qvtShortString:
      case qvtNullString:
      case qvtWideString:
        // Text constants are put in single quotes, so a default of abc shows as 'abc' and differs
        // visibly from a keyword such as CURRENT_USER.
        aValue = qvWideQuotedStr(value.AsString(), u'\'');
        return;
      case qvtByte:
      case qvtWord16:
      case qvtWord32:
      case qvtInt8:
      case qvtInt16:
      case qvtInt32:
      case qvtAutoInc:
      case qvtRecRev:
        // Read as a 64-bit integer, which is wide enough for both the signed and the unsigned
        // types of this group.
        aValue = platform::IntToStr(value.AsInt64());
        return;
      case qvtSingle:
      case qvtDouble:
      case qvtExtended:
      case qvtCurrency:
      case qvtBCD:
      case qvtFmtBCD:
        // The settings matter if the constant has to be converted from text: "1.5" is then read
        // with the point made the separator above.
        aValue = FloatToSqlText(value.AsDouble(settings));
        return;
      case qvtDate:
        // In these formats mm is the month and nn the minute. 2 March 2024 gives DATE'2024-03-02'.
        aValue = u"DATE'" + platform::FormatDateTime(u"yyyy-mm-dd", value.AsDateTime(), settings) + u"'";
        return;
      case qvtTime:
        aValue = u"TIME'" + platform::FormatDateTime(u"hh:nn:ss.zzz", value.AsDateTime(), settings) + u"'";
        return;
      case qvtDateTime:
        // Written down to whole seconds: 2 March 2024, 13:05:09 gives TIMESTAMP'2024-03-02
        // 13:05:09'.
        aValue = u"TIMESTAMP'" + platform::FormatDateTime(u"yyyy-mm-dd hh:nn:ss", value.AsDateTime(), settings) +
                 u"'";
        return;
      case qvtGuid:
        aValue = u"GUID'" + value.AsString() + u"'";
        return;
      default:
        // Types without a notation of their own keep the variant as it is, so the result need not
        // be a string. The #FIELDS table tests for that before it cuts the text.
        aValue = value;
        return;
    }
  }
  // One descriptor class serves three keywords, and the field type tells which applies. On a field
  // that is none of the three, the result is NULL.
  if (dynamic_cast<TqvCurrentDateTimeDefaultValueDescriptor*>(descriptor)) {
    switch (aField->GetType()) {
      case qvtDate:
        aValue = u"CURRENT_DATE";
        break;
      case qvtTime:
        aValue = u"CURRENT_TIME";
        break;
      case qvtDateTime:
        aValue = u"CURRENT_TIMESTAMP";
        break;
      default:
        aValue = Variant::Null();
        break;
    }
    return;
  }
  // These kinds need no look at the field type. A descriptor of a class not listed still gives a
  // text, so a default that exists is not mistaken for a missing one.
  if (dynamic_cast<TqvAutoGuidDefaultValueDescriptor*>(descriptor))
    aValue = u"NEWGUID";
  else if (dynamic_cast<TqvEmptyDefaultValueDescriptor*>(descriptor))
    aValue = u"EMPTY";
  else if (dynamic_cast<TqvCurrentUserDefaultValueDescriptor*>(descriptor))
    aValue = u"CURRENT_USER";
  else
    aValue = u"<Unknown>";
}

// ---------------------------------------------------------------------------
// #TABLES

class TqvSqlDicTableTables : public TqvSqlDicTable {
  // One row per table of the database. The row position is fCurrentTable, and the table's data
  // dictionary is asked for when a column is read.
  QV_CLASS(TqvSqlDicTableTables)
 public:
  using TqvSqlDicTable::TqvSqlDicTable;
  void Build();
  void RowValue(int32_t aSelector, Variant& aValue);

 protected:
  // The count is asked for again at each step, here and in NextRow, and not stored by this class.
  bool FirstRow() override
  {
    fCurrentTable = 0;
    return TableCount() > 0;
  }
  bool NextRow() override { return ++fCurrentTable < TableCount(); }
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldTable, TqvSqlDicTableTables)

QV_IMPLEMENT_CLASS(TqvSqlDicTableTables, TqvSqlDicTable)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldTable, TqvSqlDicField)

enum TTablesColumn : int32_t {
  // Selectors that link Build to RowValue. Column order comes from the AddColumn calls, not from
  // here, but the number of tcOptions counts, as the locale options are added to it.
  tcIndex,
  tcName,
  tcRecordLength,
  tcFiles,
  tcColumns,
  tcIndices,
  tcEncryption,
  tcStream,
  tcAutoInc,
  tcRecord,
  tcIndexEngine,
  tcDescription,
  tcSchema,
  tcType,
  tcInsertable,
  tcCommit,
  tcBlockSize,
  tcInitialSize,
  tcGrowSize,
  tcLocale,
  tcCollation,
  tcCodePage,
  tcCharacterSet,
  tcAutoIncStart,
  tcAutoIncStep,
  // Must stay last: it is 25, and the five locale options take 25 to 29. A selector placed after
  // it would collide with the second option.
  tcOptions
};

void TqvSqlDicTableTables::Build()
{
  // TABLE_NAME is made as wide as the longest name present when the columns are built, with 1 as
  // the least width so that a database without tables still has a valid column. Tables A and
  // ORDERS give 6.
  int32_t longest = 1;
  for (int32_t i = 0; i < TableCount(); ++i)
    longest = std::max(longest, static_cast<int32_t>(TableName(i).size()));
  AddColumn<TqvSqlDicFieldTable>(u"TABLE_INDEX", qvtWord32, 4, tcIndex);
  AddColumn<TqvSqlDicFieldTable>(u"TABLE_NAME", qvtWideString, longest, tcName);
  AddColumn<TqvSqlDicFieldTable>(u"RECORD_LENGTH", qvtWord32, 4, tcRecordLength);
  AddColumn<TqvSqlDicFieldTable>(u"FILES", qvtWord32, 4, tcFiles);
  AddColumn<TqvSqlDicFieldTable>(u"COLUMNS", qvtWord32, 4, tcColumns);
  AddColumn<TqvSqlDicFieldTable>(u"INDICES", qvtWord32, 4, tcIndices);
  AddColumn<TqvSqlDicFieldTable>(u"ENCRYPTION_ENGINE", qvtWideString, 128, tcEncryption);
  AddColumn<TqvSqlDicFieldTable>(u"STREAM_ENGINE", qvtWideString, 128, tcStream);
  AddColumn<TqvSqlDicFieldTable>(u"AUTOINC_ENGINE", qvtWideString, 128, tcAutoInc);
  AddColumn<TqvSqlDicFieldTable>(u"RECORD_ENGINE", qvtWideString, 128, tcRecord);
  AddColumn<TqvSqlDicFieldTable>(u"INDEX_ENGINE", qvtWideString, 128, tcIndexEngine);
  AddColumn<TqvSqlDicFieldTable>(u"TABLE_DESCRIPTION", qvtWideString, 128, tcDescription);
  AddColumn<TqvSqlDicFieldTable>(u"TABLE_SCHEMA", qvtWideString, 128, tcSchema);
  AddColumn<TqvSqlDicFieldTable>(u"TABLE_TYPE", qvtWideString, 20, tcType);
  AddColumn<TqvSqlDicFieldTable>(u"IS_INSERTABLE_INTO", qvtWideString, 5, tcInsertable);
  AddColumn<TqvSqlDicFieldTable>(u"COMMIT_ACTION", qvtWideString, 10, tcCommit);
  AddColumn<TqvSqlDicFieldTable>(u"BLOCK_SIZE", qvtWord32, 4, tcBlockSize);
  AddColumn<TqvSqlDicFieldTable>(u"INITIAL_SIZE", qvtWord32, 4, tcInitialSize);
  AddColumn<TqvSqlDicFieldTable>(u"GROW_SIZE", qvtWord32, 4, tcGrowSize);
  AddColumn<TqvSqlDicFieldTable>(u"DEFAULT_LOCALE", qvtWord32, 4, tcLocale);
  AddColumn<TqvSqlDicFieldTable>(u"DEFAULT_COLLATION", qvtWideString, 128, tcCollation);
  AddColumn<TqvSqlDicFieldTable>(u"DEFAULT_CODEPAGE", qvtWord32, 4, tcCodePage);
  AddColumn<TqvSqlDicFieldTable>(u"DEFAULT_CHARACTERSET", qvtWideString, 128, tcCharacterSet);
  AddColumn<TqvSqlDicFieldTable>(u"AUTOINC_STARTING_VALUE", qvtWord32, 4, tcAutoIncStart);
  AddColumn<TqvSqlDicFieldTable>(u"AUTOINC_INCREMENT_VALUE", qvtWord32, 4, tcAutoIncStep);
  std::vector<std::u16string_view> options;
  AddLocaleOptionColumns(options);
  // The position in the name list becomes the offset from tcOptions: IGNORE_SYMBOLS is at 2 and
  // gets selector 27, which RowValue turns back into 2 for LocaleOption.
  for (size_t i = 0; i < options.size(); ++i)
    AddColumn<TqvSqlDicFieldTable>(options[i], qvtBoolean, 1, tcOptions + static_cast<int32_t>(i));
}

void TqvSqlDicTableTables::RowValue(int32_t aSelector, Variant& aValue)
{
  const std::u16string& name = CurrentTableName();
  // Number and name are answered before the dictionary is asked for, so they have a value even for
  // a table whose dictionary is not available.
  if (aSelector == tcIndex) {
    aValue = TableWord(GetTableNumber());
    return;
  }
  if (aSelector == tcName) {
    aValue = name;
    return;
  }
  TqvDataDictionary* dictionary = GetCurrentDictionary();
  // The default for the rest of the method: a missing dictionary, or a case whose descriptor is
  // missing, leaves the column NULL.
  aValue = Variant::Null();
  if (!dictionary)
    return;
  TqvFileDescriptor* mainFile = MainFile(dictionary);
  // May be null when the table has no locale of its own; the locale columns then show 0, <Default>
  // or NULL, depending on their type.
  TqvLocaleDescriptor* locale = dictionary->GetOwnLocaleDescriptor();
  TqvBaseAutoIncDescriptor* autoInc = dictionary->GetAutoIncDescriptor();
  switch (aSelector) {
    case tcRecordLength:
      aValue = TableWord(dictionary->GetFieldsDescriptor()->GetRecordLength());
      break;
    case tcFiles:
      // A missing files descriptor counts as zero files, not as NULL; the index count below works
      // the same way.
      aValue = TableWord(dictionary->GetFilesDescriptor() ? dictionary->GetFilesDescriptor()->GetFileCount() : 0);
      break;
    case tcColumns:
      aValue = TableWord(dictionary->GetFieldsDescriptor()->GetFieldCount());
      break;
    case tcIndices:
      aValue = TableWord(dictionary->GetIndicesDescriptor() ? dictionary->GetIndicesDescriptor()->GetIndexCount() : 0);
      break;
    case tcEncryption:
      aValue = qvDicCut(dictionary->GetEncryptionEngine());
      break;
    case tcStream:
      // Without a stream descriptor the name of the default engine is shown, so this column is not
      // NULL once there is a dictionary.
      aValue = dictionary->GetStreamDescriptor() ? qvDicCut(dictionary->GetStreamDescriptor()->GetEngineName())
                                                 : std::u16string(qvDefaultEngineName);
      break;
    case tcAutoInc:
      // Stays NULL for a table without an auto-increment descriptor, unlike the stream, record and
      // index engines, which fall back to a default name.
      if (autoInc)
        aValue = qvDicCut(autoInc->GetEngineName());
      break;
    case tcRecord: {
      std::u16string engine = dictionary->GetRecordDescriptor()
                                  ? qvDicCut(dictionary->GetRecordDescriptor()->GetEngineName())
                                  : std::u16string(qvDefaultEngineName);
      // The default record engine appears as "Static", whether the name was stored or supplied
      // above for a missing descriptor; other engine names pass through.
      aValue = engine == qvDefaultEngineName ? std::u16string(u"Static") : engine;
      break;
    }
    case tcIndexEngine:
      aValue = dictionary->GetIndicesDescriptor() ? qvDicCut(dictionary->GetIndicesDescriptor()->GetIndicesEngine())
                                                  : std::u16string(qvDefaultEngineName);
      break;
    case tcDescription:
      if (mainFile)
        aValue = qvDicCut(mainFile->GetDescription());
      break;
    case tcSchema:
      aValue = AliasName();
      break;
    case tcType:
      // The type is read off the leading # signs of the name: ORDERS is a base table, #T and ##T
      // are local, ###T is global. The length test demands a character after the three signs, so
      // ### alone counts as local.
      if (name.empty() || name[0] != u'#')
        aValue = u"BASE TABLE";
      else if (name.size() >= 4 && name[1] == u'#' && name[2] == u'#')
        aValue = u"GLOBAL TEMPORARY";
      else
        aValue = u"LOCAL TEMPORARY";
      break;
    case tcInsertable:
      aValue = u"YES";
      break;
    case tcCommit:
      // Only names that start with # have a commit action; base tables keep NULL.
      if (!name.empty() && name[0] == u'#')
        aValue = u"PRESERVE";
      break;
    case tcBlockSize:
      if (mainFile)
        aValue = TableWord(mainFile->GetBlockSize());
      break;
    case tcInitialSize:
      // The stored size is multiplied by the block size: 4 and 16384 give 65536. One factor is
      // widened first, so the product is formed in 64 bits before TableWord takes its low 32.
      if (mainFile)
        aValue = TableWord(int64_t(mainFile->GetInitialSize()) * mainFile->GetBlockSize());
      break;
    case tcGrowSize:
      if (mainFile)
        aValue = TableWord(int64_t(mainFile->GetGrowSize()) * mainFile->GetBlockSize());
      break;
    case tcLocale:
      // 0 stands for no locale here, and the collation column says <Default> in the same case.
      aValue = TableWord(locale ? locale->GetLocale() : 0);
      break;
    case tcCollation:
      aValue = locale ? qvLocaleToName(locale->GetLocale()) : std::u16string(u"<Default>");
      break;
    case tcCodePage:
      aValue = TableWord(locale ? locale->GetStorageCodePage() : 0);
      break;
    case tcCharacterSet:
      aValue = locale ? qvCodePageToName(locale->GetStorageCodePage()) : std::u16string(u"<Default>");
      break;
    case tcAutoIncStart:
    case tcAutoIncStep:
      // Start and step are stored only in the advanced descriptor: 100 and 10 show as such. A
      // plain descriptor shows 1 for both, and a table without one keeps NULL. The cast also gives
      // null when autoInc is null.
      if (auto* advanced = dynamic_cast<TqvAdvAutoIncDescriptor*>(autoInc))
        aValue = TableWord(aSelector == tcAutoIncStart ? advanced->GetInitialValue() : advanced->GetStep());
      else if (autoInc)
        aValue = TableWord(1);
      break;
    default:
      // The selectors from tcOptions upward, reduced to 0 to 4; without a locale the result is
      // NULL.
      LocaleOption(locale, aSelector - tcOptions, aValue);
      break;
  }
}

// ---------------------------------------------------------------------------
// #FIELDS

class TqvSqlDicTableFields : public TqvSqlDicTableItems {
  // One row per field of each table. CollectItems tells the base class how many items a dictionary
  // has, and RowValue finds its field through fCurrentItem.
  QV_CLASS(TqvSqlDicTableFields)
 public:
  using TqvSqlDicTableItems::TqvSqlDicTableItems;
  void Build();
  void RowValue(int32_t aSelector, Variant& aValue);

 protected:
  int32_t CollectItems(TqvDataDictionary* aDictionary) override
  {
    return aDictionary->GetFieldsDescriptor()->GetFieldCount();
  }
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldField, TqvSqlDicTableFields)

QV_IMPLEMENT_CLASS(TqvSqlDicTableFields, TqvSqlDicTableItems)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldField, TqvSqlDicField)

enum TFieldsColumn : int32_t {
  // The same scheme as for #TABLES: the values tie Build to RowValue, and a selector without a
  // case of its own is taken as a locale option.
  fcTableIndex,
  fcTableName,
  fcIndex,
  fcName,
  fcTypeSql,
  fcTypeQuill,
  fcLength,
  fcUnits,
  fcDecimals,
  fcOffset,
  fcRequired,
  fcDescription,
  fcHasDefault,
  fcLocale,
  fcCollation,
  fcCodePage,
  fcCharacterSet,
  fcAlias,
  fcDefaultValue,
  fcOptions,
  // Starts after the five option selectors: fcOptions is 19, the options take 19 to 23, and this
  // is 24. The 5 must follow the number of names in AddLocaleOptionColumns.
  fcDefinedAt = fcOptions + 5
};

void TqvSqlDicTableFields::Build()
{
  AddColumn<TqvSqlDicFieldField>(u"TABLE_INDEX", qvtWord32, 4, fcTableIndex);
  AddColumn<TqvSqlDicFieldField>(u"TABLE_NAME", qvtWideString, 128, fcTableName);
  AddColumn<TqvSqlDicFieldField>(u"FIELD_INDEX", qvtWord32, 4, fcIndex);
  AddColumn<TqvSqlDicFieldField>(u"FIELD_NAME", qvtWideString, 128, fcName);
  AddColumn<TqvSqlDicFieldField>(u"FIELD_TYPE_SQL", qvtWideString, 64, fcTypeSql);
  AddColumn<TqvSqlDicFieldField>(u"FIELD_TYPE_QUILL", qvtWideString, 64, fcTypeQuill);
  AddColumn<TqvSqlDicFieldField>(u"FIELD_LENGTH", qvtWord32, 4, fcLength);
  AddColumn<TqvSqlDicFieldField>(u"FIELD_UNITS", qvtWord32, 4, fcUnits);
  AddColumn<TqvSqlDicFieldField>(u"FIELD_DECIMALS", qvtWord32, 4, fcDecimals);
  AddColumn<TqvSqlDicFieldField>(u"FIELD_OFFSET", qvtWord32, 4, fcOffset);
  AddColumn<TqvSqlDicFieldField>(u"FIELD_REQUIRED", qvtBoolean, 1, fcRequired);
  AddColumn<TqvSqlDicFieldField>(u"FIELD_DESC", qvtWideString, 128, fcDescription);
  AddColumn<TqvSqlDicFieldField>(u"FIELD_HASDEFAULT", qvtBoolean, 1, fcHasDefault);
  AddColumn<TqvSqlDicFieldField>(u"FIELD_LOCALE", qvtWord32, 4, fcLocale);
  AddColumn<TqvSqlDicFieldField>(u"FIELD_COLLATION", qvtWideString, 128, fcCollation);
  AddColumn<TqvSqlDicFieldField>(u"FIELD_CODEPAGE", qvtWord32, 4, fcCodePage);
  AddColumn<TqvSqlDicFieldField>(u"FIELD_CHARACTERSET", qvtWideString, 128, fcCharacterSet);
  AddColumn<TqvSqlDicFieldField>(u"FIELD_DATABASEALIAS", qvtWideString, 128, fcAlias);
  AddColumn<TqvSqlDicFieldField>(u"FIELD_DEFAULTVALUE", qvtWideString, 128, fcDefaultValue);
  std::vector<std::u16string_view> options;
  AddLocaleOptionColumns(options);
  for (size_t i = 0; i < options.size(); ++i)
    AddColumn<TqvSqlDicFieldField>(options[i], qvtBoolean, 1, fcOptions + static_cast<int32_t>(i));
  AddColumn<TqvSqlDicFieldField>(u"LOCALE_DEFINED_AT", qvtWideString, 6, fcDefinedAt);
}

void TqvSqlDicTableFields::RowValue(int32_t aSelector, Variant& aValue)
{
  TqvDataDictionary* dictionary = GetCurrentDictionary();
  aValue = Variant::Null();
  // Here even table number and name stay NULL without a dictionary, since the test comes before
  // the switch.
  if (!dictionary)
    return;
  TqvFieldDescriptor* field = dictionary->GetFieldsDescriptor()->GetField(fCurrentItem);
  // The locale in force for the field, fetched only by the columns that need it. It can be null,
  // so each use tests it.
  const auto fieldLocale = [&]() -> TqvLocaleDescriptor* { return field->GetLocaleDescriptor(); };
  switch (aSelector) {
    case fcTableIndex:
      aValue = TableWord(GetTableNumber());
      break;
    case fcTableName:
      aValue = CurrentTableName();
      break;
    case fcIndex:
      aValue = TableWord(fCurrentItem);
      break;
    case fcName:
      aValue = field->GetName();
      break;
    case fcTypeSql:
      aValue = qvDicSqlTypeName(field->GetType(), field->GetDecPl());
      break;
    case fcTypeQuill:
      aValue = std::u16string(qvFieldTypeToIdentifier(field->GetType()));
      break;
    case fcLength:
      aValue = TableWord(field->GetLength());
      break;
    case fcUnits:
      aValue = TableWord(field->GetUnits());
      break;
    case fcDecimals:
      aValue = TableWord(field->GetDecPl());
      break;
    case fcOffset:
      aValue = TableWord(field->GetOffset());
      break;
    case fcRequired:
      aValue = field->GetRequired();
      break;
    case fcDescription:
      aValue = qvDicCut(field->GetDescription());
      break;
    case fcHasDefault:
      // Tells only that a descriptor is present. Its text can still be NULL in FIELD_DEFAULTVALUE,
      // for instance with a constant that is itself NULL.
      aValue = field->GetDefaultValue() != nullptr;
      break;
    case fcLocale:
      aValue = TableWord(fieldLocale() ? fieldLocale()->GetLocale() : 0);
      break;
    case fcCollation:
      aValue = fieldLocale() ? qvLocaleToName(fieldLocale()->GetLocale()) : std::u16string(u"<Default>");
      break;
    case fcCodePage:
      aValue = TableWord(fieldLocale() ? fieldLocale()->GetStorageCodePage() : 0);
      break;
    case fcCharacterSet:
      aValue = fieldLocale() ? qvCodePageToName(fieldLocale()->GetStorageCodePage()) : std::u16string(u"<Default>");
      break;
    case fcAlias:
      aValue = AliasName();
      break;
    case fcDefaultValue:
      DefaultValueText(field, aValue);
      // Only strings are cut: a NULL, or a constant passed on with its own type, has no string to
      // refer to.
      if (aValue.Type() == platform::varString)
        aValue = qvDicCut(aValue.AsStringRef());
      break;
    case fcDefinedAt:
      // Looks at the field's own descriptor, not at the locale in force. A field without one says
      // TABLE, also when the locale columns show defaults.
      aValue = field->GetOwnLocaleDescriptor() ? u"COLUMN" : u"TABLE";
      break;
    default:
      LocaleOption(fieldLocale(), aSelector - fcOptions, aValue);
      break;
  }
}

// ---------------------------------------------------------------------------
// #FILES

class TqvSqlDicTableFiles : public TqvSqlDicTableItems {
  // One row per physical file of each table, counted and indexed in the same way as the fields.
  QV_CLASS(TqvSqlDicTableFiles)
 public:
  using TqvSqlDicTableItems::TqvSqlDicTableItems;
  void Build();
  void RowValue(int32_t aSelector, Variant& aValue);

 protected:
  int32_t CollectItems(TqvDataDictionary* aDictionary) override
  {
    // Tables without a files descriptor count zero files. RowValue builds on this, as it uses the
    // descriptor without testing it.
    return aDictionary->GetFilesDescriptor() ? aDictionary->GetFilesDescriptor()->GetFileCount() : 0;
  }
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldFile, TqvSqlDicTableFiles)

QV_IMPLEMENT_CLASS(TqvSqlDicTableFiles, TqvSqlDicTableItems)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldFile, TqvSqlDicField)

void TqvSqlDicTableFiles::Build()
{
  AddColumn<TqvSqlDicFieldFile>(u"TABLE_INDEX", qvtWord32, 4, 0);
  AddColumn<TqvSqlDicFieldFile>(u"TABLE_NAME", qvtWideString, 128, 1);
  AddColumn<TqvSqlDicFieldFile>(u"FILE_INDEX", qvtWord32, 4, 2);
  AddColumn<TqvSqlDicFieldFile>(u"FILE_EXTENSION", qvtWideString, 3, 3);
  AddColumn<TqvSqlDicFieldFile>(u"FILE_BLOCKSIZE", qvtWord32, 4, 4);
}

void TqvSqlDicTableFiles::RowValue(int32_t aSelector, Variant& aValue)
{
  TqvDataDictionary* dictionary = GetCurrentDictionary();
  aValue = Variant::Null();
  if (!dictionary)
    return;
  TqvFileDescriptor* file = dictionary->GetFilesDescriptor()->GetFile(fCurrentItem);
  switch (aSelector) {
    case 0:
      aValue = TableWord(GetTableNumber());
      break;
    case 1:
      aValue = CurrentTableName();
      break;
    case 2:
      aValue = TableWord(fCurrentItem);
      break;
    case 3:
      // For the main file, the extension set in the server engine takes precedence over the one in
      // the dictionary. If the engine is of another class, the cast gives null and the
      // descriptor's extension is used.
      if (fCurrentItem == 0) {
        auto* engine = dynamic_cast<TqvServerEngine*>(GetSqlDatabase()->GetServerDatabase()->GetServerEngine());
        aValue = engine ? engine->GetTableExtension() : file->GetExtension();
      } else {
        // Further files have their extension only in their own descriptor.
        aValue = file->GetExtension();
      }
      break;
    default:
      aValue = TableWord(file->GetBlockSize());
      break;
  }
}

}  // namespace

// The class takes its constructor from the base table, so the table name is handed over here and
// not set in the class. The caller owns the result.
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableTables(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
{
  return qvMakeSqlDicTable<TqvSqlDicTableTables>(aOwner, aDatabase, u"#TABLES");
}

std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableFields(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
{
  return qvMakeSqlDicTable<TqvSqlDicTableFields>(aOwner, aDatabase, u"#FIELDS");
}

std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableFiles(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
{
  return qvMakeSqlDicTable<TqvSqlDicTableFiles>(aOwner, aDatabase, u"#FILES");
}

}  // namespace quill
