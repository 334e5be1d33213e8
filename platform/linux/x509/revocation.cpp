#include "platform/linux/x509/revocation.h"

#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/pkcs11/progress.h"
#include "platform/linux/x509/name.h"
#include "platform/linux/x509/owners.h"
#include "platform/shared/settings.h"

namespace platform {
namespace {

using Revocation = CertificateFacts::Revocation;
using Clock = std::chrono::steady_clock;

// A URL's time limit, and all URLs' of the run: a default run stays quick
// where a responder is down.
constexpr int URL_SECONDS = 4;
constexpr int RUN_SECONDS = 12;
constexpr std::size_t MAX_CRL_BYTES = 16u << 20;
constexpr std::size_t MAX_OCSP_BYTES = 1u << 20;

using OcspRequestOwner = std::unique_ptr<OCSP_REQUEST, Freer<OCSP_REQUEST_free>>;
using OcspResponseOwner = std::unique_ptr<OCSP_RESPONSE, Freer<OCSP_RESPONSE_free>>;
using OcspBasicOwner = std::unique_ptr<OCSP_BASICRESP, Freer<OCSP_BASICRESP_free>>;
using OcspCertIdOwner = std::unique_ptr<OCSP_CERTID, Freer<OCSP_CERTID_free>>;
using BioOwner = std::unique_ptr<BIO, Freer<BIO_free_all>>;
using CrlOwner = std::unique_ptr<X509_CRL, Freer<X509_CRL_free>>;
inline void free_crl_stack(STACK_OF(X509_CRL) * stack) { sk_X509_CRL_pop_free(stack, X509_CRL_free); }
using CrlStackOwner = std::unique_ptr<STACK_OF(X509_CRL), Freer<free_crl_stack>>;
inline void free_text(char* text) { OPENSSL_free(text); }
using TextOwner = std::unique_ptr<char, Freer<free_text>>;
inline void free_strings(STACK_OF(OPENSSL_STRING) * stack) { X509_email_free(stack); }
using StringsOwner = std::unique_ptr<STACK_OF(OPENSSL_STRING), Freer<free_strings>>;

// What answered for one certificate, or why nothing did.
struct Answer {
    Revocation status = Revocation::unknown;
    std::string method, source, reason;
    bool time_known = false;
    std::int64_t time = 0;
};

bool seconds_of(const ASN1_TIME* time, std::int64_t& seconds) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return false;
    seconds = static_cast<std::int64_t>(timegm(&tm));
    return true;
}

// The seconds the run's fetches have left, at most a URL's.
int seconds_left() {
    static const Clock::time_point end = Clock::now() + std::chrono::seconds(RUN_SECONDS);
    auto left = std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now()).count();
    if (left <= 0) return 0;
    return left < URL_SECONDS ? static_cast<int>(left) : URL_SECONDS;
}

// OpenSSL's last error, in its words.
std::string openssl_reason(const char* otherwise) {
    unsigned long error = ERR_peek_last_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : otherwise;
}

const char* crl_reason_words(int reason) {
    switch (reason) {
    case CRL_REASON_UNSPECIFIED: return "unspecified";
    case CRL_REASON_KEY_COMPROMISE: return "key compromise";
    case CRL_REASON_CA_COMPROMISE: return "CA compromise";
    case CRL_REASON_AFFILIATION_CHANGED: return "affiliation changed";
    case CRL_REASON_SUPERSEDED: return "superseded";
    case CRL_REASON_CESSATION_OF_OPERATION: return "cessation of operation";
    case CRL_REASON_CERTIFICATE_HOLD: return "certificate hold";
    case CRL_REASON_REMOVE_FROM_CRL: return "remove from CRL";
    case CRL_REASON_PRIVILEGE_WITHDRAWN: return "privilege withdrawn";
    case CRL_REASON_AA_COMPROMISE: return "AA compromise";
    default: return "no reason given";
    }
}

bool crl_problem(int error) {
    switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
    case X509_V_ERR_CERT_REVOKED: return true;
    default: return false;
    }
}

// OpenSSL's CRL check at each depth of a chain: revoked, the first CRL
// problem, or none (X509_V_OK).
struct CrlResult {
    bool revoked = false;
    int problem = X509_V_OK;
};

