// LCMapStringW and its flags: kernel32's own on Windows, our stand-in elsewhere.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include "lcmap.h"
#endif
