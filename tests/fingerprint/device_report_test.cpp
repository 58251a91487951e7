/*
 * Checks the device report path against a temporary data folder, with XDG_CONFIG_HOME pointed at a
 * config folder inside the same temp folder. build_device_report turns a collection outcome and an
 * optional previous-snapshot store into a payload and exactly one log line.
 * save_previous_fingerprint writes the payload's snapshot back to the store.
 * fingerprint_collect_task records either a summary or an error in the process context. Each case
 * first clears the stored copies and calls test::fresh_process_context, so log lines and context
 * left by an earlier step are not counted.
 */
#include "fingerprint/device_report.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "fingerprint/fields.hpp"
#include "fingerprint/prev_store.hpp"
#include "services/context.hpp"
#include "services/log.hpp"
#include "support/fresh_process.hpp"
#include "support/log_lines.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;

// Two distinct 32-character hash-shaped values; a stored kH2 where the outcome holds kH1 is what
// the tests expect to be reported as changed.
const std::string kH1(32, '1');
const std::string kH2(32, '2');

// Gives a success with an empty error object, so the fields depend only on the items and the
// optional fp2 part.
FingerprintResult collected(json::Value items, std::optional<json::Value> fp2 = std::nullopt) {
    FingerprintResult r;
    r.items = std::move(items);
    r.errors = json::Value::object();
    r.fp2 = std::move(fp2);
    return r;
}

class DeviceReport : public ::testing::Test {
  protected:
    // store stays empty until a test calls this, which is how the no-store test runs with nothing
    // to load or save.
    void use_store() { store = prev_store_new(dir / "data"); }

    std::optional<PrevStore> store;
    test::TempDir dir;
    // Keeps registry copies, which live under the config home, inside the temp folder; declared
    // after dir so dir already exists when its path is taken.
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
};

TEST_F(DeviceReport, LogLineTellsWhatIsSentAndWhatChanged) {
    use_store();
    // Readable cpu, null gpu and an fp2 part; the last three cases reuse it so only the stored
    // copy differs between them.
    const FingerprintOutcome now = collected({{"cpu", kH1}, {"gpu", nullptr}}, json::Value{{"v", 1}});
    struct Case {
        std::optional<Prev> stored;
        FingerprintOutcome outcome;
        std::string line;
        bool keeps_snapshot;
    };
    // Error outcomes and all-null items give an error code and keep no snapshot; a readable
    // outcome keeps one and compares it with no copy, the same cpu hash, or a different one.
    const std::vector<Case> cases = {
        {std::nullopt, std::unexpected(std::string("not ready after 5000 ms")),
         R"(fingerprint: sending device_fp_err="timeout" (not ready after 5000 ms))", false},
        {std::nullopt, collected({{"cpu", nullptr}}),
         R"(fingerprint: sending device_fp_err="all_missing" (no item readable))", false},
        {std::nullopt, now, "fingerprint: sending device_fp (fp2 yes, changed since last: no previous)", true},
        {Prev{.v = 1, .at = 7, .snap = {{"cpu", kH1}}}, now,
         "fingerprint: sending device_fp (fp2 yes, changed since last: none)", true},
        {Prev{.v = 1, .at = 7, .snap = {{"cpu", kH2}}}, now,
         R"(fingerprint: sending device_fp (fp2 yes, changed since last: ["cpu"]))", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::error_code ec;
        // Both copies are removed so a copy saved by an earlier case cannot be loaded by this one;
        // ec absorbs the not-found errors.
        fs::remove(dir / "data" / "fp-prev.json", ec);
        fs::remove_all(dir / "config", ec);
        if (c.stored) {
            ASSERT_TRUE(save_prev(*store, *c.stored).empty());
        }
        test::fresh_process_context();

        // Taken before the build, so the kept at must be no earlier, in whole seconds: a before of
        // 1700000000 accepts 1700000000 or later.
        const std::uint64_t before = static_cast<std::uint64_t>(std::time(nullptr));
        const DevicePayload payload = build_device_report(c.outcome, store);
        EXPECT_EQ(test::logged_lines_with("fingerprint:"), std::vector<std::string>{c.line});
        ASSERT_EQ(payload.prev.has_value(), c.keeps_snapshot);
        if (payload.prev) {
            EXPECT_EQ(payload.prev->v, 1u);
            EXPECT_GE(payload.prev->at, before);
            // Only reached in the success cases, so dereferencing c.outcome is valid here.
            EXPECT_EQ(payload.prev->snap, fingerprint_snapshot(*c.outcome));
        }
        // The stored copy, not the one just built, is what the fields are compared against.
        EXPECT_EQ(payload.fields, device_fields(c.outcome, collector_label(), c.stored));
    }
}

// store is never set here, so saving must create neither the data folder nor the config folder.
TEST_F(DeviceReport, WithoutAStoreNothingIsLoadedOrSaved) {
    const DevicePayload payload = build_device_report(collected({{"cpu", kH1}}), store);
    EXPECT_EQ(test::logged_lines_with("fingerprint:"),
              std::vector<std::string>{"fingerprint: sending device_fp (fp2 no, changed since last: no previous)"});
    save_previous_fingerprint(payload, store);
    EXPECT_FALSE(fs::exists(dir / "data"));
    EXPECT_FALSE(fs::exists(dir / "config"));
}

TEST_F(DeviceReport, SavingLogsEachCopyThatFailedAndKeepsTheOther) {
    use_store();
    // Makes the file write fail while the registry write can still succeed.
    fs::create_directories(dir / "data" / "fp-prev.json"); // a folder where the file goes
    const DevicePayload payload = build_device_report(collected({{"cpu", kH1}}), store);
    save_previous_fingerprint(payload, store);
    const auto lines = test::logged_lines_with("could not save previous");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("fingerprint: could not save previous (file: ")) << lines[0];

    // The next report passes over the folder, says so, and uses the registry copy.
    test::fresh_process_context();
    // ["cpu"] appears only if the kH1 copy saved to the registry was loaded, since the file copy
    // is unusable.
    const DevicePayload next = build_device_report(collected({{"cpu", kH2}}), store);
    EXPECT_EQ(test::logged_lines_with("fingerprint:"),
              (std::vector<std::string>{"fingerprint: previous snapshot copy ignored (file: not a regular file)",
                                        R"(fingerprint: sending device_fp (fp2 no, changed since last: ["cpu"]))"}));
    EXPECT_TRUE(fs::is_directory(dir / "data" / "fp-prev.json"));
}

