// Node base: registry, node lists, lock containers, column resolution, the
// error helpers and the text helpers.
#include <gtest/gtest.h>

#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseText.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::sqltest {
namespace qvsqlBase_test {

// A node that answers every column question with nil (as a SELECT does for
// a name it does not know), or raises when asked to.
class TTestResolverNode : public TqvSqlNode {
  QV_SQL_NODE(TTestResolverNode)

 public:
  // A question walking up from a node below skips nodes without the mark; unmarked, this one would
  // not be asked, and neither Raises nor Asked would have any effect there.
  explicit TTestResolverNode(TqvSqlNode* aParent) : TqvSqlNode(aParent) { MarkAnswersColumns(); }
  bool Raises = false;
  int32_t Asked = 0;
  IqvSqlFieldProxy* ResolveColumn(TqvSqlContext*, bool, std::u16string_view, std::u16string_view,
                                  const TqvSqlPosition&, TqvSqlNode*, uint8_t, bool*, bool) override
  {
    ++Asked;
    if (Raises)
      throw EqvInternalSQLException(u"resolver failed");
    return nullptr;
  }
  // Copies Raises alone: Asked counts the questions put to this node and is not taken over.
  void Assign(const TqvSqlNode& aSource) override { Raises = AssignSource<TTestResolverNode>(aSource).Raises; }
  bool IsEqual(const TqvSqlNode& aOther) const override { return EqualCandidate<TTestResolverNode>(aOther); }
  void LoadFromPSM(TqvSqlPSMReader&) override {}
  void SaveToPSM(TqvSqlPSMWriter&) const override {}
  std::u16string ToString() const override { return u"r"; }
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool) override
  {
    aCallback(aUserData, this, aData);
  }
};
QV_IMPLEMENT_SQL_NODE(TTestResolverNode, TqvSqlNode)

namespace {

using platform::Variant;

// aUser must point to a vector of node pointers, as the cast is not checked. The pointers are kept
// in the order of the visits and own nothing.
void CollectNodes(void* aUser, TqvSqlNode* aNode, void*)
{
  static_cast<std::vector<TqvSqlNode*>*>(aUser)->push_back(aNode);
}

// The parent does not take the node over: the caller owns it until it passes release() to a list.
TqvSqlOwned<TFakeLiteral> Literal(TqvSqlNode* aParent, Variant aValue)
{
  TqvSqlOwned<TFakeLiteral> node(platform::Create<TFakeLiteral>(aParent));
  node->Value = std::move(aValue);
  return node;
}

class SqlNodeBaseTest : public SqlFakesTest {};

TEST_F(SqlNodeBaseTest, RegistryRefusesDuplicatesAndFindsNamesIgnoringCase)
{
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([] { RegisterSqlNodeClass(TqvSqlBlock::ClassInfo); }),
            u"Class already registered");
  // The first call enters the class, so that the second must be refused; the refusal leaves the
  // entry in place, as the search below shows. The entry has to go again at the end, since the
  // registry outlives the test.
  RegisterSqlNodeClass(TTestResolverNode::ClassInfo);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([] { RegisterSqlNodeClass(TTestResolverNode::ClassInfo); }),
            u"Class already registered");
  EXPECT_EQ(FindSqlNodeClass(u"ttestresolvernode"), &TTestResolverNode::ClassInfo);
  UnregisterSqlNodeClass(TTestResolverNode::ClassInfo);
  EXPECT_EQ(FindSqlNodeClass(u"TTestResolverNode"), nullptr);

  // An empty name answers nil, while a name that is not registered raises, as below.
  EXPECT_EQ(CreateSqlNodeByClassName(u"", nullptr), nullptr);
  TqvSqlNodePtr list = CreateSqlNodeByClassName(u"tqvsqlnodelist", nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->ClassName(), u"TqvSqlNodeList");
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([] { CreateSqlNodeByClassName(u"TqvSqlNothing", nullptr); }),
            u"Type TqvSqlNothing is not registered with the PSM streaming system");
  // Every class the statement units register, and none of the bases.
  for (const char16_t* name : {u"TqvSqlBlock", u"TqvSqlNodeList", u"TqvSqlSetPasswords", u"TqvSqlStatementBlock",
                               u"TqvSqlBeginTransaction", u"TqvSqlCommitTransaction", u"TqvSqlRollbackTransaction"})
    EXPECT_NE(FindSqlNodeClass(name), nullptr) << platform::Utf16ToUtf8(name);
  for (const char16_t* name : {u"TqvSqlNode", u"TqvSqlLockNode", u"TqvSqlRootNode", u"TqvSqlDDLRootNode"})
    EXPECT_EQ(FindSqlNodeClass(name), nullptr) << platform::Utf16ToUtf8(name);
}

