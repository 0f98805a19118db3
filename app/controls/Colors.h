// Colours as the settings file stores them: a TColor is a 32-bit integer
// with red in the low byte, then green, then blue (0x00BBGGRR).
#pragma once

#include <cstdint>

#include <QColor>

namespace tasklore {

using TColor = int32_t;

inline QColor ToQColor(TColor aColor)
{
  return QColor(aColor & 0xFF, (aColor >> 8) & 0xFF, (aColor >> 16) & 0xFF);
}

inline TColor ToTColor(const QColor& aColor)
{
  return static_cast<TColor>(aColor.red() | (aColor.green() << 8) | (aColor.blue() << 16));
}

}  // namespace tasklore
