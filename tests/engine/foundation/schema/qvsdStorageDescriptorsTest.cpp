#include "engine/foundation/schema/qvsdStorageDescriptors.h"

#include <gtest/gtest.h>

#include "SchemaTestSupport.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"

namespace quill {
namespace {

using test::Catch;

TEST(StorageDescriptors, FileNumbersStayWithinTheFiles)
{
  auto dict = test::NewDictionary();
  TqvBaseBlobDescriptor* blob = dict->AddBlobDescriptor(nullptr);
  dict->GetFilesDescriptor()->AddFile(u"blb", 0, u"");
  auto e = Catch([&] { blob->SetFileNumber(3); });
  EXPECT_EQ(e.Code, qvErrInvalidDescNum);
  EXPECT_EQ(e.Message, "Invalid file number: 3");
  blob->SetFileNumber(1);
  dict->GetIndicesDescriptor()->Clear(false);

  e = Catch([&] { dict->GetFilesDescriptor()->Clear(true); });
  EXPECT_EQ(e.Code, qvErrInUse);
  EXPECT_EQ(e.Message, "Cannot remove file 1 because it is still referenced by a blob engine");
  EXPECT_EQ(dict->GetFilesDescriptor()->GetFileCount(), 2);

  TqvBaseAutoIncDescriptor* autoInc = dict->AddAutoIncDescriptor(nullptr);
  EXPECT_EQ(autoInc->GetHeaderSection(), "AutoInc");
  EXPECT_EQ(autoInc->GetEngineName(), u"ft4jGfqqqii");
  dict->RemoveBlobDescriptor();
  dict->RemoveRecordDescriptor();
  EXPECT_EQ(Catch([&] { dict->GetFilesDescriptor()->Clear(true); }).Message,
            "Cannot remove file 0 because it is still referenced by an autoinc engine");

  // Without files above, any number is taken.
  TqvItemPtr<TqvBaseBlobDescriptor> loose(TqvBaseBlobDescriptor::ClassInfo.Create(nullptr, "Blob"));
  EXPECT_NO_THROW(loose->SetFileNumber(7));
}

}  // namespace
}  // namespace quill
