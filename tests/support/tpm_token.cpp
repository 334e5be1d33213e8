/*
 * Builds a PKCS#11 token on an emulated TPM: swtpm plays the TPM, a private D-Bus bus carries the
 * requests, tpm2-abrmd brokers between them, and tpm2_ptool creates the token and its keys. The
 * constructor starts the daemons first, the broker last because it needs both others, and then
 * makes the token. start_bus stores the bus address that the broker, the tools and the module
 * under test all use. State, store and logs live in the scratch folder, and teardown stops the
 * daemons in reverse order, also when construction fails halfway.
 */
#include "support/tpm_token.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/files.h"
#include "support/sandbox.h"
#include "support/token_tools.h"

#ifndef SIGNPROBE_TEST_TPM2_PKCS11_MODULE
// The build can define another path; this default follows Debian's multiarch layout for 64-bit
// x86.
#define SIGNPROBE_TEST_TPM2_PKCS11_MODULE "/usr/lib/x86_64-linux-gnu/pkcs11/libtpm2_pkcs11.so"
#endif
// By full path: tpm2-abrmd lives in /usr/sbin, which is not in an ordinary
// user's PATH.
#ifndef SIGNPROBE_TEST_PROGRAM_swtpm
#define SIGNPROBE_TEST_PROGRAM_swtpm "/usr/bin/swtpm"
#endif
#ifndef SIGNPROBE_TEST_PROGRAM_dbus_daemon
#define SIGNPROBE_TEST_PROGRAM_dbus_daemon "/usr/bin/dbus-daemon"
#endif
#ifndef SIGNPROBE_TEST_PROGRAM_tpm2_abrmd
#define SIGNPROBE_TEST_PROGRAM_tpm2_abrmd "/usr/sbin/tpm2-abrmd"
#endif
#ifndef SIGNPROBE_TEST_PROGRAM_gdbus
#define SIGNPROBE_TEST_PROGRAM_gdbus "/usr/bin/gdbus"
#endif
#ifndef SIGNPROBE_TEST_PROGRAM_tpm2_ptool
#define SIGNPROBE_TEST_PROGRAM_tpm2_ptool "/usr/bin/tpm2_ptool"
#endif

namespace sptest {
namespace {

// swtpm's TCTI reaches the control channel on the port after the command
// port. The loopback is the sandbox's own, so fixed ports are free.
constexpr int kCommandPort = 2321;
// The broker is started without a name option, so this has to equal its default name, or the wait
// in start_broker runs into its timeout.
constexpr const char* kBrokerName = "com.intel.tss2.Tabrmd";
// The session bus is the one DBUS_SESSION_BUS_ADDRESS points to, so this setting works only
// together with that variable, and the broker's --session has to match it.
constexpr const char* kTcti = "tabrmd:bus_type=session";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Closes its descriptor at the end of the scope; copying is off because two owners would close the
// same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Bound and listening before swtpm starts: a client that connects at once
// waits in the backlog instead of being refused.
int listen_on_loopback(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) fail("socket");
    int on = 1;
    // Connections left in TIME_WAIT by an earlier token would otherwise make bind fail with
    // EADDRINUSE.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 16) != 0) {
        // close may overwrite errno, which fail reads for its message.
        int saved = errno;
        close(s);
        errno = saved;
        fail("listening on 127.0.0.1:" + std::to_string(port));
    }
    return s;
}

// A probe: the connection is dropped again on return. If no socket could be made, connect fails on
// -1 and the answer is simply false.
bool accepts_on_loopback(int port) {
    Descriptor s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The first line the bus writes, its address, once it listens.
std::string read_address(int fd, Daemon& bus) {
    std::string line;
    // A pipe may hand over the address in pieces, so reading goes on until the newline. The 30
    // seconds apply to each poll, not to the whole loop.
    while (line.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 30000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) throw std::runtime_error("no bus address: " + bus.describe());
        char buffer[512];
        ssize_t got = read(fd, buffer, sizeof buffer);
        // A bus that exits early shows up here as end of file, which works because start_bus has
        // closed its own write end by then.
        if (got <= 0) throw std::runtime_error("no bus address: " + bus.describe());
        line.append(buffer, static_cast<std::size_t>(got));
    }
    return line.substr(0, line.find('\n'));
}

}  // namespace

std::string TpmToken::module_path() { return SIGNPROBE_TEST_TPM2_PKCS11_MODULE; }

