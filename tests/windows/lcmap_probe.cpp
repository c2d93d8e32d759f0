// Lists what this Windows' own LCMapStringW does with each code unit alone,
// for the direction flag given as the argument (0x02000000 or 0x04000000):
// one "SSSS RRRR" line, LF only, for every unit from 0x0000 to 0xFFFF that
// comes back different. The Wine tests compare the programs with it.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lcmap_probe DIRECTION_FLAG\n");
        return 2;
    }
    const DWORD direction_flag = std::strtoul(argv[1], nullptr, 16);
    _setmode(_fileno(stdout), _O_BINARY);  // its own bytes, unlike the programs' text mode
    for (unsigned unit = 0; unit <= 0xFFFF; ++unit) {
        const WCHAR source = static_cast<WCHAR>(unit);
        WCHAR result = source;
        LCMapStringW(LOCALE_NEUTRAL, direction_flag, &source, 1, &result, 1);
        if (result != source) {
            std::printf("%04X %04X\n", unit, unsigned{result});
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
