/*
 * Keeps aliases in a map from name to path that is sorted and searched without regard to letter
 * case. The public operations take the padlock; Add and Modify share DoAdd, which relies on the
 * lock being held already. The settings methods sit on top of these operations: they build or
 * parse a text or a stream and go through GetList, Clear and Add, so they take no lock of their
 * own.
 */
#include "engine/server/qvsrAliasHandler.h"

#include <filesystem>

#include "engine/foundation/qvllBde.h"
#include "platform/Filer.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvAliasDescriptor, TqvObject)
QV_IMPLEMENT_CLASS(TqvAliasItem, TqvObject)
QV_IMPLEMENT_COMPONENT(TqvBaseAliasHandler, TqvComponent)
QV_IMPLEMENT_COMPONENT(TqvSimpleAliasHandler, TqvBaseAliasHandler)

namespace {

constexpr char16_t kAliases[] = u"Aliases";
constexpr int32_t kBlockVersion = 1;

// The folder with every missing parent folder.
bool ForceDirectories(std::u16string_view aPath)
{
  std::error_code error;
  const std::filesystem::path path(platform::Utf16ToUtf8(aPath));
  std::filesystem::create_directories(path, error);
  // create_directories answers false for a folder that exists already, so success is judged by the
  // error code and by the path being a folder afterwards.
  return !error && std::filesystem::is_directory(path, error);
}

}  // namespace

bool TqvSimpleAliasHandler::TNameLess::operator()(const std::u16string& a, const std::u16string& b) const
{
  // Two names are one key when neither sorts before the other: with "Data" in the map, "DATA"
  // finds the same item.
  return platform::CompareText(a, b) < 0;
}

TqvSimpleAliasHandler::~TqvSimpleAliasHandler()
{
  Clear();
}

TqvErrorCode TqvSimpleAliasHandler::Clear()
{
  TqvPadlockGuard guard(fPadlock);
  fAliases.clear();
  return qvErrNone;
}

// Expects the caller to hold fPadlock. The name is tested before the folder is made, so a refused
// name leaves no new folder behind.
TqvErrorCode TqvSimpleAliasHandler::DoAdd(std::u16string_view aAlias, std::u16string_view aPath, bool aCreatePath)
{
  if (fAliases.count(std::u16string(aAlias)) != 0)
    return qvErrNameNotUnique;
  if (aCreatePath && !ForceDirectories(aPath))
    return qvErrDirBusy;
  fAliases.emplace(std::u16string(aAlias), std::make_unique<TqvAliasItem>(aPath));
  return qvErrNone;
}

TqvErrorCode TqvSimpleAliasHandler::Add(std::u16string_view aAlias, std::u16string_view aPath, bool aCreatePath)
{
  TqvPadlockGuard guard(fPadlock);
  return DoAdd(aAlias, aPath, aCreatePath);
}

TqvErrorCode TqvSimpleAliasHandler::Delete(std::u16string_view aAlias)
{
  TqvPadlockGuard guard(fPadlock);
  return fAliases.erase(std::u16string(aAlias)) != 0 ? qvErrNone : qvErrUnknownDb;
}

TqvErrorCode TqvSimpleAliasHandler::Modify(std::u16string_view aAlias, std::u16string_view aNewAlias,
                                           std::u16string_view aNewPath, bool aCreatePath)
{
  TqvPadlockGuard guard(fPadlock);
  auto found = fAliases.find(std::u16string(aAlias));
  if (found == fAliases.end())
    return qvErrUnknownDb;
  // A copy, not a reference: on a rename the item that owns the current path is freed before the
  // new one is made.
  const std::u16string path = aNewPath.empty() ? found->second->GetPath() : std::u16string(aNewPath);
  // The spelling is compared exactly, so "data" to "Data" counts as a rename although both are the
  // same key. The uniqueness test lets it pass, and the entry is erased and added again, because a
  // map key cannot be changed in place.
  const bool rename = !aNewAlias.empty() && aNewAlias != aAlias;
  // Everything that may fail is checked before the alias changes: a failed
  // modify leaves it as it was.
  if (rename && !platform::SameText(aNewAlias, aAlias) && fAliases.count(std::u16string(aNewAlias)) != 0)
    return qvErrNameNotUnique;
  if (aCreatePath && !ForceDirectories(path))
    return qvErrDirBusy;
  if (rename) {
    fAliases.erase(found);
    return DoAdd(aNewAlias, path, false);
  }
  found->second->SetPath(path);
  return qvErrNone;
}

