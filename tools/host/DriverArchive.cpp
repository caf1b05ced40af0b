/*
 * Pulls one file out of a zip archive: the whole archive is read into memory, the end record is
 * found by scanning backward, and the central directory is walked for the first entry whose base
 * name matches. That entry is copied if stored or inflated if deflated, then its size and CRC-32
 * are checked before it is written. The inflater builds canonical Huffman tables per block, and
 * every append passes through grow so output never exceeds the declared size. Failures become
 * ArchiveTrouble codes with a text detail.
 */
#include "DriverArchive.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kvhost {

namespace {

using Bytes = std::vector<std::uint8_t>;

class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Deflate packs its fields from the lowest bit of each byte up.
    unsigned bits(int count) {
        // Example: with nothing held, bits(3) on byte 0xB5 returns 5 (the low three bits), keeps
        // 0x16 in buffer_ and sets held_ to 5. A count of 0 reads nothing and returns 0, which the
        // tables' zero extra bits rely on.
        std::uint64_t value = buffer_;
        while (held_ < count) {
            if (at_ >= size_) throw std::runtime_error("the deflated data ends too early");
            value |= static_cast<std::uint64_t>(data_[at_++]) << held_;
            held_ += 8;
        }
        buffer_ = value >> count;
        held_ -= count;
        return static_cast<unsigned>(value & ((1ull << count) - 1));
    }

    // A stored block starts at a byte.
    void toByte() {
        // Dropping the held bits is enough: bits() only ever consumes whole bytes, so at_ already
        // sits on the next byte boundary.
        buffer_ = 0;
        held_ = 0;
    }
    const std::uint8_t* take(std::size_t count) {
        // Written as a subtraction so a large count cannot wrap at_ + count.
        if (size_ - at_ < count) throw std::runtime_error("a stored block ends too early");
        const std::uint8_t* start = data_ + at_;
        at_ += count;
        return start;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::uint64_t buffer_ = 0;
    int held_ = 0;
};

constexpr int kMaxBits = 15;

// A canonical Huffman code: how many codes of each length, and the symbols
// in the order of their codes.
struct Huffman {
    std::array<unsigned short, kMaxBits + 1> count{};
    std::array<unsigned short, 288> symbol{};

    // Returns 0 for a complete code, more for an incomplete one; throws for
    // lengths that describe more codes than the bits allow.
    int build(const unsigned char* lengths, int n) {
        count.fill(0);
        for (int s = 0; s < n; ++s) ++count[lengths[s]];
        if (count[0] == n) return 0;
        // left counts the codes of the current length still unassigned; it doubles with each extra
        // bit. Example: lengths {2,1,3,3} give counts 1,1,2 for lengths 1..3 and left runs 1, 1,
        // 0, so the code is complete.
        int left = 1;
        for (int length = 1; length <= kMaxBits; ++length) {
            left <<= 1;
            left -= count[length];
            if (left < 0) throw std::runtime_error("a Huffman code with too many codes");
        }
        // offset[length] is where the first symbol of that length goes; for the example above the
        // symbols land in the order 1, 0, 2, 3.
        std::array<unsigned short, kMaxBits + 1> offset{};
        for (int length = 1; length < kMaxBits; ++length)
            offset[length + 1] = offset[length] + count[length];
        for (int s = 0; s < n; ++s) {
            if (lengths[s] != 0) symbol[offset[lengths[s]]++] = static_cast<unsigned short>(s);
        }
        return left;
    }

