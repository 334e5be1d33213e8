/*
 * Emulates a PIV smart card from a folder of keys, certificates, PIN and retry count. The
 * constructor loads the keys and builds each data object once, so GET DATA later only looks up
 * stored bytes. process parses an APDU, gathers chained commands in chain_ and hands the whole
 * command to respond, which picks a handler by instruction. Answers with data go through with_data
 * into pending_, and next_part cuts them into parts that GET RESPONSE fetches. verify sets the
 * flags that general_authenticate checks before it uses a private key, while reset and a SELECT of
 * the management application clear them.
 */
#include "piv_applet.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace piv {

namespace {

// Status words, sent high byte first at the end of each answer. Some serve more than one case:
// 6985 answers both a broken command chain and a GET RESPONSE with nothing pending, and 6D00 also
// answers PIV instructions while the other application is selected.
constexpr unsigned short kOk = 0x9000;
constexpr unsigned short kWrongLength = 0x6700;
constexpr unsigned short kSecurityStatus = 0x6982;
constexpr unsigned short kBlocked = 0x6983;
constexpr unsigned short kConditionsOfUse = 0x6985;
constexpr unsigned short kWrongData = 0x6A80;
constexpr unsigned short kNotFound = 0x6A82;
constexpr unsigned short kWrongP1P2 = 0x6A86;
constexpr unsigned short kReferenceNotFound = 0x6A88;
constexpr unsigned short kInsNotSupported = 0x6D00;
constexpr unsigned short kClaNotSupported = 0x6E00;

// Both the ceiling for the stored count and the value a correct PIN restores. It must stay below
// 16, because verify puts the count in the low four bits of 63Cx.
constexpr int kMaxTries = 3;
constexpr unsigned char kPinReference = 0x80;  // the PIV Card Application PIN

// The PIV application's AID; SELECT may name any prefix of it from its RID on.
const Bytes kPivAid = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
// Unlike the PIV AID, this one is matched only in full.
const Bytes kYubicoManagementAid = {0xA0, 0x00, 0x00, 0x05, 0x27, 0x47, 0x11, 0x17};

// The firmware version a YubiKey 5 answers: from 5 on, the serial has an
// instruction of its own in the PIV application.
const Bytes kYubicoVersion = {0x05, 0x04, 0x03};

Bytes status(unsigned short sw) { return {static_cast<unsigned char>(sw >> 8), static_cast<unsigned char>(sw)}; }

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes the text up to the first CR or LF, so a folder file may end with a newline without it
// becoming part of the PIN or number.
std::string read_line(const std::filesystem::path& path) {
    Bytes bytes = read_file(path);
    std::string text(bytes.begin(), bytes.end());
    text.erase(std::find_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }), text.end());
    return text;
}

// BER-TLV with a one- or two-byte tag and a definite length.
Bytes tlv(std::uint32_t tag, const Bytes& value) {
    Bytes out;
    // Leading zero bytes of the tag are left out: 0x5FC105 is written as 5F C1 05, 0x5F2F as 5F 2F
    // and 0x53 as the single byte 53.
    if (tag > 0xFFFF) out.push_back(static_cast<unsigned char>(tag >> 16));
    if (tag > 0xFF) out.push_back(static_cast<unsigned char>(tag >> 8));
    out.push_back(static_cast<unsigned char>(tag));
    std::size_t n = value.size();
    // The shortest length form is chosen: 100 bytes give 64, 200 give 81 C8 and 300 give 82 01 2C.
    // Two length bytes reach 65535, the largest value this function can describe.
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n <= 0xFF) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The TLVs of a constructed value with one-byte tags, as GENERAL
// AUTHENTICATE's template carries them; none when it does not parse.
std::optional<std::map<unsigned char, Bytes>> parse_template(const Bytes& data) {
    // A tag that occurs twice keeps its last value, since the map holds one entry for each tag.
    // Empty input parses to an empty map, which is not the same as a failed parse.
    std::map<unsigned char, Bytes> out;
    for (std::size_t at = 0; at < data.size();) {
        unsigned char tag = data[at++];
        if (at >= data.size()) return std::nullopt;
        std::size_t length = data[at++];
        // In the long form the low bits say how many length bytes follow: 82 01 04 means two bytes
        // and a length of 260.
        if (length == 0x81 || length == 0x82) {
            std::size_t bytes = length - 0x80;
            if (at + bytes > data.size()) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | data[at++];
        } else if (length > 0x80) {
            return std::nullopt;
        }
        // Must come before the copy, which would otherwise read past the end of the data. A length
        // of zero passes and stores an empty value, which general_authenticate relies on for tag
        // 82.
        if (at + length > data.size()) return std::nullopt;
        out[tag] = Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + length));
        at += length;
    }
    return out;
}

