#pragma once

#include <cstdio>

#include "locale_mapping.h"
#include "pair_writer.h"

// LCMapStringW's type, calling convention included: the programs pass
// kernel32's function or the stand-in, the tests a fake.
using LocaleMapping = decltype(&LCMapStringW);

// Says on stderr that writing the listing failed, naming the program by its
// direction; returns the exit status, 1.
int report_write_error(DWORD direction_flag);

// The platform's code for why the last mapping call failed: GetLastError()'s
// on Windows, 0 elsewhere, where the stand-in gives none.
unsigned long last_mapping_error();

// Says on stderr that the mapping refused every unit, naming the program and
// the platform's reason where error gives one; returns the exit status, 1.
int report_mapping_failure(DWORD direction_flag, unsigned long error);

// Asks map to convert each code unit from 0x0020 to 0xFFFE alone, in the
// direction of direction_flag (LCMAP_SIMPLIFIED_CHINESE for hanreduce,
// LCMAP_TRADITIONAL_CHINESE for hanexpand), and lists every unit that changes,
// in increasing order. Returns the exit status: 0, or 1 after a failed write,
// which stops the scan, or when not one mapping call succeeded (returned a
// nonzero count), which would otherwise pass for a table where nothing
// converts; either is reported in one line on stderr.
//
// Defined here so that the compiler sees the mapping and the direction that a
// program passes, and specialises the loop for them without link-time help.
inline int scan_code_units(LocaleMapping map, DWORD direction_flag, std::FILE* listing) {
    constexpr unsigned first_unit = 0x0020;
    constexpr unsigned last_unit = 0xFFFE;
    bool any_call_succeeded = false;
    for (unsigned unit = first_unit; unit <= last_unit; ++unit) {
        const WCHAR source = static_cast<WCHAR>(unit);
        WCHAR result = source;  // stays the source when the mapping writes nothing
        if (map(LOCALE_NEUTRAL, direction_flag, &source, 1, &result, 1) != 0) {
            any_call_succeeded = true;
        }
        if (result != source && !write_pair(listing, source, result)) {
            return report_write_error(direction_flag);
        }
    }
    // Taken before the flush, whose writes may set the platform's error.
    const unsigned long mapping_error = any_call_succeeded ? 0 : last_mapping_error();
    if (std::fflush(listing) != 0 || std::ferror(listing)) {
        return report_write_error(direction_flag);
    }
    return any_call_succeeded ? 0 : report_mapping_failure(direction_flag, mapping_error);
}