namespace {

// swtpm's fixed ports are free only on the sandbox's own loopback.
const TpmTokenOptions& sandboxed(const TpmTokenOptions& options) {
    // Called from the constructor's initializer list, so the check comes before any daemon is
    // started.
    if (!in_sandbox()) throw std::runtime_error("TpmToken needs sptest::enter_sandbox in main");
    return options;
}

}  // namespace

// The destructor does not run for an object whose constructor threw, so the handler calls teardown
// itself to keep the order of shutdown.
TpmToken::TpmToken(const TpmTokenOptions& options) : options_(sandboxed(options)), scratch_("tpm") {
    try {
        start_daemons();
        make_token();
    } catch (...) {
        teardown();
        throw;
    }
}

TpmToken::~TpmToken() { teardown(); }

void TpmToken::teardown() {
    // Resetting an empty pointer does nothing, so this also works on a token that got only part of
    // the way.
    tool_.reset();
    // The broker first: it holds the TPM and the bus.
    broker_.reset();
    bus_.reset();
    swtpm_.reset();
}

void TpmToken::start_daemons() {
    // Both folders must exist before their users start: swtpm keeps its state in the first,
    // tpm2_ptool and the module share the second.
    std::filesystem::create_directories(scratch() / "tpm-state");
    std::filesystem::create_directories(scratch() / "store");
    start_swtpm();
    start_bus();
    start_broker();
}

void TpmToken::start_swtpm() {
    {
        // swtpm takes a listening socket for its control channel only; its
        // command port it binds itself, and is ready once that accepts.
        Descriptor control(listen_on_loopback(kCommandPort + 1));
        // The listening socket for port 2322 becomes descriptor 3 in swtpm, matching fd=3 in its
        // arguments. The two flags make the TPM accept commands without an initialization over the
        // control channel and start it up by itself. The test's own copy of the socket closes with
        // this block.
        swtpm_ = std::make_unique<Daemon>(
            "swtpm",
            std::vector<std::string>{SIGNPROBE_TEST_PROGRAM_swtpm, "socket", "--tpm2", "--tpmstate",
                                     "dir=" + (scratch() / "tpm-state").string(), "--server",
                                     "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(kCommandPort), "--ctrl",
                                     "type=tcp,fd=3", "--flags", "not-need-init,startup-clear"},
            DaemonOptions::logging_to(scratch() / "swtpm.log").with_descriptor(3, control.get()));
    }
    swtpm_->wait_until([] { return accepts_on_loopback(kCommandPort); }, "swtpm start");
}