int note_crl(int ok, X509_STORE_CTX* context) {
    if (ok == 1) return 1;
    int error = X509_STORE_CTX_get_error(context);
    int depth = X509_STORE_CTX_get_error_depth(context);
    auto* results = static_cast<std::vector<CrlResult>*>(X509_STORE_CTX_get_app_data(context));
    if (crl_problem(error) && depth >= 0 && static_cast<std::size_t>(depth) < results->size()) {
        CrlResult& r = (*results)[static_cast<std::size_t>(depth)];
        if (error == X509_V_ERR_CERT_REVOKED) {
            r.revoked = true;
        } else if (r.problem == X509_V_OK) {
            r.problem = error;
        }
    }
    // The chain's other checks were judged already.
    return 1;
}

// The chain checked again with CRLs: the trust store's (its folder's
// hashed CRL files) and `extra`.
std::vector<CrlResult> crl_check(X509_STORE* store, STACK_OF(X509) * chain, STACK_OF(X509_CRL) * extra) {
    std::vector<CrlResult> results(static_cast<std::size_t>(sk_X509_num(chain)));
    X509StoreCtxOwner context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store, sk_X509_value(chain, 0), chain) != 1) {
        for (auto& r : results) r.problem = X509_V_ERR_UNSPECIFIED;
        return results;
    }
    X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL |
                                                X509_V_FLAG_EXTENDED_CRL_SUPPORT | X509_V_FLAG_USE_DELTAS);
    if (extra != nullptr) X509_STORE_CTX_set0_crls(context.get(), extra);
    X509_STORE_CTX_set_app_data(context.get(), &results);
    X509_STORE_CTX_set_verify_cb(context.get(), note_crl);
    X509_verify_cert(context.get());
    ERR_clear_error();
    return results;
}

// The entry of `x` in one of these CRLs, with its CRL.
const X509_REVOKED* revoked_entry(STACK_OF(X509_CRL) * crls, X509* x, X509_CRL** in) {
    for (int i = 0; i < sk_X509_CRL_num(crls); ++i) {
        X509_REVOKED* entry = nullptr;
        X509_CRL* crl = sk_X509_CRL_value(crls, i);
        if (X509_CRL_get0_by_cert(crl, &entry, x) == 1 && entry != nullptr) {
            *in = crl;
            return entry;
        }
    }
    return nullptr;
}

void revoked_by(const X509_REVOKED* entry, Answer& answer) {
    answer.status = Revocation::revoked;
    answer.time_known = seconds_of(X509_REVOKED_get0_revocationDate(entry), answer.time);
    int critical = 0;
    auto* code = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, &critical, nullptr));
    answer.reason = crl_reason_words(code != nullptr ? static_cast<int>(ASN1_ENUMERATED_get(code)) : -1);
    ASN1_ENUMERATED_free(code);
}

// The trust folder, where OpenSSL looks for CRLs by their issuer's name.
std::string trust_folder() { return settings::openssl_trust_folder().value_or(X509_get_default_cert_dir()); }

// The trust folder's CRL files of an issuer (<hash>.r<n>), read.
CrlStackOwner folder_crls(X509* issuer, std::string& first_file) {
    CrlStackOwner crls(sk_X509_CRL_new_null());
    std::string folder = trust_folder();
    if (!crls || folder.empty() || folder.find(':') != std::string::npos) return crls;
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08lx",
                  X509_NAME_hash_ex(X509_get_subject_name(issuer), nullptr, nullptr, nullptr));
    for (int n = 0;; ++n) {
        std::string file = folder + "/" + hash + ".r" + std::to_string(n);
        std::FILE* in = std::fopen(file.c_str(), "r");
        if (in == nullptr) break;
        X509_CRL* crl = PEM_read_X509_CRL(in, nullptr, nullptr, nullptr);
        std::fclose(in);
        if (crl == nullptr) {
            ERR_clear_error();
            continue;
        }
        if (first_file.empty()) first_file = file;
        if (sk_X509_CRL_push(crls.get(), crl) <= 0) X509_CRL_free(crl);
    }
    return crls;
}

