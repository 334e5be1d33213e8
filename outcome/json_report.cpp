#include "outcome/json_report.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <utility>

#include "outcome/code_names.h"
#include "outcome/json_writer.h"
#include "outcome/verdict.h"
#include "platform/shared/console.h"
#include "platform/shared/text/unicode.h"

// In the order written here: "format" first, for readers that look.
using json = nlohmann::ordered_json;

namespace {

// Read when a certificate is first noted, to decide whether its facts are fetched, and again in
// end_run. Turned on late, it would leave certificates noted earlier and never tested without
// facts, and their fields null or "unknown".
bool enabled = false;

// The shape's version: a change that could break a reader raises it.
constexpr int FORMAT = 2;

std::string utf8(const std::u16string& text) {
    std::string out;
    text::append_utf16_as_utf8(out, reinterpret_cast<const WideChar*>(text.c_str()), nullptr);
    return out;
}

std::string code_hex(DWORD code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    return hex;
}

// A code as the report prints it (signed decimal), with its names.
json code_json(DWORD code, const FailureFacts* facts) {
    json out;
    out["code"] = static_cast<std::int32_t>(code);
    out["hex"] = code_hex(code);
    const char* name = code_name(code);
    out["name"] = name != nullptr ? json(name) : json(nullptr);
    if (facts != nullptr) {
        out["pkcs11"] = facts->pkcs11_result.empty() ? json(nullptr) : json(facts->pkcs11_result);
        out["pin_tries_left"] = facts->pin_tries_left >= 0 ? json(facts->pin_tries_left) : json(nullptr);
    }
    return out;
}

// A line of the answer: its reason, then its words.
json said_json(const Said& said) { return {{"reason", reason_name(said.reason)}, {"words", said.words}}; }

json said_list(const std::vector<Said>& lines) {
    json out = json::array();
    for (const auto& line : lines) out.push_back(said_json(line));
    return out;
}

json outcome_json(bool ok, DWORD code, const FailureFacts* facts) { return ok ? json("ok") : code_json(code, facts); }

std::string utc_date(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
#ifdef _WIN32
    // The two platforms take the arguments in opposite order and signal failure differently. A
    // time that cannot be converted gives an empty string; 0 gives "1970-01-01T00:00:00Z".
    if (gmtime_s(&parts, &t) != 0) return {};
#else
    if (gmtime_r(&t, &parts) == nullptr) return {};
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

json store_json(const RunRecord& run, const StoreFacts& facts) {
    json store;
    store["open"] = outcome_json(run.store_opened, run.store_error, nullptr);
    // Why it did not open, as the platform says it (standard error has the
    // same line); null when it opened.
    if (run.store_opened) {
        store["problem"] = nullptr;
    } else if (!facts.open_problem.words.empty()) {
        store["problem"] = said_json(facts.open_problem);
    } else {
        store["problem"] = said_json({Reason::store_not_opened, "the store could not be opened"});
    }
    json modules = json::array();
    for (const auto& m : facts.modules) {
        json module = {
            {"name", m.name}, {"file", m.file}, {"problem", m.problem.empty() ? json(nullptr) : json(m.problem)}};
        // Only where there is something to say: cards no driver knows, a
        // remote module's server.
        if (!m.unrecognised_cards.empty()) module["unrecognised_cards"] = m.unrecognised_cards;
        if (!m.remote_address.empty()) {
            module["remote"] = {{"address", m.remote_address}, {"answers", !m.remote_unreachable}};
        }
        modules.push_back(module);
    }
    store["modules"] = std::move(modules);
    json tokens = json::array();
    for (const auto& t : facts.tokens) {
        tokens.push_back({{"module", t.module},
                          {"label", t.label},
                          {"manufacturer", t.manufacturer},
                          {"model", t.model},
                          {"serial", t.serial},
                          {"flags", t.flags},
                          {"flag_names", t.flag_names},
                          {"certificates", t.certificates}});
        if (t.removed) {
            tokens.back()["removed"] = {{"answer", t.removed_answer.empty() ? json(nullptr) : json(t.removed_answer)}};
        }
    }
    store["tokens"] = std::move(tokens);
    store["left_out"] = said_list(facts.left_out);
    // Null for a store that did not open: nothing can be said of its content.
    store["empty"] = run.store_opened ? json(run.store_empty) : json(nullptr);
    // Null when the run ended before it came to the close.
    store["close"] = run.store_close_noted ? outcome_json(run.store_closed, run.store_close_error, nullptr)
                                           : json(nullptr);
    return store;
}

const char* chain_status(CertificateFacts::Chain chain) {
    using Chain = CertificateFacts::Chain;
    switch (chain) {
    case Chain::trusted: return "trusted";
    case Chain::untrusted: return "untrusted";
    case Chain::expired: return "expired";
    case Chain::not_yet_valid: return "not_yet_valid";
    case Chain::invalid_ca: return "invalid_ca";
    case Chain::path_length: return "path_length";
    case Chain::name_constraints: return "name_constraints";
    case Chain::policy: return "policy";
    case Chain::revoked: return "revoked";
    case Chain::unknown: break;
    }
    return "unknown";
}

const char* revocation_status(CertificateFacts::Revocation status) {
    using Revocation = CertificateFacts::Revocation;
    switch (status) {
    case Revocation::good: return "good";
    case Revocation::revoked: return "revoked";
    case Revocation::unknown: return "unknown";
    case Revocation::not_checked: break;
    }
    return "not_checked";
}

// A store's certificates are written straight into the text: thousands of
// them, each a tree of twenty values, would be built and freed first.
// A certificate of a chain by its name and place (0 the certificate
// itself), or null where there is none (a negative place).
void write_place(JsonWriter& w, const std::string& name, int depth) {
    if (depth < 0) {
        w.null();
        return;
    }
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("depth");
    w.number(depth);
    w.end_object();
}

void write_chain(JsonWriter& w, const CertificateFacts& f) {
    w.begin_object();
    w.key("status");
    w.string(chain_status(f.chain));
    w.key("problem");
    w.text_or_null(f.chain_problem);
    w.key("failed_at");
    write_place(w, f.chain_problem_at, f.chain_problem_depth);
    w.key("out_of_date");
    w.begin_array();
    for (const auto& o : f.chain_out_of_date) {
        w.begin_object();
        w.key("name");
        w.string(o.name);
        w.key("depth");
        w.number(o.depth);
        w.key("not_before");
        w.string(utc_date(o.not_before));
        w.key("not_after");
        w.string(utc_date(o.not_after));
        w.end_object();
    }
    w.end_array();
    const CertificateFacts::RevocationFacts& r = f.revocation;
    w.key("revocation");
    w.begin_object();
    w.key("status");
    w.string(revocation_status(r.status));
    w.key("certificate");
    write_place(w, r.certificate, r.depth);
    w.key("method");
    w.text_or_null(r.method);
    w.key("source");
    w.text_or_null(r.source);
    w.key("time");
    if (r.time_known) {
        w.string(utc_date(r.time));
    } else {
        w.null();
    }
    w.key("reason");
    w.text_or_null(r.reason);
    w.end_object();
    w.end_object();
}

void write_certificate(JsonWriter& w, const CertificateEntry& entry) {
    w.begin_object();
    w.key("name");
    w.string(utf8(entry.name));
    w.key("size");
    w.number(entry.size);
    w.key("key_provider");
    w.begin_object();
    if (entry.has_key_prov_info) {
        w.key("container");
        w.string(utf8(entry.container));
        w.key("provider");
        w.string(utf8(entry.provider));
        // Signed, as the report prints them.
        w.key("provider_type");
        w.number(static_cast<std::int32_t>(entry.provider_type));
        w.key("key_spec");
        w.number(static_cast<std::int32_t>(entry.key_spec));
    } else {
        w.key("code");
        w.number(static_cast<std::int32_t>(entry.key_prov_error));
        w.key("hex");
        w.string(code_hex(entry.key_prov_error));
        w.key("name");
        const char* name = code_name(entry.key_prov_error);
        if (name != nullptr) {
            w.string(name);
        } else {
            w.null();
        }
        w.key("error");
        w.boolean(true);
    }
    w.end_object();
    const CertificateFacts& f = entry.facts();
    w.key("token");
    w.text_or_null(entry.facts_known ? f.token : std::string());
    w.key("key");
    if (entry.facts_known && !f.key_type.empty()) {
        w.begin_object();
        w.key("type");
        w.string(f.key_type);
        w.key("bits");
        w.number(f.key_bits);
        w.key("curve");
        w.text_or_null(f.curve);
        w.end_object();
    } else {
        w.null();
    }
    w.key("validity");
    if (entry.facts_known && f.validity_known) {
        w.begin_object();
        w.key("not_before");
        w.string(utc_date(f.not_before));
        w.key("not_after");
        w.string(utc_date(f.not_after));
        w.end_object();
    } else {
        w.null();
    }
    w.key("key_usage");
    if (entry.facts_known && f.key_usage_malformed) {
        // There, and not readable: unknown uses, not every use.
        w.begin_object();
        w.key("malformed");
        w.boolean(true);
        w.key("critical");
        w.boolean(f.key_usage_critical);
        w.end_object();
    } else if (entry.facts_known && f.key_usage_present) {
        w.begin_object();
        w.key("digital_signature");
        w.boolean(f.digital_signature);
        w.key("non_repudiation");
        w.boolean(f.non_repudiation);
        w.end_object();
    } else {
        w.null();
    }
    w.key("chain");
    write_chain(w, entry.facts_known ? f : CertificateFacts{});
    w.end_object();
}

std::string hex_standard_order(const std::vector<BYTE>& signature) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The platform hands the signature back least significant byte first.
    for (auto b = signature.rbegin(); b != signature.rend(); ++b) {
        // High nibble first within a byte, while the bytes run from last to first: 01 02 ab
        // becomes "ab0201".
        out.push_back(digits[*b >> 4]);
        out.push_back(digits[*b & 0x0f]);
    }
    return out;
}

json test_json(const RunRecord& run, const CertificateTest& test) {
    json t;
    t["certificate"] = test.entry;
    json steps = json::array();
    for (const auto& step : test.steps) {
        steps.push_back({{"step", step_name(step.step)}, {"outcome", outcome_json(step.ok, step.error, &step.facts)}});
    }
    t["steps"] = std::move(steps);
    t["pin_presented"] = test.pin_presented;
    if (test.signed_and_verified) {
        t["signature"] = {
            {"length", test.signature.size()}, {"hex", hex_standard_order(test.signature)}, {"verified", true}};
    } else {
        t["signature"] = nullptr;
    }
    // The words of the verdict on standard error, and the lines before it.
    TestVerdict verdict = test_verdict(run, test);
    t["verdict"] = {{"signed", test.signed_and_verified},
                    {"reason", reason_name(verdict.reason)},
                    {"words", verdict.words},
                    {"findings", said_list(verdict.findings)},
                    {"next", said_list(verdict.next)}};
    return t;
}

}  // namespace

