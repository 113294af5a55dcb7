#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace nimbra::testing {

// The hostile client program (HostileClientMain.cpp, `argv[0]`), holding
// its connections from construction (once it said how many it opened) until
// destruction. Between fork and exec the child makes system calls only, as a
// child of a threaded process must.
//
//     const HostileClient flood({NIMBRA_TEST_HOSTILE_CLIENT, port, "silent", "300", "--user", "65534"});
//     ... flood.opened() ...
//
// Thread-safety: one thread owns it.
class HostileClient {
public:
    explicit HostileClient(std::vector<std::string> arguments) {
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        release_ = input[1];
        std::string line;
        char c = 0;
        while (::read(output[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(output[0]);
        if (line.rfind("opened ", 0) != 0) {
            end();
            throw std::runtime_error("the hostile client did not start: " + line);
        }
        opened_ = std::stoi(line.substr(7));
    }
    ~HostileClient() { end(); }
    HostileClient(const HostileClient&) = delete;
    HostileClient& operator=(const HostileClient&) = delete;

    // The connections the server let it set up.
    int opened() const { return opened_; }

private:
    // Closes its standard input: it closes every connection and exits.
    void end() {
        if (pid_ <= 0) return;
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int release_ = -1;
    int opened_ = 0;
};

} // namespace nimbra::testing
