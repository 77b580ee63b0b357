// App bundles end to end: the bridge in a namespace of its own installs .apks, .xapk,
// .apkm and plain ZIPs of APKs (built by aapt for the test material) on emulated TVs that
// differ in processor, screen density and language. The emulator's log is the witness:
// which parts went into the package manager's session, byte for byte, and which
// expansion files reached the TV.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <set>

#include "e2e/fixtures.hpp"

namespace kestrova::e2e {
namespace {

using namespace std::chrono_literals;

const fs::path kBundles = fs::path(KESTROVA_TEST_APK_DIR) / "bundle";

// The test material's description: for each bundle file, its APKs (entry, part, sha256) and
// expansion files (entry, target, sha256).
const boost::json::object& bundleCase(const std::string& file) {
  static const boost::json::value all = boost::json::parse(slurp(kBundles / "bundles.json"));
  for (const auto& c : all.at("cases").as_array()) {
    if (c.at("file").as_string() == file) return c.as_object();
  }
  ADD_FAILURE() << "no test bundle " << file;
  static const boost::json::object none;
  return none;
}

// The split name a part of the test material has in its manifest, as the session names it.
std::string splitName(const std::string& part) {
  if (part == "base") return "base";
  if (part == "fr_ca") return "config.fr_CA";
  if (part == "extras") return "extras";
  if (part == "extras_xxhdpi") return "extras.config.xxhdpi";
  return "config." + part;
}

// The sha256 of each split of a bundle, by split name.
std::map<std::string, std::string> splitDigests(const std::string& file) {
  std::map<std::string, std::string> out;
  for (const auto& apk : bundleCase(file).at("apks").as_array()) {
    out[splitName(text(apk.as_object(), "part"))] = text(apk.as_object(), "sha256");
  }
  return out;
}

std::vector<std::string> sessionNames(const EmulatedTv& tv) {
  auto committed = tv.events("session committed");
  if (committed.size() != 1) return {};
  std::vector<std::string> names;
  for (const auto& n : committed[0].at("names").as_array()) names.emplace_back(n.as_string());
  return names;
}

std::optional<testing::RawResponse> uploadBundle(Bridge& bridge, const std::string& file,
                                                 const std::string& nameAs) {
  return upload(bridge,
                multipart("b", {{"host", "", kTv}, {"apk", nameAs, slurp(kBundles / file)}}), "b");
}

struct Tv {
  const char* name;
  std::vector<std::string> options;
  std::set<std::string> takes;  // the split names a bundle with every part gives this TV
};

// Three TVs and what bundletool would hand each of the test app's thirteen parts: the best
// ABI in the TV's order, the density bucket at or above the TV's, the TV's language (and
// region), every feature, and each feature's own density.
const Tv kStick{
    "Fire TV Stick 4K (32-bit ARM, xhdpi, en-US)",
    {},
    {"base", "config.xhdpi", "config.en", "config.armeabi_v7a", "extras", "extras.config.xxhdpi"}};
const Tv kCube{
    "a 64-bit TV at xxhdpi in fr-CA",
    {"--abilist", "arm64-v8a,armeabi-v7a,armeabi", "--density", "480", "--locale", "fr-CA"},
    {"base", "config.xxhdpi", "config.fr", "config.fr_CA", "config.arm64_v8a", "extras",
     "extras.config.xxhdpi"}};
const Tv kX86{"an x86 TV at hdpi in de-DE",
              {"--abilist", "x86", "--density", "240", "--locale", "de-DE"},
              {"base", "config.hdpi", "config.de", "config.x86", "extras", "extras.config.xxhdpi"}};

TEST(BundleInstall, EveryLayoutInstallsExactlyThePartsThisTvTakes) {
  struct Row {
    std::string file, nameAs;
    const Tv* tv;
    const char* blocked;
  } rows[] = {
      {"app.apks", "app.apks", &kStick, nullptr},
      {"app.apks", "app.apks", &kCube, nullptr},
      {"app.xapk", "app.xapk", &kCube, nullptr},
      {"app.xapk", "app.xapk", &kX86, nullptr},
      {"app.apkm", "app.apkm", &kStick, nullptr},
      // APKMirror's file here has no x86 part: the TV cannot run it.
      {"app.apkm", "app.apkm", &kX86, "no_split_for_abi"},
      // A person's own ZIP of the parts, under a bundle's name: read by what is inside.
      {"plain.zip", "parts.apks", &kX86, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file + " on " + row.tv->name);
    TvNetns ns;
    Sandbox box;
    auto options = row.tv->options;
    options.insert(options.end(), {"--prompt", "allow-after:0"});
    EmulatedTv tv(ns, box.root, options);
    ASSERT_TRUE(tv.listening()) << slurp(box.root / "tv.err");
    Bridge bridge(ns, box);
    ASSERT_TRUE(bridge.waitReady()) << bridge.log();
    auto r = uploadBundle(bridge, row.file, row.nameAs);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202) << r->body;
    std::string final = waitForFinal(bridge, 60s);
    auto status = statusOf(bridge);
    const auto digests = splitDigests(row.file);
    std::set<std::string> offered;
    for (const auto& [name, digest] : digests) offered.insert(name);

    ASSERT_TRUE(status.contains("app")) << status;
    const auto& app = status.at("app").as_object();
    EXPECT_EQ(text(app, "package"), "com.kestrova.bundle");
    ASSERT_TRUE(app.contains("parts")) << app;
    EXPECT_EQ(app.at("parts").at("total").to_number<std::int64_t>(),
              static_cast<std::int64_t>(offered.size()));

    if (row.blocked) {
      EXPECT_EQ(text(status, "kind"), "install_blocked") << final;
      EXPECT_EQ(text(status, "detail"), row.blocked) << final;
      EXPECT_TRUE(tv.events("session created").empty()) << tv.log();
      continue;
    }
    EXPECT_EQ(text(status, "state"), "success") << final;
    // What the TV takes of what this bundle offers.
    std::set<std::string> expected;
    std::set_intersection(row.tv->takes.begin(), row.tv->takes.end(), offered.begin(),
                          offered.end(), std::inserter(expected, expected.begin()));
    auto names = sessionNames(tv);
    ASSERT_FALSE(names.empty()) << tv.log();
    EXPECT_EQ(names.front(), "base");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected) << tv.log();
    EXPECT_EQ(names.size(), expected.size()) << "a part went twice";
    EXPECT_EQ(app.at("parts").at("chosen").to_number<std::int64_t>(),
              static_cast<std::int64_t>(expected.size()));
    for (const auto& write : tv.events("session write")) {
      std::string name(write.at("name").as_string());
      EXPECT_EQ(std::string(write.at("sha256").as_string()), digests.at(name)) << name;
    }
    // Expansion files land in the app's folder, whole.
    const auto& obbs = bundleCase(row.file).at("obbs").as_array();
    auto pushed = tv.events("file pushed");
    for (const auto& obb : obbs) {
      std::string target = text(obb.as_object(), "target");
      auto found = std::find_if(pushed.begin(), pushed.end(), [&](const boost::json::object& p) {
        return text(p, "path") == target;
      });
      ASSERT_NE(found, pushed.end()) << target << "\n" << tv.log();
      EXPECT_EQ(text(*found, "sha256"), text(obb.as_object(), "sha256")) << target;
    }
    EXPECT_EQ(tv.events("package installed").size(), 1u) << tv.log();
    EXPECT_TRUE(waitUntil([&] { return box.workspaces().empty(); }, kPatience));
  }
}

