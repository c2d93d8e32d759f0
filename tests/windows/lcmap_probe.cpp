// Lists what this Windows' own LCMapStringW does with each code unit alone,
// for each direction flag given as an argument (0x02000000, 0x04000000): one
// "FFFFFFFF SSSS RRRR" line, LF only, for every flag and every unit from
// 0x0000 to 0xFFFF that comes back different. The Wine tests compare the
// programs with it.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lcmap_probe DIRECTION_FLAG...\n");
        return 2;
    }
    _setmode(_fileno(stdout), _O_BINARY);  // its own bytes, unlike the programs' text mode
    for (int argument = 1; argument < argc; ++argument) {
        const DWORD direction_flag = std::strtoul(argv[argument], nullptr, 16);
        for (unsigned unit = 0; unit <= 0xFFFF; ++unit) {
            const WCHAR source = static_cast<WCHAR>(unit);
            WCHAR result = source;
            LCMapStringW(LOCALE_NEUTRAL, direction_flag, &source, 1, &result, 1);
            if (result != source) {
                std::printf("%08lX %04X %04X\n", direction_flag, unit, unsigned{result});
            }
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