std::string crl_problem_words(int problem) {
    if (problem == X509_V_ERR_UNABLE_TO_GET_CRL) return "no CRL";
    return std::string("its CRL: ") + X509_verify_cert_error_string(problem);
}

// The answer of OpenSSL's CRL check at one depth, with the CRLs it used.
bool judge_crl(const CrlResult& result, X509* x, STACK_OF(X509_CRL) * crls, Answer& answer) {
    if (result.revoked) {
        X509_CRL* crl = nullptr;
        const X509_REVOKED* entry = revoked_entry(crls, x, &crl);
        if (entry != nullptr) {
            revoked_by(entry, answer);
        } else {
            answer.status = Revocation::revoked;
            answer.reason = "no reason given";
        }
        return true;
    }
    if (result.problem != X509_V_OK) return false;
    answer.status = Revocation::good;
    // When the newest CRL was made.
    for (int i = 0; i < sk_X509_CRL_num(crls); ++i) {
        std::int64_t made = 0;
        if (seconds_of(X509_CRL_get0_lastUpdate(sk_X509_CRL_value(crls, i)), made) &&
            (!answer.time_known || made > answer.time)) {
            answer.time = made;
            answer.time_known = true;
        }
    }
    return true;
}

// The OCSP responder's answer for x, or why there is none; false when it
// gave none.
bool ask_ocsp(const std::string& url, X509* x, X509* issuer, X509_STORE* store, STACK_OF(X509) * chain, Answer& answer,
              std::string& why) {
    int ssl = 0;
    char *host = nullptr, *port = nullptr, *path = nullptr;
    if (OCSP_parse_url(url.c_str(), &host, &port, &path, &ssl) != 1) {
        ERR_clear_error();
        why = "not a URL OpenSSL reads";
        return false;
    }
    TextOwner h(host), po(port), pa(path);
    if (ssl != 0) {
        why = "https is not asked";
        return false;
    }
    int timeout = seconds_left();
    if (timeout == 0) {
        why = "not asked: the run's " + std::to_string(RUN_SECONDS) + " seconds for revocation were spent";
        return false;
    }
    OcspCertIdOwner id(OCSP_cert_to_id(nullptr, x, issuer));
    OcspRequestOwner request(OCSP_REQUEST_new());
    OCSP_CERTID* asked = id ? OCSP_CERTID_dup(id.get()) : nullptr;
    if (!id || !request || asked == nullptr || OCSP_request_add0_id(request.get(), asked) == nullptr ||
        OCSP_request_add1_nonce(request.get(), nullptr, -1) != 1) {
        OCSP_CERTID_free(asked);
        why = openssl_reason("the request could not be made");
        return false;
    }
    BioOwner body(ASN1_item_i2d_mem_bio(ASN1_ITEM_rptr(OCSP_REQUEST), reinterpret_cast<ASN1_VALUE*>(request.get())));
    BioOwner reply;
    {
        ModuleWait wait("the OCSP responder " + url, "its answer");
        reply.reset(OSSL_HTTP_transfer(nullptr, h.get(), po.get(), pa.get(), 0, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, 0, nullptr, "application/ocsp-request", body.get(),
                                       "application/ocsp-response", 1, MAX_OCSP_BYTES, timeout, 0));
    }
    if (!reply) {
        why = openssl_reason("no answer") + " (within " + std::to_string(timeout) + " s)";
        return false;
    }
    OcspResponseOwner response(d2i_OCSP_RESPONSE_bio(reply.get(), nullptr));
    if (!response) {
        why = "its answer is no OCSP response";
        ERR_clear_error();
        return false;
    }
    int status = OCSP_response_status(response.get());
    if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        why = std::string("it answered ") + OCSP_response_status_str(status);
        return false;
    }
    OcspBasicOwner basic(OCSP_response_get1_basic(response.get()));
    if (!basic) {
        why = "its answer holds no basic response";
        ERR_clear_error();
        return false;
    }
    if (OCSP_check_nonce(request.get(), basic.get()) == 0) {
        why = "its answer's nonce is not the request's";
        return false;
    }
    if (OCSP_basic_verify(basic.get(), chain, store, 0) <= 0) {
        why = "its answer's signature does not verify (" + openssl_reason("not signed by the issuer or its responder") +
              ")";
        return false;
    }
    int state = 0, reason = 0;
    ASN1_GENERALIZEDTIME *revoked_at = nullptr, *this_update = nullptr, *next_update = nullptr;
    if (OCSP_resp_find_status(basic.get(), id.get(), &state, &reason, &revoked_at, &this_update, &next_update) != 1) {
        why = "its answer holds nothing on the certificate";
        return false;
    }
    if (OCSP_check_validity(this_update, next_update, 300, -1) != 1) {
        ERR_clear_error();
        why = "its answer is out of date";
        return false;
    }
    if (state == V_OCSP_CERTSTATUS_UNKNOWN) {
        why = "it does not know the certificate";
        return false;
    }
    answer.method = "ocsp";
    answer.source = url;
    if (state == V_OCSP_CERTSTATUS_REVOKED) {
        answer.status = Revocation::revoked;
        answer.time_known = seconds_of(revoked_at, answer.time);
        answer.reason = crl_reason_words(reason);
    } else {
        answer.status = Revocation::good;
        answer.time_known = seconds_of(this_update, answer.time);
    }
    return true;
}