void enable_json_report() {
    enabled = true;
    run_record().facts_of_every_certificate = true;
}
bool json_report_enabled() { return enabled; }

std::string json_report(const RunRecord& run) {
    json doc;
    doc["format"] = FORMAT;
    doc["program"] = {{"name", "signprobe"}, {"version", SIGNPROBE_VERSION}};
    doc["store"] = store_json(run, platform_store_facts());
    // Written into the document's text below, in this place.
    doc["certificates"] = json::array();
    json tests = json::array();
    for (const auto& test : run.tests) tests.push_back(test_json(run, test));
    doc["tests"] = std::move(tests);
    bool all_signed = !run.tests.empty() && run.status == 0;
    Said said = run_verdict(run);
    doc["verdict"] = {{"all_signed", all_signed}, {"reason", reason_name(said.reason)}, {"words", said.words}};
    // What to do about the run as a whole (an empty store's cause), when
    // there is something.
    std::vector<Said> next = run_next(run);
    if (!next.empty()) doc["verdict"]["next"] = said_list(next);
    // A run that could not finish says so; its verdict's reason says why,
    // and what it noted is all it knows.
    doc["complete"] = run.complete;
    doc["status"] = run.status;
    // Text from tokens is made valid UTF-8 before it gets here; anything
    // else is replaced rather than fail the document.
    std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
    // A key of the document's own level: a string's quotes are escaped, so
    // nothing else in the text reads so.
    const std::string place = "\n  \"certificates\": []";
    std::size_t at = text.find(place);
    if (at != std::string::npos) {
        std::string certificates;
        JsonWriter w(certificates, 1);
        w.begin_array();
        for (const auto& entry : run.certificates) write_certificate(w, entry);
        w.end_array();
        text.replace(at + place.size() - 2, 2, certificates);
    }
    return text + "\n";
}

