// Makes the serial back end for a device path.
#include "serial_factory.h"

#include "serial/linuxserial.h"

std::shared_ptr<ISerial> serial_factory() {
    return std::make_shared<LinuxSerial>();
}
