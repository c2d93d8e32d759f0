// The wrong program that windows_tests runs as its controls, to show that its
// checks fail what they must and that each run gets the handles it names. It
// plays the scan of every unit (as scan_every_unit does) with the fault named:
//
//     wrong_program wrong_line | exits_0_after_failed_write | hangs | shows_handles
//
//   wrong_line                  lists 0x4E00 as 0x4E01, the one wrong line
//   exits_0_after_failed_write  says that a write failed, and exits 0
//   hangs                       never ends
//   shows_handles               writes nothing, and exits with what it holds:
//                               the kinds of its standard handles and how many
//                               other files and pipes it has (handles_status())
//
// Exits 2 for any other argument.
#include <windows.h>

#include <cstring>

#include "scan.h"

namespace {

int WINAPI every_unit_mapping(LCID, DWORD, LPCWSTR source, int, LPWSTR destination, int) {
    *destination = static_cast<WCHAR>(*source ^ 0x8001);
    return 1;
}

int WINAPI mapping_with_a_wrong_unit(LCID locale, DWORD flags, LPCWSTR source, int length,
                                     LPWSTR destination, int size) {
    const int written = every_unit_mapping(locale, flags, source, length, destination, size);
    if (*source == 0x4E00) {
        *destination = 0x4E01;
    }
    return written;
}

// The kinds as windows_tests reads them; 0 is none, so that a status that is
// not this program's own names no handle.
enum Kind { closed = 1, character = 2, disk = 3, pipe = 4, other = 5 };

Kind kind_of(HANDLE handle) {
    // A process given INVALID_HANDLE_VALUE sees it so on Windows, and NULL
    // under Wine.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return closed;
    }
    switch (GetFileType(handle)) {
        case FILE_TYPE_CHAR:
            return character;
        case FILE_TYPE_DISK:
            return disk;
        case FILE_TYPE_PIPE:
            return pipe;
        default:
            return other;
    }
}

// Inherited handles keep the values that they have in windows_tests, which
// holds a few hundred at most; this bound leaves room for many times that.
constexpr ULONG_PTR handle_values_end = 0x4000;

// The files and pipes that this process holds beside its standard handles:
// those a process holds of its own (a fresh one on Windows holds its current
// folder), and any that it inherited but was not given.
int other_files_and_pipes() {
    const HANDLE standard[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                               GetStdHandle(STD_ERROR_HANDLE)};
    int count = 0;
    for (ULONG_PTR value = 4; value < handle_values_end; value += 4) {
        const HANDLE handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (!GetHandleInformation(handle, &flags) || handle == standard[0] ||
            handle == standard[1] || handle == standard[2]) {
            continue;
        }
        const DWORD type = GetFileType(handle);
        count += type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
    }
    return count;
}

// What this process holds, in one exit status that needs no handle to tell:
// the count of other files and pipes, then a hex digit each for the kinds of
// stdin, stdout and stderr: 0x2234 is two others, stdin character, stdout
// disk and stderr pipe.
DWORD handles_status() {
    return static_cast<DWORD>(other_files_and_pipes()) << 12 |
           kind_of(GetStdHandle(STD_INPUT_HANDLE)) << 8 |
           kind_of(GetStdHandle(STD_OUTPUT_HANDLE)) << 4 | kind_of(GetStdHandle(STD_ERROR_HANDLE));
}

}  // namespace

int main(int argc, char** argv) {
    const char* const fault = argc == 2 ? argv[1] : "";
    if (std::strcmp(fault, "wrong_line") == 0) {
        return scan_code_units(mapping_with_a_wrong_unit, LCMAP_SIMPLIFIED_CHINESE, stdout);
    }
    if (std::strcmp(fault, "exits_0_after_failed_write") == 0) {
        scan_code_units(every_unit_mapping, LCMAP_SIMPLIFIED_CHINESE, stdout);
        return 0;
    }
    if (std::strcmp(fault, "hangs") == 0) {
        Sleep(INFINITE);
    }
    if (std::strcmp(fault, "shows_handles") == 0) {
        return static_cast<int>(handles_status());
    }
    return 2;
}
