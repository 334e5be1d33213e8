#include "platform/linux/x509/health.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "platform/linux/x509/chain.h"
#include "platform/linux/x509/issuer_index.h"
#include "platform/linux/x509/key_facts.h"
#include "platform/linux/x509/name.h"
#include "platform/linux/x509/owners.h"
#include "platform/shared/text/printable.h"

namespace platform {
namespace {

bool seconds_of(const ASN1_TIME* time, std::int64_t& seconds) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return false;
    seconds = static_cast<std::int64_t>(timegm(&tm));
    return true;
}

// What the certificate says of itself, from either parse and its key.
void read_what_it_says(X509* x, const EVP_PKEY* key, CertificateFacts& facts) {
    read_key_facts(x, key, facts);
    facts.validity_known = seconds_of(X509_get0_notBefore(x), facts.not_before) &&
                           seconds_of(X509_get0_notAfter(x), facts.not_after);
    std::uint32_t flags = X509_get_extension_flags(x);
    facts.key_usage_present = (flags & EXFLAG_KUSAGE) != 0;
    if (facts.key_usage_present) {
        std::uint32_t usage = X509_get_key_usage(x);
        facts.digital_signature = (usage & KU_DIGITAL_SIGNATURE) != 0;
        facts.non_repudiation = (usage & KU_NON_REPUDIATION) != 0;
    }
    facts.issuer = text::printable_utf8(issuer_display_name(x));
    CertificateNames names;
    if (certificate_names(x, names)) {
        facts.subject_dn = std::move(names.subject);
        facts.issuer_dn = std::move(names.issuer);
        facts.serial = std::move(names.serial);
    }
    facts.self_issued = X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(x)) == 0;
}

std::string token_label(const Certificate& certificate) {
    return certificate.token != nullptr ? text::printable_utf8(certificate.token->label) : std::string();
}

}  // namespace

bool read_quick_facts(const Certificate& certificate, CertificateFacts& facts, IssuerIndex& index) {
    X509Owner quick = index.quick_parsed(certificate);
    if (!quick) return false;
    EvpPkeyOwner key = index.public_key(certificate, quick.get());
    CertificateFacts read = facts;
    read.token = token_label(certificate);
    read_what_it_says(quick.get(), key.get(), read);
    // A certificate that names itself as its issuer is its own issuer's
    // candidate, which the verifier checks with its key.
    if (read.self_issued || !read_chain(quick.get(), read, index, false)) return false;
    facts = std::move(read);
    return true;
}

bool read_certificate_facts(const Certificate& certificate, CertificateFacts& facts, FactsParse parse) {
    IssuerIndex& index = issuer_index(certificate);
    if (parse == FactsParse::quick_where_it_may && read_quick_facts(certificate, facts, index)) return true;
    facts.token = token_label(certificate);
    // The index's parse where it made one: each certificate is parsed once.
    X509Owner x = index.parsed(certificate);
    // Its token is still known of a value that is no certificate, and why
    // OpenSSL cannot read it; nothing else is.
    if (!x) {
        facts.unreadable = true;
        facts.unreadable_why = unreadable_certificate_reason(certificate.value.data(), certificate.value.size());
        return true;
    }
    read_what_it_says(x.get(), X509_get0_pubkey(x.get()), facts);
    read_chain(x.get(), facts, index);
    return true;
}

}  // namespace platform