// The container of a slot's certificate (SP 800-73-4 part 1, table 3).
std::uint32_t certificate_tag(unsigned char slot) {
    switch (slot) {
    case 0x9A: return 0x5FC105;
    case 0x9C: return 0x5FC10A;
    case 0x9D: return 0x5FC10B;
    case 0x9E: return 0x5FC101;
    default: return 0;
    }
}

// Returns PIV's algorithm number, or 0 for a key of another type, size or curve. The constructor
// refuses a key with 0, so the keys in keys_ have one of the three numbers.
unsigned char algorithm_of(EVP_PKEY* pkey) {
    if (EVP_PKEY_base_id(pkey) == EVP_PKEY_RSA && EVP_PKEY_get_bits(pkey) == 2048) return 0x07;
    if (EVP_PKEY_base_id(pkey) == EVP_PKEY_EC) {
        char curve[64] = {};
        if (EVP_PKEY_get_utf8_string_param(pkey, "group", curve, sizeof curve, nullptr) != 1) return 0;
        if (std::string(curve) == "prime256v1") return 0x11;
        if (std::string(curve) == "secp384r1") return 0x14;
    }
    return 0;
}

// RSA: the block as it came (the caller padded it). EC: an ECDSA signature
// of the bytes as a digest, DER-encoded, as PIV hands it out.
std::optional<Bytes> private_key_operation(EVP_PKEY* pkey, unsigned char algorithm, const Bytes& input) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey, nullptr),
                                                                     EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return std::nullopt;
    // Without padding, OpenSSL needs an input exactly as long as the modulus, 256 bytes here;
    // general_authenticate has checked that length before the call.
    if (algorithm == 0x07 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) return std::nullopt;
    std::size_t size = 0;
    // With no output buffer this call only reports the largest size the result may have. A
    // DER-encoded ECDSA signature varies in length and is often shorter, so the buffer is cut to
    // the real size after the second call.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &size, input.data(), input.size()) != 1) return std::nullopt;
    Bytes out(size);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &size, input.data(), input.size()) != 1) return std::nullopt;
    out.resize(size);
    return out;
}

}  // namespace

