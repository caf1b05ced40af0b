// The exchange through the library as the host drives it: dlopen, the method
// table by slot number, a terminal peer in another process on loopback.
#include "Exchange.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Protocol.h"

#include "SubstituteHost.h"

namespace bench {
namespace {

enum Method : long { kOpen = 5, kUploadTable = 10, kDownloadTable = 11, kClearTable = 13 };

// The library loaded and one component object connected to the peer.
struct Host {
    explicit Host(const std::string& peer) : component(library, nullptr, &connection) {
        component.call<bool>(kvtest::kSlotSetMemManager, memory.object());
        component.setAddress(kvtest::utf16(peer));
        if (!component.callMethod(kOpen).boolean())
            throw std::runtime_error("Open failed against " + peer);
    }

    bool clearTable() {
        kvtest::Variant result;
        component.callFunction(kClearTable, result, oneParam);
        return result.boolean();
    }

    // DownloadTable; the number of UTF-16 units delivered, 0 on failure.
    std::size_t downloadTable() {
        std::vector<kvtest::Variant> params(2);
        kvtest::Variant result;
        component.callFunction(kDownloadTable, result, params);
        return result.boolean() && params[1].type() == kvtest::kTypeText ? params[1].length() : 0;
    }

    // The host's parameters for UploadTable; made before the call, as the
    // host has its text and its length at hand already.
    static std::vector<kvtest::Variant> uploadParams(const char16_t* text) {
        return {kvtest::Variant(), kvtest::Variant::ofText(text), kvtest::Variant::ofText(u"last")};
    }

    bool uploadTable(std::vector<kvtest::Variant>& params) {
        kvtest::Variant result;
        component.callFunction(kUploadTable, result, params);
        return result.boolean();
    }

    kvtest::Library library;
    PlainMemoryManager memory;
    kvtest::Connection connection;
    kvtest::Component component;
    std::vector<kvtest::Variant> oneParam = std::vector<kvtest::Variant>(1);
};

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// The library converts and sends the host's text in pieces of a third of
// its 1 MiB buffer in UTF-16 units (kTextPieceBytes in addin/TerminalLink.cpp:
// three bytes of UTF-8 at most for each unit), 341 KiB of ASCII.
constexpr std::size_t kLibraryPieceUnits = (std::size_t(1) << 20) / 3;

// ASCII UTF-16 narrowed to bytes with no check: the least any conversion of
// the table can cost, sixteen units a step.
void narrowAscii(const char16_t* in, std::size_t units, char* out) {
    std::size_t k = 0;
#if defined(__SSE2__)
    for (; units - k >= 16; k += 16) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(low, high));
    }
#endif
    for (; k < units; ++k) out[k] = static_cast<char>(in[k]);
}

// The least the upload must do before its header goes out: find where the
// host's zero-terminated text ends and see that it holds no surrogate, the
// one thing UTF-16 can get wrong; one pass, eight units a step. (ASCII text
// gets no further check: any other unit would fail the narrowing below.)
// Returns the units before the terminator, or -1 for a surrogate.
long long endOfPlainText(const char16_t* text) {
    const char16_t* p = text;
#if defined(__SSE2__)
    for (; (reinterpret_cast<std::uintptr_t>(p) & 15) != 0; ++p) {
        if (*p == 0) return p - text;
        if ((*p & 0xF800) == 0xD800) return -1;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i mf800 = _mm_set1_epi16(static_cast<short>(0xF800));
    const __m128i md800 = _mm_set1_epi16(static_cast<short>(0xD800));
    for (;; p += 8) {
        const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(a, zero)));
        const unsigned surrogates = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(a, mf800), md800)));
        if ((zeros | surrogates) == 0) continue;
        const unsigned first = static_cast<unsigned>(__builtin_ctz(zeros | surrogates));
        return (zeros >> first & 1) != 0 ? (p - text) + first / 2 : -1;
    }
#else
    for (; *p != 0; ++p) {
        if ((*p & 0xF800) == 0xD800) return -1;
    }
    return p - text;
#endif
}

