// The exchange file of the task list ("*.QAX"): a whole list as tagged
// records. All integers little-endian.
//
//   offset 0   int32   n, the number of items
//   offset 4           n item records, one after the other
//
// Item record:
//   int32   c, the number of field records (the writer writes 15)
//           c field records
//
// Field record:
//   uint8   tag
//   uint16  s, the data size
//           s bytes of data
//
// The writer writes the 15 tags in this order:
//
//   tag  property        size       data
//    1   Complete           1       0 or 1
//    2   Completion         1       0..100
//    3   CompletionDate     8       TDateTime, IEEE 754 double
//    4   CreationDate       8       double
//    5   DueDate            8       double
//    6   ImageIndex         4       int32
//    7   Notes          2 x units   the notes' text (every line followed by
//                                   CR LF), UTF-16LE, no terminator
//    8   Priority           1       0..4
//    9   Resource       2 x units   UTF-16LE
//   10   Status             1       0..3
//   11   Subject        2 x units   UTF-16LE
//   12   Tag                4       int32
//   13   TotalTime          8       double
//   14   Project        2 x units   UTF-16LE
//   15   Category       2 x units   UTF-16LE
//
// An empty text is a field record of size 0. The size holds the byte count
// modulo 65536 and exactly that many bytes follow, so a text longer than
// 32767 units is stored cut to its first (2 x length mod 65536) bytes.
// DBKey is never written.
//
// Reading: an empty stream is an empty list. For the fixed-width tags (1-6,
// 8, 10, 12, 13) the reader reads the property's width and ignores the
// stored size; a text takes s bytes (s div 2 units; the odd last byte of an
// odd size is read and dropped); any other tag is skipped by its size.
// Properties without a field record keep their defaults (ImageIndex -1,
// everything else 0 or empty). Every count and size is checked against the
// bytes left before anything is read or made (an item record takes at least
// 4 bytes, a field record at least 3), and Completion above 100, Priority
// above 4, Status above 3, a negative count or a record that runs past the
// end raise EReadError. The list reads its items into a collection of its
// own first, so a refused file leaves the list empty, never half read.
#include <bit>
#include <limits>
#include <vector>

#include "app/tasklist/TodoList.h"
#include "platform/Streams.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

static_assert(std::numeric_limits<double>::is_iec559, "the exchange file stores IEEE 754 doubles");

enum TTag : uint8_t {
  tagComplete = 1,
  tagCompletion = 2,
  tagCompletionDate = 3,
  tagCreationDate = 4,
  tagDueDate = 5,
  tagImageIndex = 6,
  tagNotes = 7,
  tagPriority = 8,
  tagResource = 9,
  tagStatus = 10,
  tagSubject = 11,
  tagTag = 12,
  tagTotalTime = 13,
  tagProject = 14,
  tagCategory = 15,
};

constexpr int32_t kFieldRecordCount = 15;
constexpr int64_t kMinItemRecord = 4;
constexpr int64_t kMinFieldRecord = 3;

[[noreturn]] void RaiseReadError()
{
  throw pl::EReadError(pl::SReadError);
}

