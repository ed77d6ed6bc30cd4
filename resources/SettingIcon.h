#pragma once

/** The settings button's gear icon, a 1024 x 1024 PNG file compiled into the
    plug-in. The array is generated at build time from resources/SettingIcon.png. */
namespace SettingIcon
{
    extern const unsigned char data[];
    extern const int dataSize;
}
