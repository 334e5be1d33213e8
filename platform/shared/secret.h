// Memory that holds a secret (a PIN): wiped in a way the optimiser keeps,
// kept out of swap and out of core dumps where the system allows, and a
// process that cannot be dumped while it holds one.
#pragma once

#include <cstddef>
#include <string>

// Overwrites a secret in a way the optimiser keeps.
void wipe_secret(void* data, std::size_t length);
void wipe_secret(std::string& secret);

// While one lives (they nest), the process is not dumpable: no core is
// written and a user's debugger cannot attach. The state before comes back
// with the last one, so a module that crashes later still leaves a core.
class NotDumpable {
public:
    NotDumpable();
    ~NotDumpable();
    NotDumpable(const NotDumpable&) = delete;
    NotDumpable& operator=(const NotDumpable&) = delete;
};

// A secret's own memory: whole pages no other data shares (a std::string's
// heap block shares its pages and leaves copies behind when it grows),
// locked out of swap and left out of core dumps where the system allows,
// wiped when cleared, when let go and at exit. Its capacity is fixed: a
// secret that does not fit is not taken in part. While it holds bytes the
// process is not dumpable.
class SecretBuffer {
public:
    SecretBuffer() = default;
    ~SecretBuffer();
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;

    // False, and nothing added, when it does not fit or there is no memory.
    bool append(const void* data, std::size_t length);
    // Wipes the bytes; the pages stay for the next secret.
    void clear();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The bytes, zero-terminated: "" when empty.
    const char* c_str() const { return data_ != nullptr ? data_ : ""; }
    char* data() { return data_; }
    bool contains_nul() const;
    // The most a buffer takes: one page less its terminator.
    static std::size_t capacity();

private:
    bool reserve();
    void release();
    void set_held(bool held);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pages_ = 0;  // bytes mapped
    bool holds_ = false;     // counted among what keeps the process from being dumped
};
