// The background device reports against a loopback API: what is sent, with
// which token, what is logged, and that the previous snapshot changes only
// after the server accepted a report.
#include "device_reports.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/version.hpp"
#include "fingerprint/collect.hpp"
#include "fingerprint/device_report.hpp"
#include "fingerprint/prev_store.hpp"
#include "server/api.hpp"
#include "services/log.hpp"
#include "support/fresh_process.hpp"
#include "support/http_server.hpp"
#include "support/log_lines.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;

// Three distinct 32-character identifier values; kH2 and kH3 let a test swap the disk list so that
// it counts as changed.
const std::string kH1(32, '1');
const std::string kH2(32, '2');
const std::string kH3(32, '3');
// The server answer with error code NONE, which the report treats as accepted.
constexpr const char* kAccepted = R"({"e":"NONE","d":null})";

// Collector 1 answering whatever the test sets; collector 2 fails.
class FakeDevice {
  public:
    // The collector captures items_ by value, so items_ must be declared before fingerprint:
    // members are initialized in declaration order, and reordering them would hand the lambda an
    // empty pointer.
    FakeDevice()
        : fingerprint(std::make_shared<DeviceFingerprint>(FingerprintCollectors{
              .collect1 =
                  [items = items_](char* v, std::size_t vs, char* r, std::size_t) {
                      std::lock_guard lock(items->mutex);
                      // Returning zero models a failed collection, which the recheck logs as
                      // unavailable.
                      if (items->fail) return 0;
                      // Copies at most vs-1 characters of the current items JSON; the second
                      // buffer gets an empty object.
                      std::strncpy(v, items->text.c_str(), vs - 1);
                      std::strcpy(r, "{}");
                      return 1;
                  },
              .collect2 = [](char*, std::uint32_t) { return std::uint32_t{0}; },
          })) {}
    // Locked because the spawned recheck calls the collector on another thread.
    void set(const std::string& items_json, bool fail = false) {
        std::lock_guard lock(items_->mutex);
        items_->text = items_json;
        items_->fail = fail;
    }

  private:
    // Shared through a pointer so that the collector stored inside the fingerprint sees each later
    // set.
    struct Items {
        std::mutex mutex;
        std::string text = "{}";
        bool fail = false;
    };
    std::shared_ptr<Items> items_ = std::make_shared<Items>();

  public:
    std::shared_ptr<DeviceFingerprint> fingerprint;
};

class DeviceReports : public ::testing::Test {
  protected:
    // Each test starts with an empty previous-snapshot store in its temp folder and a device
    // reporting cpu kH1 and a single disk kH2.
    void SetUp() override {
        device.fingerprint->set_prev_store(prev_store_new(dir / "data"));
        device.set(fmt::format(R"({{"cpu":"{}","disk_serials":["{}"]}})", kH1, kH2));
    }
    std::optional<Prev> stored() const { return load_prev(*device.fingerprint->prev_store()); }
    std::vector<std::string> lines(std::string_view needle) const { return test::logged_lines_with(needle); }

    test::TempDir dir;
    // Points XDG_CONFIG_HOME into the temp folder for as long as the fixture lives.
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
    test::HttpServer server;
    FakeDevice device;
};

TEST_F(DeviceReports, AcceptedReportCarriesTheFieldsAndTokenAndKeepsTheSnapshot) {
    server.reply("/auth/device", 200, kAccepted);
    app::device_report_task(*device.fingerprint, ApiClient(server.base()), "tok-9");

    ASSERT_EQ(server.request_count("/auth/device"), 1u);
    const auto req = server.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("x-access-token"), "tok-9");
    const auto body = nlohmann::json::parse(req.body);
    // The body must hold device_fp and nothing else.
    ASSERT_TRUE(body.contains("device_fp")) << req.body;
    EXPECT_EQ(body.size(), 1u);
    EXPECT_EQ(body["device_fp"]["items"]["cpu"], kH1);
    EXPECT_EQ(body["device_fp"]["dll"], fmt::format("launcher-{}", kLauncherVersion));
    EXPECT_EQ(lines("device report"), std::vector<std::string>{"device report: ok"});
    EXPECT_EQ(lines("fingerprint: sending"),
              std::vector<std::string>{"fingerprint: sending device_fp (fp2 no, changed since last: no previous)"});
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->snap, (std::map<std::string, json::Value>{{"cpu", kH1}, {"disk_serials", json::Value{kH2}}}));
    // The token must appear in no log line; any line containing it fails the test.
    for (const auto& line : lines("tok-9"))
        ADD_FAILURE() << line;
}

