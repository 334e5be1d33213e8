// The fault module: a PKCS#11 module that loads a real one (SoftHSM2 unless
// told otherwise) and passes every call through, except where its
// configuration asks it to misbehave. Every fault it can play is one entry of
// the table below.
//
// Configuration: the file that SIGNPROBE_FAULTS names (no file, or the
// variable unset: no fault, the real module as it is). One item a line;
// blank lines and lines starting with '#' are ignored.
//
//   module /usr/lib/softhsm/libsofthsm2.so
//       the real module (default: the SoftHSM2 found at build time)
//   <fault> [key=value]...
//       one fault of the table, with its parameters. Values are
//       percent-decoded (%20 a space, %1B an ESC, %00 a NUL). Numbers are
//       decimal or 0x-hexadecimal; attribute types (type=) and results (rv=)
//       by their CKA_ / CKR_ name or number; functions (function=) by name.
//
// Parameters every fault that names them in its entry understands:
//   function=C_Xxx  only calls of this function
//   label=<text>    only the object whose CKA_LABEL is this
//   token=<text>    only the slot whose token label is this
//   when=<path>     only while that file exists: a change the test makes
//                   while the run waits, at its prompt say
//
// Faults apply in the order of their lines: the first is outermost and sees
// what the later ones made of the real module's answer. An unknown fault, an
// unknown parameter or a bad value makes C_GetFunctionList fail, with the line
// on standard error.
//
// Example: the certificate labelled "Bad" claims 64 KiB more value than its
// buffer holds, and signing takes 3 s:
//   attribute-length-overstated type=CKA_VALUE label=Bad by=65536
//   delay function=C_Sign ms=3000
#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fault_module.h"

namespace faults {
namespace {

// The lengths a template arrived with: the module overwrites them.
std::vector<CK_ULONG> capacities(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    std::vector<CK_ULONG> out;
    for (CK_ULONG i = 0; i < count; ++i) out.push_back(tmpl[i].ulValueLen);
    return out;
}

// The attribute's length as the real module has it, or unavailable.
CK_ULONG real_length(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    // A null pValue makes this a pure size query. It goes to the real module directly, so the
    // other faults on the same function do not alter the length.
    CK_ATTRIBUTE probe = {type, nullptr, 0};
    CK_RV rv = real()->C_GetAttributeValue(session, object, &probe, 1);
    return rv == CKR_OK ? probe.ulValueLen : CK_UNAVAILABLE_INFORMATION;
}

// Calls the rest of the chain, then, for the object the fault aims at
// (label=), hands each entry of the fault's type (type=, CKA_VALUE when
// unset) to change() with the length the caller gave it and the call's result.
template <typename Next, typename Change>
CK_RV change_entries(const Active& a, const Next& next, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     CK_ATTRIBUTE* tmpl, CK_ULONG count, Change change) {
    // Must be taken before next(), which overwrites ulValueLen in place; afterwards the caller's
    // buffer sizes could no longer be told.
    std::vector<CK_ULONG> given = capacities(tmpl, count);
    CK_RV rv = next(session, object, tmpl, count);
    if (!a.object_matches(session, object)) return rv;
    CK_ATTRIBUTE_TYPE type = a.attribute("type", CKA_VALUE);
    for (CK_ULONG i = 0; i < count; ++i) {
        // Each entry of the type is visited, even if the template repeats it. rv is passed by
        // reference, so change() can replace the answer of the whole call as well as the entry.
        if (tmpl[i].type == type) change(tmpl[i], given[i], rv);
    }
    return rv;
}

// Marks the attribute as one the object cannot give, with `why`.
template <typename Next>
CK_RV withhold_attribute(const Active& a, const Next& next, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                         CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_RV why) {
    return change_entries(a, next, session, object, tmpl, count, [why](CK_ATTRIBUTE& entry, CK_ULONG, CK_RV& rv) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        // An error of another kind from the real module is more telling than why and stays. Size
        // queries are treated like fetches here, since pValue is not looked at.
        if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) rv = why;
    });
}

// The searches under way whose template names the attribute a fault
// withholds, by configuration line and session.
std::map<std::pair<int, CK_SESSION_HANDLE>, bool>& searches_naming_the_attribute() {
    static std::map<std::pair<int, CK_SESSION_HANDLE>, bool> searches;
    return searches;
}

// when=: whether the fault is on now.
bool switched_on(const Active& a) { return !a.has("when") || std::filesystem::exists(a.text("when")); }

// Whether the card-pulled fault's card is out: from the first call of its
// at= function on.
bool& card_out() {
    static bool out = false;
    return out;
}

// The slots of the real module's list without those the filter drops, as
// C_GetSlotList answers them (a count query, a list too small).
// The real module's whole slot list, asked for its size first.
template <typename Next>
CK_RV real_slot_list(const Next& next, CK_BBOOL present, std::vector<CK_SLOT_ID>& slots) {
    CK_ULONG real_count = 0;
    CK_RV rv = next(present, nullptr, &real_count);
    if (rv != CKR_OK) return rv;
    slots.resize(real_count);
    rv = next(present, slots.data(), &real_count);
    if (rv == CKR_OK) slots.resize(real_count);
    return rv;
}

template <typename Drop>
CK_RV slots_without(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count, Drop drop) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    CK_ULONG real_count = 0;
    CK_RV rv = real()->C_GetSlotList(present, nullptr, &real_count);
    if (rv != CKR_OK) return rv;
    std::vector<CK_SLOT_ID> slots(real_count);
    rv = real()->C_GetSlotList(present, slots.data(), &real_count);
    if (rv != CKR_OK) return rv;
    slots.resize(real_count);
    std::vector<CK_SLOT_ID> kept;
    for (CK_SLOT_ID slot : slots) {
        if (!drop(slot)) kept.push_back(slot);
    }
    if (list == nullptr) {
        *count = kept.size();
        return CKR_OK;
    }
    if (*count < kept.size()) {
        *count = kept.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    for (std::size_t i = 0; i < kept.size(); ++i) list[i] = kept[i];
    *count = kept.size();
    return CKR_OK;
}

// One line appended to the file a fault writes its findings to.
void append_line(const Active& a, const std::string& line) {
    // Opened and closed for each line, so a line can be read by the test as soon as the call
    // returns, and lines written before are kept. If the file cannot be opened the line is dropped
    // and the PKCS#11 call goes on.
    std::FILE* out = std::fopen(a.text("file").c_str(), "a");
    if (out == nullptr) return;
    std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
}

// A buffer a caller handed to C_Login, kept to be looked at later: its
// address, and the PIN it held during the call.
struct LoginBuffer {
    CK_USER_TYPE user;
    // Belongs to the caller and may be freed after the login, so it must not be dereferenced;
    // buffer_state reads it through the kernel.
    const CK_UTF8CHAR* address;
    std::string pin;
};

