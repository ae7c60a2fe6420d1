// Port discovery: the candidate tty devices in the device directory and the modem-line check.
#include "checkcomports.h"

#include "scalelog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>

namespace {

// Guards device_directory, so a test's setDeviceDirectory on one thread and a listing on another
// never touch the string at the same time.
std::mutex directory_mutex;
std::string device_directory = "/dev/";

// Adds a separator only where none ends the directory: "/dev/" and "ttyS0" give "/dev/ttyS0",
// "dir" and "ttyS0" give "dir/ttyS0", and an empty directory gives the bare name.
std::string joinPath(const std::string& directory, const std::string& name) {
    if (directory.empty() || directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

} // namespace

void CheckCOMPorts::setDeviceDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(directory_mutex);
    device_directory = directory;
}

std::string CheckCOMPorts::deviceDirectory() {
    std::lock_guard<std::mutex> lock(directory_mutex);
    return device_directory;
}

void CheckCOMPorts::get_tty_ports(std::vector<std::string>& ports) {
    ports.clear();
    // Read once under the lock, so all three listings use the same directory even if a test
    // changes it meanwhile.
    const std::string directory = deviceDirectory();
    std::vector<std::string> candidates;
    // The call order sets the result order: every ttyS candidate comes before any ttyUSB one, and
    // every ttyUSB one before any ttyACM one.
    findFilesWithMask(directory, "ttyS", candidates);
    findFilesWithMask(directory, "ttyUSB", candidates);
    findFilesWithMask(directory, "ttyACM", candidates);
    checkCOMPorts(candidates, ports);
}

void CheckCOMPorts::findFilesWithMask(const std::string& directory, const std::string& mask,
                                      std::vector<std::string>& files) {
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) {
        SCALE_LOG << "findFilesWithMask can not list " << directory << std::endl;
        return;
    }
    for (;;) {
        // readdir returns null both at the end and on error; only a cleared errno tells them
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0)
                SCALE_LOG << "findFilesWithMask can not list " << directory << std::endl;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // The mask may match anywhere in the name, not only at its start.
        if (name.find(mask) != std::string::npos)
            files.push_back(joinPath(directory, name));
    }
    ::closedir(listing);
}

void CheckCOMPorts::checkCOMPorts(const std::vector<std::string>& candidates, std::vector<std::string>& ports) {
    for (const auto& path : candidates) {
        // O_NONBLOCK keeps the open from waiting on the line, and O_NOCTTY keeps the tty from
        // becoming the controlling terminal.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            SCALE_LOG << "IsPortAvailableByFile not open " << path << std::endl;
            continue;
        }
        int lines = 0;
        // Only whether TIOCMGET succeeds matters; the line bits in `lines` are never looked at,
        // and a device that rejects the query is dropped.
        if (::ioctl(fd, TIOCMGET, &lines) != 0) {
            ::close(fd);
            SCALE_LOG << "IsPortAvailableByFile not ioctl " << path << std::endl;
            continue;
        }
        ::close(fd);
        ports.push_back(path);
    }
}
