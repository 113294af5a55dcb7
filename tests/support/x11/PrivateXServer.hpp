#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

// A private Xvfb that one test starts, lays out as it needs (several
// screens, an extension left out) and stops by its process id; for tests
// that the shared server of tests/support/x11/with-xvfb cannot serve, or
// that take the server away while a client still holds it.
//
//     PrivateXServer server({"-screen", "0", "1600x900x24", "-screen", "1", "640x480x24"});
//     ASSERT_EQ(server.run({"xdotool", "mousemove", "--screen", "1", "10", "10"}), 0);
//     auto screen = X11Screen::open(server.display().c_str());
//
// The server picks its display number itself (-displayfd), so parallel
// runs never collide; it listens on no TCP port and does not reset when its
// last client leaves. Thread-safety: one thread uses an instance.
namespace nimbra::testing {

class PrivateXServer {
public:
    // Starts Xvfb with `arguments` added; throws std::runtime_error when it
    // cannot start or names no display within 20 s (its log is in the text).
    explicit PrivateXServer(const std::vector<std::string>& arguments);
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // ":N" while running.
    const std::string& display() const { return display_; }

    // Runs an X client program (looked up on PATH) against this server and
    // waits for it: its exit status, -1 when a signal ended it.
    int run(const std::vector<std::string>& argv) const;

    // Stops the server (SIGTERM, then waits); its clients see it gone.
    void stop();

private:
    std::filesystem::path directory_;
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace nimbra::testing
