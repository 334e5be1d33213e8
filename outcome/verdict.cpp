#include "outcome/verdict.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "outcome/code_names.h"
#include "platform/shared/error_output.h"
#include "platform/shared/text/printable.h"
#include "platform/shared/text/unicode.h"

namespace {

void write_line(const std::string& text) { error_output::message(text); }
void write_note(const std::string& text) { error_output::message_note(text); }

// The text is passed through printable before the quotes go on, because names come from
// certificates and tokens, not from this program.
std::string quoted(const std::u16string& wide) {
    std::u16string safe = text::printable(wide);
    std::string out;
#ifdef _WIN32
    // The units are copied one for one into wchar_t, which is 16 bits wide on Windows, so
    // surrogate pairs stay as they are.
    std::wstring units(safe.begin(), safe.end());
    text::append_utf16_as_utf8(out, units.c_str(), nullptr);
#else
    text::append_utf16_as_utf8(out, safe.c_str(), nullptr);
#endif
    return "\"" + out + "\"";
}

std::string quoted(const std::string& utf8) { return "\"" + text::printable_utf8(utf8) + "\""; }

// "2026-03-01", in UTC.
std::string date(std::int64_t seconds) {
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm* tm = std::gmtime(&time);
    // A time gmtime cannot convert is shown as its raw count of seconds, so the sentence still
    // carries a value.
    if (tm == nullptr) return std::to_string(seconds);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", tm);
    return text;
}

// A last-error constant as the DWORD the record holds (Windows declares
// some as HRESULTs).
constexpr DWORD code(long long constant) { return static_cast<DWORD>(constant); }

// A code by its name and as the report prints it ("NTE_FAIL, error
// -2146893792"); one without a name by its number and in hex.
std::string code_text(DWORD code) {
    std::string number = "error " + std::to_string(static_cast<int>(code));
    if (const char* name = code_name(code)) return std::string(name) + ", " + number;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    return number + ", " + hex;
}

// A failed step's code, with the token's answer behind it where there is one.
std::string step_code_text(const StepOutcome& step) {
    std::string text = code_text(step.error);
    if (!step.facts.pkcs11_result.empty()) text += "; the token answered " + step.facts.pkcs11_result;
    return text;
}

// What is found of the certificate itself: a line of its own, the words
// the verdict names it by, and its reason.
struct Finding {
    std::string line;
    std::string words;
    Reason reason;
};

// "2027-01-03 01:50:00 UTC"
std::string moment(std::int64_t seconds) {
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm* tm = std::gmtime(&time);
    if (tm == nullptr) return std::to_string(seconds);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", tm);
    return text;
}

// The chain's revocation as it was answered: revoked, unknown (never shown
// as good), or not revoked, a line that finds nothing wrong.
void revocation_findings(const CertificateFacts& facts, const std::string& name, std::vector<Finding>& findings) {
    using Revocation = CertificateFacts::Revocation;
    const CertificateFacts::RevocationFacts& r = facts.revocation;
    if (r.status == Revocation::not_checked) return;
    bool itself = r.depth <= 0;
    std::string who = itself ? name : "the CA certificate " + quoted(r.certificate) + " of the chain of " + name;
    std::string source = text::printable_utf8(r.source);
    // The system's chain engine (Windows) names no source.
    std::string answer = source.empty()       ? std::string("the system's revocation check")
                         : r.method == "ocsp" ? "OCSP answer from " + source
                                              : "CRL " + source;
    std::string reason = text::printable_utf8(r.reason);
    switch (r.status) {
    case Revocation::revoked:
        findings.push_back({who + " is revoked: revoked" + (r.time_known ? " on " + date(r.time) : "") + " (" +
                                (reason.empty() ? "" : reason + "; ") + answer + ")",
                            itself ? "the certificate is revoked" : "a CA certificate of its chain is revoked",
                            Reason::revoked});
        break;
    case Revocation::unknown:
        findings.push_back(
            {who + ": revocation unknown: no CRL or OCSP answer (" + reason + ")",
             itself ? "its revocation is unknown" : "the revocation of a CA certificate of its chain is unknown",
             Reason::revocation_unknown});
        break;
    case Revocation::good:
        findings.push_back({name + " is not revoked (" + answer + (r.time_known ? " at " + moment(r.time) : "") + ")",
                            "", Reason::not_revoked});
        break;
    case Revocation::not_checked: break;
    }
}

// The chain's first failed check, named with the certificate of the chain
// it fails at, and every CA certificate of the chain out of its dates.
void chain_findings(const CertificateFacts& facts, const std::string& name, std::vector<Finding>& findings) {
    using Chain = CertificateFacts::Chain;
    std::string problem = text::printable_utf8(facts.chain_problem);
    std::string why = problem.empty() ? "" : " (" + problem + ")";
    // The certificate of the chain it fails at, where that is not the certificate itself.
    std::string at = facts.chain_problem_depth > 0 && !facts.chain_problem_at.empty() ? quoted(facts.chain_problem_at)
                                                                                      : "";
    switch (facts.chain) {
    case Chain::untrusted:
        if (!at.empty()) why = " (" + problem + ", at " + at + ")";
        findings.push_back({name + " does not chain to a trust anchor of this machine" + why,
                            "the certificate does not chain to a trust anchor of this machine", Reason::untrusted});
        break;
    case Chain::invalid_ca:
        findings.push_back({name + " does not chain to a trust anchor of this machine: " +
                                (at.empty() ? "an issuer of its chain" : at + " of its chain") +
                                " is no CA that may issue certificates" + why,
                            "an issuer of the certificate's chain is not a CA", Reason::invalid_ca});
        break;
    case Chain::path_length:
        findings.push_back(
            {name + "'s chain is longer than " + (at.empty() ? "a CA" : at) + "'s path length constraint allows" + why,
             "the certificate's chain breaks a path length constraint", Reason::path_length});
        break;
    case Chain::name_constraints:
        findings.push_back({name + " breaks the name constraints of " + (at.empty() ? "its chain" : at) + why,
                            "the certificate breaks a name constraint of its chain", Reason::name_constraints});
        break;
    case Chain::policy:
        findings.push_back({name + " fails the certificate policies of its chain" + why,
                            "the certificate fails its chain's certificate policies", Reason::policy});
        break;
    default: break;
    }
    for (const CertificateFacts::OutOfDate& out : facts.chain_out_of_date) {
        std::string ca = "the CA certificate " + quoted(out.name) + " of the chain of " + name;
        std::string dates = " (valid from " + date(out.not_before) + " to " + date(out.not_after) + ")";
        if (out.expired) {
            findings.push_back({ca + " expired on " + date(out.not_after) + dates,
                                "a CA certificate of its chain expired on " + date(out.not_after), Reason::ca_expired});
        } else {
            findings.push_back({ca + " is not valid before " + date(out.not_before) + dates,
                                "a CA certificate of its chain is not valid before " + date(out.not_before),
                                Reason::ca_not_yet_valid});
        }
    }
    revocation_findings(facts, name, findings);
}

std::vector<Finding> health_findings(const CertificateEntry& entry) {
    std::vector<Finding> findings;
    if (!entry.facts_known) return findings;
    const CertificateFacts& facts = entry.facts();
    std::string name = "the certificate " + quoted(entry.name);
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (facts.validity_known && now > facts.not_after) {
        findings.push_back({name + " expired on " + date(facts.not_after),
                            "the certificate expired on " + date(facts.not_after), Reason::expired});
    } else if (facts.validity_known && now < facts.not_before) {
        findings.push_back({name + " is not valid before " + date(facts.not_before),
                            "the certificate is not valid before " + date(facts.not_before), Reason::not_yet_valid});
    }
    if (facts.key_usage_malformed) {
        findings.push_back({name + "'s key usage extension cannot be decoded" +
                                (facts.key_usage_critical ? ", and it is critical: the certificate is fit for no use"
                                                          : ": what its key is meant for is unknown"),
                            "the certificate's key usage cannot be read", Reason::key_usage});
    }
    if (facts.key_usage_present && !facts.digital_signature && !facts.non_repudiation) {
        findings.push_back({name + "'s key usage has neither digitalSignature nor nonRepudiation: its key is not "
                                   "meant to sign",
                            "the certificate's key usage does not allow signatures", Reason::key_usage});
    }
    chain_findings(facts, name, findings);
    return findings;
}

// Where a trust anchor goes on this machine.
#ifdef _WIN32
constexpr const char* ANCHOR_PLACE =
    "goes in the Trusted Root Certification Authorities store (certmgr.msc, or certutil -addstore Root)";
#else
constexpr const char* ANCHOR_PLACE =
    "goes in /usr/local/share/ca-certificates (as a .crt file), then run update-ca-certificates";
#endif

// What to do about a finding, or empty where there is nothing to say.
std::string finding_next(const CertificateEntry& entry, Reason reason) {
    const CertificateFacts& facts = entry.facts();
    std::string issuer = facts.self_issued      ? "whoever made it (it is self-signed)"
                         : facts.issuer.empty() ? "its issuer"
                                                : "its issuer, " + quoted(facts.issuer);
    switch (reason) {
    case Reason::expired: return "renew the certificate " + quoted(entry.name) + " with " + issuer;
    case Reason::not_yet_valid:
        return "the certificate " + quoted(entry.name) + " is valid from " + date(facts.not_before) +
               ": check this machine's clock, or ask for one valid now from " + issuer;
    case Reason::untrusted:
        if (facts.self_issued) {
            return "the certificate " + quoted(entry.name) + " is its own authority: if it is one to trust, it " +
                   ANCHOR_PLACE;
        }
        return (facts.issuer.empty() ? "the authority that issued " + quoted(entry.name)
                                     : "the authority " + quoted(facts.issuer)) +
               " is not a trust anchor of this machine: if it is one to trust, its root certificate " + ANCHOR_PLACE;
    default: return {};
    }
}

// The lines said once per chain under --all: several certificates of one
// authority share them.
bool of_chain(Reason reason) { return reason == Reason::untrusted; }

// "a, b and c"
std::string listed(const std::vector<Finding>& findings) {
    std::string out;
    for (std::size_t i = 0; i < findings.size(); ++i) {
        // The last separator is " and ", those before it ", ". With three findings, index 1 gets
        // ", " and index 2 gets " and "; a single finding gets none.
        if (i > 0) out += i + 1 == findings.size() ? " and " : ", ";
        out += findings[i].words;
    }
    return out;
}

const char* step_words(Step step) {
    switch (step) {
    case Step::acquire_key: return "opening its private key";
    case Step::present_pin: return "presenting the PIN";
    case Step::create_hash: return "creating the hash";
    case Step::hash_data: return "hashing the test message";
    case Step::sign_hash: return "signing";
    case Step::release: return "releasing the key";
    // Reached by the store's steps, which note_step keeps in the run itself and does not add to a
    // test.
    default: return "a step";
    }
}

// An exact count wins over the vaguer low-count flag. A negative count matches none of the first
// three lines, so the flag is looked at only when the number is unknown.
std::string wrong_pin(const FailureFacts& facts) {
    if (facts.pin_tries_left == 0) return "wrong PIN, and the PIN is now locked";
    if (facts.pin_tries_left == 1) return "wrong PIN, 1 try left before the PIN locks";
    if (facts.pin_tries_left > 1) return "wrong PIN, " + std::to_string(facts.pin_tries_left) + " tries left";
    if (facts.pin_count_low) return "wrong PIN, few tries left";
    return "wrong PIN";
}

// Where a PIN comes from, for a wrong one.
std::string pin_source(const std::string& token) {
    std::string whose = token.empty() ? "the PIN" : "the PIN of " + quoted(token);
    return whose + " is the one its issuer gave (or whoever set the token up)";
}

// The tries the token says are left, for a wrong PIN that did not lock it.
std::string tries_left(const FailureFacts& facts) {
    if (facts.pin_tries_left == 1) return "; the token says 1 try is left: one more wrong PIN locks it";
    if (facts.pin_tries_left > 1) {
        return "; the token says " + std::to_string(facts.pin_tries_left) + " tries are left before it locks";
    }
    if (facts.pin_count_low) return "; the token says few tries are left before it locks";
    return "; the token does not say how many tries are left";
}

std::string no_pin_words(NoPin why) {
    switch (why) {
    case NoPin::environment_empty: return "no PIN given (SIGNPROBE_PIN is empty)";
    case NoPin::prompt_empty: return "no PIN given (the answer at the prompt was empty)";
    case NoPin::no_terminal: return "no PIN given (SIGNPROBE_PIN is unset and there is no terminal to ask on)";
    case NoPin::stdin_empty: return "no PIN given (the first line of standard input is empty, or there is none)";
    case NoPin::refused_earlier:
        return "the PIN was refused at this token's earlier certificate and is not presented again";
    case NoPin::given: break;
    }
    return "no PIN given";
}

// Why the test failed at this step, in words with its reason, and what to
// do next.
Said failure_words(const CertificateTest& test, const StepOutcome& failed, const std::string& token,
                   std::vector<Said>& next) {
    const FailureFacts& facts = failed.facts;
    Said cause{Reason::step_failed, {}};
    std::string& words = cause.words;
    auto because = [&](Reason reason, std::string text) {
        cause.reason = reason;
        words = std::move(text);
    };
    bool locked = false;
    bool key_step = failed.step == Step::acquire_key || failed.step == Step::sign_hash;
    switch (failed.error) {
    case code(SCARD_W_REMOVED_CARD): because(Reason::card_removed, "the token was removed"); break;
    case code(SCARD_W_WRONG_CHV):
        locked = facts.pin_tries_left == 0;
        because(locked ? Reason::pin_locked : Reason::pin_incorrect, wrong_pin(facts));
        if (!locked) next.push_back({Reason::pin_incorrect, pin_source(token) + tries_left(facts)});
        break;
    case code(SCARD_W_CHV_BLOCKED):
        because(Reason::pin_locked, "the PIN is locked");
        locked = true;
        break;
    case code(SCARD_W_CANCELLED_BY_USER):
        because(Reason::pin_final_try_kept, "the PIN was not presented, to keep the last try before it locks");
        break;
    case code(SCARD_E_INVALID_CHV):
        because(Reason::pin_unacceptable, "the PIN was not tried: it is not a PIN the token takes");
        break;
    case code(SCARD_W_CARD_NOT_AUTHENTICATED):
        if (!test.pin_step_ran) {
            because(test.no_pin == NoPin::refused_earlier ? Reason::pin_refused_earlier : Reason::no_pin,
                    no_pin_words(test.no_pin));
            if (test.no_pin == NoPin::no_terminal) {
                next.push_back({Reason::no_pin,
                                "to present the PIN, set SIGNPROBE_PIN, run signprobe at a terminal, or pipe it "
                                "on standard input with --pin-stdin"});
            }
        } else {
            because(Reason::login_failed, "the token wants a login the PIN did not make");
        }
        break;
    case code(CRYPT_E_NO_KEY_PROPERTY):
    case code(CRYPT_E_NOT_FOUND):
    case code(NTE_BAD_KEYSET):
    case code(NTE_NO_KEY):
        if (!key_step) break;
        because(Reason::no_key, failed.step == Step::sign_hash && test.pin_step_ran
                                    ? "no private key: after the login the token shows no key with the certificate's id"
                                    : "no private key with the certificate");
        break;
    case code(CRYPT_E_ASN1_CORRUPT):
        // The platform opens no key for a certificate it cannot read.
        if (key_step) because(Reason::certificate_unreadable, "the certificate cannot be read");
        break;
    case code(NTE_BAD_SIGNATURE):
        // The platform's own line says why (another key under the id, a signature refused).
        if (key_step) because(Reason::key_mismatch, "the signature does not match the certificate");
        break;
    case code(NTE_BAD_KEY):
        if (key_step) because(Reason::key_refused, "key refused: the token does not sign with it");
        break;
    case code(NTE_BAD_ALGID):
        if (key_step) because(Reason::key_type_unsupported, "the key is of a type signprobe does not sign with");
        break;
    case code(ERROR_MORE_DATA):
        if (key_step) because(Reason::signature_too_long, "the signature would be longer than the run's 1000 bytes");
        break;
    default: break;
    }
    if (words.empty()) words = std::string(step_words(failed.step)) + " failed (" + code_text(failed.error) + ")";
    if (!facts.pkcs11_result.empty()) words += " (the token answered " + facts.pkcs11_result + ")";
    if (locked) {
        std::string whose = token.empty() ? "the PIN" : "the PIN of " + quoted(token);
        next.push_back({Reason::pin_locked, whose +
                                                " is unblocked by whoever holds its PUK or SO PIN (for a card OpenSC "
                                                "reads: pkcs11-tool --unlock-pin; for a PIV card: yubico-piv-tool -a "
                                                "unblock-pin), else at its issuer's desk"});
    }
    return cause;
}

// "a, b and c"
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
        out += parts[i];
    }
    return out;
}

