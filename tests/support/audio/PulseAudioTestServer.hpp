#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbra::testing {

// A private PulseAudio daemon for one test: its own runtime directory, no
// D-Bus, two null sinks: "speakers" (48 kHz stereo, the default sink) and
// "micsink" (16 kHz mono), and the microphone "mic", the default source: an
// input of its own (not a monitor, which the microphone never records),
// remapped from micsink's monitor, so what plays into "micsink" is what the
// microphone hears. It is started with `-n -F <script> --daemonize=no`, and
// killed and reaped by its PID.
//
//     auto server = PulseAudioTestServer::start();      // skips or fails when impossible
//     settings.serverAddress = server->address();
//     server->play(speechFixture("phraseA.wav"), "speakers");
//
// Without a `pulseaudio` program the test skips saying why, unless
// NIMBRA_REQUIRE_SOUND_SERVER=1, when it fails (use NIMBRA_START_SOUND_SERVER).
//
// Thread-safety: one test thread owns the server.
class PulseAudioTestServer {
public:
    // Why no server can run here, or none.
    static std::optional<std::string> unavailableReason();
    static bool isRequired();

    // Starts a daemon and waits until it answers; throws std::runtime_error.
    static std::unique_ptr<PulseAudioTestServer> start();
    ~PulseAudioTestServer();
    PulseAudioTestServer(const PulseAudioTestServer&) = delete;
    PulseAudioTestServer& operator=(const PulseAudioTestServer&) = delete;

    // The address for PulseAudioConnection ("unix:<dir>/native").
    std::string address() const;

    // Plays a WAV file into a sink, waiting until it has played.
    void play(const std::filesystem::path& wav, const std::string& sink);
    // The same, in the background; `waitForPlayers` joins them.
    void playInBackground(const std::filesystem::path& wav, const std::string& sink);
    void waitForPlayers();
    // True once every background player has exited (reaping them).
    bool playersFinished();
    // What the players that exited with an error wrote, or "" when every
    // reaped player succeeded.
    const std::string& playerFailures() const { return playerFailures_; }
    // How many clients' recording streams the server has now (its source
    // outputs less the remapped sources' own); playing before a capture's
    // streams exist would go unheard.
    std::size_t recordingStreams();

    void unloadSink(const std::string& sink);
    void loadSink(const std::string& sink, int rate, int channels);
    void setDefaultSink(const std::string& sink);
    void setDefaultSource(const std::string& source);
    // A microphone named `source` that hears what plays into `sink`, and its
    // removal (unplugged).
    void loadMicrophone(const std::string& source, const std::string& sink);
    void unloadSource(const std::string& source);
    // SIGKILL and reap; `restart` starts it again on the same address.
    void kill();
    void restart();
    // SIGSTOP and SIGCONT: the daemon held still, as a busy machine may, and
    // let go again.
    void holdStill();
    void letGo();
    bool isRunning() const { return pid_ > 0; }

    // Runs pactl against this server; true when it exited with 0.
    bool pactl(const std::vector<std::string>& arguments, std::string* output = nullptr);

private:
    PulseAudioTestServer() = default;
    void launch();
    void notePlayerFailure();
    std::vector<std::string> playerArguments(const std::filesystem::path& wav, const std::string& sink) const;
    // Unloads the module loaded with this argument ("sink_name=speakers").
    void unloadModuleWith(const std::string& argument);

    std::filesystem::path directory_;
    pid_t pid_ = -1;
    std::vector<pid_t> players_;
    std::string playerFailures_;
};

// The path of a speech fixture spoken by Festival and sox at build time.
std::filesystem::path speechFixture(const std::string& name);

// The samples of a 16-bit PCM WAV file, channels averaged, and its rate.
struct WavSamples {
    std::vector<float> mono;
    double sampleRate = 0;
};
WavSamples readWav(const std::filesystem::path& path);

} // namespace nimbra::testing

// Starts a private sound server into `var`, or skips (fails under
// NIMBRA_REQUIRE_SOUND_SERVER=1) when the machine cannot run one.
#define NIMBRA_START_SOUND_SERVER(var)                                                                 \
    auto var = std::unique_ptr<::nimbra::testing::PulseAudioTestServer>();                             \
    if (auto reason = ::nimbra::testing::PulseAudioTestServer::unavailableReason()) {                  \
        if (::nimbra::testing::PulseAudioTestServer::isRequired()) FAIL() << *reason;                  \
        GTEST_SKIP() << *reason;                                                                        \
    }                                                                                                   \
    var = ::nimbra::testing::PulseAudioTestServer::start()
