/*
 * Checks how a log record becomes a journal entry and a line of text, and that both arrive where
 * they should. One fixed record runs through the tests: its fields are compared with literal text
 * first, and those same fields then serve to build the datagram expected on a socket bound in the
 * daemon's place. The copy to standard error is checked through a real file, then through a pipe.
 * These tests touch state outside themselves, the system-wide socket path and the process's
 * standard error, so each has to be put back afterwards.
 */
#include "adapters/log/JournalLogSink.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace nimbra::journallogsinktest {
namespace {

// The message holds spaces and double quotes, so the tests also show that it passes through
// unescaped.
const log::Record sampleRecord{"com.tolvane.Nimbra.testing", "MeetingRecap", log::Level::notice,
                               "merge_attempt outcome=\"not merged\""};

// The order of the fields counts as well as their text. Priority 5 is syslog's number for notice.
TEST(JournalLogSink, EachRecordBecomesOneEntryWithItsOrigin) {
    const std::vector<std::string> expected = {
        "MESSAGE=merge_attempt outcome=\"not merged\"",
        "PRIORITY=5",
        "SYSLOG_IDENTIFIER=nimbra",
        "NIMBRA_SUBSYSTEM=com.tolvane.Nimbra.testing",
        "NIMBRA_CATEGORY=MeetingRecap",
    };
    EXPECT_EQ(JournalLogSink::fields(sampleRecord), expected);
}

// Plays the journal daemon: binds the journal's datagram socket and reads the
// entry libsystemd sends there. Only possible where no journal daemon owns the
// socket and the process may create it (root in a container, as in CI).
class JournalSocket {
public:
    static constexpr const char* path = "/run/systemd/journal/socket";

    // On failure the reason is left in why, for the caller's skip message.
    bool open(std::string& why) {
        if (std::filesystem::exists(path)) {
            why = "a journal daemon owns its socket here; not intercepting it";
            return false;
        }
        std::error_code error;
        std::filesystem::create_directories("/run/systemd/journal", error);
        if (error) {
            why = "cannot create /run/systemd/journal: " + error.message();
            return false;
        }
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure starts zeroed and at most its size less one is copied, so the path stays
        // null-terminated.
        std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            why = std::string("cannot bind the journal socket: ") + std::strerror(errno);
            return false;
        }
        // Set only once bind has succeeded, so the destructor never removes a socket file that
        // this object did not create.
        bound_ = true;
        // If no entry arrives within five seconds, recv fails and receive returns an empty string,
        // so the test fails instead of hanging.
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return true;
    }

    std::string receive() {
        std::string buffer(65536, '\0');
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buffer;
    }

    ~JournalSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // Closing the descriptor does not remove the socket's file. Left behind, it would make the
        // next open report a running daemon.
        if (bound_) {
            ::unlink(path);
        }
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

TEST(JournalLogSink, SendsTheEntryToTheJournalSocket) {
    JournalSocket journal;
    std::string why;
    if (!journal.open(why)) {
        GTEST_SKIP() << why;
    }
    // The socket must already be bound here, or the datagram would have no receiver.
    JournalLogSink sink;
    sink.write(sampleRecord);
    const std::string datagram = journal.receive();
    // The native protocol: one "FIELD=value" line per field.
    std::string expected;
    for (const auto& field : JournalLogSink::fields(sampleRecord)) {
        expected += field + "\n";
    }
    EXPECT_EQ(datagram, expected);
}

// Started with its standard error in a file (scripts/run's nimbra.log), the
// program's log lines go there as well as to the journal: one text line per
// record, in the order written. A terminal or a pipe gets no copy.
TEST(JournalLogSink, CopiesEachLineToAStandardErrorThatIsAFile) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("nimbra-journal-copy-" + std::to_string(::getpid()) + ".log");
    // Keeps the real standard error so that it can be restored once the redirections are done.
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    const int logFile = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFile, 0);
    ASSERT_EQ(::dup2(logFile, STDERR_FILENO), STDERR_FILENO);
    const int chosen = JournalLogSink::standardErrorIfFile();
    {
        // The sink writes to whatever descriptor 2 refers to, so its scope ends before the pipe
        // takes the file's place.
        JournalLogSink sink(chosen);
        sink.write(sampleRecord);
        // The line break inside the message must come out as a space, or one record would take two
        // lines.
        sink.write({"com.tolvane.Nimbra.testing", "Capture", log::Level::error, "first\nsecond"});
    }
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_EQ(::dup2(pipeEnds[1], STDERR_FILENO), STDERR_FILENO);
    const int chosenForPipe = JournalLogSink::standardErrorIfFile();
    ::dup2(saved, STDERR_FILENO);
    for (const int fd : {saved, logFile, pipeEnds[0], pipeEnds[1]}) ::close(fd);

    EXPECT_EQ(chosen, STDERR_FILENO);
    EXPECT_EQ(chosenForPipe, -1);
    std::ifstream in(file);
    std::vector<std::string> lines;
    // Drops the varying time, which is everything up to the first space, and keeps the text from
    // "nimbra" on.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    std::filesystem::remove(file);
    const std::vector<std::string> expected = {
        "nimbra notice MeetingRecap: merge_attempt outcome=\"not merged\"",
        "nimbra error Capture: first second",
    };
    EXPECT_EQ(lines, expected);
}

TEST(JournalLogSink, TheCopysLineCarriesTheTimeInUTC) {
    // Passing the time in makes the line predictable: 1,800,000,000 seconds is 20,833 days and 8
    // hours after the start of 1970.
    EXPECT_EQ(JournalLogSink::copyLine(sampleRecord, 1'800'000'000),
              "2027-01-15T08:00:00Z nimbra notice MeetingRecap: merge_attempt outcome=\"not merged\"\n");
}

} // namespace
} // namespace nimbra::journallogsinktest
