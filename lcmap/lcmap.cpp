/*
 * Converts UTF-16 units through a two-level table: the flag picks a block index, the unit's high
 * bits pick a block of deltas, and its low bits pick the delta to add.
 */
#include "lcmap.h"

namespace {

#include "conversion_table.inc"

WCHAR convert(const std::uint16_t* block_index, WCHAR unit) {
    constexpr unsigned offset_mask = (1u << block_bits) - 1;
    const unsigned block = block_index[unit >> block_bits];
    if (block == 0) {
        return unit;  // the all-zero block, where most units are: skip its load
    }
    // The cast keeps the low 16 bits, so deltas count modulo 0x10000: 0x842C plus 0xC9DB is
    // 0x14E07, which becomes 0x4E07.
    return static_cast<WCHAR>(unit + block_deltas[block][unit & offset_mask]);
}

}  // namespace

int LCMapStringW(LCID /*locale*/, DWORD map_flags, const WCHAR* source, int source_length,
                 WCHAR* destination, int destination_size) {
    const std::uint16_t* block_index = nullptr;
    if (map_flags == LCMAP_SIMPLIFIED_CHINESE) {
        block_index = simplified_block_index;
    } else if (map_flags == LCMAP_TRADITIONAL_CHINESE) {
        block_index = traditional_block_index;
    } else {
        return 0;
    }
    // As source_length is at least 1 by the last test, that test also refuses a zero or negative
    // destination_size.
    if (source == nullptr || destination == nullptr || source_length < 1 ||
        destination_size < source_length) {
        return 0;
    }
    for (int i = 0; i < source_length; ++i) {
        destination[i] = convert(block_index, source[i]);
    }
    return source_length;
}