TEST_F(SqlNodeBaseTest, NodeListsCopyCompareAndPrint)
{
  TSqlTreeBuilder b;
  b.Statement(u"owner");
  auto batch = b.Build();
  TqvSqlNode* owner = batch->GetStatement(0);
  TqvSqlOwned<TqvSqlNodeList> list(platform::Create<TqvSqlNodeList>(owner));
  list->Add(Literal(list.get(), Variant(1)).release());
  list->Add(Literal(list.get(), Variant(u"b")).release());
  list->Insert(0, Literal(list.get(), Variant::Null()).release());
  EXPECT_EQ(list->ToString(), u"NULL, 1, b");
  EXPECT_EQ(list->IndexOf(list->GetItem(2)), 2);
  EXPECT_EQ(list->IndexOf(nullptr), -1);
  // Three items have the indexes 0 to 2, so 3 is refused, and so is inserting at 5.
  EXPECT_THROW(list->GetItem(3), platform::EListError);
  EXPECT_THROW(list->Insert(5, Literal(nullptr, Variant(0)).release()), platform::EListError);

  TqvSqlNodePtr copy = list->Clone(owner);
  auto* copied = static_cast<TqvSqlNodeList*>(copy.get());
  ASSERT_EQ(copied->GetCount(), 3);
  EXPECT_EQ(copied->GetItem(1)->GetParent(), owner) << "clones are made under the item owner";
  EXPECT_TRUE(list->IsEqual(*copied));
  EXPECT_TRUE(TqvSqlNodeList::ListsEqual(list.get(), copied));
  // The copy holds literals of its own: changing its second item from 1 to 2 makes the lists
  // differ instead of changing both.
  static_cast<TFakeLiteral*>(copied->GetItem(1))->Value = Variant(2);
  EXPECT_FALSE(list->IsEqual(*copied));
  copied->Clear();
  // An empty list differs from one with three items; comparing only the items both have would call
  // them equal.
  EXPECT_FALSE(list->IsEqual(*copied));
  EXPECT_FALSE(list->IsEqual(*list->GetItem(0))) << "a literal is no list";
  // Nil is allowed on either side: two nils are equal, nil and a node are not.
  EXPECT_TRUE(TqvSqlNode::NodesEqual(nullptr, nullptr));
  EXPECT_FALSE(TqvSqlNode::NodesEqual(list.get(), nullptr));
  EXPECT_FALSE(TqvSqlNode::NodesEqual(nullptr, list.get()));
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { list->Assign(*batch); }),
            u"TqvSqlBlock not compatible with TqvSqlNodeList");

  std::vector<TqvSqlNode*> visited;
  list->ForEachNode(CollectNodes, &visited, nullptr, true);
  EXPECT_EQ(visited, (std::vector<TqvSqlNode*>{list->GetItem(0), list->GetItem(1), list->GetItem(2)}))
      << "a list reports its items, not itself";

  // A list that does not own its items leaves them alive.
  auto item = Literal(nullptr, Variant(7));
  {
    TqvSqlOwned<TqvSqlNodeList> borrowed(platform::Create<TqvSqlNodeList>(nullptr));
    // The literal still belongs to item, hence get() and not release() below. If the list owned it
    // too, it would be freed when the list goes and again at the end of the test.
    borrowed->SetOwnsItems(false);
    borrowed->Add(item.get());
  }
  EXPECT_EQ(item->ToString(), u"7");
}

