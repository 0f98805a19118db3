// A table shaped like the application's task table, for the structure
// tests of the table proxy: a text key, subject, priority, progress,
// completed flag, due date, category (often NULL), project number and a
// note memo (a BLOB on every 7th row), with a unique index on the key and
// an index on the priority. Rows are compared as texts per column, keyed by
// the task key, so a test states only what a change should change.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"

namespace quill::test {

class SqlTaskTableTest : public SqlProxyTest {
 protected:
  // Restructures and rebuilds write whole tables: no disk syncs needed.
  SqlTaskTableTest() { PreferMemoryFolder(); }

  // Column text per column name, by task key.
  using TRow = std::map<std::u16string, std::u16string>;
  using TRows = std::map<std::u16string, TRow>;

  static constexpr char16_t kTasks[] = u"Aufgaben";

  void CreateTasks(int32_t aRows, std::u16string_view aName = kTasks)
  {
    auto dict = Dictionary({{u"ID", qvtNullString, 38},
                            {u"Betreff", qvtNullString, 80},
                            {u"Prioritaet", qvtInt32},
                            {u"Fortschritt", qvtInt32},
                            {u"Erledigt", qvtBoolean},
                            {u"Faellig", qvtDateTime},
                            {u"Kategorie", qvtNullString, 40},
                            {u"Projekt", qvtInt32},
                            {u"Notiz", qvtBlobMemo}});
    AddIndex(dict.get(), u"ByID", {0}, true);
    AddIndex(dict.get(), u"ByPrio", {2});
    CreateTable(aName, dict.get());
    TProxyPtr table = Open(aName);
    for (int32_t i = 0; i < aRows; ++i) {
      table->InitRecord();
      const auto set = [&](std::u16string_view aColumn, const platform::Variant& aValue) {
        table->FieldByName(aColumn)->SetValue(aValue, false, true);
      };
      set(u"ID", Key(i));
      set(u"Betreff", u"Aufgabe " + platform::IntToStr(i));
      set(u"Prioritaet", i % 5);
      set(u"Fortschritt", (i * 7) % 101);
      set(u"Erledigt", i % 3 == 0);
      set(u"Faellig", platform::Variant::FromDate(45000.0 + i % 400));
      if (i % 4 != 0)
        set(u"Kategorie", u"Kategorie " + platform::IntToStr(i % 4));
      set(u"Projekt", i % 10);
      if (i % 7 == 0)
        set(u"Notiz", u"Notiz zur Aufgabe " + platform::IntToStr(i));
      ASSERT_EQ(table->InsertRecord(false), 0);
    }
  }

  static std::u16string Key(int32_t aRow)
  {
    std::u16string digits = platform::IntToStr(aRow);
    return u"T-" + std::u16string(6 - digits.size(), u'0') + digits;
  }

  // Every row of the table, read through a new proxy in storage order.
  TRows ReadRows(std::u16string_view aName = kTasks)
  {
    TRows rows;
    TProxyPtr table = Open(aName);
    if (!table)
      return rows;
    table->SetActiveIndex(u"");
    table->FindMatching(false, true, [&] {
      TRow row;
      for (int32_t c = 0; c < table->GetFieldCount(); ++c) {
        platform::Variant value;
        table->GetField(c)->GetValue(value);
        row[table->GetField(c)->GetName()] = value.IsNull() ? std::u16string(u"<null>") : value.AsString();
      }
      rows[row[u"ID"]] = row;
      return true;
    });
    return rows;
  }

  // The column names of a table in field order.
  std::vector<std::u16string> Columns(std::u16string_view aName = kTasks)
  {
    TProxyPtr table = Open(aName);
    std::vector<std::u16string> names;
    for (int32_t c = 0; c < table->GetFieldCount(); ++c)
      names.push_back(table->GetField(c)->GetName());
    return names;
  }

  // The keys an index yields for one value of its first column.
  std::vector<std::u16string> KeysWhere(std::u16string_view aIndex, const platform::Variant& aValue,
                                        std::u16string_view aName = kTasks)
  {
    TProxyPtr table = Open(aName);
    table->SetActiveIndex(aIndex);
    table->SetRangeEqual(aValue);
    std::vector<std::u16string> keys;
    table->FindMatching(false, true, [&] {
      platform::Variant key;
      table->FieldByName(u"ID")->GetValue(key);
      keys.push_back(key.AsString());
      return true;
    });
    return keys;
  }
};

}  // namespace quill::test
