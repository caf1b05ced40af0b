// Converter throughput: our two passes, U16String, the standard library's
// (deprecated) wstring_convert, glibc iconv, and memcpy as the ceiling, all
// on the same text in the same round so that the ratios hold on a noisy
// machine.
#include <iconv.h>

#include <codecvt>
#include <cstring>
#include <functional>
#include <locale>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Converters.h"
#include "U16String.h"
#include "utf.h"

namespace bench {
namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using StdConverter = std::wstring_convert<std::codecvt_utf8_utf16<char16_t>, char16_t>;

std::u16string stdFromUtf8(const std::string& text) {
    StdConverter converter;
    return converter.from_bytes(text.data(), text.data() + text.size());
}

std::string stdToUtf8(const std::u16string& text) {
    StdConverter converter;
    return converter.to_bytes(text.data(), text.data() + text.size());
}
#pragma GCC diagnostic pop

// iconv into a buffer of `capacity` bytes; returns the bytes written.
std::size_t iconvInto(iconv_t cd, const void* in, std::size_t inBytes, void* out,
                      std::size_t capacity) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(static_cast<const char*>(in));
    char* dst = static_cast<char*>(out);
    std::size_t left = inBytes;
    std::size_t room = capacity;
    if (iconv(cd, &src, &left, &dst, &room) == static_cast<std::size_t>(-1)) {
        throw std::runtime_error("iconv failed on the benchmark text");
    }
    return capacity - room;
}

struct Contender {
    std::string name;
    std::function<void()> run;
};

// Runs every contender once per round; returns the median seconds of each.
std::map<std::string, std::vector<double>> timeRounds(const std::vector<Contender>& contenders,
                                                      int rounds) {
    std::map<std::string, std::vector<double>> seconds;
    for (const Contender& c : contenders) c.run();  // warm caches and code
    for (int r = 0; r < rounds; ++r) {
        for (const Contender& c : contenders) {
            const double start = nowSeconds();
            c.run();
            seconds[c.name].push_back(nowSeconds() - start);
        }
    }
    return seconds;
}

double gbps(std::size_t bytes, double seconds) {
    return static_cast<double>(bytes) / seconds / 1e9;
}

// Median over rounds of (their time / our time).
double medianRatio(const std::vector<double>& ours, const std::vector<double>& theirs) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
        ratios.push_back(theirs[i] / ours[i]);
    return median(ratios);
}

// Goals that hold on any machine: ahead of every other converter by a margin,
// on the same input in the same rounds (absolute GB/s move with the machine,
// and so do the exact ratios: one processor gave 2.2x iconv where another gave
// 1.3x). memcpy is a yardstick only where the work is nearly a copy.
constexpr double kAheadOfIconv = 1.2;
constexpr double kAheadOfWstringConvert = 2;

// Names the converters whose output differs from the reference.
void checkSame(std::string& disagreements, bool same, const char* what) {
    if (same) return;
    if (!disagreements.empty()) disagreements += ", ";
    disagreements += what;
}

