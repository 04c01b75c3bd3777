#pragma once
// The live objects of one kind behind opaque handles. A handle is a serial number that is never
// issued twice in the life of the process (by any registry, nor by a library loaded again): a
// stale handle can never name a newer object. It is compared, never followed.
//
// Lookups cost the same with one object or ten thousand. A guard makes every operation safe from
// any thread; it is never held while a script function runs. Objects are shared: one that a call
// on another thread still uses lives until that call ends.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zy::bridge {

using Handle = uint64_t;

// The next handle; never 0.
Handle issueHandle();

template <typename T>
class ObjectRegistry {
public:
    using Ref = std::shared_ptr<T>;

    // The live object behind `handle`, or null.
    Ref find(Handle handle) const {
        std::lock_guard<std::mutex> lock(guard_);
        auto it = index_.find(handle);
        return it == index_.end() ? Ref() : it->second->second;
    }

    // `step(object)` under the guard, without a reference taken: for a step that neither waits nor
    // runs the script (a flag read). Empty when no object is behind `handle`.
    template <typename Step>
    auto visit(Handle handle, Step&& step) const -> std::optional<decltype(step(std::declval<const T&>()))> {
        std::lock_guard<std::mutex> lock(guard_);
        auto it = index_.find(handle);
        if (it == index_.end()) return std::nullopt;
        return step(static_cast<const T&>(*it->second->second));
    }

    // Registers the object at the end under a new handle.
    Handle add(Ref object) {
        const Handle handle = issueHandle();
        std::lock_guard<std::mutex> lock(guard_);
        ordered_.emplace_back(handle, std::move(object));
        try {
            index_.emplace(handle, std::prev(ordered_.end()));
        } catch (...) {
            ordered_.pop_back();
            throw;
        }
        return handle;
    }

    // Takes the object out and hands it back, so that the caller ends it outside the guard.
    Ref remove(Handle handle) {
        std::lock_guard<std::mutex> lock(guard_);
        auto it = index_.find(handle);
        if (it == index_.end()) return Ref();
        Ref object = std::move(it->second->second);
        ordered_.erase(it->second);
        index_.erase(it);
        return object;
    }

    // The oldest registered object with its handle.
    std::optional<std::pair<Handle, Ref>> first() const {
        std::lock_guard<std::mutex> lock(guard_);
        if (ordered_.empty()) return std::nullopt;
        return ordered_.front();
    }

    // Every registered object, oldest first.
    std::vector<Ref> snapshot() const {
        std::lock_guard<std::mutex> lock(guard_);
        std::vector<Ref> out;
        out.reserve(ordered_.size());
        for (const auto& entry : ordered_) out.push_back(entry.second);
        return out;
    }

private:
    using Entry = std::pair<Handle, Ref>;
    mutable std::mutex guard_;
    std::list<Entry> ordered_;
    std::unordered_map<Handle, typename std::list<Entry>::iterator> index_;
};

}  // namespace zy::bridge
