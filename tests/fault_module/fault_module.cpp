// The fault module's plumbing: it reads its configuration (see faults.cpp
// for the format), loads the real module, and hands out a function list whose
// every entry runs the configured faults around the real module's function.
#include "fault_module.h"

#include "platform/linux/pkcs11/names.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#ifndef FAULT_MODULE_DEFAULT_REAL
// Used when the configuration has no module line; a build that defines the macro itself keeps its
// own path.
#define FAULT_MODULE_DEFAULT_REAL "/usr/lib/softhsm/libsofthsm2.so"
#endif

namespace faults {
namespace {

// Filled once by set_up, which C_GetFunctionList runs, and only read by the calls that follow.
// ready is set last, so an early return from set_up leaves it false with error saying why. The
// caller receives the address of list, so the State holding it must neither move nor be freed.
struct State {
    bool ready = false;
    std::string error;  // why the module cannot work, told at C_GetFunctionList
    void* library = nullptr;
    CK_FUNCTION_LIST* real = nullptr;
    std::vector<Active> active;
    CK_FUNCTION_LIST list{};
    bool no_list = false;  // C_GetFunctionList answers CKR_OK without one
};

State& state() {
    static State* s = new State;  // kept to the end: the caller may call in late
    return *s;
}

// Built from the same macro list as enum Function, so the text at index i names the enumerator of
// value i. function_name and function_named convert by index alone and need the two to stay in
// step.
const char* const kFunctionNames[] = {
#define FAULT_MODULE_NAME(name) #name,
    FAULT_MODULE_FUNCTIONS(FAULT_MODULE_NAME)
#undef FAULT_MODULE_NAME
};

// Carriage returns count as blanks, so a file with CRLF line ends reads the same. For "  delay
// ms=5\r" begin is 2 and end is 11, which keeps 10 characters; a line of blanks alone gives an
// empty string.
std::string trim(std::string_view text) {
    std::size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    std::size_t end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX stands for any byte (spaces, control characters, NUL).
bool percent_decode(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // The index is checked before each read, so an escape cut short by the end of the text
        // yields -1 and is refused: "%4" has a high digit but no low one.
        int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
        if (high < 0 || low < 0) return false;
        // For "%1B" this is 1 * 16 + 11 = 27. Skipping two here plus the loop's own step passes
        // the whole escape.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

bool parse_number(const std::string& text, std::uint64_t& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "16" and "0x10" both give 16, while a leading 0 alone
    // means octal, so "010" gives 8.
    value = std::strtoull(text.c_str(), &end, 0);
    // strtoull reports overflow through errno alone, which is why errno is cleared first. The test
    // on *end refuses trailing text such as "12ms", and "-1" is refused because strtoull would
    // wrap it to a huge number. value may have been written even when the answer is false.
    return errno == 0 && end != nullptr && *end == 0 && text[0] != '-';
}

// Compares whole words of the space-separated list, so a parameter that a fault's entry does not
// list is refused even if other faults take it.
bool known_param(const Fault& fault, const std::string& key) {
    std::istringstream names(fault.params);
    std::string name;
    while (names >> name) {
        if (name == key) return true;
    }
    return false;
}

// The result points into the table that fault_table() keeps for the whole run, so an Active can
// hold it without owning it. Null means the name is unknown.
const Fault* fault_named(const std::string& name) {
    const Fault* fault = nullptr;
    for (const Fault& f : fault_table()) {
        if (name == f.name) fault = &f;
    }
    return fault;
}

// Whether a parameter's value is of its kind; checked when the file is read,
// so a handler never meets a bad one.
bool good_value(const std::string& key, const std::string& value) {
    std::uint64_t n = 0;
    if (key == "function" || key == "at") return function_named(value).has_value();
    if (key == "style") return value == "opensc" || value == "ykcs11";
    if (key == "type") return attribute_named(value).has_value();
    if (key == "rv") return rv_named(value).has_value();
    if (key == "label" || key == "token" || key == "text" || key == "field" || key == "file" || key == "failed" ||
        key == "pin" || key == "when" || key == "name" || key == "say") {
        return true;
    }
    return parse_number(value, n);
}

// The key=value words after a fault's name into its parameters; an error
// text for the first that is not right, else empty.
std::string read_params(std::istringstream& words, const Fault& fault, Active& active) {
    std::string word;
    while (words >> word) {
        // The first '=' separates key and value, so the value may contain more of them. Words are
        // split at blanks, which is why a space inside a value has to be written %20.
        std::size_t equals = word.find('=');
        std::string key = word.substr(0, equals);
        std::string value;
        if (equals == std::string::npos || !percent_decode(word.substr(equals + 1), value)) {
            return "expected key=value, got " + word;
        }
        if (!known_param(fault, key)) return std::string(fault.name) + " takes no parameter " + key;
        // A key given twice on a line keeps its last value.
        active.params[key] = value;
    }
    for (const auto& [key, value] : active.params) {
        if (!good_value(key, value)) return "bad value for " + key + ": " + value;
    }
    return {};
}

// Reads SIGNPROBE_FAULTS; false with state().error set when it is not right.
bool read_config(std::string& real_path) {
    State& s = state();
    const char* path = std::getenv("SIGNPROBE_FAULTS");
    // No configuration is a valid one: no faults, and real_path keeps the default that set_up put
    // there.
    if (path == nullptr || *path == 0) return true;
    std::ifstream in(path);
    if (!in) {
        s.error = std::string("cannot read ") + path;
        return false;
    }
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        std::string line = trim(raw);
        auto where = [&] { return std::string(path) + ":" + std::to_string(number) + ": "; };
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (name == "module") {
            std::string rest;
            // The rest of the line is the path, so it may contain spaces, and it is not
            // percent-decoded. With several module lines the last one counts.
            std::getline(words, rest);
            real_path = trim(rest);
            continue;
        }
        const Fault* fault = fault_named(name);
        if (fault == nullptr) {
            s.error = where() + "no fault named " + name;
            return false;
        }
        // The line number goes along because some faults use it as the key of their own running
        // state, which keeps two lines of the same fault apart.
        Active active{fault, {}, number};
        std::string wrong = read_params(words, *fault, active);
        if (!wrong.empty()) {
            s.error = where() + wrong;
            return false;
        }
        s.active.push_back(std::move(active));
    }
    return true;
}

// Runs the first configured handler for this function at or after from. Its next starts the same
// search one place further on, and when no handler is left the real function is called. With
// handlers at 0 and 2, the first one's next starts at 1, finds 2, and that one's next starts at 3
// and reaches the real module.
template <auto ListMember, auto HookMember, Function Id, typename... Args>
CK_RV chain(std::size_t from, Args... args) {
    const std::vector<Active>& active = state().active;
    for (std::size_t i = from; i < active.size(); ++i) {
        auto handler = active[i].fault->handlers.*HookMember;
        if (handler == nullptr || !active[i].applies_to(Id)) continue;
        std::function<CK_RV(Args...)> next = [i](Args... rest) {
            return chain<ListMember, HookMember, Id, Args...>(i + 1, rest...);
        };
        // The handler now decides what happens: if it does not call next, the later handlers and
        // the real module never see the call.
        return handler(active[i], next, args...);
    }
    auto function = state().real->*ListMember;
    // The real module's list may itself have a NULL entry; this answers in its place instead of
    // calling through a null pointer.
    if (function == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    return function(args...);
}

// The same walk as chain, for the hooks that do not depend on a function's signature. The lambda
// refers to id and call in this frame, which stays alive while the handler runs; i is copied.
CK_RV around_every(std::size_t from, Function id, const std::function<CK_RV()>& call) {
    const std::vector<Active>& active = state().active;
    for (std::size_t i = from; i < active.size(); ++i) {
        if (active[i].fault->handlers.every == nullptr || !active[i].applies_to(id)) continue;
        return active[i].fault->handlers.every(active[i], id, [&, i] { return around_every(i + 1, id, call); });
    }
    return call();
}

// One instantiation per function, whose address goes into the list. All the every hooks wrap the
// function's own handlers, whatever the order of their lines: a delay configured below slot-count
// still waits before slot-count's handler starts.
template <auto ListMember, auto HookMember, Function Id, typename... Args>
CK_RV entry(Args... args) {
    if (!state().ready) return CKR_GENERAL_ERROR;
    return around_every(0, Id, [&] { return chain<ListMember, HookMember, Id, Args...>(0, args...); });
}

void set_up() {
    State& s = state();
    std::string real_path = FAULT_MODULE_DEFAULT_REAL;
    if (!read_config(real_path)) return;
    s.library = dlopen(real_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (s.library == nullptr) {
        s.error = "cannot load " + real_path + ": " + dlerror();
        return;
    }
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(s.library, "C_GetFunctionList"));
    if (get_list == nullptr || get_list(&s.real) != CKR_OK || s.real == nullptr) {
        s.error = real_path + " has no function list";
        return;
    }
    s.list.version = {2, 40};
#define FAULT_MODULE_ENTRY(name) \
    s.list.name = &entry<&CK_FUNCTION_LIST::name, &Hooks::name, Function::name>;
    FAULT_MODULE_FUNCTIONS(FAULT_MODULE_ENTRY)
#undef FAULT_MODULE_ENTRY
    s.list.C_GetFunctionList = &C_GetFunctionList;
    for (const Active& active : s.active) {
        if (std::string_view(active.fault->name) != "null-entry") continue;
        std::string function = active.text("function");
#define FAULT_MODULE_NULL_ENTRY(name) \
    if (function == #name) s.list.name = nullptr;
        FAULT_MODULE_FUNCTIONS(FAULT_MODULE_NULL_ENTRY)
#undef FAULT_MODULE_NULL_ENTRY
    }
    for (const Active& active : s.active) {
        if (std::string_view(active.fault->name) == "no-function-list") s.no_list = true;
        if (std::string_view(active.fault->name) == "mark-loaded") std::ofstream(active.text("file")) << "loaded\n";
    }
    s.ready = true;
}

// A constant by its name in the product's table of PKCS#11 names, or by its number.
template <typename T>
std::optional<T> look_up(std::optional<T> named, std::string_view name) {
    if (named) return named;
    std::uint64_t n = 0;
    if (parse_number(std::string(name), n)) return static_cast<T>(n);
    return std::nullopt;
}

// For fixed-width PKCS#11 fields, which are filled with blanks and have no terminating NUL. If the
// field is all blanks, find_last_not_of gives npos, adding 1 wraps to 0, and the whole string is
// erased.
std::string padded_text(const unsigned char* text, std::size_t width) {
    std::string out(reinterpret_cast<const char*>(text), width);
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

}  // namespace

const char* function_name(Function function) { return kFunctionNames[static_cast<std::size_t>(function)]; }

std::optional<Function> function_named(std::string_view name) {
    for (std::size_t i = 0; i < sizeof kFunctionNames / sizeof kFunctionNames[0]; ++i) {
        if (name == kFunctionNames[i]) return static_cast<Function>(i);
    }
    return std::nullopt;
}

CK_FUNCTION_LIST* real() { return state().real; }

std::string Active::text(const std::string& key, const std::string& fallback) const {
    auto found = params.find(key);
    return found == params.end() ? fallback : found->second;
}

std::uint64_t Active::number(const std::string& key, std::uint64_t fallback) const {
    std::uint64_t value = fallback;
    // The parse result can be ignored: good_value refused non-numbers for these keys when the
    // configuration was read.
    if (has(key)) parse_number(text(key), value);
    return value;
}

CK_ATTRIBUTE_TYPE Active::attribute(const std::string& key, CK_ATTRIBUTE_TYPE fallback) const {
    return has(key) ? attribute_named(text(key)).value_or(fallback) : fallback;
}

CK_RV Active::rv(const std::string& key, CK_RV fallback) const {
    return has(key) ? rv_named(text(key)).value_or(fallback) : fallback;
}

bool Active::applies_to(Function function) const {
    return !has("function") || function_named(text("function")) == function;
}

// Asks the real module directly instead of going through the chain, so other faults neither change
// the label compared here nor count these calls. A label that cannot be read is no match.
bool Active::object_matches(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) const {
    if (!has("label")) return true;
    CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
    // With a null pValue the call reports only the length; the second call then fetches the text
    // into a buffer of that size.
    if (real()->C_GetAttributeValue(session, object, &label, 1) != CKR_OK ||
        label.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        return false;
    }
    std::string value(label.ulValueLen, '\0');
    label.pValue = value.data();
    if (real()->C_GetAttributeValue(session, object, &label, 1) != CKR_OK) return false;
    value.resize(label.ulValueLen);
    return value == text("label");
}

// Compares the real module's label, even when token-text shows the caller another. The padding is
// stripped first, so token= is written without trailing blanks.
bool Active::token_matches(CK_SLOT_ID slot) const {
    if (!has("token")) return true;
    CK_TOKEN_INFO info{};
    if (real()->C_GetTokenInfo(slot, &info) != CKR_OK) return false;
    return padded_text(info.label, sizeof info.label) == text("token");
}

std::optional<CK_ATTRIBUTE_TYPE> attribute_named(std::string_view name) {
    return look_up(platform::attribute_named(name), name);
}

std::optional<CK_RV> rv_named(std::string_view name) { return look_up(platform::rv_named(name), name); }

std::string rv_name(CK_RV rv) {
    if (const char* name = platform::known_rv_name(rv)) return name;
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(rv));
    return hex;
}

}  // namespace faults

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    static std::once_flag once;
    // Threads that arrive together wait for the one doing the set-up. A failure is final as well:
    // set_up returns normally, so it is not run again and later calls get the same error.
    std::call_once(once, faults::set_up);
    faults::State& s = faults::state();
    if (!s.ready) {
        // Once, though a loader may ask for the list more than once.
        static std::once_flag told;
        std::call_once(told, [&] { std::fprintf(stderr, "signprobe fault module: %s\n", s.error.c_str()); });
        return CKR_GENERAL_ERROR;
    }
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    *list = s.no_list ? nullptr : &s.list;
    return CKR_OK;
}