// Why a store holds no certificate, where the platform saw a cause beyond
// an empty token: a card pulled while it was read, a card no driver knows,
// pcscd not running, a remote token's server gone, a SIGNPROBE_TOKEN that
// matched no token. The first of these that applies; with `next`, what to
// do about it.
Said empty_store_verdict(const StoreFacts& facts, std::vector<Said>* next = nullptr) {
    auto told = [&](Reason reason, const std::string& words, std::vector<std::string> then = {}) {
        if (next != nullptr) {
            for (auto& line : then) next->push_back({reason, std::move(line)});
        }
        return Said{reason, "nothing tested: " + words};
    };
    for (const auto& token : facts.tokens) {
        if (!token.removed) continue;
        return told(Reason::card_removed,
                    "the card of token " + quoted(token.label) +
                        " went away while the store was read: its certificates were not seen",
                    {"put the card back in its reader and run signprobe again"});
    }
    for (const auto& module : facts.modules) {
        if (module.unrecognised_cards.empty()) continue;
        std::vector<std::string> readers;
        for (const auto& reader : module.unrecognised_cards) {
            if (!reader.empty()) readers.push_back(quoted(reader));
        }
        std::string where =
            readers.empty()
                ? "the card in the reader"
                : std::string(readers.size() == 1 ? "the card in reader " : "the cards in readers ") + joined(readers);
        return told(Reason::card_not_recognised,
                    "token not recognized: PKCS#11 module " + quoted(module.file) + " does not know " + where,
                    {"check that the card is inserted the right way round and is a card this module supports "
                     "(pkcs11-tool -L lists what it sees); ask the card's issuer which module it needs"});
    }
    if (facts.pcscd_not_running) {
        return told(Reason::pcscd_not_running,
                    "pcscd is not running (nothing answers at " + quoted(facts.pcscd_socket) +
                        "), so OpenSC sees no card reader",
                    {"start pcscd (systemctl start pcscd.socket), then run signprobe again"});
    }
    for (const auto& module : facts.modules) {
        if (!module.remote_unreachable) continue;
        return told(Reason::remote_unreachable,
                    "the p11-kit server at " + module.remote_address + " is not running, so PKCS#11 module " +
                        quoted(module.name) + " reaches no token",
                    {"start the p11-kit server that exports the token at " + module.remote_address +
                     " (p11-kit server), or point the module at one that runs"});
    }
    if (!facts.token_choice.empty() && facts.tokens.empty() && !facts.unmatched_tokens.empty()) {
        std::vector<std::string> then = {"the tokens seen: " + joined(facts.unmatched_tokens)};
        if (!facts.token_choice_escaped.empty()) {
            then.push_back("a PKCS#11 URI escapes a space and other such characters: SIGNPROBE_TOKEN=" +
                           facts.token_choice_escaped);
        }
        return told(Reason::token_not_matched, "SIGNPROBE_TOKEN (" + facts.token_choice + ") matches no token",
                    std::move(then));
    }
    return {Reason::no_certificate, "nothing tested: the store holds no certificate"};
}

