#include "engine/foundation/qvllComponent.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/qvllStreams.h"
#include "platform/ClassRegistry.h"
#include "platform/Streams.h"
#include "platform/StringList.h"

namespace quill {

using platform::Format;

// A log that keeps its entries; fails on request.
struct TLogEntry {
  std::u16string Text;
  TqvErrorCode Code;
  int32_t Level;
  std::u16string Category;
  int32_t Arg1, Arg2;
  uint32_t Mask;
};

class TTestLog : public TqvBaseLog {
  QV_COMPONENT(TTestLog)
 public:
  using TqvBaseLog::TqvBaseLog;
  void LogEvent(std::u16string_view aText, TqvErrorCode aErrorCode, int32_t aLevel, std::u16string_view aCategory,
                int32_t aArg1, int32_t aArg2, uint32_t aMask) override
  {
    if (Fail)
      throw std::runtime_error("log is down");
    Entries.push_back({std::u16string(aText), aErrorCode, aLevel, std::u16string(aCategory), aArg1, aArg2, aMask});
  }
  void LogEventFmt(std::u16string_view aFormat, std::initializer_list<platform::TVarRec> aArgs,
                   TqvErrorCode aErrorCode, int32_t aLevel, std::u16string_view aCategory, int32_t aArg1,
                   int32_t aArg2, uint32_t aMask) override
  {
    LogEvent(Format(aFormat, aArgs), aErrorCode, aLevel, aCategory, aArg1, aArg2, aMask);
  }
  std::vector<TLogEntry> Entries;
  bool Fail = false;
};
QV_IMPLEMENT_COMPONENT(TTestLog, TqvBaseLog)

// Records the link notices it hears.
class TLinkRecorder : public TqvComponent {
  QV_COMPONENT(TLinkRecorder)
 public:
  using TqvComponent::TqvComponent;
  void LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam) override
  {
    Heard.push_back({aSender, aOperation});
    TqvComponent::LinkNotification(aSender, aOperation, aParam);
  }
  std::vector<std::pair<TqvComponent*, int32_t>> Heard;
};
QV_IMPLEMENT_COMPONENT(TLinkRecorder, TqvComponent)

// An exception class with its own component names and standard texts, and
// a component that raises it.
class EFancyException : public EqvComponentException {
  QV_COMPONENT_EXCEPTION_BODY(EFancyException, EqvComponentException)
 public:
  std::u16string GetComponentName(const platform::TComponent* aComponent) const override
  {
    return u"[" + EqvComponentException::GetComponentName(aComponent) + u"]";
  }
  void ErrorCodeToText(TqvErrorCode aErrorCode, std::u16string& aText) const override
  {
    aText = u"fancy " + platform::IntToStr(aErrorCode);
  }
};

class TFancy : public TqvRegisterableComponent {
  QV_COMPONENT(TFancy)
 public:
  using TqvRegisterableComponent::TqvRegisterableComponent;
  static const platform::TExceptionClass& GetExceptionClass() { return EFancyException::ClassInfo; }
};
QV_IMPLEMENT_COMPONENT(TFancy, TqvRegisterableComponent)

// Platform classes found by suffix.
class TqvComponentEditor : public platform::TPersistent {
  QV_CLASS(TqvComponentEditor)
};
QV_IMPLEMENT_CLASS(TqvComponentEditor, platform::TPersistent)
class TFancyEditor : public platform::TPersistent {
  QV_CLASS(TFancyEditor)
};
QV_IMPLEMENT_CLASS(TFancyEditor, platform::TPersistent)

namespace {

class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override { EqvBaseException::StorePendingError(0, u""); }
  void TearDown() override { fOwner->Free(); }

  template <class T>
  T* Make(std::u16string_view aName = {})
  {
    T* c = platform::Create<T>(fOwner);
    c->SetName(aName);
    return c;
  }
  static std::u16string PendingText()
  {
    TqvErrorCode code;
    std::u16string text;
    EqvBaseException::GetPendingError(code, text);
    return text;
  }

  platform::TComponent* fOwner = platform::Create<platform::TComponent>(nullptr);
};

// ---------------------------------------------------------------------------
// Links

