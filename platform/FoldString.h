// Unicode folding of a text in the manner of the Windows call FoldStringW,
// on ICU's normalizers: MAP_PRECOMPOSED composes (NFC), MAP_COMPOSITE
// decomposes (NFD), and MAP_FOLDCZONE, MAP_FOLDDIGITS and
// MAP_EXPAND_LIGATURES fold compatibility characters (full-width forms,
// digit variants, ligatures) to their ordinary forms (NFKC, or NFKD with
// MAP_COMPOSITE).
//
// The flags the Windows call refuses are refused likewise (answer 0, errno
// EINVAL): no flag, a flag outside the five, MAP_PRECOMPOSED together with
// MAP_COMPOSITE, and MAP_EXPAND_LIGATURES together with either of them.
#pragma once

#include <cstdint>
#include <string_view>

namespace quill::platform {

constexpr uint32_t MAP_FOLDCZONE = 0x0010;
constexpr uint32_t MAP_PRECOMPOSED = 0x0020;
constexpr uint32_t MAP_COMPOSITE = 0x0040;
constexpr uint32_t MAP_FOLDDIGITS = 0x0080;
constexpr uint32_t MAP_EXPAND_LIGATURES = 0x2000;

// Folds aSource into aDest (aDestSize units). With aDestSize 0 it answers
// the units the result needs and writes nothing; otherwise the units
// written. 0 for a failure: invalid flags (errno EINVAL), an empty source
// (EINVAL, as the Windows call), a buffer too small (ENOBUFS, nothing
// usable written) or a normalizer failure (EINVAL).
int32_t FoldStringW(uint32_t aMapFlags, std::u16string_view aSource, char16_t* aDest, int32_t aDestSize) noexcept;

}  // namespace quill::platform
