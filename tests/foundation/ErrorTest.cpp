#include "foundation/Error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nimbra {
namespace {

class SampleError : public Error {
public:
    explicit SampleError(std::string text) : text_(std::move(text)) {}
    std::string description() const override { return text_; }

private:
    std::string text_;
};

TEST(Error, WhatIsTheDescriptionAndSurvivesCopies) {
    const SampleError original("Your draft remains available.");
    EXPECT_STREQ(original.what(), "Your draft remains available.");
    const SampleError copy = original; // a copy computes its own text
    EXPECT_STREQ(copy.what(), "Your draft remains available.");
    EXPECT_NE(copy.what(), original.what());
}

// One stored exception rethrown to several waiters: what() from many threads
// at once must give one stable text (a race here shows under the sanitizers).
TEST(Error, WhatFromManyThreadsAtOnceAgrees) {
    for (int round = 0; round < 50; ++round) {
        const SampleError shared("The meeting could not be saved.");
        std::vector<const char*> seen(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = shared.what(); });
        for (auto& t : threads) t.join();
        for (const char* s : seen) {
            EXPECT_EQ(s, seen[0]);
            EXPECT_STREQ(s, "The meeting could not be saved.");
        }
    }
}

} // namespace
} // namespace nimbra
