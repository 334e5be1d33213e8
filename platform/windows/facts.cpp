// The facts of platform/facts.h on the system's store, from CryptoAPI: the
// certificate's validity, key usage and chain as the system judges them,
// and the check of a signature with the certificate's public key. The
// system's providers say nothing of PKCS#11 or PIN counters.
#include "platform/facts.h"

#include "platform/shared/settings.h"
#include "platform/shared/text/printable.h"
#include "platform/shared/text/unicode.h"
#include "platform/windows/key_facts.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// FILETIME (100 ns since 1601) to seconds since 1970.
std::int64_t unix_seconds(const FILETIME& time) {
    ULARGE_INTEGER ticks;
    ticks.LowPart = time.dwLowDateTime;
    ticks.HighPart = time.dwHighDateTime;
    return static_cast<std::int64_t>(ticks.QuadPart / 10000000ULL) - 11644473600LL;
}

// Why the chain is not trusted, in words; time errors are a finding of
// their own and leave the chain alone.
std::string chain_problem(DWORD status) {
    std::string out;
    auto add = [&](DWORD flag, const char* words) {
        if (!(status & flag)) return;
        if (!out.empty()) out += ", ";
        out += words;
    };
    add(CERT_TRUST_IS_UNTRUSTED_ROOT, "its root is not trusted");
    add(CERT_TRUST_IS_PARTIAL_CHAIN, "no issuer found");
    add(CERT_TRUST_IS_NOT_SIGNATURE_VALID, "a signature in the chain is not valid");
    add(CERT_TRUST_IS_REVOKED, "revoked");
    add(CERT_TRUST_IS_CYCLIC, "the chain is cyclic");
    add(CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "not valid for its usage");
    return out;
}

// A certificate's display name, as its subject gives it.
std::string display_name(PCCERT_CONTEXT certificate) {
    WCHAR name[256] = {};
    if (CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256) <= 1) return {};
    std::string out;
    text::append_utf16_as_utf8(out, name, nullptr);
    return text::printable_utf8(out);
}

// The first failed check of the chain engine's answer, element by element
// from the certificate up, in the order the OpenSSL build names them: no
// path to an anchor, an issuer that is no CA (basic constraints, path
// length), name constraints, policies; then a CA out of its dates.
void judge_elements(const CERT_SIMPLE_CHAIN* simple, DWORD untrusted, CertificateFacts& facts) {
    using Chain = CertificateFacts::Chain;
    auto fail = [&](Chain status, const char* problem, DWORD at) {
        if (facts.chain != Chain::unknown) return;
        facts.chain = status;
        facts.chain_problem = problem;
        if (at < simple->cElement) {
            facts.chain_problem_depth = static_cast<int>(at);
            facts.chain_problem_at = display_name(simple->rgpElement[at]->pCertContext);
        }
    };
    if (untrusted != 0) {
        facts.chain = Chain::untrusted;
        facts.chain_problem = chain_problem(untrusted);
        return;
    }
    constexpr DWORD NAME_CONSTRAINTS =
        CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
        CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT | CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
        CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
    constexpr DWORD POLICY = CERT_TRUST_INVALID_POLICY_CONSTRAINTS | CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY;
    for (DWORD i = 0; i < simple->cElement; ++i) {
        DWORD status = simple->rgpElement[i]->TrustStatus.dwErrorStatus;
        if (status & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) fail(Chain::invalid_ca, "invalid basic constraints", i);
        if (status & NAME_CONSTRAINTS) fail(Chain::name_constraints, "name constraints not met", i);
        if (status & POLICY) fail(Chain::policy, "certificate policies not met", i);
    }
    FILETIME now_time;
    GetSystemTimeAsFileTime(&now_time);
    std::int64_t now = unix_seconds(now_time);
    for (DWORD i = 1; i < simple->cElement; ++i) {
        if (!(simple->rgpElement[i]->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID)) continue;
        const CERT_INFO* info = simple->rgpElement[i]->pCertContext->pCertInfo;
        CertificateFacts::OutOfDate out;
        out.name = display_name(simple->rgpElement[i]->pCertContext);
        out.depth = static_cast<int>(i);
        out.not_before = unix_seconds(info->NotBefore);
        out.not_after = unix_seconds(info->NotAfter);
        out.expired = now > out.not_after;
        facts.chain_out_of_date.push_back(out);
        fail(out.expired ? Chain::expired : Chain::not_yet_valid,
             out.expired ? "certificate has expired" : "certificate is not yet valid", i);
    }
    if (facts.chain == Chain::unknown) facts.chain = Chain::trusted;
}

