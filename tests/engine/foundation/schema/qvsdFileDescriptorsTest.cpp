/*
 * Checks the list of files in a dictionary: which extensions it accepts, how block size indices
 * map to sizes, what validation reports and how the list goes through a stream. Some tests use
 * descriptors without a parent, others take the list of a new dictionary, which already holds file
 * 0. The stream test writes a body, reads it into a second dictionary, and then changes single
 * bytes to see how the reader deals with them.
 */
#include "engine/foundation/schema/qvsdFileDescriptors.h"

#include <gtest/gtest.h>

#include "SchemaTestSupport.h"

namespace quill {
namespace qvsdFileDescriptors_test {
namespace {

using test::Catch;
using test::ReadBody;
using test::WriteBody;

TEST(FilesDescriptor, ExtensionsOfAddedFiles)
{
  TqvFilesDescriptor files(nullptr);
  // The first file must have the empty extension, so "idx" is refused while the list is still
  // empty.
  auto e = Catch([&] { files.AddFile(u"idx", 0, u""); });
  EXPECT_EQ(e.Code, qvErrInvalidFileExtn);
  EXPECT_EQ(e.Message, "Invalid file extension: \"idx\"");
  EXPECT_EQ(e.ClassName, "EqvFilesDescriptorException");
  files.AddFile(u"", 0, u"Main");
  // The same empty extension is refused once file 0 exists.
  EXPECT_EQ(Catch([&] { files.AddFile(u"", 0, u""); }).Message, "Invalid file extension: \"\"");
  files.AddFile(u"idx", 2, u"Indices");
  e = Catch([&] { files.AddFile(u"IDX", 0, u""); });
  EXPECT_EQ(e.Code, qvErrNameNotUnique);
  EXPECT_EQ(e.Message, "Duplicated file extension: \"IDX\"");
  // The refused additions left nothing behind: just the main file and "idx" remain.
  EXPECT_EQ(files.GetFileCount(), 2);
  EXPECT_EQ(files.IndexOfExtension(u"IdX"), 1);
  EXPECT_EQ(files.GetFile(1)->GetNumber(), 1);
  // The file was added with block size index 2; index 1 stands for 8192.
  EXPECT_EQ(files.GetFile(1)->GetBlockSize(), 16384);
  EXPECT_NO_THROW(files.CheckValid());
}

TEST(FilesDescriptor, BlockSizes)
{
  TqvFileDescriptor file(nullptr, u"");
  file.SetBlockSize(8192);
  EXPECT_EQ(file.GetBlockSizeIndex(), 1);
  auto e = Catch([&] { file.SetBlockSize(10000); });
  EXPECT_EQ(e.Code, qvErrInvalidDesc);
  EXPECT_EQ(e.Message, "10000 is not a valid BlockSize");
  EXPECT_EQ(e.ClassName, "EqvFileDescriptorException");
  // Only the five indices select a size.
  EXPECT_EQ(Catch([&] { file.SetBlockSizeIndex(5); }).Code, qvErrInvalidDesc);
  // The refused size and the refused index both leave the earlier setting in place.
  EXPECT_EQ(file.GetBlockSize(), 8192);
  // The dictionary's mapping needs a dictionary above.
  EXPECT_EQ(Catch([&] { file.GetDictionaryBlockSize(); }).Code, qvErrObjNotFound);
  auto dict = test::NewDictionary();
  EXPECT_EQ(dict->GetFilesDescriptor()->GetFile(0)->GetDictionaryBlockSize(), 4096);
}

TEST(FilesDescriptor, CheckValidMessages)
{
  auto e = Catch([&] { TqvFilesDescriptor(nullptr).CheckValid(); });
  EXPECT_EQ(e.Code, qvErrInvalidRecStruct);
  EXPECT_EQ(e.Message, "FilesDescriptor requires a minimum of one file");

  // Not given a number, the descriptor is checked as file 0, which must have no extension at all.
  TqvFileDescriptor first(nullptr, u"dat");
  EXPECT_EQ(Catch([&] { first.CheckValid(); }).Message, "Invalid file extension.");
  TqvFileDescriptor later(nullptr, u"a b ");
  // With number 1 the extension is allowed, and the trailing space becomes the error reported.
  later.SetNumber(1);
  EXPECT_EQ(Catch([&] { later.CheckValid(); }).Message,
            "Invalid file extension. Leading/trailing spaces are not allowed.");
}

TEST(FilesDescriptor, StreamBodies)
{
  auto dict = test::NewDictionary();
  TqvFilesDescriptor* files = dict->GetFilesDescriptor();
  TqvFileDescriptor* blobs = files->AddFile(u"blb", 3, u"Blobs");
  blobs->SetInitialSize(16);
  blobs->SetGrowSize(8);
  EXPECT_EQ(Catch([&] { WriteBody(*files, 19999); }).Code, qvErrIncompatibleVersion);
  std::string body = WriteBody(*files);

  auto other = test::NewDictionary();
  ReadBody(*other->GetFilesDescriptor(), body);
  // The second dictionary already had a file 0, so equality shows that reading replaces the list
  // and does not append to it.
  EXPECT_TRUE(other->GetFilesDescriptor()->IsEqual(files));
  EXPECT_EQ(other->GetFilesDescriptor()->GetFile(1)->GetGrowSize(), 8);
  EXPECT_EQ(WriteBody(*other->GetFilesDescriptor()), body);

  // File 0 never takes an extension from the stream: its class name is
  // followed by the empty extension (an empty wide string).
  const size_t at = body.find("TqvFileDescriptor") + 17;
  ASSERT_EQ(body.substr(at, 5), std::string("\x12\0\0\0\0", 5));
  // A marker, a length of 3 and "xyz" take the same five bytes as the empty wide string, so the
  // rest of the body stays in place.
  body.replace(at, 5, std::string("\x06\x03xyz", 5));
  ReadBody(*other->GetFilesDescriptor(), body);
  EXPECT_EQ(other->GetFilesDescriptor()->GetFile(0)->GetExtension(), u"");

  // A stored block size outside the five is refused.
  TqvFileDescriptor probe(nullptr, u"x");
  std::string bad = WriteBody(probe);
  const size_t blockSize = bad.find(std::string("\x03\x00\x10", 3));  // Int16 4096
  ASSERT_NE(blockSize, std::string::npos);
  // Changes the high byte of the little-endian value: 0x1000 becomes 0x1100, which is 4352.
  bad[blockSize + 2] = '\x11';
  auto e = Catch([&] { ReadBody(probe, bad); });
  EXPECT_EQ(e.Code, qvErrInvalidDesc);
  EXPECT_EQ(e.Message, "4352 is not a valid BlockSize");
}

}  // namespace
}  // namespace qvsdFileDescriptors_test
}  // namespace quill
