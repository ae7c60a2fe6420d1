// Makes the scale link's serial back end: always a LinuxSerial. Callable from any thread.
#pragma once

#include "iserial.h"

#include <memory>

std::shared_ptr<ISerial> serial_factory();
