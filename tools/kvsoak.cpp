// kvsoak: thousands of exchanges through the real library against kvterms that
// misbehave at random (--chaos). Each component object runs a host's round of
// calls on its own thread against its own kvterm (SoakObject); every outcome
// is checked against the fault that kvterm reports for that request. This file
// holds the command line, the threads and their watchdog, and the verdict on
// the run as a whole: every kind of fault happened, and the process lost no
// descriptors and no memory.

#include "ProcessGauges.h"
#include "SoakObject.h"
#include "ToolSystem.h"

#include "SocketSystem.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kvsoak::SoakObject;
using kvsoak::SoakSettings;
using kvsoak::Tally;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = R"(Usage: kvsoak [OPTIONS]

Drives the terminal driver library through its slots, as the platform does,
against kvterm --chaos: Open, uploads of several packets, downloads, clears,
DeviceTest, and Open again after every failure. Every outcome is checked
against the fault kvterm injected: success with the exact bytes both ways, or
false with the driver's error code for that fault and the link closed or kept
as the driver promises. With a rate above 0 every kind of fault must occur at
each kvterm; at rate 0 none may.

Options:
  --exchanges N      requests per component object (default 5000)
  --objects K        component objects, each on its own thread with its own
                     kvterm (default 1, at most 9)
  --address ADDR     loopback address of the first kvterm; the others take the
                     next ones (default 127.0.4.1)
  --seed S           chaos seed of the first kvterm, the others take S+1...
                     (default 4242)
  --rate R           share of requests that go wrong (default 0.3)
  --rss-limit MIB    largest allowed growth of resident memory after warm-up
                     (default 1; 0 turns the check off, e.g. under sanitizers)
  --heap-limit B     largest allowed growth of the allocator's bytes in use
                     after warm-up, in bytes per exchange on top of 4 KiB
                     (default 8; 0 turns the check off)
  --leak-per-exchange B
                     leak B bytes per exchange on purpose (default 0), so that
                     a test can see the heap check fail
  --library PATH     the driver library (default: next to kvsoak)
  --kvterm PATH      the terminal simulator (default: next to kvsoak)
  -h, --help         this text

Exit status: 0 when every outcome was right, every kind of fault occurred, no
descriptor was lost and memory did not grow over the limits; 1 otherwise; 2 for
a bad command line.
)";

// The heap check. Both figures find every object with its link closed, no
// call under way and no soak thread alive, so a sound library shows next to
// no growth (0 to 160 bytes in the runs so far). The bound is this slack, for
// a buffer that reaches a new largest size late in the run, plus a share per
// exchange after the warm-up (--heap-limit, default 8 bytes): every block
// that glibc hands out takes at least 32 bytes (16 on 32-bit systems), so a
// leak of even one small block per exchange crosses the bound within a few
// hundred exchanges, and one of 64 bytes (an 80-byte chunk) after 57, whereas
// a single late high-water mark does not scale with the run.
constexpr std::size_t kHeapSlack = 4 * 1024;

// kvsoak stops a run that makes no progress for this long: a driver call
// that never returns is a wrong outcome too, and the worst there is.
constexpr std::chrono::seconds kStallLimit{60};

struct KvsoakUsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

unsigned long long number(const std::string& text, unsigned long long max, const char* what) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value > max) {
        throw KvsoakUsageError(std::string("bad ") + what + ": " + text);
    }
    return value;
}

std::string besideMe(const char* name) {
    return toolsys::programFolder() + name + toolsys::kProgramSuffix;
}

SoakSettings parseArguments(int argc, char** argv) {
    SoakSettings settings;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw KvsoakUsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--exchanges") {
            settings.exchanges = static_cast<long>(number(value(), 100000000, "exchange count"));
        } else if (arg == "--objects") {
            settings.objects = static_cast<int>(number(value(), 9, "object count"));
            if (settings.objects == 0) throw KvsoakUsageError("--objects wants 1 to 9");
        } else if (arg == "--address") {
            settings.address = value();
        } else if (arg == "--seed") {
            // Room for the seeds of the later objects, S+1 to S+8.
            settings.seed = number(value(), ~0ull - 8, "seed");
        } else if (arg == "--rate") {
            settings.rate = value();
            char* end = nullptr;
            double rate = std::strtod(settings.rate.c_str(), &end);
            if (settings.rate.empty() || *end != '\0' || !(rate >= 0.0 && rate <= 1.0)) {
                throw KvsoakUsageError("bad rate (0 to 1): " + settings.rate);
            }
        } else if (arg == "--rss-limit") {
            std::string text = value();
            char* end = nullptr;
            settings.rssLimitMiB = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(settings.rssLimitMiB >= 0.0)) {
                throw KvsoakUsageError("bad --rss-limit: " + text);
            }
        } else if (arg == "--heap-limit") {
            settings.heapLimitPerExchange =
                static_cast<std::size_t>(number(value(), 1u << 20, "--heap-limit"));
        } else if (arg == "--leak-per-exchange") {
            settings.leakPerExchange =
                static_cast<std::size_t>(number(value(), 1u << 20, "--leak-per-exchange"));
        } else if (arg == "--library") {
            settings.library = value();
        } else if (arg == "--kvterm") {
            settings.kvterm = value();
        } else {
            throw KvsoakUsageError("unknown argument " + arg);
        }
    }
    if (settings.library.empty()) settings.library = kvhost::defaultLibraryPath();
    if (settings.kvterm.empty()) settings.kvterm = besideMe("kvterm");
    in_addr first{};
    if (inet_pton(AF_INET, settings.address.c_str(), &first) != 1 ||
        (ntohl(first.s_addr) & 0xFF) + static_cast<std::uint32_t>(settings.objects) > 255) {
        throw KvsoakUsageError(
            "--address wants an IPv4 address with room for the objects after it");
    }
    return settings;
}

