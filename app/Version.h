// The program's version: shown by the about box and compared with the
// version the update server offers.
#pragma once

namespace tasklore {

inline constexpr char16_t kProgramVersion[] = u"3.12";

}  // namespace tasklore
