// The scan, given a fake mapping in place of LCMapStringW.
#include "scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct MappingCall {
    LCID locale;
    DWORD map_flags;
    WCHAR source;
    int source_length;
    WCHAR result_before_call;
    int destination_size;
};

std::vector<MappingCall> mapping_calls;

// What the fake mapping does with each unit: the unit it writes (null: it
// writes nothing), and whether the call succeeds (returns 1) or fails (0).
struct FakeMapping {
    WCHAR (*convert)(WCHAR);
    bool (*succeeds)(WCHAR);
};
FakeMapping fake;

WCHAR change_every_unit(WCHAR unit) {
    return static_cast<WCHAR>(unit ^ 0x8001);
}
WCHAR change_no_unit(WCHAR unit) {
    return unit;
}
WCHAR change_only_4E07(WCHAR unit) {
    return unit == 0x4E07 ? 0x842C : unit;
}
bool always(WCHAR) {
    return true;
}
bool never(WCHAR) {
    return false;
}
bool only_for_4E07(WCHAR unit) {
    return unit == 0x4E07;
}
bool all_but_4E07(WCHAR unit) {
    return unit != 0x4E07;
}

std::string pair_line(unsigned source, unsigned result) {
    char line[32];
    std::snprintf(line, sizeof line, "0x%04X, 0x%04X\r\n", source, result);
    return line;
}

