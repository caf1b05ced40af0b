#pragma once

#include <cstddef>

#include "BenchSupport.h"

namespace bench {

// UTF-8 <-> UTF-16 on `textBytes` of ASCII and of Cyrillic table text.
void measureConverters(Table& table, std::size_t textBytes, int rounds);

}  // namespace bench
