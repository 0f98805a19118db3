/*
 * Exercises the component base classes from the bottom up: links between components, the errors
 * they raise, display names and statistics, class registration, logging, settings streams and,
 * last, the state machine. Small recording subclasses come first: a log, link listeners, a
 * component that vetoes state changes and a probe that writes its work to a journal, so that a
 * test can compare the exact order of events. Components made through the fixture belong to one
 * owner, which TearDown frees. Pending errors and class registrations outlive a single test, so
 * they have to be cleared or taken back.
 */
#include "engine/foundation/qvllComponent.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/qvllStreams.h"
#include "platform/ClassRegistry.h"
#include "platform/Streams.h"
#include "platform/StringList.h"

namespace quill {
namespace qvllComponent_test {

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
    // Throws before anything is stored, so a failed call leaves no entry behind.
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
    if (KeepLinks)
      return;
    TqvComponent::LinkNotification(aSender, aOperation, aParam);
    // Runs while the sender is still going through its partners, so the list it walks changes
    // under it.
    if (aOperation == qvLinkDestroying)
      aSender->RemoveMutualLink(AlsoDrop);
  }
  std::vector<std::pair<TqvComponent*, int32_t>> Heard;
  bool KeepLinks = false;            // ignores the notices
  TqvComponent* AlsoDrop = nullptr;  // dropped from the sender with it
};
QV_IMPLEMENT_COMPONENT(TLinkRecorder, TqvComponent)

// Answers kCrossNotice by looking at its own links, which takes its own link
// lock. The first notice waits (up to a second) until the partner is inside
// a notice too, so that two notices sent in opposite directions overlap.
constexpr int32_t kCrossNotice = 100;
class TCrossListener : public TqvComponent {
  QV_COMPONENT(TCrossListener)
 public:
  using TqvComponent::TqvComponent;
  void LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam) override
  {
    if (aOperation != kCrossNotice) {
      TqvComponent::LinkNotification(aSender, aOperation, aParam);
      return;
    }
    // fetch_add returns the count before the call: the first notice gets 0 and waits, the second
    // gets 1 and finds the count already at 2, which releases both. Later notices get 2 or more
    // and skip the wait. The count never goes down, and the one-second limit ends the wait when no
    // second notice comes.
    if (Inside->fetch_add(1) < 2) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (Inside->load() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    }
    if (IsLinked(aSender))
      SawSender.fetch_add(1);
  }
  // Both partners must hold the same counter, set before the first cross notice, or neither can
  // see the other arrive.
  std::shared_ptr<std::atomic<int>> Inside;
  std::atomic<int> SawSender{0};
};
QV_IMPLEMENT_COMPONENT(TCrossListener, TqvComponent)

// An exception class with its own component names and standard texts, and
// a component that raises it.
class EFancyException : public EqvComponentException {
  QV_COMPONENT_EXCEPTION_BODY(EFancyException, EqvComponentException)
 public:
  // Wraps the inherited name, so the unnamed and nil texts get brackets as well: a null component
  // reads [<nil pointer>].
  std::u16string GetComponentName(const platform::TComponent* aComponent) const override
  {
    return u"[" + EqvComponentException::GetComponentName(aComponent) + u"]";
  }
  // Replaces the standard text for every code without calling the base class: 9729 gives "fancy
  // 9729".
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

// A state component that notes its work in a journal and fails on request.
class TProbe : public TqvStateComponent {
  QV_COMPONENT(TProbe)
 public:
  using TqvStateComponent::TqvStateComponent;
  // Without the null check a probe with no Needs would claim to depend on a null component, since
  // both pointers would be equal.
  bool DependsOn(TqvStateComponent* aOther) override { return aOther && aOther == Needs; }
  bool HasUptime() override { return Uptime; }

  std::vector<std::string>* Journal = nullptr;
  TqvStateComponent* Needs = nullptr;
  bool FailActivate = false, FailStart = false, FailStop = false, Uptime = false;