TqvErrorCode TqvSimpleAliasHandler::GetList(TqvAliasList& aList)
{
  TqvPadlockGuard guard(fPadlock);
  for (const auto& [alias, item] : fAliases)
    aList.push_back(std::make_unique<TqvAliasDescriptor>(alias, item->GetPath()));
  return qvErrNone;
}

TqvErrorCode TqvSimpleAliasHandler::GetPath(std::u16string_view aAlias, std::u16string& aPath)
{
  TqvPadlockGuard guard(fPadlock);
  auto found = fAliases.find(std::u16string(aAlias));
  if (found == fAliases.end())
    return qvErrUnknownDb;
  aPath = found->second->GetPath();
  return qvErrNone;
}

void TqvSimpleAliasHandler::DefineSettings(TqvSettingList& aList)
{
  TqvBaseAliasHandler::DefineSettings(aList);
  aList.push_back(std::make_unique<TqvBaseSetting>(kAliases, kAliases, platform::Variant(std::u16string()),
                                                   qvSettingKindList));
}

void TqvSimpleAliasHandler::ApplySettings(const TqvSettingValues& aSource)
{
  TqvBaseAliasHandler::ApplySettings(aSource);
  const std::u16string text = aSource.Read(kAliases, platform::Variant(std::u16string())).AsString();
  Clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u';', start);
    // The last entry may lack its semicolon. "Data=/srv/a;Work=/srv/b" gives a first line from 0
    // up to the semicolon at 11 and a second from 12 to the end of the text.
    if (end == std::u16string::npos)
      end = text.size();
    const std::u16string_view line = std::u16string_view(text).substr(start, end - start);
    start = end + 1;
    if (line.empty())
      continue;
    const size_t equals = line.find(u'=');
    // Only the first equals sign divides, so a path may contain more of them. Without one, substr
    // takes the whole line as the name and the path is empty.
    const std::u16string_view name = line.substr(0, equals);
    const std::u16string_view path = equals == std::u16string_view::npos ? std::u16string_view() : line.substr(equals + 1);
    if (!platform::DirectoryExists(path))
      aSource.AddWarning(u"WARNING: Database folder for \"" + std::u16string(name) + u"\" does not exist: \"" +
                         std::u16string(path) + u"\"\r\n");
    Add(name, path, false);
  }
}

void TqvSimpleAliasHandler::SaveSettings(TqvSettingValues& aTarget)
{
  TqvBaseAliasHandler::SaveSettings(aTarget);
  TqvAliasList list;
  GetList(list);
  std::u16string text;
  for (const auto& alias : list)
    text += alias->GetAlias() + u"=" + alias->GetPath() + u";";
  aTarget.Write(kAliases, platform::Variant(text));
}

void TqvSimpleAliasHandler::WriteSettings(platform::TWriter& aWriter)
{
  TqvBaseAliasHandler::WriteSettings(aWriter);
  aWriter.WriteInteger(kBlockVersion);
  TqvAliasList list;
  GetList(list);
  aWriter.WriteListBegin();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    aWriter.WriteString((*it)->GetAlias());
    aWriter.WriteString((*it)->GetPath());
  }
  aWriter.WriteListEnd();
}

void TqvSimpleAliasHandler::ReadSettings(platform::TReader& aReader)
{
  TqvBaseAliasHandler::ReadSettings(aReader);
  // Cleared before the version is compared, so a stream of another version leaves the handler
  // without aliases.
  Clear();
  if (aReader.ReadInteger() != kBlockVersion)
    throw EqvComponentException(qvErrIncompatibleStream);
  aReader.ReadListBegin();
  while (!aReader.EndOfList()) {
    const std::u16string alias = aReader.ReadString();
    const std::u16string path = aReader.ReadString();
    Add(alias, path, false);
  }
  aReader.ReadListEnd();
}

}  // namespace quill
