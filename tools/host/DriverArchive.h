// One file out of the driver's package (a zip archive): doctor takes the
// library of its own system and width from it (LibraryFinder.h). The archive is read here, with no library of another
// maker: the central directory, then the entry, stored or deflated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvhost {

// The deflated `data` (RFC 1951) as it was; at most `limit` bytes, an archive
// that says more is refused. Throws std::runtime_error for data that is not
// a whole deflate stream.
std::vector<std::uint8_t> inflate(const std::uint8_t* data, std::size_t size, std::size_t limit);

std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

// Why an archive gave no entry.
enum class ArchiveTrouble { none, cannotOpen, notZip, damaged, unknownPacking, noEntry, cannotWrite };

// Writes the entry of `archive` whose file name (without its folders) is
// `name` to `target`: none once it is written, else why not, with the
// reader's own words in `detail` ("" for noEntry). Paths in UTF-8.
ArchiveTrouble extractArchiveEntry(const std::string& archive, const std::string& name,
                                   const std::string& target, std::string& detail);

}  // namespace kvhost