// The chain engine's revocation answer, for the certificate and every CA
// but the root: revoked before unknown before good, from the certificate up.
void judge_revocation(const CERT_SIMPLE_CHAIN* simple, CertificateFacts& facts) {
    using Revocation = CertificateFacts::Revocation;
    CertificateFacts::RevocationFacts& out = facts.revocation;
    out.reason.clear();
    int rank = -1;
    for (DWORD i = 0; i + 1 < simple->cElement; ++i) {
        const CERT_CHAIN_ELEMENT* element = simple->rgpElement[i];
        DWORD status = element->TrustStatus.dwErrorStatus;
        Revocation answer = (status & CERT_TRUST_IS_REVOKED)                  ? Revocation::revoked
                            : (status & CERT_TRUST_REVOCATION_STATUS_UNKNOWN) ? Revocation::unknown
                                                                              : Revocation::good;
        int this_rank = answer == Revocation::revoked ? 2 : answer == Revocation::unknown ? 1 : 0;
        if (this_rank <= rank) continue;
        rank = this_rank;
        out.status = answer;
        out.depth = static_cast<int>(i);
        out.certificate = display_name(element->pCertContext);
        out.method = element->pRevocationInfo != nullptr && element->pRevocationInfo->pCrlInfo != nullptr ? "crl" : "";
        out.source.clear();
        out.reason.clear();
        if (answer != Revocation::good && element->pRevocationInfo != nullptr) {
            char text[64];
            std::snprintf(text, sizeof text, "the chain engine's revocation check answered 0x%08lX",
                          static_cast<unsigned long>(element->pRevocationInfo->dwRevocationResult));
            out.reason = text;
        } else if (answer == Revocation::unknown) {
            out.reason = "the chain engine found no CRL or OCSP answer";
        }
    }
    if (out.status == Revocation::revoked && facts.chain == CertificateFacts::Chain::trusted) {
        facts.chain = CertificateFacts::Chain::revoked;
        facts.chain_problem = "certificate revoked";
        facts.chain_problem_depth = out.depth;
        facts.chain_problem_at = out.certificate;
    }
}

void read_chain(PCCERT_CONTEXT certificate, CertificateFacts& facts) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    settings::Revocation how = settings::revocation();
    DWORD flags = 0;
    if (how != settings::Revocation::off) flags |= CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    if (how == settings::Revocation::local) flags |= CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &para, flags, nullptr,
                                 &chain) ||
        chain == nullptr) {
        return;
    }
    DWORD untrusted = chain->TrustStatus.dwErrorStatus &
                      (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
                       CERT_TRUST_IS_CYCLIC | CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
    if (chain->cChain > 0 && chain->rgpChain[0] != nullptr) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        judge_elements(simple, untrusted, facts);
        if (untrusted != 0) {
            facts.revocation.reason = "no chain to a trust anchor";
        } else if (how == settings::Revocation::off) {
            facts.revocation.reason = "SIGNPROBE_REVOCATION=off";
        } else {
            judge_revocation(simple, facts);
        }
    }
    CertFreeCertificateChain(chain);
}

