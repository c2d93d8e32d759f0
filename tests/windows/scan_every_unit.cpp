// The scan, built for Windows against a fake LCMapStringW that changes every
// unit (to unit ^ 0x8001), so that Wine runs the scan's Windows output path
// over a full listing. After the scan it writes "mapping calls: N" on stderr.
#include <windows.h>

#include <cstdio>

#include "scan.h"

namespace {

unsigned mapping_calls = 0;

}  // namespace

// Linked ahead of kernel32's import library, so the scan calls this one; the
// linker gives the scan's dllimport reference this definition, which is what
// g++ warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
int WINAPI LCMapStringW(LCID, DWORD, LPCWSTR source, int, LPWSTR destination, int) {
    ++mapping_calls;
    *destination = static_cast<WCHAR>(*source ^ 0x8001);
    return 1;
}
#pragma GCC diagnostic pop

int main() {
    const int status = scan_code_units(LCMAP_SIMPLIFIED_CHINESE, stdout);
    std::fprintf(stderr, "mapping calls: %u\n", mapping_calls);
    return status;
}
