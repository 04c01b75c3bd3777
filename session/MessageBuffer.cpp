/*
 * Appends write at the tail of a ring and, once it is full, move the head past the oldest bytes;
 * callers serialise access, as nothing here locks.
 */
#include "session/MessageBuffer.h"

#include <algorithm>
#include <cstring>

namespace zy::session {

void MessageBuffer::append(const char* text, size_t length) {
    if (length == 0) return;
    if (!data_) data_.reset(new char[kCapacity]);
    if (length >= kCapacity) {
        std::memcpy(data_.get(), text + (length - kCapacity), kCapacity);
        head_ = 0;
        count_ = kCapacity;
        return;
    }
    const size_t tail = (head_ + count_) % kCapacity;
    const size_t first = std::min(length, kCapacity - tail);
    std::memcpy(data_.get() + tail, text, first);
    std::memcpy(data_.get(), text + first, length - first);
    if (count_ + length > kCapacity) {
        // Holding 65,530 bytes from head 0, an append of 10 puts 6 at the end and 4 at the start,
        // so the head moves to 4.
        head_ = (head_ + count_ + length - kCapacity) % kCapacity;
        count_ = kCapacity;
    } else {
        count_ += length;
    }
}

void MessageBuffer::copyTo(char* out) const {
    if (count_ == 0) return;
    const size_t first = std::min(count_, kCapacity - head_);
    std::memcpy(out, data_.get() + head_, first);
    std::memcpy(out + first, data_.get(), count_ - first);
}

}  // namespace zy::session