// The process's figures at a checkpoint.
struct MemoryFigures {
    std::size_t resident = 0;
    std::optional<std::size_t> heap;
};

MemoryFigures measure() {
    return MemoryFigures{kvsoak::residentBytes(), kvsoak::heapBytesInUse()};
}

double mib(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}
double kib(std::size_t bytes) {
    return static_cast<double>(bytes) / 1024.0;
}

// The growth from `before` to `after`, which may be negative.
double growth(std::size_t before, std::size_t after) {
    return static_cast<double>(after) - static_cast<double>(before);
}

// Why the faults an object's kvterm reported do not prove the run, or "".
std::string faultVerdict(const Tally& tally, double rate) {
    if (rate <= 0.0) {
        long count = tally.faultCount();
        return count == 0 ? std::string() : std::to_string(count) + " faults at rate 0";
    }
    std::string missing;
    for (kvlines::FaultKind kind : kvlines::kFaultKinds) {
        if (tally.faults[static_cast<std::size_t>(kind)] == 0) {
            missing += std::string(missing.empty() ? "" : ", ") + kvlines::faultName(kind);
        }
    }
    return missing.empty() ? std::string()
                           : "no " + missing + " fault in " + std::to_string(tally.exchanges) +
                                 " exchanges; every kind must occur at least once";
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts, so that all of them share the one arena.
    kvsoak::useOneMallocArena();

    SoakSettings settings;
    try {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
                std::fputs(kUsage, stdout);
                return 0;
            }
        }
        settings = parseArguments(argc, argv);
    } catch (const KvsoakUsageError& error) {
        std::fprintf(stderr, "kvsoak: %s\nTry 'kvsoak --help'.\n", error.what());
        return 2;
    }
    // A terminal that hangs up must not end the soak with SIGPIPE.
    toolsys::ignoreBrokenPipes();

    const std::string made = toolsys::makeTemporaryFolder("kvsoak");
    if (made.empty()) {
        std::fprintf(stderr, "kvsoak: cannot make a temporary folder\n");
        return 1;
    }
    fs::path work = fs::u8path(made);

    // Read before the library's SetLocale, which may give the process a
    // decimal comma (Windows' C runtime knows Russian).
    const double chaosRate = std::strtod(settings.rate.c_str(), nullptr);
    int status = 0;
    try {
        std::vector<std::unique_ptr<SoakObject>> soaks;
        std::vector<pid_t> kvtermPids;
        for (int i = 0; i < settings.objects; ++i) {
            soaks.push_back(std::make_unique<SoakObject>(
                i, settings, work / ("object-" + std::to_string(i + 1))));
            kvtermPids.push_back(soaks.back()->kvtermPid());
            std::printf("object %d: kvterm --chaos %s on %s\n", i + 1,
                        soaks.back()->chaos().c_str(), soaks.back()->address().c_str());
        }
        std::fflush(stdout);
        // The report's figures with a decimal point, whatever locale the
        // library's SetLocale chose; the library's own texts do not depend on it.
        std::setlocale(LC_ALL, "C");

        int descriptorsBefore = kvsoak::openDescriptors();
        std::atomic<long> progress{0};
        std::vector<std::string> failures(soaks.size());  // why an object gave up

        // The warm-up and the rest run on threads of their own, one per
        // object, and the figures are taken when those threads have ended:
        // glibc counts the freed chunks that a thread keeps for reuse as in
        // use, and gives them back to the arena only when the thread ends.
        auto runPhase = [&](void (SoakObject::*phase)(std::atomic<long>&)) {
            std::atomic<int> running{0};
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < soaks.size(); ++i) {
                if (!failures[i].empty()) continue;
                ++running;
                threads.emplace_back([&, i] {
                    try {
                        (soaks[i].get()->*phase)(progress);
                    } catch (const std::exception& error) {
                        failures[i] = error.what();
                    }
                    --running;
                });
            }
            // The watchdog gives up on a stall.
            long lastProgress = -1;
            auto lastChange = Clock::now();
            while (running > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                long now = progress.load();
                if (now != lastProgress) {
                    lastProgress = now;
                    lastChange = Clock::now();
                } else if (Clock::now() - lastChange > kStallLimit) {
                    std::fprintf(stderr,
                                 "kvsoak: no progress for %lld s after %ld exchanges: a call "
                                 "never returned\n",
                                 static_cast<long long>(kStallLimit.count()), now);
                    // The stuck call cannot be undone; the kvterms are stopped by PID.
                    for (pid_t pid : kvtermPids) kvsoak::endKvterm(pid);
                    std::_Exit(1);
                }
            }
            for (auto& thread : threads) thread.join();
        };

        auto started = Clock::now();
        runPhase(&SoakObject::warmUp);
        MemoryFigures warm = measure();
        if (kvsoak::kDescriptorsSettleInWarmUp) descriptorsBefore = kvsoak::openDescriptors();
        runPhase(&SoakObject::finish);
        MemoryFigures end = measure();
        double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        int descriptorsAfter = kvsoak::openDescriptors();

        Tally sum;
        for (auto& soak : soaks) sum.add(soak->tally());
        long afterWarmUp = sum.exchanges - sum.exchangesAtWarmUp;

        std::printf("objects:             %d (one thread and one kvterm each)\n", settings.objects);
        std::printf(
            "exchanges:           %ld (%ld driver calls, %ld connections, %ld uploads "
            "completed, %ld downloads, %ld calls without a link)\n",
            sum.exchanges, sum.driverCalls, sum.connections, sum.uploadsCompleted, sum.downloads,
            sum.withoutLink);
        std::printf("faults:              %ld\n", sum.faultCount());
        for (kvlines::FaultKind kind : kvlines::kFaultKinds) {
            std::printf("  %-22s %ld\n", kvlines::faultName(kind),
                        sum.faults[static_cast<std::size_t>(kind)]);
        }
        std::printf("wrong outcomes:      %ld\n", sum.wrong);
        std::printf("descriptors:         %d before, %d after (%d lost)\n", descriptorsBefore,
                    descriptorsAfter, descriptorsAfter - descriptorsBefore);
        double rssGrowth = growth(warm.resident, end.resident);
        std::printf(
            "resident memory:     %.2f MiB after warm-up, %.2f MiB at the end "
            "(growth %.3f MiB, ",
            mib(warm.resident), mib(end.resident), rssGrowth / (1024.0 * 1024.0));
        if (settings.rssLimitMiB > 0) {
            std::printf("limit %.2f MiB)\n", settings.rssLimitMiB);
        } else {
            std::printf("not checked)\n");
        }
        // Not in size_t: a generous --heap-limit times a long run may not fit
        // in 32 bits.
        unsigned long long heapLimit =
            kHeapSlack + static_cast<unsigned long long>(settings.heapLimitPerExchange) *
                             static_cast<unsigned long long>(afterWarmUp > 0 ? afterWarmUp : 0);
        double heapGrowth = 0;
        if (warm.heap && end.heap) {
            heapGrowth = growth(*warm.heap, *end.heap);
            std::printf(
                "heap in use:         %.1f KiB after warm-up, %.1f KiB at the end (growth %.0f B "
                "in %ld exchanges, ",
                kib(*warm.heap), kib(*end.heap), heapGrowth, afterWarmUp);
            if (settings.heapLimitPerExchange > 0) {
                std::printf("limit %llu B = %zu KiB + %zu B per exchange)\n", heapLimit,
                            kHeapSlack / 1024, settings.heapLimitPerExchange);
            } else {
                std::printf("not checked)\n");
            }
        } else {
            std::printf("heap in use:         not measured (%s)\n", kvsoak::kHeapUnmeasuredReason);
        }
        std::printf("elapsed:             %.1f s\n", elapsed);
        std::fflush(stdout);

        for (std::size_t i = 0; i < soaks.size(); ++i) {
            if (failures[i].empty()) continue;
            std::fprintf(stderr, "kvsoak: object %zu gave up: %s\n", i + 1, failures[i].c_str());
            status = 1;
        }
        double rate = chaosRate;
        for (std::size_t i = 0; i < soaks.size(); ++i) {
            std::string verdict = faultVerdict(soaks[i]->tally(), rate);
            if (verdict.empty()) continue;
            std::fprintf(stderr, "kvsoak: object %zu (kvterm --chaos %s): %s\n", i + 1,
                         soaks[i]->chaos().c_str(), verdict.c_str());
            status = 1;
        }
        if (sum.wrong != 0) status = 1;
        if (descriptorsAfter != descriptorsBefore) status = 1;
        if (settings.rssLimitMiB > 0 && rssGrowth > settings.rssLimitMiB * 1024.0 * 1024.0) {
            std::fprintf(stderr, "kvsoak: resident memory grew over the limit\n");
            status = 1;
        }
        if (warm.heap && end.heap && settings.heapLimitPerExchange > 0 &&
            heapGrowth > static_cast<double>(heapLimit)) {
            std::fprintf(stderr,
                         "kvsoak: the heap grew by %.0f B in %ld exchanges, over the limit of "
                         "%llu B: a leak of about %.0f B per exchange\n",
                         heapGrowth, afterWarmUp, heapLimit,
                         afterWarmUp > 0 ? heapGrowth / static_cast<double>(afterWarmUp) : 0.0);
            status = 1;
        }
        soaks.clear();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kvsoak: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    std::printf("%s\n", status == 0 ? "kvsoak: passed" : "kvsoak: FAILED");
    return status;
}
