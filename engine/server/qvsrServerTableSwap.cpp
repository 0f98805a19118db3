#include "engine/server/qvsrServerTableSwap.h"

#include "engine/foundation/qvllBde.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

constexpr uint32_t kIntentVersion = 1;
constexpr uint32_t kMaxFiles = 64;
constexpr uint16_t kMaxNameLength = 1024;
// Larger files are no intent files of ours.
constexpr int64_t kMaxIntentSize = 4 + 4 + 4 + int64_t(kMaxFiles) * (3 * (2 + 2 * kMaxNameLength) + 1) + 4;

uint32_t Fnv1a(const uint8_t* aData, size_t aCount)
{
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < aCount; ++i) {
    hash ^= aData[i];
    hash *= 16777619u;
  }
  return hash;
}

void PutUInt32(std::vector<uint8_t>& aBytes, uint32_t aValue)
{
  for (int i = 0; i < 4; ++i)
    aBytes.push_back(uint8_t(aValue >> (8 * i)));
}

void PutName(std::vector<uint8_t>& aBytes, const std::u16string& aName)
{
  const uint16_t length = uint16_t(aName.size());
  aBytes.push_back(uint8_t(length));
  aBytes.push_back(uint8_t(length >> 8));
  for (char16_t unit : aName) {
    aBytes.push_back(uint8_t(unit));
    aBytes.push_back(uint8_t(unit >> 8));
  }
}

// Reads the intent file's bytes, each count checked against what is left.
class TReader {
 public:
  explicit TReader(const std::vector<uint8_t>& aBytes) : fBytes(aBytes) {}
  bool UInt32(uint32_t& aValue)
  {
    if (fBytes.size() - fPos < 4)
      return false;
    aValue = 0;
    for (int i = 0; i < 4; ++i)
      aValue |= uint32_t(fBytes[fPos + size_t(i)]) << (8 * i);
    fPos += 4;
    return true;
  }
  bool Byte(uint8_t& aValue)
  {
    if (fBytes.size() - fPos < 1)
      return false;
    aValue = fBytes[fPos++];
    return true;
  }
  bool Name(std::u16string& aName)
  {
    if (fBytes.size() - fPos < 2)
      return false;
    const uint16_t length = uint16_t(fBytes[fPos] | fBytes[fPos + 1] << 8);
    fPos += 2;
    if (length == 0 || length > kMaxNameLength || fBytes.size() - fPos < size_t(length) * 2)
      return false;
    aName.resize(length);
    for (uint16_t i = 0; i < length; ++i, fPos += 2)
      aName[i] = char16_t(fBytes[fPos] | fBytes[fPos + 1] << 8);
    // A name with a path part is none of ours.
    return aName.find(platform::PathDelim) == std::u16string::npos && aName != u"." && aName != u"..";
  }
  size_t Position() const noexcept { return fPos; }

 private:
  const std::vector<uint8_t>& fBytes;
  size_t fPos = 0;
};

bool Exists(const std::u16string& aFolder, const std::u16string& aName)
{
  return platform::FileExists(aFolder + aName);
}

// The steps of a swap and of its resolution: each change of the folder is
// followed by a sync of the folder.
class TSteps {
 public:
  explicit TSteps(const std::u16string& aFolder) : fFolder(aFolder) {}
  bool Rename(const std::u16string& aFrom, const std::u16string& aTo)
  {
    if (!platform::RenameFile(fFolder + aFrom, fFolder + aTo))
      return Fail(qvErrFileRename);
    return Sync();
  }
  bool Delete(const std::u16string& aName)
  {
    if (!platform::DeleteFile(fFolder + aName))
      return Fail(qvErrFileDelete);
    return Sync();
  }
  bool DeleteIfExists(const std::u16string& aName) { return !Exists(fFolder, aName) || Delete(aName); }
  bool Sync()
  {
    if (!platform::SyncFolder(fFolder))
      return Fail(qvErrWriteErr);
    return true;
  }
  bool Fail(TqvErrorCode aCode)
  {
    if (fCode == 0)
      fCode = aCode;
    return false;
  }
  TqvErrorCode Code() const noexcept { return fCode; }

 private:
  const std::u16string& fFolder;
  TqvErrorCode fCode = 0;
};

std::u16string IntentName(const TqvTableSwap& aSwap)
{
  return aSwap.SourceName + qvTableSwapExtension;
}

