// Makes the serial back end: a LinuxSerial behind the ISerial interface.
#include "serial_factory.h"

#include "serial/linuxserial.h"

std::shared_ptr<ISerial> serial_factory() {
    return std::make_shared<LinuxSerial>();
}
