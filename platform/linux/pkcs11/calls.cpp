#include "platform/linux/pkcs11/calls.h"

#include <p11-kit/p11-kit.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/pkcs11/module_line.h"
#include "platform/linux/pkcs11/names.h"
#include "platform/linux/pkcs11/progress.h"
#include "platform/linux/pkcs11/watchdog.h"
#include "platform/shared/error_output.h"
#include "platform/shared/settings.h"
#include "platform/shared/text/printable.h"
#include "platform/shared/unfinished.h"

namespace platform::calls {
namespace {

// The entries the platform calls, by name, for the check of a module's own
// function list.
#define SIGNPROBE_CALLED_ENTRIES(X)                                                                              \
    X(C_Initialize) X(C_Finalize) X(C_GetSlotList) X(C_GetSlotInfo) X(C_GetTokenInfo) X(C_OpenSession)           \
    X(C_CloseSession) X(C_GetSessionInfo) X(C_Login) X(C_GetAttributeValue) X(C_FindObjectsInit) X(C_FindObjects) \
    X(C_FindObjectsFinal) X(C_SignInit) X(C_Sign)

struct KnownModule {
    std::string file_name;
    std::set<std::string> missing;  // NULL in the module's own list
    std::set<std::string> told;     // missing entries already said on standard error
};

struct Registry {
    std::map<const CK_FUNCTION_LIST*, KnownModule> modules;
    // The module's own list as load_module saw it, by p11-kit's list for it.
    std::map<const CK_FUNCTION_LIST*, const CK_FUNCTION_LIST*> own_lists;
};

Registry& registry() {
    static Registry* r = new Registry;  // kept: a call may come in late
    return *r;
}

KnownModule* known(const CK_FUNCTION_LIST* f) {
    auto found = registry().modules.find(f);
    return found == registry().modules.end() ? nullptr : &found->second;
}

std::string module_file_name(const CK_FUNCTION_LIST* f) {
    KnownModule* m = known(f);
    return m != nullptr ? m->file_name : std::string("(unknown module)");
}

std::string base_name_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool tracing() {
    static const bool on = settings::trace();
    return on;
}

void trace(const std::string& who, const std::string& line) {
    if (tracing()) write_error_line("signprobe: trace: " + who + ": " + line);
}

// ---- the call in progress, for exit() and fork() inside it --------------

struct InCall {
    const char* function = nullptr;  // set only while a module runs
    std::string module;
    pid_t pid = 0;
};

InCall& in_call() {
    static InCall* c = new InCall;  // read at exit
    return *c;
}

// A module that ends the process inside a call must not end it as a run
// that succeeded: the run ends unfinished, with its answer.
void exited_inside_a_call() {
    InCall& c = in_call();
    // An unfinished end already under way exits on its own.
    if (c.function == nullptr || unfinished::ending()) return;
    // A child the module forked ends as silently as it began.
    if (getpid() != c.pid) _exit(0);
    std::string module = "PKCS#11 module " + text::printable_utf8(c.module);
    unfinished::end(unfinished::Reason::module_exit, module + ": exited inside " + c.function + "; the run ends",
                    module + " exited inside " + c.function);
}

// Around one call into a module: the wait and its progress line, and what
// the call may do to the process.
class Call {
public:
    // `person_waits`: the call waits on the user (the reader's keypad), and
    // has only the run's time limit.
    Call(const std::string& module, const char* function, const char* what, bool person_waits = false)
        : wait_(text::printable_utf8(module), what) {
        static const bool watched = std::atexit(exited_inside_a_call) == 0;
        (void)watched;
        InCall& c = in_call();
        outer_ = c.function;
        outer_module_ = c.module;
        c.function = function;
        c.module = module;
        c.pid = getpid();
        watchdog::entering(module, function, person_waits);
    }
    // Right after the module returns, before anything else runs.
    void returned() {
        InCall& c = in_call();
        // The module forked and its child came back here: it has no run of
        // its own to make.
        if (getpid() != c.pid) _exit(0);
        watchdog::returned();
        c.function = outer_;
        c.module = outer_module_;
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    ModuleWait wait_;
    const char* outer_ = nullptr;
    std::string outer_module_;
};

// A NULL entry: the module's fault, said once a module and entry.
CK_RV missing(const CK_FUNCTION_LIST* f, const char* function) {
    KnownModule* m = known(f);
    std::string name = module_file_name(f);
    bool first = m == nullptr || m->told.insert(function).second;
    if (first) {
        tell_module_file(name, std::string("its function list has no ") + function + "; the call fails as not supported");
    }
    trace(name, std::string(function) + " = " + rv_name(CKR_FUNCTION_NOT_SUPPORTED) + " (no such entry)");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The module's entry, or nullptr when it has none.
template <typename Entry>
Entry entry(const CK_FUNCTION_LIST* f, Entry CK_FUNCTION_LIST::*member, const char* function) {
    if (f == nullptr) return nullptr;
    KnownModule* m = known(f);
    if (m != nullptr && m->missing.count(function)) return nullptr;
    return f->*member;
}

// Makes one call: the entry checked, the call watched, the answer traced.
// `args` describes the arguments, `results` (called after the call) what
// came back beyond the answer.
template <typename Entry, typename Invoke, typename Results>
CK_RV make(CK_FUNCTION_LIST* f, Entry CK_FUNCTION_LIST::*member, const char* function, const char* what,
           const std::string& args, Invoke invoke, Results results, bool person_waits = false) {
    Entry fn = entry(f, member, function);
    if (fn == nullptr) return missing(f, function);
    std::string name = module_file_name(f);
    CK_RV rv = CKR_OK;
    {
        Call call(name, function, what, person_waits);
        rv = invoke(fn);
        call.returned();
    }
    if (tracing()) trace(name, std::string(function) + "(" + args + ") = " + rv_name(rv) + results(rv));
    return rv;
}

auto nothing = [](CK_RV) { return std::string(); };

// A structure the module fills, cleared first: a field it leaves unwritten
// reads as zeros, not as what the caller's memory held.
template <typename Info>
void cleared(Info* info) {
    if (info != nullptr) std::memset(info, 0, sizeof *info);
}

std::string number(unsigned long value) { return std::to_string(value); }

std::string hex(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lX", value);
    return text;
}

std::string length_text(CK_ULONG length) {
    if (length == CK_UNAVAILABLE_INFORMATION) return "unavailable";
    return number(length);
}

std::string padded(const unsigned char* field, std::size_t width) {
    std::string text(reinterpret_cast<const char*>(field), width);
    text.erase(text.find_last_not_of(' ') + 1);
    return "\"" + text + "\"";
}

// A template's types, with the values a search matches by where they are
// numbers that have names.
std::string template_text(const CK_ATTRIBUTE* attributes, CK_ULONG count, bool with_values) {
    std::string out;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (!out.empty()) out += ", ";
        const CK_ATTRIBUTE& a = attributes[i];
        out += attribute_name(a.type);
        if (!with_values) {
            if (a.pValue == nullptr) {
                out += " size?";
            } else {
                out += " room " + number(a.ulValueLen);
            }
            continue;
        }
        CK_ULONG value = 0;
        bool is_number = a.pValue != nullptr && a.ulValueLen == sizeof value;
        if (is_number) std::memcpy(&value, a.pValue, sizeof value);
        if (a.type == CKA_CLASS && is_number) {
            out += "=" + class_name(value);
        } else if (a.type == CKA_KEY_TYPE && is_number) {
            out += "=" + key_type_name(value);
        } else if (a.type == CKA_CERTIFICATE_TYPE && is_number) {
            out += "=" + certificate_type_name(value);
        } else if (attribute_kind(a.type) == AttributeKind::flag && a.ulValueLen == sizeof(CK_BBOOL) && a.pValue != nullptr) {
            out += *static_cast<const CK_BBOOL*>(a.pValue) ? "=true" : "=false";
        } else {
            out += " of " + number(a.ulValueLen) + " bytes";
        }
    }
    return out;
}

// A check of the module's own list: the entries it lacks, which p11-kit's
// list for it may hide behind its own.
std::set<std::string> missing_entries(const CK_FUNCTION_LIST* own) {
    std::set<std::string> out;
#define SIGNPROBE_CHECK_ENTRY(name) \
    if (own->name == nullptr) out.insert(#name);
    SIGNPROBE_CALLED_ENTRIES(SIGNPROBE_CHECK_ENTRY)
#undef SIGNPROBE_CHECK_ENTRY
    return out;
}

// The module's own C_GetFunctionList, from its library: CKR_OK and `own`
// set, or why not.
CK_RV own_function_list(void* library, const std::string& file_name, CK_FUNCTION_LIST** own) {
    *own = nullptr;
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    if (get_list == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    CK_RV rv = CKR_OK;
    {
        Call call(file_name, "C_GetFunctionList", "loading it");
        rv = get_list(own);
        call.returned();
    }
    trace(file_name, "C_GetFunctionList() = " + rv_name(rv) + (rv == CKR_OK && *own == nullptr ? ", no list" : ""));
    return rv;
}

// The library files p11-kit's module files name, for a look at each
// module's list before p11-kit loads them all: the package's and the
// administrator's folders, and the user's where p11-kit reads it (not for
// root). A module file kept from this program (enable-in, disable-in) is
// left out as p11-kit leaves it out.
std::vector<std::string> configured_module_libraries() {
    std::vector<std::string> folders = {SIGNPROBE_P11KIT_PACKAGE_MODULES, SIGNPROBE_P11KIT_SYSTEM_MODULES};
    if (getuid() != 0) {
        if (std::optional<std::string> home = settings::home()) folders.push_back(*home + "/.config/pkcs11/modules");
    }
    std::vector<std::string> libraries;
    for (const std::string& folder : folders) {
        std::error_code error;
        for (const auto& file : std::filesystem::directory_iterator(folder, error)) {
            if (file.path().extension() != ".module") continue;
            std::ifstream in(file.path());
            std::string line, library;
            bool kept_from_us = false;
            while (std::getline(in, line)) {
                std::size_t colon = line.find(':');
                if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
                std::string key = line.substr(0, colon);
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                value.erase(value.find_last_not_of(" \t\r") + 1);
                bool names_us = (" " + value + " ").find(" signprobe ") != std::string::npos ||
                                ("," + value + ",").find(",signprobe,") != std::string::npos;
                if (key == "module") library = value;
                if (key == "disable-in" && names_us) kept_from_us = true;
                if (key == "enable-in" && !names_us) kept_from_us = true;
            }
            if (library.empty() || kept_from_us) continue;
            if (library[0] != '/') library = std::string(SIGNPROBE_P11KIT_MODULE_PATH) + "/" + library;
            libraries.push_back(library);
        }
    }
    return libraries;
}

}  // namespace

// ---- p11-kit's loader --------------------------------------------------

CK_FUNCTION_LIST* load_module(const std::string& path, int flags, std::string& why) {
    std::string file_name = base_name_of(path);
    // Opened here first, so the module's list is seen before p11-kit uses
    // it; p11-kit's own opening below then shares this one. A bare file
    // name is p11-kit's, from its module folder.
    std::string file = path.find('/') == std::string::npos ? std::string(SIGNPROBE_P11KIT_MODULE_PATH) + "/" + path
                                                            : path;
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    CK_FUNCTION_LIST* own = nullptr;
    if (library != nullptr) {
        CK_RV rv = own_function_list(library, file_name, &own);
        if (rv == CKR_OK && own == nullptr) {
            dlclose(library);
            why = "C_GetFunctionList answered CKR_OK without a function list";
            return nullptr;
        }
    }
    CK_FUNCTION_LIST* module = nullptr;
    {
        Call call(file_name, "p11_kit_module_load", "loading it");
        module = p11_kit_module_load(path.c_str(), flags);
        call.returned();
    }
    // p11-kit keeps the library open: the module's list stays valid.
    if (module != nullptr && own != nullptr) registry().own_lists[module] = own;
    if (library != nullptr) dlclose(library);
    if (module == nullptr) {
        const char* message = p11_kit_message();
        why = message != nullptr ? message : "unknown";
    }
    trace(file_name, "p11_kit_module_load(" + path + ") = " + (module != nullptr ? "loaded" : "failed: " + why));
    return module;
}

CK_FUNCTION_LIST** load_configured_modules(std::string& why) {
    // p11-kit would call into a list a module answered CKR_OK without: such
    // a module stops the loading before p11-kit meets it. The libraries stay
    // open until p11-kit has them, so none is loaded twice.
    std::vector<void*> opened;
    for (const std::string& path : configured_module_libraries()) {
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) continue;  // p11-kit says why
        opened.push_back(library);
        CK_FUNCTION_LIST* own = nullptr;
        if (own_function_list(library, base_name_of(path), &own) == CKR_OK && own == nullptr) {
            why = "PKCS#11 module " + path + ": C_GetFunctionList answered CKR_OK without a function list";
            for (void* open : opened) dlclose(open);
            trace("p11-kit", "p11_kit_modules_load() not called: " + why);
            return nullptr;
        }
    }
    CK_FUNCTION_LIST** modules = nullptr;
    {
        Call call("p11-kit", "p11_kit_modules_load", "loading the configured modules");
        modules = p11_kit_modules_load(nullptr, 0);
        call.returned();
    }
    if (modules == nullptr) {
        const char* message = p11_kit_message();
        why = message != nullptr ? message : "unknown";
    }
    for (void* open : opened) dlclose(open);
    std::size_t count = 0;
    for (CK_FUNCTION_LIST** m = modules; m != nullptr && *m != nullptr; ++m) ++count;
    trace("p11-kit",
          "p11_kit_modules_load() = " + (modules != nullptr ? number(count) + " modules" : "failed: " + why));
    return modules;
}

void forget_module(CK_FUNCTION_LIST* functions) {
    registry().modules.erase(functions);
    registry().own_lists.erase(functions);
}

void release_module(CK_FUNCTION_LIST* module) {
    std::string name = module_file_name(module);
    {
        Call call(name, "p11_kit_module_release", "letting it go");
        p11_kit_module_release(module);
        call.returned();
    }
    trace(name, "p11_kit_module_release()");
    forget_module(module);
}

void release_configured_modules(CK_FUNCTION_LIST** modules) {
    std::vector<CK_FUNCTION_LIST*> listed;
    for (CK_FUNCTION_LIST** m = modules; *m != nullptr; ++m) listed.push_back(*m);
    {
        Call call("p11-kit", "p11_kit_modules_release", "letting the modules go");
        p11_kit_modules_release(modules);
        call.returned();
    }
    trace("p11-kit", "p11_kit_modules_release()");
    for (CK_FUNCTION_LIST* m : listed) forget_module(m);
}

void add_module(CK_FUNCTION_LIST* functions, const std::string& file_name) {
    KnownModule module;
    module.file_name = file_name;
    if (functions == nullptr) {
        registry().modules[functions] = module;
        return;
    }
    // p11-kit's list for a managed module is its own, which may hide the
    // module's holes; the module's list is the one load_module saw, or is
    // asked of its library, which p11-kit has open already.
    const CK_FUNCTION_LIST* own = nullptr;
    void* library = nullptr;
    auto seen = registry().own_lists.find(functions);
    if (seen != registry().own_lists.end()) {
        own = seen->second;
    } else {
        char* path = p11_kit_module_get_filename(functions);
        library = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD) : nullptr;
        std::free(path);
        CK_FUNCTION_LIST* asked = nullptr;
        if (library != nullptr && own_function_list(library, file_name, &asked) == CKR_OK) own = asked;
    }
    module.missing = missing_entries(functions);
    if (own != nullptr) {
        for (const std::string& name : missing_entries(own)) module.missing.insert(name);
    }
    registry().modules[functions] = module;
    if (library != nullptr) dlclose(library);
}

namespace {

// One of p11-kit's calls that make the module's own: the module's entry
// `function` made through `through` ("p11_kit_module_initialize"), in a wait
// and traced.
CK_RV through_p11_kit(CK_FUNCTION_LIST* f, const char* function, const char* doing, const char* through,
                      CK_RV (*call_it)(CK_FUNCTION_LIST*)) {
    std::string name = module_file_name(f);
    CK_RV rv = CKR_OK;
    {
        Call call(name, function, doing);
        rv = call_it(f);
        call.returned();
    }
    trace(name, std::string(through) + "() = " + rv_name(rv));
    return rv;
}

}  // namespace

CK_RV initialize_module(CK_FUNCTION_LIST* f) {
    // p11-kit calls these itself once the module is initialised, and would
    // call into nothing.
    if (entry(f, &CK_FUNCTION_LIST::C_Initialize, "C_Initialize") == nullptr) return missing(f, "C_Initialize");
    if (entry(f, &CK_FUNCTION_LIST::C_Finalize, "C_Finalize") == nullptr) return missing(f, "C_Finalize");
    if (entry(f, &CK_FUNCTION_LIST::C_CloseSession, "C_CloseSession") == nullptr) return missing(f, "C_CloseSession");
    return through_p11_kit(f, "C_Initialize", "starting", "p11_kit_module_initialize", p11_kit_module_initialize);
}

CK_RV finalize_module(CK_FUNCTION_LIST* f) {
    if (entry(f, &CK_FUNCTION_LIST::C_Finalize, "C_Finalize") == nullptr) return missing(f, "C_Finalize");
    return through_p11_kit(f, "C_Finalize", "finishing", "p11_kit_module_finalize", p11_kit_module_finalize);
}

CK_RV initialize(CK_FUNCTION_LIST* f, CK_C_INITIALIZE_ARGS* args) {
    return make(
        f, &CK_FUNCTION_LIST::C_Initialize, "C_Initialize", "starting",
        args != nullptr ? "flags " + hex(args->flags) + (args->pReserved != nullptr ? ", reserved arguments" : "")
                        : std::string(),
        [&](CK_C_Initialize fn) { return fn(args); }, nothing);
}

CK_RV finalize(CK_FUNCTION_LIST* f) {
    return make(
        f, &CK_FUNCTION_LIST::C_Finalize, "C_Finalize", "finishing", "", [](CK_C_Finalize fn) { return fn(nullptr); },
        nothing);
}

// ---- the module's functions ------------------------------------------

CK_RV get_slot_list(CK_FUNCTION_LIST* f, CK_BBOOL token_present, CK_SLOT_ID* list, CK_ULONG* count) {
    // Without a list the count is the module's alone to write. With one it
    // is the room, so the list's last place is marked instead: a count left
    // at the room over a place never written was never given.
    CK_ULONG room = count != nullptr ? *count : 0;
    if (list == nullptr && count != nullptr) *count = UNSET_LENGTH;
    if (list != nullptr) std::fill(list, list + room, CK_SLOT_ID{0});
    if (list != nullptr && room > 0) list[room - 1] = UNSET_LENGTH;
    std::string args = std::string(token_present ? "with a token" : "all") +
                       (list != nullptr && count != nullptr ? ", room " + number(*count) : ", count only");
    CK_RV rv = make(
        f, &CK_FUNCTION_LIST::C_GetSlotList, "C_GetSlotList", "listing its slots", args,
        [&](CK_C_GetSlotList fn) { return fn(token_present, list, count); },
        [&](CK_RV) {
            if (count == nullptr) return std::string();
            if (*count == UNSET_LENGTH) return std::string(", no count");
            return ", count " + number(*count);
        });
    if (list != nullptr && room > 0 && *count == room && list[room - 1] == UNSET_LENGTH) *count = UNSET_LENGTH;
    // No count given: no slots either.
    if (count != nullptr && *count == UNSET_LENGTH) *count = 0;
    return rv;
}

CK_RV get_slot_info(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_SLOT_INFO* info) {
    cleared(info);
    return make(
        f, &CK_FUNCTION_LIST::C_GetSlotInfo, "C_GetSlotInfo", "reading a slot", "slot " + number(slot),
        [&](CK_C_GetSlotInfo fn) { return fn(slot, info); },
        [&](CK_RV rv) { return rv == CKR_OK && info != nullptr ? ", flags " + hex(info->flags) : std::string(); });
}

CK_RV get_token_info(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    cleared(info);
    return make(
        f, &CK_FUNCTION_LIST::C_GetTokenInfo, "C_GetTokenInfo", "reading a token's information",
        "slot " + number(slot), [&](CK_C_GetTokenInfo fn) { return fn(slot, info); },
        [&](CK_RV rv) {
            if (rv != CKR_OK || info == nullptr) return std::string();
            return ", label " + padded(info->label, sizeof info->label) + ", flags " + hex(info->flags);
        });
}

CK_RV open_session(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE* session) {
    return make(
        f, &CK_FUNCTION_LIST::C_OpenSession, "C_OpenSession", "opening a session",
        "slot " + number(slot) + ", flags " + hex(flags),
        [&](CK_C_OpenSession fn) { return fn(slot, flags, nullptr, nullptr, session); },
        [&](CK_RV rv) { return rv == CKR_OK && session != nullptr ? ", session " + number(*session) : std::string(); });
}

CK_RV close_session(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
    return make(
        f, &CK_FUNCTION_LIST::C_CloseSession, "C_CloseSession", "closing a session", "session " + number(session),
        [&](CK_C_CloseSession fn) { return fn(session); }, nothing);
}

CK_RV get_session_info(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
    cleared(info);
    return make(
        f, &CK_FUNCTION_LIST::C_GetSessionInfo, "C_GetSessionInfo", "reading a session", "session " + number(session),
        [&](CK_C_GetSessionInfo fn) { return fn(session, info); },
        [&](CK_RV rv) { return rv == CKR_OK && info != nullptr ? ", state " + number(info->state) : std::string(); });
}

CK_RV login(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG length) {
    // The PIN itself is never written anywhere: its length tells enough.
    std::string args = "session " + number(session) + ", " + user_type_name(user) + ", " +
                       (pin == nullptr ? std::string("no PIN (the reader asks)")
                                       : "a PIN of " + number(length) + " bytes");
    return make(
        f, &CK_FUNCTION_LIST::C_Login, "C_Login", "logging in", args,
        [&](CK_C_Login fn) { return fn(session, user, pin, length); }, nothing, pin == nullptr);
}

CK_RV get_attribute_value(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE* attributes, CK_ULONG count) {
    // A size query's lengths are the module's alone to write; a value's
    // buffer is cleared, so that what the module leaves unwritten reads as
    // zeros (an empty label), never as the last object's bytes.
    for (CK_ULONG i = 0; attributes != nullptr && i < count; ++i) {
        if (attributes[i].pValue == nullptr) {
            attributes[i].ulValueLen = UNSET_LENGTH;
        } else if (attributes[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) {
            std::memset(attributes[i].pValue, 0, attributes[i].ulValueLen);
        }
    }
    std::string args;
    if (tracing()) {
        args = "session " + number(session) + ", object " + number(object) + ", " +
               template_text(attributes, count, false);
    }
    CK_RV rv = make(
        f, &CK_FUNCTION_LIST::C_GetAttributeValue, "C_GetAttributeValue", "reading an object", args,
        [&](CK_C_GetAttributeValue fn) { return fn(session, object, attributes, count); },
        [&](CK_RV) {
            std::string out = ":";
            for (CK_ULONG i = 0; i < count; ++i) {
                CK_ULONG length = attributes[i].ulValueLen;
                if (length == UNSET_LENGTH) length = CK_UNAVAILABLE_INFORMATION;
                out += (i == 0 ? " " : ", ") + attribute_name(attributes[i].type) + " " + length_text(length);
            }
            return out;
        });
    for (CK_ULONG i = 0; attributes != nullptr && i < count; ++i) {
        // Left as it was set: not given.
        if (attributes[i].pValue == nullptr && attributes[i].ulValueLen == UNSET_LENGTH) {
            attributes[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        }
    }
    return rv;
}

CK_RV find_objects_init(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* match, CK_ULONG count) {
    std::string args;
    if (tracing()) {
        args = "session " + number(session) +
               (count == 0 ? ", every object" : ", " + template_text(match, count, true));
    }
    return make(
        f, &CK_FUNCTION_LIST::C_FindObjectsInit, "C_FindObjectsInit", "searching its objects", args,
        [&](CK_C_FindObjectsInit fn) { return fn(session, match, count); }, nothing);
}

CK_RV find_objects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* found, CK_ULONG room,
                   CK_ULONG* count) {
    if (count != nullptr) *count = UNSET_LENGTH;
    if (found != nullptr) std::fill(found, found + room, CK_OBJECT_HANDLE{0});
    CK_RV rv = make(
        f, &CK_FUNCTION_LIST::C_FindObjects, "C_FindObjects", "searching its objects",
        "session " + number(session) + ", room " + number(room),
        [&](CK_C_FindObjects fn) { return fn(session, found, room, count); },
        [&](CK_RV) {
            if (count == nullptr) return std::string();
            if (*count == UNSET_LENGTH) return std::string(", no count");
            return ", count " + number(*count);
        });
    // No count given: no handles either.
    if (count != nullptr && *count == UNSET_LENGTH) *count = 0;
    return rv;
}

CK_RV find_objects_final(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
    return make(
        f, &CK_FUNCTION_LIST::C_FindObjectsFinal, "C_FindObjectsFinal", "searching its objects",
        "session " + number(session), [&](CK_C_FindObjectsFinal fn) { return fn(session); }, nothing);
}

CK_RV sign_init(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    std::string args = "session " + number(session) + ", " +
                       (mechanism != nullptr ? mechanism_name(mechanism->mechanism) : std::string("no mechanism")) +
                       ", key " + number(key);
    return make(
        f, &CK_FUNCTION_LIST::C_SignInit, "C_SignInit", "signing", args,
        [&](CK_C_SignInit fn) { return fn(session, mechanism, key); }, nothing);
}

CK_RV sign(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG size, CK_BYTE* signature,
           CK_ULONG* length) {
    // Without a buffer the length is the module's alone to write.
    if (signature == nullptr && length != nullptr) *length = UNSET_LENGTH;
    if (signature != nullptr && length != nullptr) std::memset(signature, 0, *length);
    std::string args = "session " + number(session) + ", " + number(size) + " bytes" +
                       (signature != nullptr && length != nullptr ? ", room " + number(*length) : ", size only");
    CK_RV rv = make(
        f, &CK_FUNCTION_LIST::C_Sign, "C_Sign", "signing", args,
        [&](CK_C_Sign fn) { return fn(session, data, size, signature, length); },
        [&](CK_RV) {
            if (length == nullptr || *length == UNSET_LENGTH) return std::string();
            return ", length " + number(*length);
        });
    if (length != nullptr && *length == UNSET_LENGTH) *length = 0;
    return rv;
}

}  // namespace platform::calls
