/*
 * Runs SettingsFile against real files in a fresh temporary folder and checks what its getters
 * return, which bytes reach the disk and which log lines appear. A test usually writes raw text
 * first, then constructs a SettingsFile, since loading and its log line happen at construction.
 * Log lines gather in a recording sink shared by a whole test, so tests with several rounds clear
 * it before each. Expected lines are matched by prefix, leaving room for further details after the
 * reason. The last test checks how the default path is chosen and touches no file.
 */
#include "adapters/settings/SettingsFile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/Log.hpp"

namespace nimbra::settingsfiletest {
namespace {

namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable string
        // and is copied to root_ only after the call.
        std::string pattern = (fs::temp_directory_path() / "nimbra-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // Neither config nor nimbra exists yet, so a test can see whether SettingsFile creates the
        // folders itself.
        file_ = root_ / "config" / "nimbra" / "settings.json";
    }
    void TearDown() override {
        // With an error_code, a failed removal does not throw out of the teardown.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Replaces the whole file. The stream is a temporary that closes at the end of its statement,
    // so the bytes are on disk before the next line reads them. Folders made here get their mode
    // from the umask, not from SettingsFile.
    void put(const std::string& text) {
        fs::create_directories(file_.parent_path());
        std::ofstream(file_, std::ios::binary) << text;
    }
    // A file that is missing or cannot be opened gives an empty string, not an error.
    std::string contents() const {
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> logLines() const { return recorder_->lines("com.tolvane.Nimbra", "Settings"); }

    // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
    // sticky. A failed stat gives 0, which no expected mode equals.
    static mode_t modeOf(const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

    // Must stay above sink_, which is initialized from it; members are built in the order they are
    // declared.
    std::shared_ptr<log::RecordingSink> recorder_ = std::make_shared<log::RecordingSink>();
    log::ScopedSink sink_{recorder_};
    fs::path root_;
    fs::path file_;
};

// Each getter answers only its own type; every other value reads as absent.
TEST_F(SettingsFileTest, ValuesOfAnotherTypeReadAsAbsent) {
    // The value of "huge" is 2^64, one more than the largest std::uint64_t, so it is a valid
    // number that only a double can hold.
    put(R"({"flag":true,"text":"yes","count":5,"negative":-1,"fraction":1.5,"integral":2.0,)"
        R"("huge":18446744073709551616,"date":725846400.25,"list":[true],"null":null})");
    const SettingsFile settings(file_);

    // An empty optional means that getter must answer absent for the key.
    struct Row {
        const char* key;
        std::optional<bool> flag;
        std::optional<std::uint64_t> count;
        std::optional<double> date;
        std::optional<std::string> text;
    };
    // Numbers may answer two getters: 5 reads as a count and as a date, and so does 2.0, because
    // it has no fraction. -1, 1.5 and 2^64 do not fit an unsigned count and read as dates only.
    const std::vector<Row> rows{
        {"flag", true, {}, {}, {}},
        {"text", {}, {}, {}, "yes"},
        {"count", {}, 5, 5.0, {}},
        {"negative", {}, {}, -1.0, {}},
        {"fraction", {}, {}, 1.5, {}},
        {"integral", {}, 2, 2.0, {}},
        {"huge", {}, {}, 18446744073709551616.0, {}},
        {"date", {}, {}, 725846400.25, {}},
        {"list", {}, {}, {}, {}},
        {"null", {}, {}, {}, {}},
        {"missing", {}, {}, {}, {}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(settings.boolValue(row.key), row.flag) << row.key;
        EXPECT_EQ(settings.unsignedValue(row.key), row.count) << row.key;
        const std::optional<Date> date = settings.dateValue(row.key);
        EXPECT_EQ(date.has_value(), row.date.has_value()) << row.key;
        // The presence check above has already failed on a mismatch; this guard only keeps the
        // comparison from dereferencing an empty optional.
        if (date && row.date) {
            EXPECT_EQ(date->secondsSinceReferenceDate, *row.date) << row.key;
        }
        EXPECT_EQ(settings.stringValue(row.key), row.text) << row.key;
    }
    // Asking for the wrong type or a missing key is not worth a log line.
    EXPECT_TRUE(logLines().empty());
}

// A file that is there but is no settings object is empty, and says so once.
TEST_F(SettingsFileTest, UnusableFilesReadAsEmptyAndAreLogged) {
    struct Row {
        const char* name;
        std::string text;
        const char* line;
    };
    // The last row is valid JSON: 10 bytes of object and 1,048,577 spaces. Only its size,
    // 1,048,587 bytes, can be the reason to refuse it.
    const std::vector<Row> rows{
        {"not JSON", "{\"Nimbra.screenPointerEnabled\": fal", "settings_unreadable reason=not_json"},
        {"an array", "[{\"Nimbra.screenPointerEnabled\":false}]", "settings_unreadable reason=not_object"},
        {"a repeated key", R"({"a":true,"a":false})", "settings_unreadable reason=not_json"},
        {"not UTF-8", "{\"a\":\"\xff\"}", "settings_unreadable reason=not_json"},
        {"too large", R"({"a":true})" + std::string((1 << 20) + 1, ' '), "settings_unreadable reason=too_large"},
    };
    for (const Row& row : rows) {
        recorder_->clear();
        put(row.text);
        const SettingsFile settings(file_);
        EXPECT_EQ(settings.boolValue("Nimbra.screenPointerEnabled"), std::nullopt) << row.name;
        // Two rows do hold a true under "a", so this shows that nothing is salvaged from a refused
        // file.
        EXPECT_EQ(settings.boolValue("a"), std::nullopt) << row.name;
        const std::vector<std::string> lines = logLines();
        ASSERT_EQ(lines.size(), 1u) << row.name;
        // rfind with position 0 can match only at the start, so a result of 0 means the line
        // begins with the expected text.
        EXPECT_EQ(lines[0].rfind(row.line, 0), 0u) << row.name << ": " << lines[0];
    }

    recorder_->clear();
    // remove does not throw if the file has already gone, and create_directory can rely on the
    // parent folder that put made.
    fs::remove(file_);
    fs::create_directory(file_);
    const SettingsFile directory(file_);
    EXPECT_EQ(directory.boolValue("a"), std::nullopt);
    ASSERT_EQ(logLines().size(), 1u);
    EXPECT_EQ(logLines()[0].rfind("settings_unreadable reason=read_failed", 0), 0u) << logLines()[0];

    // No file at all is the ordinary first start: nothing to say.
    recorder_->clear();
    const SettingsFile none(root_ / "elsewhere" / "settings.json");
    EXPECT_EQ(none.boolValue("a"), std::nullopt);
    EXPECT_TRUE(logLines().empty());
}

// A damaged file goes aside whole before anything is written: the defaults
// hold, a change writes a fresh file, the kept copy still has every byte,
// and the log says so once. A second damaged file does not replace the
// first kept one.
TEST_F(SettingsFileTest, ADamagedFileIsMovedAsideBeforeAnythingIsWritten) {
    // The first text ends in a trailing comma and the second repeats a key; both count as
    // not_json.
    const std::vector<std::string> damaged{
        R"({"Nimbra.screenPointerEnabled":false,"Nimbra.screenPointerAutoAdvance":false,})",
        R"({"Nimbra.screenPointerEnabled":false,"Nimbra.screenPointerEnabled":false})",
    };
    std::vector<fs::path> kept;
    for (const std::string& text : damaged) {
        recorder_->clear();
        put(text);
        SettingsFile settings(file_);
        // Stops the test here if nothing was moved, because the next line dereferences the
        // optional.
        ASSERT_TRUE(settings.movedAside()) << text;
        const fs::path aside = *settings.movedAside();
        EXPECT_EQ(aside.parent_path(), file_.parent_path());
        EXPECT_EQ(aside.filename().string().rfind("settings.json.unreadable-", 0), 0u) << aside;
        EXPECT_FALSE(fs::exists(file_)) << "moved, not copied";
        EXPECT_EQ(settings.boolValue("Nimbra.screenPointerEnabled"), std::nullopt);

        EXPECT_TRUE(settings.setBool("Nimbra.screenPointerAutoAdvance", true));
        // Only the changed key is written; nothing from the damaged text is carried over.
        EXPECT_EQ(contents(), R"({"Nimbra.screenPointerAutoAdvance":true})");
        // Read after the write, so it also proves that saving left the kept copy alone.
        std::ifstream in(aside, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
        kept.push_back(aside);

        const std::vector<std::string> lines = logLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("settings_unreadable reason=not_json", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("kept_as=" + aside.filename().string()), std::string::npos) << lines[0];

        // The fresh file reads as it was written: nothing more goes aside.
        recorder_->clear();
        const SettingsFile reread(file_);
        EXPECT_FALSE(reread.movedAside());
        EXPECT_EQ(reread.boolValue("Nimbra.screenPointerAutoAdvance"), true);
        EXPECT_TRUE(logLines().empty());
        fs::remove(file_);
    }
    ASSERT_EQ(kept.size(), 2u);
    // Different names are what keep the second move from replacing the first copy.
    EXPECT_NE(kept[0], kept[1]);
    EXPECT_TRUE(fs::exists(kept[0]));
}

// A file that is there but cannot be read at all is never written over.
TEST_F(SettingsFileTest, AFileThatCannotBeReadIsNeverWrittenOver) {
    if (::geteuid() == 0) {
        // Root reads a file of mode 0000 all the same; a folder in its place
        // cannot be read as a file by anyone.
        fs::create_directories(file_ / "inside");
    } else {
        // The content is valid, so the missing read permission is the only obstacle.
        put(R"({"Nimbra.screenPointerEnabled":false})");
        fs::permissions(file_, fs::perms::none);
    }
    SettingsFile settings(file_);
    // Moving aside is for content that was read and refused; a file that could not be read stays
    // where it is.
    EXPECT_FALSE(settings.movedAside());
    EXPECT_FALSE(settings.setBool("Nimbra.screenPointerEnabled", true));
    EXPECT_EQ(settings.boolValue("Nimbra.screenPointerEnabled"), true) << "the change holds for this run";
    const std::vector<std::string> lines = logLines();
    // One line comes from loading and one from the refused save.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("settings_unreadable reason=read_failed", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("settings_not_saved reason=unreadable_file_kept", 0), 0u) << lines[1];
    if (::geteuid() == 0) {
        EXPECT_TRUE(fs::is_directory(file_ / "inside"));
    } else {
        // Read permission must come back first, or contents() would return an empty string.
        fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(contents(), R"({"Nimbra.screenPointerEnabled":false})");
    }
}

// A change rewrites the whole file: the other keys, known or not, stay as
// they were, and the file and its new folders are private to the user.
TEST_F(SettingsFileTest, WritesKeepOtherKeysAndArePrivate) {
    // With a mask of 0 the modes checked below come from SettingsFile alone; a strict mask could
    // hide a missing restriction. The mask belongs to the whole process, so it is restored at
    // once.
    const mode_t previousMask = ::umask(0);
    SettingsFile settings(file_);
    EXPECT_TRUE(settings.setBool("Nimbra.screenPointerEnabled", false));
    ::umask(previousMask);
    EXPECT_EQ(modeOf(file_), 0600u);
    EXPECT_EQ(modeOf(file_.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file_.parent_path().parent_path()), 0700u);

    // The skipped build starts as a string and is later set as a number, so a setter may also
    // change a value's type.
    put(R"({"Nimbra.screenPointerEnabled":false,"other":{"list":[1,"two",null]},"NimbraUpdatePromptSkippedBuild":"x"})");
    {
        SettingsFile reopened(file_);
        // The largest std::uint64_t. A detour through double would round it to
        // 18446744073709551616.
        EXPECT_TRUE(reopened.setUnsigned("NimbraUpdatePromptSkippedBuild", 18446744073709551615u));
        EXPECT_TRUE(reopened.setDate("NimbraUpdatePromptRemindAfter", Date{725932800.5}));
        EXPECT_TRUE(reopened.setString("Nimbra.label", "Café \xE2\x80\x93 notes"));
        EXPECT_TRUE(reopened.setBool("Nimbra.screenPointerEnabled", true));
        EXPECT_TRUE(reopened.remove("Nimbra.label"));
        // Removing a key that is not there counts as success.
        EXPECT_TRUE(reopened.remove("never.there"));
    }
    // Keys come out in byte order, whatever their order before: "Nimbra." sorts before "NimbraU"
    // because '.' is below 'U', and lowercase "other" comes last.
    EXPECT_EQ(contents(), R"({"Nimbra.screenPointerEnabled":true,"NimbraUpdatePromptRemindAfter":725932800.5,)"
                          R"("NimbraUpdatePromptSkippedBuild":18446744073709551615,"other":{"list":[1,"two",null]}})");

    const SettingsFile read(file_);
    EXPECT_EQ(read.boolValue("Nimbra.screenPointerEnabled"), true);
    EXPECT_EQ(read.unsignedValue("NimbraUpdatePromptSkippedBuild"), 18446744073709551615u);
    ASSERT_TRUE(read.dateValue("NimbraUpdatePromptRemindAfter"));
    EXPECT_EQ(read.dateValue("NimbraUpdatePromptRemindAfter")->secondsSinceReferenceDate, 725932800.5);
    EXPECT_EQ(read.stringValue("Nimbra.label"), std::nullopt);
    EXPECT_TRUE(logLines().empty());
}

// A setter says when the file did not take the change; the value still holds
// for this run. A date that is not finite changes nothing.
TEST_F(SettingsFileTest, FailedWritesAreReportedAndLogged) {
    fs::create_directories(root_ / "config");
    // A plain file takes the place of the parent folder, so settings.json can be neither opened
    // nor created below it.
    std::ofstream(root_ / "config" / "nimbra") << "a file where the folder should be";
    SettingsFile settings(file_);
    // The file's folder is no folder: it cannot be read either.
    ASSERT_EQ(logLines().size(), 1u);
    EXPECT_EQ(logLines()[0].rfind("settings_unreadable reason=read_failed", 0), 0u) << logLines()[0];
    recorder_->clear();
    EXPECT_FALSE(settings.setBool("Nimbra.screenPointerAutoAdvance", false));
    EXPECT_EQ(settings.boolValue("Nimbra.screenPointerAutoAdvance"), false);
    ASSERT_EQ(logLines().size(), 1u);
    EXPECT_EQ(logLines()[0].rfind("settings_not_saved reason=write_failed", 0), 0u) << logLines()[0];

    recorder_->clear();
    SettingsFile writable(root_ / "other" / "settings.json");
    // JSON has no form for infinity, so the value is refused before anything is stored or any file
    // is made.
    EXPECT_FALSE(writable.setDate("NimbraUpdatePromptRemindAfter", Date{std::numeric_limits<double>::infinity()}));
    EXPECT_EQ(writable.dateValue("NimbraUpdatePromptRemindAfter"), std::nullopt);
    EXPECT_FALSE(fs::exists(root_ / "other" / "settings.json"));
    // The byte 0xff never occurs in UTF-8, so this string cannot be saved. The two refused calls
    // leave one log line between them.
    EXPECT_FALSE(writable.setString("bad", "\xff"));
    EXPECT_EQ(logLines().size(), 1u);
}

// Both variables are passed as arguments, so the rows need not change the process environment. An
// absolute first value wins; if it is unset, empty or relative, .config under an absolute home is
// used; with neither there is no path.
TEST(SettingsFilePathTest, FollowsTheBaseDirectoryRules) {
    struct Row {
        std::optional<std::string_view> xdg;
        std::optional<std::string_view> home;
        std::optional<fs::path> expected;
    };
    const std::vector<Row> rows{
        {"/home/ada/.cfg", "/home/ada", fs::path("/home/ada/.cfg/nimbra/settings.json")},
        {std::nullopt, "/home/ada", fs::path("/home/ada/.config/nimbra/settings.json")},
        {"", "/home/ada", fs::path("/home/ada/.config/nimbra/settings.json")},
        {"relative/config", "/home/ada", fs::path("/home/ada/.config/nimbra/settings.json")},
        {"/etc/xdg-ada", std::nullopt, fs::path("/etc/xdg-ada/nimbra/settings.json")},
        {std::nullopt, std::nullopt, std::nullopt},
        {"relative", "also/relative", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(SettingsFile::pathFor(row.xdg, row.home), row.expected)
            << row.xdg.value_or("(unset)") << " " << row.home.value_or("(unset)");
    }
}

} // namespace
} // namespace nimbra::settingsfiletest