    // Reads one bit per length, keeping code as the bits so far, first as the first code of this
    // length and index as the count of shorter symbols. With the example table, bit 0 gives symbol
    // 1 at length 1; bits 1,0 give code 2 with first 2, so symbol[1], which is 0.
    int decode(BitReader& in) const {
        int code = 0, first = 0, index = 0;
        for (int length = 1; length <= kMaxBits; ++length) {
            code |= static_cast<int>(in.bits(1));
            const int n = count[length];
            if (code - n < first) return symbol[index + (code - first)];
            index += n;
            first += n;
            first <<= 1;
            code <<= 1;
        }
        throw std::runtime_error("a code that the block's Huffman table does not hold");
    }
};

// Indexed by length symbol minus 257: symbol 265 is index 8, base 11 plus one extra bit, so a
// length of 11 or 12.
constexpr unsigned short kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                            15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                            67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr unsigned char kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                            2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by distance symbol: symbol 4 has base 5 and one extra bit, so 5 or 6.
constexpr unsigned short kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr unsigned char kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                              6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Only checks, never reserves. Because every append is checked first, out.size() never exceeds
// limit and the subtraction cannot wrap.
void grow(Bytes& out, std::size_t more, std::size_t limit) {
    if (limit - out.size() < more) throw std::runtime_error("the entry is larger than it says");
}

void inflateCodes(BitReader& in, Bytes& out, const Huffman& lengths, const Huffman& distances,
                  std::size_t limit) {
    for (;;) {
        int symbol = lengths.decode(in);
        if (symbol < 256) {
            grow(out, 1, limit);
            out.push_back(static_cast<std::uint8_t>(symbol));
            continue;
        }
        if (symbol == 256) return;
        symbol -= 257;
        if (symbol >= 29) throw std::runtime_error("a length code out of range");
        const std::size_t length = kLengthBase[symbol] + in.bits(kLengthExtra[symbol]);
        symbol = distances.decode(in);
        if (symbol >= 30) throw std::runtime_error("a distance code out of range");
        const std::size_t distance = kDistanceBase[symbol] + in.bits(kDistanceExtra[symbol]);
        // A distance may only reach bytes already produced in this call, including earlier blocks.
        if (distance > out.size()) throw std::runtime_error("a distance before the start");
        grow(out, length, limit);
        // The copy may overlap what it writes: byte by byte.
        for (std::size_t i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
    }
}

void inflateFixed(BitReader& in, Bytes& out, std::size_t limit) {
    // Built once on first use: 8, 9, 7 and 8 bits for the four symbol ranges and 5 bits for every
    // distance. build's results are ignored; the distance code fills 30 of its 32 five-bit codes.
    static const auto tables = [] {
        std::array<unsigned char, 288> lengths{};
        for (int s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        std::array<unsigned char, 30> distances{};
        distances.fill(5);
        std::pair<Huffman, Huffman> built;
        built.first.build(lengths.data(), 288);
        built.second.build(distances.data(), 30);
        return built;
    }();
    inflateCodes(in, out, tables.first, tables.second, limit);
}

void inflateDynamic(BitReader& in, Bytes& out, std::size_t limit) {
    static constexpr unsigned char kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};
    // The block header gives the literal/length count (257 plus 5 bits), the distance count (1
    // plus 5 bits) and how many code-length lengths follow (4 plus 4 bits).
    const int lengthCount = static_cast<int>(in.bits(5)) + 257;
    const int distanceCount = static_cast<int>(in.bits(5)) + 1;
    const int codeCount = static_cast<int>(in.bits(4)) + 4;
    if (lengthCount > 286 || distanceCount > 30) throw std::runtime_error("too many codes");
    // Literal and distance lengths share one array, so a repeat may run from one set into the
    // other. The first 19 entries first hold the code-length code's lengths; codes copies them
    // into its own tables before they are overwritten.
    unsigned char lengths[286 + 30] = {};
    for (int i = 0; i < codeCount; ++i) lengths[kOrder[i]] = static_cast<unsigned char>(in.bits(3));
    Huffman codes;
    if (codes.build(lengths, 19) != 0) throw std::runtime_error("an incomplete code length code");
    int index = 0;
    while (index < lengthCount + distanceCount) {
        int symbol = codes.decode(in);
        if (symbol < 16) {
            lengths[index++] = static_cast<unsigned char>(symbol);
            continue;
        }
        unsigned char repeated = 0;
        int times = 0;
        // 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes 11 to
        // 138 zeros.
        if (symbol == 16) {
            if (index == 0) throw std::runtime_error("a repeat with nothing before it");
            repeated = lengths[index - 1];
            times = 3 + static_cast<int>(in.bits(2));
        } else if (symbol == 17) {
            times = 3 + static_cast<int>(in.bits(3));
        } else {
            times = 11 + static_cast<int>(in.bits(7));
        }
        if (index + times > lengthCount + distanceCount)
            throw std::runtime_error("code lengths past their count");
        while (times-- > 0) lengths[index++] = repeated;
    }
    // Without a code for symbol 256 no block could ever end.
    if (lengths[256] == 0) throw std::runtime_error("no end-of-block code");
    Huffman literal, distance;
    // An incomplete code is allowed only where it holds a single code.
    int left = literal.build(lengths, lengthCount);
    // Example: a single distance code of length 1 leaves left at 1 but uses one symbol, so it
    // passes.
    if (left > 0 && lengthCount - literal.count[0] != 1)
        throw std::runtime_error("an incomplete literal code");
    left = distance.build(lengths + lengthCount, distanceCount);
    if (left > 0 && distanceCount - distance.count[0] != 1)
        throw std::runtime_error("an incomplete distance code");
    inflateCodes(in, out, literal, distance, limit);
}

std::uint32_t le16(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8;
}
std::uint32_t le32(const std::uint8_t* at) {
    return le16(at) | le16(at + 2) << 16;
}

constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kDirectoryEntry = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::size_t kEndSize = 22, kEntrySize = 46, kLocalSize = 30;
// No library of the driver comes near this.
constexpr std::size_t kLargestEntry = 256u << 20;

// A failure the reader of the archive itself names; any other exception on
// the way (the deflate stream's) means damaged data.
struct ArchiveError : std::runtime_error {
    ArchiveError(ArchiveTrouble trouble, const std::string& detail)
        : std::runtime_error(detail), trouble(trouble) {}
    ArchiveTrouble trouble;
};

Bytes readWhole(const std::string& path) {
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    if (!file) throw ArchiveError(ArchiveTrouble::cannotOpen, "cannot open it");
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Bytes entryData(const Bytes& zip, const std::string& name) {
    if (zip.size() < kEndSize) throw ArchiveError(ArchiveTrouble::notZip, "not a zip archive");
    // The end record closes the archive, followed only by its comment.
    std::size_t end = zip.size() - kEndSize;
    // The comment after the end record can be at most 0xffff bytes long, so the backward search
    // stops that far from the file's end.
    const std::size_t lowest = zip.size() > kEndSize + 0xffff ? zip.size() - kEndSize - 0xffff : 0;
    while (le32(&zip[end]) != kEndOfDirectory) {
        if (end == lowest) throw ArchiveError(ArchiveTrouble::notZip, "not a zip archive");
        --end;
    }
    const std::size_t entries = le16(&zip[end + 10]);
    std::size_t at = le32(&zip[end + 16]);
    for (std::size_t i = 0; i < entries; ++i) {
        // at > zip.size() is tested first so the subtraction that follows cannot wrap.
        if (at > zip.size() || zip.size() - at < kEntrySize || le32(&zip[at]) != kDirectoryEntry)
            throw ArchiveError(ArchiveTrouble::damaged, "a damaged central directory");
        const std::uint32_t method = le16(&zip[at + 10]);
        const std::uint32_t crc = le32(&zip[at + 16]);
        const std::size_t packed = le32(&zip[at + 20]);
        const std::size_t size = le32(&zip[at + 24]);
        const std::size_t nameLength = le16(&zip[at + 28]);
        const std::size_t rest = nameLength + le16(&zip[at + 30]) + le16(&zip[at + 32]);
        const std::size_t local = le32(&zip[at + 42]);
        if (zip.size() - at - kEntrySize < rest)
            throw ArchiveError(ArchiveTrouble::damaged, "a damaged central directory");
        const std::string entryName(reinterpret_cast<const char*>(&zip[at + kEntrySize]),
                                    nameLength);
        at += kEntrySize + rest;
        // Folders inside the archive are ignored: "x/y/lib" matches "lib", and the first match
        // wins.
        if (baseName(entryName) != name) continue;

        if (local > zip.size() || zip.size() - local < kLocalSize ||
            le32(&zip[local]) != kLocalHeader)
            throw ArchiveError(ArchiveTrouble::damaged, "a damaged entry " + entryName);
        // The data start uses the local header's own name and extra lengths, which need not equal
        // the directory's.
        const std::size_t start =
            local + kLocalSize + le16(&zip[local + 26]) + le16(&zip[local + 28]);
        // size is capped before inflating and then passed as the inflater's limit, so an entry
        // cannot expand beyond what it declares.
        if (start > zip.size() || zip.size() - start < packed || size > kLargestEntry)
            throw ArchiveError(ArchiveTrouble::damaged, "a damaged entry " + entryName);
        Bytes data;
        if (method == 0) {
            data.assign(zip.begin() + static_cast<std::ptrdiff_t>(start),
                        zip.begin() + static_cast<std::ptrdiff_t>(start + packed));
        } else if (method == 8) {
            data = inflate(&zip[start], packed, size);
        } else {
            throw ArchiveError(ArchiveTrouble::unknownPacking,
                               entryName + " is packed in a way this program does not read");
        }
        if (data.size() != size || crc32(data.data(), data.size()) != crc)
            throw ArchiveError(ArchiveTrouble::damaged, "a damaged entry " + entryName);
        return data;
    }
    throw ArchiveError(ArchiveTrouble::noEntry, "");
}

}  // namespace

// Each block starts with a last-block flag and two type bits; type 3 is rejected.
std::vector<std::uint8_t> inflate(const std::uint8_t* data, std::size_t size, std::size_t limit) {
    BitReader in(data, size);
    Bytes out;
    bool last = false;
    while (!last) {
        last = in.bits(1) == 1;
        switch (in.bits(2)) {
            case 0: {
                in.toByte();
                const std::uint8_t* header = in.take(4);
                const std::uint32_t length = le16(header);
                // Example: a length of 5 must be followed by 0xfffa, its ones' complement.
                if ((length ^ 0xffff) != le16(header + 2))
                    throw std::runtime_error("a stored block's length does not match its check");
                grow(out, length, limit);
                const std::uint8_t* bytes = in.take(length);
                out.insert(out.end(), bytes, bytes + length);
                break;
            }
            case 1: inflateFixed(in, out, limit); break;
            case 2: inflateDynamic(in, out, limit); break;
            default: throw std::runtime_error("a block of an unknown type");
        }
    }
    return out;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    // Table for the CRC-32 that zip uses, built once; the running value starts and ends inverted
    // with all ones.
    static const auto table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            entries[n] = c;
        }
        return entries;
    }();
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return crc ^ 0xffffffffu;
}

ArchiveTrouble extractArchiveEntry(const std::string& archive, const std::string& name,
                                   const std::string& target, std::string& detail) {
    Bytes data;
    // Archive errors keep their own trouble code; any other exception, such as those from inflate,
    // counts as damaged data.
    try {
        data = entryData(readWhole(archive), name);
    } catch (const ArchiveError& failure) {
        detail = failure.what();
        return failure.trouble;
    } catch (const std::exception& failure) {
        detail = failure.what();
        return ArchiveTrouble::damaged;
    }
    // The target is opened only after the entry was read and verified, so a failed extraction
    // leaves any existing target untouched.
    std::ofstream file(std::filesystem::u8path(target), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    // A failed open or write leaves the stream failed, so this one test covers all three.
    if (!file.flush()) {
        detail = "cannot write " + target;
        return ArchiveTrouble::cannotWrite;
    }
    return ArchiveTrouble::none;
}

}  // namespace kvhost
