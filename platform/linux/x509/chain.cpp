#include "platform/linux/x509/chain.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <ctime>
#include <new>
#include <vector>

#include "platform/linux/x509/issuer_index.h"
#include "platform/linux/x509/name.h"
#include "platform/linux/x509/owners.h"
#include "platform/linux/x509/revocation.h"
#include "platform/linux/x509/trust_store.h"

namespace platform {
namespace {

using Chain = CertificateFacts::Chain;

// What the verifier found wrong, in the order it found it.
struct Problem {
    int error = X509_V_OK;
    int depth = -1;
    X509* certificate = nullptr;  // the verifier's, while the context lives
};

// Every problem is noted and the verifier told to go on, so that all of
// them are known: the certificate's own dates are a finding of their own,
// and a chain that fails no other check is still judged.
int note_problem(int ok, X509_STORE_CTX* context) noexcept {
    if (ok == 1) return 1;
    auto* problems = static_cast<std::vector<Problem>*>(X509_STORE_CTX_get_app_data(context));
    Problem p{X509_STORE_CTX_get_error(context), X509_STORE_CTX_get_error_depth(context),
              X509_STORE_CTX_get_current_cert(context)};
    bool seen = std::any_of(problems->begin(), problems->end(),
                            [&](const Problem& q) { return q.error == p.error && q.depth == p.depth; });
    // Called from OpenSSL's C: nothing may be thrown through it. A read
    // ahead's thread out of memory stops the verifier and gives up.
    try {
        if (!seen) problems->push_back(p);
    } catch (const std::bad_alloc&) {
        problems->clear();
        return 0;
    }
    return 1;
}

bool time_error(int error) { return error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID; }

Chain status_of(int error) {
    switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return Chain::expired;
    case X509_V_ERR_CERT_NOT_YET_VALID: return Chain::not_yet_valid;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_INVALID_PURPOSE: return Chain::invalid_ca;
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED: return Chain::path_length;
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX: return Chain::name_constraints;
    case X509_V_ERR_NO_EXPLICIT_POLICY:
    case X509_V_ERR_INVALID_POLICY_EXTENSION: return Chain::policy;
    case X509_V_ERR_CERT_REVOKED: return Chain::revoked;
    default: return Chain::untrusted;
    }
}

bool seconds_of(const ASN1_TIME* time, std::int64_t& seconds) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return false;
    seconds = static_cast<std::int64_t>(timegm(&tm));
    return true;
}

// The store's certificates that may lie on a path up from x: those named
// as its issuer, then as theirs, and so on. All of them are the verifier's
// to choose from, whatever their order on the tokens; which path it takes
// and why one fails is its answer.
std::vector<X509*> candidates_for(IssuerIndex& index, X509* x) {
    std::vector<X509*> found;
    std::vector<const X509_NAME*> names{X509_get_issuer_name(x)};
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (X509* candidate : index.named(names[i])) {
            if (X509_cmp(candidate, x) == 0 || std::find(found.begin(), found.end(), candidate) != found.end()) {
                continue;
            }
            found.push_back(candidate);
            const X509_NAME* issuer = X509_get_issuer_name(candidate);
            bool known = std::any_of(names.begin(), names.end(),
                                     [&](const X509_NAME* name) { return X509_NAME_cmp(name, issuer) == 0; });
            if (!known) names.push_back(issuer);
        }
    }
    return found;
}

