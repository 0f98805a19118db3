/*
 * Checks the memory, fixed-buffer and string streams, and then the reader and writer that work on
 * top of streams. The memory stream keeps two sizes besides its data size: the address space it
 * has reserved and the part of it that is committed in pages. The tests watch both while the
 * stream grows, moves, shrinks and is cleared, and use mmap directly to block address space or to
 * prove that it was given back. The later tests fix how each stream treats positions outside its
 * data and the exact bytes of stored strings.
 */
#include "engine/foundation/qvllStreams.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"

#ifndef MAP_FIXED_NOREPLACE
// For system headers that do not define the flag. A kernel that does not know it treats the
// address as a mere hint, which is why the result of mmap is compared with the address asked for.
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace quill {
namespace qvllStreams_test {
namespace {

using platform::TSeekOrigin;

constexpr int32_t KB = 1024;

// Fills the string with bytes that depend on their position. The i / 251 term breaks the 256-byte
// period of i * 31: byte 0 is 0 but byte 256 is 1, so a block copied to the wrong place is
// noticed.
std::string Pattern(size_t aSize)
{
  std::string s(aSize, '\0');
  for (size_t i = 0; i < aSize; ++i)
    s[i] = static_cast<char>(i * 31 + i / 251);
  return s;
}

// Reads the stream's memory directly, so its position stays where it is.
std::string Contents(TqvCustomMemoryStream& aStream)
{
  return std::string(static_cast<const char*>(aStream.Memory()), static_cast<size_t>(aStream.Size()));
}

void WriteAll(platform::TStream& aStream, const std::string& aData)
{
  aStream.WriteBuffer(aData.data(), static_cast<int32_t>(aData.size()));
}

// Whether aSize bytes of address space at aAddress are free: it maps them
// (and lets them go again) only when nothing is there.
bool AddressSpaceFree(void* aAddress, size_t aSize)
{
  void* p = ::mmap(aAddress, aSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED)
    return false;
  ::munmap(p, aSize);
  // A different address means that the wanted one was occupied.
  return p == aAddress;
}

TEST(MemoryStreamTest, InitialReservationIsRoundedToWholeGranules)
{
  // Requests below 65536 fall back to 512 KB, and larger ones are rounded up to whole 64 KB units:
  // 1000000 bytes need 15.3 units, so 16 are taken, which is 1024 KB.
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 512 * KB}, {-5, 512 * KB}, {65535, 512 * KB}, {65536, 64 * KB}, {65537, 128 * KB}, {1000000, 1024 * KB},
  };
  for (auto [asked, reserve] : cases) {
    TqvMemoryStream s(asked);
    EXPECT_EQ(s.InitialReserve(), reserve) << asked;
    // Constructing the stream only records the size; address space is taken with the first byte.
    EXPECT_EQ(s.Reserved(), 0);
    EXPECT_EQ(s.Memory(), nullptr);
  }
}

TEST(MemoryStreamTest, FirstByteReservesTheInitialRegionAndCommitsOnePage)
{
  TqvMemoryStream s;
  EXPECT_EQ(s.Memory(), nullptr);
  EXPECT_EQ(s.Committed(), 0);
  EXPECT_EQ(s.Write("x", 1), 1);
  EXPECT_EQ(s.Reserved(), 512 * KB);
  EXPECT_EQ(s.Committed(), 4096);
  EXPECT_EQ(s.Size(), 1);

  std::string page = Pattern(4096);
  WriteAll(s, page);  // passes the first page
  // 1 + 4096 bytes reach one byte into the second page, so two pages are committed.
  EXPECT_EQ(s.Committed(), 8192);
  EXPECT_EQ(s.Reserved(), 512 * KB);
  EXPECT_EQ(Contents(s), "x" + page);
}

TEST(MemoryStreamTest, GrowingPastTheReservationDoublesItAndKeepsTheData)
{
  const std::string data = Pattern(600 * KB);
  TqvMemoryStream s;
  s.Write(data.data(), 1);
  void* first = s.Memory();
  // Starts at 1 because the first byte is already written. Small pieces make the stream grow step
  // by step across the 512 KB limit.
  for (size_t i = 1; i < data.size(); i += 1000)
    WriteAll(s, data.substr(i, 1000));
  EXPECT_EQ(s.Reserved(), 1024 * KB);
  EXPECT_EQ(s.Committed(), 600 * KB);
  EXPECT_EQ(Contents(s), data);
  // Fresh regions keep free address space behind them, so this growth
  // extended the region without moving the data.
  EXPECT_EQ(s.Memory(), first);

  // A small initial reservation doubles the same way.
  TqvMemoryStream small(65536);
  WriteAll(small, data.substr(0, 100000));
  // 100000 bytes exceed 64 KB, so the reservation doubles once, and 24.4 pages round up to 25,
  // which is 102400 bytes.
  EXPECT_EQ(small.Reserved(), 128 * KB);
  EXPECT_EQ(small.Committed(), 102400);
}

TEST(MemoryStreamTest, GrowthMovesWhenTheSpaceBehindIsTakenAndClearReleasesEverything)
{
  const std::string data = Pattern(700 * KB);
  TqvMemoryStream s;
  WriteAll(s, data.substr(0, 100));
  auto* first = static_cast<uint8_t*>(s.Memory());
  // Occupies the page directly behind the 512 KB region, so the region cannot be extended in place
  // and has to move.
  void* blocker = ::mmap(first + 512 * KB, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(blocker, first + 512 * KB);

  WriteAll(s, data.substr(100));
  EXPECT_NE(s.Memory(), first);
  EXPECT_EQ(s.Reserved(), 1024 * KB);
  EXPECT_EQ(s.Committed(), 700 * KB);
  EXPECT_EQ(Contents(s), data);
  EXPECT_TRUE(AddressSpaceFree(first, 512 * KB));  // the old region went
  ::munmap(blocker, 4096);

  // A region extended in place is released with all its parts.
  TqvMemoryStream grown;
  WriteAll(grown, data);
  void* base = grown.Memory();
  // The check that follows relies on this size: the whole 1024 KB must be free again, not just the
  // first half.
  ASSERT_EQ(grown.Reserved(), 1024 * KB);
  grown.Clear();
  EXPECT_EQ(grown.Memory(), nullptr);
  EXPECT_EQ(grown.Reserved(), 0);
  EXPECT_EQ(grown.Committed(), 0);
  EXPECT_EQ(grown.Size(), 0);
  EXPECT_EQ(grown.Position(), 0);
  EXPECT_TRUE(AddressSpaceFree(base, 1024 * KB));
}

TEST(MemoryStreamTest, ShrinkingKeepsCommittedMemory)
{
  const std::string data = Pattern(600 * KB);
  TqvMemoryStream s;
  WriteAll(s, data);
  s.SetSize(10);
  EXPECT_EQ(s.Size(), 10);
  EXPECT_EQ(s.Position(), 10);  // the position behind the new end moved to it
  EXPECT_EQ(s.Committed(), 600 * KB);
  s.SetSize(0);
  // Size 0 keeps the memory for later use; only Clear gives it back.
  EXPECT_NE(s.Memory(), nullptr);
  EXPECT_EQ(s.Reserved(), 1024 * KB);
  EXPECT_EQ(s.Committed(), 600 * KB);

  s.SetPosition(3);
  s.SetSize(700 * KB + 1);
  // 700 KB are exactly 175 pages, and the one extra byte commits another.
  EXPECT_EQ(s.Committed(), 700 * KB + 4096);
  EXPECT_EQ(s.Position(), 3);
  s.Clear();
  EXPECT_EQ(s.Memory(), nullptr);
  EXPECT_EQ(s.Reserved(), 0);
}

TEST(MemoryStreamTest, ReadsAndWritesAtOddPositions)
{
  TqvMemoryStream s;
  WriteAll(s, "abcdef");
  char buf[8] = {};
  // A negative position is stored and returned as it is; reads and writes there transfer nothing.
  EXPECT_EQ(s.Seek(-1, TSeekOrigin::soBeginning), -1);
  EXPECT_EQ(s.Read(buf, 4), 0);
  EXPECT_EQ(s.Write("z", 1), 0);
  // The data ends at 6, so 4 beyond the end is 10.
  EXPECT_EQ(s.Seek(4, TSeekOrigin::soEnd), 10);  // not clamped
  EXPECT_EQ(s.Read(buf, 4), 0);
  EXPECT_EQ(s.Seek(-4, TSeekOrigin::soCurrent), 6);
  EXPECT_EQ(s.Read(buf, -1), 0);
  s.SetPosition(4);
  EXPECT_EQ(s.Read(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");

  // A write behind the end makes the gap part of the data.
  s.SetPosition(8);
  EXPECT_EQ(s.Write("gh", 2), 2);
  EXPECT_EQ(s.Size(), 10);
  // Only the bytes behind the gap at 6 and 7 are compared.
  EXPECT_EQ(Contents(s).substr(8), "gh");

  // An end outside the 32-bit range is not written.
  s.SetPosition(INT32_MAX);
  EXPECT_EQ(s.Write("x", 1), 0);
  EXPECT_EQ(s.Size(), 10);
}

TEST(MemoryStreamTest, GrowthBeyondTheThirtyTwoBitRangeIsOutOfMemory)
{
  TqvMemoryStream huge(0x40000000);
  EXPECT_THROW(huge.Write("x", 1), platform::EOutOfMemory);
  EXPECT_EQ(huge.Reserved(), 0);

  TqvMemoryStream large(0x30000000);
  // Doubling 0x30000000 gives 0x60000000, which is still too small, and the next step, 0xC0000000,
  // no longer fits a signed 32-bit number. The failed call must leave the stream empty.
  EXPECT_THROW(large.SetSize(0x70000000), platform::EOutOfMemory);
  EXPECT_EQ(large.Reserved(), 0);
  EXPECT_EQ(large.Size(), 0);
}

TEST(MemoryStreamTest, AFailedReservationIsTheOperatingSystemError)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers need address space beyond any limit";
#else
  long pages = 0;
  // The first number in statm is the size of the process's address space in pages.
  std::ifstream("/proc/self/statm") >> pages;
  ASSERT_GT(pages, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  rlimit tight = saved;
  // Leaves 256 KB of room, less than the 512 KB the stream has to reserve. Only the soft limit is
  // lowered, so it can be raised again afterwards.
  tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + 256 * KB;
  TqvMemoryStream s;
  // The details are copied out of the exception and checked later, because the test framework may
  // itself need memory while the limit is in force.
  bool raised = false;
  TqvErrorCode code = 0;
  int32_t osError = 0;
  std::u16string message;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  try {
    s.Write("x", 1);
  } catch (const EqvBaseException& e) {
    raised = true;
    code = e.GetErrorCode();
    osError = e.GetOSError();
    message = e.GetErrorMessage();
  }
  ::setrlimit(RLIMIT_AS, &saved);
  ASSERT_TRUE(raised);
  EXPECT_EQ(code, 11047);
  EXPECT_EQ(osError, ENOMEM);
  EXPECT_NE(message.find(u"in TqvMemoryStream:"), std::u16string::npos) << platform::Utf16ToUtf8(message);
  EXPECT_EQ(s.Reserved(), 0);
  EXPECT_EQ(s.Memory(), nullptr);
  try {
    s.Write("x", 1);  // with room again the stream works
  } catch (...) {
    ADD_FAILURE() << "no recovery";
  }
  EXPECT_EQ(s.Size(), 1);
#endif
}

TEST(StaticMemoryStreamTest, WritesStopAtTheEndOfTheBuffer)
{
  char buffer[16];
  std::memset(buffer, '.', sizeof buffer);
  // The stream is told of 12 of the 16 bytes; the last four dots would show a write past its end.
  TqvStaticMemoryStream s(buffer, 12);
  EXPECT_EQ(s.Size(), 12);
  s.SetPosition(4);
  // From position 4 there is room for 8 of the 10 bytes, and the count returned says so.
  EXPECT_EQ(s.Write("0123456789", 10), 8);
  EXPECT_EQ(s.Position(), 12);
  EXPECT_EQ(std::string(buffer, 16), "....01234567....");
  EXPECT_EQ(s.Write("x", 1), 0);
  // Behind the end nothing is copied and the count is 0, not negative.
  s.SetPosition(20);
  EXPECT_EQ(s.Write("x", 1), 0);
  EXPECT_EQ(s.Position(), 20);
  s.SetPosition(-1);
  EXPECT_EQ(s.Write("x", 1), 0);
  EXPECT_EQ(std::string(buffer, 16), "....01234567....");

  s.SetPosition(10);
  char out[4] = {};
  EXPECT_EQ(s.Read(out, 4), 2);
  EXPECT_EQ(std::string(out, 2), "67");
}

TEST(AnsiStringStreamTest, WritesCutTheStringAndSeeksStayInside)
{
  TqvAnsiStringStream s("abcdef");
  s.SetPosition(1);
  EXPECT_EQ(s.Write("XY", 2), 2);
  // Unlike the memory stream, a write ends the string: "def" behind the written bytes is dropped.
  EXPECT_EQ(s.DataString(), "aXY");
  EXPECT_EQ(s.Position(), 3);

  TqvAnsiStringStream t("abcdef");
  // The offset is subtracted from the end, 6 - 2 = 4. An offset of -2 would lead to 8 and is held
  // at 6.
  EXPECT_EQ(t.Seek(2, TSeekOrigin::soEnd), 4);  // counts back from the end
  char buf[8] = {};
  EXPECT_EQ(t.Read(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(t.Seek(-2, TSeekOrigin::soEnd), 6);
  EXPECT_EQ(t.Seek(-1, TSeekOrigin::soBeginning), 0);
  EXPECT_EQ(t.Seek(10, TSeekOrigin::soBeginning), 6);
  EXPECT_EQ(t.Seek(-4, TSeekOrigin::soCurrent), 2);
  EXPECT_EQ(t.Size(), 6);

  t.SetPosition(5);
  t.SetSize(3);
  EXPECT_EQ(t.Position(), 3);
  EXPECT_EQ(t.DataString(), "abc");
  t.SetSize(5);
  // The added bytes are zeros, so the expected string needs its explicit length; without it the
  // literal would end after "abc".
  EXPECT_EQ(t.DataString(), std::string("abc\0\0", 5));
  EXPECT_EQ(t.Position(), 3);
}

TEST(ReaderWriterTest, EnvelopeOfADictionaryStream)
{
  TqvMemoryStream stream;
  {
    // The inner block ends the writer's life before the stream's bytes are compared.
    TqvWriter writer(&stream);
    EXPECT_EQ(writer.AsWriter(), &writer);
    writer.WriteIdent(u"QuillDB");
    writer.WriteInteger(3);
    writer.Write("QV!2", 4);
    qvWriteUnicodeString(&writer, u"");
    qvWriteUnicodeString(&writer, u"Ab\u00E4");
  }
  // The 31 bytes are 9 for the identifier, 2 for the integer, 4 raw ones, 5 for the empty string
  // and 11 for the last. That string's length, 3, counts characters of two bytes each. The literal
  // is split because "A" and "b" are hex digits and would otherwise be read as part of the escape
  // before them.
  EXPECT_EQ(Contents(stream), std::string("\x07\x07QuillDB\x02\x03QV!2\x12\x00\x00\x00\x00"
                                          "\x12\x03\x00\x00\x00" "A\x00" "b\x00\xE4\x00",
                                          31));

  // The stream stands at its end after writing, so it must be rewound before reading.
  stream.SetPosition(0);
  TqvReader reader(stream.AsStream());
  EXPECT_EQ(reader.AsReader(), &reader);
  EXPECT_EQ(reader.ReadIdent(), u"QuillDB");
  EXPECT_EQ(reader.ReadInteger(), 3);
  char signature[4];
  // These bytes carry no type or length, so the reader must ask for exactly as many as were
  // written.
  reader.Read(signature, 4);
  EXPECT_EQ(std::string(signature, 4), "QV!2");
  EXPECT_EQ(qvReadUnicodeString(&reader), u"");
  EXPECT_EQ(qvReadUnicodeString(&reader), u"Ab\u00E4");
}

TEST(ReaderWriterTest, UnicodeStringsAreReadFromAnyStringForm)
{
  // Three forms follow each other: a one-byte length with "hi", a four-byte length with UTF-8
  // text, and a four-byte length with "x". The UTF-8 length counts bytes, so 3 bytes give two
  // characters.
  TqvAnsiStringStream stream(std::string("\x06\x02hi\x14\x03\x00\x00\x00\xC3\xA4!\x0C\x01\x00\x00\x00x", 18));
  TqvReader reader(&stream);
  EXPECT_EQ(qvReadUnicodeString(&reader), u"hi");
  EXPECT_EQ(qvReadUnicodeString(&reader), u"\u00E4!");
  EXPECT_EQ(qvReadUnicodeString(&reader), u"x");
  // The 18 bytes are used up, so a further read fails instead of returning an empty string.
  EXPECT_THROW(qvReadUnicodeString(&reader), platform::EReadError);
}

}  // namespace
}  // namespace qvllStreams_test
}  // namespace quill
