// LCMapStringW and its flags: kernel32's own on Windows, our stand-in elsewhere.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN  // LCMapStringW alone, without the rest of Win32 to parse
#include <windows.h>
#else
#include "lcmap.h"
#endif
