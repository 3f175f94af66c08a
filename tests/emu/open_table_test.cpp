// The verifier's open-addressed table, erasing many entries in one pass:
// chains that wrap around the end of the slots, entries that an erase moves
// up into a slot already passed, every kept entry still found afterwards.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "emu/open_table.h"

namespace emu::test {
namespace {

struct Entry {
    std::uint64_t key = 0;  // 0: empty
    std::uint64_t home = 0;
};
struct EntryTraits {
    // The home slot is the hash's high half: given directly, so a test
    // places each chain where it wants it.
    static std::uint64_t hash(const Entry& e) { return e.home << 32; }
    static bool empty(const Entry& e) { return e.key == 0; }
    static void move(Entry& to, const Entry& from) { to = from; }
    static void clear(Entry& e) { e = Entry{}; }
};
using Table = OpenTable<Entry, EntryTraits>;

TEST(OpenTableTest, EraseIfDropsExactlyWhatItIsToldAndKeepsTheRestFindable) {
    constexpr std::size_t kSlots = 16;
    // Homes chosen so that chains run over the end of the slots and back to
    // the start, where entries with homes of their own sit in between.
    const std::vector<std::uint64_t> homes = {14, 14, 15, 14, 0, 15, 1, 0, 3, 13};
    struct Case {
        const char* what;
        bool (*drop)(std::uint64_t key);
    };
    const Case cases[] = {
        {"every other", [](std::uint64_t k) { return k % 2 == 0; }},
        {"the heads of the chains", [](std::uint64_t k) { return k == 1 || k == 3 || k == 5; }},
        {"all that wrapped", [](std::uint64_t k) { return k >= 3 && k <= 8; }},
        {"all", [](std::uint64_t) { return true; }},
        {"none", [](std::uint64_t) { return false; }},
    };
    for (const Case& c : cases) {
        Table t(kSlots);
        for (std::size_t i = 0; i < homes.size(); ++i) {
            Entry& e = t.place(homes[i] << 32);
            e = Entry{i + 1, homes[i]};
        }
        t.eraseIf([&](const Entry& e) { return c.drop(e.key); });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < homes.size(); ++i) {
            const std::uint64_t key = i + 1;
            const Entry* found = t.find(homes[i] << 32, [&](const Entry& e) { return e.key == key; });
            EXPECT_EQ(found != nullptr, !c.drop(key)) << c.what << ": key " << key;
            kept += c.drop(key) ? 0 : 1;
        }
        EXPECT_EQ(t.size(), kept) << c.what;
    }
}

}  // namespace
}  // namespace emu::test
