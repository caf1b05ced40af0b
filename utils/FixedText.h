// Text assembled in a buffer the caller owns: it never allocates, so it can
// be used where running out of memory must not interrupt the caller, and it
// cuts what does not fit. The buffer always holds terminated text.
#pragma once

#include <cstddef>
#include <cstring>

class FixedText {
public:
    FixedText(char* buffer, std::size_t size) noexcept : buffer_(buffer), size_(size) {
        if (size_ > 0) buffer_[0] = '\0';
    }

    void append(const char* text) noexcept {
        if (size_ == 0 || text == nullptr) return;
        const std::size_t room = size_ - 1 - length_;
        std::size_t n = std::strlen(text);
        if (n > room) n = room;
        std::memcpy(buffer_ + length_, text, n);
        length_ += n;
        buffer_[length_] = '\0';
    }

    // Appends `item` to a comma-separated list.
    void appendListItem(const char* item) noexcept {
        if (length_ > 0) append(", ");
        append(item);
    }

    bool empty() const noexcept { return length_ == 0; }
    std::size_t length() const noexcept { return length_; }
    const char* c_str() const noexcept { return size_ > 0 ? buffer_ : ""; }

private:
    char* buffer_;
    std::size_t size_;
    std::size_t length_ = 0;
};
