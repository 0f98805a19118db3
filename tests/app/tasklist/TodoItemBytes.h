// Exchange-file bytes written by hand from the format's tables, for golden
// tests and the fuzz seeds: little-endian integers, IEEE doubles, UTF-16LE
// texts. It shares no code with the writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tasklore::test {

struct TBytes {
  std::vector<uint8_t> Data;

  TBytes& U8(uint8_t aValue)
  {
    Data.push_back(aValue);
    return *this;
  }
  TBytes& U16(uint16_t aValue) { return U8(aValue & 0xFF).U8(aValue >> 8); }
  TBytes& I32(int32_t aValue)
  {
    uint32_t v;
    std::memcpy(&v, &aValue, 4);
    return U16(v & 0xFFFF).U16(v >> 16);
  }
  TBytes& F64(double aValue)
  {
    uint64_t v;
    std::memcpy(&v, &aValue, 8);
    return I32(static_cast<int32_t>(v & 0xFFFFFFFF)).I32(static_cast<int32_t>(v >> 32));
  }
  // A field record's head.
  TBytes& Field(uint8_t aTag, uint16_t aSize) { return U8(aTag).U16(aSize); }
  // A text field of a short text: size 2 x units, the units.
  TBytes& Text(uint8_t aTag, const std::u16string& aText)
  {
    Field(aTag, static_cast<uint16_t>(2 * aText.size()));
    for (char16_t c : aText)
      U16(c);
    return *this;
  }
  TBytes& Append(const TBytes& aOther)
  {
    Data.insert(Data.end(), aOther.Data.begin(), aOther.Data.end());
    return *this;
  }
};

// The values of one item record as the writer lays it out (15 fields in tag
// order).
struct TItemValues {
  bool Complete = false;
  uint8_t Completion = 0;
  double CompletionDate = 0, CreationDate = 0, DueDate = 0;
  int32_t ImageIndex = -1;
  std::u16string Notes;
  uint8_t Priority = 0;
  std::u16string Resource;
  uint8_t Status = 0;
  std::u16string Subject;
  int32_t Tag = 0;
  double TotalTime = 0;
  std::u16string Project, Category;
};

inline TBytes ItemRecord(const TItemValues& v)
{
  TBytes b;
  b.I32(15);
  b.Field(1, 1).U8(v.Complete ? 1 : 0);
  b.Field(2, 1).U8(v.Completion);
  b.Field(3, 8).F64(v.CompletionDate);
  b.Field(4, 8).F64(v.CreationDate);
  b.Field(5, 8).F64(v.DueDate);
  b.Field(6, 4).I32(v.ImageIndex);
  b.Text(7, v.Notes);
  b.Field(8, 1).U8(v.Priority);
  b.Text(9, v.Resource);
  b.Field(10, 1).U8(v.Status);
  b.Text(11, v.Subject);
  b.Field(12, 4).I32(v.Tag);
  b.Field(13, 8).F64(v.TotalTime);
  b.Text(14, v.Project);
  b.Text(15, v.Category);
  return b;
}

}  // namespace tasklore::test
