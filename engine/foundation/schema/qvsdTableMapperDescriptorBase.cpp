/*
 * Implements a tree node that pairs two table names, owns an optional record mapper and a list of
 * child mappers, and moves the whole tree through a stream. Writing goes down the tree:
 * WriteWithClassName puts the class name before the body, and the body calls it again for each
 * child. Reading mirrors that: CreateFromReader turns a class name into an object, whose
 * ReadFromReader calls CreateFromReader for the children. Clone joins both halves over a memory
 * stream. The class lookup needs a filled registry, so the start-up function has to run before a
 * stream with class names is read.
 */
#include "engine/foundation/schema/qvsdTableMapperDescriptorBase.h"

#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdDictionaryItem.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "platform/Filer.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

// Constant-initialized, so other static initializers can refer to this record whatever their
// order. Its last entry is the virtual constructor that AddTable, Clone and CreateFromReader call.
constinit const TqvTableMapperDescriptorClass TqvBaseTableMapperDescriptor::ClassInfo{
    {{"TqvBaseTableMapperDescriptor", &TqvBaseRegisterableDescriptor::ClassInfo},
     &TqvBaseTableMapperDescriptor::GetRegistry},
    &qvTableMapperDescriptorFactory<TqvBaseTableMapperDescriptor>};

namespace {

// GetRegistry hands out the address of this pointer, not its value, so that registration can
// create the list and store it here.
platform::TStringList* gTableMapperDescriptorRegistry = nullptr;

// The number of table mapper bodies being read in this thread, one inside
// the other. Table mappers mirror nested tables, so a stream may nest them
// no deeper than tables; a deeper one is damaged, and reading it would
// exhaust the stack.
thread_local int32_t tReadNesting = 0;

class TReadNesting {
 public:
  TReadNesting()
  {
    // The test comes before the increment because a constructor that throws gets no destructor
    // call: counted first, a refused level would stay counted in this thread for good.
    if (tReadNesting >= qvMaxTableNesting)
      throw EqvBaseTableMapperDescriptorException(qvErrIncompatibleStream);
    ++tReadNesting;
  }
  ~TReadNesting() { --tReadNesting; }
  TReadNesting(const TReadNesting&) = delete;
  TReadNesting& operator=(const TReadNesting&) = delete;
};

}  // namespace

TqvBaseTableMapperDescriptor::TqvBaseTableMapperDescriptor() : fName(u"."), fMapToName(u".") {}

TqvBaseTableMapperDescriptor::~TqvBaseTableMapperDescriptor()
{
  Clear();
}

platform::TStringList** TqvBaseTableMapperDescriptor::GetRegistry()
{
  return &gTableMapperDescriptorRegistry;
}

// ---------------------------------------------------------------------------
// Tree

TqvBaseRecordMapperDescriptor* TqvBaseTableMapperDescriptor::AddRecordMapper(
    const TqvRecordMapperDescriptorClass& aClass)
{
  // A null Create marks an abstract class, which cannot be instantiated.
  if (!aClass.Create)
    platform::AssertionFailure();
  // Made before the present one goes, so that a failure keeps it.
  fRecordMapper.reset(aClass.Create());
  return fRecordMapper.get();
}

void TqvBaseTableMapperDescriptor::RemoveRecordMapper()
{
  fRecordMapper.reset();
}

TqvBaseTableMapperDescriptor* TqvBaseTableMapperDescriptor::GetTable(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetTableCount())
    platform::AssertionFailure();
  return fTables[static_cast<size_t>(aIndex)].get();
}

TqvBaseTableMapperDescriptor* TqvBaseTableMapperDescriptor::AddTable(std::u16string_view aName,
                                                                     const TqvTableMapperDescriptorClass* aClass)
{
  // Checked before anything is made, so a duplicate leaves the children unchanged: with "Orders"
  // present, "ORDERS" is refused.
  if (IndexOfTable(aName) >= 0)
    throw EqvBaseTableMapperDescriptorException(qvErrNameNotUnique, u"Duplicated table name: %s",
                                                {std::u16string(aName)});
  const TqvTableMapperDescriptorClass& cls = aClass ? *aClass : ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  // Owned from the start, so an exception while the name is copied or the vector grows frees the
  // child. The returned raw pointer stays valid when later children are added, because growth
  // moves the owning pointers and not the objects.
  TTablePtr table(cls.Create());
  table->fParent = this;
  table->fName.assign(aName);
  fTables.push_back(std::move(table));
  return fTables.back().get();
}

int32_t TqvBaseTableMapperDescriptor::IndexOfTable(std::u16string_view aName) const
{
  for (size_t i = 0; i < fTables.size(); ++i)
    if (platform::SameText(fTables[i]->fName, aName))
      return static_cast<int32_t>(i);
  return -1;
}

// Empties the node but keeps its name, map-to name and parent.
void TqvBaseTableMapperDescriptor::Clear() noexcept
{
  fRecordMapper.reset();
  fTables.clear();
}

