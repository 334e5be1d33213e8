/*
 * Maps each live handle to its kind and object in one table for the process, under one lock. A
 * handle counts from register_handle until release_handle, and is only compared as a key.
 */
#include "platform/linux/handles.h"

#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

struct Entry {
    HandleKind kind;
    void* object;
};

struct Registry {
    std::mutex lock;
    std::unordered_map<const void*, Entry> live;
};

Registry& registry() {
    // Never destroyed: handles may be passed back while the process exits.
    static auto* instance = new Registry;
    return *instance;
}

}  // namespace

void register_handle(const void* handle, HandleKind kind, void* object) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Registering an address again replaces its entry.
    r.live[handle] = Entry{kind, object};
}

void release_handle(const void* handle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.live.erase(handle);
}

// The lock covers the lookup only; the object must outlive the caller's use of it.
void* object_of(const void* handle, HandleKind kind) {
    if (handle == nullptr) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto found = r.live.find(handle);
    return found != r.live.end() && found->second.kind == kind ? found->second.object : nullptr;
}

}  // namespace platform
