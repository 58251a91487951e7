/*
 * Builds minisign-format texts from an Ed25519 key held only in OpenSSL memory. The constructor
 * makes the key and a random 8-byte key id. The public key and signature texts both join an
 * algorithm tag, that id and raw bytes, then Base64 the result. signed_list wraps a signature text
 * into a JSON body.
 */
#include "support/minisign_signer.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

namespace bm::test {

std::string base64_encode(std::string_view bytes) {
    // EVP_EncodeBlock writes 4 padded characters per 3-byte group plus a NUL. For example, 5 bytes
    // give 4*((5+2)/3) = 8 characters and 1 more for the NUL, and the resize keeps only the
    // returned count.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Throws if key generation or the random id fails, so every constructed key has both.
MinisignKey::MinisignKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!key_ || RAND_bytes(key_id.data(), static_cast<int>(key_id.size())) != 1)
        throw std::runtime_error("cannot make a test key");
}

std::string MinisignKey::public_key_text() const {
    unsigned char pk[32];
    std::size_t len = sizeof pk;
    if (EVP_PKEY_get_raw_public_key(key_.get(), pk, &len) != 1) throw std::runtime_error("raw public key");
    // The key line is 2 tag bytes, the 8 id bytes and the 32 key bytes: 42 bytes, or 56 Base64
    // characters.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw.append(reinterpret_cast<const char*>(pk), len);
    // The comment minisign itself writes (the key id as 16 hex digits), so
    // the file has the 152-character Base64 form of a real key.
    std::string id_hex;
    // The bytes are walked from last to first, so the hex shows the id read as a little-endian
    // number.
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it)
        id_hex += fmt::format("{:02X}", *it);
    return "untrusted comment: minisign public key " + id_hex + "\n" + base64_encode(raw) + "\n";
}

std::string MinisignKey::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    // Ed25519 takes no separate digest and signs in one EVP_DigestSign call, giving 64 bytes.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
            1)
        throw std::runtime_error("sign");
    return std::string(reinterpret_cast<const char*>(sig), len);
}

std::string MinisignKey::signature_text(std::string_view message, const SignOptions& opt) const {
    std::string signed_over(message);
    // In prehashed mode the 64-byte BLAKE2b-512 digest is signed in place of the message.
    if (opt.prehashed) {
        unsigned char digest[64];
        unsigned int n = 0;
        EVP_Digest(message.data(), message.size(), digest, &n, EVP_blake2b512(), nullptr);
        signed_over.assign(reinterpret_cast<const char*>(digest), n);
    }
    const std::string sig = sign(signed_over);
    std::string raw = opt.prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw += sig;
    // The global signature covers the raw signature followed by the trusted comment, tying that
    // comment to this signature.
    const std::string global = sign(sig + opt.trusted_comment);
    return "untrusted comment: signature from minisign secret key\n" + base64_encode(raw) +
           "\ntrusted comment: " + opt.trusted_comment + "\n" + base64_encode(global) + "\n";
}

std::string MinisignKey::signed_list(std::string_view data, const SignOptions& opt) const {
    nlohmann::ordered_json body;
    body["data"] = std::string(data);
    // ordered_json keeps "data" before "sig", and sig is the Base64 of the whole four-line
    // signature text.
    body["sig"] = base64_encode(signature_text(data, opt));
    return body.dump();
}

} // namespace bm::test
