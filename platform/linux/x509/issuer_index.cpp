#include "platform/linux/x509/issuer_index.h"

#include <openssl/err.h>

#include <algorithm>
#include <memory>

#include "platform/linux/pkcs11/model.h"
#include "platform/linux/x509/der.h"

namespace platform {
namespace {

constexpr std::uint64_t FNV_OFFSET = 1469598103934665603ull;
constexpr std::uint64_t FNV_PRIME = 1099511628211ull;

// FNV-1a over whole values: a token of thousands of names is indexed at
// every run.
void mix(std::uint64_t& h, std::uint64_t value) {
    h ^= value;
    h *= FNV_PRIME;
}

std::uint64_t finish(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

bool is_space(std::uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// String types OpenSSL turns into UTF-8 before it compares names, and the
// width of their characters (0: UTF-8).
int character_width(BYTE tag) {
    switch (tag) {
    case 0x0C: return 0;  // UTF8String
    case 0x13:            // PrintableString
    case 0x14:            // T61String, read as Latin-1
    case 0x16:            // IA5String
    case 0x1A: return 1;  // VisibleString
    case 0x1E: return 2;  // BMPString
    case 0x1C: return 4;  // UniversalString
    default: return -1;
    }
}

std::uint64_t value_key(BYTE tag, std::string_view content) {
    std::uint64_t h = FNV_OFFSET;
    int width = character_width(tag);
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<BYTE>(content[i])); };
    if (width < 0) {
        mix(h, 0x100u | tag);
        for (std::size_t i = 0; i < content.size(); ++i) mix(h, byte(i));
        return h;
    }
    auto character = [&](std::uint32_t c) {
        if (is_space(c)) return;
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        mix(h, c);
    };
    if (width == 0) {
        // Invalid UTF-8 is no name OpenSSL parses: any key will do.
        for (std::size_t i = 0; i < content.size();) {
            std::uint32_t c = byte(i);
            int more = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            c &= more == 0 ? 0xFF : (0x3Fu >> more);
            ++i;
            for (; more > 0 && i < content.size(); --more, ++i) c = (c << 6) | (byte(i) & 0x3F);
            character(c);
        }
    } else {
        std::size_t w = static_cast<std::size_t>(width);
        for (std::size_t i = 0; i + w <= content.size(); i += w) {
            std::uint32_t c = 0;
            for (std::size_t k = 0; k < w; ++k) c = (c << 8) | byte(i + k);
            character(c);
        }
    }
    return h;
}

// The key of bytes the walk cannot read as a name: only the same bytes
// share it.
std::uint64_t bytes_key(std::string_view bytes) {
    std::uint64_t h = FNV_OFFSET ^ 0x5eed;
    for (char c : bytes) mix(h, static_cast<BYTE>(c));
    return finish(h);
}

}  // namespace

std::uint64_t name_index_key(std::string_view name) {
    constexpr BYTE SEQUENCE = 0x30, SET = 0x31, OID = 0x06;
    der::Element whole, rdn, pair, type, value;
    if (!der::element_at(name, 0, name.size(), whole) || whole.tag != SEQUENCE) return bytes_key(name);
    std::uint64_t h = FNV_OFFSET;
    for (std::size_t at = whole.content; at < whole.end; at = rdn.end) {
        if (!der::element_at(name, at, whole.end, rdn) || rdn.tag != SET) return bytes_key(name);
        // The values of one RDN are a set: summed, so that their order does not count.
        std::uint64_t sum = 0;
        for (std::size_t p = rdn.content; p < rdn.end; p = pair.end) {
            if (!der::element_at(name, p, rdn.end, pair) || pair.tag != SEQUENCE ||
                !der::element_at(name, pair.content, pair.end, type) || type.tag != OID ||
                !der::element_at(name, type.end, pair.end, value)) {
                return bytes_key(name);
            }
            std::uint64_t a = FNV_OFFSET;
            for (std::size_t i = type.start; i < type.end; ++i) mix(a, static_cast<BYTE>(name[i]));
            mix(a, value_key(value.tag, name.substr(value.content, value.end - value.content)));
            sum += finish(a);
        }
        mix(h, sum);
    }
    return finish(h);
}

IssuerIndex::IssuerIndex(const Certificate& any) : store_(any.store) {
    auto add = [&](const std::vector<BYTE>& der) {
        Entry entry;
        entry.der = &der;
        entry.subject = der::subject_of({reinterpret_cast<const char*>(der.data()), der.size()});
        entries_.push_back(std::move(entry));
    };
    std::vector<const Token*> tokens;
    std::size_t count = any.store != nullptr ? any.store->certificates.size() : 1;
    if (any.store != nullptr) {
        for (const auto& token : any.store->tokens) count += token->authorities.size();
    }
    if (any.token != nullptr) count += any.token->authorities.size();
    entries_.reserve(count);
    if (any.store != nullptr) {
        for (const auto& certificate : any.store->certificates) add(certificate->value);
        for (const auto& token : any.store->tokens) tokens.push_back(token.get());
    } else {
        add(any.value);
    }
    certificates_ = entries_.size();
    if (std::find(tokens.begin(), tokens.end(), any.token) == tokens.end()) tokens.push_back(any.token);
    for (const Token* token : tokens) {
        if (token == nullptr) continue;
        for (const auto& der : token->authorities) add(der);
    }
    by_key_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (!entries_[i].subject.empty()) by_key_.emplace_back(name_index_key(entries_[i].subject), i);
    }
    std::sort(by_key_.begin(), by_key_.end());
}

