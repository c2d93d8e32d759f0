#include "scan.h"

#include <cerrno>
#include <cstring>

#include "pair_writer.h"

namespace {

constexpr unsigned first_unit = 0x0020;
constexpr unsigned last_unit = 0xFFFE;

int report_write_error(DWORD direction_flag) {
    const char* program = direction_flag == LCMAP_SIMPLIFIED_CHINESE ? "hanreduce" : "hanexpand";
    std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(errno));
    return 1;
}

}  // namespace

int scan_code_units(DWORD direction_flag, std::FILE* listing) {
    for (unsigned unit = first_unit; unit <= last_unit; ++unit) {
        const WCHAR source = static_cast<WCHAR>(unit);
        WCHAR result = source;  // stays the source when the mapping writes nothing
        LCMapStringW(LOCALE_NEUTRAL, direction_flag, &source, 1, &result, 1);
        if (result != source && !write_pair(listing, source, result)) {
            return report_write_error(direction_flag);
        }
    }
    if (std::fflush(listing) != 0 || std::ferror(listing)) {
        return report_write_error(direction_flag);
    }
    return 0;
}
