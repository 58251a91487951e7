#pragma once
// A throw-away minisign key pair for tests: public key texts in the forms the
// launcher reads, and signatures in both minisign algorithms. Keys live in
// memory only; no secret key ever reaches a file.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace bm::test {

std::string base64_encode(std::string_view bytes);

struct SignOptions {
    bool prehashed = true; // "ED" (BLAKE2b-512 of the message); false: legacy "Ed"
    std::string trusted_comment = "timestamp:1700000000\tfile:endpoints.json";
};

class MinisignKey {
  public:
    MinisignKey();

    // "untrusted comment: ..." and the key line, each ending in a line feed.
    std::string public_key_text() const;
    // Base64 of that text: the form of the updater key setting.
    std::string public_key_setting() const { return base64_encode(public_key_text()); }
    // The four-line signature file text over `message`.
    std::string signature_text(std::string_view message, const SignOptions& opt = {}) const;
    // A SignedList body whose `data` is `data` and whose `sig` signs it.
    std::string signed_list(std::string_view data, const SignOptions& opt = {}) const;

    std::array<std::uint8_t, 8> key_id{};

  private:
    std::string sign(std::string_view message) const;
    struct Free {
        void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
};

} // namespace bm::test
