#include "scan.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char* program_name(DWORD direction_flag) {
    return direction_flag == LCMAP_SIMPLIFIED_CHINESE ? "hanreduce" : "hanexpand";
}

#ifdef _WIN32
// The system's own words for an error code, without the line end that they
// come with; null where it has none.
const char* system_message(unsigned long error, char (&text)[256]) {
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) {
        --length;
    }
    text[length] = '\0';
    return length > 0 ? text : nullptr;
}
#endif

}  // namespace

int report_write_error(DWORD direction_flag) {
    const char* reason = std::strerror(errno);
#ifdef _WIN32
    // The C runtime keeps the system's code for a failed write in _doserrno
    // and words it only through the errno that it maps it to, which can
    // mislead: a pipe whose reader has gone reads "Invalid argument" under
    // Wine. The system's message names the fault. _doserrno stays 0 where no
    // system call failed, as for a standard output that was never open.
    char message[256];
    if (_doserrno != 0 && system_message(_doserrno, message) != nullptr) {
        reason = message;
    }
#endif
    std::fprintf(stderr, "%s: write error: %s\n", program_name(direction_flag), reason);
    return 1;
}

unsigned long last_mapping_error() {
#ifdef _WIN32
    return GetLastError();
#else
    return 0;
#endif
}

int report_mapping_failure(DWORD direction_flag, [[maybe_unused]] unsigned long error) {
    const char* program = program_name(direction_flag);
#ifdef _WIN32
    char message[256];
    if (error != 0 && system_message(error, message) != nullptr) {
        std::fprintf(stderr, "%s: LCMapStringW failed for every unit: %s\n", program, message);
        return 1;
    }
#endif
    std::fprintf(stderr, "%s: LCMapStringW failed for every unit\n", program);
    return 1;
}