TEST_F(SqlNodeBaseTest, LockNodesShareTheContainerOfTheirSelect)
{
  // The tree is outer, inOuter, list, sub, inSub, each the parent of the next, with alone outside
  // it. Each variable owns its node; being declared from the top down, they are freed from the
  // bottom up.
  TqvSqlOwned<TqvSqlSELECT> outer(platform::Create<TqvSqlSELECT>(nullptr));
  TqvSqlOwned<TFakeStatement> inOuter(platform::Create<TFakeStatement>(outer.get()));
  TqvSqlOwned<TqvSqlNodeList> list(platform::Create<TqvSqlNodeList>(inOuter.get()));
  TqvSqlOwned<TqvSqlSELECT> sub(platform::Create<TqvSqlSELECT>(list.get()));
  TqvSqlOwned<TFakeStatement> inSub(platform::Create<TFakeStatement>(sub.get()));
  TqvSqlOwned<TFakeStatement> alone(platform::Create<TFakeStatement>(nullptr));

  EXPECT_EQ(inOuter->GetOwnerSelect(), outer.get());
  EXPECT_EQ(inSub->GetOwnerSelect(), sub.get());
  EXPECT_EQ(list->GetOwnerSelect(), outer.get());
  EXPECT_EQ(alone->GetOwnerSelect(), nullptr);
  EXPECT_EQ(inOuter->GetLockContainer(), outer->GetLockContainer());
  EXPECT_EQ(inSub->GetLockContainer(), sub->GetLockContainer());
  EXPECT_NE(sub->GetLockContainer(), outer->GetLockContainer()) << "a SELECT has a container of its own";
  EXPECT_NE(alone->GetLockContainer(), nullptr);

  inOuter->Lock();
  outer->Lock();
  // One lock through the statement and one through its SELECT add up to 2 in the shared container.
  EXPECT_EQ(outer->GetLockContainer()->GetLockCount(), 2);
  inOuter->Unlock();
  outer->Unlock();
  EXPECT_EQ(outer->GetLockContainer()->GetLockCount(), 0);
  // The refusal leaves the count as it was, so it still reads 0 afterwards.
  EXPECT_THROW(outer->Unlock(), platform::EAssertionFailed) << "the count never goes below 0";
  EXPECT_EQ(outer->GetLockContainer()->GetLockCount(), 0);

  TqvSqlNodePtr withGiven =
      TqvSqlLockNode::CreateWithLocks(TFakeStatement::ClassInfo, sub.get(), outer->GetLockContainer());
  // The container given wins over the one of the parent sub.
  EXPECT_EQ(static_cast<TqvSqlLockNode&>(*withGiven).GetLockContainer(), outer->GetLockContainer());
  TqvSqlNodePtr fromRegistry = CreateSqlNodeByClassName(u"TFakeStatement", sub.get());
  // Made by name, the node gets no container from the caller and takes that of the SELECT it is
  // made under.
  EXPECT_EQ(static_cast<TqvSqlLockNode&>(*fromRegistry).GetLockContainer(), sub->GetLockContainer());
  // Made without a parent, the clone cannot have found the container through the tree.
  TqvSqlNodePtr clone = inOuter->Clone(nullptr);
  EXPECT_EQ(static_cast<TqvSqlLockNode&>(*clone).GetLockContainer(), outer->GetLockContainer())
      << "a copy shares the source's container";
}