// Resolves a swap whose intent file aIntent exists (see the header). True
// when every step ran and the intent file is gone; aForward tells whether
// the target is in the source's place.
bool Resolve(const TqvTableSwap& aSwap, const std::u16string& aIntent, bool& aForward, TSteps& aSteps)
{
  const std::u16string& folder = aSwap.Folder;
  const size_t n = aSwap.Source.size();
  if (n == 0)
    return false;
  if (Exists(folder, aSwap.Source[0])) {
    // The source name's main file is the target's only once the target's
    // main file has left its own name (the last rename of the swap); while
    // that is still there, the swap never began or was already undone, and
    // the source is the old table.
    aForward = !Exists(folder, aSwap.Target[0]);
    for (size_t i = n; i-- > 0;)
      if (!aSteps.DeleteIfExists(aSwap.Backup[i]))
        return false;
  } else if (Exists(folder, aSwap.Backup[0])) {
    aForward = false;
    for (size_t i = 1; i < n; ++i)
      if (!(aSwap.Flags[i] & qvSwapHasSource) && !aSteps.DeleteIfExists(aSwap.Source[i]))
        return false;
    for (size_t i = n; i-- > 1;)
      if ((aSwap.Flags[i] & qvSwapHasSource) && Exists(folder, aSwap.Backup[i]) &&
          !aSteps.Rename(aSwap.Backup[i], aSwap.Source[i]))
        return false;
    if (!aSteps.Rename(aSwap.Backup[0], aSwap.Source[0]))
      return false;
  } else {
    // Neither copy's main file is there: somebody else changed the folder.
    // Nothing is deleted; the intent file stays.
    aForward = false;
    return aSteps.Fail(qvErrFileCorrupt);
  }
  for (size_t i = 0; i < n; ++i)
    if (!aSteps.DeleteIfExists(aSwap.Target[i]))
      return false;
  return aSteps.DeleteIfExists(aIntent);
}

bool ReadWholeFile(const std::u16string& aName, std::vector<uint8_t>& aBytes)
{
  const int handle = platform::FileOpen(aName, platform::TFileAccess::faRead, platform::TFileShare::fsRead, false);
  if (handle < 0)
    return false;
  const int64_t size = platform::FileGetSize(handle);
  bool ok = size >= 0 && size <= kMaxIntentSize;
  if (ok) {
    aBytes.resize(size_t(size));
    ok = size == 0 || platform::FileReadAt(handle, aBytes.data(), size, 0) == size;
  }
  platform::FileClose(handle);
  return ok;
}

bool EndsWithIgnoringCase(std::u16string_view aText, std::u16string_view aEnd)
{
  return aText.size() > aEnd.size() && platform::SameText(aText.substr(aText.size() - aEnd.size()), aEnd);
}

}  // namespace

std::vector<uint8_t> qvEncodeTableSwap(const TqvTableSwap& aSwap)
{
  std::vector<uint8_t> bytes{'Q', 'V', 'S', 'W'};
  PutUInt32(bytes, kIntentVersion);
  PutUInt32(bytes, uint32_t(aSwap.Source.size()));
  for (size_t i = 0; i < aSwap.Source.size(); ++i) {
    PutName(bytes, aSwap.Source[i]);
    PutName(bytes, aSwap.Backup[i]);
    PutName(bytes, aSwap.Target[i]);
    bytes.push_back(aSwap.Flags[i]);
  }
  PutUInt32(bytes, Fnv1a(bytes.data(), bytes.size()));
  return bytes;
}

bool qvDecodeTableSwap(const std::vector<uint8_t>& aBytes, TqvTableSwap& aSwap)
{
  if (aBytes.size() < 16 || aBytes[0] != 'Q' || aBytes[1] != 'V' || aBytes[2] != 'S' || aBytes[3] != 'W')
    return false;
  const size_t body = aBytes.size() - 4;
  uint32_t hash = 0;
  for (int i = 0; i < 4; ++i)
    hash |= uint32_t(aBytes[body + size_t(i)]) << (8 * i);
  if (hash != Fnv1a(aBytes.data(), body))
    return false;
  std::vector<uint8_t> bodyBytes(aBytes.begin(), aBytes.begin() + std::ptrdiff_t(body));
  TReader reader(bodyBytes);
  uint32_t signature = 0, version = 0, count = 0;
  if (!reader.UInt32(signature) || !reader.UInt32(version) || version != kIntentVersion || !reader.UInt32(count) ||
      count == 0 || count > kMaxFiles)
    return false;
  TqvTableSwap swap;
  for (uint32_t i = 0; i < count; ++i) {
    std::u16string source, backup, target;
    uint8_t flags = 0;
    if (!reader.Name(source) || !reader.Name(backup) || !reader.Name(target) || !reader.Byte(flags))
      return false;
    const uint8_t both = qvSwapHasSource | qvSwapHasTarget;
    if ((flags & ~both) != 0 || flags == 0 || (i == 0 && flags != both))
      return false;
    swap.Flags.push_back(flags);
    swap.Source.push_back(std::move(source));
    swap.Backup.push_back(std::move(backup));
    swap.Target.push_back(std::move(target));
  }
  if (reader.Position() != body)
    return false;
  swap.Folder = aSwap.Folder;
  swap.SourceName = aSwap.SourceName;
  aSwap = std::move(swap);
  return true;
}

