// A module on a pseudo-terminal that answers each request frame with whatever the test scripted:
// for the answers that a well-behaved module never gives (an answer of another command whose CRC
// holds, a weight answer of a wrong length). The answer to a request is the next scripted frame
// for its command, or, when none is left, the default answer for that command; a request with
// neither gets no answer. Thread safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drivertest {

class ScriptedModule {
public:
    ScriptedModule();
    ~ScriptedModule();
    ScriptedModule(const ScriptedModule&) = delete;
    ScriptedModule& operator=(const ScriptedModule&) = delete;

    bool ok() const { return master >= 0; }
    const std::string& slavePath() const { return path; }

    // Answers the next request of `command` with `answer` (queued behind earlier ones).
    void answerOnce(unsigned char command, const std::vector<unsigned char>& answer);
    // Answers every request of `command` with `answer` once its queue is empty.
    void answerAlways(unsigned char command, const std::vector<unsigned char>& answer);
    // The command bytes of the requests received so far.
    std::vector<unsigned char> commands() const;

private:
    void serve();
    void handle(const std::vector<unsigned char>& request);

    int master = -1;
    int slave = -1; // held open so that the master never sees a hang-up between exchanges
    int stop_pipe[2] = {-1, -1};
    std::string path;
    mutable std::mutex mutex;
    std::map<unsigned char, std::vector<std::vector<unsigned char>>> once;
    std::map<unsigned char, std::vector<unsigned char>> always;
    std::vector<unsigned char> received;
    std::thread thread;
};

} // namespace drivertest