TEST_F(SqlNodeBaseTest, ColumnResolutionThroughTheParents)
{
  // Lists keep the base's answer: the question passes them on. Each chain
  // has two of them, so that a question skips one on its way up.
  EXPECT_TRUE(TqvSqlNodeList::ClassInfo.PassesColumnsUp);
  EXPECT_FALSE(TTestResolverNode::ClassInfo.PassesColumnsUp);
  // Two chains, from the top down: aboveResolver, resolver, middle, underResolver, with an
  // answering node in it, and top, middleTop, underTop with none.
  TqvSqlOwned<TqvSqlNodeList> aboveResolver(platform::Create<TqvSqlNodeList>(nullptr));
  TqvSqlOwned<TTestResolverNode> resolver(platform::Create<TTestResolverNode>(aboveResolver.get()));
  TqvSqlOwned<TqvSqlNodeList> middle(platform::Create<TqvSqlNodeList>(resolver.get()));
  TqvSqlOwned<TqvSqlNodeList> underResolver(platform::Create<TqvSqlNodeList>(middle.get()));
  TqvSqlOwned<TqvSqlNodeList> top(platform::Create<TqvSqlNodeList>(nullptr));
  TqvSqlOwned<TqvSqlNodeList> middleTop(platform::Create<TqvSqlNodeList>(top.get()));
  TqvSqlOwned<TqvSqlNodeList> underTop(platform::Create<TqvSqlNodeList>(middleTop.get()));
  const std::u16string pos = u" at line 1, pos 8";
  auto resolve = [&](TqvSqlNode& aNode, std::u16string_view aTable, bool aRaise) {
    return aNode.ResolveColumn(nullptr, false, aTable, u"\"Col\"", pos, &aNode, 0, nullptr, aRaise);
  };
  // Without raise-if-unresolved a name nothing answers is nil ...
  EXPECT_EQ(resolve(*underTop, u"T", false), nullptr);
  EXPECT_EQ(resolve(*top, u"", false), nullptr);
  // ... but a refusal of a node above (an ambiguous name) still passes up.
  resolver->Raises = true;
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { resolve(*underResolver, u"T", false); }), u"resolver failed");
  // With it, the errors above pass through ...
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { resolve(*underResolver, u"T", true); }), u"resolver failed");
  // The question ran to the top without meeting an answering node. pos starts with a blank of its
  // own, hence the two blanks in the text.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { resolve(*underTop, u"T", true); }),
            u"No node could resolve the column T.\"Col\"  at line 1, pos 8");
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { resolve(*top, u"", true); }),
            u"Unknown column \"Col\" at line 1, pos 8");
  // ... and a name the nodes above answered with nil is reported here.
  resolver->Raises = false;
  // The quotes around the table are taken off and double ones put on: 'T' becomes "T", and a
  // column that has them already keeps a single pair.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { resolve(*underResolver, u"'T'", true); }),
            u"Error in statement: Unable to resolve the identifier \"T\".\"Col\" at line 1, pos 8");
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { resolve(*underResolver, u"", true); }),
            u"Error in statement: Unable to resolve the identifier \"Col\" at line 1, pos 8");
  // The node that answers otherwise is asked once per question.
  resolver->Asked = 0;
  EXPECT_EQ(resolve(*underResolver, u"T", false), nullptr);
  EXPECT_EQ(resolve(*middle, u"T", false), nullptr);
  // underResolver is two lists below the resolver and middle one; each question reaches it once,
  // so the distance does not add to the count.
  EXPECT_EQ(resolver->Asked, 2);
}

// The walks up the tree skip the nodes whose mark says they pass column
// questions on: every class that overrides ResolveColumn must mark its
// nodes, or its answers would never be asked for.
TEST_F(SqlNodeBaseTest, NodesAnsweringColumnsAreMarked)
{
  std::vector<std::u16string> wrong;
  int32_t answering = 0;
  for (const TqvSqlNodeClass* cls : GetRegisteredSqlNodeClasses()) {
    if (!cls->CreateNode)
      continue;
    TqvSqlNodePtr node(cls->CreateNode(nullptr));
    // The two flags are opposites: a node that answers (true) needs a class that does not pass up
    // (false). Equal values, both true or both false, are the mismatch.
    if (node->AnswersColumns() == cls->PassesColumnsUp)
      wrong.push_back(cls->ClassName());
    answering += node->AnswersColumns();
  }
  EXPECT_TRUE(wrong.empty()) << platform::Utf16ToUtf8(wrong.empty() ? u"" : wrong.front());
  // SELECT, joined tables, searched UPDATE and DELETE, CREATE TRIGGER.
  EXPECT_GE(answering, 4);
}

