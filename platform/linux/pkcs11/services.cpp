#include "platform/linux/pkcs11/services.h"

#include <p11-kit/p11-kit.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/linux/pkcs11/model.h"
#include "platform/shared/settings.h"

namespace platform {
namespace {

constexpr const char* PCSCD_SOCKET = "/run/pcscd/pcscd.comm";
constexpr const char* UNIX_PREFIX = "unix:path=";

// Whether a listener takes a connection on the unix socket at path; the
// connection is closed at once.
bool unix_socket_answers(const std::string& path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // cannot tell
    bool answered = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answered;
}

// p11-kit's address for a remote module: its module file's "remote:", or,
// for p11-kit's client named alone, P11_KIT_SERVER_ADDRESS (unset, the
// client's own hint says so: quirks.h).
std::string remote_address(const Module& module, CK_FUNCTION_LIST* configured) {
    if (configured != nullptr) {
        char* remote = p11_kit_config_option(configured, "remote");
        std::string out = remote != nullptr ? remote : "";
        std::free(remote);
        if (!out.empty()) return out;
    }
    if (module.file_name == "p11-kit-client.so") return settings::p11kit_server_address().value_or("");
    return {};
}

// Whether the module is one of p11-kit's configuration.
CK_FUNCTION_LIST* configured_list(const Store& store, const Module& module) {
    for (CK_FUNCTION_LIST** m = store.p11kit_modules; m != nullptr && *m != nullptr; ++m) {
        if (*m == module.functions) return *m;
    }
    return nullptr;
}

}  // namespace

std::string pcscd_socket() { return settings::pcsclite_socket().value_or(PCSCD_SOCKET); }

bool pcscd_answers() { return unix_socket_answers(pcscd_socket()); }

bool remote_address_answers(const std::string& address) {
    if (address.compare(0, std::strlen(UNIX_PREFIX), UNIX_PREFIX) != 0) return true;
    std::string path = address.substr(std::strlen(UNIX_PREFIX));
    // p11-kit percent-encodes the path of its addresses.
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
            decoded += static_cast<char>(std::strtol(path.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    return unix_socket_answers(decoded);
}

void look_at_services(Store& store) {
    bool readerless_opensc = false;
    for (const auto& module : store.modules) {
        bool gave_tokens = false;
        for (const auto& token : store.tokens) gave_tokens = gave_tokens || token->module == module.get();
        // A server that answered gave the module its tokens; a pcscd that
        // answered gave OpenSC its readers, each a slot.
        if (gave_tokens) continue;
        readerless_opensc = readerless_opensc || (module->file_name == "opensc-pkcs11.so" &&
                                                  module->all_slots_counted && module->all_slots == 0);
        module->remote_address = remote_address(*module, configured_list(store, *module));
        if (!module->remote_address.empty())
            module->remote_unreachable = !remote_address_answers(module->remote_address);
    }
    if (readerless_opensc) {
        store.pcscd_socket = pcscd_socket();
        store.pcscd_not_running = !pcscd_answers();
    }
}

}  // namespace platform