std::string certificate_title(const CertificateEntry& entry) {
    std::string title = quoted(entry.name);
    if (entry.facts_known && !entry.facts().token.empty()) {
        title += " on token " + quoted(entry.facts().token);
        if (!entry.facts().token_told_apart_by.empty()) title += " (" + entry.facts().token_told_apart_by + ")";
    } else if (!entry.provider.empty()) {
        title += " with provider " + quoted(entry.provider);
    }
    return title;
}

}  // namespace

TestVerdict test_verdict(const RunRecord& run, const CertificateTest& test) {
    const CertificateEntry& entry = run.certificates[test.entry];
    std::vector<Finding> lines = health_findings(entry);
    // A line without verdict words finds nothing wrong (a certificate not revoked).
    std::vector<Finding> findings;
    for (const auto& line : lines) {
        if (!line.words.empty()) findings.push_back(line);
    }
    TestVerdict verdict;

    const StepOutcome* pin_failure = nullptr;
    const StepOutcome* fatal = nullptr;
    const StepOutcome* release_failure = nullptr;
    for (const auto& step : test.steps) {
        if (step.ok) continue;
        if (step.step == Step::present_pin) {
            pin_failure = &step;
        } else if (step.step == Step::release) {
            release_failure = &step;
        } else {
            fatal = &step;
        }
    }
    std::string token = entry.facts_known ? entry.facts().token : std::string();
    std::string outcome;
    if (fatal == nullptr && test.signed_and_verified) {
        int verifies = test.signature_check;
        verdict.reason = verifies > 0    ? Reason::signed_verified
                         : verifies == 0 ? Reason::signature_invalid
                                         : Reason::signed_unchecked;
        outcome = verifies > 0    ? "signed, and the signature verifies with the certificate"
                  : verifies == 0 ? "signed, but the signature does not verify with the certificate"
                                  : "signed (the signature was not checked against the certificate)";
        if (!findings.empty()) outcome += (verifies == 0 ? "; also, " : ", but ") + listed(findings);
        if (pin_failure != nullptr) outcome += "; the PIN was refused (" + step_code_text(*pin_failure) + ")";
    } else {
        // A PIN that failed is why the signing that follows it fails, unless
        // the signing tells of something the PIN could not cause.
        const StepOutcome* cause = fatal;
        if (pin_failure != nullptr && (fatal == nullptr || fatal->error == code(SCARD_W_CARD_NOT_AUTHENTICATED) ||
                                       fatal->error == pin_failure->error)) {
            cause = pin_failure;
        }
        outcome = "not signed: ";
        if (cause != nullptr) {
            Said why = failure_words(test, *cause, token, verdict.next);
            if (why.reason == Reason::certificate_unreadable && entry.facts_known && entry.facts().unreadable) {
                why.words +=
                    " (OpenSSL: " + text::printable_utf8(entry.facts().unreadable_why) + "), so its key is not used";
            }
            verdict.reason = why.reason;
            outcome += why.words;
        } else {
            verdict.reason = Reason::unfinished;
            outcome += "the run ended before the signature";
        }
        if (!findings.empty()) outcome += "; also, " + listed(findings);
    }
    if (release_failure != nullptr) {
        outcome += "; releasing the key failed (" + step_code_text(*release_failure) + ")";
    }
    if (run.complete && !run.store_closed && run.status != 0 && fatal == nullptr && test.signed_and_verified) {
        outcome += "; the store could not be closed (" + code_text(run.store_error) + ")";
    }
    for (const auto& line : lines) {
        verdict.findings.push_back({line.reason, line.line});
        std::string next = finding_next(entry, line.reason);
        if (!next.empty()) verdict.next.push_back({line.reason, next});
    }
    if (entry.facts_known) verdict.chain = entry.facts().issuer + "\n" + entry.facts().chain_problem;
    verdict.words = certificate_title(entry) + ": " + outcome;
    return verdict;
}

