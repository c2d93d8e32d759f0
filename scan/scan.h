#pragma once

#include <cstdio>

#include "locale_mapping.h"

// Asks LCMapStringW to convert each code unit from 0x0020 to 0xFFFE alone, in
// the direction of direction_flag (LCMAP_SIMPLIFIED_CHINESE for hanreduce,
// LCMAP_TRADITIONAL_CHINESE for hanexpand), and lists every unit that changes,
// in increasing order. Returns the exit status: 0, or 1 after a failed write,
// which stops the scan and is reported in one line on stderr.
int scan_code_units(DWORD direction_flag, std::FILE* listing);