// Throws when the PIN, serial or tries file cannot be read. A stored count outside 0 to 3 is
// pulled into that range, so 7 becomes 3.
Applet::Applet(std::filesystem::path folder) : folder_(std::move(folder)) {
    pin_ = read_line(folder_ / "pin");
    serial_ = static_cast<std::uint32_t>(std::stoul(read_line(folder_ / "serial")));
    tries_ = std::clamp(std::stoi(read_line(folder_ / "tries")), 0, kMaxTries);

    const unsigned char slots[] = {0x9A, 0x9C, 0x9D, 0x9E};
    for (unsigned char slot : slots) {
        char name[16];
        std::snprintf(name, sizeof name, "%02x", slot);
        std::filesystem::path key_file = folder_ / (std::string(name) + ".key.pem");
        // A slot without a key file is left out: it gets no entry in keys_ and no certificate
        // object. Once the key file exists, the certificate file must too, or read_file throws.
        if (!std::filesystem::exists(key_file)) continue;
        std::FILE* f = std::fopen(key_file.c_str(), "r");
        if (f == nullptr) throw std::runtime_error("cannot read " + key_file.string());
        EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        if (pkey == nullptr) throw std::runtime_error("no private key in " + key_file.string());
        // The shared pointer takes ownership at once, so the key is freed even when the algorithm
        // check below throws.
        Key key{std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free), algorithm_of(pkey)};
        if (key.algorithm == 0) throw std::runtime_error("a key PIV does not hold in " + key_file.string());
        keys_[slot] = key;
        Bytes der = read_file(folder_ / (std::string(name) + ".cert.der"));
        // CertInfo 00: not compressed; the error detection code, empty.
        objects_[certificate_tag(slot)] =
            tlv(0x53, concat({tlv(0x70, der), tlv(0x71, {0x00}), tlv(0xFE, {})}));
    }

    // The discovery object: the PIV AID, and the PIV PIN as the card's only PIN.
    objects_[0x7E] = tlv(0x7E, concat({tlv(0x4F, kPivAid), tlv(0x5F2F, {0x40, 0x00})}));
    // The CHUID: a FASC-N, the GUID the card's serial is made from, an
    // expiry date, and an empty issuer signature.
    Bytes fascn(25, 0);
    // Twelve fixed bytes and the four of the serial make the 16 bytes of the GUID. For serial
    // 0x01020304 the loop appends 01 02 03 04 here and writes the same bytes to positions 17 to 20
    // of the FASC-N.
    Bytes guid = {'s', 'i', 'g', 'n', 'p', 'r', 'o', 'b', 'e', 0, 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8) {
        guid.push_back(static_cast<unsigned char>(serial_ >> shift));
        fascn[static_cast<std::size_t>(20 - shift / 8)] = static_cast<unsigned char>(serial_ >> shift);
    }
    objects_[0x5FC102] = tlv(0x53, concat({tlv(0x30, fascn), tlv(0x34, guid), tlv(0x35, to_bytes("20991231")),
                                           tlv(0x3E, {}), tlv(0xFE, {})}));
    // The CCC: a card identifier under the GSC-IS RID, version 2.1 of the
    // container and of the grammar, no extended application or PKI of CAC.
    Bytes card_identifier = {0xA0, 0x00, 0x00, 0x01, 0x16, 0xFF, 0x02};
    // Pads the identifier with zeros from 7 bytes to its full 21.
    card_identifier.resize(21, 0x00);
    objects_[0x5FC107] = tlv(0x53, concat({tlv(0xF0, card_identifier), tlv(0xF1, {0x21}), tlv(0xF2, {0x21}),
                                           tlv(0xF3, {}), tlv(0xF4, {0x00}), tlv(0xF5, {0x10}), tlv(0xF6, {}),
                                           tlv(0xF7, {}), tlv(0xFA, {}), tlv(0xFB, {}), tlv(0xFC, {}),
                                           tlv(0xFD, {}), tlv(0xFE, {})}));
    // Key history: no retired keys, on the card or off it.
    objects_[0x5FC10C] = tlv(0x53, concat({tlv(0xC1, {0x00}), tlv(0xC2, {0x00}), tlv(0xFE, {})}));
}

Bytes Applet::atr() const {
    // T=1 (ykcs11 connects with T=1 alone); historical bytes of no card model.
    Bytes atr = {0x3B, 0x8C, 0x80, 0x01};
    // These must be exactly 12 characters, because the low half of the second ATR byte, 8C,
    // announces 12 historical bytes.
    for (char c : std::string("signprobePIV")) atr.push_back(static_cast<unsigned char>(c));
    // The check byte is the XOR of everything after the initial 3B, so XORing from the second byte
    // through the check byte gives zero. It has to be computed after the historical bytes are in
    // place.
    unsigned char check = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
    atr.push_back(check);
    return atr;
}

// tries_ is deliberately not restored here: a power cycle ends a verified session but gives back
// no PIN tries.
void Applet::reset() {
    piv_selected_ = true;
    verified_ = false;
    signature_allowed_ = false;
    pending_.clear();
    chain_.reset();
}

// Writes the count to a second file and renames it over the old one, so a reader finds either the
// old count or the new one, not a half-written file. The inner block closes the stream, and so
// flushes it, before the rename.
void Applet::save_tries() const {
    std::filesystem::path file = folder_ / "tries";
    std::filesystem::path fresh = folder_ / "tries.new";
    {
        std::ofstream out(fresh, std::ios::trunc);
        out << tries_ << "\n";
        if (!out) throw std::runtime_error("cannot write " + fresh.string());
    }
    std::filesystem::rename(fresh, file);
}

