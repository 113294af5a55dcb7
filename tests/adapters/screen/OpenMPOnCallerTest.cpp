#include <dlfcn.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/screen/OpenMPOnCaller.hpp"

extern "C" int omp_get_level(); // libgomp: 0 outside every team

namespace nimbra::openmponcallertest {
namespace {

// The entry points as the process resolves them for libtesseract, which is
// how the engine reaches them (not through our own declarations).
using Parallel = void (*)(void (*)(void*), void*, unsigned, unsigned);
using ParallelSections = void (*)(void (*)(void*), void*, unsigned, unsigned, unsigned);
using SectionsNext = unsigned (*)();
using SectionsEnd = void (*)();

template <class F>
F entry(const char* name) {
    void* found = dlsym(RTLD_DEFAULT, name);
    EXPECT_NE(found, nullptr) << name;
    return reinterpret_cast<F>(found);
}

struct RegionSeen {
    std::thread::id thread;
    int level = -1;
    int runs = 0;
};

TEST(OpenMPOnCallerTest, AParallelRegionRunsOnceOnTheCallingThreadWithoutATeam) {
    EXPECT_TRUE(OpenMPOnCaller::inEffect());
    RegionSeen seen;
    entry<Parallel>("GOMP_parallel")(
        [](void* data) {
            auto* s = static_cast<RegionSeen*>(data);
            s->thread = std::this_thread::get_id();
            s->level = omp_get_level();
            ++s->runs;
        },
        &seen, 4, 0);
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    // libgomp would have made a team of one (level 1) and ended it with a
    // barrier that wakes through the kernel.
    EXPECT_EQ(seen.level, 0);
}

// A parallel-sections body as GCC lowers it: take sections until none is
// left, recording each; section 2 opens a nested parallel-sections region of
// its own when `nested` is set.
struct SectionsRun {
    std::vector<unsigned> taken;
    std::vector<unsigned> nestedTaken;
    bool nested = false;
};

void sectionsBody(void* data) {
    auto* run = static_cast<SectionsRun*>(data);
    const auto next = entry<SectionsNext>("GOMP_sections_next");
    for (unsigned section = next(); section != 0; section = next()) {
        run->taken.push_back(section);
        if (section == 2 && run->nested) {
            SectionsRun inner;
            entry<ParallelSections>("GOMP_parallel_sections")(&sectionsBody, &inner, 4, 2, 0);
            run->nestedTaken = inner.taken;
        }
    }
    entry<SectionsEnd>("GOMP_sections_end_nowait")();
}

TEST(OpenMPOnCallerTest, SectionsRunInOrderOnEveryThreadAtOnceAndNestedOnesKeepTheirOwnCount) {
    struct Row {
        const char* name;
        unsigned count;
        bool nested;
        std::vector<unsigned> taken, nestedTaken;
    };
    const Row rows[] = {
        {"four gates", 4, false, {1, 2, 3, 4}, {}},
        {"no section", 0, false, {}, {}},
        {"a nested region in section 2", 3, true, {1, 2, 3}, {1, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Several engines run regions at the same time; each thread hands
        // out its own sections.
        std::vector<SectionsRun> runs(6);
        std::vector<std::thread> threads;
        for (SectionsRun& run : runs) {
            run.nested = row.nested;
            threads.emplace_back([&run, count = row.count] {
                for (int i = 0; i < 500; ++i) {
                    run.taken.clear();
                    entry<ParallelSections>("GOMP_parallel_sections")(&sectionsBody, &run, 4, count, 0);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (const SectionsRun& run : runs) {
            EXPECT_EQ(run.taken, row.taken);
            EXPECT_EQ(run.nestedTaken, row.nestedTaken);
        }
    }
}

} // namespace
} // namespace nimbra::openmponcallertest