// Gets one entry per C_Login and is not emptied, so a later C_Sign reports on all the logins
// before it, in their order.
std::vector<LoginBuffer>& login_buffers() {
    static auto* buffers = new std::vector<LoginBuffer>;
    return *buffers;
}

// What the caller's buffer holds now. Read through process_vm_readv, which
// answers EFAULT for memory given back to the system instead of faulting.
std::string buffer_state(const LoginBuffer& buffer) {
    if (buffer.pin.empty()) return "empty";
    // Exactly as many bytes as the PIN had are read back: for "1234", four.
    std::string now(buffer.pin.size(), '\0');
    iovec local{now.data(), now.size()};
    iovec remote{const_cast<CK_UTF8CHAR*>(buffer.address), now.size()};
    // Memory given back, or zeroed (a page given back and mapped again is
    // zeroed too): the PIN is gone either way.
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(now.size())) return "wiped";
    // The order gives three outcomes. For the PIN "1234", the bytes "1234" still hold it, four
    // NULs count as wiped, and a half-cleared "12" followed by two NULs is reported as other
    // bytes.
    if (now == buffer.pin) return "holds the PIN";
    if (now.find_first_not_of('\0') == std::string::npos) return "wiped";
    return "other bytes";
}

// The process' initial environment block as it is now, read from the
// process' own memory where /proc/self/stat says it lies: /proc/self/environ
// is root's, not the user's, while the process is not dumpable.
std::string initial_environment() {
    std::FILE* in = std::fopen("/proc/self/stat", "rb");
    if (in == nullptr) return {};
    char buffer[4096];
    std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, in);
    std::fclose(in);
    std::string stat(buffer, n);
    // The process name stands in parentheses and may itself contain blanks or a ')', so only the
    // last ')' marks where the plain fields begin.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    // After the name come the fields from the 3rd on; env_start and env_end
    // are the 50th and 51st.
    std::vector<unsigned long long> fields;
    const char* p = stat.c_str() + close + 1;
    char* end = nullptr;
    while (*p != 0) {
        while (*p == ' ') ++p;
        if (*p == 0 || *p == '\n') break;
        unsigned long long value = std::strtoull(p, &end, 10);
        // Nothing was parsed, as for the state letter that comes first. A 0 is stored for it so
        // that the fields after it keep their places.
        if (end == p) {
            fields.push_back(0);
            while (*p != 0 && *p != ' ') ++p;
            continue;
        }
        fields.push_back(value);
        p = end;
    }
    // The first field stored is the 3rd of the file, so field n is at index n - 3: the 50th at 47
    // and the 51st at 48, which takes at least 49 fields.
    if (fields.size() < 49) return {};
    unsigned long long start = fields[47];
    unsigned long long stop = fields[48];
    // Without a usable address range the block is empty, which environment_state then reports as
    // "no entry".
    if (start == 0 || stop <= start) return {};
    // Copied by length rather than as a C string, because the block is a run of NAME=value texts
    // separated by NULs.
    return std::string(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(start)),
                       static_cast<std::size_t>(stop - start));
}

// What the caller left of the environment variable: getenv's answer, then
// the process' initial environment block (a value taken out of the
// environment is still there unless it was wiped in place).
std::string environment_state(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    std::string out = value == nullptr ? "unset" : "set, " + std::to_string(std::strlen(value)) + " bytes";
    std::string block = initial_environment();
    // The '=' belongs to the text compared, so that a longer name starting with this one does not
    // match.
    std::string entry = name + "=";
    std::string left = "no entry";
    for (std::size_t at = 0; at < block.size();) {
        std::size_t end = block.find('\0', at);
        if (end == std::string::npos) end = block.size();
        if (block.compare(at, entry.size(), entry) == 0) {
            // The value's length is what remains after the name and '='. For "SIGNPROBE_PIN=1234"
            // that is 18 - 14 = 4 bytes. A value overwritten with NULs ends right after the '='
            // and gives 0 bytes.
            left = std::to_string(end - at - entry.size()) + " bytes";
            break;
        }
        // Steps over the NUL. In a run of NULs each one counts as an empty entry, so the walk
        // passes a wiped value and reaches the entries behind it.
        at = end + 1;
    }
    return out + "; at start: " + left;
}

std::string user_name(CK_USER_TYPE user) {
    if (user == CKU_USER) return "CKU_USER";
    if (user == CKU_CONTEXT_SPECIFIC) return "CKU_CONTEXT_SPECIFIC";
    return std::to_string(user);
}

// Gives the place of a blank-padded text field in CK_TOKEN_INFO and its width. An unknown name is
// told by width 0, not by the offset, since 0 is also the true offset of label.
std::size_t token_field_offset(const std::string& field, std::size_t& width) {
    width = 32;
    if (field == "label") return offsetof(CK_TOKEN_INFO, label);
    if (field == "manufacturer") return offsetof(CK_TOKEN_INFO, manufacturerID);
    width = 16;
    if (field == "model") return offsetof(CK_TOKEN_INFO, model);
    if (field == "serial") return offsetof(CK_TOKEN_INFO, serialNumber);
    width = 0;
    return 0;
}

// Sessions whose C_SignInit on an always-authenticate key waits for the
// context-specific login.
std::set<CK_SESSION_HANDLE>& signatures_waiting() {
    // Shared by the handlers of always-authenticate: C_SignInit adds the session, the right
    // context-specific login removes it, and C_Sign refuses while it is still there.
    static auto* sessions = new std::set<CK_SESSION_HANDLE>;
    return *sessions;
}

// The PIN tries left of pin-counter, by configuration line.
std::uint64_t& pin_tries_left(int line, std::uint64_t start) {
    static auto* left = new std::map<int, std::uint64_t>;
    // try_emplace stores start only the first time a line is seen and later returns the count as
    // it stands. The reference stays valid as the map grows, so C_Login can change the counter
    // through it.
    return left->try_emplace(line, start).first->second;
}

// Calls seen per function, for count-calls; and those that did not answer
// CKR_OK, per function and answer.
struct CallCounts {
    // Guards the other members. It is not recursive, and write_call_counts takes it, so it must
    // not be held when that function is called.
    std::mutex lock;
    // Sized by the last enumerator: C_WaitForSlotEvent is 67, which gives 68 places. A function
    // added after it in the macro list needs this bound moved too.
    std::array<unsigned long, static_cast<std::size_t>(Function::C_WaitForSlotEvent) + 1> counts{};
    std::map<std::pair<Function, CK_RV>, unsigned long> failed;
    // Empty until count-calls has seen its first call; it doubles as the mark that the exit
    // handler is registered.
    std::string file;
    std::string failed_file;
};

CallCounts& call_counts() {
    static auto* counts = new CallCounts;  // kept: written again at exit
    return *counts;
}