// Tells the APDU forms apart by total length and the fifth byte: four bytes carry neither data nor
// Le, five carry a short Le, a nonzero fifth byte is a short Lc, and a zero one in a longer
// command starts the extended form. For 00 CB 3F FF 05 5C 03 5F C1 05 00, n is 11 and lc is 5, so
// n equals 6 + lc and the last byte is Le.
Bytes Applet::process(const Bytes& apdu) {
    if (apdu.size() < 4) return status(kWrongLength);
    Command command;
    command.cla = apdu[0];
    command.ins = apdu[1];
    command.p1 = apdu[2];
    command.p2 = apdu[3];
    std::size_t n = apdu.size();
    if (n == 5) {
        command.has_le = true;
        // An Le of zero asks for the most its form can express: 256 here, 65536 in the extended
        // form.
        command.le = apdu[4] == 0 ? 256 : apdu[4];
    } else if (n > 5 && apdu[4] != 0) {
        std::size_t lc = apdu[4];
        if (n != 5 + lc && n != 6 + lc) return status(kWrongLength);
        command.data.assign(apdu.begin() + 5, apdu.begin() + 5 + static_cast<long>(lc));
        if (n == 6 + lc) {
            command.has_le = true;
            command.le = apdu.back() == 0 ? 256 : apdu.back();
        }
    } else if (n == 7) {
        command.has_le = true;
        std::size_t le = static_cast<std::size_t>(apdu[5]) << 8 | apdu[6];
        command.le = le == 0 ? 65536 : le;
    } else if (n > 7) {
        std::size_t lc = static_cast<std::size_t>(apdu[5]) << 8 | apdu[6];
        if (lc == 0 || (n != 7 + lc && n != 9 + lc)) return status(kWrongLength);
        command.data.assign(apdu.begin() + 7, apdu.begin() + 7 + static_cast<long>(lc));
        if (n == 9 + lc) {
            command.has_le = true;
            std::size_t le = static_cast<std::size_t>(apdu[n - 2]) << 8 | apdu[n - 1];
            command.le = le == 0 ? 65536 : le;
        }
    }

    // GET RESPONSE has to be handled before pending_ is cleared below, or the rest of a long
    // answer would be lost. It also returns before the chaining code, so it leaves a chain in
    // progress as it is.
    if (command.ins == 0xC0 && (command.cla & ~0x10) == 0) return next_part(command.has_le ? command.le : 256);
    // Whatever was pending is dropped by any other command.
    pending_.clear();
    if ((command.cla & ~0x10) != 0) {
        chain_.reset();
        return status(kClaNotSupported);
    }
    // Class bit 0x10 says that more of this command follows. The data is only collected and
    // answered with 9000; nothing runs until a command without the bit arrives.
    if (command.cla & 0x10) {
        // Each link must repeat the instruction and parameters of the first. A mismatch drops the
        // whole chain, and the command that caused it is not run either.
        if (chain_ && (chain_->ins != command.ins || chain_->p1 != command.p1 || chain_->p2 != command.p2)) {
            chain_.reset();
            return status(kConditionsOfUse);
        }
        if (!chain_) {
            chain_ = command;
            // Clears the chaining bit, so the assembled command looks like one sent in a single
            // piece.
            chain_->cla = 0;
        } else {
            chain_->data.insert(chain_->data.end(), command.data.begin(), command.data.end());
        }
        return status(kOk);
    }
    if (chain_) {
        if (chain_->ins != command.ins || chain_->p1 != command.p1 || chain_->p2 != command.p2) {
            chain_.reset();
            return status(kConditionsOfUse);
        }
        chain_->data.insert(chain_->data.end(), command.data.begin(), command.data.end());
        // Le comes from the last link, since that is the one whose answer carries the data.
        chain_->has_le = command.has_le;
        chain_->le = command.le;
        command = *chain_;
        chain_.reset();
    }
    return respond(command);
}