namespace {

// --list: what was listed, and that nothing was signed.
Said listed(const RunRecord& run) {
    std::size_t count = run.certificates.size();
    if (count == 0)
        return {Reason::no_certificate, "nothing listed: the store holds no certificate; nothing signed (--list)"};
    std::size_t with_findings = 0;
    for (const auto& entry : run.certificates) {
        std::vector<Finding> lines = health_findings(entry);
        with_findings += std::any_of(lines.begin(), lines.end(), [](const Finding& f) { return !f.words.empty(); });
    }
    Said said{Reason::listed, std::to_string(count) + (count == 1 ? " certificate listed" : " certificates listed")};
    if (with_findings > 0) said.words += ", " + std::to_string(with_findings) + " with findings";
    said.words += "; nothing signed (--list)";
    if (run.store_close_noted && !run.store_closed) {
        said.reason = Reason::store_not_closed;
        said.words += "; the store could not be closed (" + code_text(run.store_close_error) + ")";
    }
    return said;
}

}  // namespace

Said run_verdict(const RunRecord& run) {
    if (!run.complete) return {run.unfinished_reason, "not finished: " + run.unfinished_words};
    if (!run.store_opened) {
        StoreFacts facts = platform_store_facts();
        Reason reason = facts.open_problem.words.empty() ? Reason::store_not_opened : facts.open_problem.reason;
        return {reason, "nothing tested: the store could not be opened (" + code_text(run.store_error) + ")"};
    }
    if (run.list_only) return listed(run);
    if (run.store_empty || run.tests.empty()) return empty_store_verdict(platform_store_facts());
    if (run.tests.size() == 1) {
        TestVerdict verdict = test_verdict(run, run.tests.front());
        bool unclosed = run.store_close_noted && !run.store_closed && verdict.reason != Reason::unfinished &&
                        run.tests.front().signed_and_verified;
        return {unclosed ? Reason::store_not_closed : verdict.reason, verdict.words};
    }
    std::size_t signed_count = 0;
    for (const auto& test : run.tests) signed_count += test.signed_and_verified ? 1 : 0;
    Said said{signed_count == run.tests.size() ? Reason::signed_verified
              : signed_count == 0              ? Reason::none_signed
                                               : Reason::partly_signed,
              std::to_string(signed_count) + " of " + std::to_string(run.tests.size()) + " tested certificates signed"};
    std::vector<std::string> failed;
    for (const auto& test : run.tests) {
        if (!test.signed_and_verified) failed.push_back(certificate_title(run.certificates[test.entry]));
    }
    if (!failed.empty()) {
        said.words += "; " + std::to_string(failed.size()) + " failed: ";
        for (std::size_t i = 0; i < failed.size(); ++i) {
            if (i > 0) said.words += i + 1 == failed.size() ? " and " : ", ";
            said.words += failed[i];
        }
    }
    if (signed_count == run.tests.size() && run.store_close_noted && !run.store_closed) {
        said.reason = Reason::store_not_closed;
        said.words += "; the store could not be closed (" + code_text(run.store_close_error) + ")";
    }
    return said;
}

