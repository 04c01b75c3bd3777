#pragma once
// Text received for a session, kept until the host takes it: always the newest 65,536 bytes.
// A ring, so that an append costs in proportion to its own length, not to the fill.
#include <cstddef>
#include <memory>

namespace zy::session {

class MessageBuffer {
public:
    static constexpr size_t kCapacity = 65536;

    // Keeps the newest kCapacity bytes of what was held followed by `text`.
    void append(const char* text, size_t length);
    size_t count() const { return count_; }
    // Copies the held bytes, oldest first, to `out` (room for count() bytes).
    void copyTo(char* out) const;
    void clear() { head_ = count_ = 0; }

private:
    // Made on the first append: a session that never receives text costs no buffer.
    std::unique_ptr<char[]> data_;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace zy::session