Bytes Applet::respond(const Command& command) {
    // Without an Le the answer may still carry data, up to 256 bytes in the first part.
    std::size_t le = command.has_le ? command.le : 256;
    switch (command.ins) {
    case 0xA4:
        return select(command);
    case 0xCB:
        return piv_selected_ ? get_data(command) : status(kInsNotSupported);
    case 0x20:
        return piv_selected_ ? verify(command) : status(kInsNotSupported);
    case 0x87:
        return piv_selected_ ? general_authenticate(command) : status(kInsNotSupported);
    case 0xFD:
        return piv_selected_ ? with_data(kYubicoVersion, le) : status(kInsNotSupported);
    case 0xF8:
        return piv_selected_ ? with_data({static_cast<unsigned char>(serial_ >> 24),
                                          static_cast<unsigned char>(serial_ >> 16),
                                          static_cast<unsigned char>(serial_ >> 8),
                                          static_cast<unsigned char>(serial_)},
                                         le)
                             : status(kInsNotSupported);
    default:
        return status(kInsNotSupported);
    }
}

Bytes Applet::select(const Command& command) {
    if (command.p1 != 0x04) return status(kNotFound);
    const Bytes& aid = command.data;
    // Accepts a prefix of 5 to 11 bytes; the size checks also keep std::equal from running past
    // the end of kPivAid. A name that matches neither application leaves the current selection
    // unchanged.
    bool piv = aid.size() >= 5 && aid.size() <= kPivAid.size() && std::equal(aid.begin(), aid.end(), kPivAid.begin());
    if (piv) {
        // Selecting the application again keeps its security status.
        piv_selected_ = true;
        // The application property template: the PIX, the authority's AID
        // and the algorithms the card offers.
        Bytes pix(kPivAid.begin() + 5, kPivAid.end());
        Bytes algorithms = concat({tlv(0x80, {0x07}), tlv(0x80, {0x11}), tlv(0x80, {0x14}), tlv(0x06, {0x00})});
        Bytes apt = tlv(0x61, concat({tlv(0x4F, pix), tlv(0x79, tlv(0x4F, Bytes(kPivAid.begin(), kPivAid.begin() + 5))),
                                      tlv(0xAC, algorithms)}));
        return with_data(apt, command.has_le ? command.le : 256);
    }
    if (aid == kYubicoManagementAid) {
        // Leaving the PIV application drops what was verified there.
        piv_selected_ = false;
        verified_ = false;
        signature_allowed_ = false;
        return status(kOk);
    }
    return status(kNotFound);
}

Bytes Applet::get_data(const Command& command) {
    if (command.p1 != 0x3F || command.p2 != 0xFF) return status(kWrongP1P2);
    const Bytes& d = command.data;
    // The data must be a single tag list, 5C, with a length that matches and a tag of one to three
    // bytes. 5C 03 5F C1 05 yields tag 0x5FC105, the certificate of slot 9A, and 5C 01 7E the
    // discovery object.
    if (d.size() < 3 || d[0] != 0x5C || d[1] != d.size() - 2 || d[1] > 3) return status(kWrongData);
    std::uint32_t tag = 0;
    for (std::size_t i = 2; i < d.size(); ++i) tag = tag << 8 | d[i];
    auto found = objects_.find(tag);
    if (found == objects_.end()) return status(kNotFound);
    return with_data(found->second, command.has_le ? command.le : 256);
}

Bytes Applet::verify(const Command& command) {
    // Drops the verification without touching the retry count. It comes before the other checks,
    // so it works for any P2 and on a blocked card.
    if (command.p1 == 0xFF && command.data.empty()) {
        verified_ = false;
        signature_allowed_ = false;
        return status(kOk);
    }
    if (command.p1 != 0x00) return status(kWrongP1P2);
    if (command.p2 != kPinReference) return status(kReferenceNotFound);
    // Stands before the PIN comparison, so once the tries are used up even the correct PIN is
    // refused. The empty VERIFY then reports 6983 as well.
    if (tries_ == 0) return status(kBlocked);
    if (command.data.empty()) {
        // The empty VERIFY: verified already, or the tries left.
        return verified_ ? status(kOk) : status(static_cast<unsigned short>(0x63C0 | tries_));
    }
    // A PIN field of the wrong length is refused without costing a try.
    if (command.data.size() != 8) return status(kWrongData);
    std::string given(command.data.begin(), command.data.end());
    // Removes the FF padding: 31 32 33 34 35 36 FF FF becomes "123456". If all eight bytes are FF,
    // find_last_not_of returns npos, adding 1 wraps to 0, and the text becomes empty.
    given.erase(given.find_last_not_of('\xFF') + 1);
    if (given == pin_) {
        // The file is rewritten only when the count changes, so repeated correct PINs cause no
        // writes.
        if (tries_ != kMaxTries) {
            tries_ = kMaxTries;
            save_tries();
        }
        verified_ = true;
        signature_allowed_ = true;
        return status(kOk);
    }
    // The lower count is on disk before the answer goes out, so ending the run does not win the
    // try back. From 3 tries a wrong PIN answers 63C2; from 1 it answers 6983.
    --tries_;
    save_tries();
    verified_ = false;
    signature_allowed_ = false;
    return tries_ == 0 ? status(kBlocked) : status(static_cast<unsigned short>(0x63C0 | tries_));
}