CrlOwner fetch_crl(const std::string& url, std::string& why) {
    if (url.compare(0, 7, "http://") != 0) {
        why = "only http is fetched";
        return nullptr;
    }
    int timeout = seconds_left();
    if (timeout == 0) {
        why = "not fetched: the run's " + std::to_string(RUN_SECONDS) + " seconds for revocation were spent";
        return nullptr;
    }
    BioOwner body;
    {
        ModuleWait wait("the CRL " + url, "its download");
        body.reset(OSSL_HTTP_get(url.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                 1, MAX_CRL_BYTES, timeout));
    }
    if (!body) {
        why = openssl_reason("no answer") + " (within " + std::to_string(timeout) + " s)";
        return nullptr;
    }
    CrlOwner crl(d2i_X509_CRL_bio(body.get(), nullptr));
    if (!crl) {
        ERR_clear_error();
        why = "its answer is no DER CRL";
    }
    return crl;
}

// The http URLs of x's CRL distribution points.
std::vector<std::string> crl_urls(X509* x) {
    std::vector<std::string> urls;
    auto* points = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(x, NID_crl_distribution_points, nullptr, nullptr));
    for (int i = 0; points != nullptr && i < sk_DIST_POINT_num(points); ++i) {
        DIST_POINT* point = sk_DIST_POINT_value(points, i);
        if (point->distpoint == nullptr || point->distpoint->type != 0) continue;
        GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
            GENERAL_NAME* name = sk_GENERAL_NAME_value(names, k);
            if (name->type != GEN_URI) continue;
            const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
            urls.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                              static_cast<std::size_t>(ASN1_STRING_length(uri)));
        }
    }
    CRL_DIST_POINTS_free(points);
    ERR_clear_error();
    return urls;
}

std::vector<std::string> ocsp_urls(X509* x) {
    std::vector<std::string> urls;
    StringsOwner found(X509_get1_ocsp(x));
    for (int i = 0; found && i < sk_OPENSSL_STRING_num(found.get()); ++i)
        urls.emplace_back(sk_OPENSSL_STRING_value(found.get(), i));
    return urls;
}

// Online, for a certificate the trust folder has no answer for: its OCSP
// responders, then its CRL distribution points. Nothing is fetched for a
// certificate that names none.
void ask_online(X509_STORE* store, STACK_OF(X509) * chain, int depth, Answer& answer, std::string& tried) {
    X509* x = sk_X509_value(chain, depth);
    X509* issuer = sk_X509_value(chain, depth + 1);
    auto note = [&](const std::string& what) { tried += (tried.empty() ? "" : "; ") + what; };
    std::vector<std::string> ocsp = ocsp_urls(x), crls = crl_urls(x);
    if (ocsp.empty() && crls.empty()) {
        note("it names no OCSP responder or CRL distribution point");
        return;
    }
    for (const std::string& url : ocsp) {
        std::string why;
        if (ask_ocsp(url, x, issuer, store, chain, answer, why)) return;
        note("OCSP " + url + ": " + why);
    }
    for (const std::string& url : crls) {
        std::string why;
        CrlOwner crl = fetch_crl(url, why);
        if (!crl) {
            note("CRL " + url + ": " + why);
            continue;
        }
        CrlStackOwner fetched(sk_X509_CRL_new_null());
        X509_CRL* held = crl.get();
        if (!fetched || sk_X509_CRL_push(fetched.get(), held) <= 0) continue;
        crl.release();
        std::vector<CrlResult> results = crl_check(store, chain, fetched.get());
        const CrlResult& r = results[static_cast<std::size_t>(depth)];
        if (judge_crl(r, x, fetched.get(), answer)) {
            answer.method = "crl";
            answer.source = url;
            return;
        }
        note("CRL " + url + ": " + X509_verify_cert_error_string(r.problem));
    }
}

