/*
 * Checks the mapping against known characters, units that must stay as they are, a run of several
 * units, and calls that it must refuse. The single-unit tests go through one helper, which also
 * checks the returned count; the others call the function directly, as they need longer buffers or
 * a return of 0.
 */
#include "lcmap.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>

namespace {

// The result starts at 0, not at the unit, so a call that writes nothing cannot pass for one that
// copies a nonzero unit unchanged.
WCHAR map_one(DWORD flags, WCHAR unit) {
    WCHAR result = 0;
    EXPECT_EQ(LCMapStringW(LOCALE_NEUTRAL, flags, &unit, 1, &result, 1), 1);
    return result;
}

TEST(LCMapStringW, ConvertsKnownUnits) {
    // Traditional and simplified forms that each direction turns into the other.
    const std::pair<char16_t, char16_t> round_trips[] = {
        {u'萬', u'万'}, {u'東', u'东'}, {u'國', u'国'}};
    for (const auto& [traditional, simplified] : round_trips) {
        EXPECT_EQ(map_one(LCMAP_SIMPLIFIED_CHINESE, traditional), simplified);
        EXPECT_EQ(map_one(LCMAP_TRADITIONAL_CHINESE, simplified), traditional);
    }
    // 后 has several traditional candidates; the first one wins.
    EXPECT_EQ(map_one(LCMAP_TRADITIONAL_CHINESE, u'后'), u'後');
    // This pair is kept out of the round trips because 后 is also a valid simplified form:
    // simplifying leaves it alone, as the test of several units expects.
    EXPECT_EQ(map_one(LCMAP_SIMPLIFIED_CHINESE, u'後'), u'后');
}

TEST(LCMapStringW, LeavesOtherUnitsAlone) {
    // A shared character, ASCII, kana, lone surrogate halves and the ends of the range.
    const char16_t units[] = {u'面', u'A', u'z', u'か', u'ア', 0xD842, 0xDFB7, 0x0000, 0xFFFF};
    for (DWORD flags : {LCMAP_SIMPLIFIED_CHINESE, LCMAP_TRADITIONAL_CHINESE}) {
        for (char16_t unit : units) {
            EXPECT_EQ(map_one(flags, unit), unit)
                << "flags 0x" << std::hex << flags << ", unit 0x" << unsigned{unit};
        }
    }
}

TEST(LCMapStringW, MapsSeveralUnitsOneByOne) {
    const std::array<WCHAR, 4> source = {u'萬', u'國', u'A', u'后'};
    std::array<WCHAR, 4> result = {};
    EXPECT_EQ(
        LCMapStringW(LOCALE_NEUTRAL, LCMAP_SIMPLIFIED_CHINESE, source.data(), 4, result.data(), 4),
        4);
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(result, (std::array<WCHAR, 4>{u'万', u'国', u'A', u'后'}));
}

TEST(LCMapStringW, RefusesCallsItDoesNotServeAndWritesNothing) {
    const WCHAR source[] = {u'萬', u'國'};
    constexpr DWORD both_directions = LCMAP_SIMPLIFIED_CHINESE | LCMAP_TRADITIONAL_CHINESE;
    struct Call {
        const char* what;
        DWORD flags;
        const WCHAR* source;
        int source_length;
        // A flag rather than a pointer, because the loop makes a new destination for each call.
        bool null_destination;
        int destination_size;
    };
    // Each row breaks one condition and keeps the others valid, so no other check can account for
    // the refusal.
    const Call calls[] = {
        {"no direction", 0, source, 1, false, 1},
        {"both directions", both_directions, source, 1, false, 1},
        {"another flag beside a direction", LCMAP_SIMPLIFIED_CHINESE | 0x100, source, 1, false, 1},
        {"null source", LCMAP_SIMPLIFIED_CHINESE, nullptr, 1, false, 1},
        {"null destination", LCMAP_SIMPLIFIED_CHINESE, source, 1, true, 1},
        {"NUL-terminated source", LCMAP_SIMPLIFIED_CHINESE, source, -1, false, 2},
        {"empty source", LCMAP_TRADITIONAL_CHINESE, source, 0, false, 1},
        {"size query", LCMAP_SIMPLIFIED_CHINESE, source, 1, false, 0},
        {"destination too small", LCMAP_SIMPLIFIED_CHINESE, source, 2, false, 1},
    };
    for (const Call& call : calls) {
        // Neither source character converts to '?', so a unit written by a refused call would
        // show. Two units cover the longest source in the table, even where the stated size is
        // smaller.
        std::array<WCHAR, 2> destination = {u'?', u'?'};
        EXPECT_EQ(LCMapStringW(LOCALE_NEUTRAL, call.flags, call.source, call.source_length,
                               call.null_destination ? nullptr : destination.data(),
                               call.destination_size),
                  0)
            << call.what;
        EXPECT_EQ(destination[0], u'?') << call.what;
        EXPECT_EQ(destination[1], u'?') << call.what;
    }
}

}  // namespace
