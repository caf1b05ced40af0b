#pragma once

#include <cstddef>

namespace bench {

// This tree's converters against those of revision `ref`, built into the
// program with KV_BENCH_AGAINST_UTILS (scripts/bench.sh --against REF).
void compareConverters(std::size_t textBytes, int rounds, const char* ref);

}  // namespace bench
