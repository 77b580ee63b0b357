// What the bridge knows of an app and of the TV before a byte of the app moves, through the
// real binary, its built-in engine and the emulated TV: every verdict on the upload road,
// the relay road's verdict from the first bytes and from the whole file, and opening the
// app once it is installed. On a blocked install the TV's log shows no install stream.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "e2e/fixtures.hpp"
#include "e2e/harness.hpp"
#include "fakes/fake_relay_harness.hpp"

namespace kestrova::e2e {
namespace {

std::vector<std::string> noteKinds(const boost::json::object& status) {
  std::vector<std::string> kinds;
  if (!status.contains("verdict")) return kinds;
  for (const auto& n : status.at("verdict").as_object().at("notes").as_array()) {
    kinds.push_back(text(n.as_object(), "kind"));
  }
  return kinds;
}

// Whether the TV was asked to take an app at all: a stream install, a session or a push.
bool tvSawAnInstall(const EmulatedTv& tv) {
  for (const auto& e : tv.events("service opened")) {
    std::string service(e.at("service").as_string());
    if (service.find("install") != std::string::npos || service.starts_with("sync:")) return true;
  }
  return !tv.events("install received").empty() || !tv.events("session created").empty();
}

struct Row {
  const char* name;
  const char* apk;
  std::vector<std::string> tvOptions;
  const char* blocked;  // the blocker's name, or none
  const char* change;
  std::vector<std::string> notes;
};

TEST(CheckBeforeInstall, EveryRowOnTheUploadRoadAndNothingSentWhenBlocked) {
  const Row rows[] = {
      {"a new TV app", "tv.apk", {}, nullptr, "New app", {}},
      {"an update",
       "tv.apk",
       {"--installed", "com.kestrova.tv=41:1.2.2"},
       nullptr,
       "Update from 1.2.2 to 1.2.3",
       {}},
      {"the same version",
       "tv.apk",
       {"--installed", "com.kestrova.tv=42:1.2.3"},
       nullptr,
       "Version 1.2.3 again",
       {"same_version"}},
      {"a newer version installed",
       "tv.apk",
       {"--installed", "com.kestrova.tv=50:2.0"},
       "newer_installed",
       "Downgrade from 2.0 to 1.2.3",
       {}},
      {"an older Android",
       "tv.apk",
       {"--sdk", "21", "--release", "5.0.2"},
       "older_sdk",
       "New app",
       {}},
      {"64-bit code on a 32-bit TV",
       "arm64.apk",
       {},
       "no_matching_abi",
       "New app",
       {"no_launcher"}},
      {"no room", "tv.apk", {"--free-kb", "2"}, "too_large", "New app", {}},
      {"a split alone", "split.apk", {}, "split_alone", "New app", {"no_launcher"}},
      {"a base without its splits", "base_required.apk", {}, "needs_splits", "New app", {}},
      {"a phone app", "phone.apk", {}, nullptr, "New app", {"not_for_tv"}},
      {"a touchscreen app",
       "touchscreen.apk",
       {},
       nullptr,
       "New app",
       {"not_for_tv", "needs_touchscreen"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TvNetns ns;
    Sandbox box;
    auto options = row.tvOptions;
    options.insert(options.end(), {"--prompt", "allow-after:0"});
    EmulatedTv tv(ns, box.root, options);
    ASSERT_TRUE(tv.listening()) << slurp(box.root / "tv.err");
    Bridge bridge(ns, box);
    ASSERT_TRUE(bridge.waitReady()) << bridge.log();
    auto r = upload(bridge, multipart("b", {{"host", "", kTv}, {"apk", row.apk, testApk(row.apk)}}),
                    "b");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202) << r->body;
    std::string final = waitForFinal(bridge, 60s);
    auto status = statusOf(bridge);

    ASSERT_TRUE(status.contains("app")) << status;
    ASSERT_TRUE(status.contains("tv")) << status;
    ASSERT_TRUE(status.contains("verdict")) << status;
    const auto& tvFacts = status.at("tv").as_object();
    EXPECT_EQ(text(tvFacts, "modelName"), "Fire TV Stick 4K");
    EXPECT_EQ(text(tvFacts, "fireOs"), "6.2.9.5");
    EXPECT_EQ(tvFacts.at("freeBytes").to_number<std::int64_t>() % 1024, 0);
    const auto& verdict = status.at("verdict").as_object();
    EXPECT_EQ(text(verdict, "change"), row.change);
    EXPECT_EQ(noteKinds(status), row.notes);
    if (row.blocked) {
      ASSERT_TRUE(verdict.contains("blocked")) << status;
      const auto& blocked = verdict.at("blocked").as_object();
      EXPECT_EQ(text(blocked, "kind"), row.blocked);
      EXPECT_EQ(text(status, "state"), "actionable_failure");
      EXPECT_EQ(text(status, "kind"), "install_blocked");
      EXPECT_EQ(text(status, "detail"), row.blocked);
      EXPECT_EQ(text(status, "message"), text(blocked, "text"));
      EXPECT_FALSE(tvSawAnInstall(tv)) << tv.log();
    } else {
      EXPECT_FALSE(verdict.contains("blocked")) << status;
      EXPECT_EQ(text(status, "state"), "success") << final;
      EXPECT_EQ(tv.events("install received").size(), 1u) << tv.log();
    }
    // A full TV or a newer version is the person's to fix on the TV, so Try again keeps
    // the file; any other block would fail the same way again and nothing is kept.
    const bool fixableOnTv = row.blocked && (std::string_view(row.blocked) == "too_large" ||
                                             std::string_view(row.blocked) == "newer_installed");
    if (fixableOnTv) {
      EXPECT_FALSE(box.workspaces().empty()) << "the file was not kept for Try again";
    } else {
      EXPECT_TRUE(waitUntil([&] { return box.workspaces().empty(); }, kPatience));
    }
  }
}

TEST(CheckBeforeInstall, TheCardShowsTheAppAndOpenOnTvStartsIt) {
  TvNetns ns;
  Sandbox box;
  EmulatedTv tv(ns, box.root, {"--prompt", "allow-after:0"});
  ASSERT_TRUE(tv.listening()) << slurp(box.root / "tv.err");
  Bridge bridge(ns, box);
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  const std::string target = R"({"host":")" + kTv + R"(","port":""})";

  // Nothing installed yet: nothing to open, and no icon.
  auto r = bridge.postJSON("/api/adb/launch", target);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409) << r->body;
  EXPECT_EQ(bridge.get("/api/app/icon")->status, 404);

  auto install = [&](const std::string& apk) {
    auto before = statusOf(bridge);
    std::int64_t run = before.contains("run") ? before.at("run").to_number<std::int64_t>() : 0;
    auto sent =
        upload(bridge, multipart("b", {{"host", "", kTv}, {"apk", apk, testApk(apk)}}), "b");
    // This install's outcome, not the last operation's, which the record still holds.
    return sent && sent->status == 202 && text(waitForRun(bridge, run + 1), "state") == "success";
  };
  ASSERT_TRUE(install("tv.apk")) << statusOf(bridge);
  auto status = statusOf(bridge);
  const auto& app = status.at("app").as_object();
  EXPECT_EQ(text(app, "package"), "com.kestrova.tv");
  EXPECT_EQ(text(app, "label"), "Kestrova Cinema");
  EXPECT_EQ(text(app, "versionName"), "1.2.3");
  EXPECT_EQ(app.at("size").to_number<std::int64_t>(),
            static_cast<std::int64_t>(testApk("tv.apk").size()));
  EXPECT_TRUE(app.at("madeForTv").as_bool());
  EXPECT_TRUE(app.at("icon").as_bool());
  // The sharpest raster icon, as the APK holds it (the xxxhdpi one is a WebP).
  auto icon = bridge.get("/api/app/icon");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->header("Content-Type").value_or(""), "image/webp");
  EXPECT_TRUE(icon->body.starts_with("RIFF")) << icon->body.substr(0, 16);