std::vector<std::string> lines_of(const std::string& listing) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < listing.size();) {
        const std::size_t end = std::min(listing.find('\n', start), listing.size() - 1) + 1;
        lines.push_back(listing.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Compares two listings line by line. A failure gives the line counts and the
// first line that differs, not a diff of a megabyte of text.
testing::AssertionResult same_listing(const std::string& actual, const std::string& expected) {
    const std::vector<std::string> actual_lines = lines_of(actual);
    const std::vector<std::string> expected_lines = lines_of(expected);
    const auto [first_difference, expected_at] = std::mismatch(
        actual_lines.begin(), actual_lines.end(), expected_lines.begin(), expected_lines.end());
    if (first_difference == actual_lines.end() && expected_at == expected_lines.end()) {
        return testing::AssertionSuccess();
    }
    const auto quoted = [](const std::vector<std::string>& lines, auto line) {
        return line == lines.end() ? std::string("the end") : testing::PrintToString(*line);
    };
    return testing::AssertionFailure()
           << actual_lines.size() << " lines, expected " << expected_lines.size() << "; line "
           << (first_difference - actual_lines.begin()) + 1 << " is "
           << quoted(actual_lines, first_difference) << ", expected "
           << quoted(expected_lines, expected_at);
}

int fake_mapping(LCID locale, DWORD map_flags, const WCHAR* source, int source_length,
                 WCHAR* destination, int destination_size) {
    mapping_calls.push_back(
        {locale, map_flags, *source, source_length, *destination, destination_size});
    if (fake.convert != nullptr) {
        *destination = fake.convert(*source);
    }
    return fake.succeeds(*source) ? 1 : 0;
}

// What a scan did.
struct Scan {
    int status;
    std::string listing;
    std::string error_output;
};

class ScanTest : public testing::Test {
protected:
    void SetUp() override { mapping_calls.clear(); }

    // Runs the scan into a temporary file with a fake mapping whose calls all
    // succeed, which must give status 0 and say nothing; returns the listing.
    std::string scan(WCHAR (*conversion)(WCHAR), DWORD direction_flag = LCMAP_SIMPLIFIED_CHINESE) {
        const Scan done = scan_with({conversion, always}, direction_flag);
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(done.error_output, "");
        return done.listing;
    }

    // Runs the scan into a temporary file with the given fake mapping.
    Scan scan_with(FakeMapping mapping, DWORD direction_flag = LCMAP_SIMPLIFIED_CHINESE) {
        fake = mapping;
        std::FILE* listing = std::tmpfile();
        if (listing == nullptr) {
            ADD_FAILURE() << "cannot create a temporary file";
            return {};
        }
        testing::internal::CaptureStderr();
        const int status = scan_code_units(fake_mapping, direction_flag, listing);
        Scan done{status, "", testing::internal::GetCapturedStderr()};
        std::rewind(listing);
        for (int c; (c = std::fgetc(listing)) != EOF;) {
            done.listing += static_cast<char>(c);
        }
        std::fclose(listing);
        return done;
    }

    // Runs the scan with its listing on /dev/full, where every write fails;
    // returns its exit status.
    int scan_into_full_device(WCHAR (*conversion)(WCHAR)) {
        fake = {conversion, always};
        std::FILE* full = std::fopen("/dev/full", "w");
        if (full == nullptr) {
            ADD_FAILURE() << "cannot open /dev/full";
            return -1;
        }
        const int status = scan_code_units(fake_mapping, LCMAP_SIMPLIFIED_CHINESE, full);
        std::fclose(full);
        return status;
    }
};

TEST_F(ScanTest, AsksTheMappingForEachUnitFrom0020ToFFFEInOrder) {
    for (DWORD direction_flag : {LCMAP_SIMPLIFIED_CHINESE, LCMAP_TRADITIONAL_CHINESE}) {
        mapping_calls.clear();
        scan(change_no_unit, direction_flag);
        ASSERT_EQ(mapping_calls.size(), 65503u);
        unsigned expected_unit = 0x0020;
        for (const MappingCall& call : mapping_calls) {
            SCOPED_TRACE(testing::Message() << "unit 0x" << std::hex << expected_unit);
            EXPECT_EQ(call.locale, LOCALE_NEUTRAL);
            EXPECT_EQ(call.map_flags, direction_flag);
            EXPECT_EQ(call.source, expected_unit);
            EXPECT_EQ(call.source_length, 1);
            EXPECT_EQ(call.result_before_call, call.source);
            EXPECT_EQ(call.destination_size, 1);
            ++expected_unit;
        }
    }
}

TEST_F(ScanTest, ListsEveryChangedUnitButNeverTheControlsOrFFFF) {
    std::string expected;
    for (unsigned unit = 0x0020; unit <= 0xFFFE; ++unit) {  // surrogates included
        expected += pair_line(unit, change_every_unit(static_cast<WCHAR>(unit)));
    }
    EXPECT_TRUE(same_listing(scan(change_every_unit), expected));
}

TEST_F(ScanTest, ListsNothingWhenNoUnitChanges) {
    EXPECT_EQ(scan(change_no_unit), "");
}

// A mapping that refuses every call fails the run, with one line on stderr,
// rather than pass for a table where nothing converts; one call that succeeds
// is enough. The listing is made from what the calls wrote, whatever they
// returned.
TEST_F(ScanTest, FailsOnlyWhenTheMappingRefusesEveryCall) {
    const std::string line_4E07 = pair_line(0x4E07, 0x842C);
    const char refused[] = "LCMapStringW failed for every unit\n";
    const struct {
        const char* mapping;
        FakeMapping fake;
        DWORD direction_flag;
        Scan expected;
    } cases[] = {
        {"refuses every call, writing nothing",
         {nullptr, never},
         LCMAP_SIMPLIFIED_CHINESE,
         {1, "", std::string("hanreduce: ") + refused}},
        {"refuses every call, writing a change",
         {change_only_4E07, never},
         LCMAP_TRADITIONAL_CHINESE,
         {1, line_4E07, std::string("hanexpand: ") + refused}},
        {"refuses every call but one",
         {change_only_4E07, only_for_4E07},
         LCMAP_SIMPLIFIED_CHINESE,
         {0, line_4E07, ""}},
        {"refuses the one call that would change a unit",
         {nullptr, all_but_4E07},
         LCMAP_SIMPLIFIED_CHINESE,
         {0, "", ""}},
    };
    for (const auto& tried : cases) {
        SCOPED_TRACE(tried.mapping);
        mapping_calls.clear();
        const Scan done = scan_with(tried.fake, tried.direction_flag);
        EXPECT_EQ(done.status, tried.expected.status);
        EXPECT_EQ(done.listing, tried.expected.listing);
        EXPECT_EQ(done.error_output, tried.expected.error_output);
        EXPECT_EQ(mapping_calls.size(), 65503u);
    }
}

TEST_F(ScanTest, StopsAndFailsWhenAWriteFails) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";  // macOS
    }
    EXPECT_EQ(scan_into_full_device(change_every_unit), 1);
    EXPECT_LT(mapping_calls.size(), 65503u);
}

TEST_F(ScanTest, FailsWhenTheFinalFlushFails) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";  // macOS
    }
    // One line fits in the buffer, so only the flush at the end reaches the device.
    EXPECT_EQ(scan_into_full_device(change_only_4E07), 1);
    EXPECT_EQ(mapping_calls.size(), 65503u);
}

}  // namespace