// A D-Bus bus of the test's own, for the broker: it prints its address.
void TpmToken::start_bus() {
    // A Unix socket path is limited to 108 bytes on Linux, so the scratch folder must not lie too
    // deep.
    std::filesystem::path bus_socket = scratch() / "bus";
    // The temporary stream closes at the end of the statement, so the configuration is fully
    // written before the bus reads it. The policy has to allow owning names, or the broker could
    // not claim its own.
    std::ofstream(scratch() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
        << bus_socket.string()
        << "</listen>\n  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    int address_pipe[2];
    if (pipe2(address_pipe, O_CLOEXEC) != 0) fail("pipe2");
    Descriptor address_in(address_pipe[0]);
    {
        // The inner scope closes the test's write end once the bus has its copy. Left open, it
        // would hide the end of file from read_address if the bus died.
        Descriptor address_out(address_pipe[1]);
        bus_ = std::make_unique<Daemon>("dbus-daemon",
                                        std::vector<std::string>{SIGNPROBE_TEST_PROGRAM_dbus_daemon, "--config-file",
                                                                 (scratch() / "bus.conf").string(), "--nofork",
                                                                 "--print-address=3"},
                                        DaemonOptions::logging_to(scratch() / "dbus.log").with_descriptor(3, address_out.get()));
    }
    bus_address_ = read_address(address_in.get(), *bus_);
}

void TpmToken::start_broker() {
    // tpm2-abrmd refuses to run as root unless --allow-root is given. The port must be the one
    // swtpm serves commands on.
    broker_ = std::make_unique<Daemon>(
        "tpm2-abrmd",
        std::vector<std::string>{SIGNPROBE_TEST_PROGRAM_tpm2_abrmd, "--session", "--allow-root",
                                 "--tcti=swtpm:host=127.0.0.1,port=" + std::to_string(kCommandPort)},
        DaemonOptions::logging_to(scratch() / "tpm2-abrmd.log").with_env("DBUS_SESSION_BUS_ADDRESS", bus_address_));
    // The bus tells when the broker has taken its name: no polling.
    RunResult waited = run_process({SIGNPROBE_TEST_PROGRAM_gdbus, "wait", "--session", "--timeout", "30", kBrokerName},
                                   EnvOverrides{{"DBUS_SESSION_BUS_ADDRESS", bus_address_}});
    // Also reached when the 30 seconds run out. The message includes swtpm's state because the
    // broker cannot come up without its TPM.
    if (waited.exit_code != 0) {
        throw std::runtime_error("tpm2-abrmd never took its bus name: " + waited.describe() + "\n" +
                                 broker_->describe() + "\n" + swtpm_->describe());
    }
}

EnvOverrides TpmToken::tools_env() const {
    EnvOverrides env;
    // Starting from env() keeps the tools on the same store and bus as the module under test. The
    // this-> is needed because the local variable hides the method.
    for (const auto& [name, value] : this->env()) env[name] = value;
    env["TPM2TOOLS_TCTI"] = kTcti;
    return env;
}

// Useful only after start_bus, which fills in the bus address.
std::map<std::string, std::string> TpmToken::env() const {
    std::map<std::string, std::string> env = {{"SIGNPROBE_MODULE", module_path()},
                                              {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                                              {"TPM2_PKCS11_STORE", (scratch() / "store").string()},
                                              {"TPM2_PKCS11_TCTI", kTcti},
                                              // The TPM stack's own log stays off standard error,
                                              // which the tests compare whole.
                                              {"TSS2_LOG", "all+NONE"}};
    unwind_into_module_frames(env);
    return env;
}

void TpmToken::make_token() {
    std::string store = (scratch() / "store").string();
    EnvOverrides env = tools_env();
    // init creates the primary object in the empty store, and addtoken refers to it as --pid=1, so
    // the order is fixed.
    run_checked({SIGNPROBE_TEST_PROGRAM_tpm2_ptool, "init", "--path", store}, env);
    run_checked({SIGNPROBE_TEST_PROGRAM_tpm2_ptool, "addtoken", "--pid=1", "--sopin=" + options_.so_pin, "--userpin=" + options_.user_pin,
                 "--label=" + options_.label, "--path", store},
                env);
    // add_key reads public keys and writes certificates through tool_, so it has to exist before
    // the first key is added.
    tool_ = std::make_unique<Pkcs11Tool>(module_path(), env);
    TestCa ca(scratch());
    if (options_.rsa_key) add_key(ca, "TPM RSA", "tpm-rsa", "rsa2048");
    if (options_.ec_key) add_key(ca, "TPM EC", "tpm-ec", "ecc256");
}

// tpm2_ptool creates the key pair, the public half is read back through the module and certified
// by the CA, and the certificate is written to the token under the same id and label, which is how
// PKCS#11 applications pair it with the key. The token must already exist.
void TpmToken::add_key(const TestCa& ca, const std::string& label, const std::string& id,
                       const std::string& algorithm) {
    std::string store = (scratch() / "store").string();
    run_checked({SIGNPROBE_TEST_PROGRAM_tpm2_ptool, "addkey", "--label=" + options_.label, "--key-label=" + label, "--id=" + id,
                 "--userpin=" + options_.user_pin, "--algorithm=" + algorithm, "--path", store},
                tools_env());
    // tpm2_ptool takes the id as text.
    TpmKey key;
    key.label = label;
    key.id = to_bytes(id);
    key.algorithm = algorithm;
    key.certificate = ca.issue(tool_->public_key_value(options_.label, key.id), label);
    // Named after the id, so ids must differ between keys or a later certificate file replaces an
    // earlier one.
    std::filesystem::path certificate = scratch() / (id + ".crt.der");
    write_binary_file(certificate, std::string_view(reinterpret_cast<const char*>(key.certificate.data()),
                                                    key.certificate.size()));
    // pkcs11-tool expects the id in hex, unlike tpm2_ptool: "tpm-rsa" is passed as the bytes 74 70
    // 6d 2d 72 73 61. Writing an object needs the user's login.
    tool_->run({"--token-label", options_.label, "--login", "--pin", options_.user_pin, "--write-object",
                certificate.string(), "--type", "cert", "--id", to_hex(key.id), "--label", label});
    // Last, so keys_ lists only keys whose certificate is on the token.
    keys_.push_back(std::move(key));
}

}  // namespace sptest