// Answers already given in this run, by the certificate and its issuer:
// the CAs of many certificates are asked once.
std::map<std::string, Answer>& answers() {
    static std::map<std::string, Answer> known;
    return known;
}

std::string pair_key(X509* x, X509* issuer) {
    unsigned char digest[2 * EVP_MAX_MD_SIZE];
    unsigned int a = 0, b = 0;
    if (X509_digest(x, EVP_sha256(), digest, &a) != 1 || X509_digest(issuer, EVP_sha256(), digest + a, &b) != 1) {
        ERR_clear_error();
        return {};
    }
    return std::string(reinterpret_cast<char*>(digest), a + b);
}

Answer answer_for(X509_STORE* store, STACK_OF(X509) * chain, int depth, const std::vector<CrlResult>& local,
                  settings::Revocation how) {
    X509* x = sk_X509_value(chain, depth);
    X509* issuer = sk_X509_value(chain, depth + 1);
    std::string key = pair_key(x, issuer);
    if (!key.empty()) {
        auto known = answers().find(key);
        if (known != answers().end()) return known->second;
    }
    Answer answer;
    std::string file;
    CrlStackOwner crls = folder_crls(issuer, file);
    const CrlResult& r = local[static_cast<std::size_t>(depth)];
    std::string tried;
    if (judge_crl(r, x, crls.get(), answer)) {
        answer.method = "crl";
        answer.source = file.empty() ? trust_folder() : file;
    } else {
        tried = "trust folder " + trust_folder() + ": " + crl_problem_words(r.problem) +
                (file.empty() ? "" : " (" + file + ")");
        if (how == settings::Revocation::online) {
            ask_online(store, chain, depth, answer, tried);
        } else {
            tried += "; nothing asked online (SIGNPROBE_REVOCATION=local)";
        }
        if (answer.status == Revocation::unknown) answer.reason = tried;
    }
    if (!key.empty()) answers()[key] = answer;
    return answer;
}

}  // namespace

void read_revocation(X509_STORE* store, STACK_OF(X509) * chain, CertificateFacts& facts) {
    CertificateFacts::RevocationFacts& out = facts.revocation;
    settings::Revocation how = settings::revocation();
    if (how == settings::Revocation::off) {
        out.reason = "SIGNPROBE_REVOCATION=off";
        return;
    }
    int count = sk_X509_num(chain);
    if (count < 2) return;
    std::vector<CrlResult> local = crl_check(store, chain, nullptr);
    // Revoked before unknown before good: the first certificate, from the
    // tested one up, of the worst answer.
    int decisive = -1;
    Answer chosen;
    auto rank = [](Revocation r) { return r == Revocation::revoked ? 2 : r == Revocation::unknown ? 1 : 0; };
    for (int depth = 0; depth + 1 < count; ++depth) {
        Answer answer = answer_for(store, chain, depth, local, how);
        if (decisive < 0 || rank(answer.status) > rank(chosen.status)) {
            decisive = depth;
            chosen = answer;
        }
    }
    out.status = chosen.status;
    out.depth = decisive;
    out.certificate = display_name(sk_X509_value(chain, decisive));
    out.method = chosen.method;
    out.source = chosen.source;
    out.time_known = chosen.time_known;
    out.time = chosen.time;
    out.reason = chosen.reason;
}

}  // namespace platform
