#pragma once

#include <cstdint>
#include <cstdio>

// Appends one 16-byte pair line, "0xSSSS, 0xRRRR" and CR LF, to the listing.
// Returns false when the write failed.
bool write_pair(std::FILE* listing, std::uint16_t source, std::uint16_t result);