TEST_F(SqlNodeBaseTest, ErrorHelperMessages)
{
  std::unique_ptr<TTokenList> tokens;
  const std::u16string text = u"SELECT x FROM \"Notizen\"";
  TqvSQLTokenizer tokenizer;
  ASSERT_TRUE(tokenizer.Tokenize(text.data(), static_cast<int32_t>(text.size()), tokens, false));
  // The tokens are SELECT, x, FROM and "Notizen", counted from 0. Positions in the messages count
  // from 1: x comes after seven characters, so pos 8, and the table after fourteen, so pos 15.
  const TqvSqlToken* column = tokens->GetToken(1);
  const TqvSqlToken* table = tokens->GetToken(3);
  TqvSqlOwned<TqvSqlNodeList> list(platform::Create<TqvSqlNodeList>(nullptr));
  struct Case {
    std::function<void()> Raise;
    std::u16string Message;
  };
  // RaiseIncompatibleNode raises without comparing the classes, so the same list can stand on both
  // sides. A list has no data type to give, and asking for it ends in an assertion.
  const Case cases[] = {
      {[] { TqvSqlNode::RaiseStatementError(u"m"); }, u"Error in statement: m"},
      {[] { TqvSqlNode::RaiseUnknownColumn(u"c"); }, u"Error in statement: Unknown column: c"},
      {[] { TqvSqlNode::RaiseUnknownQualifiedColumn(u"t", u"c"); }, u"Error in statement: Unknown column: t.c"},
      {[&] { TqvSqlNode::RaiseUnknownColumnAt(column); }, u"Error in statement: Unknown column x at line 1, pos 8"},
      {[] { TqvSqlNode::RaiseCannotOpenTable(u"Notizen"); }, u"Error in statement: Unable to open table: \"Notizen\""},
      {[&] { TqvSqlNode::RaiseCannotOpenTableAt(table); },
       u"Error in statement: Unable to open table \"Notizen\"  at line 1, pos 15"},
      {[] { TqvSqlNode::RaiseInvalidColumnReference(); }, u"Error in statement: Invalid column reference"},
      {[] { TqvSqlNode::RaiseInvalidColumnReference(u"d"); }, u"Error in statement: Invalid column reference:d"},
      {[] { TqvSqlNode::RaiseTypeMismatch(u" at line 2, pos 3"); },
       u"Error in statement: Type mismatch at line 2, pos 3"},
      {[] { TqvSqlNode::RaiseNotImplemented(u"Foo"); }, u"Error in statement: Method not implemented:Foo"},
      {[&] { list->RaiseIncompatibleNode(*list); }, u"TqvSqlNodeList not compatible with TqvSqlNodeList"},
      {[&] { list->GetDataType(nullptr); }, u"Assertion failure"},
  };
  for (const Case& c : cases) {
    // Empty anew for each case, so a helper that does not raise shows up as an empty text.
    std::u16string message;
    try {
      c.Raise();
    } catch (const platform::Exception& e) {
      message = e.Message();
    }
    EXPECT_EQ(message, c.Message);
  }
}