// The host's UTF-16 text of an ASCII table of `bytes`, written straight into
// a block of its own (no UTF-8 copy on the side, which would count in the
// memory figures).
struct HostText {
    explicit HostText(std::size_t bytes) {
        units = 0;
        text = static_cast<char16_t*>(std::malloc((bytes + 1) * sizeof(char16_t)));
        require(text != nullptr, "no memory for the host text");
        for (unsigned long i = 0;; ++i) {
            const std::string record = format("<Record BarCode=\"46%011lu\" Quantity=\"%lu\"/>\n",
                                              i % 100000000000ul, i % 12 + 1);
            if (units + record.size() > bytes) break;
            for (char c : record) text[units++] = static_cast<unsigned char>(c);
        }
        text[units] = 0;
    }
    ~HostText() { std::free(text); }
    HostText(const HostText&) = delete;
    HostText& operator=(const HostText&) = delete;

    char16_t* text;
    std::size_t units;
};

}  // namespace

void measureSmallExchange(Table& table, const PeerProcess& peerProcess, int rounds,
                          int callsPerRound) {
    const std::string& peer = peerProcess.address();
    const SharedCpu together(peerProcess.pid());
    Host host(peer);
    const int raw = connectRaw(peer);
    unsigned char request[5];
    protocol::encodeHeader(0x40, 0, request);
    auto rawRoundTrip = [&] {
        unsigned char reply[5];
        require(writeAll(raw, request, sizeof request) && readAll(raw, reply, sizeof reply) &&
                    reply[0] == 0x40,
                "raw round trip failed");
    };
    for (int i = 0; i < 200; ++i) {
        rawRoundTrip();
        require(host.clearTable(), "ClearTable failed");
    }

    // Loopback latency here has modes (which CPU each end wakes on) that last
    // from a few calls to seconds: two halves timed one after the other can
    // fall in different modes. Each library call is therefore paired with the
    // raw round trip next to it, the one that goes first alternating, and the
    // goal is judged on the median of the pairs' ratios.
    std::vector<double> rawTimes, libTimes, ratios, roundRatios;
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> pairs(callsPerRound);
        for (int i = 0; i < callsPerRound; ++i) {
            double rawTime = 0, libTime = 0;
            auto timeRaw = [&] {
                const double start = nowSeconds();
                rawRoundTrip();
                rawTime = nowSeconds() - start;
            };
            auto timeLib = [&] {
                const double start = nowSeconds();
                const bool ok = host.clearTable();
                libTime = nowSeconds() - start;
                require(ok, "ClearTable failed");
            };
            if (i % 2 == 0) {
                timeRaw();
                timeLib();
            } else {
                timeLib();
                timeRaw();
            }
            rawTimes.push_back(rawTime);
            libTimes.push_back(libTime);
            pairs[i] = libTime / rawTime;
        }
        roundRatios.push_back(median(pairs));
        ratios.insert(ratios.end(), pairs.begin(), pairs.end());
    }
    ::close(raw);

    const double lib = median(libTimes) * 1e6;
    const double ratio = median(ratios);
    const auto [roundLow, roundHigh] = std::minmax_element(roundRatios.begin(), roundRatios.end());
    table.section(format("Small exchange on loopback: median round trip, %d rounds x %d pairs, %s",
                         rounds, callsPerRound,
                         together.cpu() >= 0 ? format("both ends on CPU %d", together.cpu()).c_str()
                                             : "ends not kept on one CPU (refused)"));
    table.goal("ClearTable through the library", format("%.1f us", lib), "<= 100 us", lib <= 100);
    table.info("bare 5-byte request + reply, raw TCP (TCP_NODELAY)",
               format("%.1f us", median(rawTimes) * 1e6));
    table.goal("ClearTable / raw round trip (median of pair ratios)", format("%.2fx", ratio),
               "<= 3x", ratio <= 3);
    table.info("  spread: the middle half of the pair ratios",
               format("%.2f-%.2fx", quantile(ratios, 0.25), quantile(ratios, 0.75)));
    table.info("  spread: the medians of the rounds", format("%.2f-%.2fx", *roundLow, *roundHigh));
}

