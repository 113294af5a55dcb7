#include "domain/SharedList.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbra {
namespace {

using Strings = SharedList<std::string>;

Strings numbered(std::size_t from, std::size_t count) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < count; ++i) items.push_back("element " + std::to_string(from + i));
    return Strings(std::move(items));
}

// Elements [0, n) of both lists are the same objects.
void expectSameObjects(const Strings& a, const Strings& b, std::size_t n) {
    ASSERT_LE(n, a.size());
    ASSERT_LE(n, b.size());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(&a[i], &b[i]) << "element " << i;
}

TEST(SharedListPrefixTest, AnAppendedCopySharesTheWholeOriginal) {
    const Strings original = numbered(0, 5);
    Strings grown = original;
    grown.push_back("more");
    EXPECT_EQ(grown.sharedPrefixLength(original), 5u);
    EXPECT_EQ(original.sharedPrefixLength(grown), 5u);
    EXPECT_EQ(original.sharedPrefixLength(original), 5u);

    // Many appends later, with a copy kept at every step (the chunked form).
    std::vector<Strings> history{grown};
    for (std::size_t i = 0; i < 300; ++i) {
        grown.push_back("appended " + std::to_string(i));
        history.push_back(grown);
    }
    for (const Strings& earlier : history) {
        const std::size_t shared = grown.sharedPrefixLength(earlier);
        // Everything but at most the private tail the earlier copy held.
        EXPECT_GE(shared + Strings::chunkSize, earlier.size());
        EXPECT_LE(shared, earlier.size());
        expectSameObjects(grown, earlier, shared);
    }
    EXPECT_EQ(grown.sharedPrefixLength(history.back()), grown.size());
}

TEST(SharedListPrefixTest, CopiedOrEditedElementsAreNotShared) {
    const Strings original = numbered(0, 5);
    EXPECT_EQ(numbered(0, 5).sharedPrefixLength(original), 0u) << "equal values in other storage";
    Strings edited = original;
    edited.edit()[4] = "changed";
    EXPECT_EQ(edited.sharedPrefixLength(original), 0u);
    EXPECT_EQ(Strings().sharedPrefixLength(original), 0u);
    EXPECT_EQ(original.sharedPrefixLength(Strings()), 0u);
}

TEST(SharedListPrefixTest, PrefixSharesStorageAndStaysIndependent) {
    // A chunked list: 150 elements appended one by one while copies exist.
    Strings chunked = numbered(0, 10);
    std::vector<Strings> keep;
    for (std::size_t i = 10; i < 150; ++i) {
        keep.push_back(chunked);
        chunked.push_back("element " + std::to_string(i));
    }
    const Strings flat = numbered(0, 150);
    for (const Strings* list : std::vector<const Strings*>{&flat, &chunked}) {
        for (std::size_t n : {0u, 1u, 9u, 10u, 63u, 64u, 65u, 100u, 149u, 150u, 400u}) {
            const Strings prefix = list->prefix(n);
            const std::size_t expected = std::min<std::size_t>(n, 150);
            ASSERT_EQ(prefix.size(), expected) << n;
            EXPECT_EQ(prefix.items(), std::vector<std::string>(list->items().begin(),
                                                               list->items().begin() + static_cast<std::ptrdiff_t>(expected)));
            // Shared but for a short piece cut from a run.
            const std::size_t shared = prefix.sharedPrefixLength(*list);
            EXPECT_LE(shared, expected);
            EXPECT_LT(expected - shared, Strings::chunkSize) << n;
            if (list == &flat && expected >= Strings::chunkSize) {
                EXPECT_EQ(shared, expected) << n;
            }
            expectSameObjects(prefix, *list, shared);

            // Appending to either side leaves the other as it was.
            Strings grown = prefix;
            for (std::size_t i = 0; i < 70; ++i) grown.push_back("new " + std::to_string(i));
            ASSERT_EQ(grown.size(), expected + 70);
            EXPECT_EQ(grown[expected], "new 0");
            // At most a private tail the append had to copy.
            EXPECT_LE(grown.sharedPrefixLength(*list), shared);
            EXPECT_LT(shared - grown.sharedPrefixLength(*list), Strings::chunkSize);
            EXPECT_EQ(list->size(), 150u);
            EXPECT_EQ((*list)[149], "element 149");
            EXPECT_EQ(grown.back(), "new 69");
        }
    }
    // The original keeps growing without touching a prefix taken inside its tail.
    Strings growing = chunked;
    const Strings early = growing.prefix(140);
    growing.push_back("after");
    growing.edit()[139] = "rewritten";
    EXPECT_EQ(early[139], "element 139");
    EXPECT_EQ(early.size(), 140u);
}

