/*
 * Runs a PulseAudio daemon as a child process inside a fresh temporary directory and drives it
 * through further child processes, pactl for control and paplay for sound. Their exit statuses and
 * log files are how results come back. Starting writes a daemon script, launches the daemon and
 * polls until it answers; a restart repeats the launch in the same directory. Process ids of the
 * daemon and of background players are kept until they are reaped, and the destructor ends both
 * before deleting the directory. Separate helpers locate speech fixtures and decode WAV files to
 * mono samples.
 */
#include "support/audio/PulseAudioTestServer.hpp"

#include "support/ChildProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace nimbra::testing {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> environmentFor(const fs::path& directory) {
    // The daemon and its tools see only this test's runtime directory.
    std::vector<std::string> env = inheritedEnvironment([](std::string_view entry) {
        // These names are picked out because the lines below set them afresh, so no name appears
        // twice with conflicting values. The DBUS_ entries get no replacement.
        return entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("PULSE_", 0) == 0 ||
               entry.rfind("HOME=", 0) == 0 || entry.rfind("DBUS_", 0) == 0 ||
               entry.rfind("XDG_CONFIG_HOME=", 0) == 0;
    });
    env.push_back("XDG_RUNTIME_DIR=" + directory.string());
    env.push_back("HOME=" + directory.string());
    env.push_back("XDG_CONFIG_HOME=" + (directory / "config").string());
    env.push_back("PULSE_STATE_PATH=" + (directory / "state").string());
    env.push_back("PULSE_RUNTIME_PATH=" + directory.string());
    // The same socket that address() returns, so a tool run without an explicit server still
    // reaches this daemon.
    env.push_back("PULSE_SERVER=unix:" + (directory / "native").string());
    return env;
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& directory, const fs::path& log) {
    return spawnProcess(argv, environmentFor(directory), log);
}

int reap(pid_t pid) { return waitForExit(pid); }

std::string readFile(const fs::path& path) { return readTextFile(path); }

} // namespace

std::optional<std::string> PulseAudioTestServer::unavailableReason() {
    // Call this before start(): launching, pactl and the players dereference findProgram's result
    // without checking it again. The first program missing is the one named.
    for (const char* program : {"pulseaudio", "pactl", "paplay"}) {
        if (!findProgram(program))
            return std::string("no ") + program + " program on this machine (install pulseaudio and pulseaudio-utils)";
    }
    return std::nullopt;
}

bool PulseAudioTestServer::isRequired() {
    const char* required = std::getenv("NIMBRA_REQUIRE_SOUND_SERVER");
    // Only the exact value "1" counts; unset, empty or "true" all mean not required.
    return required != nullptr && std::string(required) == "1";
}

