/*
 * Times the mapping alone over the scan's range of units, and the whole scan with its listing sent
 * to /dev/null, each in both directions, so that the cost of the lookups can be told from that of
 * formatting and writing lines.
 */
#include <benchmark/benchmark.h>

#include <cstdio>

#include "scan.h"

namespace {

void lookup_every_unit(benchmark::State& state, DWORD direction_flag) {
    for (auto _ : state) {
        for (unsigned unit = 0x0020; unit <= 0xFFFE; ++unit) {
            const WCHAR source = static_cast<WCHAR>(unit);
            WCHAR result = source;
            LCMapStringW(LOCALE_NEUTRAL, direction_flag, &source, 1, &result, 1);
            benchmark::DoNotOptimize(result);
        }
    }
    // The loop includes both ends, so one pass makes 0xFFFE - 0x0020 + 1 = 65503 calls.
    state.SetItemsProcessed(state.iterations() * (0xFFFF - 0x0020));
}

void whole_scan(benchmark::State& state, DWORD direction_flag) {
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink == nullptr) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(scan_code_units(LCMapStringW, direction_flag, sink));
    }
    std::fclose(sink);
}

BENCHMARK_CAPTURE(lookup_every_unit, simplified, LCMAP_SIMPLIFIED_CHINESE);
BENCHMARK_CAPTURE(lookup_every_unit, traditional, LCMAP_TRADITIONAL_CHINESE);
BENCHMARK_CAPTURE(whole_scan, hanreduce, LCMAP_SIMPLIFIED_CHINESE);
BENCHMARK_CAPTURE(whole_scan, hanexpand, LCMAP_TRADITIONAL_CHINESE);

}  // namespace