// Bundles that cannot be installed say why in words of their own, and nothing reaches the
// package manager.
TEST(BundleInstall, RefusedBundlesSayWhyAndLeaveNothing) {
  TvNetns ns;
  Sandbox box;
  EmulatedTv tv(ns, box.root, {"--prompt", "allow-after:0"});
  ASSERT_TRUE(tv.listening()) << slurp(box.root / "tv.err");
  Bridge bridge(ns, box);
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  std::int64_t run = 0;
  for (const char* file : {"protected.apkm", "no_base.apks", "other_version.xapk"}) {
    SCOPED_TRACE(file);
    auto r = uploadBundle(bridge, file, file);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202) << r->body;
    // The record of this upload's operation, not the last one's.
    auto status = waitForRun(bridge, ++run);
    EXPECT_EQ(text(status, "state"), "actionable_failure");
    EXPECT_EQ(text(status, "kind"), text(bundleCase(file), "refusal")) << status;
    EXPECT_TRUE(waitUntil([&] { return box.workspaces().empty(); }, kPatience));
  }
  EXPECT_TRUE(tv.events("session created").empty()) << tv.log();
  EXPECT_TRUE(tv.events("install received").empty()) << tv.log();
}

// A part the TV cannot write ends the install with no app installed and no session left.
TEST(BundleInstall, AFailingPartLeavesNoSessionAndNoApp) {
  TvNetns ns;
  Sandbox box;
  EmulatedTv tv(ns, box.root,
                {"--prompt", "allow-after:0", "--fail-session-write", "config.armeabi_v7a"});
  ASSERT_TRUE(tv.listening()) << slurp(box.root / "tv.err");
  Bridge bridge(ns, box);
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  auto r = uploadBundle(bridge, "app.xapk", "app.xapk");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202) << r->body;
  waitForFinal(bridge, 60s);
  auto status = statusOf(bridge);
  EXPECT_EQ(text(status, "state"), "actionable_failure") << status;
  EXPECT_NE(text(status, "message").find("space"), std::string::npos) << status;
  EXPECT_EQ(tv.events("session abandoned").size(), 1u) << tv.log();
  EXPECT_TRUE(tv.events("session committed").empty()) << tv.log();
  EXPECT_TRUE(tv.events("package installed").empty()) << tv.log();
  // No expansion file goes to a TV without the app.
  EXPECT_TRUE(tv.events("file pushed").empty()) << tv.log();
}