  r = bridge.postJSON("/api/adb/launch", target);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true,\"message\":\"Opened Kestrova Cinema on the TV.\"}\n");
  auto launched = tv.events("app launched");
  ASSERT_EQ(launched.size(), 1u) << tv.log();
  EXPECT_EQ(launched[0].at("package").as_string(), "com.kestrova.tv");
  EXPECT_EQ(launched[0].at("category").as_string(), "android.intent.category.LEANBACK_LAUNCHER");
  EXPECT_EQ(
      withoutFacts(bridge.get("/api/status")->body),
      "{\"state\":\"success\",\"message\":\"Opened Kestrova Cinema on the TV.\",\"operation\":"
      "\"launch\",\"step\":\"done\",\"run\":2}\n");
  // Opening it keeps what the install learned.
  EXPECT_EQ(text(statusOf(bridge).at("app").as_object(), "package"), "com.kestrova.tv");

  // A phone app opens through its phone launcher: the Fire TV home would not show it.
  ASSERT_TRUE(install("phone.apk")) << statusOf(bridge);
  r = bridge.postJSON("/api/adb/launch", target);
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"ok\":true"), std::string::npos) << r->body;
  launched = tv.events("app launched");
  ASSERT_EQ(launched.size(), 2u) << tv.log();
  EXPECT_EQ(launched[1].at("category").as_string(), "android.intent.category.LAUNCHER");

  // The guard holds here as everywhere: another site's page cannot start an app.
  auto foreign = bridge.send(testing::buildRequest("POST", "/api/adb/launch",
                                                   {{"Origin", "https://evil.example"},
                                                    {"X-CSRF-Token", bridge.token()},
                                                    {"Content-Type", "application/json"}},
                                                   target));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(tv.events("app launched").size(), 2u);
}

