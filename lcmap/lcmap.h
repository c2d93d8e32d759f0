// A stand-in for the one piece of the Windows locale API that the scan needs,
// for platforms without kernel32. Names and values are the platform's.
#pragma once

#include <cstdint>

using WCHAR = char16_t;  // one UTF-16 code unit
using DWORD = std::uint32_t;
using LCID = DWORD;

inline constexpr LCID LOCALE_NEUTRAL = 0;
inline constexpr DWORD LCMAP_SIMPLIFIED_CHINESE = 0x02000000;
inline constexpr DWORD LCMAP_TRADITIONAL_CHINESE = 0x04000000;

// Converts source[0 .. source_length) unit by unit, Traditional to Simplified
// Chinese (LCMAP_SIMPLIFIED_CHINESE) or back (LCMAP_TRADITIONAL_CHINESE), into
// destination, and returns source_length. Units without a one-unit conversion
// are copied unchanged. The locale is not consulted: one table serves all.
//
// Returns 0 and writes nothing for any other flags, a null pointer, a
// source_length below 1 (so no NUL-terminated source) or a destination_size
// smaller than source_length (so no size query).
int LCMapStringW(LCID locale, DWORD map_flags, const WCHAR* source, int source_length,
                 WCHAR* destination, int destination_size);
