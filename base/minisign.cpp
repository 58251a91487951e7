/*
 * Parses minisign public key and signature texts and checks a message against them with Ed25519
 * through OpenSSL. Both parsers split the text into lines, decode the Base64 line with the strict
 * base64_decode, and cut the bytes at fixed offsets into algorithm tag, key id and key or
 * signature. verify takes the message whole or through a reader callback with its expected length.
 * An "Ed" signature covers the message bytes themselves, which are buffered in full, while an "ED"
 * signature covers their BLAKE2b-512 digest, which is computed as the message streams in. Either
 * way the global signature over the signature bytes and the trusted comment must also match.
 */
#include "base/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "base/text.hpp"

namespace bm::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Standard alphabet only: '=', white space and the URL-safe '-' and '_' all give -1, which
// base64_decode treats as a refusal.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Copies exactly N bytes with no bounds check, so src must hold at least N; each caller passes a
// slice of a buffer whose length was already checked.
template <std::size_t N> void copy_into(std::array<std::uint8_t, N>& dst, std::string_view src) {
    std::memcpy(dst.data(), src.data(), N);
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Any OpenSSL failure, including a key that cannot be loaded, returns false and so reads to the
// caller as a mismatch. Ed25519 takes no separate digest, so the whole message goes to one
// EVP_DigestVerify call.
bool ed25519_verify(const std::array<std::uint8_t, 32>& pk, const std::array<std::uint8_t, 64>& sig,
                    const unsigned char* msg, std::size_t len) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg, len) == 1;
}

} // namespace

// Accepts only canonical text: a length that is a multiple of 4, '=' only in the last two places
// of the final group, and no white space. Empty text gives an empty string. Example: "TWE=" gives
// 19, 22, 4 and one pad, so n = 0x4D6100, which yields 0x4D and 0x61 ("Ma"); the dropped low byte
// is zero, as required.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // This also refuses "=" in the third place followed by a letter in the fourth.
            if (pad > 0) return std::nullopt; // data after padding
            v[k] = b64_value(c);
            if (v[k] < 0) return std::nullopt;
        }
        const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                                std::uint32_t(v[3]);
        // Bits that the padding drops must be zero (canonical encoding).
        if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
        out.push_back(static_cast<char>((n >> 16) & 0xff));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    }
    return out;
}

// The key line must decode to 42 bytes: a 2-byte algorithm tag, an 8-byte key id and a 32-byte
// Ed25519 key. Any lines after it may only be blank.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    const auto lines = split_lines(text);
    if (lines.empty() || !lines[0].starts_with(kUntrusted))
        return std::unexpected(std::string("missing untrusted comment line"));
    if (lines.size() < 2) return std::unexpected(std::string("missing key line"));
    for (std::size_t i = 2; i < lines.size(); ++i)
        if (!trim_white_space(lines[i], WhiteSpace::Ascii).empty())
            return std::unexpected(std::string("unexpected text after the key line"));
    const auto raw = base64_decode(trim_white_space(lines[1], WhiteSpace::Ascii));
    if (!raw) return std::unexpected(std::string("key line is not Base64"));
    if (raw->size() != 42) return std::unexpected(std::string("key has the wrong length"));
    if (raw->substr(0, 2) != "Ed") return std::unexpected(std::string("unsupported key algorithm"));
    PublicKey pk;
    copy_into(pk.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(pk.key, std::string_view(*raw).substr(10, 32));
    return pk;
}

// The second line decodes to 74 bytes (tag, 8-byte key id, 64-byte signature), and the tag "ED"
// marks a prehashed signature. The trusted comment is kept untrimmed because its exact bytes are
// signed.
std::expected<Signature, std::string> parse_signature(std::string_view text) {
    const auto lines = split_lines(text);
    if (lines.empty() || !lines[0].starts_with(kUntrusted))
        return std::unexpected(std::string("missing untrusted comment line"));
    if (lines.size() < 4) return std::unexpected(std::string("incomplete signature"));
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!trim_white_space(lines[i], WhiteSpace::Ascii).empty())
            return std::unexpected(std::string("unexpected text after the signature"));
    const auto raw = base64_decode(trim_white_space(lines[1], WhiteSpace::Ascii));
    if (!raw) return std::unexpected(std::string("signature line is not Base64"));
    if (raw->size() != 74) return std::unexpected(std::string("signature has the wrong length"));
    Signature sig;
    const std::string_view alg = std::string_view(*raw).substr(0, 2);
    if (alg == "ED")
        sig.prehashed = true;
    else if (alg != "Ed")
        return std::unexpected(std::string("unsupported signature algorithm"));
    copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
    if (!lines[2].starts_with(kTrusted)) return std::unexpected(std::string("missing trusted comment line"));
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    const auto global = base64_decode(trim_white_space(lines[3], WhiteSpace::Ascii));
    if (!global || global->size() != 64) return std::unexpected(std::string("bad global signature"));
    copy_into(sig.global_signature, *global);
    return sig;
}

// Serves the in-memory message to the streaming verify in pieces of at most cap bytes, returning 0
// once it is used up.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view message) {
    std::size_t at = 0;
    const MessageReader read = [&](char* dest, std::size_t cap) -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min(cap, message.size() - at);
        if (n > 0) std::memcpy(dest, message.data() + at, n);
        at += n;
        return n;
    };
    return verify(key, sig, read, message.size());
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, const MessageReader& read,
                                        std::uint64_t length) {
    // A key id mismatch is refused before any of the message is read.
    if (key.key_id != sig.key_id) return std::unexpected(std::string("signed by another key"));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> hash;
    std::string whole;
    if (sig.prehashed) {
        hash.reset(EVP_MD_CTX_new());
        if (!hash || EVP_DigestInit_ex(hash.get(), EVP_blake2b512(), nullptr) != 1)
            return std::unexpected(std::string("cannot hash the message"));
    } else {
        whole.reserve(static_cast<std::size_t>(length));
    }
    std::vector<char> piece(1 << 16);
    std::uint64_t total = 0;
    for (;;) {
        auto n = read(piece.data(), piece.size());
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
        total += *n;
        // Stops as soon as more than length bytes arrive, so a growing source cannot make the
        // unhashed path buffer without limit. The check after the loop reports both this case and
        // a short read.
        if (total > length) break;
        if (hash) {
            if (EVP_DigestUpdate(hash.get(), piece.data(), *n) != 1)
                return std::unexpected(std::string("cannot hash the message"));
        } else {
            whole.append(piece.data(), *n);
        }
    }
    if (total != length) return std::unexpected(std::string("the message changed while it was read"));
    if (hash) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(hash.get(), digest, &len) != 1)
            return std::unexpected(std::string("cannot hash the message"));
        if (!ed25519_verify(key.key, sig.signature, digest, len))
            return std::unexpected(std::string("signature does not match"));
    } else if (!ed25519_verify(key.key, sig.signature, reinterpret_cast<const unsigned char*>(whole.data()),
                               whole.size())) {
        return std::unexpected(std::string("signature does not match"));
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment, which
    // binds the comment to this particular signature.
    std::string global_msg(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global_msg += sig.trusted_comment;
    if (!ed25519_verify(key.key, sig.global_signature, reinterpret_cast<const unsigned char*>(global_msg.data()),
                        global_msg.size()))
        return std::unexpected(std::string("trusted comment does not match"));
    return {};
}

} // namespace bm::minisign
