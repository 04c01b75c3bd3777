// The received-text ring: it must always hold the newest 65,536 bytes, oldest first, however the
// appends and takes fall against its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/MessageBuffer.h"

using zy::session::MessageBuffer;

namespace {

constexpr size_t kCapacity = MessageBuffer::kCapacity;

// Bytes that differ from their neighbours and from the bytes of other appends, so that a shifted,
// reordered or stale byte shows up: append number `serial` gives byte i the value of a small
// hash of both (never zero, as real received text has no zero byte).
std::string pattern(size_t length, unsigned serial) {
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        unsigned v = static_cast<unsigned>(i * 131u + serial * 7919u + (i >> 8) * 17u);
        text[i] = static_cast<char>(1 + v % 255);
    }
    return text;
}

std::string contentOf(const MessageBuffer& buffer) {
    std::string out(buffer.count(), '\0');
    buffer.copyTo(out.data());
    return out;
}

// What the buffer must hold: everything since the last take, cut to the newest bytes.
class ReferenceBuffer {
public:
    void append(const std::string& text) {
        held_ += text;
        if (held_.size() > kCapacity) held_.erase(0, held_.size() - kCapacity);
    }
    void clear() { held_.clear(); }
    const std::string& held() const { return held_; }

private:
    std::string held_;
};

// Where the first differing byte is, for a readable failure on 64 KiB texts.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                         << ", first difference at byte " << at;
}

}  // namespace

TEST(MessageBufferTest, AppendSequencesKeepTheNewestBytesInOrder) {
    struct Case {
        const char* name;
        std::vector<size_t> lengths;
        size_t expectedCount;
        size_t droppedFromFront;  // bytes of the concatenation that are gone
    };
    const Case cases[] = {
        {"3 then 2", {3, 2}, 5, 0},
        {"exactly full", {30000, 35536}, kCapacity, 0},
        {"exactly full at once", {kCapacity}, kCapacity, 0},
        {"65530 then 10", {65530, 10}, kCapacity, 4},
        {"full then 3", {kCapacity, 3}, kCapacity, 3},
        {"70000 into empty", {70000}, kCapacity, 70000 - kCapacity},
        {"small then more than the capacity", {5, 70000}, kCapacity, 70005 - kCapacity},
        {"one short of full then 2", {kCapacity - 1, 2}, kCapacity, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageBuffer buffer;
        std::string all;
        unsigned serial = 0;
        for (size_t length : c.lengths) {
            std::string text = pattern(length, ++serial);
            buffer.append(text.data(), text.size());
            all += text;
        }
        ASSERT_EQ(buffer.count(), c.expectedCount);
        EXPECT_TRUE(sameBytes(contentOf(buffer), all.substr(c.droppedFromFront)));
    }
}

TEST(MessageBufferTest, EmptyAppendsChangeNothing) {
    MessageBuffer buffer;
    buffer.append(nullptr, 0);
    EXPECT_EQ(buffer.count(), 0u);
    const std::string text = pattern(7, 1);
    buffer.append(text.data(), text.size());
    buffer.append(text.data(), 0);
    EXPECT_EQ(contentOf(buffer), text);
}

// Sequences that move the head and the end across the end of the storage, checked after every
// step against the reference.
TEST(MessageBufferTest, WrappingSequencesMatchTheReference) {
    struct Step {
        size_t length;  // 0: take (clear)
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    std::vector<Step> manySmall;
    for (int i = 0; i < 400; ++i) manySmall.push_back({static_cast<size_t>(97 + i % 13 * 61)});
    std::vector<Step> takesBetweenSmall;
    for (int i = 0; i < 300; ++i) {
        takesBetweenSmall.push_back({static_cast<size_t>(333 + i % 7 * 1000)});
        if (i % 5 == 4) takesBetweenSmall.push_back({0});
    }
    const Case cases[] = {
        {"append after a take that followed a part fill", {{40000}, {0}, {30000}, {20000}}},
        {"append after the head moved", {{65530}, {10}, {100}, {65000}}},
        {"wrap exactly to the end of the storage", {{kCapacity - 100}, {0}, {100}, {kCapacity - 100}, {1}}},
        {"overflow by one after a wrap", {{50000}, {20000}, {0}, {kCapacity}, {1}}},
        {"more than the capacity after the head moved", {{65530}, {10}, {70000}, {3}}},
        {"many small appends past the end", manySmall},
        {"takes between small appends", takesBetweenSmall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageBuffer buffer;
        ReferenceBuffer reference;
        unsigned serial = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            if (c.steps[i].length == 0) {
                buffer.clear();
                reference.clear();
            } else {
                const std::string text = pattern(c.steps[i].length, ++serial);
                buffer.append(text.data(), text.size());
                reference.append(text);
            }
            ASSERT_EQ(buffer.count(), reference.held().size());
            ASSERT_TRUE(sameBytes(contentOf(buffer), reference.held()));
        }
    }
}