// Builds a record in memory, so that it reaches the stream in one write.
class TRecordWriter {
 public:
  void U8(uint8_t aValue) { fBytes.push_back(aValue); }
  void U16(uint16_t aValue)
  {
    U8(static_cast<uint8_t>(aValue));
    U8(static_cast<uint8_t>(aValue >> 8));
  }
  void I32(int32_t aValue)
  {
    uint32_t v = static_cast<uint32_t>(aValue);
    for (int i = 0; i < 4; ++i)
      U8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void F64(double aValue)
  {
    uint64_t v = std::bit_cast<uint64_t>(aValue);
    for (int i = 0; i < 8; ++i)
      U8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Field(uint8_t aTag, uint16_t aSize)
  {
    U8(aTag);
    U16(aSize);
  }
  void Text(uint8_t aTag, std::u16string_view aText)
  {
    // The size field holds the byte count modulo 65536, and exactly that
    // many bytes follow.
    uint16_t size = static_cast<uint16_t>(aText.size() * 2);
    Field(aTag, size);
    for (size_t i = 0; i < size / 2u; ++i)
      U16(aText[i]);
  }
  void WriteTo(pl::TStream& aStream) const
  {
    if (!fBytes.empty())
      aStream.WriteBuffer(fBytes.data(), static_cast<int32_t>(fBytes.size()));
  }

 private:
  std::vector<uint8_t> fBytes;
};

// Reads from a stream, never past the bytes that were left when it started.
class TRecordReader {
 public:
  explicit TRecordReader(pl::TStream& aStream) : fStream(aStream), fLeft(aStream.Size() - aStream.Position())
  {
    if (fLeft < 0)
      fLeft = 0;
  }

  int64_t Left() const { return fLeft; }
  void Read(void* aBuffer, int64_t aCount)
  {
    if (aCount > fLeft)
      RaiseReadError();
    fStream.ReadBuffer(aBuffer, static_cast<int32_t>(aCount));
    fLeft -= aCount;
  }
  void Skip(int64_t aCount)
  {
    if (aCount > fLeft)
      RaiseReadError();
    fStream.Seek(aCount, pl::TSeekOrigin::soCurrent);
    fLeft -= aCount;
  }
  uint8_t U8()
  {
    uint8_t b;
    Read(&b, 1);
    return b;
  }
  uint16_t U16()
  {
    uint8_t b[2];
    Read(b, 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
  }
  int32_t I32()
  {
    uint8_t b[4];
    Read(b, 4);
    return static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  }
  double F64()
  {
    uint8_t b[8];
    Read(b, 8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
      v = v << 8 | b[i];
    return std::bit_cast<double>(v);
  }
  // aSize bytes as UTF-16LE text; an odd last byte is read and dropped.
  std::u16string Text(uint16_t aSize)
  {
    if (aSize > fLeft)
      RaiseReadError();
    std::vector<uint8_t> bytes(aSize);
    Read(bytes.data(), aSize);
    std::u16string text(aSize / 2u, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return text;
  }
  // A count that at least aMinRecord bytes per record must fit in what is left.
  int32_t Count(int64_t aMinRecord)
  {
    int32_t count = I32();
    if (count < 0 || count > fLeft / aMinRecord)
      RaiseReadError();
    return count;
  }

 private:
  pl::TStream& fStream;
  int64_t fLeft;
};

void WriteItem(const TTodoItem& aItem, TRecordWriter& aWriter)
{
  aWriter.I32(kFieldRecordCount);
  aWriter.Field(tagComplete, 1);
  aWriter.U8(aItem.Complete() ? 1 : 0);
  aWriter.Field(tagCompletion, 1);
  aWriter.U8(aItem.Completion());
  aWriter.Field(tagCompletionDate, 8);
  aWriter.F64(aItem.CompletionDate());
  aWriter.Field(tagCreationDate, 8);
  aWriter.F64(aItem.CreationDate());
  aWriter.Field(tagDueDate, 8);
  aWriter.F64(aItem.DueDate());
  aWriter.Field(tagImageIndex, 4);
  aWriter.I32(aItem.ImageIndex());
  aWriter.Text(tagNotes, aItem.Notes().Text());
  aWriter.Field(tagPriority, 1);
  aWriter.U8(static_cast<uint8_t>(aItem.Priority()));
  aWriter.Text(tagResource, aItem.Resource());
  aWriter.Field(tagStatus, 1);
  aWriter.U8(static_cast<uint8_t>(aItem.Status()));
  aWriter.Text(tagSubject, aItem.Subject());
  aWriter.Field(tagTag, 4);
  aWriter.I32(aItem.Tag());
  aWriter.Field(tagTotalTime, 8);
  aWriter.F64(aItem.TotalTime());
  aWriter.Text(tagProject, aItem.Project());
  aWriter.Text(tagCategory, aItem.Category());
}

void ReadItem(TTodoItem& aItem, TRecordReader& aReader)
{
  int32_t fields = aReader.Count(kMinFieldRecord);
  for (int32_t i = 0; i < fields; ++i) {
    uint8_t tag = aReader.U8();
    uint16_t size = aReader.U16();
    switch (tag) {
      case tagComplete: aItem.SetComplete(aReader.U8() != 0); break;
      case tagCompletion: {
        uint8_t completion = aReader.U8();
        if (completion > 100)
          RaiseReadError();
        aItem.SetCompletion(completion);
        break;
      }
      case tagCompletionDate: aItem.SetCompletionDate(aReader.F64()); break;
      case tagCreationDate: aItem.SetCreationDate(aReader.F64()); break;
      case tagDueDate: aItem.SetDueDate(aReader.F64()); break;
      case tagImageIndex: aItem.SetImageIndex(aReader.I32()); break;
      case tagNotes: aItem.SetNotesText(aReader.Text(size)); break;
      case tagPriority: {
        uint8_t priority = aReader.U8();
        if (priority >= kPriorityCount)
          RaiseReadError();
        aItem.SetPriority(static_cast<TTodoPriority>(priority));
        break;
      }
      case tagResource: aItem.SetResource(aReader.Text(size)); break;
      case tagStatus: {
        uint8_t status = aReader.U8();
        if (status >= kStatusCount)
          RaiseReadError();
        aItem.SetStatus(static_cast<TTodoStatus>(status));
        break;
      }
      case tagSubject: aItem.SetSubject(aReader.Text(size)); break;
      case tagTag: aItem.SetTag(aReader.I32()); break;
      case tagTotalTime: aItem.SetTotalTime(aReader.F64()); break;
      case tagProject: aItem.SetProject(aReader.Text(size)); break;
      case tagCategory: aItem.SetCategory(aReader.Text(size)); break;
      default: aReader.Skip(size); break;
    }
  }
}

}  // namespace

void TTodoItem::SaveToStream(pl::TStream& aStream) const
{
  TRecordWriter writer;
  WriteItem(*this, writer);
  writer.WriteTo(aStream);
}

void TTodoItem::LoadFromStream(pl::TStream& aStream)
{
  TRecordReader reader(aStream);
  ReadItem(*this, reader);
}

void TCustomTodoList::SaveToStream(pl::TStream& aStream) const
{
  TRecordWriter writer;
  writer.I32(fItems.Count());
  for (const std::unique_ptr<TTodoItem>& item : fItems.fItems)
    WriteItem(*item, writer);
  writer.WriteTo(aStream);
}

void TCustomTodoList::LoadFromStream(pl::TStream& aStream)
{
  fItems.Clear();
  TRecordReader reader(aStream);
  if (reader.Left() == 0)
    return;
  // The items are read without a list, so that nobody hears of a half-read
  // one, and join the list when all of them were read.
  TTodoItemCollection loaded(nullptr);
  int32_t count = reader.Count(kMinItemRecord);
  for (int32_t i = 0; i < count; ++i)
    ReadItem(loaded.Add(), reader);
  fItems.fItems = std::move(loaded.fItems);
  for (const std::unique_ptr<TTodoItem>& item : fItems.fItems)
    item->fCollection = &fItems;
  fSortColumn = -1;
}

void TCustomTodoList::SaveToFile(std::u16string_view aFileName) const
{
  pl::TFileStream file(aFileName, pl::fmCreate);
  SaveToStream(file);
}

void TCustomTodoList::LoadFromFile(std::u16string_view aFileName)
{
  pl::TMemoryStream data;
  {
    pl::TFileStream file(aFileName, pl::fmOpenRead | pl::fmShareDenyWrite);
    int64_t size = file.Size();
    if (size > std::numeric_limits<int32_t>::max())
      throw pl::EReadError(pl::SReadError);
    data.CopyFrom(&file, 0);
  }
  data.SetPosition(0);
  LoadFromStream(data);
}

}  // namespace tasklore
