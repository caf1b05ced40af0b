// kvsoak: thousands of exchanges through the real library against kvterms that
// misbehave at random (--chaos). Each component object runs a host's round of
// calls on its own thread against its own kvterm (SoakObject); every outcome
// is checked against the fault that kvterm reports for that request. This file
// holds the command line, the threads and their watchdog, and the verdict on
// the run as a whole: every kind of fault happened at each kvterm about as often
// as asked, the process lost no descriptors and no memory, and it ended in time.

#include "ProcessGauges.h"
#include "SoakObject.h"
#include "ToolSystem.h"

#include "SocketSystem.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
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
each kvterm, and about as often as the rate makes likely; at rate 0 none may.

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
                     (default 8; 0 turns the check off); from three fifths of
                     the run to its end only the 4 KiB are allowed
  --deadline S       give up when the run has not ended after S seconds,
                     naming the driver call that has not returned (default 0:
                     no deadline; a call that hangs for a minute ends it anyway)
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
//
// A leak tied to a rarer event (an error reply, a connection) stays under any
// slope per exchange, so the heap is measured once more at three fifths of
// the run, and from there to the end it may grow by the slack alone: a leak
// of any size on any event that recurs crosses it once the run is long enough.
constexpr std::size_t kHeapSlack = 4 * 1024;

// How far the count of a kind of fault may stray from the count due at the
// asked rate, in standard deviations: a sound kvterm lands outside it about
// once in 16,000 checks, one at a tenth of the rate at 5,000 exchanges 14 or
// more deviations away on the six kinds that any request can meet.
constexpr double kFaultDeviations = 4.0;