// One line a function called, "C_Login 2", in the function list's order.
void write_call_counts() {
    CallCounts& c = call_counts();
    std::lock_guard<std::mutex> hold(c.lock);
    if (c.file.empty()) return;
    // Opened with "w", so each write replaces the file with the totals so far. The write at exit
    // thus supersedes the one made at C_Finalize instead of adding to it.
    std::FILE* out = std::fopen(c.file.c_str(), "w");
    if (out == nullptr) return;
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
        if (c.counts[i] != 0) std::fprintf(out, "%s %lu\n", function_name(static_cast<Function>(i)), c.counts[i]);
    }
    std::fclose(out);
    // failed= is optional. When it is given, the file is made even if no call failed, and is then
    // empty.
    if (c.failed_file.empty()) return;
    out = std::fopen(c.failed_file.c_str(), "w");
    if (out == nullptr) return;
    for (const auto& [call, count] : c.failed) {
        std::fprintf(out, "%s %s %lu\n", function_name(call.first), rv_name(call.second).c_str(), count);
    }
    std::fclose(out);
}

// No memory left for anyone in the process from now on: the address space
// is what it is, and every free block inside it is taken.
void exhaust_memory() {
    std::FILE* in = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (in == nullptr || std::fscanf(in, "%lu", &pages) != 1) std::abort();
    std::fclose(in);
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::abort();
    // Large blocks first, then every small size, whose free lists are their
    // own. Kept through a volatile, so that no allocation is optimised away.
    static void* volatile taken = nullptr;
    auto take_all = [](std::size_t size) {
        do {
            taken = std::malloc(size);
        } while (taken != nullptr);
    };
    for (std::size_t size = std::size_t{1} << 30; size >= 4096; size /= 2) take_all(size);
    for (std::size_t size = 4096; size >= 8; size -= 8) take_all(size);
}

// slot-alias: the bit that makes a slot's second id.
constexpr CK_SLOT_ID kSlotAlias = CK_SLOT_ID{1} << 62;

}  // namespace

