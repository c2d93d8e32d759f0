#include "scan.h"

#include <cerrno>
#include <cstring>

int report_write_error(DWORD direction_flag) {
    const char* program = direction_flag == LCMAP_SIMPLIFIED_CHINESE ? "hanreduce" : "hanexpand";
    std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(errno));
    return 1;
}