std::unique_ptr<PulseAudioTestServer> PulseAudioTestServer::start() {
    std::unique_ptr<PulseAudioTestServer> server(new PulseAudioTestServer());
    std::string pattern = (fs::temp_directory_path() / "nimbra-pulse-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so afterwards pattern holds the real directory
    // name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a runtime directory");
    server->directory_ = pattern;
    fs::create_directories(server->directory_ / "config");
    fs::create_directories(server->directory_ / "state");
    std::ofstream script(server->directory_ / "test.pa");
    // The order matters: micsink has to exist before the remapped source can take its monitor as
    // master, and both defaults must name devices already loaded.
    script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (server->directory_ / "native").string()
           << "\n"
           << "load-module module-null-sink sink_name=speakers rate=48000 channels=2\n"
           << "load-module module-null-sink sink_name=micsink rate=16000 channels=1\n"
           << "load-module module-remap-source source_name=mic master=micsink.monitor channels=1 channel_map=mono\n"
           << "set-default-sink speakers\n"
           << "set-default-source mic\n";
    // Closing flushes the script to disk before the daemon opens it.
    script.close();
    // If this throws, the unique_ptr destroys the server and its directory goes too; the exception
    // already carries the log text.
    server->launch();
    return server;
}

void PulseAudioTestServer::launch() {
    std::error_code ignored;
    // A daemon ended by SIGKILL cannot remove its socket file. Deleting it here keeps a restart
    // from mistaking the old socket for the new daemon's.
    fs::remove(directory_ / "native", ignored);
    // Staying in the foreground makes pid_ the daemon itself, which kill() and waitpid rely on.
    // The idle time of -1 keeps it alive while no client is connected.
    pid_ = spawn({findProgram("pulseaudio")->string(), "-n", "-F", (directory_ / "test.pa").string(),
                  "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr",
                  "--disallow-exit=no"},
                 directory_, directory_ / "pulseaudio.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the daemon runs. Getting its pid back means it has
        // exited and is now reaped, so pid_ is cleared lest kill() signal a number the system may
        // have reused.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("pulseaudio exited: " + readFile(directory_ / "pulseaudio.log"));
        }
        // The file check comes first to avoid spawning pactl before there is a socket to reach;
        // the pactl reply then proves that the daemon serves requests.
        if (fs::exists(directory_ / "native") && pactl({"info"})) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill();
    throw std::runtime_error("pulseaudio did not answer: " + readFile(directory_ / "pulseaudio.log"));
}

PulseAudioTestServer::~PulseAudioTestServer() {
    for (pid_t player : players_) {
        ::kill(player, SIGKILL);
        reap(player);
    }
    kill();
    // Cleanup errors are swallowed because a destructor must not throw.
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

std::string PulseAudioTestServer::address() const { return "unix:" + (directory_ / "native").string(); }

bool PulseAudioTestServer::pactl(const std::vector<std::string>& arguments, std::string* output) {
    std::vector<std::string> argv{findProgram("pactl")->string(), "-s", address()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const fs::path log = directory_ / "pactl.out";
    std::error_code ignored;
    // Starting without the file means a caller cannot be handed an earlier call's output.
    fs::remove(log, ignored);
    // Reaping waits for pactl to exit, so the file is complete when it is read.
    const bool ok = reap(spawn(argv, directory_, log)) == 0;
    if (output) *output = readFile(log);
    return ok;
}

// A player with a short buffer underruns on a loaded machine: the sink then
// renders silence mid-phrase and the recogniser hears two fragments. Asking
// for more latency than any fixture lasts hands the server the whole file at
// once, so it plays without a break.
std::vector<std::string> PulseAudioTestServer::playerArguments(const fs::path& wav, const std::string& sink) const {
    return {findProgram("paplay")->string(), "-s", address(), "--device=" + sink, "--latency-msec=10000",
            wav.string()};
}

void PulseAudioTestServer::play(const fs::path& wav, const std::string& sink) {
    const pid_t pid = spawn(playerArguments(wav, sink), directory_, directory_ / "paplay.log");
    if (reap(pid) != 0) throw std::runtime_error("paplay failed: " + readFile(directory_ / "paplay.log"));
}

void PulseAudioTestServer::playInBackground(const fs::path& wav, const std::string& sink) {
    // The pid stays in players_ until waitForPlayers, playersFinished or the destructor reaps it.
    players_.push_back(spawn(playerArguments(wav, sink), directory_, directory_ / "paplay.log"));
}

void PulseAudioTestServer::waitForPlayers() {
    // Failures are recorded rather than thrown, so a test has to look at playerFailures()
    // afterwards.
    for (pid_t player : players_)
        if (reap(player) != 0) notePlayerFailure();
    players_.clear();
}

bool PulseAudioTestServer::playersFinished() {
    std::vector<pid_t> running;
    for (pid_t player : players_) {
        int status = 0;
        // Polls without blocking: 0 keeps the player on the list, while its own pid means it has
        // ended. Death by a signal counts as a failure just like a nonzero exit status.
        const pid_t reaped = ::waitpid(player, &status, WNOHANG);
        if (reaped == 0)
            running.push_back(player);
        else if (reaped == player && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            notePlayerFailure();
    }
    players_ = running;
    return players_.empty();
}

void PulseAudioTestServer::notePlayerFailure() {
    // The players share one log; its whole text says which one failed and why.
    playerFailures_ = "paplay failed: " + readFile(directory_ / "paplay.log");
}

std::size_t PulseAudioTestServer::recordingStreams() {
    std::string outputs;
    // A failed query reads as no streams, so a test polling for a capture simply tries again.
    if (!pactl({"list", "short", "source-outputs"}, &outputs)) return 0;
    // Only clients' streams: a remapped source records its master itself
    // (client "-" in the third column).
    std::size_t streams = 0;
    std::size_t lineStart = 0;
    while (lineStart < outputs.size()) {
        std::size_t lineEnd = outputs.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = outputs.size();
        const std::string line = outputs.substr(lineStart, lineEnd - lineStart);
        const std::size_t first = line.find('\t');
        // Finds the tab before the client column. With tab-separated fields 5, 1 and -, the tabs
        // are at 1 and 3, the text from 4 is a dash and a tab, and the line is skipped; with 12 as
        // third field it counts. A line with fewer than two tabs is ignored.
        const std::size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second != std::string::npos && line.compare(second + 1, 2, "-\t") != 0) ++streams;
        lineStart = lineEnd + 1;
    }
    return streams;
}

void PulseAudioTestServer::unloadSink(const std::string& sink) { unloadModuleWith("sink_name=" + sink); }

void PulseAudioTestServer::unloadSource(const std::string& source) { unloadModuleWith("source_name=" + source); }

void PulseAudioTestServer::loadMicrophone(const std::string& source, const std::string& sink) {
    if (!pactl({"load-module", "module-remap-source", "source_name=" + source, "master=" + sink + ".monitor",
                "channels=1", "channel_map=mono"}))
        throw std::runtime_error("load failed");
}

void PulseAudioTestServer::unloadModuleWith(const std::string& argument) {
    std::string modules;
    if (!pactl({"list", "short", "modules"}, &modules)) throw std::runtime_error("pactl list failed");
    // The argument must end there: "sink_name=mic" is not "sink_name=micsink".
    std::size_t at = std::string::npos;
    for (std::size_t from = 0; (from = modules.find(argument, from)) != std::string::npos; ++from) {
        const std::size_t after = from + argument.size();
        if (after == modules.size() || modules[after] == ' ' || modules[after] == '\t' || modules[after] == '\n') {
            at = from;
            break;
        }
    }
    if (at == std::string::npos) throw std::runtime_error("no module with " + argument);
    // Steps back from the match to the start of its line, where the module index stands before the
    // first tab. A line beginning with 3, a tab and module-null-sink yields "3"; no earlier
    // newline means the match is on the first line.
    std::size_t lineStart = modules.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    const std::string index = modules.substr(lineStart, modules.find('\t', lineStart) - lineStart);
    if (!pactl({"unload-module", index})) throw std::runtime_error("unload failed");
}

void PulseAudioTestServer::loadSink(const std::string& sink, int rate, int channels) {
    if (!pactl({"load-module", "module-null-sink", "sink_name=" + sink, "rate=" + std::to_string(rate),
                "channels=" + std::to_string(channels)}))
        throw std::runtime_error("load failed");
}

void PulseAudioTestServer::setDefaultSink(const std::string& sink) {
    if (!pactl({"set-default-sink", sink})) throw std::runtime_error("set-default-sink failed");
}

void PulseAudioTestServer::setDefaultSource(const std::string& source) {
    if (!pactl({"set-default-source", source})) throw std::runtime_error("set-default-source failed");
}

void PulseAudioTestServer::kill() {
    // Makes a second call harmless, and matters because the system call treats 0 and negative pids
    // as process groups or as every process it may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap(pid_);
    pid_ = -1;
}

void PulseAudioTestServer::holdStill() {
    // pid_ is unchanged, so isRunning() stays true while the daemon is stopped. SIGKILL also ends
    // a stopped process, so kill() works without letGo().
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PulseAudioTestServer::letGo() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void PulseAudioTestServer::restart() {
    // The new daemon runs test.pa again, so devices loaded, unloaded or made default through pactl
    // since the last launch return to the scripted set.
    kill();
    launch();
}

std::filesystem::path speechFixture(const std::string& name) {
    return std::filesystem::path(NIMBRA_SPEECH_FIXTURE_DIR) / name;
}

WavSamples readWav(const std::filesystem::path& path) {
    const std::string bytes = readFile(path);
    // WAV numbers are little-endian. The unsigned char casts stop bytes of 0x80 and above from
    // being sign-extended: 0x80 then 0xBB gives 0xBB80, which is 48000.
    auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8); };
    auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16; };
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        throw std::runtime_error("not a WAV file: " + path.string());
    WavSamples wav;
    std::uint16_t channels = 1;
    std::size_t at = 12;
    // Walks the chunks after the 12-byte header; each needs 8 bytes for its id and size. Unknown
    // chunks are skipped.
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        const std::uint32_t size = u32(at + 4);
        if (id == "fmt ") {
            // Offsets count from the chunk's id, so its 8-byte header is included: channels at
            // 8+2, rate at 8+4 and bits per sample at 8+14. The format chunk must precede the
            // data, since reading stops there.
            channels = u16(at + 10);
            wav.sampleRate = u32(at + 12);
            if (u16(at + 22) != 16) throw std::runtime_error("not 16-bit PCM: " + path.string());
        } else if (id == "data") {
            // The declared size is capped at the bytes really present, and a partial last frame is
            // dropped: 10 bytes of stereo at 4 bytes a frame give 2 frames.
            const std::size_t frames = std::min<std::size_t>(size, bytes.size() - at - 8) / (2u * channels);
            wav.mono.resize(frames);
            for (std::size_t f = 0; f < frames; ++f) {
                // Samples are scaled to the range from -1 to just under 1, then averaged: a left
                // of 16384 and a right of 0 become 0.5 and 0, giving 0.25.
                float sum = 0;
                for (std::uint16_t c = 0; c < channels; ++c)
                    sum += static_cast<std::int16_t>(u16(at + 8 + 2 * (f * channels + c))) / 32768.0f;
                wav.mono[f] = sum / channels;
            }
            return wav;
        }
        // Chunks are padded to an even length, and the size leaves the padding out: a size of 5
        // advances 8+5+1, or 14 bytes.
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error("no audio in " + path.string());
}

} // namespace nimbra::testing