TqvErrorCode qvSwapTableFiles(const TqvTableSwap& aSwap, bool& aSwapped)
{
  aSwapped = false;
  const std::u16string& folder = aSwap.Folder;
  const std::u16string intent = IntentName(aSwap);
  const size_t n = aSwap.Source.size();
  TSteps steps(folder);
  // Without a synced intent file no file is renamed: the source stays as it
  // is, and the intent file and the target's files go, as a resolution
  // would have them.
  const auto abandon = [&](bool aCreated) {
    for (size_t i = 0; i < n; ++i)
      if (aSwap.Flags[i] & qvSwapHasTarget)
        platform::DeleteFile(folder + aSwap.Target[i]);
    if (aCreated)
      platform::DeleteFile(folder + intent);
    platform::SyncFolder(folder);
    return qvErrWriteErr;
  };
  {
    const std::vector<uint8_t> bytes = qvEncodeTableSwap(aSwap);
    const int handle =
        platform::FileOpen(folder + intent, platform::TFileAccess::faWrite, platform::TFileShare::fsNone, true);
    if (handle < 0)
      return abandon(false);
    bool written = platform::FileWriteAt(handle, bytes.data(), int64_t(bytes.size()), 0) == int64_t(bytes.size()) &&
                   platform::FileSync(handle);
    written = platform::FileClose(handle) && written;
    if (!written || !platform::SyncFolder(folder))
      return abandon(true);
  }
  bool ok = true;
  for (size_t i = 0; ok && i < n; ++i)
    if (aSwap.Flags[i] & qvSwapHasSource)
      ok = steps.Rename(aSwap.Source[i], aSwap.Backup[i]);
  for (size_t i = n; ok && i-- > 1;)
    if (aSwap.Flags[i] & qvSwapHasTarget)
      ok = steps.Rename(aSwap.Target[i], aSwap.Source[i]);
  ok = ok && steps.Rename(aSwap.Target[0], aSwap.Source[0]);
  aSwapped = ok;
  for (size_t i = n; ok && i-- > 0;)
    if (aSwap.Flags[i] & qvSwapHasSource)
      ok = steps.Delete(aSwap.Backup[i]);
  ok = ok && steps.Delete(intent);
  if (ok)
    return qvErrNone;
  // A step failed: resolve at once. Should that fail too, the intent file
  // stays and the next open of the folder (or the next task on the table)
  // resolves it.
  bool forward = aSwapped;
  TSteps again(folder);
  const bool resolved = Resolve(aSwap, intent, forward, again);
  aSwapped = forward;
  // Once the target is in place only the cleaning up can have failed: when
  // the second try removed every leftover the swap is complete; otherwise
  // the failure is reported, with the new table in place and the backup
  // and the intent file kept for the resolution that removes them.
  if (aSwapped && resolved)
    return qvErrNone;
  return steps.Code();
}

TqvErrorCode qvResolveTableSwap(std::u16string_view aFolder, std::u16string_view aSourceName)
{
  TqvTableSwap swap;
  swap.Folder = platform::IncludeTrailingPathDelimiter(aFolder);
  swap.SourceName = std::u16string(aSourceName);
  const std::u16string intent = IntentName(swap);
  if (!Exists(swap.Folder, intent))
    return qvErrNone;
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(swap.Folder + intent, bytes))
    return qvErrReadErr;
  if (!qvDecodeTableSwap(bytes, swap)) {
    // Never synced whole, so nothing was renamed after it.
    if (!platform::DeleteFile(swap.Folder + intent))
      return qvErrFileDelete;
    return platform::SyncFolder(swap.Folder) ? qvErrNone : qvErrWriteErr;
  }
  bool forward = false;
  TSteps steps(swap.Folder);
  if (Resolve(swap, intent, forward, steps))
    return qvErrNone;
  return steps.Code();
}

int32_t qvResolveTableSwaps(std::u16string_view aFolder)
{
  const std::u16string folder = platform::IncludeTrailingPathDelimiter(aFolder);
  std::vector<std::u16string> names;
  if (!platform::ListFiles(folder, names))
    return 0;
  const std::u16string_view extension = qvTableSwapExtension;
  int32_t resolved = 0;
  for (const std::u16string& name : names) {
    if (!EndsWithIgnoringCase(name, extension))
      continue;
    TqvTableSwap swap;
    swap.Folder = folder;
    swap.SourceName = name.substr(0, name.size() - extension.size());
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(folder + name, bytes))
      continue;
    if (!qvDecodeTableSwap(bytes, swap)) {
      // Never synced whole, so nothing was renamed after it.
      if (platform::DeleteFile(folder + name))
        platform::SyncFolder(folder);
      ++resolved;
      continue;
    }
    bool forward = false;
    TSteps steps(folder);
    if (Resolve(swap, name, forward, steps))
      ++resolved;
  }
  return resolved;
}

}  // namespace quill
