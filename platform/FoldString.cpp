/*
 * Normalizes a text with one of ICU's four normalizers, chosen by the flags. The flags and buffer
 * arguments are checked first, then ICU's status is translated into a length or into 0 with errno
 * set.
 */
#include "platform/FoldString.h"

#include <unicode/unorm2.h>

#include <cerrno>

namespace quill::platform {

namespace {

int32_t FoldFail(int aError) noexcept
{
  errno = aError;
  return 0;
}

// Each of these flags alone selects the same compatibility normalizer; they are not applied
// separately.
constexpr uint32_t kCompatFlags = MAP_FOLDCZONE | MAP_FOLDDIGITS | MAP_EXPAND_LIGATURES;
constexpr uint32_t kAllFlags = kCompatFlags | MAP_PRECOMPOSED | MAP_COMPOSITE;

}  // namespace

int32_t FoldStringW(uint32_t aMapFlags, std::u16string_view aSource, char16_t* aDest, int32_t aDestSize) noexcept
{
  if (aMapFlags == 0 || (aMapFlags & ~kAllFlags) != 0)
    return FoldFail(EINVAL);
  const bool composite = (aMapFlags & MAP_COMPOSITE) != 0;
  const bool precomposed = (aMapFlags & MAP_PRECOMPOSED) != 0;
  if (composite && precomposed)
    return FoldFail(EINVAL);
  if ((aMapFlags & MAP_EXPAND_LIGATURES) && (composite || precomposed))
    return FoldFail(EINVAL);
  // ICU takes int32_t lengths, hence the upper limit. A null aDest is accepted only with size 0.
  if (aSource.empty() || aSource.size() > INT32_MAX || aDestSize < 0 || (aDestSize > 0 && !aDest))
    return FoldFail(EINVAL);

  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = nullptr;
  // Without MAP_COMPOSITE the composing form is used, even when MAP_PRECOMPOSED is not given.
  if (aMapFlags & kCompatFlags)
    normalizer = composite ? unorm2_getNFKDInstance(&status) : unorm2_getNFKCInstance(&status);
  else
    normalizer = composite ? unorm2_getNFDInstance(&status) : unorm2_getNFCInstance(&status);
  if (U_FAILURE(status))
    return FoldFail(EINVAL);

  const int32_t length = unorm2_normalize(normalizer, aSource.data(), static_cast<int32_t>(aSource.size()),
                                          aDestSize > 0 ? aDest : nullptr, aDestSize, &status);
  if (aDestSize == 0) {
    // When only measuring, an overflow is the expected outcome and length holds the units needed.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
      return FoldFail(EINVAL);
    return length;
  }
  // The warning means the result filled the buffer exactly, leaving no room for a terminator; that
  // is a success.
  if (status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING)
    return status == U_BUFFER_OVERFLOW_ERROR ? FoldFail(ENOBUFS) : length;
  if (U_FAILURE(status))
    return FoldFail(EINVAL);
  return length;
}

}  // namespace quill::platform
