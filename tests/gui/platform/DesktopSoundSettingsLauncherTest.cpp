// The Linux sound settings launcher with fake programs on a private PATH:
// each fake records the arguments it was started with (and whether it
// inherited one of our descriptors), so the tests see which program the
// desktop chose, that it ran with its argument and without a shell, that
// an unknown desktop falls back to the volume control, and that nothing
// found means nothing offered.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui/platform/DesktopSoundSettingsLauncher.hpp"

namespace nimbra::gui::desktopsoundsettingslaunchertest {
namespace {

namespace fs = std::filesystem;

// A descriptor number of ours that the started program must not see.
constexpr int watchedDescriptor = 57;

class DesktopSoundSettingsLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("nimbra-sound-settings-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "bin");
        fs::create_directories(root / "other");
    }
    void TearDown() override { fs::remove_all(root); }

    // A program `name` in `folder` that writes "name arg…" and whether the
    // watched descriptor was open into `<root>/<name>.log`.
    void fake(const std::string& name, const std::string& folder = "bin") {
        const fs::path program = root / folder / name;
        std::ofstream out(program);
        out << "#!/bin/sh\n"
            << "inherited=no\n"
            << "[ -e /proc/$$/fd/" << watchedDescriptor << " ] && inherited=yes\n"
            << "echo \"$(basename \"$0\") $* inherited=$inherited\" > '" << (root / (name + ".log")).string()
            << ".part'\n"
            << "mv '" << (root / (name + ".log")).string() << ".part' '" << (root / (name + ".log")).string()
            << "'\n";
        out.close();
        fs::permissions(program, fs::perms::owner_all);
    }

    // What the fake `name` recorded, waiting for the started process.
    std::string record(const std::string& name) {
        const fs::path log = root / (name + ".log");
        for (int attempt = 0; attempt < 500 && !fs::exists(log); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        std::string line = text.str();
        while (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }

    std::string path(const std::vector<std::string>& folders) {
        std::string joined;
        for (const auto& folder : folders) {
            if (!joined.empty()) joined += ":";
            joined += folder.empty() || folder[0] == '/' ? folder : (root / folder).string();
        }
        return joined;
    }

    fs::path root;
};

TEST_F(DesktopSoundSettingsLauncherTest, EachDesktopStartsItsOwnProgramWithItsArgument) {
    fake("gnome-control-center");
    fake("systemsettings", "other");
    fake("pavucontrol", "other");
    struct Row {
        const char* desktop;
        const char* program;
        const char* recorded;
    };
    const std::vector<Row> table{
        {"ubuntu:GNOME", "gnome-control-center", "gnome-control-center sound inherited=no"},
        {"KDE", "systemsettings", "systemsettings kcm_pulseaudio inherited=no"},
        {"X-Cinnamon", "pavucontrol", "pavucontrol  inherited=no"},
    };
    // A descriptor of ours without close-on-exec, as Asio's sockets are.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_EQ(::dup2(pipeEnds[0], watchedDescriptor), watchedDescriptor);
    for (const Row& row : table) {
        DesktopSoundSettingsLauncher launcher(row.desktop, path({"bin", "other"}));
        ASSERT_TRUE(launcher.available()) << row.desktop;
        const auto resolved = launcher.resolve();
        ASSERT_TRUE(resolved);
        EXPECT_EQ(fs::path(resolved->program).filename(), row.program);
        EXPECT_TRUE(fs::path(resolved->program).is_absolute());
        ASSERT_TRUE(launcher.open()) << row.desktop;
        EXPECT_EQ(record(row.program), row.recorded) << row.desktop;
    }
    ::close(watchedDescriptor);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST_F(DesktopSoundSettingsLauncherTest, TheDesktopsProgramMissingFallsBackToTheVolumeControl) {
    fake("pavucontrol");
    DesktopSoundSettingsLauncher launcher("GNOME", path({"bin"}));
    ASSERT_TRUE(launcher.open());
    EXPECT_EQ(record("pavucontrol"), "pavucontrol  inherited=no");
}

TEST_F(DesktopSoundSettingsLauncherTest, NothingFoundOffersNothing) {
    // Not executable, a directory of that name, a relative PATH entry and an
    // empty one (both would mean the working directory) never count.
    fake("pavucontrol", "other");
    fs::permissions(root / "other" / "pavucontrol", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(root / "bin" / "gnome-control-center");
    fake("pavucontrol", "");
    const fs::path previous = fs::current_path();
    fs::current_path(root);
    for (const std::string& searched : {path({"bin", "other"}), std::string("bin::."), std::string()}) {
        DesktopSoundSettingsLauncher launcher("GNOME", searched);
        EXPECT_FALSE(launcher.available()) << searched;
        EXPECT_FALSE(launcher.open()) << searched;
    }
    fs::current_path(previous);
    EXPECT_FALSE(fs::exists(root / "pavucontrol.log"));
}

} // namespace
} // namespace nimbra::gui::desktopsoundsettingslaunchertest
