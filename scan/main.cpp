#include <cstdio>

#include "scan.h"

// The build defines HAN_DIRECTION_FLAG: LCMAP_SIMPLIFIED_CHINESE for hanreduce,
// LCMAP_TRADITIONAL_CHINESE for hanexpand.
constexpr DWORD direction_flag = HAN_DIRECTION_FLAG;
static_assert(direction_flag == LCMAP_SIMPLIFIED_CHINESE ||
              direction_flag == LCMAP_TRADITIONAL_CHINESE);

int main() {
    return scan_code_units(LCMapStringW, direction_flag, stdout);
}
