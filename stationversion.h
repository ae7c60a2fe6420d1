// The station's own version, shown on the main and the adjustment window, and the firmware
// version that the station names on its weighing screen and in the identification file.
// STATION_VERSION ("VF_" and the project's version in CMakeLists.txt) is defined by the build.
#pragma once

#include <QString>

namespace StationVersion {

// The firmware version named on screen and in the identification file; not the module's own
// reported software version.
inline constexpr char firmware[] = "U_38.1.6";

// The version line of both windows, rich text with one blank before the closing tag.
inline QString versionLine()
{
    return QString::fromUtf8("<font color='white'>Weylo, версия " STATION_VERSION " </font>");
}

} // namespace StationVersion
