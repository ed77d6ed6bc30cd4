#pragma once

#include <BinaryData.h>

/** The settings button's gear icon, a 1024 x 1024 PNG file compiled into the
    plug-in by JUCE's binary data tool from resources/SettingIcon.png. */
namespace SettingIcon
{
    inline const char* const& data = BinaryData::SettingIcon_png;
    inline constexpr int dataSize = BinaryData::SettingIcon_pngSize;
}