 protected:
  void DoActivate() override { Work("DoActivate", FailActivate); }
  void DoDeactivate() override { Work("DoDeactivate", false); }
  void DoStart() override { Work("DoStart", FailStart); }
  void DoStop() override { Work("DoStop", FailStop); }

 private:
  // Writes the journal entry first and fails afterwards, so a step that throws still shows that it
  // was entered.
  void Work(const char* aWhat, bool aFail)
  {
    if (Journal)
      Journal->push_back(platform::Utf16ToUtf8(Name()) + "." + aWhat);
    if (aFail)
      throw EqvBaseException(9729);
  }
};
QV_IMPLEMENT_COMPONENT(TProbe, TqvStateComponent)

// Vetoes the steps of linked components into one state.
class TVetoer : public TqvComponent {
  QV_COMPONENT(TVetoer)
 public:
  using TqvComponent::TqvComponent;
  void LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam) override
  {
    // Calls the base class first so that ordinary notices, such as a partner being destroyed, are
    // still handled when a veto follows.
    TqvComponent::LinkNotification(aSender, aOperation, aParam);
    // Bits 8 to 15 of the parameter hold the state about to be entered. Throwing
    // EqvAbortStateChange from here stops that step. VetoTo starts at 0xFF so that a new vetoer
    // lets steps pass until a test picks a state.
    if (aOperation == qvLinkStateChanging && ((aParam >> 8) & 0xFF) == VetoTo)
      throw EqvAbortStateChange();
  }
  uint32_t VetoTo = 0xFF;
};
QV_IMPLEMENT_COMPONENT(TVetoer, TqvComponent)

namespace {

class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override { EqvBaseException::StorePendingError(0, u""); }
  // Frees what Make created. A component freed earlier by its test has already left the owner, so
  // it is not freed twice.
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
  // An extra link between two partners shows that the end of the hub removes the links to the hub
  // alone.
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

  // The notice goes out once even to a partner that keeps its link.
  auto* keeper = Make<TLinkRecorder>(u"Keeper");
  keeper->KeepLinks = true;
  auto* other = Make<TLinkRecorder>(u"Other");
  other->AddMutualLink(keeper);
  other->Free();
  EXPECT_EQ(keeper->Heard.size(), 1u);
  // The keeper skipped the base handling and still lists the freed component, so the dead entry is
  // removed before TearDown frees the keeper.
  keeper->RemoveLink(other);
}

TEST_F(ComponentTest, ReceiversMayDropFurtherLinksOfTheSender)
{
  auto* hub = Make<TLinkRecorder>(u"Hub");
  std::vector<TLinkRecorder*> partners{Make<TLinkRecorder>(u"P1"), Make<TLinkRecorder>(u"P2"),
                                       Make<TLinkRecorder>(u"P3"), Make<TLinkRecorder>(u"P4")};
  for (size_t i = 0; i < partners.size(); ++i) {
    hub->AddMutualLink(partners[i]);
    // Each partner also drops the next one from the hub, the last one wrapping round to the first:
    // with four partners index 3 gives (3 + 1) % 4 = 0.
    partners[i]->AlsoDrop = partners[(i + 1) % partners.size()];
  }
  EXPECT_NO_THROW(hub->Free());
  for (TLinkRecorder* p : partners) {
    // At most one, not exactly one: a partner dropped before its turn hears nothing.
    EXPECT_LE(p->Heard.size(), 1u);
    EXPECT_EQ(p->LinkCount(), 0);
  }
}

TEST_F(ComponentTest, LinkRules)
{
  auto* a = Make<TLinkRecorder>(u"A");
  auto* b = Make<TLinkRecorder>(u"B");
  // Adding null is ignored, adding the same partner twice counts once, and AddLink works in one
  // direction only, so b does not know a. Linking a component to itself is an assertion failure.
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
  // Sending the destroying notice is what sets the mark; b itself stays alive. From then on
  // AddMutualLink must leave both sides unlinked, not just one.
  b->NotifyLinks(qvLinkDestroying);
  EXPECT_TRUE(b->MarkedDestroying());
  a->AddMutualLink(b);
  EXPECT_FALSE(a->IsLinked(b));
  EXPECT_FALSE(b->IsLinked(a));
}