// The top object is made from its own class record and needs no lookup, but the children are read
// by class name, so their classes have to be registered.
TqvBaseTableMapperDescriptor* TqvBaseTableMapperDescriptor::Clone()
{
  TqvMemoryStream stream(0);
  {
    TqvWriter writer(&stream);
    WriteToWriter(writer, qvDictStreamVersion);
    // The writer buffers its output; the stream must hold all of it before the reader starts.
    writer.FlushBuffer();
  }
  // ClassType gives the class of the actual object, so a subclass is copied as itself and its
  // overridden body methods run on both sides.
  const auto& cls = static_cast<const TqvTableMapperDescriptorClass&>(ClassType());
  if (!cls.Create)
    platform::AssertionFailure();
  TTablePtr copy(cls.Create());
  // Writing left the position at the end; reading has to start at the first byte.
  stream.SetPosition(0);
  {
    TqvReader reader(&stream);
    copy->ReadFromReader(reader);
  }
  return copy.release();
}

// ---------------------------------------------------------------------------
// Stream body

void TqvBaseTableMapperDescriptor::WriteToWriter(platform::TWriter& aWriter, int32_t aStreamVersion)
{
  // Body version, which ReadFromReader compares with 1. The order of the writes below has to match
  // the order of its reads.
  aWriter.WriteInteger(1);
  aWriter.WriteString(fName);
  aWriter.WriteString(fMapToName);
  aWriter.WriteBoolean(fRecordMapper != nullptr);
  if (fRecordMapper)
    fRecordMapper->WriteWithClassName(aWriter, aStreamVersion);
  aWriter.WriteInteger(GetTableCount());
  for (const TTablePtr& table : fTables)
    table->WriteWithClassName(aWriter, aStreamVersion);
}

void TqvBaseTableMapperDescriptor::ReadFromReader(platform::TReader& aReader)
{
  // Declared first so that this level counts while its children are read, and is taken off again
  // on return as well as on an exception.
  TReadNesting nesting;
  if (aReader.ReadInteger() != 1)
    throw EqvBaseTableMapperDescriptorException(qvErrIncompatibleStream);
  // Everything is read aside first and takes the place of the present
  // contents only when the whole base body has been read.
  std::u16string name = aReader.ReadString();
  std::u16string mapToName = aReader.ReadString();
  TqvRecordMapperPtr recordMapper;
  if (aReader.ReadBoolean())
    recordMapper.reset(TqvBaseRecordMapperDescriptor::CreateFromReader(TqvBaseRecordMapperDescriptor::ClassInfo,
                                                                       aReader));
  const int32_t count = aReader.ReadInteger();
  // Every child takes at least one byte: a larger count is damage, and
  // sizes nothing.
  if (count < 0 || count > aReader.Stream()->Size() - aReader.Position())
    throw EqvBaseTableMapperDescriptorException(qvErrIncompatibleStream);
  std::vector<TTablePtr> tables;
  // Bounded by the check above: with 40 bytes left, a count of 41 has already been refused.
  // Reserving also means that the loop never reallocates, so no raw pointer from CreateFromReader
  // can be lost to a failed growth.
  tables.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    tables.emplace_back(CreateFromReader(ClassInfo, aReader));
    tables.back()->fParent = this;
  }
  // Moves that do not throw, so the four members change together. The former record mapper and
  // children are freed here.
  fName = std::move(name);
  fMapToName = std::move(mapToName);
  fRecordMapper = std::move(recordMapper);
  fTables = std::move(tables);
}

void TqvBaseTableMapperDescriptor::WriteWithClassName(platform::TWriter& aWriter, int32_t aStreamVersion)
{
  aWriter.WriteIdent(ClassName());
  WriteToWriter(aWriter, aStreamVersion);
}

TqvBaseTableMapperDescriptor* TqvBaseTableMapperDescriptor::CreateFromReader(
    const TqvTableMapperDescriptorClass& aFamily, platform::TReader& aReader)
{
  const std::u16string name = aReader.ReadIdent();
  // The conditions that follow depend on their order: the cast to this family's record is valid
  // only once InheritsFrom has confirmed the class.
  const TqvRegisterableDescriptorClass* found = FindClassByName(aFamily, name);
  // Only table mapper classes carry this family's class record.
  if (!found || !found->InheritsFrom(ClassInfo) || !static_cast<const TqvTableMapperDescriptorClass*>(found)->Create)
    throw EqvBaseTableMapperDescriptorException(qvErrUnsupportedDescriptor, u"%s class is not supported: %s",
                                                {u"TableMapperDescriptor", name});
  TTablePtr result(static_cast<const TqvTableMapperDescriptorClass*>(found)->Create());
  result->ReadFromReader(aReader);
  return result.release();
}

// ---------------------------------------------------------------------------
// Start-up

void qvsdTableMapperDescriptorBaseInitialize()
{
  TqvBaseRegisterableDescriptor::Register(TqvBaseTableMapperDescriptor::ClassInfo);
}

void qvsdTableMapperDescriptorBaseFinalize()
{
  // Has to come before the registry is freed, since it works on that list.
  TqvBaseRegisterableDescriptor::Unregister(TqvBaseTableMapperDescriptor::ClassInfo);
  // The concrete classes unregister before this runs; whatever is left goes
  // with the registry.
  platform::FreeAndNil(gTableMapperDescriptorRegistry);
}

}  // namespace quill
