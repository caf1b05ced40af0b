// A seeded generator for the simulator's faults and the soak's choices:
// splitmix64, written out so that a seed means the same sequence whatever the
// compiler or its standard library's distributions.
#pragma once

#include <cstdint>

namespace kvtools {

class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The bias of a plain modulo is far below anything a soak can notice.
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }
    std::uint32_t any32() { return static_cast<std::uint32_t>(next() >> 32); }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

private:
    std::uint64_t state_;
};

}  // namespace kvtools
