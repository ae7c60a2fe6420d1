// The file sink's settings as the Driver makes it: the one filter entry "*" to severity 0 and the
// time stamp format of every line.
#pragma once

#include "scalelog.h"

#include <string>

namespace testsupport {

inline const ScaleLog::Filter systemFilter = {{ScaleLog::Tag("*"), ScaleLog::Severity{0}}};
inline const std::string systemFormat = "%Y-%m-%d %H-%M-%S.#ms";

} // namespace testsupport