TEST(SqlTextHelpersTest, FieldTypeNames)
{
  struct Case {
    TqvFieldType Type;
    int32_t Decimals, Size;
    std::u16string Text;
  };
  // Where both numbers are printed the size comes first: decimals 2 and size 10 give (10, 2).
  // FLOAT leaves out decimals of 0, FMTBCD prints them. NVARCHAR ignores the decimals, CHAR and
  // GUID their size. The leading blank lets the text follow a column name.
  const Case cases[] = {
      {qvtBoolean, 0, 0, u" BOOL"},
      {qvtSingle, 0, 0, u" FLOAT"},
      {qvtSingle, 2, 0, u" FLOAT(2)"},
      {qvtDouble, 1, 0, u" REAL(1)"},
      {qvtCurrency, 4, 0, u" MONEY(4)"},
      {qvtBCD, 2, 10, u" DECIMAL(10, 2)"},
      {qvtFmtBCD, 0, 5, u" FMTBCD(5, 0)"},
      {qvtWideString, 3, 40, u" NVARCHAR(40)"},
      {qvtChar, 0, 9, u" CHAR"},
      {qvtBlobWideMemo, 0, 0, u" NTEXT"},
      {qvtAutoInc, 0, 0, u" AUTOINC"},
      {qvtGuid, 0, 38, u" GUID"},
      {qvtShortString, 0, 20, u" SHORTSTRING(20)"},
      {qvtInterval, 0, 0, u" INTERVAL"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FieldTypeToSQL(c.Type, c.Decimals, c.Size), c.Text);
}

TEST(SqlTextHelpersTest, NameHelpers)
{
  // Characters are replaced one for one, so the length stays: the umlaut, the slash, the star and
  // the euro sign each become an underscore, while the blank, ~ and the braces stay.
  EXPECT_EQ(SanitizeFieldName(u"F\u00E4llig am/Zeit*\u20ACx~{1}"), u"F_llig am_Zeit__x~{1}");
  EXPECT_EQ(StripQuotes(u"\"abc\""), u"abc");
  EXPECT_EQ(StripQuotes(u"'abc'"), u"abc");
  EXPECT_EQ(StripQuotes(u"\"abc"), u"\"abc");
  EXPECT_EQ(StripQuotes(u"\"abc'"), u"\"abc'");
  // A lone quote is first and last character at once; it is no pair and stays.
  EXPECT_EQ(StripQuotes(u"\""), u"\"");
  // Positions count from 1, which leaves 0 for not found; of several matches the first counts.
  EXPECT_EQ(CharPos(u'.', u"a.b.c"), 2);
  EXPECT_EQ(CharPos(u'x', u"a.b"), 0);
  std::u16string before, after;
  SplitAtChar(u'.', u"db.table.col", before, after);
  EXPECT_EQ(before, u"db");
  EXPECT_EQ(after, u"table.col");
  // before and after still hold the parts of the last split, so this also shows that after is
  // emptied when the character is missing.
  SplitAtChar(u'.', u"plain", before, after);
  EXPECT_EQ(before, u"plain");
  EXPECT_EQ(after, u"");
  EXPECT_TRUE(IsReservedIdentifier(u"select"));
  EXPECT_FALSE(IsReservedIdentifier(u"Notizen"));

  std::unique_ptr<TTokenList> tokens;
  // One token for each prefix: three, two, one and no # signs. Two are refused for a global table
  // but accepted for a local one.
  const std::u16string text = u"###g ##l #l x";
  TqvSQLTokenizer tokenizer;
  ASSERT_TRUE(tokenizer.Tokenize(text.data(), static_cast<int32_t>(text.size()), tokens, false));
  EXPECT_NO_THROW(CheckGlobalTempTableName(tokens->GetToken(0)));
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { CheckGlobalTempTableName(tokens->GetToken(1)); }),
            u"The name of a global temporary table must start with a ### prefix");
  EXPECT_NO_THROW(CheckLocalTempTableName(tokens->GetToken(1)));
  EXPECT_NO_THROW(CheckLocalTempTableName(tokens->GetToken(2)));
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { CheckLocalTempTableName(tokens->GetToken(3)); }),
            u"The name of a local temporary table must start with either a # or a ## prefix");
}

}  // namespace
}  // namespace qvsqlBase_test
}  // namespace quill::sqltest
