// The scan, built for Windows and given a fake LCMapStringW that changes every
// unit (to unit ^ 0x8001), so that Wine runs the scan's Windows output path
// over a full listing; or, given a number N, only every Nth unit (those that
// N divides), for a listing that fills a pipe without taking long: Wine
// hands each line written to a pipe to its server. After the scan it writes
// "mapping calls: N" on stderr.
//
//     scan_every_unit [N]
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "scan.h"

namespace {

unsigned mapping_calls = 0;
unsigned long changed_units_divisor = 1;

int WINAPI fake_mapping(LCID, DWORD, LPCWSTR source, int, LPWSTR destination, int) {
    ++mapping_calls;
    if (*source % changed_units_divisor == 0) {
        *destination = static_cast<WCHAR>(*source ^ 0x8001);
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        changed_units_divisor = std::strtoul(argv[1], nullptr, 10);
    }
    const int status = scan_code_units(fake_mapping, LCMAP_SIMPLIFIED_CHINESE, stdout);
    std::fprintf(stderr, "mapping calls: %u\n", mapping_calls);
    return status;
}