// The certificate's own dates are its validity's finding, not the chain's:
// a chain is judged on the rest, a CA's dates included.
void judge(const std::vector<Problem>& problems, CertificateFacts& facts) {
    const Problem* first = nullptr;        // of the checks other than dates
    const Problem* first_dates = nullptr;  // of a CA's dates
    for (const Problem& p : problems) {
        if (!time_error(p.error)) {
            if (first == nullptr) first = &p;
            continue;
        }
        if (p.depth <= 0) continue;
        if (first_dates == nullptr) first_dates = &p;
        CertificateFacts::OutOfDate out;
        out.name = display_name(p.certificate);
        out.depth = p.depth;
        out.expired = p.error == X509_V_ERR_CERT_HAS_EXPIRED;
        if (p.certificate != nullptr) {
            seconds_of(X509_get0_notBefore(p.certificate), out.not_before);
            seconds_of(X509_get0_notAfter(p.certificate), out.not_after);
        }
        facts.chain_out_of_date.push_back(out);
    }
    const Problem* decisive = first != nullptr ? first : first_dates;
    if (decisive == nullptr) {
        facts.chain = Chain::trusted;
        return;
    }
    facts.chain = status_of(decisive->error);
    facts.chain_problem = X509_verify_cert_error_string(decisive->error);
    // A check of the whole path (its policies) names no certificate.
    if (decisive->certificate != nullptr) {
        facts.chain_problem_depth = decisive->depth;
        facts.chain_problem_at = display_name(decisive->certificate);
    }
}

// A revoked certificate of a chain that passes every other check makes
// its status.
void revoked_or_not(CertificateFacts& facts) {
    if (facts.revocation.status != CertificateFacts::Revocation::revoked) return;
    if (facts.chain != Chain::trusted) return;
    facts.chain = Chain::revoked;
    facts.chain_problem = X509_verify_cert_error_string(X509_V_ERR_CERT_REVOKED);
    facts.chain_problem_depth = facts.revocation.depth;
    facts.chain_problem_at = facts.revocation.certificate;
}

// Whether the verifier's first finding is that it found no issuer for the
// certificate itself: then nothing it went on to check can count (judge()
// takes the first finding), and nothing before it used the certificate's key.
bool no_issuer_found(const std::vector<Problem>& problems) {
    if (problems.empty() || problems.front().depth != 0) return false;
    int error = problems.front().error;
    return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
}

}  // namespace

bool read_chain(X509* x, CertificateFacts& facts, IssuerIndex& index, bool key_decoded) {
    X509_STORE* store = trust_store();
    X509StoreCtxOwner context(X509_STORE_CTX_new());
    X509StackOwner untrusted(sk_X509_new_null());
    if (store == nullptr || !context || !untrusted) return key_decoded;
    for (X509* candidate : candidates_for(index, x)) {
        if (sk_X509_push(untrusted.get(), candidate) <= 0) return key_decoded;
    }
    std::vector<Problem> problems;
    if (X509_STORE_CTX_init(context.get(), store, x, untrusted.get()) != 1) {
        ERR_clear_error();
        return key_decoded;
    }
    X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_POLICY_CHECK);
    X509_STORE_CTX_set_app_data(context.get(), &problems);
    X509_STORE_CTX_set_verify_cb(context.get(), note_problem);
    if (X509_verify_cert(context.get()) != 1 && problems.empty()) {
        int error = X509_STORE_CTX_get_error(context.get());
        if (error == X509_V_OK || !key_decoded) {
            // The verifier could not run at all: nothing is known of the
            // chain, or it is to be asked again with the key.
            ERR_clear_error();
            return key_decoded;
        }
        problems.push_back(
            {error, X509_STORE_CTX_get_error_depth(context.get()), X509_STORE_CTX_get_current_cert(context.get())});
    }
    if (!key_decoded && !no_issuer_found(problems)) {
        ERR_clear_error();
        return false;
    }
    judge(problems, facts);
    // Revocation where a path reaches an anchor: the issuers it names are
    // the ones whose CRLs and responders count.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
    int length = chain != nullptr ? sk_X509_num(chain) : 0;
    if (length > 1 && X509_STORE_CTX_get_num_untrusted(context.get()) < length) {
        read_revocation(store, chain, facts);
        revoked_or_not(facts);
    } else {
        facts.revocation.reason = "no chain to a trust anchor";
    }
    ERR_clear_error();
    return true;
}

}  // namespace platform