X509* IssuerIndex::parse(Entry& entry) {
    if (!entry.parse_tried) {
        entry.parse_tried = true;
        entry.parsed = parse_x509(entry.der->data(), entry.der->size());
        if (!entry.parsed) ERR_clear_error();
    }
    return entry.parsed.get();
}

X509Owner IssuerIndex::parsed(const Certificate& certificate) {
    bool indexed = certificate.store == store_ && certificate.index < certificates_ &&
                   entries_[certificate.index].der == &certificate.value;
    if (indexed && entries_[certificate.index].parse_tried) {
        X509* x = entries_[certificate.index].parsed.get();
        if (x == nullptr || X509_up_ref(x) != 1) return nullptr;
        return X509Owner(x);
    }
    if (last_ == &certificate.value && last_parsed_ && X509_up_ref(last_parsed_.get()) == 1) {
        return X509Owner(last_parsed_.get());
    }
    X509Owner x = parse_x509(certificate.value.data(), certificate.value.size());
    if (!x) {
        ERR_clear_error();
        return nullptr;
    }
    // Thousands of certificates of one CA: only those that may issue
    // another are kept, and the last one.
    if (indexed && X509_check_ca(x.get()) != 0 && X509_up_ref(x.get()) == 1) {
        entries_[certificate.index].parse_tried = true;
        entries_[certificate.index].parsed.reset(x.get());
    } else if (X509_up_ref(x.get()) == 1) {
        last_ = &certificate.value;
        last_parsed_.reset(x.get());
    }
    return x;
}

X509Owner IssuerIndex::quick_parsed(const Certificate& certificate) {
    X509Owner x = quick_.parse(certificate.value.data(), certificate.value.size());
    if (!x) ERR_clear_error();
    return x;
}

EvpPkeyOwner IssuerIndex::public_key(const Certificate& certificate, X509* quick) {
    return quick_.public_key({reinterpret_cast<const char*>(certificate.value.data()), certificate.value.size()},
                             quick);
}

std::vector<X509*> IssuerIndex::named(const X509_NAME* name) {
    std::vector<X509*> found;
    const unsigned char* der = nullptr;
    std::size_t length = 0;
    if (name == nullptr || X509_NAME_get0_der(name, &der, &length) != 1) return found;
    std::uint64_t key = name_index_key({reinterpret_cast<const char*>(der), length});
    auto at = std::lower_bound(by_key_.begin(), by_key_.end(), std::make_pair(key, std::size_t{0}));
    for (; at != by_key_.end() && at->first == key; ++at) {
        Entry& entry = entries_[at->second];
        if (!entry.subject_read) {
            entry.subject_read = true;
            const unsigned char* p = reinterpret_cast<const unsigned char*>(entry.subject.data());
            entry.subject_name.reset(d2i_X509_NAME(nullptr, &p, static_cast<long>(entry.subject.size())));
            if (!entry.subject_name) ERR_clear_error();
        }
        if (!entry.subject_name || X509_NAME_cmp(entry.subject_name.get(), name) != 0) continue;
        if (X509* x = parse(entry)) found.push_back(x);
    }
    return found;
}

IssuerIndex& issuer_index(const Certificate& certificate) {
    if (certificate.store == nullptr) {
        // A certificate of no store: an index of its own, for this call.
        static thread_local std::unique_ptr<IssuerIndex> alone;
        alone = std::make_unique<IssuerIndex>(certificate);
        return *alone;
    }
    if (!certificate.store->issuer_index) certificate.store->issuer_index = std::make_shared<IssuerIndex>(certificate);
    return *certificate.store->issuer_index;
}

}  // namespace platform
