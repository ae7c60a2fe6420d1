// For the tests that run the real `station` program as a child process.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern char** environ; // declared by <unistd.h> only with _GNU_SOURCE

namespace stationtest {

// This process's environment for the child, on Qt's offscreen platform and with the leak check
// off (Qt's own exit-time leaks, in sanitized builds).
inline std::vector<std::string> offscreenEnvironment()
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0 && std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0)
            env.emplace_back(*e);
    env.emplace_back("QT_QPA_PLATFORM=offscreen");
    env.emplace_back("LSAN_OPTIONS=detect_leaks=0");
    return env;
}

// The strings as execve takes them, ending in a null pointer; valid while `strings` is unchanged.
inline std::vector<char*> execPointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace stationtest