void measureBulkTransfers(Table& table, const std::string& peer, std::size_t bytes, int rounds) {
    Host host(peer);
    const HostText upload(bytes);
    const int raw = connectRaw(peer);

    // Download floor: the request, the reply into a fresh buffer, and a fresh
    // block of the host's size written once.
    std::size_t documentBytes = 0;
    auto floorDownload = [&] {
        static const char kRequest[] =
            "\x80\0\0\0\x07"
            "Default";
        unsigned char head[5];
        require(writeAll(raw, kRequest, sizeof kRequest - 1) && readAll(raw, head, 5) &&
                    head[0] == 0x80,
                "floor download request failed");
        const std::size_t length = protocol::getBigEndian32(head + 1);
        unsigned char* payload = mapFresh(length);
        require(readAll(raw, payload, length), "floor download payload failed");
        char16_t* block = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
        require(block != nullptr, "no memory");
        // Not zero: malloc followed by a zero fill may be turned into calloc,
        // which writes nothing to fresh pages.
        std::memset(block, 0x20, (length + 1) * sizeof(char16_t));
        unmapFresh(payload, length);
        documentBytes = length;
        return block;
    };
    // Upload floor: the cheapest way to do the upload's job. The host's text
    // is zero-terminated and must be known to be valid before the header goes
    // out (a terminal must never get a table that stops halfway): one pass
    // finds its end and checks it; a second narrows it (ASCII, so that is the
    // whole conversion, unchecked) in pieces of the library's size from one
    // reused buffer, each sent whole; and the reply.
    std::vector<char> piece(kLibraryPieceUnits);
    auto floorUpload = [&] {
        const long long units = endOfPlainText(upload.text);
        require(units == static_cast<long long>(upload.units), "floor upload: not the table's text");
        unsigned char head[5];
        protocol::encodeHeader(0x13, static_cast<std::uint32_t>(units), head);
        require(writeAll(raw, head, 5), "floor upload header failed");
        for (std::size_t at = 0; at < upload.units; at += piece.size()) {
            const std::size_t n = std::min(piece.size(), upload.units - at);
            narrowAscii(upload.text + at, n, piece.data());
            require(writeAll(raw, piece.data(), n), "floor upload payload failed");
        }
        require(readAll(raw, head, 5) && head[0] == 0x13, "floor upload reply failed");
    };

    std::vector<kvtest::Variant> uploadParams = Host::uploadParams(upload.text);
    std::free(floorDownload());
    floorUpload();
    require(host.downloadTable() == documentBytes, "DownloadTable delivered the wrong length");
    host.memory.releaseAll();
    require(host.uploadTable(uploadParams), "UploadTable failed");

    // Each library transfer is paired with its floor next to it, the one that
    // goes first alternating from round to round, and the goals are judged on
    // the median of the pairs' ratios: the machine's pace drifts between
    // rounds, far less within a pair.
    std::vector<double> dFloor, dLib, uFloor, uLib, dRatio, uRatio;
    auto timeFloorDownload = [&] {
        const double start = nowSeconds();
        void* block = floorDownload();
        dFloor.push_back(nowSeconds() - start);
        std::free(block);
    };
    auto timeDownload = [&] {
        const double start = nowSeconds();
        const std::size_t units = host.downloadTable();
        dLib.push_back(nowSeconds() - start);
        require(units == documentBytes, "DownloadTable failed");
        host.memory.releaseAll();
    };
    auto timeFloorUpload = [&] {
        const double start = nowSeconds();
        floorUpload();
        uFloor.push_back(nowSeconds() - start);
    };
    auto timeUpload = [&] {
        const double start = nowSeconds();
        const bool ok = host.uploadTable(uploadParams);
        uLib.push_back(nowSeconds() - start);
        require(ok, "UploadTable failed");
    };
    // An upload takes a tenth of a download's time and its ratio scatters
    // more under load (0.85x to 2.3x within one run on a busy machine), so
    // each round pairs it several times.
    constexpr int kUploadPairsPerRound = 3;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            timeFloorDownload();
            timeDownload();
        } else {
            timeDownload();
            timeFloorDownload();
        }
        dRatio.push_back(dLib.back() / dFloor.back());
        for (int u = 0; u < kUploadPairsPerRound; ++u) {
            if (u % 2 == r % 2) {
                timeFloorUpload();
                timeUpload();
            } else {
                timeUpload();
                timeFloorUpload();
            }
            uRatio.push_back(uLib.back() / uFloor.back());
        }
    }
    ::close(raw);

    const double mib = static_cast<double>(documentBytes) / 1048576.0;
    auto ms = [](const std::vector<double>& v) { return format("%.1f ms", median(v) * 1e3); };
    auto spread = [](const std::vector<double>& v) {
        const auto [low, high] = std::minmax_element(v.begin(), v.end());
        return format("%.2f-%.2fx", *low, *high);
    };
    table.section(
        format("Bulk transfers of %.1f MiB ASCII table text on loopback, median of %d "
               "download and %d upload pairs",
               mib, rounds, rounds * kUploadPairsPerRound));
    table.info("DownloadTable through the library", ms(dLib));
    table.info("download floor (recv into fresh buffer + fresh UTF-16 block)", ms(dFloor));
    const double dr = median(dRatio);
    table.goal("DownloadTable / floor (median of pair ratios)", format("%.2fx", dr), "<= 1.3x",
               dr <= 1.3);
    table.info("  spread of the pair ratios", spread(dRatio));
    table.info("UploadTable through the library", ms(uLib));
    table.info("upload floor (text checked, narrowed, 341 KiB sends)", ms(uFloor));
    const double ur = median(uRatio);
    table.goal("UploadTable / floor (median of pair ratios)", format("%.2fx", ur), "<= 1.15x",
               ur <= 1.15);
    table.info("  spread of the pair ratios", spread(uRatio));
}

