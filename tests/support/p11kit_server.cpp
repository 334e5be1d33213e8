#include "support/p11kit_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace sptest {

std::string p11kit_client_module_path() { return SIGNPROBE_TEST_P11KIT_CLIENT; }

namespace {

// A server that says nothing for this long has failed to start; a safety
// net against a hung test, not a measure of anything.
constexpr int kStartLimitMs = 60000;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test process's environment with `env` over it, as execve takes it.
std::vector<std::string> server_environment(const std::map<std::string, std::string>& env) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (env.count(entry.substr(0, entry.find('='))) == 0) environment.push_back(entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    return environment;
}

// What the server printed up to its address, read from `out` until it has
// said it, ended or kept silent too long.
std::string read_until_address(int out, const std::string& key) {
    std::string said;
    while (said.find(key) == std::string::npos || said.find(';', said.find(key)) == std::string::npos) {
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, kStartLimitMs) <= 0) break;
        char buffer[512];
        ssize_t n = read(out, buffer, sizeof buffer);
        if (n <= 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    return said;
}

}  // namespace

P11KitServer::P11KitServer(const std::string& module, const std::string& token_uri,
                           const std::map<std::string, std::string>& env)
    : folder_("p11kit-server") {
    // Processes orphaned by the server (its connections) come back to this
    // process, so that stop() can reap them too.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    std::string socket = (folder_.path() / "pkcs11.sock").string();
    std::string errors = (folder_.path() / "server.err").string();
    std::vector<std::string> argv = {SIGNPROBE_TEST_P11KIT_PROGRAM, "server", "--foreground", "--sh",
                                     "--name", socket, "--provider", module, token_uri};
    std::vector<std::string> environment = server_environment(env);
    std::vector<char*> c_argv, c_env;
    for (std::string& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    for (std::string& e : environment) c_env.push_back(e.data());
    c_env.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        setpgid(0, 0);
        // Gone with the test process, should it die first.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(out[1], STDOUT_FILENO);
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, STDERR_FILENO);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        execve(c_argv[0], c_argv.data(), c_env.data());
        _exit(127);
    }
    setpgid(pid, pid);
    pid_ = pid;
    close(out[1]);

    // The server prints its address once it listens.
    const std::string key = "P11_KIT_SERVER_ADDRESS=";
    std::string said = read_until_address(out[0], key);
    close(out[0]);
    std::size_t at = said.find(key);
    std::size_t end = at == std::string::npos ? at : said.find(';', at);
    if (end == std::string::npos) {
        stop();
        throw std::runtime_error("p11-kit server did not start: " + said + read_file(errors));
    }
    address_ = said.substr(at + key.size(), end - at - key.size());
}

P11KitServer::~P11KitServer() { stop(); }

std::map<std::string, std::string> P11KitServer::client_env() const {
    return {{"P11_KIT_SERVER_ADDRESS", address_}, {"SIGNPROBE_MODULE", p11kit_client_module_path()}};
}

void P11KitServer::stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    // The server first, then what it forked (reparented here once it died).
    int status = 0;
    while (waitpid(-pid_, &status, 0) > 0 || errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace sptest
