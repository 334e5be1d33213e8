#include "platform/shared/secret.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

void wipe_secret(void* data, std::size_t length) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = 0;
}

void wipe_secret(std::string& secret) {
    if (!secret.empty()) wipe_secret(secret.data(), secret.size());
    secret.clear();
}

void keep_in_memory(void* data, std::size_t length) {
    if (data == nullptr || length == 0) return;
#ifdef _WIN32
    VirtualLock(data, length);
#else
    // Fails quietly where locked memory is limited or not allowed.
    mlock(data, length);
#endif
}