TEST_F(ComponentTest, FreeingAComponentUnlinksItsPartnersOnceAndTheyLive)
{
  auto* hub = Make<TLinkRecorder>(u"Hub");
  std::vector<TLinkRecorder*> partners{Make<TLinkRecorder>(u"P1"), Make<TLinkRecorder>(u"P2"),
                                       Make<TLinkRecorder>(u"P3")};
  for (TLinkRecorder* p : partners)
    hub->AddMutualLink(p);
  partners[0]->AddMutualLink(partners[1]);
  ASSERT_EQ(hub->LinkCount(), 3);

  hub->Free();  // BeforeDestruction and the destructor both send the notice
  for (TLinkRecorder* p : partners) {
    ASSERT_EQ(p->Heard.size(), 1u);
    EXPECT_EQ(p->Heard[0].second, qvLinkDestroying);
  }
  EXPECT_EQ(partners[0]->LinkCount(), 1);  // only the link to P2 is left
  EXPECT_TRUE(partners[0]->IsLinked(partners[1]));
  EXPECT_EQ(partners[2]->LinkCount(), 0);
}

TEST_F(ComponentTest, LinkRules)
{
  auto* a = Make<TLinkRecorder>(u"A");
  auto* b = Make<TLinkRecorder>(u"B");
  a->AddLink(nullptr);
  a->AddLink(b);
  a->AddLink(b);
  EXPECT_EQ(a->LinkCount(), 1);
  EXPECT_FALSE(b->IsLinked(a));
  EXPECT_THROW(a->AddLink(a), platform::EAssertionFailed);

  // Notices go to every partner but the one excepted.
  auto* c = Make<TLinkRecorder>(u"C");
  a->AddMutualLink(c);
  a->NotifyLinks(7, 42, b);
  EXPECT_TRUE(b->Heard.empty());
  ASSERT_EQ(c->Heard.size(), 1u);
  EXPECT_EQ(c->Heard[0].first, a);
  EXPECT_EQ(c->Heard[0].second, 7);

  // A component marked destroying takes no new mutual links.
  a->RemoveMutualLink(b);
  b->NotifyLinks(qvLinkDestroying);
  EXPECT_TRUE(b->MarkedDestroying());
  a->AddMutualLink(b);
  EXPECT_FALSE(a->IsLinked(b));
  EXPECT_FALSE(b->IsLinked(a));
}

// ---------------------------------------------------------------------------
// Errors

TEST_F(ComponentTest, ErrorsNameTheComponent)
{
  auto* named = Make<TqvComponent>(u"Engine1");
  auto* unnamed = Make<TqvComponent>();
  struct Case {
    TqvComponent* Component;
    void (*Raise)(TqvComponent*);
    const char16_t* Message;
    TqvErrorCode Code;
  };
  const Case cases[] = {
      {named, [](TqvComponent* c) { c->RaiseError(9729); }, u"QuillDB: Engine1: Key violation. [$2601/9729]", 9729},
      {unnamed, [](TqvComponent* c) { c->RaiseError(9729); },
       u"QuillDB: <unnamed TqvComponent instance>: Key violation. [$2601/9729]", 9729},
      {named, [](TqvComponent* c) { c->CheckError(8709); }, u"QuillDB: Engine1: No current record. [$2205/8709]",
       8709},
      {named, [](TqvComponent* c) { c->RaiseErrorMsg(u"  plain text "); }, u"QuillDB: Engine1: plain text [no error code]",
       0},
      {unnamed, [](TqvComponent* c) { c->RaiseErrorFmt(u"%d rows", {12}); },
       u"QuillDB: <unnamed TqvComponent instance>: 12 rows [no error code]", 0},
  };
  for (const Case& c : cases) {
    try {
      c.Raise(c.Component);
      ADD_FAILURE() << "nothing raised for " << platform::Utf16ToUtf8(c.Message);
    } catch (const EqvComponentException& e) {
      EXPECT_EQ(e.Message(), c.Message);
      EXPECT_EQ(e.GetErrorCode(), c.Code);
      EXPECT_EQ(&e.ClassType(), &EqvComponentException::ClassInfo);
    }
  }
  EXPECT_NO_THROW(named->CheckError(0));
  EXPECT_EQ(EqvComponentException(nullptr, 9729).Message(), u"QuillDB: <nil pointer>: Key violation. [$2601/9729]");
}

