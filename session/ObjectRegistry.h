#pragma once
// The live objects of one kind behind opaque handles. A handle is valid exactly while its object
// is registered; a handle that is not registered is refused and never followed.
//
// Lookups cost the same with one object or ten thousand (an index beside the order of
// addition). A guard makes every operation safe from any thread; it is never held while a
// script function runs. Objects are shared: one that a call on another thread still uses lives
// until that call ends.
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zy::session {

template <typename T>
class ObjectRegistry {
public:
    using Ref = std::shared_ptr<T>;

    // The live object behind `handle`, or null.
    Ref Find(const void* handle) const {
        std::lock_guard<std::mutex> lock(guard_);
        auto it = index_.find(handle);
        return it == index_.end() ? Ref() : *it->second;
    }

    // Adds the object at the end unless it is registered already; returns its handle.
    T* AddIfAbsent(const Ref& object) {
        std::lock_guard<std::mutex> lock(guard_);
        T* handle = object.get();
        if (handle && index_.find(handle) == index_.end()) {
            ordered_.push_back(object);
            try {
                index_.emplace(handle, std::prev(ordered_.end()));
            } catch (...) {
                ordered_.pop_back();
                throw;
            }
        }
        return handle;
    }

    // Takes the object out and hands it back, so that the caller ends it outside the guard.
    Ref Remove(const void* handle) {
        std::lock_guard<std::mutex> lock(guard_);
        auto it = index_.find(handle);
        if (it == index_.end()) return Ref();
        Ref object = std::move(*it->second);
        ordered_.erase(it->second);
        index_.erase(it);
        return object;
    }

    // The oldest registered object, or null.
    Ref First() const {
        std::lock_guard<std::mutex> lock(guard_);
        return ordered_.empty() ? Ref() : ordered_.front();
    }

    // Every registered object, oldest first.
    std::vector<Ref> Snapshot() const {
        std::lock_guard<std::mutex> lock(guard_);
        return std::vector<Ref>(ordered_.begin(), ordered_.end());
    }

private:
    mutable std::mutex guard_;
    std::list<Ref> ordered_;
    std::unordered_map<const void*, typename std::list<Ref>::iterator> index_;
};

}  // namespace zy::session