// A name in RFC 2253's order (most specific first) and form.
std::string name_text(const CERT_NAME_BLOB& name) {
    DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    CERT_NAME_BLOB blob = name;
    DWORD units = CertNameToStrW(X509_ASN_ENCODING, &blob, type, nullptr, 0);
    if (units <= 1) return {};
    std::vector<wchar_t> wide(units);
    CertNameToStrW(X509_ASN_ENCODING, &blob, type, wide.data(), units);
    std::string out;
    text::append_printable_as_utf8(out, wide.data());
    return out;
}

// CryptoAPI keeps the serial number least significant byte first.
std::string serial_text(const CRYPT_INTEGER_BLOB& serial) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (DWORD i = serial.cbData; i > 0; --i) {
        BYTE b = serial.pbData[i - 1];
        if (out.empty() && b == 0 && i > 1) continue;  // as OpenSSL prints it: no leading zero byte
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::string friendly_name(PCCERT_CONTEXT certificate) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(certificate, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size) || size < 2) {
        return {};
    }
    std::vector<wchar_t> wide(size / sizeof(wchar_t) + 1, L'\0');
    if (!CertGetCertificateContextProperty(certificate, CERT_FRIENDLY_NAME_PROP_ID, wide.data(), &size)) return {};
    std::string out;
    text::append_printable_as_utf8(out, wide.data());
    return out;
}

}  // namespace

FailureFacts platform_last_failure() { return {}; }

// CryptoAPI's chain engine is asked one certificate at a time.
void platform_read_facts_ahead(HCERTSTORE) {}

bool platform_certificate_facts(PCCERT_CONTEXT certificate, CertificateFacts& facts) {
    if (certificate == nullptr || certificate->pCertInfo == nullptr) return false;
    read_key_facts(certificate, facts);
    const CERT_INFO* info = certificate->pCertInfo;
    facts.validity_known = true;
    facts.not_before = unix_seconds(info->NotBefore);
    facts.not_after = unix_seconds(info->NotAfter);
    BYTE usage[2] = {};
    facts.key_usage_present =
        CertGetIntendedKeyUsage(X509_ASN_ENCODING, const_cast<CERT_INFO*>(info), usage, sizeof usage) != FALSE;
    facts.digital_signature = (usage[0] & CERT_DIGITAL_SIGNATURE_KEY_USAGE) != 0;
    facts.non_repudiation = (usage[0] & CERT_NON_REPUDIATION_KEY_USAGE) != 0;
    WCHAR issuer[256] = {};
    if (CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, issuer, 256) >
        1) {
        std::string name;
        text::append_utf16_as_utf8(name, issuer, nullptr);
        facts.issuer = text::printable_utf8(name);
    }
    facts.self_issued = CertCompareCertificateName(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&info->Issuer),
                                                   const_cast<CERT_NAME_BLOB*>(&info->Subject)) != FALSE;
    read_chain(certificate, facts);
    facts.subject_dn = name_text(info->Subject);
    facts.issuer_dn = name_text(info->Issuer);
    facts.serial = serial_text(info->SerialNumber);
    facts.label = friendly_name(certificate);
    return true;
}

int platform_signature_verifies(PCCERT_CONTEXT certificate, const BYTE* message, DWORD message_length,
                                const BYTE* signature, DWORD signature_length) {
    if (certificate == nullptr || certificate->pCertInfo == nullptr || signature_length == 0) return -1;
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return -1;
    int verdict = -1;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    if (CryptImportPublicKeyInfo(provider, X509_ASN_ENCODING, &certificate->pCertInfo->SubjectPublicKeyInfo, &key) &&
        CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash) && CryptHashData(hash, message, message_length, 0)) {
        // Both take the signature least significant byte first.
        verdict = CryptVerifySignatureW(hash, signature, signature_length, key, nullptr, 0) ? 1 : 0;
    }
    if (hash != 0) CryptDestroyHash(hash);
    if (key != 0) CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
    return verdict;
}

// The system's store has no modules or tokens to tell of.
StoreFacts platform_store_facts() { return {}; }

// The PIN goes to the provider, which says nothing of whether it reached the card.
bool platform_pin_presented() { return true; }
