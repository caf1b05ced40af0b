// kvbench: the speed and memory goals of the driver, measured side by side in
// one run and printed as one table.
//
//   kvbench [--rounds N] [--calls N] [--only memory|small|bulk|converters] [--check]
//
// --only runs one part (for profiling it); --check makes the exit status 1
// when a goal is not met. A kvbench built by `scripts/bench.sh --against REF`
// also has `--only against`: this tree's converters against REF's. The terminal peer
// listens on 127.0.2.1:9004 in a child process.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "BenchSupport.h"
#include "Converters.h"
#include "Exchange.h"
#ifdef KV_BENCH_AGAINST_NAME
#include "Against.h"
#endif

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;
constexpr char kPeerAddress[] = "127.0.2.1";

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    int calls = 1000;
    bool check = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
            calls = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else if (std::strcmp(argv[i], "--check") == 0) {
            check = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--rounds N] [--calls N] [--only memory|small|bulk|converters] "
                         "[--check]\n",
                         argv[0]);
            return 2;
        }
    }
    if (rounds < 1 || calls < 1) {
        std::fprintf(stderr, "rounds and calls must be at least 1\n");
        return 2;
    }

#ifdef KV_BENCH_AGAINST_NAME
    // Converters only, no terminal peer: this tree's against another revision's.
    if (only == "against") {
        try {
            bench::compareConverters(32 * kMiB, rounds, KV_BENCH_AGAINST_NAME);
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kvbench: %s\n", e.what());
            return 2;
        }
    }
#endif
    try {
        bench::Table table;
        // Started before anything large is allocated here, so that the child
        // shares none of it.
        bench::PeerProcess peer(kPeerAddress, 64 * kMiB);
        std::printf("kvbench: %d rounds; terminal peer on %s:9004 (pid of its own)\n", rounds,
                    kPeerAddress);

        auto part = [&](const char* name, const char* title) {
            if (!only.empty() && only != name) return false;
            std::printf("measuring %s...\n", title);
            std::fflush(stdout);
            return true;
        };
        if (part("memory", "peak memory"))
            bench::measurePeakMemory(table, peer.address(), 64 * kMiB);
        if (part("small", "the small exchange"))
            bench::measureSmallExchange(table, peer, rounds, calls);
        if (part("bulk", "bulk transfers"))
            bench::measureBulkTransfers(table, peer.address(), 64 * kMiB, rounds);
        if (part("converters", "converters")) bench::measureConverters(table, 32 * kMiB, rounds);

        table.print();
        const bool met = table.allMet();
        std::printf("\n%s\n", met ? "every goal met" : "some goals NOT MET");
        return check && !met ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvbench: %s\n", e.what());
        return 2;
    }
}
