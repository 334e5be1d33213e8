// A certificate's facts read from its quick parse (its key decoded on its
// own, its chain judged without the key where the verifier finds no issuer
// for it) against the same facts from a full parse: the same answers for
// the kinds of certificate a store holds, key types, dates and extensions,
// with an issuer nowhere, on the store, or trusted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <new>
#include <thread>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/pkcs11/model.h"
#include "platform/linux/x509/facts_ahead.h"
#include "platform/linux/x509/health.h"
#include "support/certificates.h"
#include "support/ec_keys.h"
#include "support/temp_folder.h"
#include "platform/shared/unfinished.h"

namespace {

using sptest::Authority;
using sptest::Bytes;
using sptest::CertificateTraits;
using sptest::NameFields;

// The one anchor of this process's trust store, set before the store is
// first read (the platform reads it once).
const Authority& trusted_root() {
    static const std::unique_ptr<Authority> root = [] {
        auto made = std::make_unique<Authority>("Facts Root");
        static sptest::TempFolder folder("facts-trust");
        std::filesystem::path bundle = folder.path() / "bundle.pem";
        std::ofstream(bundle) << sptest::certificate_pem(made->der);
        std::filesystem::create_directory(folder.path() / "links");
        setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        setenv("SSL_CERT_DIR", (folder.path() / "links").c_str(), 1);
        return made;
    }();
    return *root;
}

std::string describe(const CertificateFacts& f) {
    std::ostringstream out;
    out << "key " << f.key_type << ' ' << f.key_bits << ' ' << f.curve << "\nvalidity " << f.validity_known << ' '
        << f.not_before << ' ' << f.not_after << "\nkey usage " << f.key_usage_present << f.key_usage_malformed
        << f.key_usage_critical << f.digital_signature << f.non_repudiation << "\nchain " << static_cast<int>(f.chain)
        << " '" << f.chain_problem << "' " << f.chain_problem_depth << " '" << f.chain_problem_at << "'\n";
    for (const auto& o : f.chain_out_of_date) {
        out << "out of date " << o.name << ' ' << o.depth << ' ' << o.not_before << ' ' << o.not_after << ' '
            << o.expired << '\n';
    }
    const auto& r = f.revocation;
    out << "revocation " << static_cast<int>(r.status) << " '" << r.certificate << "' " << r.depth << " '" << r.method
        << "' '" << r.source << "' " << r.time_known << ' ' << r.time << " '" << r.reason << "'\n"
        << "names '" << f.issuer << "' " << f.self_issued << " '" << f.subject_dn << "' '" << f.issuer_dn << "' '"
        << f.serial << "'\nunreadable " << f.unreadable << " '" << f.unreadable_why << "'\n";
    return out.str();
}

struct Case {
    const char* name;
    // The store's certificates; the first is the one read.
    std::function<std::vector<Bytes>()> certificates;
    // No issuer of the first one anywhere: the quick parse settles it.
    bool issuer_nowhere = false;
};

NameFields named(const std::string& common_name) {
    NameFields n;
    n.common_name = common_name;
    return n;
}

template <typename Set>
CertificateTraits traits(Set set) {
    CertificateTraits t;
    set(t);
    return t;
}

Bytes leaf_of(EVP_PKEY* key, EVP_PKEY* issuer_key, const std::string& issuer, CertificateTraits traits = {}) {
    return sptest::make_certificate(key, named("Facts Leaf"), issuer_key, named(issuer), traits);
}

std::vector<Case> cases() {
    static const sptest::RsaKey key = sptest::RsaKey::generate();
    static const sptest::RsaKey absent = sptest::RsaKey::generate();
    return {
        {"RsaLeafWhoseIssuerIsNowhere",
         [] { return std::vector<Bytes>{leaf_of(key.pkey(), absent.pkey(), "Absent CA")}; }, true},
        {"P256Leaf",
         [] {
             auto ec = sptest::EcKey::generate("P-256");
             return std::vector<Bytes>{leaf_of(ec.pkey(), absent.pkey(), "Absent CA")};
         },
         true},
        {"P384Leaf",
         [] {
             auto ec = sptest::EcKey::generate("P-384");
             return std::vector<Bytes>{leaf_of(ec.pkey(), absent.pkey(), "Absent CA")};
         },
         true},
        {"Ed25519Leaf",
         [] {
             auto ed = sptest::EcKey::generate("ED25519");
             return std::vector<Bytes>{leaf_of(ed.pkey(), absent.pkey(), "Absent CA")};
         },
         true},
        {"ExpiredLeaf",
         [] {
             return std::vector<Bytes>{
                 leaf_of(key.pkey(), absent.pkey(), "Absent CA", traits([](CertificateTraits& t) { t.days = -3; }))};
         },
         true},
        {"LeafNotYetValid",
         [] {
             return std::vector<Bytes>{leaf_of(key.pkey(), absent.pkey(), "Absent CA", traits([](CertificateTraits& t) {
                                                   t.not_before = 4102444800LL;  // 2100
                                                   t.not_after = 4133980800LL;
                                               }))};
         },
         true},
        {"PolicyConstraintsAndKeyUsage",
         [] {
             return std::vector<Bytes>{
                 leaf_of(key.pkey(), absent.pkey(), "Absent CA", traits([](CertificateTraits& t) {
                             t.key_usage = "digitalSignature,nonRepudiation";
                             t.extensions = {{NID_policy_constraints, "critical,requireExplicitPolicy:0"}};
                         }))};
         },
         true},
        {"CaWhoseIssuerIsNowhere",
         [] {
             return std::vector<Bytes>{leaf_of(key.pkey(), absent.pkey(), "Absent CA", traits([](CertificateTraits& t) {
                                                   t.ca = true;
                                                   t.basic_constraints = "critical,CA:TRUE,pathlen:0";
                                               }))};
         },
         true},
        {"SelfSignedUntrusted",
         [] { return std::vector<Bytes>{sptest::make_self_signed_certificate(key, named("Alone"))}; }},
        {"TheTrustedRootItself", [] { return std::vector<Bytes>{trusted_root().der}; }},
        {"IssuedByTheTrustedRoot",
         [] { return std::vector<Bytes>{leaf_of(key.pkey(), trusted_root().key.pkey(), "Facts Root")}; }},
        {"ThroughAnIntermediateOnTheStore",
         [] {
             static const Authority sub("Facts Sub", &trusted_root());
             return std::vector<Bytes>{leaf_of(key.pkey(), sub.key.pkey(), "Facts Sub"), sub.der};
         }},
        {"IssuerOnTheStoreUnderAnAbsentRoot",
         [] {
             static const Authority top("Absent Top");
             static const Authority sub("Facts Orphan Sub", &top);
             return std::vector<Bytes>{leaf_of(key.pkey(), sub.key.pkey(), "Facts Orphan Sub"), sub.der};
         }},
        {"IssuerOfThatNameWithAnotherKey",
         [] {
             static const Authority sub("Facts Sub", &trusted_root());
             return std::vector<Bytes>{leaf_of(key.pkey(), absent.pkey(), "Facts Sub"), sub.der};
         }},
        {"ExpiredIntermediateOnTheStore",
         [] {
             CertificateTraits t;
             t.ca = true;
             t.days = -1;
             static const Authority old(named("Facts Old Sub"), t, &trusted_root());
             return std::vector<Bytes>{leaf_of(key.pkey(), old.key.pkey(), "Facts Old Sub"), old.der};
         }},
    };
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class QuickFacts : public ::testing::TestWithParam<Case> {};

TEST_P(QuickFacts, AreTheFactsOfAFullParse) {
    trusted_root();
    platform::Store store;
    for (const Bytes& der : GetParam().certificates()) {
        auto certificate = std::make_unique<platform::Certificate>();
        certificate->store = &store;
        certificate->index = store.certificates.size();
        certificate->value.assign(der.begin(), der.end());
        store.certificates.push_back(std::move(certificate));
    }
    const platform::Certificate& read = *store.certificates.front();
    CertificateFacts quick, full;
    ASSERT_TRUE(platform::read_certificate_facts(read, quick));
    ASSERT_TRUE(platform::read_certificate_facts(read, full, platform::FactsParse::full));
    EXPECT_EQ(describe(quick), describe(full));
    // Read at all: a key, names and a chain's answer.
    EXPECT_FALSE(full.key_type.empty());
    EXPECT_FALSE(full.subject_dn.empty());
    EXPECT_NE(full.chain, CertificateFacts::Chain::unknown);
}

INSTANTIATE_TEST_SUITE_P(Kinds, QuickFacts, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& kind) { return std::string(kind.param.name); });

// A store of every kind, three times over: read ahead on several threads,
// each certificate's facts are those of its full parse, and those the quick
// parse settles (an issuer nowhere) are all read so.
TEST(FactsAhead, AreTheFactsOfAFullParse) {
    trusted_root();
    platform::Store store;
    std::vector<bool> issuer_nowhere;
    for (int round = 0; round < 3; ++round) {
        for (const Case& kind : cases()) {
            std::vector<Bytes> certificates = kind.certificates();
            for (std::size_t i = 0; i < certificates.size(); ++i) {
                auto certificate = std::make_unique<platform::Certificate>();
                certificate->store = &store;
                certificate->index = store.certificates.size();
                certificate->value.assign(certificates[i].begin(), certificates[i].end());
                store.certificates.push_back(std::move(certificate));
                issuer_nowhere.push_back(i == 0 && kind.issuer_nowhere);
            }
        }
    }
    platform::read_facts_ahead(store);
    std::size_t ahead = 0;
    for (std::size_t i = 0; i < store.certificates.size(); ++i) {
        const platform::Certificate& certificate = *store.certificates[i];
        if (issuer_nowhere[i]) {
            EXPECT_TRUE(certificate.facts_ahead) << i;
        }
        if (!certificate.facts_ahead) continue;
        ++ahead;
        CertificateFacts full;
        ASSERT_TRUE(platform::read_certificate_facts(certificate, full, platform::FactsParse::full));
        EXPECT_EQ(describe(*certificate.facts_ahead), describe(full)) << i;
    }
    EXPECT_GT(ahead, 0u);
}

#if !defined(__SANITIZE_ADDRESS__)
// ASan's allocator never calls the new handler.
// A read ahead's thread that finds no memory gives up (std::bad_alloc)
// rather than wait for the run's end, which the run's thread, waiting for
// it, would never come to.
TEST(FactsAhead, AThreadWithoutMemoryGivesUp) {
    unfinished::reserve_for_out_of_memory();
    std::promise<bool> gave_up;
    std::future<bool> answer = gave_up.get_future();
    std::thread([&gave_up] {
        unfinished::give_up_without_memory();
        try {
            std::vector<char> huge(std::numeric_limits<std::size_t>::max() / 4);
            gave_up.set_value(huge.empty());
        } catch (const std::bad_alloc&) {
            gave_up.set_value(true);
        }
    }).detach();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(answer.get());
}
#endif

}  // namespace