TEST_F(ComponentTest, LinkedComponentsNotifyEachOtherFromTwoThreads)
{
  // Without an owner: should the notices deadlock, the pair is left to the
  // blocked threads rather than freed under them.
  auto* a = platform::Create<TCrossListener>(nullptr);
  auto* b = platform::Create<TCrossListener>(nullptr);
  a->Inside = b->Inside = std::make_shared<std::atomic<int>>(0);
  a->AddMutualLink(b);
  constexpr int kRounds = 200;
  auto notify = [](TqvComponent* aSender) {
    for (int i = 0; i < kRounds; ++i)
      aSender->NotifyLinks(kCrossNotice);
  };
  // Packaged tasks give futures that can be waited on with a time limit, which a thread's join
  // cannot do.
  std::packaged_task<void()> aToB([notify, a] { notify(a); });
  std::packaged_task<void()> bToA([notify, b] { notify(b); });
  std::future<void> aDone = aToB.get_future(), bDone = bToA.get_future();
  std::thread t1(std::move(aToB)), t2(std::move(bToA));
  // One deadline serves both waits, so a hang costs ten seconds in total and not ten for each
  // thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const bool finished = aDone.wait_until(deadline) == std::future_status::ready &&
                        bDone.wait_until(deadline) == std::future_status::ready;
  if (!finished) {
    // Destroying a thread that is still joinable ends the process, so the stuck threads are
    // detached before FAIL leaves the function.
    t1.detach();
    t2.detach();
    FAIL() << "notices between two linked components did not finish (deadlock)";
  }
  t1.join();
  t2.join();
  // Each side counts a notice only if it finds the sender among its own links, so 200 means that
  // no notice was lost and the link held throughout.
  EXPECT_EQ(a->SawSender.load(), kRounds);
  EXPECT_EQ(b->SawSender.load(), kRounds);
  a->Free();
  EXPECT_EQ(b->LinkCount(), 0);
  b->Free();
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
  // Code 0 is shown as [no error code], and surrounding blanks are cut from a given text. 9729 is
  // 0x2601, hence $2601.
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
      // Compares the class itself, because the catch above would accept a derived exception too.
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

  // The tag at the start stands for the code's standard text. When the error with code 9729 is
  // raised it becomes "Key violation." and the rest follows it.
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
  // A display name counts as stored only if it differs, ignoring case, from what would be shown
  // without it: ENGINE1 equals the name Engine1 and is not stored, yet it is shown as typed. With
  // no name set, the class name takes that part.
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
  // Nothing is found until a class is registered. The lookup then prefers the component's own
  // class name with the suffix, TFancyEditor, over those of its ancestors, such as
  // TqvComponentEditor.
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
    // Registration works on a class and has no instance, so the exception is of the class's own
    // type but names a nil component.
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
  // Once unregistered, a class can be registered again; unregistering it twice does no harm. The
  // last two calls take both classes out so that later tests can register them.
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
  // An entry needs both a log and the enabled flag. The first two calls each lack one, so only the
  // third arrives.
  c->LogEvent(u"no log yet", 0, 3, u"default", 0, 0, qvLogMaskDefault);
  c->SetEventLog(log);
  c->LogEvent(u"not enabled", 0, 3, u"default", 0, 0, qvLogMaskDefault);
  c->SetEventLogEnabled(true);
  c->LogEventFmt(u"%s %d", {u"entry", 1}, 9729, 3, u"default", 0, 0, qvLogMaskDefault);
  ASSERT_EQ(log->Entries.size(), 1u);
  EXPECT_EQ(log->Entries[0].Text, u"entry 1");
  EXPECT_EQ(log->Entries[0].Code, 9729);

  // The log is held through a link, so its end also clears the component's pointer; the next
  // LogEvent then has no log to reach.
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
  // An engine exception is turned into its own code; the foreign one further down becomes
  // qvErrUnknownException. The log is optional, and the entry puts a prefix before the full
  // message.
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

  // A log that throws must not change the result: the code is still returned and the explanation
  // is still kept as pending text. The first 55 characters end right after the class name, so the
  // rest is not compared.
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

  // Gives up the name so that the target, under the same owner, can carry the name held in the
  // stream.
  source->SetName(u"Other");
  auto* target = Make<TqvStateComponent>(u"Engine1");
  stream.SetPosition(0);
  {
    TqvReader reader(&stream);
    target->ReadSettings(reader);
  }
  EXPECT_TRUE(target->GetEventLogEnabled());
  // Reading only notes that the component should be active. ApplyStoredActive does the opening and
  // clears the note.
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
  // Each part begins with the pair 2, version. The first stream raises the component part's
  // version to 2; the second leaves that part at 1 and raises the state part's, so its check is
  // reached only after the first part has been read.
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
  // The second stream goes on with 9, 9, the two true values, and the refusal must come before
  // they are applied.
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
  // Setting names match without regard to case, and a boolean may come as text or as a real
  // boolean. Active is only noted here, so the state stays Inactive.
  values.Write(u"eventlogenabled", u"True");
  values.Write(u"ACTIVE", true);
  c->ApplySettings(values);
  EXPECT_TRUE(c->GetEventLogEnabled());
  EXPECT_TRUE(c->StoredActive());
  EXPECT_EQ(c->State(), qvsInactive);

  TqvSettingValues saved;
  c->SaveSettings(saved);
  EXPECT_EQ(saved.Count(), 2);
  // Each read passes the opposite of the expected value as its default, so a setting that was not
  // saved would fail the check.
  EXPECT_TRUE(saved.Read(u"EventLogEnabled", false).AsBoolean());
  EXPECT_FALSE(saved.Read(u"Active", true).AsBoolean());  // the state, not the request
}