std::vector<Said> run_next(const RunRecord& run) {
    std::vector<Said> next;
    if (run.store_opened && (run.store_empty || run.tests.empty())) empty_store_verdict(platform_store_facts(), &next);
    return next;
}

void write_verdict(const RunRecord& run) {
    if (!run.complete) {
        // The tests that came to their end (their signature, or a step
        // that ends them) have their answer; the one the run was in when
        // it ended has only the run's.
        for (const auto& test : run.tests) {
            bool ended = false;
            for (const auto& step : test.steps) {
                bool fatal = !step.ok && step.step != Step::present_pin && step.step != Step::release;
                ended = ended || step.step == Step::sign_hash || fatal;
            }
            if (&test == &run.tests.back() && !ended) break;
            TestVerdict verdict = test_verdict(run, test);
            for (const auto& line : verdict.findings) write_note(line.words);
            for (const auto& line : verdict.next) write_note(line.words);
            write_line("verdict: " + verdict.words);
        }
        write_line("verdict: " + run_verdict(run).words);
        return;
    }
    if (run.store_opened && run.list_only) {
        for (const auto& entry : run.certificates) {
            for (const auto& finding : health_findings(entry)) write_note(finding.line);
        }
    }
    if (!run.store_opened || run.store_empty || run.tests.empty()) {
        for (const auto& line : run_next(run)) write_line(line.words);
        write_line("verdict: " + run_verdict(run).words);
        return;
    }
    std::set<std::string> chains_told;
    for (const auto& test : run.tests) {
        TestVerdict verdict = test_verdict(run, test);
        // A chain's lines once: the first of its certificates says them.
        bool told = !chains_told.insert(verdict.chain).second;
        for (const auto& line : verdict.findings) {
            if (!(told && of_chain(line.reason))) write_note(line.words);
        }
        for (const auto& line : verdict.next) {
            if (!(told && of_chain(line.reason))) write_note(line.words);
        }
        write_line("verdict: " + verdict.words);
    }
    // Under --all the last line is the run's, after each certificate's own.
    if (run.tests.size() > 1) write_line("verdict: " + run_verdict(run).words);
}
