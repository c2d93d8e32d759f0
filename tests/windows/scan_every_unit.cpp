// The scan, built for Windows and given a fake LCMapStringW that changes every
// unit (to unit ^ 0x8001), so that Wine runs the scan's Windows output path
// over a full listing. After the scan it writes "mapping calls: N" on stderr.
#include <windows.h>

#include <cstdio>

#include "scan.h"

namespace {

unsigned mapping_calls = 0;

int WINAPI fake_mapping(LCID, DWORD, LPCWSTR source, int, LPWSTR destination, int) {
    ++mapping_calls;
    *destination = static_cast<WCHAR>(*source ^ 0x8001);
    return 1;
}

}  // namespace

int main() {
    const int status = scan_code_units(fake_mapping, LCMAP_SIMPLIFIED_CHINESE, stdout);
    std::fprintf(stderr, "mapping calls: %u\n", mapping_calls);
    return status;
}
