// p11-kit's remoting for tests: `p11-kit server` exporting a token on a
// Unix socket in a private folder, and p11-kit-client.so on the other side.
//
// The server runs in its own process group; stopping it ends the group
// (the server and the process it forks for each connection) and reaps every
// one of them, so nothing is left running whatever the test's outcome.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "support/temp_folder.h"

namespace sptest {

// Path of p11-kit-client.so, found when the build was configured.
std::string p11kit_client_module_path();

class P11KitServer {
public:
    // Starts the server on the token `token_uri` of `module`, with `env` set
    // for the server (a SoftHSM2 folder's SOFTHSM2_CONF, say), and returns
    // once it has announced its address. Throws when it does not start.
    P11KitServer(const std::string& module, const std::string& token_uri,
                 const std::map<std::string, std::string>& env);
    ~P11KitServer();
    P11KitServer(const P11KitServer&) = delete;
    P11KitServer& operator=(const P11KitServer&) = delete;

    // "unix:path=...", as the server announces it.
    const std::string& address() const { return address_; }
    // What a client needs to see exactly the exported token:
    // P11_KIT_SERVER_ADDRESS and SIGNPROBE_MODULE (p11-kit-client.so).
    std::map<std::string, std::string> client_env() const;

    // Ends the server and every connection it serves at once, as a machine
    // that goes away would, and reaps them. Does nothing when already stopped.
    void stop();
    bool running() const { return pid_ > 0; }

private:
    TempFolder folder_;
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace sptest