TEST_F(ComponentTest, TheClassesOwnExceptionClassAndItsOverridesAreUsed)
{
  auto* fancy = Make<TFancy>(u"F1");
  std::optional<EFancyException> caught;
  try {
    fancy->RaiseError(9729);
  } catch (const EFancyException& e) {
    caught = e;
  }
  ASSERT_TRUE(caught);
  EFancyException direct(fancy, 8709);
  fancy->Free();  // the messages do not need the component any more
  EXPECT_EQ(caught->Message(), u"QuillDB: [F1]: fancy 9729 [$2601/9729]");
  EXPECT_EQ(direct.Message(), u"QuillDB: [F1]: fancy 8709 [$2205/8709]");

  // Each class of the tree raises its own class.
  auto* state = Make<TqvStateComponent>(u"S");
  EXPECT_THROW(state->RaiseError(9729), EqvStateComponentException);
  auto* log = Make<TTestLog>(u"L");
  EXPECT_THROW(log->RaiseErrorMsg(u"x"), EqvBaseLogException);
}

TEST_F(ComponentTest, PendingExplanationsAreTakenOnceAndOnlyForTheirCode)
{
  auto* c = Make<TqvComponent>(u"C");
  auto message = [c](void (*aRaise)(TqvComponent*)) {
    try {
      aRaise(c);
    } catch (const EqvComponentException& e) {
      return e.Message();
    }
    return std::u16string(u"nothing raised");
  };

  EqvBaseException::SetPendingError(9729, u"<[!\u00FEOrg\u00FE!> Name \"x\" exists.");
  // Another code: the explanation is not used, and left for its own code.
  EXPECT_EQ(message([](TqvComponent* a) { a->RaiseError(8709); }), u"QuillDB: C: No current record. [$2205/8709]");
  // Component texts leave it alone too.
  EXPECT_EQ(message([](TqvComponent* a) { a->RaiseErrorMsg(u"t"); }), u"QuillDB: C: t [no error code]");
  EXPECT_EQ(message([](TqvComponent* a) { a->CheckError(9729); }),
            u"QuillDB: C: Key violation. Name \"x\" exists. [$2601/9729]");
  // Consumed: a later error of the same code shows its standard text.
  EXPECT_EQ(PendingText(), u"");
  EXPECT_EQ(message([](TqvComponent* a) { a->RaiseError(9729); }), u"QuillDB: C: Key violation. [$2601/9729]");

  // The engine exception's own code constructor keeps the engine rule: the
  // pending text is cleared whatever the code.
  EqvBaseException::SetPendingError(9729, u"stale");
  EXPECT_EQ(EqvComponentException(qvErrIncompatibleStream).Message(), u"QuillDB: Incompatible stream [$3C8A/15498]");
  EXPECT_EQ(PendingText(), u"");
}

// ---------------------------------------------------------------------------
// Display, version, statistics, classes by suffix

TEST_F(ComponentTest, DisplayNameFallsBackToNameThenClassName)
{
  struct Case {
    const char16_t* DisplayName;
    const char16_t* Name;
    const char16_t* Shown;
    bool Stored;
  };
  const Case cases[] = {
      {u"", u"", u"TqvComponent", false},   {u"", u"Engine1", u"Engine1", false},
      {u"Main", u"Engine1", u"Main", true}, {u"ENGINE1", u"Engine1", u"ENGINE1", false},
      {u"tqvcomponent", u"", u"tqvcomponent", false},
  };
  auto* c = Make<TqvComponent>();
  for (const Case& k : cases) {
    c->SetName(k.Name);
    c->SetDisplayName(k.DisplayName);
    EXPECT_EQ(c->GetDisplayName(), k.Shown);
    EXPECT_EQ(c->DisplayNameStored(), k.Stored) << platform::Utf16ToUtf8(k.DisplayName);
  }
  c->SetVersion(u"9.9");
  EXPECT_EQ(c->GetVersion(), u"3.0400 Linux");
}

TEST_F(ComponentTest, StatisticsTextsAndClassesBySuffix)
{
  auto* c = Make<TqvComponent>(u"C");
  EXPECT_FALSE(c->HasStatistics());
  std::u16string text;
  c->NotImplementedText(3, text);
  EXPECT_EQ(text, u"(not implemented)");
  EXPECT_EQ(qvFormatThousands(0), u"0");
  EXPECT_EQ(qvFormatThousands(1234567), u"1,234,567");
  EXPECT_EQ(qvFormatThousands(-9876543210LL), u"-9,876,543,210");

  auto* fancy = Make<TFancy>(u"F");
  EXPECT_EQ(fancy->FindClassWithSuffix(u"Editor"), nullptr);
  platform::RegisterClass(TqvComponentEditor::ClassInfo);
  EXPECT_EQ(fancy->FindClassWithSuffix(u"Editor"), &TqvComponentEditor::ClassInfo);  // an ancestor's
  platform::RegisterClass(TFancyEditor::ClassInfo);
  EXPECT_EQ(fancy->FindClassWithSuffix(u"Editor"), &TFancyEditor::ClassInfo);  // its own comes first
  EXPECT_EQ(c->FindClassWithSuffix(u"Editor"), &TqvComponentEditor::ClassInfo);
  platform::UnRegisterClass(TFancyEditor::ClassInfo);
  platform::UnRegisterClass(TqvComponentEditor::ClassInfo);
}

