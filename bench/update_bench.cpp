// Peak memory of the self-updater's download: an endless package body with
// no announced length (cut at the 256 MiB cap), then a signed package of
// BENCH_BIG_MB MiB downloaded and verified. The server runs in a child
// process, so only the updater's own memory counts.
//   update_bench WORK_DIR MIB
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_util.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"
#include "update/updater.hpp"

namespace {

// Reads up to a newline, which it drops, or to EOF. A child that exits without writing therefore
// gives an empty line instead of a hang.
std::string read_line(FILE* in) {
    std::string line;
    for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in))
        line += static_cast<char>(c);
    return line;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s WORK_DIR MIB\n", argv[0]);
        return 64;
    }
    const std::filesystem::path work = argv[1];
    const std::size_t mib = std::strtoull(argv[2], nullptr, 10);
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    // The fork comes before the package is built, so the MiB-sized package and the server live
    // only in the child and stay out of the RUSAGE_SELF peaks below.
    const pid_t server = ::fork();
    if (server == 0) {
        ::close(fds[0]);
        // mib << 20 turns MiB into bytes, e.g. 64 gives 67108864. Each byte is derived from its
        // own index rather than repeating one value.
        std::string package(mib << 20, '\0');
        for (std::size_t i = 0; i < package.size(); ++i)
            package[i] = static_cast<char>(i * 2654435761u >> 13);
        bm::test::MinisignKey key;
        const std::string signature = key.signature_text(package, {.trusted_comment = "version:27.1.1"});
        bm::test::HttpServer srv;
        srv.file("/endless", "", {{.endless = true}});
        srv.file("/pkg", package);
        // The three lines must arrive in this order: the base URL, the public key setting, then
        // the signature. The signature is base64-encoded so the parent can read it back as a
        // single line.
        const std::string hello =
            srv.url("/") + "\n" + key.public_key_setting() + "\n" + bm::test::base64_encode(signature) + "\n";
        (void)!::write(fds[1], hello.data(), hello.size());
        ::close(fds[1]);
        for (;;)
            ::pause();
    }
    ::close(fds[1]);
    // The parent closes its copy of the write end first, so EOF reaches read_line once the child's
    // end closes.
    FILE* in = ::fdopen(fds[0], "r");
    const std::string base = read_line(in);
    const std::string pubkey = read_line(in);
    const std::string signature = read_line(in);

    auto settings = bm::update::build_settings("26.1115.1", pubkey);
    // The peak RSS is a high-water mark, so every later line includes the stages before it. This
    // first one is the process before any download.
    std::printf("baseline           peak RSS %5ld MiB\n", bench::peak_rss_mb(RUSAGE_SELF));

    bm::update::OfferedUpdate endless;
    endless.download_url = base + "endless";
    // No length is announced for this body, so the download should end in an error at the cap.
    // That error is printed, and a success prints accepted?! instead.
    const auto cut = bm::update::download_package(settings, endless, {}, work);
    std::printf("endless body       peak RSS %5ld MiB  (%s)\n", bench::peak_rss_mb(RUSAGE_SELF),
                cut ? "accepted?!" : cut.error().c_str());

    bm::update::OfferedUpdate offer;
    offer.version = "27.1.1";
    offer.download_url = base + "pkg";
    offer.signature = signature;
    const auto u = bench::measure([&] {
        auto package = bm::update::download_package(settings, offer, {}, work);
        if (!package) {
            std::printf("download failed: %s\n", package.error().c_str());
            return;
        }
        const auto verified = bm::update::verify_package(settings, offer, *package);
        std::printf("%zu MiB package    verified: %s\n", mib, verified ? "yes" : verified.error().c_str());
        bm::update::discard_package(*package);
    });
    std::printf("%zu MiB package    peak RSS %5ld MiB  %.2f s\n", mib, bench::peak_rss_mb(RUSAGE_SELF), u.wall);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    return 0;
}
