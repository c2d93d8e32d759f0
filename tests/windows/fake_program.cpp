// A wrong program for suite_trial to give windows_tests in place of the real
// ones. Copied as hanreduce.exe, hanexpand.exe and scan_every_unit.exe, it
// plays the one it is named after, with the fault that fault.txt beside it
// names:
//   wrong_line             the listing with one line wrong
//   ignores_write_failure  the listing, with exit status 0 whatever the writes did
//   hangs                  never ends
//   shows_handles          no listing; says on stderr what its standard handles
//                          are (closed, char, disk or pipe), how many other
//                          files and pipes it holds, and how many of all its
//                          handles lead to the suite's own standard handles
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

LocaleMapping played_mapping = LCMapStringW;

// The mapping of the program played, but 0x4E00 becomes 0x4E01.
int WINAPI mapping_with_a_wrong_unit(LCID locale, DWORD flags, LPCWSTR source, int length,
                                     LPWSTR destination, int size) {
    const int written = played_mapping(locale, flags, source, length, destination, size);
    if (*source == 0x4E00) {
        *destination = 0x4E01;
    }
    return written;
}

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
            return "unknown";
    }
}

// Whether a handle leads to one of the files that suite_trial gives the
// suite as its standard handles: those beside this program named "suite-".
bool is_the_suites(HANDLE handle) {
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        return false;
    }
    union {
        FILE_NAME_INFO info;
        char room[sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(WCHAR)];
    } name;
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, &name, sizeof name)) {
        return false;
    }
    const WCHAR* const path = name.info.FileName;
    const size_t length = name.info.FileNameLength / sizeof(WCHAR);
    size_t base = length;
    while (base > 0 && path[base - 1] != L'\\') {
        --base;
    }
    const wchar_t prefix[] = L"suite-";
    constexpr size_t prefix_length = sizeof prefix / sizeof *prefix - 1;
    return length - base >= prefix_length && std::wcsncmp(path + base, prefix, prefix_length) == 0;
}

// The handles that this process holds: the files and pipes beside its
// standard handles, the same in every run unless a run inherits what was
// meant for another; and those of all that lead to the suite's own standard
// handles, none unless the suite passes them on.
struct Held {
    int other_files_and_pipes = 0;
    int the_suites = 0;
};

Held held_handles() {
    const HANDLE standard[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                               GetStdHandle(STD_ERROR_HANDLE)};
    Held held;
    for (ULONG_PTR value = 4; value < 4096; value += 4) {
        const HANDLE handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (!GetHandleInformation(handle, &flags)) {
            continue;
        }
        held.the_suites += is_the_suites(handle);
        bool is_standard = false;
        for (HANDLE given : standard) {
            is_standard = is_standard || handle == given;
        }
        const DWORD type = GetFileType(handle);
        held.other_files_and_pipes +=
            !is_standard && (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE);
    }
    return held;
}

}  // namespace

int main() {
    wchar_t path[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH - 16) {
        return 2;
    }
    wchar_t* name = path + length;
    while (name > path && name[-1] != L'\\' && name[-1] != L'/') {
        --name;
    }
    DWORD direction_flag = LCMAP_SIMPLIFIED_CHINESE;
    const char* program = "hanreduce";
    if (std::wcscmp(name, L"hanexpand.exe") == 0) {
        direction_flag = LCMAP_TRADITIONAL_CHINESE;
        program = "hanexpand";
    } else if (std::wcscmp(name, L"scan_every_unit.exe") == 0) {
        played_mapping = every_unit_mapping;
    }
    std::wmemcpy(name, L"fault.txt", sizeof "fault.txt");
    char fault[32] = "";
    const HANDLE file =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD got = 0;
    if (file == INVALID_HANDLE_VALUE || !ReadFile(file, fault, sizeof fault - 1, &got, nullptr)) {
        return 2;
    }
    CloseHandle(file);
    fault[got] = '\0';

    if (std::strcmp(fault, "wrong_line") == 0) {
        const int status = scan_code_units(mapping_with_a_wrong_unit, direction_flag, stdout);
        std::fprintf(stderr, "%s",
                     played_mapping == every_unit_mapping ? "mapping calls: 65503\n" : "");
        return status;
    }
    if (std::strcmp(fault, "ignores_write_failure") == 0) {
        for (unsigned unit = 0x0020; unit <= 0xFFFE; ++unit) {
            const WCHAR source = static_cast<WCHAR>(unit);
            WCHAR result = source;
            played_mapping(LOCALE_NEUTRAL, direction_flag, &source, 1, &result, 1);
            if (result != source) {
                std::printf("0x%04X, 0x%04X\n", unit, unsigned{result});
            }
        }
        std::fprintf(stderr, "%s",
                     played_mapping == every_unit_mapping ? "mapping calls: 65503\n" : "");
        return 0;
    }
    if (std::strcmp(fault, "hangs") == 0) {
        Sleep(INFINITE);
    }
    if (std::strcmp(fault, "shows_handles") == 0) {
        const Held held = held_handles();
        std::fprintf(stderr,
                     "%s: stdin %s, stdout %s, stderr %s, other files and pipes %d, "
                     "the suite's own %d\n",
                     program, kind_of(GetStdHandle(STD_INPUT_HANDLE)),
                     kind_of(GetStdHandle(STD_OUTPUT_HANDLE)),
                     kind_of(GetStdHandle(STD_ERROR_HANDLE)), held.other_files_and_pipes,
                     held.the_suites);
        return 0;
    }
    return 2;
}