// The relay road judges from the manifest at the start of the download, while the rest still
// comes, and judges the whole file again before the TV gets its last byte.
TEST(CheckBeforeInstall, TheRelayRoadJudgesFromTheFirstBytesAndAgainFromTheWholeFile) {
  struct RelayRow {
    const char* name;
    const char* apk;
    std::vector<std::string> tvOptions;
    const char* blocked;
    bool streamOpened;  // whether the install stream had started when the verdict came
  } rows[] = {
      {"a TV app", "tv_large.apk", {}, nullptr, true},
      {"an older Android, known from the first bytes",
       "tv_large.apk",
       {"--sdk", "21"},
       "older_sdk",
       false},
      {"64-bit code only, known from the whole file",
       "arm64_large.apk",
       {},
       "no_matching_abi",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TvNetns ns;
    Sandbox box;
    testing::TestCertificates certs;
    ASSERT_TRUE(certs.ok());
    fs::path apk = fs::path(KESTROVA_TEST_APK_DIR) / row.apk;
    std::string size = std::to_string(fs::file_size(apk));
    // Slowly enough that the TV has answered the questions long before the file is whole.
    RelayInNamespace relay(ns, certs,
                           "on /info/123456\nbody {\"appName\":\"Demo\",\"sizeBytes\":" + size +
                               "}\non /download/123456/chunk/0\nheader X-Total-Size: " + size +
                               "\nbody-file " + apk.string() + "\nslow 40 131072\n",
                           box.root);
    ASSERT_GT(relay.port(), 0) << slurp(box.root / "relay.out");
    auto options = row.tvOptions;
    options.insert(options.end(), {"--prompt", "allow-after:0"});
    EmulatedTv tv(ns, box.root, options);
    ASSERT_TRUE(tv.listening()) << slurp(box.root / "tv.err");
    Bridge bridge(ns, box,
                  {{"KESTROVA_RELAY_ORIGIN", "https://localhost:" + std::to_string(relay.port())},
                   {"SSL_CERT_FILE", certs.caFile()}});
    ASSERT_TRUE(bridge.waitReady()) << bridge.log();
    auto r = bridge.postJSON("/api/install/code",
                             R"({"code":"123456","host":")" + kTv + R"(","port":""})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202) << r->body;
    waitForFinal(bridge, 120s);
    auto status = statusOf(bridge);
    ASSERT_TRUE(status.contains("verdict")) << status;
    // The whole file was read in the end: the label comes from its resource table.
    ASSERT_TRUE(status.contains("app")) << status;
    EXPECT_NE(text(status.at("app").as_object(), "label"), "");
    if (row.blocked) {
      EXPECT_EQ(text(status, "kind"), "install_blocked") << status;
      EXPECT_EQ(text(status, "detail"), row.blocked);
      EXPECT_TRUE(tv.events("package installed").empty()) << tv.log();
      EXPECT_TRUE(tv.events("install received").empty()) << tv.log();
      EXPECT_EQ(tvSawAnInstall(tv), row.streamOpened) << tv.log();
    } else {
      EXPECT_EQ(text(status, "state"), "success") << status;
      auto received = tv.events("install received");
      ASSERT_EQ(received.size(), 1u) << tv.log();
      EXPECT_EQ(std::string(received[0].at("sha256").as_string()),
                sha256Of(slurp(apk), box.root / "apk"));
    }
    EXPECT_TRUE(waitUntil([&] { return box.workspaces().empty(); }, kPatience));
  }
}

}  // namespace
}  // namespace kestrova::e2e
