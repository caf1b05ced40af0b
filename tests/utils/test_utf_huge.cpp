// The one-pass scan of the host's text counts its UTF-8 length in 64 bits:
// a table whose UTF-8 form is 4 GiB or more must be counted whole, or the
// driver would announce it modulo 4 GiB. Gigabytes of text without gigabytes
// of memory: one small file of text mapped over and over at consecutive
// addresses, the system's pages shared by every copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "utf.h"

#if UINTPTR_MAX > 0xFFFFFFFFu

namespace {

constexpr std::size_t kFileBytes = 1u << 20;
constexpr std::size_t kCopies = 3072;  // 1.5 Gi units of text
// Each 8 units: seven euro signs (three bytes each) and one Cyrillic letter.
constexpr std::uint64_t kBytesPerBlock = 7 * 3 + 2;

class MappedText {
public:
    MappedText() {
        char path[] = "/tmp/kv-huge-text-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd == -1) return;
        ::unlink(path);
        std::vector<char16_t> units(kFileBytes / 2);
        for (std::size_t i = 0; i < units.size(); ++i) units[i] = i % 8 == 7 ? u'д' : u'\u20AC';
        const bool written =
            ::write(fd, units.data(), kFileBytes) == static_cast<ssize_t>(kFileBytes);
        size_ = kFileBytes * kCopies + static_cast<std::size_t>(::getpagesize());
        void* whole = written ? ::mmap(nullptr, size_, PROT_NONE,
                                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                              : MAP_FAILED;
        if (whole == MAP_FAILED) {
            ::close(fd);
            return;
        }
        base_ = static_cast<char*>(whole);
        bool mapped = true;
        for (std::size_t i = 0; i < kCopies && mapped; ++i) {
            mapped = ::mmap(base_ + i * kFileBytes, kFileBytes, PROT_READ, MAP_SHARED | MAP_FIXED,
                            fd, 0) != MAP_FAILED;
        }
        // The terminator: a page of zeros right after the last copy.
        mapped = mapped && ::mmap(base_ + kCopies * kFileBytes, size_ - kCopies * kFileBytes,
                                  PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                                  0) != MAP_FAILED;
        ::close(fd);
        ready_ = mapped;
    }
    ~MappedText() {
        if (base_ != nullptr) ::munmap(base_, size_);
    }
    MappedText(const MappedText&) = delete;
    MappedText& operator=(const MappedText&) = delete;

    bool ready() const { return ready_; }
    const char16_t* text() const { return reinterpret_cast<const char16_t*>(base_); }

private:
    char* base_ = nullptr;
    std::size_t size_ = 0;
    bool ready_ = false;
};

TEST(UtfScanTerminated, CountsATextOfMoreThan4GiBOfUtf8Whole) {
    MappedText mapped;
    ASSERT_TRUE(mapped.ready()) << "could not map the text";
    const std::uint64_t units = std::uint64_t{kFileBytes / 2} * kCopies;
    const std::uint64_t expected = units / 8 * kBytesPerBlock;
    ASSERT_GT(expected, std::uint64_t{1} << 32);

    const utf::Utf16Scan scan = utf::scanUtf16Terminated(mapped.text());
    EXPECT_TRUE(scan.ok);
    EXPECT_EQ(scan.units, units);
    EXPECT_EQ(scan.bytes, expected) << "modulo 4 GiB: " << (expected & 0xFFFFFFFFu);
}

}  // namespace

#endif
