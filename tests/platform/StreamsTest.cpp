/*
 * Checks that memory and file streams move bytes and their position as one: a read or write
 * advances the position, seeks return the new one, and a size change pulls it back to the new end.
 * The memory tests compare whole contents through Contents. The file tests use a temporary folder
 * from their fixture and close each stream by leaving its block before the path is opened again.
 * The failing cases pin the exception class and, for some, the message text.
 */
#include "platform/Streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace quill::platform {
namespace Streams_test {
namespace {

// Takes the whole buffer whatever the position is and does not move it. The explicit length keeps
// zero bytes, which a C string would end at.
std::string Contents(TMemoryStream& aStream)
{
  return std::string(reinterpret_cast<const char*>(aStream.Memory()), static_cast<size_t>(aStream.Size()));
}

TEST(StreamsTest, MemoryStreamReadsWritesAndSeeks)
{
  TMemoryStream s;
  EXPECT_EQ(s.Write("hello", 5), 5);
  EXPECT_EQ(s.Position(), 5);
  // Two bytes before the end of five is position 3, so the next write replaces "lo" and "hello"
  // becomes "help!".
  EXPECT_EQ(s.Seek(-2, TSeekOrigin::soEnd), 3);
  EXPECT_EQ(s.Write("p!", 2), 2);
  EXPECT_EQ(Contents(s), "help!");
  EXPECT_EQ(s.Seek(1, TSeekOrigin::soBeginning), 1);
  EXPECT_EQ(s.Seek(1, TSeekOrigin::soCurrent), 2);
  char buf[8] = {};
  // Position 2 of 5 leaves three bytes: a short read returns the count it got. The zeroed buffer
  // supplies the terminator for the string comparison.
  EXPECT_EQ(s.Read(buf, 8), 3);
  EXPECT_STREQ(buf, "lp!");
  EXPECT_EQ(s.Read(buf, 8), 0);

  // A write behind the end fills the gap with zeros.
  s.SetPosition(7);
  EXPECT_EQ(s.Write("x", 1), 1);
  EXPECT_EQ(Contents(s), std::string("help!\0\0x", 8));

  // A write across the end overwrites its first bytes and appends the rest;
  // room reserved changes neither the bytes nor the position.
  s.SetPosition(6);
  EXPECT_EQ(s.Write("YZ!", 3), 3);
  EXPECT_EQ(Contents(s), std::string("help!\0YZ!", 9));
  s.Reserve(1 << 16);
  EXPECT_EQ(s.Position(), 9);
  EXPECT_EQ(Contents(s), std::string("help!\0YZ!", 9));

  // The position was 9, behind the new end, and is drawn back to 2.
  s.SetSize(2);
  EXPECT_EQ(s.Position(), 2);
  EXPECT_EQ(Contents(s), "he");
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
}

TEST(StreamsTest, BufferTransfersInsistOnTheWholeCount)
{
  TMemoryStream s;
  s.WriteBuffer("abc", 3);
  s.SetPosition(1);
  char buf[4];
  try {
    // Two of the three bytes remain from position 1, so a request for four must raise instead of
    // returning 2 as Read would.
    s.ReadBuffer(buf, 4);
    FAIL() << "short read accepted";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), u"Fehler beim Lesen des Streams");
  }
  s.SetPosition(0);
  s.ReadBuffer(buf, 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  s.ReadBuffer(buf, 0);  // nothing to move is not a short read
}

TEST(StreamsTest, CopyFromCopiesACountOrTheWholeSource)
{
  TMemoryStream source;
  std::string data(100000, '\0');
  // The pattern repeats after 256 bytes, so a block shifted by fewer bytes shows up in the
  // comparison.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7);
  source.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));

  TMemoryStream whole;
  // The source stands at its end after the write; a count of 0 still copies everything, so the
  // copy has to start from the source's beginning.
  EXPECT_EQ(whole.CopyFrom(&source, 0), 100000);
  EXPECT_EQ(Contents(whole), data);

  TMemoryStream part;
  source.SetPosition(10);
  EXPECT_EQ(part.CopyFrom(&source, 70000), 70000);
  EXPECT_EQ(Contents(part), data.substr(10, 70000));
  EXPECT_EQ(source.Position(), 70010);

  source.SetPosition(99990);
  // Ten bytes are left from 99990, one fewer than asked for.
  EXPECT_THROW(part.CopyFrom(&source, 11), EReadError);
}

class FileStreamTest : public test::TempDirTest {
 protected:
  std::u16string PathOf(const char* aName) const { return Utf8ToUtf16((TempDir() / aName).string()); }
};

TEST_F(FileStreamTest, CreatesWritesAndReadsBack)
{
  std::u16string path = PathOf("data.bin");
  {
    TFileStream f(path, fmCreate);
    f.WriteBuffer("0123456789", 10);
    EXPECT_EQ(f.Size(), 10);
    // Cutting the file moves the position from 10 to 4, so "xy" lands directly behind "0123" with
    // no gap.
    f.SetSize(4);
    EXPECT_EQ(f.Size(), 4);
    EXPECT_EQ(f.Position(), 4);
    f.WriteBuffer("xy", 2);
    EXPECT_EQ(f.FileName(), path);
  }
  {
    TFileStream f(path, fmOpenRead | fmShareDenyWrite);
    EXPECT_EQ(f.Size(), 6);
    char buf[8] = {};
    EXPECT_EQ(f.Seek(-3, TSeekOrigin::soEnd), 3);
    EXPECT_EQ(f.Read(buf, 8), 3);
    EXPECT_STREQ(buf, "3xy");
    EXPECT_THROW(f.WriteBuffer("z", 1), EWriteError);
  }
  {
    // Opening for read and write keeps the content: bytes 1 and 2 of "0123xy" are replaced, the
    // rest stays.
    TFileStream f(path, fmOpenReadWrite);
    f.SetPosition(1);
    f.WriteBuffer("AB", 2);
  }
  std::ifstream in(TempDir() / "data.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0AB3xy");

  // fmCreate truncates an existing file.
  TFileStream f(path, fmCreate);
  EXPECT_EQ(f.Size(), 0);
}

TEST_F(FileStreamTest, OpenAndCreateFailuresNameThePath)
{
  std::u16string missing = PathOf("missing.bin");
  try {
    TFileStream f(missing, fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), Format(u"Datei \"%s\" kann nicht ge\u00F6ffnet werden. %s", {missing, SysErrorMessage(ENOENT)}));
  }
  std::u16string noFolder = PathOf("no/such/folder.bin");
  try {
    TFileStream f(noFolder, fmCreate);
    FAIL() << "created a file in a missing folder";
  } catch (const EFCreateError& e) {
    // Searches for the fixed part of the message, so the text around it is left open.
    EXPECT_NE(e.Message().find(u"\"" + noFolder + u"\" kann nicht erstellt werden"), std::u16string::npos);
    EXPECT_TRUE(e.Is<EFileStreamError>());
  }
}

}  // namespace
}  // namespace Streams_test
}  // namespace quill::platform