// ---------------------------------------------------------------------------
// State component

class StateComponentTest : public ComponentTest {
 protected:
  // A probe whose work, state changes ("=" state) and transitions ("~"
  // action) go to the journal.
  TProbe* Probe(std::u16string_view aName)
  {
    auto* p = Make<TProbe>(aName);
    p->Journal = &fJournal;
    std::string tag = platform::Utf16ToUtf8(aName);
    // The tag is captured by value because the handler outlives this function. The state is read
    // inside the handler, so the journal shows that it has already changed when the event fires.
    p->SetOnStateChanged([this, p, tag](platform::TObject* aSender) {
      EXPECT_EQ(aSender, p);
      fJournal.push_back(tag + "=" + platform::Utf16ToUtf8(qvStateToText(p->State())));
    });
    p->SetOnStateTransChanged(
        [this, p, tag](platform::TObject*) { fJournal.push_back(tag + "~" + std::to_string(p->Transition())); });
    return p;
  }
  // Hands over the entries and leaves the journal empty, so each comparison covers only what
  // happened since the last one.
  std::vector<std::string> Take() { return std::exchange(fJournal, {}); }

  // Probes that are still open write here while TearDown frees them, which is before the fixture's
  // members are destroyed.
  std::vector<std::string> fJournal;
};

using Journal = std::vector<std::string>;

TEST_F(StateComponentTest, OpenAndCloseRunTheStepsAndFireTheEventsInOrder)
{
  TProbe* p = Probe(u"P");
  p->Open();
  // Open takes two steps, to Stopped and then to Started, and each is framed by its transition: 1
  // for activating, 3 for starting, 0 when finished. The state event fires before the transition
  // goes back to 0. Close mirrors this with 4 and 2.
  EXPECT_EQ(Take(), (Journal{"P~1", "P.DoActivate", "P=Stopped", "P~0", "P~3", "P.DoStart", "P=Started", "P~0"}));
  EXPECT_EQ(p->State(), qvsStarted);
  EXPECT_TRUE(p->GetActive());
  EXPECT_TRUE(p->ActiveRuntime());
  EXPECT_GT(p->StartTime(), 0);
  p->Open();  // already there: nothing happens
  EXPECT_TRUE(Take().empty());

  p->Close();
  EXPECT_EQ(Take(), (Journal{"P~4", "P.DoStop", "P=Stopped", "P~0", "P~2", "P.DoDeactivate", "P=Inactive", "P~0"}));
  EXPECT_FALSE(p->ActiveRuntime());
  EXPECT_EQ(p->StartTime(), 0);
}

