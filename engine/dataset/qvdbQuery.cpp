/*
 * Runs SQL statements as datasets: parameter values are gathered, the statement is executed, and
 * the result becomes either the dataset's server cursor or a count of affected rows. Prepare
 * leaves a server statement in fStatement, which Execute then uses; without one, the text goes to
 * the server in a single direct call. Values come from the application or the master record, pass
 * through BuildParamList and return through TakeOutputParams. When the master moves, the detail is
 * closed and opened again. TqvQuery adds the SQL text, from which it rebuilds the parameter list,
 * and PSExecuteStatement runs a provider's statement through such a query.
 */
#include "engine/dataset/qvdbQuery.h"

#include <memory>
#include <utility>

#include "engine/dataset/qvdbConversion.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbStatement.h"
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsdServerEngineCursor.h"
#include "platform/DbErrors.h"
#include "platform/DbProvider.h"
#include "platform/Filer.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"

namespace quill {

using namespace platform;

namespace {

using TStreamPtr = std::unique_ptr<TqvMemoryStream, TFreeObject>;

TStreamPtr NewStream()
{
  return TStreamPtr(Create<TqvMemoryStream>());
}

}  // namespace

QV_IMPLEMENT_CLASS(TqvStatementDataSetDataLink, TDetailDataLink)

TDataSet* TqvStatementDataSetDataLink::GetDetailDataSet() const
{
  return fDataSet;
}

void TqvStatementDataSetDataLink::ActiveChanged()
{
  if (fDataSet->Active())
    fDataSet->RefreshFromMaster();
}

// A null field stands for a change of the whole record. An edit of a single master field does not
// run the statement again.
void TqvStatementDataSetDataLink::RecordChanged(TField* aField)
{
  if (!aField && fDataSet->Active())
    fDataSet->RefreshFromMaster();
}

void TqvStatementDataSetDataLink::CheckBrowseMode()
{
  if (fDataSet->Active())
    fDataSet->CheckBrowseMode();
}

QV_IMPLEMENT_CLASS(TqvStatementDataSet, TqvDataset)

TqvStatementDataSet::TqvStatementDataSet(TComponent* aOwner)
    : TqvDataset(aOwner),
      fParams(std::make_unique<TParams>(this)),
      fDataLink(std::make_unique<TqvStatementDataSetDataLink>(this))
{
}

void TqvStatementDataSet::SetDataSource(TDataSource* aValue)
{
  // Checked before the link is touched, so a refused source leaves the previous one in place.
  if (aValue && IsLinkedTo(aValue))
    throw EDatabaseError(Format(u"Circular data link with data source [%s]", {aValue->Name()}));
  fDataLink->SetDataSource(aValue);
}

void TqvStatementDataSet::RefreshFromMaster()
{
  DisableControls();
  try {
    // In dsSetKey the master's fields hold a search key being typed in, not a record, so there is
    // nothing to take values from.
    if (fDataLink->DataSource()->State() != dsSetKey) {
      Close();
      Open();
    }
  } catch (...) {
    // DisableControls counts its calls, so a failed Open must undo it too, or the attached
    // controls would stay frozen.
    EnableControls();
    throw;
  }
  EnableControls();
}

// Fills the parameters the application has not bound from the master fields of the same name.
// Parameters without such a field stay as they are.
void TqvStatementDataSet::TakeMasterValues()
{
  TDataSet* master = fDataLink->DataSet();
  if (!fDataLink->Active() || !master)
    return;
  for (int32_t i = 0; i < fParams->Count(); ++i) {
    TParam* param = (*fParams)[i];
    if (param->Bound())
      continue;
    if (TField* field = master->FindField(param->Name())) {
      param->SetValue(field->GetAsVariant());
      // Kept unbound so the next execution takes the value of the master record current by then. A
      // parameter left bound would be skipped above and hold on to the first record's value.
      param->SetBound(false);
    }
  }
}

TqvStatementDataSet::~TqvStatementDataSet() = default;

void TqvStatementDataSet::BeforeDestruction()
{
  // The link is cut first, so that master events no longer reach a dataset being torn down.
  fDataLink->SetDataSource(nullptr);
  FreeStatement();
  TqvDataset::BeforeDestruction();
}

void TqvStatementDataSet::SetRequestLive(bool aValue)
{
  if (aValue == fRequestLive)
    return;
  CheckInactive();
  fRequestLive = aValue;
}

bool TqvStatementDataSet::GetCanModify() const
{
  // fCanModify holds what the last execution granted; the dataset's and the database's own
  // read-only settings can still forbid editing.
  TqvDatabase* database = const_cast<TqvStatementDataSet*>(this)->Database();
  return Active() && fCanModify && !fReadOnly && !(database && database->ReadOnly());
}

void TqvStatementDataSet::FreeStatement()
{
  // The field is emptied before the statement is freed, so a repeated call finds nothing to free.
  if (TqvAbstractStatement* statement = std::exchange(fStatement, nullptr))
    statement->Free();
}

void TqvStatementDataSet::CheckInactiveFromCursor()
{
  TqvDataset::CheckInactiveFromCursor();
  FreeStatement();
}

void TqvStatementDataSet::CloseFromCursor()
{
  TqvDataset::CloseFromCursor();
  // A statement prepared before the last execution outlives the close, so the next Open can
  // execute it without preparing again.
  if (!fWasPrepared)
    FreeStatement();
}

void TqvStatementDataSet::ResetCounters()
{
  // -1 means no count is known; Execute sets one when a statement yields no cursor.
  fRowsAffected = -1;
  fRecordsRead = 0;
  fCanModify = false;
}

std::u16string TqvStatementDataSet::CheckedSqlText() const
{
  std::u16string text = SqlText();
  if (text.empty())
    throw EDatabaseError(kNoSqlStatement);
  return text;
}

void TqvStatementDataSet::Prepare()
{
  // A kept statement is not compared with the current text, so whoever changes the text has to
  // call FreeStatement first, as SetSQL does.
  if (fStatement)
    return;
  ClientCursor()->Activate();
  ResetCounters();
  std::u16string text = CheckedSqlText();
  TqvAbstractStatement* statement = nullptr;
  Check(Database()->ServerDatabase()->StatementAlloc(statement, static_cast<uint32_t>(GetEffectiveTimeout())));
  try {
    TStreamPtr errors = NewStream();
    qvCheckStatement(this, statement->Prepare(StatementKind(), text, errors.get()), kPrepareFailed, errors.get());
  } catch (...) {
    statement->Free();
    throw;
  }
  // Stored only after preparation succeeded. Execute takes a non-null fStatement as ready to run.
  fStatement = statement;
}

// Runs the statement for its effect: a cursor it may return is released at once, while the row
// count and log stay readable.
void TqvStatementDataSet::ExecSQL()
{
  CheckInactive();
  CreateServerCursor();
  if (ServerCursor())
    ReleaseServerCursor();
}

// Builds one descriptor per parameter, in marker order. With :x used twice, the list has two
// entries, both filled from the first x.
TqvSqlParamList TqvStatementDataSet::BuildParamList(bool& aNeedsOutput)
{
  TqvSqlParamList list;
  aNeedsOutput = false;
  for (int32_t i = 0; i < fParams->Count(); ++i) {
    // Every reference of a name takes the first parameter of that name:
    // the one an application sets by name.
    TParam* param = fParams->FindParam((*fParams)[i]->Name());
    if (!param)
      param = (*fParams)[i];
    TqvSqlParamDesc desc;
    desc.Name = param->Name();
    desc.Kind = static_cast<uint8_t>(param->ParamType());
    // This size helps choose the engine type. Wide strings are measured in code units, with 0 for
    // null, and two fixed-size types get their byte size here.
    int32_t size = param->GetDataSize();
    if (param->DataType() == ftWideString)
      size = param->IsNull() ? 0 : static_cast<int32_t>(param->Value().AsString().size());
    else if (param->DataType() == ftLargeint)
      size = 8;
    else if (param->DataType() == ftGuid)
      size = 16;
    int32_t length = 0;
    TqvFieldType type = qvtBoolean;
    if (!TqvBaseVclFieldMapper::VclTypeToEngineType(param->DataType(), size, length, type))
      RaiseError(qvErrInvalidParam);
    desc.FieldType = type;
    // Relies on the order of the parameter kinds: ptOutput and those after it return a value,
    // ptUnknown and ptInput do not.
    if (desc.Kind >= ptOutput)
      aNeedsOutput = true;
    // A null parameter leaves desc.Value empty; TakeOutputParams reads an empty value as null in
    // the same way.
    if (!param->IsNull()) {
      const Variant& value = param->Value();
      if ((type == qvtBlob || type == qvtBlobGraphic) && value.Type() == varByteArray)
        desc.Value = value.AsBytes();
      else
        VariantToNativeBytes(type, 65001, length, desc.Value, value, type == qvtBCD ? 4 : 0);
    }
    list.push_back(std::move(desc));
  }
  return list;
}

void TqvStatementDataSet::TakeOutputParams(const TqvSqlParamList& aList)
{
  // Count and kinds are checked for the whole list before the first value is stored, so a list
  // that does not match changes no parameter.
  if (static_cast<int32_t>(aList.size()) != fParams->Count())
    RaiseError(qvErrInvalidParam);
  for (size_t i = 0; i < aList.size(); ++i)
    if (aList[i].Kind != static_cast<uint8_t>((*fParams)[static_cast<int32_t>(i)]->ParamType()))
      RaiseError(qvErrInvalidParam);
  for (size_t i = 0; i < aList.size(); ++i) {
    const TqvSqlParamDesc& desc = aList[i];
    TParam* param = (*fParams)[static_cast<int32_t>(i)];
    if (desc.Kind < ptOutput)
      continue;
    if (desc.Value.empty()) {
      param->Clear();
      continue;
    }
    const int32_t length = static_cast<int32_t>(desc.Value.size());
    // Wide strings are counted in code units of two bytes, so 10 bytes give 5 units; for other
    // types the byte count is passed.
    const int32_t units = desc.FieldType == qvtWideString ? length / 2 : length;
    Variant value;
    VariantFromNative(desc.FieldType, 65001, units, value, length, desc.Value.data(),
                      desc.FieldType == qvtBCD ? 4 : 0);
    param->SetValue(value);
  }
}

void TqvStatementDataSet::CreateServerCursor()
{
  try {
    // The error's log is taken only while fLog is empty, so a log already read from the result
    // survives a later failure with the output parameters.
    Execute();
  } catch (const EqvDatabaseError& error) {
    // The statement's log comes with its error.
    if (fLog.empty())
      fLog = qvSqlLogOfError(error);
    throw;
  }
}

void TqvStatementDataSet::Execute()
{
  // Noted before anything can fail; CloseFromCursor decides by it whether to keep the statement.
  fWasPrepared = fStatement != nullptr;
  bool needsOutput = false;
  TqvSqlParamList list;
  TStreamPtr errors = NewStream();
  // Has to come before BuildParamList, which copies the values into the list sent to the server.
  TakeMasterValues();
  if (fParams->Count() > 0) {
    list = BuildParamList(needsOutput);
    if (fStatement)
      qvCheckStatement(this, fStatement->SetParams(&list, errors.get()), kSetParamsFailed, errors.get());
  }
  const uint8_t liveMode = fRequestLive ? 2 : 0;
  TStreamPtr result = NewStream();
  TStreamPtr output = needsOutput ? NewStream() : nullptr;
  fLog.clear();
  TqvAbstractCursor* cursor = nullptr;
  TqvErrorCode code;
  if (fStatement) {
    code = fStatement->Exec(cursor, liveMode, result.get());
  } else {
    ClientCursor()->Activate();
    ResetCounters();
    std::u16string text = CheckedSqlText();
    TStreamPtr setErrors = NewStream();
    int32_t stage = 0;
    code = Database()->ServerDatabase()->StatementExecDirect(
        static_cast<uint32_t>(GetEffectiveTimeout()), StatementKind(), text, errors.get(),
        fParams->Count() > 0 ? &list : nullptr, setErrors.get(), cursor, liveMode, result.get(), output.get(), stage);
    // The checks below raise, and the cursor is not yet owned by the dataset, so it would be lost
    // if it were not freed here.
    if (code != qvErrNone && cursor) {
      cursor->Free();
      cursor = nullptr;
    }
    // The stage says which step the code belongs to, and each step has its own error stream. Stage
    // 3, the execution itself, is left to the common check after the branch, which the prepared
    // path uses as well.
    switch (stage) {
      case 1:
        qvCheckStatement(this, code, kPrepareFailed, errors.get());
        break;
      case 2:
        qvCheckStatement(this, code, kSetParamsFailed, setErrors.get());
        break;
      case 4:
        qvCheckStatement(this, code, kGetParamsFailed, output.get());
        break;
      case 3:
        break;
      default:
        Check(code);
        break;
    }
  }
  if (code != qvErrNone && cursor) {
    cursor->Free();
    cursor = nullptr;
  }
  qvCheckStatement(this, code, kExecFailed, result.get());

  fCanModify = false;
  TqvStatementResult read;
  if (cursor) {
    // From here the dataset holds the cursor, so later failures go through ReleaseServerCursor
    // instead of freeing it directly.
    SetServerCursor(cursor);
    TqvErrorCode readCode = qvReadStatementResult(result.get(), true, read);
    if (readCode != qvErrNone) {
      ReleaseServerCursor();
      RaiseError(readCode);
    }
    // Editing needs both the request and the server's report that the result is live.
    fCanModify = fRequestLive && read.Live;
  } else {
    Check(qvReadStatementResult(result.get(), false, read));
    fRowsAffected = read.RowsAffected;
  }
  fRecordsRead = read.RecordsRead;
  fLog = read.Log;
  if (needsOutput) {
    try {
      // A prepared statement has to be asked for its output values; the direct call was handed the
      // list itself.
      if (fStatement)
        qvCheckStatement(this, fStatement->GetParams(&list, output.get()), kGetParamsFailed, output.get());
      TakeOutputParams(list);
    } catch (...) {
      if (ServerCursor())
        ReleaseServerCursor();
      throw;
    }
  }
}

// ---------------------------------------------------------------------------
// TqvQuery

QV_IMPLEMENT_CLASS(TqvQuery, TqvStatementDataSet)

TqvQuery::TqvQuery(TComponent* aOwner) : TqvStatementDataSet(aOwner), fSQL(std::make_unique<TStringList>()) {}

TqvQuery::~TqvQuery() = default;

void TqvQuery::SetSQL(std::u16string_view aText)
{
  TStringList lines;
  lines.SetText(aText);
  // The new text goes through a string list first, so both sides are compared in the form such a
  // list returns. An equal text leaves dataset, statement and parameters untouched.
  if (lines.Text() == fSQL->Text())
    return;
  if (ClientCursor()->GetActive())
    ClientCursor()->SetActive(false);
  // The prepared statement belongs to the old text and would otherwise be executed in place of the
  // new one.
  FreeStatement();
  fSQL->SetText(aText);
  std::u16string text = fSQL->Text();
  // The text ends at its first NUL.
  if (size_t nul = text.find(u'\0'); nul != std::u16string::npos)
    text.resize(nul);
  if (InState(csLoading) || InState(csReading)) {
    // Read from a stream: the parameters come from "ParamData".
    fText = qvParseSqlParams(text, nullptr);
  } else if (fParamCheck) {
    // One parameter per reference, in the order of the "?" markers; a name
    // used again stands for the same value (BuildParamList), which a new
    // text takes from the first parameter of that name.
    std::vector<std::u16string> names;
    fText = qvParseSqlParams(text, &names);
    // Built apart from Params(), whose old values are still looked up in the loop. If a and b had
    // values and the new text names b, c, b, the result is b, c, b: both b entries carry the old
    // value and c starts with an unknown type.
    TParams params;
    for (const std::u16string& name : names) {
      TParam* param = params.CreateParam(ftUnknown, name, ptUnknown);
      if (TParam* old = Params().FindParam(name)) {
        param->Assign(old);
        param->SetName(name);
      }
    }
    Params().Assign(&params);
  } else {
    fText = text;
  }
  DataEvent(dePropertyChange, 0);
}

void TqvStatementDataSet::DefineProperties(TFiler& aFiler)
{
  TqvDataset::DefineProperties(aFiler);
  bool hasData = fParams->Count() > 0;
  // An inherited component stores its parameters only where they differ from the ancestor's.
  if (const auto* ancestor = As<TqvStatementDataSet>(aFiler.Ancestor()))
    hasData = !fParams->IsEqual(*ancestor->fParams);
  aFiler.DefineProperty(
      SParamDataProperty, [this](TReader& aReader) { fParams->ReadData(aReader); },
      [this](TWriter& aWriter) { fParams->WriteData(aWriter); }, hasData);
}

// ---------------------------------------------------------------------------
// Provider support

// The dataset's statement runs through a query, so it stands with the query.
int32_t TqvDataset::PSExecuteStatement(std::u16string_view aSql, const TParams& aParams, TDataSet** aResultSet)
{
  // Cleared first, so the caller holds no stale pointer if the statement raises.
  if (aResultSet)
    *aResultSet = nullptr;
  std::unique_ptr<TqvQuery, TFreeObject> query(Create<TqvQuery>(nullptr));
  query->SetDatabase(Database());
  query->SetSQL(qvNumberQuestionMarkParams(aSql));
  TParams& params = query->Params();
  // Parameters are matched by position, up to the end of the shorter list; markers beyond it stay
  // unbound.
  for (int32_t i = 0; i < params.Count() && i < aParams.Count(); ++i) {
    const TParam* source = aParams[i];
    TParam* target = params[i];
    target->SetDataType(source->DataType());
    target->SetParamType(source->ParamType());
    if (source->Bound())
      target->SetValue(source->Value());
  }
  query->Open();
  int32_t rows = query->RowsAffected();
  // The caller becomes owner of the open query when it asked for the result set; otherwise the
  // query is freed on return.
  if (aResultSet)
    *aResultSet = query.release();
  return rows;
}

void TqvStatementDataSet::PSSetParams(const TParams& aParams)
{
  // An empty list keeps the present parameters; the dataset is closed either way, so the next Open
  // executes anew.
  if (aParams.Count() > 0)
    SetParams(aParams);
  Close();
  PSReset();
}

std::unique_ptr<TIndexDef> TqvQuery::PSGetDefaultOrder() const
{
  return IndexForOrderBy(fText);
}

std::u16string TqvQuery::PSGetTableName() const
{
  return TableNameFromSql(fText);
}

void TqvQuery::PSSetCommandText(std::u16string_view aText)
{
  // An empty text keeps the current statement.
  if (!aText.empty())
    SetSQL(aText);
}

}  // namespace quill