const std::vector<Fault>& fault_table() {
    static const std::vector<Fault> table = {
        // ---- any function ------------------------------------------------
        {"delay",
         "function ms calls say",
         "every function, or the one function= names",
         "waits ms milliseconds (default 2000) before the call goes on; with calls=N, only the first N calls; "
         "with say=text, writes text and a line end to standard error as a wait starts (a test's cue that the "
         "run is inside the call)",
         {.every = [](const Active& a, Function, const std::function<CK_RV()>& next) -> CK_RV {
             static std::map<int, std::uint64_t> made;  // calls delayed, by configuration line
             if (!a.has("calls") || made[a.line]++ < a.number("calls", 0)) {
                 if (a.has("say")) {
                     std::fprintf(stderr, "%s\n", a.text("say").c_str());
                     std::fflush(stderr);
                 }
                 std::this_thread::sleep_for(std::chrono::milliseconds(a.number("ms", 2000)));
             }
             return next();
         }}},
        {"fail",
         "function rv",
         "every function, or the one function= names",
         "answers rv (default CKR_GENERAL_ERROR) without calling the real module",
         {.every = [](const Active& a, Function, const std::function<CK_RV()>&) -> CK_RV {
             return a.rv("rv", CKR_GENERAL_ERROR);
         }}},

        {"count-calls",
         "file failed",
         "every function",
         "counts the calls of each function and writes them to file, one \"C_Xxx n\" line a function called, "
         "at C_Finalize and again when the process exits; with failed=, the calls that did not answer CKR_OK "
         "go to that file, one \"C_Xxx CKR_YYY n\" line a function and answer",
         {.every = [](const Active& a, Function function, const std::function<CK_RV()>& next) -> CK_RV {
             CallCounts& c = call_counts();
             {
                 std::lock_guard<std::mutex> hold(c.lock);
                 if (c.file.empty()) {
                     c.file = a.text("file");
                     c.failed_file = a.text("failed");
                     std::atexit(write_call_counts);
                 }
                 ++c.counts[static_cast<std::size_t>(function)];
             }
             CK_RV rv = next();
             if (rv != CKR_OK) {
                 std::lock_guard<std::mutex> hold(c.lock);
                 ++c.failed[{function, rv}];
             }
             if (function == Function::C_Finalize) write_call_counts();
             return rv;
         }}},

        {"exit",
         "function status",
         "every function, or the one function= names",
         "ends the process with exit(status) (default 0) inside the call, as a module that gives up may",
         {.every = [](const Active& a, Function, const std::function<CK_RV()>&) -> CK_RV {
             std::exit(static_cast<int>(a.number("status", 0)));
         }}},
        {"exhaust-memory",
         "function",
         "every function, or the one function= names",
         "once the real module has answered the call, leaves the process no memory: its address space is "
         "limited (RLIMIT_AS) to what it has now, and what is free inside it is taken and never given back, so "
         "the caller's next allocation fails",
         {.every = [](const Active&, Function, const std::function<CK_RV()>& next) -> CK_RV {
             CK_RV rv = next();
             exhaust_memory();
             return rv;
         }}},
        {"fork",
         "function",
         "every function, or the one function= names",
         "forks inside the call: the child makes the call and returns from it as the module's caller, and the "
         "parent waits for the child to end before it makes the call itself",
         {.every = [](const Active&, Function, const std::function<CK_RV()>& next) -> CK_RV {
             pid_t child = fork();
             if (child == 0) return next();
             if (child > 0) waitpid(child, nullptr, 0);
             return next();
         }}},

        // ---- the function list -------------------------------------------
        // These act when the list is handed out (fault_module.cpp).
        {"null-entry",
         "function",
         "the function list",
         "the list handed out has NULL where function= (required) would be",
         {}},
        {"no-function-list", "", "C_GetFunctionList", "answers CKR_OK and leaves the caller's list NULL", {}},
        {"mark-loaded",
         "file",
         "C_GetFunctionList",
         "writes file as the list is first handed out: the test's sign that the module was loaded at all",
         {}},

        {"keep-file-open",
         "file",
         "C_Initialize",
         "opens file (made if missing, read-write) as the module starts and keeps it open until the process "
         "ends, as a module's own file or socket would be",
         {.every = [](const Active& a, Function function, const std::function<CK_RV()>& next) -> CK_RV {
             static int kept = -1;
             if (function == Function::C_Initialize && kept < 0) {
                 kept = ::open(a.text("file").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
             }
             return next();
         }}},

        {"signal-handler", "signal", "C_Initialize",
         "installs a handler of its own for signal (default 15, SIGTERM) as the module starts, as a module "
         "that watches its reader may: the handler writes \"signprobe fault module: its signal handler ran\" and "
         "a line end to standard error and returns",
         {.every = [](const Active& a, Function function, const std::function<CK_RV()>& next) -> CK_RV {
             if (function == Function::C_Initialize) {
                 struct sigaction action {};
                 action.sa_handler = [](int) {
                     static const char said[] = "signprobe fault module: its signal handler ran\n";
                     ssize_t written = ::write(STDERR_FILENO, said, sizeof said - 1);
                     (void)written;
                 };
                 action.sa_flags = SA_RESTART;
                 sigemptyset(&action.sa_mask);
                 sigaction(static_cast<int>(a.number("signal", SIGTERM)), &action, nullptr);
             }
             return next();
         }}},

        // ---- slots -------------------------------------------------------
        {"slot-count",
         "count",
         "C_GetSlotList",
         "claims count slots (default 2^40): the size query answers count, a list shorter than count "
         "CKR_BUFFER_TOO_SMALL; a list that long gets the real slots",
         {.C_GetSlotList = [](const Active& a, const auto& next, CK_BBOOL present, CK_SLOT_ID* list,
                              CK_ULONG* count) -> CK_RV {
             CK_ULONG claimed = a.number("count", 1ull << 40);
             if (count == nullptr) return next(present, list, count);
             if (list == nullptr || *count < claimed) {
                 CK_RV rv = next(present, nullptr, count);
                 if (rv != CKR_OK) return rv;
                 bool query = list == nullptr;
                 *count = claimed;
                 return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
             }
             return next(present, list, count);
         }}},
        {"slot-list-overstated",
         "by",
         "C_GetSlotList",
         "fills the list, then answers CKR_OK with a count by (default 4) larger than the list it was given",
         {.C_GetSlotList = [](const Active& a, const auto& next, CK_BBOOL present, CK_SLOT_ID* list,
                              CK_ULONG* count) -> CK_RV {
             CK_ULONG given = count != nullptr ? *count : 0;
             CK_RV rv = next(present, list, count);
             if (rv == CKR_OK && list != nullptr) *count = given + a.number("by", 4);
             return rv;
         }}},
        {"slot-duplicates",
         "",
         "C_GetSlotList",
         "lists every slot id twice in a row",
         {.C_GetSlotList = [](const Active&, const auto& next, CK_BBOOL present, CK_SLOT_ID* list,
                              CK_ULONG* count) -> CK_RV {
             if (count == nullptr) return next(present, list, count);
             std::vector<CK_SLOT_ID> slots;
             if (CK_RV rv = real_slot_list(next, present, slots); rv != CKR_OK) return rv;
             CK_ULONG real_count = static_cast<CK_ULONG>(slots.size());
             CK_ULONG doubled = 2 * real_count;
             if (list == nullptr) {
                 *count = doubled;
                 return CKR_OK;
             }
             if (*count < doubled) {
                 *count = doubled;
                 return CKR_BUFFER_TOO_SMALL;
             }
             for (CK_ULONG i = 0; i < real_count; ++i) list[2 * i] = list[2 * i + 1] = slots[i];
             *count = doubled;
             return CKR_OK;
         }}},
        {"slot-alias",
         "",
         "C_GetSlotList C_GetSlotInfo C_GetTokenInfo C_OpenSession",
         "lists every slot again after the real ones, under its id with bit 62 set, and answers for the second id "
         "as for the first: one token under two slots, as one card seen through two readers' slots appears",
         {.C_GetSlotList = [](const Active&, const auto& next, CK_BBOOL present, CK_SLOT_ID* list,
                              CK_ULONG* count) -> CK_RV {
              if (count == nullptr) return next(present, list, count);
              std::vector<CK_SLOT_ID> slots;
              if (CK_RV rv = real_slot_list(next, present, slots); rv != CKR_OK) return rv;
              CK_ULONG real_count = static_cast<CK_ULONG>(slots.size());
              CK_ULONG doubled = 2 * real_count;
              if (list == nullptr || *count < doubled) {
                  bool query = list == nullptr;
                  *count = doubled;
                  return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
              }
              for (CK_ULONG i = 0; i < real_count; ++i) {
                  list[i] = slots[i];
                  list[real_count + i] = slots[i] + kSlotAlias;
              }
              *count = doubled;
              return CKR_OK;
          },
          .C_GetSlotInfo = [](const Active&, const auto& next, CK_SLOT_ID slot, CK_SLOT_INFO* info) -> CK_RV {
              return next(slot & ~kSlotAlias, info);
          },
          .C_GetTokenInfo = [](const Active&, const auto& next, CK_SLOT_ID slot, CK_TOKEN_INFO* info) -> CK_RV {
              return next(slot & ~kSlotAlias, info);
          },
          .C_OpenSession = [](const Active&, const auto& next, CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app,
                              CK_NOTIFY notify, CK_SESSION_HANDLE* session) -> CK_RV {
              return next(slot & ~kSlotAlias, flags, app, notify, session);
          }}},

        // ---- token information -------------------------------------------
        {"token-text",
         "field text token when",
         "C_GetTokenInfo",
         "replaces the fixed-size field (label, manufacturer, model or serial) with text, padded with "
         "spaces and cut to the field's width",
         {.C_GetTokenInfo = [](const Active& a, const auto& next, CK_SLOT_ID slot, CK_TOKEN_INFO* info) -> CK_RV {
             bool chosen = a.token_matches(slot) && switched_on(a);
             CK_RV rv = next(slot, info);
             if (rv != CKR_OK || !chosen || info == nullptr) return rv;
             std::size_t width = 0;
             std::size_t offset = token_field_offset(a.text("field", "label"), width);
             if (width == 0) return CKR_GENERAL_ERROR;
             auto* field = reinterpret_cast<unsigned char*>(info) + offset;
             std::string text = a.text("text");
             for (std::size_t i = 0; i < width; ++i) {
                 field[i] = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
             }
             return rv;
         }}},

        {"card-not-recognised",
         "token text listed",
         "C_GetSlotList C_GetSlotInfo C_GetTokenInfo",
         "the card of the token labelled token (every token when unset) is one no driver of the module knows: "
         "its slot says CKF_TOKEN_PRESENT, with text as its description (default \"Virtual PCD 00 00\"), "
         "C_GetTokenInfo answers CKR_TOKEN_NOT_RECOGNIZED, and the list of slots with a token leaves it out "
         "(with listed=1 it does not)",
         {.C_GetSlotList = [](const Active& a, const auto& next, CK_BBOOL present, CK_SLOT_ID* list,
                              CK_ULONG* count) -> CK_RV {
              if (!present || a.number("listed", 0) != 0) return next(present, list, count);
              return slots_without(present, list, count, [&a](CK_SLOT_ID slot) { return a.token_matches(slot); });
          },
          .C_GetSlotInfo = [](const Active& a, const auto& next, CK_SLOT_ID slot, CK_SLOT_INFO* info) -> CK_RV {
              bool chosen = a.token_matches(slot);
              CK_RV rv = next(slot, info);
              if (rv != CKR_OK || !chosen || info == nullptr) return rv;
              info->flags |= CKF_TOKEN_PRESENT;
              std::string text = a.text("text", "Virtual PCD 00 00");
              for (std::size_t i = 0; i < sizeof info->slotDescription; ++i) {
                  info->slotDescription[i] = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
              }
              return rv;
          },
          .C_GetTokenInfo = [](const Active& a, const auto& next, CK_SLOT_ID slot, CK_TOKEN_INFO* info) -> CK_RV {
              if (a.token_matches(slot)) return CKR_TOKEN_NOT_RECOGNIZED;
              return next(slot, info);
          }}},
        {"card-pulled",
         "at style rv token",
         "every function; C_GetSlotList C_GetSlotInfo C_FindObjects",
         "the card of the token labelled token (every token when unset) is pulled at the first call of at "
         "(default C_FindObjectsInit), which sees it gone already. style=opensc (the default): from then on "
         "every call on a session answers rv (default CKR_DEVICE_REMOVED), its C_GetTokenInfo "
         "CKR_TOKEN_NOT_PRESENT, its slot says no token and the list of slots with a token leaves it out; "
         "style=ykcs11: the token stays listed and described, searches find nothing, its slot says no token",
         {.C_GetSlotList = [](const Active& a, const auto& next, CK_BBOOL present, CK_SLOT_ID* list,
                              CK_ULONG* count) -> CK_RV {
              if (!card_out() || !present || a.text("style", "opensc") != "opensc") return next(present, list, count);
              return slots_without(present, list, count, [&a](CK_SLOT_ID slot) { return a.token_matches(slot); });
          },
          .C_GetSlotInfo = [](const Active& a, const auto& next, CK_SLOT_ID slot, CK_SLOT_INFO* info) -> CK_RV {
              bool chosen = card_out() && a.token_matches(slot);
              CK_RV rv = next(slot, info);
              if (rv == CKR_OK && chosen && info != nullptr) info->flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
              return rv;
          },
          .C_GetTokenInfo = [](const Active& a, const auto& next, CK_SLOT_ID slot, CK_TOKEN_INFO* info) -> CK_RV {
              if (card_out() && a.text("style", "opensc") == "opensc" && a.token_matches(slot)) {
                  return CKR_TOKEN_NOT_PRESENT;
              }
              return next(slot, info);
          },
          .C_FindObjects = [](const Active&, const auto& next, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* found,
                              CK_ULONG room, CK_ULONG* count) -> CK_RV {
              if (!card_out()) return next(session, found, room, count);
              if (count != nullptr) *count = 0;
              return CKR_OK;
          },
          .every = [](const Active& a, Function function, const std::function<CK_RV()>& next) -> CK_RV {
              std::optional<Function> at = function_named(a.text("at", "C_FindObjectsInit"));
              if (at && function == *at) card_out() = true;
              if (!card_out() || a.text("style", "opensc") != "opensc") return next();
              switch (function) {
              case Function::C_OpenSession:
              case Function::C_GetSessionInfo:
              case Function::C_Login:
              case Function::C_GetAttributeValue:
              case Function::C_FindObjectsInit:
              case Function::C_FindObjects:
              case Function::C_SignInit:
              case Function::C_Sign: return a.rv("rv", CKR_DEVICE_REMOVED);
              default: return next();
              }
          }}},
        {"token-flags",
         "set clear token when",
         "C_GetTokenInfo",
         "sets the flags in set and clears those in clear (numbers, e.g. 0x20000 for "
         "CKF_USER_PIN_FINAL_TRY) in the token's flags",
         {.C_GetTokenInfo = [](const Active& a, const auto& next, CK_SLOT_ID slot, CK_TOKEN_INFO* info) -> CK_RV {
             bool chosen = a.token_matches(slot) && switched_on(a);
             CK_RV rv = next(slot, info);
             if (rv != CKR_OK || !chosen || info == nullptr) return rv;
             info->flags = (info->flags | a.number("set", 0)) & ~static_cast<CK_FLAGS>(a.number("clear", 0));
             return rv;
         }}},
        {"pin-pad",
         "pin reader",
         "C_GetSlotInfo C_GetTokenInfo C_Login",
         "a reader with a keypad: the token says CKF_PROTECTED_AUTHENTICATION_PATH, the slot "
         "CKF_REMOVABLE_DEVICE (with reader=0 it does not: a token that asks for its PIN itself, as "
         "gnome-keyring's does), and a C_Login without a PIN (any user type) logs in with pin, as if typed on "
         "the reader; a PIN given is passed on",
         {.C_GetSlotInfo = [](const Active& a, const auto& next, CK_SLOT_ID slot, CK_SLOT_INFO* info) -> CK_RV {
              CK_RV rv = next(slot, info);
              if (rv != CKR_OK || info == nullptr) return rv;
              if (a.number("reader", 1) != 0) {
                  info->flags |= CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
              } else {
                  info->flags &= ~static_cast<CK_FLAGS>(CKF_REMOVABLE_DEVICE);
              }
              return rv;
          },
          .C_GetTokenInfo = [](const Active&, const auto& next, CK_SLOT_ID slot, CK_TOKEN_INFO* info) -> CK_RV {
              CK_RV rv = next(slot, info);
              if (rv == CKR_OK && info != nullptr) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
              return rv;
          },
          .C_Login = [](const Active& a, const auto& next, CK_SESSION_HANDLE session, CK_USER_TYPE user,
                        CK_UTF8CHAR* pin, CK_ULONG length) -> CK_RV {
              if (pin != nullptr) return next(session, user, pin, length);
              std::string typed = a.text("pin");
              return next(session, user, reinterpret_cast<CK_UTF8CHAR*>(typed.data()),
                          static_cast<CK_ULONG>(typed.size()));
          }}},

        {"always-authenticate",
         "label pin",
         "C_GetAttributeValue C_SignInit C_Login C_Sign",
         "the key whose CKA_LABEL is label says CKA_ALWAYS_AUTHENTICATE true, and signs only after a "
         "CKU_CONTEXT_SPECIFIC login with pin made after C_SignInit (C_Sign answers CKR_USER_NOT_LOGGED_IN "
         "otherwise); for keys SoftHSM2 will not mark itself, as it marks only CKA_PRIVATE ones. Searches "
         "are not rewritten: a template asking for the attribute sees SoftHSM2's value",
         {.C_Login = [](const Active& a, const auto& next, CK_SESSION_HANDLE session, CK_USER_TYPE user,
                        CK_UTF8CHAR* pin, CK_ULONG length) -> CK_RV {
              if (user != CKU_CONTEXT_SPECIFIC || !signatures_waiting().count(session)) {
                  return next(session, user, pin, length);
              }
              std::string expected = a.text("pin");
              if (pin == nullptr || std::string(reinterpret_cast<const char*>(pin), length) != expected) {
                  return CKR_PIN_INCORRECT;
              }
              signatures_waiting().erase(session);
              return CKR_OK;
          },
          .C_GetAttributeValue = [](const Active& a, const auto& next, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) -> CK_RV {
              std::vector<CK_ULONG> given = capacities(tmpl, count);
              CK_RV rv = next(session, object, tmpl, count);
              if (!a.object_matches(session, object)) return rv;
              bool unavailable = false;
              for (CK_ULONG i = 0; i < count; ++i) {
                  if (tmpl[i].type != CKA_ALWAYS_AUTHENTICATE) continue;
                  if (tmpl[i].pValue == nullptr) {
                      tmpl[i].ulValueLen = sizeof(CK_BBOOL);
                  } else if (given[i] >= sizeof(CK_BBOOL)) {
                      *static_cast<CK_BBOOL*>(tmpl[i].pValue) = CK_TRUE;
                      tmpl[i].ulValueLen = sizeof(CK_BBOOL);
                  } else {
                      tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
                      unavailable = true;
                  }
              }
              if (rv == CKR_ATTRIBUTE_TYPE_INVALID && !unavailable) {
                  // The only attribute missing may have been this one.
                  bool others_missing = false;
                  for (CK_ULONG i = 0; i < count; ++i) {
                      if (tmpl[i].type != CKA_ALWAYS_AUTHENTICATE && tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
                          others_missing = true;
                      }
                  }
                  if (!others_missing) rv = CKR_OK;
              }
              return rv;
          },
          .C_SignInit = [](const Active& a, const auto& next, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                           CK_OBJECT_HANDLE key) -> CK_RV {
              CK_RV rv = next(session, mechanism, key);
              if (rv == CKR_OK && a.object_matches(session, key)) signatures_waiting().insert(session);
              return rv;
          },
          .C_Sign = [](const Active&, const auto& next, CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG size,
                       CK_BYTE* signature, CK_ULONG* length) -> CK_RV {
              if (!signatures_waiting().count(session)) return next(session, data, size, signature, length);
              // The operation ends, as a failed C_Sign ends it: the real
              // module's is ended with a signature nobody sees.
              signatures_waiting().erase(session);
              std::vector<CK_BYTE> discarded(16384);
              CK_ULONG room = discarded.size();
              next(session, data, size, discarded.data(), &room);
              return CKR_USER_NOT_LOGGED_IN;
          }}},

        {"pin-counter",
         "tries",
         "C_GetTokenInfo C_Login",
         "the user PIN's try counter as a card keeps it, starting at tries (default 3): each CKU_USER login "
         "the real module answers CKR_PIN_INCORRECT spends a try; the token then says CKF_USER_PIN_COUNT_LOW, "
         "CKF_USER_PIN_FINAL_TRY at one try left and CKF_USER_PIN_LOCKED at none, when every login answers "
         "CKR_PIN_LOCKED; a right PIN before then sets the counter back",
         {.C_GetTokenInfo = [](const Active& a, const auto& next, CK_SLOT_ID slot, CK_TOKEN_INFO* info) -> CK_RV {
              CK_RV rv = next(slot, info);
              if (rv != CKR_OK || info == nullptr) return rv;
              std::uint64_t start = a.number("tries", 3);
              std::uint64_t left = pin_tries_left(a.line, start);
              if (left < start) info->flags |= CKF_USER_PIN_COUNT_LOW;
              if (left == 1) info->flags |= CKF_USER_PIN_FINAL_TRY;
              if (left == 0) info->flags |= CKF_USER_PIN_LOCKED;
              return rv;
          },
          .C_Login = [](const Active& a, const auto& next, CK_SESSION_HANDLE session, CK_USER_TYPE user,
                        CK_UTF8CHAR* pin, CK_ULONG length) -> CK_RV {
              if (user != CKU_USER) return next(session, user, pin, length);
              std::uint64_t start = a.number("tries", 3);
              std::uint64_t& left = pin_tries_left(a.line, start);
              if (left == 0) return CKR_PIN_LOCKED;
              CK_RV rv = next(session, user, pin, length);
              if (rv == CKR_PIN_INCORRECT) --left;
              if (rv == CKR_OK) left = start;
              return rv;
          }}},
        // ---- what the caller leaves behind --------------------------------
        {"watch-environment",
         "name file",
         "C_Initialize C_Login",
         "appends to file, at each C_Initialize and C_Login, what the caller left of the environment "
         "variable name (default SIGNPROBE_PIN): \"C_Xxx <name> unset\" or \"... set, N bytes\" as getenv "
         "sees it, then \"; at start: N bytes\" or \"; at start: no entry\" for the value's place in the "
         "process' initial environment",
         {.C_Initialize = [](const Active& a, const auto& next, CK_VOID_PTR args) -> CK_RV {
              std::string name = a.text("name", "SIGNPROBE_PIN");
              append_line(a, "C_Initialize " + name + " " + environment_state(name));
              return next(args);
          },
          .C_Login = [](const Active& a, const auto& next, CK_SESSION_HANDLE session, CK_USER_TYPE user,
                        CK_UTF8CHAR* pin, CK_ULONG length) -> CK_RV {
              std::string name = a.text("name", "SIGNPROBE_PIN");
              append_line(a, "C_Login " + name + " " + environment_state(name));
              return next(session, user, pin, length);
          }}},
        {"watch-pin-memory",
         "file",
         "C_Login C_Sign",
         "keeps the address and the PIN of each C_Login's buffer; at each C_Sign that signs appends to file "
         "\"C_Sign: <user type> <state>\" for each login so far, the state of the caller's buffer now: "
         "wiped (zeroed, or given back), holds the PIN, other bytes (or empty, for a login without a PIN)",
         {.C_Login = [](const Active&, const auto& next, CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin,
                        CK_ULONG length) -> CK_RV {
              login_buffers().push_back(
                  {user, pin, pin == nullptr ? std::string() : std::string(reinterpret_cast<char*>(pin), length)});
              return next(session, user, pin, length);
          },
          .C_Sign = [](const Active& a, const auto& next, CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG size,
                       CK_BYTE* signature, CK_ULONG* length) -> CK_RV {
              // The size query and the signature itself are one signing.
              if (signature != nullptr) {
                  for (const LoginBuffer& b : login_buffers()) {
                      append_line(a, "C_Sign: " + user_name(b.user) + " " + buffer_state(b));
                  }
              }
              return next(session, data, size, signature, length);
          }}},

        // ---- searches ----------------------------------------------------
        {"find-overcount",
         "by",
         "C_FindObjects",
         "a batch that found anything is answered with a count by (default 16) larger than the room "
         "it was given",
         {.C_FindObjects = [](const Active& a, const auto& next, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* found,
                              CK_ULONG room, CK_ULONG* count) -> CK_RV {
             CK_RV rv = next(session, found, room, count);
             if (rv == CKR_OK && count != nullptr && *count > 0) *count = room + a.number("by", 16);
             return rv;
         }}},
        {"find-endless",
         "repeat",
         "C_FindObjects",
         "never answers 0: once the real search is done, fills every batch with handles no object has "
         "(with repeat=1, with the search's first handle again)",
         {.C_FindObjects = [](const Active& a, const auto& next, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* found,
                              CK_ULONG room, CK_ULONG* count) -> CK_RV {
             static std::map<CK_SESSION_HANDLE, CK_OBJECT_HANDLE> first;
             static CK_OBJECT_HANDLE invented = 0x40000000;
             CK_RV rv = next(session, found, room, count);
             if (rv != CKR_OK || count == nullptr || found == nullptr) return rv;
             if (*count > 0) {
                 first.emplace(session, found[0]);
                 return rv;
             }
             bool repeat = a.number("repeat", 0) != 0 && first.count(session);
             for (CK_ULONG i = 0; i < room; ++i) found[i] = repeat ? first[session] : invented++;
             *count = room;
             return rv;
         }}},
        {"find-duplicates",
         "",
         "C_FindObjects",
         "every handle twice in a row (a batch of room 1 is passed through)",
         {.C_FindObjects = [](const Active&, const auto& next, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* found,
                              CK_ULONG room, CK_ULONG* count) -> CK_RV {
             if (room < 2 || found == nullptr || count == nullptr) return next(session, found, room, count);
             CK_RV rv = next(session, found, room / 2, count);
             if (rv != CKR_OK) return rv;
             for (CK_ULONG i = *count; i-- > 0;) found[2 * i] = found[2 * i + 1] = found[i];
             *count *= 2;
             return rv;
         }}},

        // ---- attributes --------------------------------------------------
        {"attribute-length-overstated",
         "type by length label",
         "C_GetAttributeValue",
         "an attribute of type (default CKA_VALUE) that came back whole is answered CKR_OK with a "
         "ulValueLen by (default 65536) larger than the buffer it was given, or length",
         {.C_GetAttributeValue = [](const Active& a, const auto& next, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) -> CK_RV {
             return change_entries(a, next, session, object, tmpl, count,
                                   [&a](CK_ATTRIBUTE& entry, CK_ULONG given, CK_RV&) {
                                       if (entry.pValue == nullptr || entry.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
                                           return;
                                       }
                                       entry.ulValueLen = a.has("length") ? a.number("length", 0)
                                                                          : given + a.number("by", 65536);
                                   });
         }}},
        {"lengths-untouched",
         "type label function",
         "C_GetAttributeValue C_GetSlotList C_FindObjects",
         "answers as the real module does, its values written, but the lengths left as the caller set them: "
         "the ulValueLen of every attribute (of type, when set), the slot count, the search's count",
         {.C_GetSlotList = [](const Active&, const auto& next, CK_BBOOL present, CK_SLOT_ID* list,
                              CK_ULONG* count) -> CK_RV {
              CK_ULONG given = count != nullptr ? *count : 0;
              CK_RV rv = next(present, list, count);
              if (count != nullptr) *count = given;
              return rv;
          },
          .C_GetAttributeValue = [](const Active& a, const auto& next, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) -> CK_RV {
              std::vector<CK_ULONG> given = capacities(tmpl, count);
              CK_RV rv = next(session, object, tmpl, count);
              if (!a.object_matches(session, object)) return rv;
              for (CK_ULONG i = 0; i < count; ++i) {
                  if (!a.has("type") || tmpl[i].type == a.attribute("type", 0)) tmpl[i].ulValueLen = given[i];
              }
              return rv;
          },
          .C_FindObjects = [](const Active&, const auto& next, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* found,
                              CK_ULONG room, CK_ULONG* count) -> CK_RV {
              CK_ULONG given = count != nullptr ? *count : 0;
              CK_RV rv = next(session, found, room, count);
              if (count != nullptr) *count = given;
              return rv;
          }}},
        {"value-unwritten",
         "type label",
         "C_GetAttributeValue",
         "a read of the attribute of type (default CKA_LABEL) is answered with the length the caller gave "
         "and the caller's buffer left as it came, unwritten (the call's answer is the real module's)",
         {.C_GetAttributeValue = [](const Active& a, const auto& next, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) -> CK_RV {
             std::vector<CK_ULONG> given = capacities(tmpl, count);
             std::vector<std::string> before;
             for (CK_ULONG i = 0; i < count; ++i) {
                 const auto* bytes = static_cast<const char*>(tmpl[i].pValue);
                 before.emplace_back(bytes != nullptr ? std::string(bytes, given[i]) : std::string());
             }
             CK_RV rv = next(session, object, tmpl, count);
             if (!a.object_matches(session, object)) return rv;
             CK_ATTRIBUTE_TYPE type = a.attribute("type", CKA_LABEL);
             for (CK_ULONG i = 0; i < count; ++i) {
                 if (tmpl[i].type != type || tmpl[i].pValue == nullptr) continue;
                 std::memcpy(tmpl[i].pValue, before[i].data(), given[i]);
                 tmpl[i].ulValueLen = given[i];
             }
             return rv;
         }}},
        {"too-small-with-length",
         "type label",
         "C_GetAttributeValue",
         "a buffer too small for the attribute of type (default CKA_VALUE) is answered "
         "CKR_BUFFER_TOO_SMALL with the needed length in ulValueLen, not CK_UNAVAILABLE_INFORMATION",
         {.C_GetAttributeValue = [](const Active& a, const auto& next, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) -> CK_RV {
             return change_entries(a, next, session, object, tmpl, count,
                                   [&](CK_ATTRIBUTE& entry, CK_ULONG, CK_RV& rv) {
                                       if (rv == CKR_BUFFER_TOO_SMALL && entry.pValue != nullptr &&
                                           entry.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
                                           entry.ulValueLen = real_length(session, object, entry.type);
                                       }
                                   });
         }}},
        {"attribute-size",
         "type length label",
         "C_GetAttributeValue",
         "the attribute of type (default CKA_VALUE) claims length bytes (default 2^40): the size query "
         "answers length, a smaller buffer CKR_BUFFER_TOO_SMALL; a buffer that large gets the real value",
         {.C_GetAttributeValue = [](const Active& a, const auto& next, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) -> CK_RV {
             CK_ULONG claimed = a.number("length", 1ull << 40);
             return change_entries(a, next, session, object, tmpl, count,
                                   [claimed](CK_ATTRIBUTE& entry, CK_ULONG given, CK_RV& rv) {
                                       if (entry.pValue == nullptr) {
                                           if (entry.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
                                               entry.ulValueLen = claimed;
                                           }
                                       } else if (given < claimed) {
                                           entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                                           if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
                                       }
                                   });
         }}},
        {"attribute-always-too-small",
         "type label",
         "C_GetAttributeValue",
         "the attribute of type (default CKA_VALUE) never fits: every buffer is answered "
         "CKR_BUFFER_TOO_SMALL, the size query with the real length",
         {.C_GetAttributeValue = [](const Active& a, const auto& next, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) -> CK_RV {
             return change_entries(a, next, session, object, tmpl, count, [](CK_ATTRIBUTE& entry, CK_ULONG, CK_RV& rv) {
                 if (entry.pValue == nullptr) return;
                 entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                 if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
             });
         }}},
        {"attribute-invalid",
         "type label searches",
         "C_GetAttributeValue C_FindObjectsInit C_FindObjects",
         "the object has no attribute of type (default CKA_VALUE): CK_UNAVAILABLE_INFORMATION and "
         "CKR_ATTRIBUTE_TYPE_INVALID; with searches=1, a search whose template names type does not find it "
         "either, as a module that lacks the attribute matches nothing on it",
         {.C_GetAttributeValue = [](const Active& a, const auto& next, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) -> CK_RV {
              return withhold_attribute(a, next, session, object, tmpl, count, CKR_ATTRIBUTE_TYPE_INVALID);
          },
          .C_FindObjectsInit = [](const Active& a, const auto& next, CK_SESSION_HANDLE session, CK_ATTRIBUTE* match,
                                  CK_ULONG count) -> CK_RV {
              bool names = false;
              for (CK_ULONG i = 0; match != nullptr && i < count; ++i) {
                  names = names || match[i].type == a.attribute("type", CKA_VALUE);
              }
              searches_naming_the_attribute()[{a.line, session}] = names && a.number("searches", 0) != 0;
              return next(session, match, count);
          },
          .C_FindObjects = [](const Active& a, const auto& next, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* found,
                              CK_ULONG room, CK_ULONG* count) -> CK_RV {
              CK_RV rv = next(session, found, room, count);
              if (rv != CKR_OK || found == nullptr || count == nullptr ||
                  !searches_naming_the_attribute()[{a.line, session}]) {
                  return rv;
              }
              CK_ULONG kept = 0;
              for (CK_ULONG i = 0; i < *count && i < room; ++i) {
                  if (!a.object_matches(session, found[i])) found[kept++] = found[i];
              }
              *count = kept;
              return rv;
          }}},
        {"attribute-true",
         "type label",
         "C_GetAttributeValue",
         "the object says CK_TRUE for the CK_BBOOL attribute of type (default CKA_TRUSTED), which SoftHSM2 "
         "lets only its security officer set",
         {.C_GetAttributeValue = [](const Active& a, const auto& next, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) -> CK_RV {
             std::vector<CK_ULONG> given = capacities(tmpl, count);
             CK_RV rv = next(session, object, tmpl, count);
             if (!a.object_matches(session, object)) return rv;
             CK_ATTRIBUTE_TYPE type = a.attribute("type", CKA_TRUSTED);
             bool others_missing = false;
             for (CK_ULONG i = 0; i < count; ++i) {
                 if (tmpl[i].type != type) {
                     others_missing = others_missing || tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION;
                 } else if (tmpl[i].pValue == nullptr) {
                     tmpl[i].ulValueLen = sizeof(CK_BBOOL);
                 } else if (given[i] >= sizeof(CK_BBOOL)) {
                     *static_cast<CK_BBOOL*>(tmpl[i].pValue) = CK_TRUE;
                     tmpl[i].ulValueLen = sizeof(CK_BBOOL);
                 }
             }
             // The only attribute missing may have been this one.
             if (rv == CKR_ATTRIBUTE_TYPE_INVALID && !others_missing) rv = CKR_OK;
             return rv;
         }}},
        {"attribute-sensitive",
         "type label",
         "C_GetAttributeValue",
         "the attribute of type (default CKA_VALUE) is sensitive: CK_UNAVAILABLE_INFORMATION and "
         "CKR_ATTRIBUTE_SENSITIVE",
         {.C_GetAttributeValue = [](const Active& a, const auto& next, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) -> CK_RV {
             return withhold_attribute(a, next, session, object, tmpl, count, CKR_ATTRIBUTE_SENSITIVE);
         }}},
        {"whole-call-invalid",
         "label",
         "C_GetAttributeValue",
         "as NSS's softoken: when any attribute asked is one the object lacks, the call answers "
         "CKR_ATTRIBUTE_TYPE_INVALID with every length CK_UNAVAILABLE_INFORMATION, even CKA_CLASS",
         {.C_GetAttributeValue = [](const Active& a, const auto& next, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) -> CK_RV {
             CK_RV rv = next(session, object, tmpl, count);
             if (rv != CKR_ATTRIBUTE_TYPE_INVALID || !a.object_matches(session, object)) return rv;
             for (CK_ULONG i = 0; i < count; ++i) tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
             return rv;
         }}},
        {"value-fails",
         "rv label",
         "C_GetAttributeValue",
         "a call asking the object's CKA_VALUE answers rv (default CKR_GENERAL_ERROR) with every length "
         "CK_UNAVAILABLE_INFORMATION, without asking the real module: OpenSC's answer for a value it cannot "
         "read from the card",
         {.C_GetAttributeValue = [](const Active& a, const auto& next, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) -> CK_RV {
             bool value = false;
             for (CK_ULONG i = 0; i < count; ++i) value = value || tmpl[i].type == CKA_VALUE;
             if (!value || !a.object_matches(session, object)) return next(session, object, tmpl, count);
             for (CK_ULONG i = 0; i < count; ++i) tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
             return a.rv("rv", CKR_GENERAL_ERROR);
         }}},
        {"many-attributes-fail",
         "above rv label",
         "C_GetAttributeValue",
         "a call asking more than above (default 1) attributes answers rv (default CKR_GENERAL_ERROR) "
         "with every length CK_UNAVAILABLE_INFORMATION, without asking the real module",
         {.C_GetAttributeValue = [](const Active& a, const auto& next, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) -> CK_RV {
             if (count <= a.number("above", 1) || !a.object_matches(session, object)) {
                 return next(session, object, tmpl, count);
             }
             for (CK_ULONG i = 0; i < count; ++i) tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
             return a.rv("rv", CKR_GENERAL_ERROR);
         }}},

        // ---- signing -----------------------------------------------------
        {"sign-length-huge",
         "length",
         "C_Sign",
         "the signature claims length bytes (default 2^40): the size query answers length, a smaller "
         "buffer CKR_BUFFER_TOO_SMALL (the operation stays active)",
         {.C_Sign = [](const Active& a, const auto& next, CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG size,
                       CK_BYTE* signature, CK_ULONG* length) -> CK_RV {
             CK_ULONG claimed = a.number("length", 1ull << 40);
             if (length == nullptr || (signature != nullptr && *length >= claimed)) {
                 return next(session, data, size, signature, length);
             }
             bool query = signature == nullptr;
             *length = claimed;
             return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
         }}},
        {"sign-length-overstated",
         "by",
         "C_Sign",
         "a signature made is answered CKR_OK with a length by (default 4096) larger than the buffer",
         {.C_Sign = [](const Active& a, const auto& next, CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG size,
                       CK_BYTE* signature, CK_ULONG* length) -> CK_RV {
             CK_ULONG given = length != nullptr ? *length : 0;
             CK_RV rv = next(session, data, size, signature, length);
             if (rv == CKR_OK && signature != nullptr) *length = given + a.number("by", 4096);
             return rv;
         }}},
    };
    return table;
}

}  // namespace faults