TEST_F(StateComponentTest, AFailingStartEndsInactiveLogsOnceAndReraises)
{
  auto* log = Make<TTestLog>(u"Log");
  TProbe* p = Probe(u"P");
  p->SetEventLog(log);
  p->SetEventLogEnabled(true);
  p->FailStart = true;
  try {
    p->Open();
    FAIL() << "the failure was swallowed";
  } catch (const EqvBaseException& e) {
    EXPECT_EQ(&e.ClassType(), &EqvBaseException::ClassInfo);
    EXPECT_EQ(e.GetErrorCode(), 9729);
  }
  EXPECT_EQ(p->State(), qvsInactive);
  EXPECT_EQ(p->Transition(), qvsaNone);
  // DoStart fails, so DoStop is run to undo it. No second P=Stopped follows, because the state
  // never left Stopped; deactivation then goes its normal way. These extra steps add no log entry.
  EXPECT_EQ(Take(), (Journal{"P~1", "P.DoActivate", "P=Stopped", "P~0", "P~3", "P.DoStart", "P.DoStop", "P~0", "P~2",
                             "P.DoDeactivate", "P=Inactive", "P~0"}));
  ASSERT_EQ(log->Entries.size(), 1u);
  EXPECT_EQ(log->Entries[0].Text,
            u"Error while changing state (Stopped -> Started): EqvBaseException: QuillDB: Key violation. [$2601/9729]");
  EXPECT_EQ(log->Entries[0].Code, 9729);
  EXPECT_EQ(log->Entries[0].Level, 3);
  EXPECT_EQ(log->Entries[0].Category, u"default");
  EXPECT_EQ(log->Entries[0].Mask, 0x0FFFFFFFu);

  // A failing activation is undone by deactivation.
  p->FailStart = false;
  p->FailActivate = true;
  EXPECT_THROW(p->Open(), EqvBaseException);
  // DoDeactivate undoes the half-done activation under the same transition, and with the state
  // still Inactive no state event fires.
  EXPECT_EQ(Take(), (Journal{"P~1", "P.DoActivate", "P.DoDeactivate", "P~0"}));
  EXPECT_EQ(p->State(), qvsInactive);
  EXPECT_EQ(log->Entries.size(), 2u);
}

TEST_F(StateComponentTest, GoingDownPassesOverFailuresAndAlwaysEndsInactive)
{
  TProbe* p = Probe(u"P");
  p->Open();
  Take();
  p->FailStop = true;
  EXPECT_NO_THROW(p->Close());
  EXPECT_EQ(p->State(), qvsInactive);
  // Compared with a clean close only P=Stopped is missing: DoStop failed, so that state is not
  // announced, but deactivation goes on all the same.
  EXPECT_EQ(Take(), (Journal{"P~4", "P.DoStop", "P~0", "P~2", "P.DoDeactivate", "P=Inactive", "P~0"}));
}

TEST_F(StateComponentTest, DisabledAndUnsupportedComponents)
{
  TProbe* p = Probe(u"P");
  p->SetEnabled(false);
  try {
    p->Open();
    FAIL();
  } catch (const EqvStateComponentException& e) {
    EXPECT_EQ(e.Message(), u"QuillDB: P: The Component is disabled. [no error code]");
  }
  EXPECT_EQ(p->State(), qvsInactive);
  p->SetEnabled(true);
  p->Open();
  p->SetEnabled(false);  // disabling closes
  EXPECT_EQ(p->State(), qvsInactive);

  TProbe* u = Probe(u"U");
  u->ChangeState(qvsUnsupported);
  EXPECT_EQ(u->State(), qvsUnsupported);
  Take();
  u->Close();
  EXPECT_TRUE(Take().empty());
  u->ChangeState(qvsStarted);
  EXPECT_EQ(u->State(), qvsUnsupported);
  EXPECT_EQ(Take(), (Journal{"U~0", "U~0"}));  // entered and left at once
}

