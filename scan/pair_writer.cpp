#include "pair_writer.h"

namespace {

// Windows writes every "\n" to its text-mode stdout as CR LF; elsewhere the CR
// goes in by hand, so the bytes are the same on every platform.
#ifdef _WIN32
constexpr char pair_line_format[] = "0x%04X, 0x%04X\n";
#else
constexpr char pair_line_format[] = "0x%04X, 0x%04X\r\n";
#endif

}  // namespace

bool write_pair(std::FILE* listing, std::uint16_t source, std::uint16_t result) {
    // mingw-w64's own printf returns the formatted length even when msvcrt
    // failed to write it; the stream's error flag is what tells.
    return std::fprintf(listing, pair_line_format, unsigned{source}, unsigned{result}) >= 0 &&
           !std::ferror(listing);
}
