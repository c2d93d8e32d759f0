#include "lcmap.h"

#include <gtest/gtest.h>

#include <array>

namespace {

WCHAR map_one(DWORD flags, WCHAR unit) {
    WCHAR result = 0;
    EXPECT_EQ(LCMapStringW(LOCALE_NEUTRAL, flags, &unit, 1, &result, 1), 1);
    return result;
}

struct KnownPair {
    DWORD flags;
    char16_t source;
    char16_t expected;
};

TEST(LCMapStringW, ConvertsKnownUnits) {
    const KnownPair pairs[] = {
        {LCMAP_SIMPLIFIED_CHINESE, u'萬', u'万'},
        {LCMAP_TRADITIONAL_CHINESE, u'万', u'萬'},
        {LCMAP_SIMPLIFIED_CHINESE, u'東', u'东'},
        {LCMAP_TRADITIONAL_CHINESE, u'东', u'東'},
        {LCMAP_SIMPLIFIED_CHINESE, u'國', u'国'},
        {LCMAP_TRADITIONAL_CHINESE, u'国', u'國'},
        {LCMAP_TRADITIONAL_CHINESE, u'后', u'後'},  // first of several candidates
        {LCMAP_SIMPLIFIED_CHINESE, u'面', u'面'},
        {LCMAP_TRADITIONAL_CHINESE, u'面', u'面'},
        {LCMAP_SIMPLIFIED_CHINESE, u'A', u'A'},
        {LCMAP_TRADITIONAL_CHINESE, u'z', u'z'},
        {LCMAP_SIMPLIFIED_CHINESE, u'か', u'か'},
        {LCMAP_TRADITIONAL_CHINESE, u'ア', u'ア'},
        {LCMAP_SIMPLIFIED_CHINESE, 0xD842, 0xD842},  // lone surrogate halves
        {LCMAP_TRADITIONAL_CHINESE, 0xDFB7, 0xDFB7},
        {LCMAP_SIMPLIFIED_CHINESE, 0x0000, 0x0000},
        {LCMAP_TRADITIONAL_CHINESE, 0xFFFF, 0xFFFF},
    };
    for (const KnownPair& pair : pairs) {
        EXPECT_EQ(map_one(pair.flags, pair.source), pair.expected)
            << "flags 0x" << std::hex << pair.flags << ", unit 0x" << unsigned{pair.source};
    }
}

TEST(LCMapStringW, MapsSeveralUnitsOneByOne) {
    const std::array<WCHAR, 4> source = {u'萬', u'國', u'A', u'后'};
    std::array<WCHAR, 4> result = {};
    EXPECT_EQ(LCMapStringW(LOCALE_NEUTRAL, LCMAP_SIMPLIFIED_CHINESE, source.data(), 4,
                           result.data(), 4),
              4);
    EXPECT_EQ(result, (std::array<WCHAR, 4>{u'万', u'国', u'A', u'后'}));
}

TEST(LCMapStringW, RefusesCallsItDoesNotServeAndWritesNothing) {
    const WCHAR source[] = {u'萬', u'國'};
    struct Call {
        const char* what;
        DWORD flags;
        const WCHAR* source;
        int source_length;
        bool null_destination;
        int destination_size;
    };
    const Call calls[] = {
        {"no direction", 0, source, 1, false, 1},
        {"both directions", LCMAP_SIMPLIFIED_CHINESE | LCMAP_TRADITIONAL_CHINESE, source, 1, false, 1},
        {"another flag beside a direction", LCMAP_SIMPLIFIED_CHINESE | 0x00000100, source, 1, false, 1},
        {"null source", LCMAP_SIMPLIFIED_CHINESE, nullptr, 1, false, 1},
        {"null destination", LCMAP_SIMPLIFIED_CHINESE, source, 1, true, 1},
        {"NUL-terminated source", LCMAP_SIMPLIFIED_CHINESE, source, -1, false, 2},
        {"empty source", LCMAP_TRADITIONAL_CHINESE, source, 0, false, 1},
        {"size query", LCMAP_SIMPLIFIED_CHINESE, source, 1, false, 0},
        {"destination too small", LCMAP_SIMPLIFIED_CHINESE, source, 2, false, 1},
    };
    for (const Call& call : calls) {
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