TEST_F(DeviceReports, RefusedOrFailedReportsAreLoggedAndKeepNothing) {
    struct Case {
        std::string base;
        std::string line_start;
    };
    // An AUTH answer is a refusal; with a closed port the request fails at the network level
    // instead.
    server.reply("/auth/device", 200, R"({"e":"AUTH","d":"expired"})");
    const std::vector<Case> cases = {
        {server.base(), "device report: AUTH (ignored)"},
        {test::closed_port_base(), "device report failed (ignored): network: "},
    };
    for (const auto& c : cases) {
        // Starts each case with a fresh log, so exactly one report line belongs to it.
        test::fresh_process_context();
        app::device_report_task(*device.fingerprint, ApiClient(c.base), "tok-9");
        const auto logged = lines("device report");
        ASSERT_EQ(logged.size(), 1u) << c.line_start;
        EXPECT_TRUE(logged[0].starts_with(c.line_start)) << logged[0];
        // Neither a refusal nor a failed request may keep the snapshot.
        EXPECT_FALSE(stored()) << c.line_start;
    }
}

TEST_F(DeviceReports, RecheckReportsOnlyWhatChangedSinceTheLastAcceptedReport) {
    server.reply("/auth/device", 200, kAccepted);
    const std::string base = server.base();

    // Nothing stored yet: the recheck reports and keeps the snapshot.
    app::fingerprint_recheck_task(*device.fingerprint, base, "tok-9");
    EXPECT_EQ(lines("fingerprint recheck"), std::vector<std::string>{"fingerprint recheck: reported"});
    ASSERT_EQ(server.request_count("/auth/device"), 1u);
    EXPECT_EQ(server.requests().back().header("x-access-token"), "tok-9");
    ASSERT_TRUE(stored());

    // Same identifiers, or only the disk gone: no request.
    for (const std::string& items :
         {fmt::format(R"({{"cpu":"{}","disk_serials":["{}"]}})", kH1, kH2), fmt::format(R"({{"cpu":"{}"}})", kH1)}) {
        test::fresh_process_context();
        device.set(items);
        app::fingerprint_recheck_task(*device.fingerprint, base, "tok-9");
        EXPECT_EQ(lines("fingerprint recheck"), std::vector<std::string>{"fingerprint recheck: unchanged"}) << items;
        EXPECT_EQ(server.request_count("/auth/device"), 1u) << items;
    }

    // A changed disk list is reported with what changed.
    test::fresh_process_context();
    // kH3 replaces kH2, so disk_serials alone differs from the stored snapshot.
    device.set(fmt::format(R"({{"cpu":"{}","disk_serials":["{}"]}})", kH1, kH3));
    app::fingerprint_recheck_task(*device.fingerprint, base, "tok-9");
    EXPECT_EQ(lines("fingerprint recheck"), std::vector<std::string>{"fingerprint recheck: reported"});
    ASSERT_EQ(server.request_count("/auth/device"), 2u);
    const auto body = nlohmann::json::parse(server.requests().back().body);
    // The report names the changed items, and the store then holds the new disk list.
    EXPECT_EQ(body["device_fp"]["prev"]["changed"], nlohmann::json({"disk_serials"}));
    EXPECT_EQ(stored()->snap.at("disk_serials"), json::Value({kH3}));
}

TEST_F(DeviceReports, RecheckThatCannotCollectOrIsRefusedChangesNothing) {
    server.reply("/auth/device", 200, R"({"e":"AUTH","d":"expired"})");
    struct Case {
        std::string items;
        bool fail;
        std::string line;
        std::size_t requests;
    };
    // A failed collection and a set with no readable item send nothing; a readable set is sent
    // once but refused; in no case is anything kept.
    const std::vector<Case> cases = {
        {"{}", true, "fingerprint recheck: unavailable (brmr_fp_collect: buffer too small)", 0},
        {R"({"cpu":null})", false, "fingerprint recheck: no item readable", 0},
        {fmt::format(R"({{"cpu":"{}"}})", kH1), false, "fingerprint recheck: AUTH (ignored)", 1},
    };
    for (const auto& c : cases) {
        test::fresh_process_context();
        // Resets the server's request log so that each case's count starts at zero.
        server.clear_log();
        device.set(c.items, c.fail);
        app::fingerprint_recheck_task(*device.fingerprint, server.base(), "tok-9");
        EXPECT_EQ(lines("fingerprint recheck"), std::vector<std::string>{c.line});
        EXPECT_EQ(server.request_count("/auth/device"), c.requests) << c.line;
        EXPECT_FALSE(stored()) << c.line;
    }
}

// As the launch starts it: through the services the start-up gives the state.
TEST_F(DeviceReports, SpawnedRecheckRunsOnItsOwnThread) {
    server.reply("/auth/device", 200, kAccepted);
    app::DeviceReports(device.fingerprint).spawn_fingerprint_recheck(server.base(), "tok-9");
    // wait_until polls because the recheck runs on a detached thread; the stored snapshot is
    // awaited on its own rather than assumed once the line appears.
    ASSERT_TRUE(test::wait_until([&] { return !lines("fingerprint recheck: reported").empty(); }));
    ASSERT_TRUE(test::wait_until([&] { return stored().has_value(); }));
}

} // namespace
} // namespace bm
