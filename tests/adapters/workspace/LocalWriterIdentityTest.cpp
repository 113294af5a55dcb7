// This computer's record of the writer ID each run used: which recorded
// writer ID a new run takes, and what it leaves recorded.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "adapters/workspace/LocalWriterIdentity.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra::localwriteridentitytest {
namespace {

namespace fs = std::filesystem;

// Runs LocalWriterIdentity against a real file in a temporary folder and checks both the ID it
// returns and the JSON it leaves behind. A test writes an earlier run's record with entry(), calls
// claim(), then reads the file back through recorded(). Earlier runs are copies of self_ with one
// field changed, so a single difference decides whether that run counts as gone. The destructor
// removes the folder and ignores errors, so a failed cleanup cannot fail a test.
class LocalWriterIdentityTest : public ::testing::Test {
protected:
    ~LocalWriterIdentityTest() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Both numbers are written as decimal strings, the same form the assertions expect when they
    // read a claimed record back.
    static std::string entry(const UUID& writer, const LocalWriterIdentity::Run& run) {
        json::Object fields;
        fields.add("writerID", writer.lowercaseString())
            .add("pid", std::to_string(run.pid))
            .add("processStart", std::to_string(run.startTicks))
            .add("bootID", run.bootID);
        return json::write(json::Value(std::move(fields)));
    }

    // Opens the file anew on each call, so a test sees what reached the disk and not what the
    // object under test holds in memory.
    json::Object recorded() {
        std::ifstream in(file_);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return json::parse(text).asObject();
    }

    // The random part keeps test runs on the same machine apart. It must be declared before file_,
    // which is built from it, because members are initialised in declaration order.
    const fs::path folder_ = fs::temp_directory_path() / ("nimbra-writer-identity-" + UUID::random().lowercaseString());
    // Nothing in the fixture creates this folder or its parent, so in the row with no record
    // claim() has to create both before it can write.
    const fs::path file_ = folder_ / "nested" / "workspace-writers.json";
    const LocalWriterIdentity::Run self_ = LocalWriterIdentity::currentRun();
    const UUID earlier_ = UUID::random();
};

TEST_F(LocalWriterIdentityTest, ARunTakesTheWriterIDOfAnEarlierRunOnlyWhenThatRunIsGone) {
    // The pid belongs to a live process, this one, but the start time is one tick off, so a check
    // of the pid alone would wrongly call the earlier run alive.
    LocalWriterIdentity::Run reusedPid = self_;
    reusedPid.startTicks += 1;
    // Here pid and start time both match this process and only the boot ID differs, so the boot ID
    // alone must mark the run as gone.
    LocalWriterIdentity::Run earlierBoot = self_;
    earlierBoot.bootID = "00000000-0000-4000-8000-000000000000";
    struct Row {
        const char* what;
        std::optional<std::string> file; // none: no file
        bool takesEarlier;
    };
    const std::vector<Row> rows{
        {"no record", std::nullopt, false},
        {"a gone run whose process id another program now uses",
         R"({"account-a":)" + entry(earlier_, reusedPid) + "}", true},
        {"a run of an earlier boot", R"({"account-a":)" + entry(earlier_, earlierBoot) + "}", true},
        {"a run still going (another instance)", R"({"account-a":)" + entry(earlier_, self_) + "}", false},
        {"a gone run of another account", R"({"account-b":)" + entry(earlier_, reusedPid) + "}", false},
        {"a damaged record", R"({"account-a":{"writerID":"nope","pid":"1","processStart":"2","bootID":"x"}})", false},
        {"a file that is not JSON", "{not json", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::error_code ignored;
        // Each claim leaves a record naming this run, so without this the next row would start
        // from the previous row's file.
        fs::remove_all(folder_, ignored);
        if (row.file) {
            fs::create_directories(file_.parent_path());
            // The stream is a temporary that closes at the end of the statement, so the text is on
            // disk before claim() reads it.
            std::ofstream(file_) << *row.file;
        }
        LocalWriterIdentity writers(file_);
        const UUID claimed = writers.claim("account-a");
        // Rows that expect false only require an ID other than the earlier one; a new ID is
        // random, so its value cannot be predicted.
        EXPECT_EQ(claimed == earlier_, row.takesEarlier);
        // Recorded as this run's, so a crash of this run hands it on.
        const json::Object record = recorded();
        const json::Value* mine = record.find("account-a");
        ASSERT_TRUE(mine && mine->isObject());
        EXPECT_EQ(mine->asObject().find("writerID")->asString(), claimed.lowercaseString());
        EXPECT_EQ(mine->asObject().find("pid")->asString(), std::to_string(self_.pid));
        EXPECT_EQ(mine->asObject().find("processStart")->asString(), std::to_string(self_.startTicks));
        // A second activation in this run is another writer.
        EXPECT_NE(writers.claim("account-a"), claimed);
    }
}

TEST_F(LocalWriterIdentityTest, OtherAccountsRecordsSurviveAndTheFileIsPrivate) {
    // This run is gone, so its ID would be free to take if the account were ignored. That makes
    // account-b's record a real test of claims staying within one account.
    LocalWriterIdentity::Run gone = self_;
    gone.startTicks += 1;
    fs::create_directories(file_.parent_path());
    std::ofstream(file_) << R"({"account-b":)" + entry(earlier_, gone) + "}";
    LocalWriterIdentity(file_).claim("account-a");
    const json::Object record = recorded();
    ASSERT_TRUE(record.find("account-b"));
    EXPECT_EQ(record.find("account-b")->asObject().find("writerID")->asString(), earlier_.lowercaseString());
    // Masking with perms::all keeps the nine read, write and execute bits, so the comparison
    // demands exactly 0600.
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LocalWriterIdentityTest, ThisProcessRunsAndAProcessStartedAtAnotherTimeDoesNot) {
    EXPECT_TRUE(LocalWriterIdentity::isRunning(self_));
    LocalWriterIdentity::Run other = self_;
    other.startTicks += 1;
    EXPECT_FALSE(LocalWriterIdentity::isRunning(other));
    // Starts again from self_ so that the pid is the only difference. Zero is a special case on
    // POSIX, where kill(0, 0) addresses the caller's own process group and would succeed.
    other = self_;
    other.pid = 0;
    EXPECT_FALSE(LocalWriterIdentity::isRunning(other));
}

} // namespace
} // namespace nimbra::localwriteridentitytest
