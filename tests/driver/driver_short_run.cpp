// A short run of the Driver that ends the normal way, so that the exit-time destructors run:
//   driver_short_run DIRECTORY [PORT]   discovery lists DIRECTORY; PORT, when given, is the
//                                       custom port; one weight poll; the exit status is its result
//   driver_short_run --no-driver        ends without ever using the Driver
//   driver_short_run --closing          announces closing (Driver::beginClosing) and ends
#include "checkcomports.h"
#include "driver.h"

#include <string>

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--no-driver")
        return 0;
    if (std::string(argv[1]) == "--closing") {
        Driver::beginClosing();
        return 0;
    }
    CheckCOMPorts::setDeviceDirectory(argv[1]);
    Driver& driver = Driver::instance();
    if (argc > 2)
        driver.setCustomPort(argv[2]);
    return static_cast<int>(driver.GetScalesParameters());
}
