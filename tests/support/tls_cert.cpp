/*
 * Makes a P-256 key and a self-signed X.509 v3 certificate, subject and issuer both CN=test, valid
 * from an hour ago for seven days. Its subjectAltName comes from the given names, and CA:TRUE lets
 * the certificate file double as the CA file to trust. Both are written as PEM, the key
 * unencrypted, into cert.pem and key.pem; a failure to make the key, an extension or the
 * signature, or to open a file, throws runtime_error.
 */
#include "support/tls_cert.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace bm::test {

TestCert make_test_cert(const std::filesystem::path& dir, const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ips) {
    std::filesystem::create_directories(dir);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) throw std::runtime_error("test cert: key");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // The version field counts from zero, so 2 marks an X.509 v3 certificate.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    // Issuer equal to subject, together with signing by its own key, makes the certificate
    // self-signed.
    X509_set_issuer_name(cert.get(), name);

    std::string san;
    for (const auto& d : dns_names)
        san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& i : ips)
        san += (san.empty() ? "" : ",") + std::string("IP:") + i;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    auto add_ext = [&](int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (ext == nullptr) throw std::runtime_error("test cert: extension");
        // X509_add_ext keeps its own copy, so the extension is freed here.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (!san.empty()) add_ext(NID_subject_alt_name, san);
    // Critical CA:TRUE lets a TLS client that trusts this one file verify the server's chain.
    add_ext(NID_basic_constraints, "critical,CA:TRUE");
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("test cert: sign");

    TestCert out{dir / "cert.pem", dir / "key.pem"};
    FILE* f = std::fopen(out.cert_file.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("test cert: write");
    PEM_write_X509(f, cert.get());
    std::fclose(f);
    f = std::fopen(out.key_file.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("test cert: write");
    PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    return out;
}

} // namespace bm::test
