// What a download pool holds open and in memory is bounded by its
// connections, however many split files the manifest lists.

#include <gtest/gtest.h>

#include <fstream>
#include <sys/resource.h>

#include "download_fixture.hpp"
#include "support/descriptor_limit.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;

// Peak resident memory of this process in KiB (VmHWM).
std::uint64_t peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    return 0;
}

// Starts the peak over from what is resident now.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

using test::DescriptorLimit;

// AddressSanitizer keeps freed blocks in its quarantine and ThreadSanitizer
// shadows every byte, so the peak resident memory of a sanitized build says
// nothing about what the pool holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct LimitCase {
    const char* name;
    std::size_t files;
    std::uint64_t chunk;
    std::uint64_t peak_mib; // growth of the peak resident memory allowed
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class PoolLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PoolLimits, BoundedByTheConnections) {
    const auto c = GetParam();
    test::HttpServer srv;
    test::TempDir dir;
    // Two parts each: a file is open from its first part to its last.
    const auto content = std::make_shared<const std::string>(test::pseudo_random_bytes(c.chunk + 1, 41));
    const std::string digest = sha256_hex(*content);
    std::vector<FileEntry> files;
    for (std::size_t i = 0; i < c.files; ++i) {
        const std::string path = "MarrowgateGame/Content/Paks/p" + std::to_string(i) + ".pak";
        files.push_back({path, content->size(), digest});
        srv.file("/g/" + path, content);
    }
    auto plan = test::small_plan({srv.url("/g")});
    plan.chunk_size = plan.split_threshold = c.chunk;
    plan.connections = 8;
    auto d = new_downloader(std::move(plan));

    DescriptorLimit limit(1024);
    reset_peak_rss();
    const std::uint64_t before = peak_rss_kib();
    VerifyCache cache;
    auto out = run_download_pool(*d, dir.path(), files, cache, {});
    const std::uint64_t grew_mib = (peak_rss_kib() - before) / 1024;

    EXPECT_EQ(out.failed.size(), 0u) << (out.failed.empty() ? "" : out.failed[0].second);
    EXPECT_EQ(out.downloaded.size(), c.files);
    EXPECT_EQ(cache.files.size(), c.files);
    for (const auto& f : files) {
        std::error_code ec;
        ASSERT_EQ(fs::file_size(dir / f.path, ec), content->size()) << f.path;
    }
    // The descriptor bound and the files were checked above; only the memory
    // bound is left out.
    if (kSanitized) GTEST_SKIP() << "peak memory is not measured under a sanitizer (quarantine and shadow memory)";
    EXPECT_LE(grew_mib, c.peak_mib);
    RecordProperty("peak_growth_mib", static_cast<int>(grew_mib));
}

INSTANTIATE_TEST_SUITE_P(Download, PoolLimits,
                         ::testing::Values(LimitCase{"600 split files under 1024 descriptors", 600, 4096, 48},
                                           LimitCase{"96 split files of 1 MiB parts", 96, 1 << 20, 48}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

} // namespace
} // namespace bm