void write_json_report(const RunRecord& run) { write_document(json_report(run)); }

void write_smallest_json_report(const RunRecord& run, Reason reason) {
    // Made in place, with nothing allocated: the store's outcome as the
    // record has it, and nothing else the run noted.
    static char document[1400];
    char open[200] = "\"ok\", \"problem\": null";
    if (!run.store_opened) {
        const char* name = code_name(run.store_error);
        std::snprintf(open, sizeof open,
                      "{\"code\": %d, \"hex\": \"0x%08lX\", \"name\": %s%s%s}, \"problem\": {\"reason\": "
                      "\"store_not_opened\", \"words\": \"the store could not be opened\"}",
                      static_cast<int>(static_cast<std::int32_t>(run.store_error)),
                      static_cast<unsigned long>(run.store_error), name != nullptr ? "\"" : "",
                      name != nullptr ? name : "null", name != nullptr ? "\"" : "");
    }
    int length =
        std::snprintf(document, sizeof document,
                      "{\n  \"format\": %d,\n  \"program\": {\"name\": \"signprobe\", \"version\": \"%s\"},\n"
                      "  \"store\": {\"open\": %s, \"modules\": [], \"tokens\": [], \"left_out\": [], \"empty\": %s, "
                      "\"close\": null},\n  \"certificates\": [],\n  \"tests\": [],\n"
                      "  \"verdict\": {\"all_signed\": false, \"reason\": \"%s\", \"words\": \"not finished: %s\"},\n"
                      "  \"complete\": false,\n  \"status\": 1\n}\n",
                      FORMAT, SIGNPROBE_VERSION, open, run.store_opened ? "false" : "null", reason_name(reason),
                      reason == Reason::out_of_memory ? "out of memory" : "the run ended");
    if (length > 0) std::fwrite(document, 1, static_cast<std::size_t>(length), stdout);
    std::fflush(stdout);
}
