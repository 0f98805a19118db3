// Arbitrary bytes through the statement-tree reader. Every outcome is a
// tree or one of the reader's refusals: 15498 "Incompatible stream", an
// unknown class ("Type %s is not registered ..."), a '?' parameter (which
// cannot be streamed), or an invalid cast of a child. Anything else (a
// crash, another exception) is a finding. A tree that was read is written
// again (unless it holds passwords, which are never written) and must read
// back equal (or, for the classes that are never compared, write the same
// bytes again).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "tests/engine/sql/fakes/SqlFakeNodes.h"

using namespace quill;

namespace {

std::vector<uint8_t> Written(const TqvSqlNode& aNode)
{
  platform::TMemoryStream stream;
  TqvSqlPSMWriter writer(stream);
  writer.WriteNode(aNode);
  std::vector<uint8_t> bytes(static_cast<size_t>(stream.Size()));
  stream.SetPosition(0);
  if (!bytes.empty())
    stream.ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  static sqltest::TFakeNodeRegistration registration;
  platform::TMemoryStream stream;
  if (aSize)
    stream.WriteBuffer(aData, static_cast<int32_t>(aSize));
  stream.SetPosition(0);
  TqvSqlNodePtr tree;
  try {
    TqvSqlPSMReader reader(stream);
    tree = reader.ReadNode(nullptr);
  } catch (const EqvSqlPSMException& e) {
    if (e.GetErrorCode() != qvErrIncompatibleStream)
      std::abort();
    return 0;
  } catch (const EqvInternalSQLException& e) {
    // An unknown class, or a '?' parameter, which no stored tree holds.
    if (e.Message().find(u"is not registered with the PSM streaming system") == std::u16string::npos &&
        e.Message() != u":-style parameter references cannot be streamed")
      std::abort();
    return 0;
  } catch (const platform::EInvalidCast&) {
    return 0;
  }
  if (!tree)
    return 0;
  std::vector<uint8_t> written;
  try {
    written = Written(*tree);
  } catch (const EqvInternalSQLException& e) {
    // A tree stored before passwords were kept out of stored trees still
    // reads, but is never written again with its passwords.
    if (e.Message() != u"SET PASSWORDS with passwords cannot be stored in a routine" &&
        e.Message() != u"ENCRYPT WITH cannot be stored in a routine" &&
        e.Message() != u"EXECUTE IMMEDIATE with passwords cannot be stored in a routine" &&
        e.Message() != u"A text with passwords cannot be stored in a routine")
      std::abort();
    return 0;
  }
  platform::TMemoryStream again;
  again.WriteBuffer(written.data(), static_cast<int32_t>(written.size()));
  again.SetPosition(0);
  TqvSqlPSMReader reader(again);
  TqvSqlNodePtr copy = reader.ReadNode(nullptr);
  if (!copy)
    std::abort();
  bool equal = false;
  try {
    equal = tree->IsEqual(*copy);
  } catch (const EqvInternalSQLException& e) {
    // Procedures and triggers are never compared: their stored forms must
    // agree instead.
    if (e.Message() != u"Error in statement: Method not implemented:")
      std::abort();
    equal = Written(*copy) == written;
  }
  if (!equal)
    std::abort();
  return 0;
}
