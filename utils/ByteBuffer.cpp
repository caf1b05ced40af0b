/*
 * Owns one block of raw bytes, taken from malloc below 1 MB and from sysfiles page mapping at or
 * above it, with mapped_ recording which, so that release returns it the same way. Moves hand the
 * block over and leave the source empty; allocate and resize discard content, while grow keeps it.
 */
#include "ByteBuffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "SystemFiles.h"

namespace {
// Below this the C library's allocator serves faster than a fresh mapping.
constexpr std::size_t kMapThreshold = std::size_t(1) << 20;
}  // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

// The self-check matters because release runs first: a self-move would otherwise free the block it
// then takes back.
ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

bool ByteBuffer::allocate(std::size_t size) noexcept {
    release();
    if (size == 0) return true;
    // With the threshold at 1 << 20, a 1048576-byte request is mapped and a 1048575-byte one comes
    // from malloc.
    if (size >= kMapThreshold) {
        void* p = sysfiles::mapPages(size);
        if (p == nullptr) return false;
        data_ = static_cast<unsigned char*>(p);
        mapped_ = true;
    } else {
        data_ = static_cast<unsigned char*>(std::malloc(size));
        if (data_ == nullptr) return false;
        mapped_ = false;
    }
    size_ = size;
    capacity_ = size;
    return true;
}

bool ByteBuffer::resize(std::size_t size) noexcept {
    // Shrinking never frees: resizing a 100-byte buffer to 10 keeps capacity 100.
    if (data_ != nullptr && size <= capacity_) {
        size_ = size;
        return true;
    }
    return allocate(size);
}

bool ByteBuffer::grow(std::size_t size) noexcept {
    if (size <= capacity_) {
        size_ = size;
        return true;
    }
    if (mapped_) {
        void* p = sysfiles::remapPages(data_, capacity_, size);
        if (p == nullptr) return false;
        data_ = static_cast<unsigned char*>(p);
        size_ = size;
        capacity_ = size;
        return true;
    }
    // A malloc block, or an empty buffer, is enlarged by copying into a new one, which is mapped
    // when size reaches the threshold; the move assignment then frees the old block.
    ByteBuffer larger;
    if (!larger.allocate(size)) return false;
    if (size_ > 0) std::memcpy(larger.data_, data_, size_);
    *this = std::move(larger);
    return true;
}

void ByteBuffer::release() noexcept {
    if (data_ != nullptr) {
        if (mapped_) {
            sysfiles::unmapPages(data_, capacity_);
        } else {
            std::free(data_);
        }
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    mapped_ = false;
}
