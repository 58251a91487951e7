#pragma once
// A throw-away self-signed certificate for loopback TLS servers in tests.

#include <filesystem>
#include <string>
#include <vector>

namespace bm::test {

struct TestCert {
    std::filesystem::path cert_file; // PEM certificate (also the CA file to trust)
    std::filesystem::path key_file;  // PEM private key
};

// Writes cert.pem and key.pem into `dir` for a certificate valid for the
// given DNS names and IP addresses (subjectAltName).
TestCert make_test_cert(const std::filesystem::path& dir, const std::vector<std::string>& dns_names = {"localhost"},
                        const std::vector<std::string>& ips = {"127.0.0.1"});

} // namespace bm::test
