// A wrong program for suite_trial to give windows_tests in place of the real
// ones. Copied as hanreduce.exe, hanexpand.exe and scan_every_unit.exe, it
// plays the one it is named after, with the fault that fault.txt beside it
// names:
//   wrong_line             the listing with one line wrong
//   ignores_write_failure  the listing, with exit status 0 whatever the writes did
//   hangs                  never ends
//   shows_handles          no listing; says on stderr what its standard handles
//                          are (closed, char, disk or pipe), and how many other
//                          files and pipes it holds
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

// The files and pipes that this process holds beside its standard handles:
// the same in every run, unless a run inherits what was meant for another.
int other_files_and_pipes() {
    const HANDLE standard[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                               GetStdHandle(STD_ERROR_HANDLE)};
    int count = 0;
    for (ULONG_PTR value = 4; value < 4096; value += 4) {
        const HANDLE handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (handle == standard[0] || handle == standard[1] || handle == standard[2] ||
            !GetHandleInformation(handle, &flags)) {
            continue;
        }
        const DWORD type = GetFileType(handle);
        count += type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
    }
    return count;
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
        std::fprintf(stderr, "%s: stdin %s, stdout %s, stderr %s, other files and pipes %d\n",
                     program, kind_of(GetStdHandle(STD_INPUT_HANDLE)),
                     kind_of(GetStdHandle(STD_OUTPUT_HANDLE)),
                     kind_of(GetStdHandle(STD_ERROR_HANDLE)), other_files_and_pipes());
        return 0;
    }
    return 2;
}
