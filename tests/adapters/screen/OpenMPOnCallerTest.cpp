#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ScreenTestSupport.hpp"
#include "adapters/screen/OpenMPOnCaller.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"

extern "C" int omp_get_level(); // libgomp: 0 outside every team

namespace nimbra::openmponcallertest {
namespace {

using namespace screentest;

TEST(OpenMPOnCallerTest, TheEnginesRegionsRunOnItsOwnThreadAndStillReadEveryWord) {
    EXPECT_TRUE(OpenMPOnCaller::inEffect());
    // One engine, on this thread: the LSTM's regions (a team of four gates
    // per time step) are run here, not by libgomp, and the sections each
    // region hands out still add up to the right reading.
    const std::uint64_t before = OpenMPOnCaller::regionsRunHereForTesting();
    const TesseractScreenOCRResult r = TesseractScreenOCR::recognizeNow(
        loadFixture("document.png"), TestingScreenOCRMode::accurate, CancellationToken{}, nullptr, 1);
    EXPECT_GT(OpenMPOnCaller::regionsRunHereForTesting() - before, 1000u);
    const std::vector<std::string> expected = wordsOf(fixtureText("document.txt"));
    const std::vector<std::string> read = wordsOf(r.text);
    std::size_t found = 0;
    for (const std::string& word : expected) found += std::count(read.begin(), read.end(), word) > 0;
    EXPECT_GE(found * 10, expected.size() * 9) << r.text;
}

TEST(OpenMPOnCallerTest, RegionsOfEveryOtherLibraryStillGetLibgompsTeam) {
    // Some libraries (libb2's hashing) give each thread of their team its
    // own share by its number, so only the engine's regions may be run on
    // the caller: a region opened from here gets a team of its own.
    struct Seen {
        int level = -1;
        int runs = 0;
    } seen;
    using Parallel = void (*)(void (*)(void*), void*, unsigned, unsigned);
    const auto parallel = reinterpret_cast<Parallel>(dlsym(RTLD_DEFAULT, "GOMP_parallel"));
    ASSERT_NE(parallel, nullptr);
    const std::uint64_t before = OpenMPOnCaller::regionsRunHereForTesting();
    parallel(
        [](void* data) {
            auto* s = static_cast<Seen*>(data);
            s->level = omp_get_level();
            __atomic_add_fetch(&s->runs, 1, __ATOMIC_RELAXED);
        },
        &seen, 1, 0);
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.level, 1);
    EXPECT_EQ(OpenMPOnCaller::regionsRunHereForTesting(), before);
}

} // namespace
} // namespace nimbra::openmponcallertest
