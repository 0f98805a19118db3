// 8-bit text and Windows code pages: the process-wide "system" ANSI code
// page, and conversion between 8-bit text in a code page and UTF-16 in the
// operating system's manner: characters a code page cannot hold become its
// default character "?", an unknown code page is an error (errno EINVAL),
// and the buffer forms report a too-small buffer as a result of its own.
//
// Known code pages: the single-byte Windows pages 874 and 1250-1258, the
// double-byte pages 932, 936, 949 and 950, UTF-8 (65001), US-ASCII (20127)
// and ISO-8859-1 (28591). Single-byte pages convert through 256-entry tables
// built once; the others through ICU converters kept per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quill::platform {

constexpr uint32_t CP_ACP = 0;  // stands for the system ANSI code page
constexpr uint32_t CP_UTF8 = 65001;

// The system ANSI code page; 1252 until the host sets another.
uint32_t GetACP() noexcept;
// Sets the system ANSI code page; false for an unknown code page.
bool SetSystemCodePage(uint32_t aCodePage);

// CP_ACP resolves to the system code page.
bool IsValidCodePage(uint32_t aCodePage);
// Bytes per character at most (1 for single-byte pages, 4 for UTF-8); 0 for
// an unknown code page.
uint32_t MaxCharSize(uint32_t aCodePage);
// True for pages whose characters are all one byte.
bool IsSingleByteCodePage(uint32_t aCodePage);

// Whole-string conversions; false (errno EINVAL) for an unknown code page.
bool MultiByteToWide(uint32_t aCodePage, std::string_view aText, std::u16string& aResult);
bool WideToMultiByte(uint32_t aCodePage, std::u16string_view aText, std::string& aResult,
                     bool* aUsedDefaultChar = nullptr);

enum class TConvertResult : uint8_t { crOk, crBufferTooSmall, crInvalidCodePage };

// Buffer conversions: aWritten receives the units written, or with
// crBufferTooSmall the units the whole conversion needs. Except for UTF-8
// they allocate nothing, so that they can serve key comparisons.
TConvertResult MultiByteToWideBuf(uint32_t aCodePage, std::string_view aText, char16_t* aBuffer,
                                  size_t aCapacity, size_t& aWritten);
TConvertResult WideToMultiByteBuf(uint32_t aCodePage, std::u16string_view aText, char* aBuffer, size_t aCapacity,
                                  size_t& aWritten, bool* aUsedDefaultChar = nullptr);

// The 256-entry table byte -> UTF-16 unit of a single-byte page (CP_ACP
// resolved), built once and kept for the life of the process; nullptr for
// every other page.
const char16_t* SingleByteToWideTable(uint32_t aCodePage);

}  // namespace quill::platform
