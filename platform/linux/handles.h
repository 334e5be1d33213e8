// Every handle the platform hands out (stores, certificates, providers,
// hashes) is registered here with its kind, and every handle a caller passes
// back is looked up before it is followed: a stale, foreign or mistyped
// handle is refused without its memory being read.
#pragma once

#include "platform/platform.h"

namespace platform {

struct Store;
struct Certificate;
struct Provider;
struct Hash;

enum class HandleKind { store, certificate, provider, hash };

// handle is what the caller sees; object is what it stands for.
void register_handle(const void* handle, HandleKind kind, void* object);
void release_handle(const void* handle);
// The object behind a live handle of that kind, else null.
void* object_of(const void* handle, HandleKind kind);

inline Store* store_from(HCERTSTORE handle) { return static_cast<Store*>(object_of(handle, HandleKind::store)); }
inline Certificate* certificate_from(PCCERT_CONTEXT handle) {
    return static_cast<Certificate*>(object_of(handle, HandleKind::certificate));
}
inline Provider* provider_from(HCRYPTPROV handle) {
    return static_cast<Provider*>(object_of(reinterpret_cast<const void*>(handle), HandleKind::provider));
}
inline Hash* hash_from(HCRYPTHASH handle) {
    return static_cast<Hash*>(object_of(reinterpret_cast<const void*>(handle), HandleKind::hash));
}

}  // namespace platform