// ---------------------------------------------------------------------------
// Component-class registry

TEST_F(ComponentTest, ARegisteredComponentClassIsRefusedASecondTime)
{
  TqvRegisterableComponent::RegisterClass(TTestLog::ClassInfo);
  TqvRegisterableComponent::RegisterClass(TFancy::ClassInfo);
  try {
    TqvRegisterableComponent::RegisterClass(TTestLog::ClassInfo);
    ADD_FAILURE() << "duplicate accepted";
  } catch (const EqvBaseLogException& e) {
    EXPECT_EQ(e.Message(), u"QuillDB: <nil pointer>: The class \"TTestLog\" is already registered [no error code]");
    EXPECT_EQ(e.GetErrorCode(), 0);
  }
  try {
    TqvRegisterableComponent::RegisterClass(TFancy::ClassInfo);
    ADD_FAILURE() << "duplicate accepted";
  } catch (const EFancyException& e) {
    EXPECT_EQ(e.Message(), u"QuillDB: [<nil pointer>]: The class \"TFancy\" is already registered [no error code]");
  }
  TqvRegisterableComponent::UnregisterClass(TTestLog::ClassInfo);
  TqvRegisterableComponent::UnregisterClass(TTestLog::ClassInfo);  // unknown: ignored
  EXPECT_NO_THROW(TqvRegisterableComponent::RegisterClass(TTestLog::ClassInfo));
  TqvRegisterableComponent::UnregisterClass(TTestLog::ClassInfo);
  TqvRegisterableComponent::UnregisterClass(TFancy::ClassInfo);
}

// ---------------------------------------------------------------------------
// Logging

TEST_F(ComponentTest, LogEntriesReachAnEnabledLogUntilItIsFreed)
{
  auto* log = Make<TTestLog>(u"Log");
  auto* c = Make<TqvLoggableComponent>(u"C");
  c->LogEvent(u"no log yet", 0, 3, u"default", 0, 0, qvLogMaskDefault);
  c->SetEventLog(log);
  c->LogEvent(u"not enabled", 0, 3, u"default", 0, 0, qvLogMaskDefault);
  c->SetEventLogEnabled(true);
  c->LogEventFmt(u"%s %d", {u"entry", 1}, 9729, 3, u"default", 0, 0, qvLogMaskDefault);
  ASSERT_EQ(log->Entries.size(), 1u);
  EXPECT_EQ(log->Entries[0].Text, u"entry 1");
  EXPECT_EQ(log->Entries[0].Code, 9729);

  log->Free();
  EXPECT_EQ(c->EventLog(), nullptr);
  EXPECT_EQ(c->LinkCount(), 0);
  c->LogEvent(u"log gone", 0, 3, u"default", 0, 0, qvLogMaskDefault);

  log = Make<TTestLog>(u"Log2");
  log->SetEnabledFlag(true);
  EXPECT_TRUE(log->EnabledFlag());
  log->NotifyLinks(qvLinkDestroying);  // a log on its way out is not taken
  c->SetEventLog(log);
  EXPECT_EQ(c->EventLog(), nullptr);
}

TEST_F(ComponentTest, ConvertedExceptionsAreLoggedOnce)
{
  auto* log = Make<TTestLog>(u"Log");
  std::exception_ptr e = std::make_exception_ptr(EqvBaseException(9729));
  EXPECT_EQ(qvConvertException(e, log), 9729);
  ASSERT_EQ(log->Entries.size(), 1u);
  const TLogEntry& entry = log->Entries[0];
  EXPECT_EQ(entry.Text, u"Exception Cvt: QuillDB: Key violation. [$2601/9729]");
  EXPECT_EQ(entry.Code, 9729);
  EXPECT_EQ(entry.Level, 3);
  EXPECT_EQ(entry.Category, u"default");
  EXPECT_EQ(entry.Arg1, 0);
  EXPECT_EQ(entry.Arg2, 0);
  EXPECT_EQ(entry.Mask, 0x0FFFFFFFu);

  EXPECT_EQ(qvConvertException(std::make_exception_ptr(std::runtime_error("boom"))), qvErrUnknownException);
  EXPECT_EQ(log->Entries.size(), 1u);  // no log given

  log->Fail = true;
  EXPECT_EQ(qvConvertException(std::make_exception_ptr(std::runtime_error("boom")), log), qvErrUnknownException);
  EXPECT_EQ(PendingText().substr(0, 55), u"Unexpected exception object raised: [std::runtime_error");
}

