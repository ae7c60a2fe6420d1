// Port discovery: the entries of /dev named like serial ports ("ttyS", then "ttyUSB", then
// "ttyACM") that open and answer the modem-line query. No state of its own; any thread may use
// it. Opens candidates read-only, without becoming their controlling terminal, and closes every
// descriptor again; never configures or writes to a port. Failures are logged, never thrown.
#pragma once

#include <string>
#include <vector>

class CheckCOMPorts {
public:
    CheckCOMPorts() = default;

    // Empties `ports`, then fills it with the usable ports: ttyS, ttyUSB, ttyACM, each kind in
    // the directory's order.
    void get_tty_ports(std::vector<std::string>& ports);
    // Appends the full path of every entry of `directory` whose name contains `mask`.
    void findFilesWithMask(const std::string& directory, const std::string& mask, std::vector<std::string>& files);
    // Appends, in order, every candidate that opens and answers TIOCMGET.
    void checkCOMPorts(const std::vector<std::string>& candidates, std::vector<std::string>& ports);

    // Test seam: the directory that get_tty_ports lists, "/dev/" unless a test points it at a
    // directory of its own (holding, say, links named ttyUSB0 to a pseudo-terminal).
    // Thread safe; the product never calls it.
    static void setDeviceDirectory(const std::string& directory);
    static std::string deviceDirectory();
};
