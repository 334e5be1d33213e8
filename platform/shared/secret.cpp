/*
 * Holds secrets in memory pages of their own and keeps the process from being dumped meanwhile.
 * append() maps and registers a page on first use, raises a shared depth counter, then copies;
 * clear() wipes the bytes and lowers the counter but keeps the page; release() also unregisters
 * and unmaps it. NotDumpable uses the same counter, so its scopes and filled buffers nest.
 */
#include "platform/shared/secret.h"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

// Each store through a volatile pointer counts as an observable access, so it stays even when the
// memory is not read again.
void wipe_secret(void* data, std::size_t length) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = 0;
}

void wipe_secret(std::string& secret) {
    if (!secret.empty()) wipe_secret(secret.data(), secret.size());
    secret.clear();
}

namespace {

// The program is single-threaded where it handles a PIN: plain counters.
int not_dumpable_depth = 0;
#ifndef _WIN32
int dumpable_before = 0;
#endif

void enter_not_dumpable() {
    // Only the step from 0 to 1 touches the process flag. A buffer filled inside a NotDumpable
    // scope takes the depth through 1, 2, 1, 0; reading the flag again at 2 would save the lowered
    // 0 as the state to restore.
    if (not_dumpable_depth++ > 0) return;
#ifndef _WIN32
    dumpable_before = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void leave_not_dumpable() {
    if (--not_dumpable_depth > 0) return;
#ifndef _WIN32
    // Only 0 and 1 can be set; a process that was not dumpable stays so.
    if (dumpable_before == 1) prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
#endif
}

std::size_t page_size() {
#ifdef _WIN32
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize > 0 ? info.dwPageSize : 4096;
#else
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
#endif
}

// Every buffer's pages, wiped at exit too: the run may end (exit_run) with a
// secret still held. A fixed table: registering never allocates.
struct Pages {
    void* data;
    std::size_t size;
};
constexpr int kMaxBuffers = 16;
Pages live_pages[kMaxBuffers] = {};

void wipe_live_pages() {
    for (Pages& pages : live_pages) {
        if (pages.data != nullptr) wipe_secret(pages.data, pages.size);
    }
}

// Takes the first slot whose data is null. The static initialiser registers the exit handler once,
// on the first call. With all 16 slots in use it returns false, and reserve() gives its page back
// and fails.
bool register_pages(void* data, std::size_t size) {
    static const bool wiped_at_exit = std::atexit(wipe_live_pages) == 0;
    (void)wiped_at_exit;
    for (Pages& pages : live_pages) {
        if (pages.data == nullptr) {
            pages = {data, size};
            return true;
        }
    }
    return false;
}

void unregister_pages(void* data) {
    for (Pages& pages : live_pages) {
        if (pages.data == data) pages = {nullptr, 0};
    }
}

}  // namespace

NotDumpable::NotDumpable() { enter_not_dumpable(); }
NotDumpable::~NotDumpable() { leave_not_dumpable(); }

std::size_t SecretBuffer::capacity() { return page_size() - 1; }

SecretBuffer::~SecretBuffer() { release(); }

// The page keeps its address, so its table entry stays valid, and the dump count passes over with
// holds_. Resetting that in the source keeps a later clear() there from lowering the counter
// twice.
SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), pages_(other.pages_), holds_(other.holds_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.pages_ = 0;
    other.holds_ = false;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        size_ = other.size_;
        pages_ = other.pages_;
        holds_ = other.holds_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.pages_ = 0;
        other.holds_ = false;
    }
    return *this;
}

bool SecretBuffer::reserve() {
    if (data_ != nullptr) return true;
    std::size_t size = page_size();
#ifdef _WIN32
    void* memory = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (memory == nullptr) return false;
    // Best effort: the working set may not allow it.
    VirtualLock(memory, size);
#else
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    // Best effort both: locked memory may be limited, and an old kernel
    // knows no MADV_DONTDUMP; the process is not dumpable meanwhile anyway.
    mlock(memory, size);
    madvise(memory, size, MADV_DONTDUMP);
    // Nor is it handed to a child a module might start.
    madvise(memory, size, MADV_DONTFORK);
#endif
    if (!register_pages(memory, size)) {
#ifdef _WIN32
        VirtualFree(memory, 0, MEM_RELEASE);
#else
        munmap(memory, size);
#endif
        return false;
    }
    data_ = static_cast<char*>(memory);
    pages_ = size;
    return true;
}

void SecretBuffer::release() {
    if (data_ == nullptr) return;
    // Wiped while still mapped, then unregistered, then unmapped: an entry left in the table would
    // have the exit handler write to an address that is gone.
    clear();
    unregister_pages(data_);
#ifdef _WIN32
    VirtualUnlock(data_, pages_);
    VirtualFree(data_, 0, MEM_RELEASE);
#else
    munlock(data_, pages_);
    munmap(data_, pages_);
#endif
    data_ = nullptr;
    pages_ = 0;
}

void SecretBuffer::set_held(bool held) {
    if (held == holds_) return;
    holds_ = held;
    if (held) {
        enter_not_dumpable();
    } else {
        leave_not_dumpable();
    }
}

bool SecretBuffer::append(const void* data, std::size_t length) {
    if (length == 0) return true;
    // size_ never exceeds capacity(), so the subtraction cannot wrap. With a 4096-byte page and
    // 4090 bytes held, 5 more fit, with the terminator at index 4095; 6 are refused whole.
    if (length > capacity() - size_ || !reserve()) return false;
    // Before the copy, so that the process is already not dumpable when the first byte arrives.
    set_held(true);
    std::memcpy(data_ + size_, data, length);
    size_ += length;
    data_[size_] = 0;
    return true;
}

void SecretBuffer::clear() {
    if (data_ != nullptr) wipe_secret(data_, size_ + 1);
    size_ = 0;
    set_held(false);
}

// Searches size_ bytes only: the terminator behind them would match every time.
bool SecretBuffer::contains_nul() const { return data_ != nullptr && std::memchr(data_, 0, size_) != nullptr; }