// ---------------------------------------------------------------------------
// Settings

std::vector<uint8_t> Bytes(platform::TMemoryStream& aStream)
{
  return {aStream.Memory(), aStream.Memory() + aStream.Size()};
}

TEST_F(ComponentTest, SettingsRoundTripThroughTheStream)
{
  auto* source = Make<TqvStateComponent>(u"Engine1");
  source->SetEventLogEnabled(true);
  source->Open();
  platform::TMemoryStream stream;
  {
    TqvWriter writer(&stream);
    source->WriteSettings(writer);
  }
  // Component part: vaInt8 1, vaString "Engine1"; state part: vaInt8 1,
  // vaTrue (event log enabled), vaTrue (active).
  const std::vector<uint8_t> expected{2, 1, 6, 7, 'E', 'n', 'g', 'i', 'n', 'e', '1', 2, 1, 9, 9};
  EXPECT_EQ(Bytes(stream), expected);

  source->SetName(u"Other");
  auto* target = Make<TqvStateComponent>(u"Engine1");
  stream.SetPosition(0);
  {
    TqvReader reader(&stream);
    target->ReadSettings(reader);
  }
  EXPECT_TRUE(target->GetEventLogEnabled());
  EXPECT_TRUE(target->StoredActive());
  EXPECT_EQ(target->State(), qvsInactive);
  target->ApplyStoredActive();
  EXPECT_EQ(target->State(), qvsStarted);
  EXPECT_FALSE(target->StoredActive());

  auto* unnamed = Make<TqvComponent>();
  TqvWriter writer(&stream);
  EXPECT_THROW(unnamed->WriteSettings(writer), platform::EAssertionFailed);
}

TEST_F(ComponentTest, ANewerSettingsVersionIsRefused)
{
  auto* c = Make<TqvStateComponent>(u"Engine1");
  const std::vector<std::vector<uint8_t>> streams{
      {2, 2, 6, 7, 'E', 'n', 'g', 'i', 'n', 'e', '1'},              // component part
      {2, 1, 6, 7, 'E', 'n', 'g', 'i', 'n', 'e', '1', 2, 2, 9, 9},  // state part
  };
  for (const auto& bytes : streams) {
    platform::TMemoryStream stream;
    stream.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    stream.SetPosition(0);
    TqvReader reader(&stream);
    try {
      c->ReadSettings(reader);
      ADD_FAILURE() << "version 2 accepted";
    } catch (const EqvComponentException& e) {
      EXPECT_EQ(e.Message(), u"QuillDB: Incompatible stream [$3C8A/15498]");
      EXPECT_EQ(e.GetErrorCode(), qvErrIncompatibleStream);
    }
  }
  EXPECT_FALSE(c->StoredActive());
}

TEST_F(ComponentTest, SettingsAreDefinedAppliedAndSaved)
{
  auto* c = Make<TqvStateComponent>(u"C");
  TqvSettingList list;
  c->DefineSettings(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Name, u"Active");
  EXPECT_EQ(list[1]->Name, u"EventLogEnabled");
  for (const auto& s : list) {
    EXPECT_EQ(s->Caption, s->Name);
    EXPECT_EQ(s->DefaultValue.AsString(), u"false");
    EXPECT_EQ(s->Kind, qvSettingKindBoolean);
  }

  TqvSettingValues values;
  c->ApplySettings(values);  // nothing given: the current values stay
  EXPECT_FALSE(c->GetEventLogEnabled());
  EXPECT_FALSE(c->StoredActive());
  values.Write(u"eventlogenabled", u"True");
  values.Write(u"ACTIVE", true);
  c->ApplySettings(values);
  EXPECT_TRUE(c->GetEventLogEnabled());
  EXPECT_TRUE(c->StoredActive());
  EXPECT_EQ(c->State(), qvsInactive);

  TqvSettingValues saved;
  c->SaveSettings(saved);
  EXPECT_EQ(saved.Count(), 2);
  EXPECT_TRUE(saved.Read(u"EventLogEnabled", false).AsBoolean());
  EXPECT_FALSE(saved.Read(u"Active", true).AsBoolean());  // the state, not the request
}

}  // namespace
}  // namespace quill