TEST_F(StateComponentTest, AVetoStopsTheChangeSilently)
{
  TProbe* p = Probe(u"P");
  auto* vetoer = Make<TVetoer>(u"V");
  p->AddMutualLink(vetoer);
  // The veto arrives after the transition is set but before DoActivate, so there is no work to
  // undo, and Open returns without an exception.
  vetoer->VetoTo = qvsStopped;
  EXPECT_NO_THROW(p->Open());
  EXPECT_EQ(p->State(), qvsInactive);
  EXPECT_EQ(Take(), (Journal{"P~1", "P~0"}));

  vetoer->VetoTo = qvsStarted;  // the component keeps the state it reached
  EXPECT_NO_THROW(p->Open());
  // Activation had already succeeded and is not rolled back by the refused start. ActiveRuntime
  // needs Started, so it is false here.
  EXPECT_EQ(p->State(), qvsStopped);
  EXPECT_FALSE(p->ActiveRuntime());
}

TEST_F(StateComponentTest, DependentsFollowInDependencyOrder)
{
  TProbe* a = Probe(u"A");
  TProbe* b = Probe(u"B");
  b->Needs = a;
  a->AddMutualLink(b);

  b->Open();
  Journal opened = Take();
  std::erase_if(opened, [](const std::string& s) { return s.find('~') != std::string::npos; });
  // Both components reach Stopped before either starts, and a goes ahead of b in each step, so b
  // never enters a state that the component it needs has not reached.
  EXPECT_EQ(opened, (Journal{"A.DoActivate", "A=Stopped", "B.DoActivate", "B=Stopped", "A.DoStart", "A=Started",
                             "B.DoStart", "B=Started"}));

  a->Close();
  Journal closed = Take();
  std::erase_if(closed, [](const std::string& s) { return s.find('.') == std::string::npos; });
  // Going down, the order within each step is reversed: b stops before a, and a deactivates last.
  EXPECT_EQ(closed, (Journal{"B.DoStop", "A.DoStop", "B.DoDeactivate", "A.DoDeactivate"}));
  EXPECT_EQ(b->State(), qvsInactive);

  // Nothing follows the other way.
  a->Open();
  EXPECT_EQ(b->State(), qvsInactive);
  b->Open();
  b->Close();
  EXPECT_EQ(a->State(), qvsStarted);

  // A dependency that fails to start takes the dependent down with it.
  a->Close();
  a->FailStart = true;
  EXPECT_THROW(b->Open(), EqvBaseException);
  EXPECT_EQ(a->State(), qvsInactive);
  EXPECT_EQ(b->State(), qvsInactive);
}

