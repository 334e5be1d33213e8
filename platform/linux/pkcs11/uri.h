// PKCS#11 URIs (RFC 7512), read and written by p11-kit: the container URI
// that names a key and the token choice of SIGNPROBE_TOKEN.
#pragma once

#include <p11-kit/pkcs11.h>
#include <p11-kit/uri.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct Token;

// A URI p11-kit made, freed by p11_kit_uri_free when its owner goes.
struct UriFreer {
    void operator()(P11KitUri* uri) const { p11_kit_uri_free(uri); }
};
using UriOwner = std::unique_ptr<P11KitUri, UriFreer>;

// The URI of the private key with this id on this token.
std::string container_uri(const Token& token, std::string_view id);

// The URI that chooses this token by its label and serial
// ("pkcs11:token=Bob%20Card;serial=0123"), for the tokens a choice did not
// match.
std::string choosing_uri(const CK_TOKEN_INFO& info);

// SIGNPROBE_TOKEN: the tokens the personal store is restricted to, and with
// object attributes (id, object, type) its certificates.
class TokenChoice {
public:
    TokenChoice() = default;
    TokenChoice(const TokenChoice&) = delete;
    TokenChoice& operator=(const TokenChoice&) = delete;

    // Reads the variable; unset or empty chooses every token. False, having
    // said why on standard error (and kept it in problem()), for a value
    // that cannot choose a token.
    bool load();
    const std::string& problem() const { return problem_; }
    bool restricts() const { return uri_ != nullptr; }
    bool matches(const CK_TOKEN_INFO& info) const;
    // Whether a certificate with this label and id (both raw, as the token
    // holds them) is chosen. A key's type (private, public) chooses the
    // certificate of its pair: the one with the same id.
    bool matches_certificate(std::string_view label, std::string_view id) const;
    // The URI's id and object (CKA_ID, CKA_LABEL), as a search template
    // (pointing into the URI): the objects of the certificates it may
    // choose, read without the rest of the token. Empty when it names
    // neither.
    std::vector<CK_ATTRIBUTE> object_template() const;
    const std::string& text() const { return text_; }
    // The choice as p11-kit writes it ("pkcs11:token=Bob%20Card"), each
    // character a URI must escape escaped, without query attributes; empty
    // when the choice is unset.
    std::string written() const;
    // The value as given (its query, which may carry a PIN, left out) with
    // each character a URI must escape percent-encoded ("token=Bob Card",
    // which p11-kit reads as "BobCard", is "token=Bob%20Card"); empty when
    // none needed it.
    std::string escaped() const;

private:
    UriOwner uri_;
    std::string text_;
    std::string problem_;
};

}  // namespace platform
