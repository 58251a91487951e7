#pragma once
// Minisign signatures (Ed25519; the legacy "Ed" form over the message and the
// pre-hashed "ED" form over its BLAKE2b-512 digest), verified with OpenSSL.
// Used for the signed endpoint lists and for self-update packages.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bm::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false; // "ED": the signature covers BLAKE2b-512(message)
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment; // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The two-line text of a public key file: "untrusted comment: ..." and the key.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// The four-line text of a signature file: untrusted comment, signature,
// "trusted comment: ..." and the global signature over signature and comment.
std::expected<Signature, std::string> parse_signature(std::string_view text);
// Checks key id, signature and global signature; the error names the first
// check that failed.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view message);

// Places up to `cap` bytes of the message in `dest` and answers how many (0
// at its end), or why it cannot.
using MessageReader = std::function<std::expected<std::size_t, std::string>(char* dest, std::size_t cap)>;
// The same checks over a message of `length` bytes read piece by piece (a
// large file): the pre-hashed form hashes it as it comes; the legacy form
// signs the message itself, so that one is gathered whole, `length` bytes
// reserved once. A message of any other length is refused.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, const MessageReader& read,
                                        std::uint64_t length);

// Standard Base64 with padding; anything else (other alphabets, missing
// padding, stray bits, white space) is refused.
std::optional<std::string> base64_decode(std::string_view text);

} // namespace bm::minisign