// P2 names the slot and P1 the algorithm, which must be that of the slot's key. A P-256 request is
// 7C 24 82 00 81 20 and 32 bytes of digest: the empty 82 asks for the response, and 81 holds the
// input.
Bytes Applet::general_authenticate(const Command& command) {
    auto key = keys_.find(command.p2);
    if (key == keys_.end()) return status(kReferenceNotFound);
    if (command.p1 != key->second.algorithm) return status(kWrongP1P2);
    std::optional<std::map<unsigned char, Bytes>> outer = parse_template(command.data);
    if (!outer || outer->size() != 1 || !outer->count(0x7C)) return status(kWrongData);
    std::optional<std::map<unsigned char, Bytes>> inner = parse_template(outer->at(0x7C));
    // Only the response to a challenge: a signature, or RSA's raw operation.
    if (!inner || !inner->count(0x81) || !inner->count(0x82) || !inner->at(0x82).empty()) return status(kWrongData);
    const Bytes& challenge = inner->at(0x81);
    unsigned char algorithm = key->second.algorithm;
    std::size_t field = algorithm == 0x11 ? 32 : 48;
    // RSA input must be exactly one 256-byte block. EC input may be shorter than the curve's field
    // but not empty or longer, so P-256 takes 1 to 32 bytes and P-384 1 to 48.
    if (algorithm == 0x07 ? challenge.size() != 256 : challenge.empty() || challenge.size() > field) {
        return status(kWrongData);
    }
    // 9E, the card-authentication key, works without the PIN; 9C's needs a
    // VERIFY before each of its operations.
    if (command.p2 == 0x9C ? !signature_allowed_ : command.p2 != 0x9E && !verified_) return status(kSecurityStatus);
    // The permission is used up before the operation, so a failed one costs it too, while
    // malformed requests refused above do not. verified_ stays set, and 9A and 9D go on working
    // without another VERIFY.
    if (command.p2 == 0x9C) signature_allowed_ = false;

    std::optional<Bytes> response = private_key_operation(key->second.pkey.get(), algorithm, challenge);
    if (!response) return status(kWrongData);
    return with_data(tlv(0x7C, tlv(0x82, *response)), command.has_le ? command.le : 256);
}

// Replaces whatever was pending. The data must not be empty, because next_part would answer 6985
// instead of success.
Bytes Applet::with_data(Bytes data, std::size_t le) {
    pending_ = std::move(data);
    return next_part(le);
}

Bytes Applet::next_part(std::size_t le) {
    if (pending_.empty()) return status(kConditionsOfUse);
    // A part holds at most 256 bytes even when an extended Le asks for more. An RSA-2048 answer is
    // 264 bytes with its two TLV headers, so at Le 256 the first part ends in 61 08 and GET
    // RESPONSE brings the last 8 bytes with 9000.
    std::size_t size = std::min(pending_.size(), std::min<std::size_t>(le, 256));
    Bytes out(pending_.begin(), pending_.begin() + static_cast<long>(size));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(size));
    if (pending_.empty()) {
        Bytes ok = status(kOk);
        out.insert(out.end(), ok.begin(), ok.end());
    } else {
        out.push_back(0x61);
        out.push_back(static_cast<unsigned char>(std::min<std::size_t>(pending_.size(), 0xFF) & 0xFF));
        // One byte cannot count more than 255 remaining bytes, so 00 stands for 256 or more: 300
        // left gives 61 00, 255 left gives 61 FF.
        if (pending_.size() > 0xFF) out.back() = 0x00;
    }
    return out;
}

}  // namespace piv
