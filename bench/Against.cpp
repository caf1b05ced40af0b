// This tree's converters against another revision's, built into the same
// program (AgainstRef.h): each round times both on the same text one after
// the other, the one that goes first alternating, so that both see the same
// load, and the speed ratio is the median of the rounds' ratios.
#include "Against.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AgainstRef.h"
#include "BenchSupport.h"
#include "U16String.h"
#include "utf.h"

namespace bench {
namespace {

// One conversion timed both ways. inputBytes is the divisor for GB/s. Each callable returns the
// units or bytes it produced. The first two rivals write into the ours16/ours8 and
// theirs16/theirs8 buffers that the equality check compares.
struct Rival {
    const char* what;
    std::size_t inputBytes;
    std::function<std::size_t()> ours;
    std::function<std::size_t()> theirs;
};

void compareKind(const char* kind, const std::string& utf8, const char* ref, int rounds) {
    const utf::Utf8Scan scan8 = utf::scanUtf8(utf8.data(), utf8.size());
    // A scan that stops short, with bytes below the size, counts as invalid too, since the later
    // memcmp over utf8.size() bytes assumes the whole text converts.
    if (!scan8.ok || scan8.bytes != utf8.size())
        throw std::runtime_error("benchmark text is not valid UTF-8");
    std::u16string utf16(scan8.units, u'\0');
    utf::decodeUtf8(utf8.data(), scan8.bytes, &utf16[0]);
    const std::size_t bytes16 = utf16.size() * sizeof(char16_t);

    // Destinations touched once up front, one per side.
    std::vector<char16_t> ours16(utf16.size() + 8, u'\0'), theirs16(utf16.size() + 8, u'\0');
    // These buffers are shared across all rivals. The U16String rivals write none of them, so for
    // those only the returned lengths are compared; the buffers still hold the earlier rivals'
    // matching output.
    std::vector<char> ours8(utf8.size() + 32, '\0'), theirs8(utf8.size() + 32, '\0');
    const std::vector<Rival> rivals = {
        {"UTF-8->UTF-16 scan + decode", utf8.size(),
         [&] {
             const utf::Utf8Scan s = utf::scanUtf8(utf8.data(), utf8.size());
             utf::decodeUtf8(utf8.data(), s.bytes, ours16.data());
             return s.units;
         },
         [&] { return benchref::decode(utf8.data(), utf8.size(), theirs16.data()); }},
        {"UTF-16->UTF-8 scan + encode", bytes16,
         [&] {
             const utf::Utf16Scan s = utf::scanUtf16(utf16.data(), utf16.size());
             utf::encodeUtf16(utf16.data(), s.units, ours8.data());
             return s.bytes;
         },
         [&] { return benchref::encode(utf16.data(), utf16.size(), theirs8.data()); }},
        {"UTF-8->UTF-16 U16String(const char*)", utf8.size(),
         [&] { return U16String(utf8.c_str()).size(); },
         [&] { return benchref::makeU16String(utf8.c_str()); }},
        {"UTF-16->UTF-8 U16String::toUtf8", bytes16,
         [&] { return U16String::toUtf8(utf16.data(), utf16.size()).size(); },
         [&] { return benchref::makeUtf8String(utf16.data(), utf16.size()); }},
    };

    std::printf("%s table text: %.1f MiB UTF-8, %.1f MiB UTF-16; %d rounds\n", kind,
                utf8.size() / 1048576.0, bytes16 / 1048576.0, rounds);
    std::printf("  %-38s %7s %7s        %6s\n", "", "REF", "this", "this/REF");
    // Each side is run once here before timing, and the run fills the buffers that the memcmp
    // calls then check.
    for (const Rival& rival : rivals) {
        // Both must produce the same before their times mean anything.
        if (rival.ours() != rival.theirs() ||
            std::memcmp(ours16.data(), theirs16.data(), bytes16) != 0 ||
            std::memcmp(ours8.data(), theirs8.data(), utf8.size()) != 0) {
            throw std::runtime_error(std::string(rival.what) + ": this tree and " + ref +
                                     " give different results");
        }
        std::vector<double> oursTimes, theirTimes, ratios;
        for (int r = 0; r < rounds; ++r) {
            // Adding each result into a volatile keeps the converted length used, so the timed
            // calls cannot be dropped.
            volatile std::size_t sink = 0;
            auto time = [&](const std::function<std::size_t()>& run, std::vector<double>& into) {
                const double start = nowSeconds();
                sink = sink + run();
                into.push_back(nowSeconds() - start);
            };
            // Round 0 runs this tree first and round 1 runs the reference first, and so on, so
            // neither side always meets the warmer caches.
            if (r % 2 == 0) {
                time(rival.ours, oursTimes);
                time(rival.theirs, theirTimes);
            } else {
                time(rival.theirs, theirTimes);
                time(rival.ours, oursTimes);
            }
            // The ratio is the reference's time over ours. For example, 2.0 ms against 1.0 ms
            // gives 2.0, meaning this tree is twice as fast.
            ratios.push_back(theirTimes.back() / oursTimes.back());
        }
        // rounds must be at least one, because low and high are dereferenced below.
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        const double bytes = static_cast<double>(rival.inputBytes);
        // Throughput is input bytes / median seconds / 1e9. For example, 1e9 bytes in a median of
        // 0.5 s prints 2.00.
        std::printf("  %-38s %7.2f %7.2f GB/s   %5.2fx  (rounds %.2f-%.2fx)\n", rival.what,
                    bytes / median(theirTimes) / 1e9, bytes / median(oursTimes) / 1e9,
                    median(ratios), *low, *high);
    }
}

}  // namespace

void compareConverters(std::size_t textBytes, int rounds, const char* ref) {
    std::printf(
        "\nthis tree against %s: GB/s of %s and of this tree, and this tree's speed as a "
        "share of %s's (median of the rounds' ratios, above 1 is faster)\n",
        ref, ref, ref);
    compareKind("ASCII", asciiTable(textBytes), ref, rounds);
    compareKind("Cyrillic", cyrillicTable(textBytes), ref, rounds);
}

}  // namespace bench