// `ofMemcpy`: the least share of memcpy's speed on the same input, 0 for none.
void measureKind(Table& table, const char* kind, const std::string& utf8, double ofMemcpy,
                 int rounds) {
    const utf::Utf8Scan scan8 = utf::scanUtf8(utf8.data(), utf8.size());
    if (!scan8.ok || scan8.bytes != utf8.size())
        throw std::runtime_error("benchmark text is not valid UTF-8");
    std::u16string utf16(scan8.units, u'\0');
    utf::decodeUtf8(utf8.data(), scan8.bytes, &utf16[0]);
    const std::size_t bytes16 = utf16.size() * sizeof(char16_t);

    // Destinations touched once up front: the converters are timed, not the
    // first touch of fresh pages.
    std::vector<char16_t> out16(utf16.size() + 8, u'\0');
    std::vector<char> out8(utf8.size() + 32, '\0');
    std::vector<char> ceiling(bytes16 + 64, '\0');
    iconv_t to16 = iconv_open("UTF-16LE", "UTF-8");
    iconv_t to8 = iconv_open("UTF-8", "UTF-16LE");
    if (to16 == reinterpret_cast<iconv_t>(-1) || to8 == reinterpret_cast<iconv_t>(-1)) {
        throw std::runtime_error("iconv_open");
    }

    // Every contender's output must agree before its time means anything;
    // iconv is the reference for the UTF-16 form.
    std::string disagreements;
    std::vector<char16_t> reference(utf16.size() + 8, u'\0');
    checkSame(
        disagreements,
        iconvInto(to16, utf8.data(), utf8.size(), reference.data(), bytes16 + 16) == bytes16 &&
            std::memcmp(reference.data(), utf16.data(), bytes16) == 0,
        "decodeUtf8");
    utf16.assign(reference.data(), utf16.size());
    {
        const utf::Utf16Scan scan16 = utf::scanUtf16(utf16.data(), utf16.size());
        const bool counted = scan16.ok && scan16.bytes == utf8.size();
        checkSame(disagreements, counted, "scanUtf16");
        if (counted) utf::encodeUtf16(utf16.data(), scan16.units, out8.data());
        checkSame(disagreements, counted && std::memcmp(out8.data(), utf8.data(), utf8.size()) == 0,
                  "encodeUtf16");
        checkSame(disagreements, U16String(utf8.c_str()) == utf16, "U16String(const char*)");
        checkSame(disagreements, U16String(utf16).toString() == utf8, "U16String::toString");
        checkSame(disagreements, stdFromUtf8(utf8) == utf16, "wstring_convert::from_bytes");
        checkSame(disagreements, stdToUtf8(utf16) == utf8, "wstring_convert::to_bytes");
        checkSame(disagreements,
                  iconvInto(to8, utf16.data(), bytes16, out8.data(), out8.size()) == utf8.size() &&
                      std::memcmp(out8.data(), utf8.data(), utf8.size()) == 0,
                  "iconv UTF-16LE -> UTF-8");
    }

    volatile std::size_t sink = 0;
    const std::vector<Contender> decoders = {
        {"ours",
         [&] {
             const utf::Utf8Scan s = utf::scanUtf8(utf8.data(), utf8.size());
             utf::decodeUtf8(utf8.data(), s.bytes, out16.data());
             sink = sink + s.units;
         }},
        {"U16String", [&] { sink = sink + U16String(utf8.c_str()).size(); }},
        {"wstring_convert", [&] { sink = sink + stdFromUtf8(utf8).size(); }},
        {"iconv",
         [&] {
             sink = sink + iconvInto(to16, utf8.data(), utf8.size(), out16.data(), bytes16 + 16);
         }},
        {"memcpy",
         [&] {
             std::memcpy(ceiling.data(), utf8.data(), utf8.size());
             sink = sink + static_cast<unsigned char>(ceiling[utf8.size() / 2]);
         }},
    };
    const U16String hostText(utf16);
    const std::vector<Contender> encoders = {
        {"ours",
         [&] {
             const utf::Utf16Scan s = utf::scanUtf16(utf16.data(), utf16.size());
             utf::encodeUtf16(utf16.data(), s.units, out8.data());
             sink = sink + s.bytes;
         }},
        {"U16String", [&] { sink = sink + hostText.toString().size(); }},
        {"wstring_convert", [&] { sink = sink + stdToUtf8(utf16).size(); }},
        {"iconv",
         [&] { sink = sink + iconvInto(to8, utf16.data(), bytes16, out8.data(), out8.size()); }},
        {"memcpy",
         [&] {
             std::memcpy(ceiling.data(), utf16.data(), bytes16);
             sink = sink + static_cast<unsigned char>(ceiling[bytes16 / 2]);
         }},
    };

    auto decodeTimes = timeRounds(decoders, rounds);
    auto encodeTimes = timeRounds(encoders, rounds);

    std::size_t nonAscii = 0;
    for (unsigned char c : utf8) nonAscii += c >= 0x80;
    table.section(
        format("%s table text: %.1f MiB UTF-8 (%.0f%% of bytes non-ASCII), %.1f MiB UTF-16; "
               "GB/s of input bytes, median of %d",
               kind, utf8.size() / 1048576.0, 100.0 * nonAscii / utf8.size(), bytes16 / 1048576.0,
               rounds));

    table.goal("every converter's output identical (iconv as reference)",
               disagreements.empty() ? "yes" : "differs: " + disagreements, "identical",
               disagreements.empty());
    auto report = [&](const char* direction, const char* pass,
                      std::map<std::string, std::vector<double>>& times, std::size_t inputBytes) {
        const double ours = gbps(inputBytes, median(times["ours"]));
        table.info(format("%s ours (scan + %s)", direction, pass), format("%.2f GB/s", ours));
        const double ofCopy = medianRatio(times["ours"], times["memcpy"]);
        const std::string vsCopy = format("%s ours vs memcpy", direction);
        if (ofMemcpy > 0) {
            table.goal(vsCopy, format("%.2fx", ofCopy), format(">= %.1fx", ofMemcpy),
                       ofCopy >= ofMemcpy);
        } else {
            table.info(vsCopy, format("%.2fx", ofCopy));
        }
        const double ofIconv = medianRatio(times["ours"], times["iconv"]);
        table.goal(format("%s ours vs iconv", direction), format("%.2fx", ofIconv),
                   format(">= %.1fx", kAheadOfIconv), ofIconv >= kAheadOfIconv);
        const double ofStd = medianRatio(times["ours"], times["wstring_convert"]);
        table.goal(format("%s ours vs wstring_convert", direction), format("%.1fx", ofStd),
                   format(">= %.0fx", kAheadOfWstringConvert), ofStd >= kAheadOfWstringConvert);
        for (const char* other : {"U16String", "wstring_convert", "iconv", "memcpy"}) {
            table.info(format("%s %s", direction, other),
                       format("%.2f GB/s", gbps(inputBytes, median(times[other]))));
        }
    };
    report("UTF-8->UTF-16", "decode", decodeTimes, utf8.size());
    report("UTF-16->UTF-8", "encode", encodeTimes, bytes16);

    iconv_close(to16);
    iconv_close(to8);
}

}  // namespace

void measureConverters(Table& table, std::size_t textBytes, int rounds) {
    // ASCII text is nearly a copy with zero bytes between, so memcpy of the
    // same input is a yardstick for it as well; Cyrillic text is real
    // decoding work, measured against the other converters only.
    measureKind(table, "ASCII", asciiTable(textBytes), 0.3, rounds);
    measureKind(table, "Cyrillic", cyrillicTable(textBytes), 0, rounds);
}

}  // namespace bench
