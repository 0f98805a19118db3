// TqvStatementDataSet: a dataset whose server cursor is the result of an
// SQL statement, and TqvQuery, which holds the SQL text and its
// parameters. Opening prepares the statement when needed (or runs it in
// one call with StatementExecDirect), sets the parameters, executes it and
// reads its result stream (qvdbStatement.h); ExecSQL runs a statement that
// has no result. The statement's log lines are kept in Log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dataset/qvdbDataset.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "platform/DbDefs.h"
#include "platform/DbLinks.h"
#include "platform/StringList.h"

namespace quill {

class TqvAbstractStatement;
class TqvStatementDataSet;

// The link of a statement dataset to the data source whose record gives its
// unbound parameters their values: when the master opens or moves, an open
// statement dataset runs again.
class TqvStatementDataSetDataLink : public platform::TDetailDataLink {
  QV_CLASS(TqvStatementDataSetDataLink)
 public:
  explicit TqvStatementDataSetDataLink(TqvStatementDataSet* aDataSet) : fDataSet(aDataSet) {}
  platform::TDataSet* GetDetailDataSet() const override;

 protected:
  void ActiveChanged() override;
  void RecordChanged(platform::TField* aField) override;
  void CheckBrowseMode() override;

 private:
  TqvStatementDataSet* fDataSet;
};

class TqvStatementDataSet : public TqvDataset {
  QV_CLASS(TqvStatementDataSet)
 public:
  static constexpr char16_t kNoSqlStatement[] = u"No SQL statement specified";
  static constexpr char16_t kPrepareFailed[] = u"Query preparation failed: %s%s";
  static constexpr char16_t kSetParamsFailed[] = u"Query set parameters failed: %s%s";
  static constexpr char16_t kGetParamsFailed[] = u"Query get parameters failed: %s%s";
  static constexpr char16_t kExecFailed[] = u"Query execution failed: %s%s";

  explicit TqvStatementDataSet(platform::TComponent* aOwner);
  ~TqvStatementDataSet() override;
  void BeforeDestruction() override;

  platform::TParams& Params() { return *fParams; }
  void SetParams(const platform::TParams& aValue) { fParams->AssignValues(aValue); }
  bool RequestLive() const { return fRequestLive; }
  void SetRequestLive(bool aValue);
  bool ReadOnly() const { return fReadOnly; }
  void SetReadOnly(bool aValue) { fReadOnly = aValue; }
  int32_t RowsAffected() const { return fRowsAffected; }
  int32_t RecordsRead() const { return fRecordsRead; }
  const std::vector<std::u16string>& Log() const { return fLog; }
  bool Prepared() const { return fStatement != nullptr; }

  // The master data source of the parameters; one that depends on this
  // dataset raises "Circular data link with data source [%s]".
  platform::TDataSource* DataSource() const { return fDataLink->DataSource(); }
  void SetDataSource(platform::TDataSource* aValue);
  platform::TDataSource* GetDataSource() const override { return fDataLink->DataSource(); }
  // Closes and opens again (unless the master edits a key).
  void RefreshFromMaster();

  virtual void Prepare();
  // Runs the statement; a result cursor, if any, is freed.
  void ExecSQL();
  bool GetCanModify() const override;
  void CheckInactiveFromCursor() override;
  void CloseFromCursor() override;
  // The parameters are streamed as "ParamData": when they differ from the
  // ancestor's, or without ancestor when there are any.
  void DefineProperties(platform::TFiler& aFiler) override;

  // ---- Provider support
  void PSExecute() { ExecSQL(); }
  platform::TParams& PSGetParams() { return *fParams; }
  // Non-empty aParams give Params their values; the dataset is closed and
  // reset.
  void PSSetParams(const platform::TParams& aParams);

 protected:
  // The SQL text handed to the server, and the statement kind (0: SQL).
  virtual std::u16string SqlText() const = 0;
  virtual uint8_t StatementKind() const { return 0; }
  void CreateServerCursor() override;
  void FreeStatement();

 private:
  void ResetCounters();
  std::u16string CheckedSqlText() const;
  TqvSqlParamList BuildParamList(bool& aNeedsOutput);
  void TakeOutputParams(const TqvSqlParamList& aList);
  void Execute();

  // Unbound parameters take the values of the master's fields of the same
  // names (and stay unbound).
  void TakeMasterValues();

  TqvAbstractStatement* fStatement = nullptr;
  std::unique_ptr<platform::TParams> fParams;
  std::unique_ptr<TqvStatementDataSetDataLink> fDataLink;
  int32_t fRowsAffected = -1;
  int32_t fRecordsRead = 0;
  bool fRequestLive = false;
  bool fReadOnly = false;
  bool fCanModify = false;
  bool fWasPrepared = false;
  std::vector<std::u16string> fLog;
};

class TqvQuery : public TqvStatementDataSet {
  QV_CLASS(TqvQuery)
 public:
  explicit TqvQuery(platform::TComponent* aOwner);
  ~TqvQuery() override;

  const platform::TStringList& SQL() const { return *fSQL; }
  // Nothing when the text stays; else the statement is freed and the text
  // parsed: with ParamCheck every reference makes a parameter (keeping the
  // values of parameters of the same names).
  void SetSQL(std::u16string_view aText);
  bool ParamCheck() const { return fParamCheck; }
  void SetParamCheck(bool aValue) { fParamCheck = aValue; }
  // The parsed text: each parameter reference became "?".
  const std::u16string& Text() const { return fText; }

  // ---- Provider support
  // The order of the text's ORDER BY (nullptr without one).
  std::unique_ptr<platform::TIndexDef> PSGetDefaultOrder() const;
  // The one table the SELECT reads, else empty.
  std::u16string PSGetTableName() const;
  // A non-empty aText becomes the SQL text.
  void PSSetCommandText(std::u16string_view aText);

 protected:
  std::u16string SqlText() const override { return fText; }

 private:
  std::unique_ptr<platform::TStringList> fSQL;
  std::u16string fText;
  bool fParamCheck = true;
};

}  // namespace quill
