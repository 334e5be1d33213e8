/*
 * Has an emulated card's files made by an external program, and runs test commands next to that
 * card by wrapping their arguments in card-stack's command line. The card's folder is where both
 * sides meet: the constructors read the certificates back from it, and the APDU log, the PIN's try
 * counter, the call counts and the two removal fifos are found there too. pull_card needs a
 * command built with can_pull to be running, because building that command is what makes the
 * fifos.
 */
#include "support/card_stack.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/fault_module.h"
#include "support/files.h"

namespace sptest {

namespace {

constexpr int kCannotIsolate = 3;    // card-stack --check: the policy forbids the namespaces
// card-stack's exit status when the stack did not come up. A command run next to the card must not
// use it for a result of its own, as run_with_card would throw on it.
constexpr int kStackNotStarted = 125;

std::runtime_error failure(const std::string& what) { return std::runtime_error("card stack: " + what); }

void make_fifo(const std::filesystem::path& path) {
    // mkfifo fails on a path that exists, so a fifo left by an earlier command for the same card
    // has to go first.
    std::filesystem::remove(path);
    if (mkfifo(path.c_str(), 0600) != 0) throw failure("mkfifo " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

std::optional<std::string> card_stack_unavailable() {
    // The check runs when the static is first initialised and its answer is kept. If it throws,
    // the static stays uninitialised and the next call runs the check again.
    static const std::optional<std::string> answer = []() -> std::optional<std::string> {
        RunResult r = run_process({SIGNPROBE_TEST_CARD_STACK, "--check"}, ProcessOptions{});
        if (r.exited && r.exit_code == 0) return std::nullopt;
        // What the check wrote to standard error becomes the reason a skipped test shows.
        if (r.exited && r.exit_code == kCannotIsolate) return r.err;
        throw failure("card-stack --check failed: " + r.describe());
    }();
    return answer;
}

std::string card_stack_program() { return SIGNPROBE_TEST_CARD_STACK; }

std::string opensc_module_path() { return SIGNPROBE_TEST_OPENSC_MODULE; }

std::string ykcs11_module_path() { return SIGNPROBE_TEST_YKCS11_MODULE; }

std::filesystem::path card_bridge_program() { return std::filesystem::path(SIGNPROBE_TEST_CARD_TOOLS) / "card_bridge"; }

// make-card gets the folder, the PIN and then the holder names, and its files are numbered from 1
// in that order: two names give cert1.der with key1.pem and cert2.der with key2.pem. path_ is
// computed from folder_, so folder_ has to stay declared before it.
Card::Card(const std::vector<std::string>& holder_names, std::string pin)
    : folder_("card"), path_(folder_.path() / "card"), pin_(std::move(pin)) {
    std::vector<std::string> argv = {SIGNPROBE_TEST_MAKE_CARD, path_.string(), pin_};
    argv.insert(argv.end(), holder_names.begin(), holder_names.end());
    RunResult r = run_process(argv, ProcessOptions{});
    if (!r.exited || r.exit_code != 0) throw failure("make-card failed: " + r.describe());
    for (std::size_t i = 1; i <= holder_names.size(); ++i) {
        std::string n = std::to_string(i);
        certificates_.push_back({read_binary_file(path_ / ("cert" + n + ".der")), path_ / ("key" + n + ".pem")});
    }
}

// Each slot is passed as slot:key:holder, for example 9a:rsa2048:Holder, and its files are found
// by the slot's name, here piv/9a.cert.der and piv/9a.key.pem.
Card::Card(Piv, const std::vector<PivSlot>& slots, std::string pin)
    : folder_("card"), path_(folder_.path() / "card"), pin_(std::move(pin)) {
    std::vector<std::string> argv = {SIGNPROBE_TEST_MAKE_CARD, "--piv", path_.string(), pin_};
    for (const PivSlot& s : slots) argv.push_back(s.slot + ":" + s.key + ":" + s.holder);
    RunResult r = run_process(argv, ProcessOptions{});
    if (!r.exited || r.exit_code != 0) throw failure("make-card --piv failed: " + r.describe());
    for (const PivSlot& s : slots) {
        certificates_.push_back({read_binary_file(path_ / "piv" / (s.slot + ".cert.der")),
                                 path_ / "piv" / (s.slot + ".key.pem")});
    }
}

int Card::pin_tries() const {
    Bytes text = read_binary_file(path_ / "piv" / "tries");
    // std::stoi stops at the newline after the number, and throws when the file does not start
    // with one.
    return std::stoi(std::string(text.begin(), text.end()));
}

void Card::set_pin_tries(int tries) const { write_binary_file(path_ / "piv" / "tries", std::to_string(tries) + "\n"); }

std::string Card::apdu_log() const {
    std::filesystem::path log = path_ / "stack" / "apdu.log";
    // A card without a log gives an empty string, so pin_verifications counts 0 for it instead of
    // throwing.
    if (!std::filesystem::exists(log)) return {};
    Bytes text = read_binary_file(log);
    return std::string(text.begin(), text.end());
}

int Card::pin_verifications() const {
    // The log keeps a VERIFY's header alone; a PIN's Lc is 8.
    std::string log = apdu_log();
    int count = 0;
    for (std::size_t at = log.find("> 0020008008\n"); at != std::string::npos; at = log.find("> 0020008008\n", at + 1)) {
        ++count;
    }
    return count;
}

// The "--" ends card-stack's own arguments, so options inside argv reach the command untouched.
std::vector<std::string> card_stack_command(const Card& card, const std::vector<std::string>& argv,
                                            const CardStackOptions& stack) {
    std::vector<std::string> command = {SIGNPROBE_TEST_CARD_STACK, "--tools", SIGNPROBE_TEST_CARD_TOOLS};
    if (stack.through_p11_kit) command.push_back("--p11-kit");
    if (stack.raw_wrong_pin) command.push_back("--raw-wrong-pin");
    if (stack.reader) {
        command.push_back("--reader");
        command.push_back(*stack.reader);
    }
    // The fifos are made here, before the command starts, so both exist by the time pull_card
    // opens them. Building another such command for the same card replaces them.
    if (stack.can_pull) {
        make_fifo(card.path() / "pull");
        make_fifo(card.path() / "pulled");
        command.push_back("--pull-fifos");
    }
    command.push_back(card.path().string());
    command.push_back("--");
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

RunResult run_with_card(const Card& card, const std::vector<std::string>& argv, const ProcessOptions& options,
                        const CardStackOptions& stack) {
    RunResult r = run_process(card_stack_command(card, argv, stack), options);
    // Only this status throws; any other ending of the command goes back to the caller to judge.
    if (r.exited && r.exit_code == kStackNotStarted) throw failure("did not start: " + r.err);
    return r;
}

CountedRun run_counting_calls(const Card& card, const std::vector<std::string>& argv, const std::string& module, const std::optional<std::string>& pin,
                              const CardStackOptions& stack) {
    std::filesystem::path config = card.path() / "count-calls.conf";
    std::filesystem::path calls = card.path() / "calls.txt";
    std::filesystem::path failed = card.path() / "failed.txt";
    // Without this, counts left by an earlier run with the same card could be read as this run's.
    std::filesystem::remove(calls);
    std::filesystem::remove(failed);
    write_binary_file(config, "module " + module + "\ncount-calls file=" + calls.string() + " failed=" + failed.string() +
                                  "\n");
    ProcessOptions options;
    // The command is given the fault module as its module, and the config file written above names
    // the real one behind it.
    options.env = {{"SIGNPROBE_NSSDB", ""},
                   {"SIGNPROBE_MODULE", fault_module_path()},
                   {"SIGNPROBE_FAULTS", config.string()},
                   {"SIGNPROBE_PIN", pin}};
    CountedRun counted{run_with_card(card, argv, options, stack), {}, {}};
    auto text = [](const std::filesystem::path& file) {
        // A file the run did not write is read as empty text, not as an error.
        if (!std::filesystem::exists(file)) return std::string();
        Bytes bytes = read_binary_file(file);
        return std::string(bytes.begin(), bytes.end());
    };
    counted.calls = text(calls);
    counted.failed = text(failed);
    return counted;
}

// Keeps a line such as "C_GetAttributeValue CKR_DEVICE_ERROR 2" and drops "C_GetAttributeValue
// CKR_ATTRIBUTE_TYPE_INVALID 5" as well as the lines of other functions. A last line without a
// newline is still looked at.
std::string failed_attribute_reads(const std::string& failed) {
    std::string out;
    for (std::size_t at = 0; at < failed.size();) {
        std::size_t end = failed.find('\n', at);
        if (end == std::string::npos) end = failed.size();
        std::string line = failed.substr(at, end - at);
        if (line.rfind("C_GetAttributeValue ", 0) == 0 && line.find(" CKR_ATTRIBUTE_TYPE_INVALID ") == std::string::npos) {
            out += line + "\n";
        }
        at = end + 1;
    }
    return out;
}

void pull_card(const Card& card) {
    // Non-blocking both ways: a stack that is not there fails the test at
    // once instead of hanging it.
    int out = open((card.path() / "pull").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (out < 0) throw failure(std::string("nobody listens for the card's removal: ") + std::strerror(errno));
    bool written = write(out, "pull\n", 5) == 5;
    close(out);
    if (!written) throw failure("cannot ask for the card's removal");

    int in = open((card.path() / "pulled").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) throw failure(std::string("cannot open the removal's answer: ") + std::strerror(errno));
    // The answer may arrive in pieces, so reading goes on until a newline; the 30 seconds start
    // anew for each piece.
    std::string answer;
    pollfd ready{in, POLLIN, 0};
    // Far longer than pcscd's polling round: only a broken stack gets there.
    while (answer.find('\n') == std::string::npos && poll(&ready, 1, 30000) > 0) {
        char buffer[256];
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(in);
    // A timeout, a closed fifo and an unexpected text all end here, since only this exact line
    // confirms the removal.
    if (answer != "pulled\n") throw failure("the card was not seen to go: '" + answer + "'");
}

}  // namespace sptest
