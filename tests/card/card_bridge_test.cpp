// The emulated cards on their own, with the test in vpcd's place: pcscd's
// presence polls reach the card between the APDUs of whoever uses it, at
// any point, and must leave the card as it was; and the PIV card's PIN
// rules, which the run tests' counts of PIN presentations rely on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/bytes.h"
#include "support/card_stack.h"
#include "support/daemon.h"
#include "support/openssl_check.h"

namespace {

using namespace sptest;

constexpr unsigned char kPowerOn = 1;
constexpr unsigned char kGetAtr = 4;  // what vpcd sends on each presence poll

std::runtime_error failure(const std::string& what) {
    return std::runtime_error("vpcd end: " + what + ": " + std::strerror(errno));
}

// vpcd's end of the link: it listens on the loopback, the bridge calls, and
// every message is a 2-byte big-endian length and its bytes.
class VpcdEnd {
public:
    VpcdEnd() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) throw failure("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw failure("listen on the loopback");
        }
        port_ = ntohs(address.sin_port);
    }
    ~VpcdEnd() {
        if (link_ >= 0) close(link_);
        close(listener_);
    }
    VpcdEnd(const VpcdEnd&) = delete;
    VpcdEnd& operator=(const VpcdEnd&) = delete;

    unsigned short port() const { return port_; }

    void accept_from(Daemon& bridge) {
        pollfd calling{listener_, POLLIN, 0};
        bridge.wait_until([&] { return poll(&calling, 1, 0) > 0; }, "the bridge's call");
        link_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (link_ < 0) throw failure("accept");
        // Only a broken bridge keeps an answer that long.
        timeval limit{30, 0};
        setsockopt(link_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    void send(const Bytes& message) {
        Bytes framed = {static_cast<unsigned char>(message.size() >> 8), static_cast<unsigned char>(message.size())};
        framed.insert(framed.end(), message.begin(), message.end());
        if (write(link_, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) throw failure("write");
    }
    Bytes exchange(const Bytes& message) {
        send(message);
        unsigned char length[2];
        read_exactly(length, 2);
        Bytes answer(static_cast<std::size_t>(length[0]) << 8 | length[1]);
        read_exactly(answer.data(), answer.size());
        return answer;
    }

private:
    void read_exactly(unsigned char* buffer, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
            ssize_t n = read(link_, buffer + done, size - done);
            if (n <= 0) throw failure(n == 0 ? "the bridge hung up" : "read");
            done += static_cast<std::size_t>(n);
        }
    }

    int listener_ = -1;
    int link_ = -1;
    unsigned short port_ = 0;
};

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The status word at the end of an answer, "9000"; "" for none.
std::string status(const Bytes& answer) {
    return answer.size() < 2 ? "" : to_hex(Bytes(answer.end() - 2, answer.end()));
}

// The block a CAC card signs for a SHA-1 PKCS#1 v1.5 signature of "abc"
// with a 2048-bit key: padding, the DigestInfo prefix and the hash.
Bytes padded_sha1_of_abc() {
    Bytes block = {0x00, 0x01};
    block.insert(block.end(), 256 - 3 - 35, 0xFF);
    block.push_back(0x00);
    block = concat(block, from_hex("3021300906052b0e03021a05000414"));
    return concat(block, sha1("abc"));
}

enum class PollAt { after_login, between_signing_parts, before_get_response };

// OpenSC's way to a signature on a CAC card, a poll at one point of it, as
// OpenSC's APDUs came in a run that lost the card's login to one.
TEST(CardBridge, PresencePollsLeaveTheCardsLoginAndPendingAnswerAlone) {
    Card card({"Holder"});
    VpcdEnd vpcd;
    Daemon bridge("card_bridge",
                  {card_bridge_program().string(), "--port", std::to_string(vpcd.port()), (card.path() / "nss").string(),
                   "cert1"},
                  DaemonOptions::logging_to(card.path() / "bridge.log"));
    vpcd.accept_from(bridge);
    const Bytes atr = vpcd.exchange({kGetAtr});
    ASSERT_FALSE(atr.empty());

    const Bytes block = padded_sha1_of_abc();
    const Bytes first_part = concat(from_hex("00428000f0"), Bytes(block.begin(), block.begin() + 240));
    const Bytes last_part = concat(from_hex("0042000010"), Bytes(block.begin() + 240, block.end()));
    const struct {
        PollAt at;
        const char* name;
    } cases[] = {{PollAt::after_login, "a poll after the login"},
                 {PollAt::between_signing_parts, "a poll between the signing APDUs"},
                 {PollAt::before_get_response, "a poll before GET RESPONSE"}};
    for (const auto& [at, name] : cases) {
        SCOPED_TRACE(name);
        auto presence_poll = [&](PollAt point) {
            if (point == at) {
                EXPECT_EQ(vpcd.exchange({kGetAtr}), atr);
            }
        };
        // Each case starts from a fresh power-up, logged out, as a pcscd
        // client's connection does.
        vpcd.send({kPowerOn});
        EXPECT_EQ(vpcd.exchange({kGetAtr}), atr);
        EXPECT_EQ(status(vpcd.exchange(from_hex("00a4040007a0000000790100"))).substr(0, 2), "61");
        EXPECT_EQ(status(vpcd.exchange(concat(from_hex("0020000008"), to_bytes(card.pin())))), "9000");
        presence_poll(PollAt::after_login);
        EXPECT_EQ(status(vpcd.exchange(first_part)), "9000");
        presence_poll(PollAt::between_signing_parts);
        EXPECT_EQ(status(vpcd.exchange(last_part)), "6100");
        presence_poll(PollAt::before_get_response);
        Bytes answer = vpcd.exchange(from_hex("00c0000000"));
        ASSERT_EQ(status(answer), "9000");
        Bytes signature(answer.begin(), answer.end() - 2);
        EXPECT_TRUE(verify_sha1_rsa_signature(card.certificates()[0].der, "abc", signature)) << to_hex(signature);
    }
    EXPECT_TRUE(bridge.running()) << bridge.describe();
}

// The PIV card's answers to VERIFY and to slot 9C's signatures, in order:
// the empty VERIFY tells the tries left without spending one, a wrong PIN
// spends one, the right one gives them back, and the 9C key signs once per
// VERIFY, a presence poll in between or not.
TEST(PivCardAlone, TheCountersAndTheSignatureKeysPinRuleHold) {
    Card card(Card::Piv{}, {{"9c", "p256", "Holder"}});
    VpcdEnd vpcd;
    Daemon bridge("piv_card",
                  {(card_bridge_program().parent_path() / "piv_card").string(), "--port", std::to_string(vpcd.port()),
                   (card.path() / "piv").string()},
                  DaemonOptions::logging_to(card.path() / "piv_card.log"));
    vpcd.accept_from(bridge);
    const Bytes atr = vpcd.exchange({kGetAtr});
    ASSERT_FALSE(atr.empty());

    auto pin_block = [](const std::string& pin) {
        Bytes block = to_bytes(pin);
        block.resize(8, 0xFF);
        return concat(from_hex("0020008008"), block);
    };
    // GENERAL AUTHENTICATE with 9C's P-256 key over a 32-byte digest.
    const Bytes sign = concat(from_hex("0087119c267c2482008120"), Bytes(32, 0x5A));
    const struct {
        const char* what;
        Bytes command;
        const char* status;
    } steps[] = {
        {"the tries, before any VERIFY", from_hex("0020008000"), "63c3"},
        {"9C without a VERIFY", sign, "6982"},
        {"a wrong PIN", pin_block("13572468"), "63c2"},
        {"the tries after it", from_hex("0020008000"), "63c2"},
        {"the right PIN", pin_block(card.pin()), "9000"},
        {"verified", from_hex("0020008000"), "9000"},
        {"9C's signature", sign, "9000"},
        {"9C again without a VERIFY", sign, "6982"},
        {"the right PIN again", pin_block(card.pin()), "9000"},
        {"9C, after a presence poll", sign, "9000"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (std::string(step.what).find("poll") != std::string::npos) {
            EXPECT_EQ(vpcd.exchange({kGetAtr}), atr);
        }
        EXPECT_EQ(status(vpcd.exchange(step.command)), step.status);
    }
    EXPECT_EQ(card.pin_tries(), 3);
    EXPECT_TRUE(bridge.running()) << bridge.describe();
}

}  // namespace