namespace {

// Runs `body` in a forked child and returns the two figures it reports (both
// -1 when it failed).
struct Figures {
    double increase = -1;  // peak resident set increase, bytes
    double payload = -1;   // UTF-8 bytes of the table moved
};

template <class Body>
Figures inChild(Body body) {
    int fds[2];
    require(::pipe(fds) == 0, "pipe");
    std::fflush(stdout);
    const pid_t pid = ::fork();
    require(pid >= 0, "fork");
    if (pid == 0) {
        ::close(fds[0]);
        Figures figures;
        try {
            figures = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "memory measurement failed: %s\n", e.what());
        }
        (void)!::write(fds[1], &figures, sizeof figures);
        _exit(0);
    }
    ::close(fds[1]);
    Figures figures;
    if (::read(fds[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures))
        figures = Figures();
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return figures;
}

}  // namespace

void measurePeakMemory(Table& table, const std::string& peer, std::size_t bytes) {
    const double mib = 1048576.0;
    // The baseline is taken with the library loaded, the object connected and
    // one small exchange done: what is measured is the transfer itself.
    const Figures download = inChild([&] {
        Host host(peer);
        require(host.clearTable(), "ClearTable failed");
        require(resetPeak(), "cannot reset the peak resident set (/proc/self/clear_refs)");
        const std::size_t base = residentBytes();
        const std::size_t payload = host.downloadTable();
        require(payload > 0, "DownloadTable failed");
        return Figures{static_cast<double>(peakResidentBytes() - base),
                       static_cast<double>(payload)};
    });
    // The host's UTF-16 text is the host's own memory: it is made before the
    // baseline, and what is measured is what the upload adds to it.
    const Figures upload = inChild([&] {
        Host host(peer);
        const HostText warm(64);
        std::vector<kvtest::Variant> warmParams = Host::uploadParams(warm.text);
        require(host.uploadTable(warmParams), "UploadTable failed");
        const HostText text(bytes);
        std::vector<kvtest::Variant> params = Host::uploadParams(text.text);
        require(resetPeak(), "cannot reset the peak resident set (/proc/self/clear_refs)");
        const std::size_t base = residentBytes();
        require(host.uploadTable(params), "UploadTable failed");
        return Figures{static_cast<double>(peakResidentBytes() - base),
                       static_cast<double>(text.units)};
    });
    require(download.increase >= 0 && upload.increase >= 0, "a memory measurement failed");

    table.section(
        "Peak resident set increase, each in a fresh child process (peer in another process)");
    const double downloadLimit = 3 * download.payload + mib;
    table.goal(format("DownloadTable of %.1f MiB", download.payload / mib),
               format("%.1f MiB", download.increase / mib),
               format("<= %.1f MiB", downloadLimit / mib), download.increase <= downloadLimit);
    // The table goes out in small pieces: the upload holds no copy of it.
    const double uploadLimit = 8 * mib;
    table.goal(format("UploadTable of %.1f MiB (beside the host's UTF-16 text)",
                      upload.payload / mib),
               format("%.1f MiB", upload.increase / mib), format("<= %.1f MiB", uploadLimit / mib),
               upload.increase <= uploadLimit);
}

}  // namespace bench
