// One file out of the driver's package (a zip archive): kvdoctor takes the
// library of its own width from it when the person picks the package instead
// of the library. The archive is read here, with no library of another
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

// Writes the entry of `archive` whose file name (without its folders) is
// `name` to `target`; false with the reason in `error` when the archive
// cannot be read, holds no such entry or the entry is damaged. Paths in UTF-8.
bool extractArchiveEntry(const std::string& archive, const std::string& name,
                         const std::string& target, std::string& error);

}  // namespace kvhost