// kvsoak stops a run that makes no progress for this long, or in which one
// driver call has not returned for this long while the other objects go on:
// a driver call that never returns is a wrong outcome too, and the worst
// there is.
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
        } else if (arg == "--deadline") {
            settings.deadlineSeconds = static_cast<long>(number(value(), 1000000, "--deadline"));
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
// Each object is judged alone: the sum of several could hide a kvterm that
// never injects some kind.
std::string faultVerdict(const Tally& tally, double rate, const std::string& rateText) {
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
    if (!missing.empty()) {
        return "no " + missing + " fault in " + std::to_string(tally.exchanges) +
               " exchanges; every kind must occur at least once";
    }
    // kvterm injects a fault with chance `rate` and picks its kind evenly
    // among those that fit the reply: all seven for a download, whose reply
    // has a payload to hang up in, the other six for the rest. So each count
    // is a sum of independent trials, with this mean and variance.
    const double downloads = static_cast<double>(tally.downloadRequests);
    const double others = static_cast<double>(tally.exchanges - tally.downloadRequests);
    const double pDownload = rate / 7.0;
    const double pOther = rate / 6.0;
    std::string off;
    for (kvlines::FaultKind kind : kvlines::kFaultKinds) {
        const bool anyRequest = kind != kvlines::FaultKind::HangUpInPayload;
        const double mean = downloads * pDownload + (anyRequest ? others * pOther : 0.0);
        const double variance = downloads * pDownload * (1.0 - pDownload) +
                                (anyRequest ? others * pOther * (1.0 - pOther) : 0.0);
        // Plus one, as the counts are whole numbers.
        const double allowed = kFaultDeviations * std::sqrt(variance) + 1.0;
        const long count = tally.faults[static_cast<std::size_t>(kind)];
        if (std::fabs(static_cast<double>(count) - mean) <= allowed) continue;
        char text[160];
        std::snprintf(text, sizeof text, "%s%s %ld (due %.1f +- %.1f)", off.empty() ? "" : ", ",
                      kvlines::faultName(kind), count, mean, allowed);
        off += text;
    }
    return off.empty() ? std::string()
                       : "fault counts off the rate " + rateText + " in " +
                             std::to_string(tally.exchanges) + " exchanges: " + off;
}

// The run cannot go on: says why and where each object is, stops the kvterms
// by PID and ends the process. The stuck call cannot be undone.
[[noreturn]] void giveUp(const std::string& why,
                         const std::vector<std::unique_ptr<SoakObject>>& soaks) {
    std::fprintf(stderr, "kvsoak: %s\n", why.c_str());
    for (const auto& soak : soaks) std::fprintf(stderr, "kvsoak: %s\n", soak->whereNow().c_str());
    for (const auto& soak : soaks) kvsoak::endKvterm(soak->kvtermPid());
    std::printf("kvsoak: FAILED\n");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

static int run(int argc, char** argv) {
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
        return 2;
    }
    fs::path work = fs::u8path(made);

    // Read before the library's SetLocale, which may give the process a
    // decimal comma (Windows' C runtime knows Russian).
    const double chaosRate = std::strtod(settings.rate.c_str(), nullptr);
    int status = 0;
    try {
        auto launched = Clock::now();  // the deadline counts from here
        std::vector<std::unique_ptr<SoakObject>> soaks;
        for (int i = 0; i < settings.objects; ++i) {
            soaks.push_back(std::make_unique<SoakObject>(
                i, settings, work / ("object-" + std::to_string(i + 1))));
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
            // The watchdog gives up on a stall and at the deadline.
            long lastProgress = -1;
            auto lastChange = Clock::now();
            while (running > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                long now = progress.load();
                if (now != lastProgress) {
                    lastProgress = now;
                    lastChange = Clock::now();
                } else if (Clock::now() - lastChange > kStallLimit) {
                    giveUp("no progress for " + std::to_string(kStallLimit.count()) +
                               " s after " + std::to_string(now) +
                               " exchanges: a call never returned",
                           soaks);
                }
                for (const auto& soak : soaks) {
                    if (soak->secondsInCall() > static_cast<double>(kStallLimit.count())) {
                        giveUp("a driver call has not returned for " +
                                   std::to_string(kStallLimit.count()) + " s",
                               soaks);
                    }
                }
                if (settings.deadlineSeconds > 0 &&
                    Clock::now() - launched > std::chrono::seconds(settings.deadlineSeconds)) {
                    giveUp("the run did not end within its deadline of " +
                               std::to_string(settings.deadlineSeconds) + " s",
                           soaks);
                }
            }
            for (auto& thread : threads) thread.join();
        };

        auto started = Clock::now();
        runPhase(&SoakObject::warmUp);
        MemoryFigures warm = measure();
        if (kvsoak::kDescriptorsSettleInWarmUp) descriptorsBefore = kvsoak::openDescriptors();
        runPhase(&SoakObject::runToLateCheck);
        MemoryFigures late = measure();
        runPhase(&SoakObject::finish);
        MemoryFigures end = measure();
        double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        int descriptorsAfter = kvsoak::openDescriptors();
        // Windows lets go of the handles of threads that have just ended a
        // moment later, and wine's server later still on a busy machine: a
        // count above the first is read again for up to two seconds. A handle
        // the library really lost stays counted.
        for (int i = 0; kvsoak::kDescriptorsSettleInWarmUp && i < 20 &&
                        descriptorsAfter > descriptorsBefore;
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            descriptorsAfter = kvsoak::openDescriptors();
        }

        Tally sum;
        for (auto& soak : soaks) sum.add(soak->tally());
        long afterWarmUp = sum.exchanges - sum.exchangesAtWarmUp;
        long afterLateCheck = sum.exchanges - sum.exchangesAtLateCheck;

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
        double lateHeapGrowth = 0;
        bool heapMeasured = warm.heap && late.heap && end.heap;
        if (heapMeasured) {
            heapGrowth = growth(*warm.heap, *end.heap);
            lateHeapGrowth = growth(*late.heap, *end.heap);
            std::printf(
                "heap in use:         %.1f KiB after warm-up, %.1f KiB at three fifths, %.1f KiB "
                "at the end\n"
                "                     (growth %.0f B in %ld exchanges after warm-up, %.0f B in "
                "the last %ld; ",
                kib(*warm.heap), kib(*late.heap), kib(*end.heap), heapGrowth, afterWarmUp,
                lateHeapGrowth, afterLateCheck);
            if (settings.heapLimitPerExchange > 0) {
                std::printf("limits %llu B = %zu KiB + %zu B per exchange, and %zu B)\n",
                            heapLimit, kHeapSlack / 1024, settings.heapLimitPerExchange,
                            kHeapSlack);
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
            std::string verdict = faultVerdict(soaks[i]->tally(), rate, settings.rate);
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
        if (heapMeasured && settings.heapLimitPerExchange > 0 &&
            heapGrowth > static_cast<double>(heapLimit)) {
            std::fprintf(stderr,
                         "kvsoak: the heap grew by %.0f B in %ld exchanges, over the limit of "
                         "%llu B: a leak of about %.0f B per exchange\n",
                         heapGrowth, afterWarmUp, heapLimit,
                         afterWarmUp > 0 ? heapGrowth / static_cast<double>(afterWarmUp) : 0.0);
            status = 1;
        }
        if (heapMeasured && settings.heapLimitPerExchange > 0 &&
            lateHeapGrowth > static_cast<double>(kHeapSlack)) {
            std::fprintf(stderr,
                         "kvsoak: the heap grew by %.0f B in the last %ld exchanges, over the "
                         "limit of %zu B: a leak, perhaps on an event rarer than an exchange\n",
                         lateHeapGrowth, afterLateCheck, kHeapSlack);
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

// No input may end kvsoak with an uncaught exception: whatever the code above
// did not foresee is reported in one line, as bad input.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "kvsoak: %s\n", error.what());
    } catch (...) {
        std::fflush(stdout);
        std::fprintf(stderr, "kvsoak: an unexpected error\n");
    }
    return 2;
}