// Random appends, copies, prefixes and edits: whatever the history, the
// shared prefix names only elements that are the same objects.
TEST(SharedListPrefixTest, RandomHistoriesShareOnlyTheSameObjects) {
    std::uint64_t seed = std::random_device{}();
    if (const char* forced = std::getenv("NIMBRA_SHARED_LIST_SEED")) seed = std::strtoull(forced, nullptr, 10);
    std::cout << "NIMBRA_SHARED_LIST_SEED=" << seed << '\n';
    std::mt19937_64 random(seed);
    std::vector<Strings> lists{Strings()};
    for (int step = 0; step < 2000; ++step) {
        Strings& list = lists[random() % lists.size()];
        switch (random() % 6) {
        case 0:
        case 1:
        case 2: list.push_back("step " + std::to_string(step)); break;
        case 3: lists.push_back(list.prefix(list.size() == 0 ? 0 : random() % (list.size() + 1))); break;
        case 4: lists.push_back(list); break;
        case 5:
            if (!list.empty()) list.edit()[random() % list.size()] = "edited " + std::to_string(step);
            break;
        }
        if (lists.size() > 12) lists.erase(lists.begin() + static_cast<std::ptrdiff_t>(random() % lists.size()));
        const Strings& a = lists[random() % lists.size()];
        const Strings& b = lists[random() % lists.size()];
        const std::size_t shared = a.sharedPrefixLength(b);
        ASSERT_EQ(shared, b.sharedPrefixLength(a)) << "seed " << seed << " step " << step;
        expectSameObjects(a, b, shared);
        if (shared < std::min(a.size(), b.size())) {
            ASSERT_NE(&a[shared], &b[shared]) << "seed " << seed;
        }
    }
}

// An element held through `sharedElement` stays as it was, where it was,
// whatever its list does next (appends, an edit, going away), in the flat
// vector and in a shared slice. The private tail, which an append copies
// while it is held, gives none.
TEST(SharedListPrefixTest, AHeldElementOutlivesItsListUnchanged) {
    struct Case {
        const char* place;
        std::size_t size;
        std::size_t at;
        bool held;
    };
    for (const Case& c : {Case{"flat", 5, 3, true}, Case{"slice", 100, 10, true}, Case{"tail", 100, 98, false}}) {
        auto list = std::make_unique<Strings>(numbered(0, c.size == 5 ? 5 : 1));
        Strings copy = *list; // shared: appends make the chunked form
        for (std::size_t i = list->size(); i < c.size; ++i) list->push_back("element " + std::to_string(i));
        const std::shared_ptr<const std::string> held = list->sharedElement(c.at);
        if (!c.held) {
            EXPECT_EQ(held, nullptr) << c.place;
            continue;
        }
        ASSERT_EQ(held.get(), &(*list)[c.at]) << c.place;
        for (int i = 0; i < 200; ++i) list->push_back("more");
        list->edit()[c.at] = "edited";
        EXPECT_EQ((*list)[c.at], "edited") << c.place;
        list.reset();
        copy = Strings();
        EXPECT_EQ(*held, "element " + std::to_string(c.at)) << c.place;
    }
}

} // namespace
} // namespace nimbra
