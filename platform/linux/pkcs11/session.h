// A session the platform opened on a token, closed when its owner goes or
// is told to close it: a token that cannot be read leaves none open behind.
#pragma once

#include <p11-kit/pkcs11.h>

#include <utility>

#include "platform/linux/pkcs11/calls.h"

namespace platform {

class Session {
public:
    Session() = default;
    Session(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE handle) : functions_(functions), handle_(handle) {}
    ~Session() { close(); }
    Session(Session&& other) noexcept { *this = std::move(other); }
    Session& operator=(Session&& other) noexcept {
        if (this != &other) {
            close();
            functions_ = std::exchange(other.functions_, nullptr);
            handle_ = std::exchange(other.handle_, CK_INVALID_HANDLE);
        }
        return *this;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool is_open() const { return functions_ != nullptr; }
    CK_SESSION_HANDLE handle() const { return handle_; }

    void close() {
        if (functions_ != nullptr) calls::close_session(functions_, handle_);
        abandon();
    }
    // Forgets the session without a call: its module is finalised, which
    // closed it.
    void abandon() {
        functions_ = nullptr;
        handle_ = CK_INVALID_HANDLE;
    }

private:
    CK_FUNCTION_LIST* functions_ = nullptr;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
};

}  // namespace platform