TEST_F(DeviceReport, StartupTaskRecordsTheSummaryOrTheError) {
    // Both collectors report nothing; the expected error shows a zero from collect1 is read as a
    // too-small buffer.
    FingerprintCollection failing({
        .collect1 = [](char*, std::size_t, char*, std::size_t) { return 0; },
        .collect2 = [](char*, std::uint32_t) { return std::uint32_t{0}; },
    });
    fingerprint_collect_task(failing);
    EXPECT_EQ(context_snapshot()["fingerprint"], json::Value({{"error", "brmr_fp_collect: buffer too small"}}));
    EXPECT_EQ(test::logged_lines_with("fingerprint:"),
              std::vector<std::string>{"fingerprint: unavailable (brmr_fp_collect: buffer too small)"});

    test::fresh_process_context();
    FingerprintCollection working({
        .collect1 =
            [](char* v, std::size_t, char* r, std::size_t) {
                // Fills the items buffer v and the reasons buffer r and ignores their sizes, which
                // is fine because these texts are short.
                std::strcpy(v, fmt::format(R"({{"cpu":"{}","macs":["{}"],"gpu":null}})", kH1, kH2).c_str());
                std::strcpy(r, R"({"gpu":"none_found"})");
                return 1;
            },
        .collect2 =
            [](char* j, std::uint32_t) {
                // The fp2 text is copied without a terminating NUL, so the caller has to rely on
                // the returned length.
                const std::string text = fmt::format(R"({{"v":1,"disk":{{"guid":"{}"}}}})", kH2);
                text.copy(j, text.size());
                return static_cast<std::uint32_t>(text.size());
            },
    });
    fingerprint_collect_task(working);
    const auto lines = test::logged_lines_with("fingerprint:");
    ASSERT_EQ(lines.size(), 1u);
    const json::Value section = context_snapshot()["fingerprint"];
    EXPECT_EQ(lines[0], "fingerprint: collected " + json::dump(section));
    // A list item shows as its name, × and its element count; gpu is null and takes its reason
    // from the second buffer.
    EXPECT_EQ(section["present"], json::Value({"cpu", "macs\u00d71"}));
    EXPECT_EQ(section["missing"], json::Value({{"gpu", "none_found"}}));
    // Names and counts only: no identifier reaches the log or the context.
    EXPECT_FALSE(RE2::PartialMatch(lines[0], "[0-9a-f]{32}")) << lines[0];
}

} // namespace
} // namespace bm
