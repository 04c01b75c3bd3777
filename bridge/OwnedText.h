#pragma once
// A zero-terminated byte block of the library's heap that will be handed to the host as is.
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace zy::bridge {

class OwnedText {
public:
    OwnedText() = default;
    // A block of `capacity` zero bytes (at least length + 1) holding `length` bytes of `bytes`.
    static OwnedText copyOf(const char* bytes, size_t length, size_t capacity = 0) {
        if (capacity < length + 1) capacity = length + 1;
        if (length > 0x7fffffff) throw std::bad_alloc();
        char* block = static_cast<char*>(std::calloc(capacity, 1));
        if (!block) throw std::bad_alloc();
        if (length) std::memcpy(block, bytes, length);
        OwnedText text;
        text.data_ = block;
        text.length_ = static_cast<int>(length);
        return text;
    }
    ~OwnedText() { std::free(data_); }
    OwnedText(OwnedText&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}
    OwnedText& operator=(OwnedText&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(length_, other.length_);
        return *this;
    }
    OwnedText(const OwnedText&) = delete;
    OwnedText& operator=(const OwnedText&) = delete;

    const char* data() const { return data_; }
    char* data() { return data_; }
    int length() const { return length_; }
    // For a block filled in place (within its capacity).
    void setLength(int length) { length_ = length; }
    // Hands the block over; it is released with std::free.
    char* release() {
        length_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    char* data_ = nullptr;
    int length_ = 0;
};

}  // namespace zy::bridge
