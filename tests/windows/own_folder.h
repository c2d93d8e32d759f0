// The folder of the running program, for the test programs that run others
// that lie beside them.
#pragma once

#include <windows.h>

// Puts this program's folder, with a separator at its end, in folder; false
// where its path does not fit.
inline bool get_own_folder(wchar_t (&folder)[MAX_PATH + 1]) {
    const DWORD length = GetModuleFileNameW(nullptr, folder, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) {
        return false;
    }
    wchar_t* end = folder + length;
    while (end > folder && end[-1] != L'\\' && end[-1] != L'/') {
        --end;
    }
    *end = L'\0';
    return true;
}
