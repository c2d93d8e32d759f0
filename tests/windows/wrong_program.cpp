// The wrong program that windows_tests runs as its controls, to show that its
// checks fail what they must and that each run gets the handles it names. It
// plays the scan of every unit (as scan_every_unit does) with the fault named:
//
//     wrong_program wrong_line | exits_0_after_failed_write | hangs | shows_handles FILE
//
//   wrong_line                  lists 0x4E00 as 0x4E01, the one wrong line
//   exits_0_after_failed_write  says that a write failed, and exits 0
//   hangs                       never ends
//   shows_handles FILE          writes nothing on its standard handles, and
//                               what it holds into FILE, which must exist: the
//                               kinds of its standard handles and how many
//                               other folders, files and pipes it has
//                               (show_handles())
//
// Exits 2 for any other argument.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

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

// The kind of a standard handle, as GetFileType gives it, or closed.
const char* kind_of(HANDLE handle) {
    // A process given INVALID_HANDLE_VALUE sees it so on Windows, and NULL
    // under Wine.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return "closed";
    }
    switch (GetFileType(handle)) {
        case FILE_TYPE_CHAR:
            return "char";
        case FILE_TYPE_DISK:
            return "disk";
        case FILE_TYPE_PIPE:
            return "pipe";
        default:
            return "other";
    }
}

// Inherited handles keep the values that they have in windows_tests, which
// holds a few hundred at most; this bound leaves room for many times that.
constexpr ULONG_PTR handle_values_end = 0x4000;

// The folders, files and pipes that this process holds beside its standard
// handles: those of its own (a fresh one holds its current folder), and any
// that it was given beyond them.
struct Others {
    int folders = 0;
    int files = 0;
    int pipes = 0;
};

Others other_handles() {
    const HANDLE standard[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                               GetStdHandle(STD_ERROR_HANDLE)};
    Others others;
    for (ULONG_PTR value = 4; value < handle_values_end; value += 4) {
        const HANDLE handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (!GetHandleInformation(handle, &flags) || handle == standard[0] ||
            handle == standard[1] || handle == standard[2]) {
            continue;
        }
        BY_HANDLE_FILE_INFORMATION file = {};
        switch (GetFileType(handle)) {
            case FILE_TYPE_DISK:
                if (GetFileInformationByHandle(handle, &file) &&
                    file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    ++others.folders;
                } else {
                    ++others.files;
                }
                break;
            case FILE_TYPE_PIPE:
                ++others.pipes;
                break;
        }
    }
    return others;
}

// The file that the rest of the command line names, after the program and the
// fault, as windows_tests writes it: a wide path, which argv may not hold.
const wchar_t* named_file() {
    const wchar_t* rest = GetCommandLineW();
    if (*rest == L'"') {
        rest = std::wcschr(rest + 1, L'"');
        rest = rest == nullptr ? L"" : rest + 1;
    }
    for (int words = 0; words < 2; ++words) {
        while (*rest != L'\0' && *rest != L' ') {
            ++rest;
        }
        while (*rest == L' ') {
            ++rest;
        }
    }
    return rest;
}

// Writes what this process holds into the file named, which it opens only
// once it has counted: a line each for the kinds of stdin, stdout and stderr,
// then for the counts of its other folders, files and pipes. Returns 0 where
// all was written, 1 otherwise.
int show_handles() {
    const Others others = other_handles();
    char text[200];
    const int length = std::snprintf(
        text, sizeof text,
        "stdin %s\r\nstdout %s\r\nstderr %s\r\nfolders %d\r\nother files %d\r\n"
        "other pipes %d\r\n",
        kind_of(GetStdHandle(STD_INPUT_HANDLE)), kind_of(GetStdHandle(STD_OUTPUT_HANDLE)),
        kind_of(GetStdHandle(STD_ERROR_HANDLE)), others.folders, others.files, others.pipes);
    // The file stays the suite's, which deletes it when it closes its handle.
    const HANDLE file = CreateFileW(named_file(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    DWORD written = 0;
    const bool wrote = file != INVALID_HANDLE_VALUE &&
                       WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr) &&
                       written == static_cast<DWORD>(length);
    return file != INVALID_HANDLE_VALUE && CloseHandle(file) && wrote ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "shows_handles") == 0) {
        return show_handles();
    }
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
    return 2;
}