// The relay serves bytes; the bridge sees a bundle in them, downloads it whole and then
// installs its parts: nothing of it goes to the TV as one APK.
TEST(BundleInstall, ARelayCodeForABundleDownloadsFirstThenInstallsItsParts) {
  TvNetns ns;
  Sandbox box;
  testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  fs::path file = kBundles / "app.xapk";
  std::string size = std::to_string(fs::file_size(file));
  RelayInNamespace relay(ns, certs,
                         "on /info/123456\nbody {\"appName\":\"Bundle\",\"sizeBytes\":" + size +
                             "}\non /download/123456/chunk/0\nheader X-Total-Size: " + size +
                             "\nbody-file " + file.string() + "\n",
                         box.root);
  ASSERT_GT(relay.port(), 0);
  EmulatedTv tv(ns, box.root, {"--prompt", "allow-after:0"});
  ASSERT_TRUE(tv.listening()) << slurp(box.root / "tv.err");
  Bridge bridge(ns, box,
                {{"KESTROVA_RELAY_ORIGIN", "https://localhost:" + std::to_string(relay.port())},
                 {"SSL_CERT_FILE", certs.caFile()}});
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  auto r = bridge.postJSON("/api/install/code",
                           R"({"code":"123456","host":")" + kTv + R"(","port":""})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202) << r->body;
  std::string final = waitForFinal(bridge, 60s);
  EXPECT_EQ(text(statusOf(bridge), "state"), "success") << final;
  auto names = sessionNames(tv);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"base", "config.xhdpi", "config.en", "config.armeabi_v7a",
                                   "extras", "extras.config.xxhdpi"}))
      << tv.log();
  EXPECT_TRUE(tv.events("install received").empty()) << tv.log();
  for (const auto& opened : tv.events("service opened")) {
    EXPECT_EQ(text(opened, "service").find("package install -S"), std::string::npos)
        << "a single-APK install was started: " << text(opened, "service");
  }
  EXPECT_TRUE(waitUntil([&] { return box.workspaces().empty(); }, kPatience));
}

// Google's adb installs the same parts with install-multiple: the same session on the TV,
// the same bytes in it, and the expansion file pushed after.
TEST(BundleInstall, GooglesAdbInstallsTheSamePartsWithInstallMultiple) {
  TvNetns ns;
  Sandbox box;
  EmulatedTv tv(ns, box.root, {"--prompt", "allow-after:0"});
  ASSERT_TRUE(tv.listening()) << slurp(box.root / "tv.err");
  fs::path home = box.root / "adb-home";
  fs::create_directories(home);
  const std::string port = std::to_string(16000 + ::getpid() % 20000);
  {
    Bridge bridge(ns, box,
                  {{"KESTROVA_ADB", "platform-tools"},
                   {"KESTROVA_ADB_PATH", "/usr/bin/adb"},
                   {"ANDROID_ADB_SERVER_PORT", port},
                   {"HOME", home.string()}});
    ASSERT_TRUE(bridge.waitReady()) << bridge.log();
    auto r = uploadBundle(bridge, "app.xapk", "app.xapk");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202) << r->body;
    std::string final = waitForFinal(bridge, 90s);
    EXPECT_EQ(text(statusOf(bridge), "state"), "success") << final << bridge.log();
    EXPECT_TRUE(waitUntil([&] { return box.workspaces().empty(); }, kPatience));
  }
  // The adb server the bridge started answers on this test's own port: it goes with it.
  sh("ip netns exec " + ns.name() + " env HOME='" + home.string() +
     "' ANDROID_ADB_SERVER_PORT=" + port + " adb kill-server");

  // adb names each part after its file; the bytes say which part it is.
  const auto digests = splitDigests("app.xapk");
  std::set<std::string> written;
  for (const auto& write : tv.events("session write")) {
    for (const auto& [name, digest] : digests) {
      if (digest == text(write, "sha256")) written.insert(name);
    }
  }
  EXPECT_EQ(written,
            (std::set<std::string>{"base", "config.xhdpi", "config.en", "config.armeabi_v7a",
                                   "extras", "extras.config.xxhdpi"}))
      << tv.log();
  EXPECT_EQ(tv.events("session committed").size(), 1u) << tv.log();
  EXPECT_EQ(tv.events("package installed").size(), 1u) << tv.log();
  const auto& obbs = bundleCase("app.xapk").at("obbs").as_array();
  ASSERT_FALSE(obbs.empty());
  std::set<std::string> pushed;
  for (const auto& p : tv.events("file pushed")) pushed.insert(text(p, "path"));
  for (const auto& obb : obbs) EXPECT_TRUE(pushed.contains(text(obb.as_object(), "target")));
}

}  // namespace
}  // namespace kestrova::e2e