TEST_F(StateComponentTest, ChecksRaiseAtRunTimeAndAdjustWhileUpdating)
{
  TProbe* p = Probe(u"P");
  p->Open();
  struct Case {
    void (*Check)(TqvStateComponent*);
    const char16_t* Message;
  };
  const Case raising[] = {
      {[](TqvStateComponent* c) { c->CheckInactive(); },
       u"QuillDB: P: This component must be inactive when performing this operation. [no error code]"},
      {[](TqvStateComponent* c) { c->CheckInactiveOrStopped(); },
       u"QuillDB: P: This component must be inactive or stopped when performing this operation. [no error code]"},
  };
  for (const Case& c : raising) {
    try {
      c.Check(p);
      ADD_FAILURE();
    } catch (const EqvStateComponentException& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
  p->Close();
  try {
    p->CheckStarted();
    ADD_FAILURE();
  } catch (const EqvStateComponentException& e) {
    EXPECT_EQ(e.Message(), u"QuillDB: P: This component must be started when performing this operation. [no error code]");
  }
  EXPECT_NO_THROW(p->CheckInactive());

  // Between Updating and Updated the checks move the component instead of raising, each to a state
  // it accepts: CheckInactiveOrStopped goes from Started only as far as Stopped, CheckInactive all
  // the way.
  p->Updating();
  p->CheckStarted();
  EXPECT_EQ(p->State(), qvsStarted);
  p->CheckInactiveOrStopped();
  EXPECT_EQ(p->State(), qvsStopped);
  p->CheckInactive();
  EXPECT_EQ(p->State(), qvsInactive);
  p->Updated();
}

TEST_F(StateComponentTest, LoadingAppliesTheStoredActiveProperty)
{
  TProbe* p = Probe(u"P");
  p->Loading();
  // While loading, the request is only noted; Loaded carries it out. Outside loading the setter
  // acts at once.
  p->SetActiveRuntime(true);
  EXPECT_EQ(p->State(), qvsInactive);
  p->Loaded();
  EXPECT_EQ(p->State(), qvsStarted);
  p->SetActiveRuntime(false);
  EXPECT_EQ(p->State(), qvsInactive);

  // At run time a failure propagates and ActiveRuntime mirrors the state.
  p->FailStart = true;
  EXPECT_THROW(p->SetActiveRuntime(true), EqvBaseException);
  EXPECT_FALSE(p->ActiveRuntime());

  // In edit mode it goes to the application's handler and no further.
  static int handled = 0;
  // The handler captures nothing, so the counter is static and has to be reset in case the test
  // runs again in the same process.
  handled = 0;
  platform::SetApplicationHandleException([](const std::exception_ptr&) { ++handled; });
  p->SetDesigning(true);
  // FailStart is still set from above, which is what makes Loaded fail here.
  p->Loading();
  p->SetActiveDesigntime(true);
  EXPECT_NO_THROW(p->Loaded());
  platform::SetApplicationHandleException(nullptr);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(p->State(), qvsInactive);
  EXPECT_FALSE(p->ActiveDesigntime());
  p->SetDesigning(false);
}

TEST_F(StateComponentTest, FreeingAStartedComponentClosesItWhileItIsWhole)
{
  TProbe* p = Probe(u"P");
  p->Open();
  Take();
  p->SetOnStateChanged(nullptr);
  p->SetOnStateTransChanged(nullptr);
  // DoStop and DoDeactivate are overrides of TProbe. They can run only if the component closes
  // before TProbe's destructor has finished, since calls from a base destructor no longer reach
  // them.
  p->Free();
  EXPECT_EQ(Take(), (Journal{"P.DoStop", "P.DoDeactivate"}));
}

TEST_F(StateComponentTest, UptimeStatistic)
{
  TProbe* p = Probe(u"P");
  EXPECT_FALSE(p->HasStatistics());
  p->Uptime = true;
  platform::TStringList names, values;
  p->GetStatisticNames(names);
  p->GetStatisticValues(values);
  ASSERT_EQ(names.Count(), 1);
  EXPECT_EQ(names[0], u"Uptime");
  EXPECT_EQ(values[0], u"");
  p->Open();
  values.Clear();
  p->GetStatisticValues(values);
  // Compares days, hours and minutes only, since the seconds depend on how long the test took.
  EXPECT_EQ(values[0].substr(0, 8), u"0.00:00:");

  struct Case {
    double Seconds;
    const char16_t* Text;
  };
  // The function takes days, hence the division by 86400 below. 2 * 86400 + 3 * 3600 + 4 * 60 + 5
  // seconds give 2 days and 03:04:05. 59.9996 carries into the next minute instead of showing 60
  // seconds, 59.4 stays at 59, and a negative time shows as zero.
  const Case cases[] = {{0, u"0.00:00:00"},       {59.4, u"0.00:00:59"},     {59.9996, u"0.00:01:00"},
                        {-5, u"0.00:00:00"},      {2 * 86400 + 3 * 3600 + 4 * 60 + 5, u"2.03:04:05"},
                        {86399, u"0.23:59:59"}};
  for (const Case& c : cases)
    EXPECT_EQ(qvFormatUptime(c.Seconds / 86400), c.Text) << c.Seconds;

  EXPECT_EQ(qvStateToText(qvsUnsupported), u"Unsupported");
  EXPECT_EQ(qvStateToText(4), u"");
}

}  // namespace
}  // namespace qvllComponent_test
}  // namespace quill
