// The certificates of a store by their subject names, for the chain check:
// every certificate of the store and every authority its tokens hold, made
// once per store, each parsed at most once and only where it is asked for.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/linux/x509/owners.h"
#include "platform/linux/x509/quick_parse.h"
#include "platform/platform.h"

namespace platform {

struct Certificate;

class IssuerIndex {
public:
    // Over the store of `any`, its tokens' authorities and its certificates.
    explicit IssuerIndex(const Certificate& any);

    // The certificate parsed: the index's own parse where it made one,
    // else a fresh one, kept where it may issue another (a CA), and the last
    // one asked for besides (the certificate a test reads, opens and signs
    // with, one after the other). Null when the value is no certificate.
    X509Owner parsed(const Certificate& certificate);

    // The certificate parsed without its key, and that key decoded on its
    // own (QuickParser): what the facts of every certificate of a large
    // store are read from. Null when the value is no certificate.
    X509Owner quick_parsed(const Certificate& certificate);
    EvpPkeyOwner public_key(const Certificate& certificate, X509* quick);

    // Every certificate of the store whose subject is `name` as OpenSSL
    // compares names (X509_NAME_cmp: after its own normalisation of case,
    // white space and string types). Owned by the index.
    std::vector<X509*> named(const X509_NAME* name);

private:
    struct Entry {
        const std::vector<BYTE>* der = nullptr;
        std::string_view subject;
        bool subject_read = false;
        X509NameOwner subject_name;
        bool parse_tried = false;
        X509Owner parsed;
    };
    X509* parse(Entry& entry);

    const void* store_ = nullptr;
    std::size_t certificates_ = 0;  // entries [0, certificates_) are the store's, in its order
    std::vector<Entry> entries_;
    std::vector<std::pair<std::uint64_t, std::size_t>> by_key_;  // sorted
    const std::vector<BYTE>* last_ = nullptr;                    // the last certificate parsed that is not kept as a CA
    X509Owner last_parsed_;
    QuickParser quick_;
};

// The index of the certificate's store, made at its first use.
IssuerIndex& issuer_index(const Certificate& certificate);

// A key of a DER name that any two names OpenSSL compares equal share:
// string values taken as characters whatever their string type, ASCII
// letters in one case, white space left out, the values of one RDN in any
// order. Names that share it are then compared by OpenSSL.
std::uint64_t name_index_key(std::string_view name);

}  // namespace platform
