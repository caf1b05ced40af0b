// A byte buffer that is neither zero-filled nor copied, for table texts and
// reply payloads of tens of megabytes.
#pragma once

#include <cstddef>

class ByteBuffer {
public:
    ByteBuffer() noexcept = default;
    ~ByteBuffer() { release(); }
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Replaces the content by `size` uninitialised bytes; false when the memory
    // cannot be had (the buffer is then empty). Large buffers are mapped
    // without reserving swap, so a peer that announces gigabytes costs only
    // the pages it really fills.
    bool allocate(std::size_t size) noexcept;
    // As allocate, but keeps the memory it already holds when that is large
    // enough; the content is unspecified either way.
    bool resize(std::size_t size) noexcept;
    // Enlarges the buffer to `size` bytes, keeping its content; false when
    // the memory cannot be had (the buffer is then as it was).
    bool grow(std::size_t size) noexcept;
    void release() noexcept;
    std::size_t capacity() const noexcept { return capacity_; }

    unsigned char* data() noexcept { return data_; }
    const unsigned char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
};
