#pragma once
// A zero-terminated byte block of the library's heap that will be handed to the host as is. The
// block keeps room in front of the text for the record that will carry it, so that a record and
// its text are one allocation.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/Memory.h"

namespace zy::bridge {

class OwnedText {
public:
    // Room in front of the text: the size of the record the interface puts there.
    static constexpr size_t kRecordRoom = 16;

    OwnedText() = default;
    // A block holding `length` bytes of `bytes` and a zero byte.
    static OwnedText copyOf(const char* bytes, size_t length) {
        OwnedText text = allocate(length, length + 1, false);
        if (length) std::memcpy(text.data(), bytes, length);
        text.data()[length] = '\0';
        return text;
    }
    // A block of `capacity` zero bytes, to be filled in place.
    static OwnedText zeroed(size_t capacity) { return allocate(0, capacity, true); }

    ~OwnedText() { std::free(base_); }
    OwnedText(OwnedText&& other) noexcept
        : base_(std::exchange(other.base_, nullptr)), length_(std::exchange(other.length_, 0)) {}
    OwnedText& operator=(OwnedText&& other) noexcept {
        std::swap(base_, other.base_);
        std::swap(length_, other.length_);
        return *this;
    }
    OwnedText(const OwnedText&) = delete;
    OwnedText& operator=(const OwnedText&) = delete;

    char* data() { return base_ + kRecordRoom; }
    const char* data() const { return base_ + kRecordRoom; }
    int length() const { return length_; }
    // For a block filled in place (within its capacity).
    void setLength(int length) { length_ = length; }
    // Hands the whole block over (the record room first); it is released with std::free.
    void* release() {
        length_ = 0;
        return std::exchange(base_, nullptr);
    }

private:
    static OwnedText allocate(size_t length, size_t capacity, bool zero) {
        if (length > 0x7fffffff) throw std::bad_alloc();
        void* block = zero ? platform::allocateZeroedBlock(kRecordRoom + capacity, 1)
                           : platform::allocateBlock(kRecordRoom + capacity);
        if (!block) throw std::bad_alloc();
        OwnedText text;
        text.base_ = static_cast<char*>(block);
        text.length_ = static_cast<int>(length);
        return text;
    }

    char* base_ = nullptr;
    int length_ = 0;
};

}  // namespace zy::bridge
