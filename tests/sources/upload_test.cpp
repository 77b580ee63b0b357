// kestrova-test-label: concurrency
#include "sources/upload.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_engine.hpp"
#include "helpers/raw_http.hpp"
#include "platform/files.hpp"
#include "service/server.hpp"
#include "sources/readers.hpp"

namespace kestrova::sources {
namespace {

namespace fs = std::filesystem;
using testing::GeneratedBody;
using testing::TrickleReader;

// TearDown passes an empty string when TMPDIR was originally absent, so on POSIX an empty value
// removes the variable instead of setting it to an empty string.
void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  // GetTempPathW reads TMP; TMPDIR is only the POSIX name.
  if (std::string_view(name) == "TMPDIR") _putenv_s("TMP", value.c_str());
  _putenv_s(name, value.c_str());
#else
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
#endif
}

// Must match the boundary named in kMultipart and the hand-written "--XyZ" delimiters used by the
// tests, or the upload would find no parts.
constexpr std::string_view kBoundary = "XyZ";
const std::string kMultipart = "multipart/form-data; boundary=XyZ";
// The four ZIP signature bytes are a separate literal with an explicit length, so the hex escape
// \x04 cannot absorb the following 'c' of "classes" as a further hex digit; the leading signature
// is what lets this content pass the upload's ZIP check.
const std::string kAPK = std::string("PK\x03\x04", 4) + "classes.dex and friends";

// An upload form as the page builds it.
class Form {
 public:
  Form& field(std::string_view name, std::string_view value) {
    body_ += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
             std::string(name) + "\"\r\n\r\n" + std::string(value) + "\r\n";
    return *this;
  }
  Form& file(std::string_view name, std::string_view fileName, std::string_view content) {
    body_ += fileHead(name, fileName) + std::string(content) + "\r\n";
    return *this;
  }
  // Appends the closing "--XyZ--" delimiter, which marks a complete form.
  std::string done() const { return body_ + "--" + std::string(kBoundary) + "--\r\n"; }
  // Returns the parts without the closing delimiter, so a test can append partial data and model a
  // body that stops early.
  std::string cut() const { return body_; }

  // Public and static so a test can emit a file part's head without any content, then stream or
  // truncate the content itself.
  static std::string fileHead(std::string_view name, std::string_view fileName) {
    return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
           std::string(name) + "\"; filename=\"" + std::string(fileName) +
           "\"\r\nContent-Type: application/vnd.android.package-archive\r\n\r\n";
  }

 private:
  std::string body_;
};

// The default host and port are the only pair that validate() accepts, so a form built with the
// defaults reaches the install.
Form pageForm(std::string_view host = "192.168.1.50", std::string_view port = "5555") {
  Form f;
  f.field("host", host).field("port", port);
  return f;
}

// A snapshot of the last install the fake engine received; called stays false when the upload
// never reached an install.
struct Installed {
  bool called = false;
  std::string target;
  std::string workspaceDir;
  std::string apkPath;
  std::string bytes;
  std::uintmax_t size = 0;
};

class UploadTest : public ::testing::Test {
 protected:
  // An absent TMPDIR is remembered as an empty string, which setEnv later turns back into an unset
  // variable.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? old : "";
    useTempUnder(platform::tempDir());
  }
  // Restores TMPDIR before removing the directory, so later code no longer points at a path that
  // is gone.
  void TearDown() override {
    setEnv("TMPDIR", oldTmp_);
    platform::removeAll(tmp_);
  }

  // Every test gets a temporary directory of its own, so "nothing left behind" can be
  // checked by looking at it.
  void useTempUnder(const std::string& base) {
    // May run a second time within one test, as the size test does when it moves to /dev/shm; the
    // earlier directory is removed first so only one is left to clean up.
    if (!tmp_.empty()) platform::removeAll(tmp_);
    auto dir = platform::makeUniqueDir(base, "kestrova-upload-test-");
    // A fatal assertion here returns only from this helper, leaving tmp_ and TMPDIR unchanged.
    ASSERT_TRUE(dir) << dir.error().text();
    tmp_ = *dir;
    // Pointing TMPDIR at tmp_ makes the upload's workspace appear inside it, which is how tests
    // check the workspace's location and that it was removed.
    setEnv("TMPDIR", tmp_);
  }

  bool tempIsEmpty() const { return fs::is_empty(tmp_); }

  // Stands in for the TV: keeps what it was handed, and the install then frees the slot as
  // it always does. The workspace is the operation's to remove, not the install's.
  testing::FakeEngine engine_;
  // Shared by every upload and retry in a test, so a file kept by one upload is what a later retry
  // finds.
  std::shared_ptr<KeptUpload> kept_ = std::make_shared<KeptUpload>();

  network::TargetValidator validate() {
    return [this](std::string_view host, std::string_view port) -> support::Result<adb::Target> {
      validated_.emplace_back(host, port);
      if (host == "192.168.1.50" && port == "5555") return adb::Target{{192, 168, 1, 50}, 5555};
      return support::fail("enter a valid IPv4 address", support::ErrorKind::invalidAddress);
    };
  }

  // The request lives in request_ so that a caller given it through seen can still inspect it
  // after the handler returns, for example to read wantsClose.
  service::Reply run(service::app& bridge, std::shared_ptr<support::Reader> body,
                     const std::string& contentType = kMultipart,
                     const std::string& method = "POST", service::Request** seen = nullptr) {
    request_ = std::make_unique<service::Request>(method, "/api/install/upload",
                                                  service::Headers{{"Content-Type", contentType}},
                                                  support::Context::background(), std::move(body));
    if (seen != nullptr) *seen = request_.get();
    service::Reply reply;
    // An engine is passed only when the bridge serves ADB, so a bridge built with an empty adb
    // path sees a null engine, as the "no adb" case requires.
    installUpload(bridge, *request_, reply, bridge.adbServes() ? &engine_ : nullptr, validate(),
                  kept_);
    // Waits for the background install to finish, so the status record, the busy flag and the
    // temporary directory are final before the test checks them.
    bridge.opsWG.wait();
    // Cleared first, so a refused upload leaves called false.
    installed_ = {};
    if (!engine_.installs.empty()) {
      const auto& call = engine_.installs.back();
      // The workspace is taken to be the directory that holds the stored APK.
      installed_ = {true,         call.target, fs::path(call.apkPath).parent_path().string(),
                    call.apkPath, call.bytes,  call.size};
      // Clearing the recorded installs lets each later call see only its own install; the retry
      // test relies on this when it counts installCalls.
      engine_.installs.clear();
    }
    return reply;
  }

  // Convenience overload that wraps a string body in a TrickleReader.
  service::Reply run(service::app& bridge, std::string body,
                     const std::string& contentType = kMultipart) {
    return run(bridge, std::make_shared<TrickleReader>(std::move(body)), contentType);
  }

  std::string oldTmp_;
  std::string tmp_;
  Installed installed_;
  std::vector<std::pair<std::string, std::string>> validated_;
  std::unique_ptr<service::Request> request_;
};

// Builds the handler's JSON error reply with its trailing newline; the text is inserted as is, so
// it only suits messages without quotes or backslashes.
std::string errorBody(std::string_view text, std::string_view kind) {
  return "{\"error\":\"" + std::string(text) + "\",\"kind\":\"" + std::string(kind) + "\"}\n";
}

TEST_F(UploadTest, HandsTheStoredAPKAndTheTargetToTheInstall) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"the page's form", pageForm().file("apk", "game.apk", kAPK).done()},
      {"any order, last host wins, other parts skipped, Windows path",
       Form()
           .field("apk", "not the file")
           .file("apk", "C:\\Users\\me\\Game.APK", kAPK)
           .field("host", "10.0.0.1")
           .file("host", "host.txt", "a file named host is no host")
           .field("note", "hello")
           .field("port", "5555")
           .field("host", "192.168.1.50")
           .done()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installed_ = {};
    // A new bridge for each case, so status, busy slot and run count start fresh.
    service::app bridge("/opt/adb/adb", "token", nullptr);
    auto reply = run(bridge, c.body);

    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.body, "{\"state\":\"installing\"}\n");
    ASSERT_TRUE(installed_.called);
    EXPECT_EQ(installed_.target, "192.168.1.50:5555");
    EXPECT_EQ(installed_.bytes, kAPK);
    // The APK is stored under the fixed name upload.apk inside its workspace.
    EXPECT_EQ(installed_.apkPath, platform::joinPath(installed_.workspaceDir, "upload.apk"));
    // The workspace sits directly inside the test's temporary directory and carries the
    // kestrova-bridge- prefix.
    EXPECT_EQ(fs::path(installed_.workspaceDir).parent_path(), fs::path(tmp_));
    EXPECT_TRUE(
        fs::path(installed_.workspaceDir).filename().string().starts_with("kestrova-bridge-"));
    EXPECT_EQ(bridge.currentStatus().State, "success");  // written by the install alone
    EXPECT_FALSE(bridge.busy());
    // After a successful install, the workspace itself is gone as well.
    EXPECT_TRUE(tempIsEmpty());
  }
}

TEST_F(UploadTest, RefusesBadUploadsAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    std::string reply;
    std::string message;  // the status record; the reply's text when empty
    std::string kind;
  };
  const std::string kSizeRule = "APK must be between 1 byte and 500 MB";
  const std::string kOnlyAPK = "only .apk files and app bundles (.apks, .xapk, .apkm) are accepted";
  // Check order matters in these cases. The second APK's extension is checked before the duplicate
  // rule. The duplicate rule is checked before the first APK's ZIP signature, which is only
  // inspected after the whole form. The three-byte APK passes the 1-byte minimum but fails as too
  // small. "dir.apk\\game" takes its extension from the last path component. A form without a host
  // still stores the APK before the validator refuses the empty host, and the workspace is removed
  // anyway.
  const Case cases[] = {
      {"not multipart", "application/x-www-form-urlencoded", "host=1",
       "expected multipart form data", "Expected a multipart APK upload.", "invalid_request"},
      {"no boundary", "multipart/form-data", pageForm().done(), "expected multipart form data",
       "Expected a multipart APK upload.", "invalid_request"},
      {"no APK part", kMultipart, pageForm().done(), "multipart field “apk” is required", "",
       "invalid_request"},
      {"APK part without a file name", kMultipart, pageForm().field("apk", kAPK).done(),
       "multipart field “apk” is required", "", "invalid_request"},
      {"zip extension", kMultipart, pageForm().file("apk", "game.apk.zip", kAPK).done(), kOnlyAPK,
       "", "not_apk"},
      {"no extension", kMultipart, pageForm().file("apk", "game", kAPK).done(), kOnlyAPK, "",
       "not_apk"},
      {"bare apk", kMultipart, pageForm().file("apk", "apk", kAPK).done(), kOnlyAPK, "", "not_apk"},
      {"extension of a folder", kMultipart, pageForm().file("apk", "dir.apk\\game", kAPK).done(),
       kOnlyAPK, "", "not_apk"},
      {"two APKs", kMultipart,
       pageForm().file("apk", "a.apk", kAPK).file("apk", "b.apk", kAPK).done(),
       "only one APK may be uploaded", "", "invalid_request"},
      {"second APK also misnamed", kMultipart,
       pageForm().file("apk", "a.apk", kAPK).file("apk", "b.zip", kAPK).done(), kOnlyAPK, "",
       "not_apk"},
      {"empty APK", kMultipart, pageForm().file("apk", "a.apk", "").done(), kSizeRule, "",
       "apk_size"},
      {"APK of three bytes", kMultipart, pageForm().file("apk", "a.apk", "PK\x03").done(),
       "download is too small to be an APK", "", "apk_size"},
      {"not a ZIP", kMultipart, pageForm().file("apk", "a.apk", "MZ\x90 exe").done(),
       "download is not a valid APK/ZIP file", "", "not_apk"},
      {"signature checked only after the whole form", kMultipart,
       pageForm().file("apk", "a.apk", "not zip").file("apk", "b.apk", kAPK).done(),
       "only one APK may be uploaded", "", "invalid_request"},
      {"body ends before the closing boundary", kMultipart,
       pageForm().file("apk", "a.apk", kAPK).cut() + "--XyZ\r\n",
       "invalid upload: the upload did not finish", "", "cut_off"},
      {"body cut off inside the APK", kMultipart,
       pageForm().cut() + Form::fileHead("apk", "a.apk") + kAPK,
       "could not save upload: the upload was cut off before the whole file arrived", "",
       "cut_off"},
      {"body cut off inside the host value", kMultipart,
       "--XyZ\r\nContent-Disposition: form-data; name=\"host\"\r\n\r\n192.168",
       "invalid form value", "", "invalid_request"},
      {"target refused after the APK was stored", kMultipart,
       Form().field("port", "5555").file("apk", "a.apk", kAPK).done(), "enter a valid IPv4 address",
       "", "invalid_address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::app bridge("/opt/adb/adb", "token", nullptr);
    // Each case expects a 400 reply, an actionable_failure status of the same kind, and an empty
    // temporary directory.
    auto reply = run(bridge, c.body, c.contentType);

    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, errorBody(c.reply, c.kind));
    auto status = bridge.currentStatus();
    EXPECT_EQ(status.State, "actionable_failure");
    // An absent kind compares as an empty string.
    EXPECT_EQ(status.Kind ? support::errorKindName(*status.Kind) : "", c.kind);
    EXPECT_EQ(status.Message, c.message.empty() ? c.reply : c.message);
    EXPECT_FALSE(bridge.busy());
    EXPECT_FALSE(installed_.called);
    EXPECT_TRUE(tempIsEmpty());
  }
}

// A 200-byte host is cut to its first 128 bytes before validation; validate() then refuses it, so
// the reply is 400.
TEST_F(UploadTest, CutsFormValuesTo128Bytes) {
  service::app bridge("/opt/adb/adb", "token", nullptr);
  auto reply =
      run(bridge, pageForm(std::string(200, 'h'), "5555").file("apk", "a.apk", kAPK).done());
  EXPECT_EQ(reply.status, 400);
  // One entry shows that the validator ran exactly once for the form.
  ASSERT_EQ(validated_.size(), 1u);
  EXPECT_EQ(validated_[0].first, std::string(128, 'h'));
  EXPECT_EQ(validated_[0].second, "5555");
  EXPECT_TRUE(tempIsEmpty());
}

// A GeneratedBody records whether it was read, so each refusal is shown to happen before any body
// byte is consumed.
TEST_F(UploadTest, RefusesWithoutReadingTheBody) {
  struct Case {
    const char* name;
    std::string method;
    std::string adbPath;
    bool slotHeld;
    int status;
    std::string body;
    std::string state;  // the status record afterwards
  };
  // The method check is case-sensitive, so "post" gets 405. A held slot gives 409 and leaves the
  // status untouched. An empty adb path gives 503 with the whole status record of a first run.
  const Case cases[] = {
      {"GET", "GET", "/opt/adb/adb", false, 405, "method not allowed\n", "disconnected"},
      {"lower-case post", "post", "/opt/adb/adb", false, 405, "method not allowed\n",
       "disconnected"},
      {"slot busy", "POST", "/opt/adb/adb", true, 409,
       errorBody("another install is already running", "busy"), "disconnected"},
      {"no adb", "POST", "", false, 503,
       "{\"state\":\"actionable_failure\",\"message\":\"ADB was not found. Install Android "
       "Platform Tools or set KESTROVA_ADB_PATH, then restart.\",\"operation\":\"upload_install\","
       "\"step\":\"done\",\"run\":1,\"kind\":\"adb_missing\"}\n",
       "actionable_failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::app bridge(c.adbPath, "token", nullptr);
    // Holding the slot with a shell operation makes the upload find the bridge busy.
    if (c.slotHeld) ASSERT_TRUE(bridge.begin(service::Operation::shell));
    auto body = std::make_shared<GeneratedBody>(
        std::vector<GeneratedBody::Segment>{pageForm().file("apk", "a.apk", kAPK).done()});
    auto reply = run(bridge, body, kMultipart, c.method);

    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_FALSE(body->touched());
    EXPECT_EQ(bridge.currentStatus().State, c.state);
    EXPECT_EQ(bridge.busy(), c.slotHeld);  // a refused second upload leaves the first's slot
    EXPECT_FALSE(installed_.called);
  }
}

// Hundreds of megabytes each: the limits sit at 500 MiB and 501 MiB.
TEST_F(UploadTest, AppliesTheSizeRuleAndTheBodyCap) {
  struct Case {
    const char* name;
    std::uint64_t junkBefore;  // a skipped part ahead of the APK
    std::uint64_t apkSize;
    int status;
    std::string reply;
    bool closes;
  };
  // The third case sends an APK as large as the body cap and gets the size-rule reply, while the
  // connection is marked to close. In the fourth case, 2 MiB of padding plus an APK 1000 bytes
  // under the limit would exceed a cap one MiB above the APK limit. The APK alone obeys the size
  // rule, so only the cap can stop it, and the reply turns into too_large.
  const Case cases[] = {
      {"largest APK", 0, kMaxAPKBytes, 202, "{\"state\":\"installing\"}\n", false},
      {"one byte too many", 0, kMaxAPKBytes + 1, 400,
       errorBody("APK must be between 1 byte and 500 MB", "apk_size"), false},
      {"body over the cap", 0, kUploadBodyCap, 400,
       errorBody("APK must be between 1 byte and 500 MB", "apk_size"), true},
      {"cap reached during the copy", 2 * 1024 * 1024, kMaxAPKBytes - 1000, 400,
       errorBody("could not save upload", "too_large"), true},
  };
  // Half a gigabyte per case is written and removed again; memory takes that much faster
  // than a disk that must also write it back.
  if (fs::is_directory("/dev/shm")) useTempUnder("/dev/shm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installed_ = {};
    service::app bridge("/opt/adb/adb", "token", nullptr);
    // The host and port fields come first, so every case has a valid target.
    std::vector<GeneratedBody::Segment> segments{pageForm().cut()};
    if (c.junkBefore > 0) {
      // A part the upload does not use, read and skipped before the APK part begins.
      segments.push_back(
          std::string("--XyZ\r\nContent-Disposition: form-data; name=\"padding\"\r\n\r\n"));
      segments.push_back(GeneratedBody::Run{c.junkBefore});
      segments.push_back(std::string("\r\n"));
    }
    segments.push_back(Form::fileHead("apk", "big.apk"));
    segments.push_back(GeneratedBody::Run{c.apkSize});
    // Ends the file part and closes the form.
    segments.push_back(std::string("\r\n--XyZ--\r\n"));
    service::Request* request = nullptr;
    auto reply =
        run(bridge, std::make_shared<GeneratedBody>(segments), kMultipart, "POST", &request);

    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
    // True only where the body cap was reached; in those cases part of the body is left unread.
    EXPECT_EQ(request->wantsClose(), c.closes);
    if (c.status == 202) {
      EXPECT_TRUE(installed_.called);
      // The reported size equals what was sent, so the largest allowed APK was stored whole.
      EXPECT_EQ(installed_.size, c.apkSize);
    } else {
      EXPECT_FALSE(installed_.called);
    }
    EXPECT_TRUE(tempIsEmpty());
  }
}

TEST_F(UploadTest, ShutdownDuringTheCopyFailsTheUpload) {
  service::app bridge("/opt/adb/adb", "token", nullptr);
  auto body = std::make_shared<GeneratedBody>(std::vector<GeneratedBody::Segment>{
      pageForm().cut() + Form::fileHead("apk", "a.apk"), GeneratedBody::Run{32 * 1024 * 1024},
      std::string("\r\n--XyZ--\r\n")});
  // Cancels the bridge's operations after 4 MiB of a 32 MiB APK, while the copy is still running.
  body->onBytes(4 * 1024 * 1024, [&] { bridge.cancelOperations(); });
  auto reply = run(bridge, body);

  EXPECT_EQ(reply.status, 400);
  // A cancelled copy gets the bare "could not save upload" text but keeps the cancelled kind, as
  // saveFailed does for a cancellation.
  EXPECT_EQ(reply.body, errorBody("could not save upload", "cancelled"));
  EXPECT_EQ(bridge.currentStatus().Message, "could not save upload");
  EXPECT_FALSE(bridge.busy());
  EXPECT_FALSE(installed_.called);
  EXPECT_TRUE(tempIsEmpty());
}

// An install that could not reach the TV, for a reason the person can change there, keeps
// its file: "Try again" installs it once more without the browser sending it again.
TEST_F(UploadTest, AFailedInstallWorthRetryingKeepsTheFileForTryAgain) {
  service::app bridge("/opt/adb/adb", "token", nullptr);
  // Sends a retry with a JSON target and waits for any install it starts, in the same way run does
  // for uploads.
  auto retry = [&](std::string_view body) {
    service::Request request("POST", "/api/install/retry", {}, support::Context::background(),
                             std::make_shared<support::StringReader>(std::string(body)));
    service::Reply reply;
    retryUpload(bridge, request, reply, &engine_, validate(), kept_);
    bridge.opsWG.wait();
    return reply;
  };
  const std::string target = R"({"host":"192.168.1.50","port":"5555"})";

  // Nothing kept yet: the page is told, and the earlier outcome stays.
  auto nothing = retry(target);
  EXPECT_EQ(nothing.status, 410);
  EXPECT_EQ(nothing.body,
            errorBody("the Bridge no longer has the file: choose it again", "nothing_to_retry"));
  // A retry with nothing kept does not start an operation.
  EXPECT_EQ(bridge.currentStatus().Op, service::Operation::none);

  // An approval timeout is a failure the person can act on, so the stored APK stays in the
  // temporary directory.
  engine_.outcome = service::Outcome::failure("timed out", support::ErrorKind::approvalTimedOut);
  auto reply = run(bridge, pageForm().file("apk", "a.apk", kAPK).done());
  EXPECT_EQ(reply.status, 202);
  EXPECT_FALSE(tempIsEmpty()) << "kept for a retry";

  // A bad request takes nothing: the file is still there for a good one.
  EXPECT_EQ(retry(R"({"host":"10.0.0.300","port":"5555"})").status, 400);
  engine_.outcome = service::Outcome::success("installed");
  reply = retry(target);
  EXPECT_EQ(reply.status, 202) << reply.body;
  // Only the retry's install is counted, because run cleared the upload's own install call.
  auto calls = engine_.installCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].bytes, kAPK);
  EXPECT_EQ(calls[0].target, "192.168.1.50:5555");
  EXPECT_EQ(bridge.currentStatus().State, "success");
  EXPECT_TRUE(tempIsEmpty()) << "installed: nothing more to keep";
  // Once the install succeeds, nothing is kept, so a second retry again gets 410.
  EXPECT_EQ(retry(target).status, 410);

  // What the package manager refused is not kept: sending it again changes nothing.
  engine_.outcome =
      service::Outcome::failure("refused", support::Error("x", support::ErrorKind::installRefused));
  run(bridge, pageForm().file("apk", "a.apk", kAPK).done());
  EXPECT_TRUE(tempIsEmpty());
  // A new upload lets a kept one go.
  engine_.outcome = service::Outcome::failure("no TV", support::ErrorKind::tvUnreachable);
  run(bridge, pageForm().file("apk", "a.apk", kAPK).done());
  EXPECT_FALSE(tempIsEmpty());
  // Even a refused upload that is not a form releases the file kept earlier.
  run(bridge, "not a form", "text/plain");
  EXPECT_TRUE(tempIsEmpty());
}

// Through the real server, whose body reader works ahead of the upload's reads: a
// connection cut off early still hands over the part head and the bytes that came, so
// the upload fails on saving the APK, not as a malformed form.
TEST_F(UploadTest, UploadCutOffOnTheWireFailsTheSave) {
  service::app bridge("/opt/adb/adb", "token", nullptr);
  // Calls the upload handler directly from the real server, without run, so the test reads
  // engine_.installs itself afterwards.
  service::Server server([&](service::Request& req, service::Reply& reply) {
    installUpload(bridge, req, reply, &engine_, validate(), kept_);
  });
  // Port 0 lets the system choose a free port, and port() reports which one was chosen.
  auto listener = service::Listener::open({{127, 0, 0, 1}, 0});
  ASSERT_TRUE(listener) << listener.error().text();
  unsigned short port = listener->port();
  std::thread serving(
      [&, l = std::move(*listener)]() mutable { (void)server.serve(std::move(l)); });

  // Each size is far below the announced 4 MiB Content-Length, so closing the write side ends the
  // body early in every case.
  for (std::size_t apkBytes : {std::size_t{10}, std::size_t{100 * 1024}, std::size_t{600 * 1024}}) {
    SCOPED_TRACE(apkBytes);
    std::string sent =
        pageForm().cut() + Form::fileHead("apk", "a.apk") + kAPK + std::string(apkBytes, 'z');
    auto conn = testing::RawConnection::open(port);
    ASSERT_TRUE(
        conn.send("POST /api/install/upload HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"
                  "Content-Type: " +
                  kMultipart + "\r\nContent-Length: 4194304\r\n\r\n" + sent));
    // Ends the client's sending side, so the server sees the body end before Content-Length is
    // reached.
    conn.shutdownWrite();
    auto reply = conn.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body,
              errorBody("could not save upload: the upload was cut off before the whole file "
                        "arrived",
                        "cut_off"));
    EXPECT_FALSE(bridge.busy());
    EXPECT_TRUE(tempIsEmpty());
  }
  EXPECT_TRUE(engine_.installs.empty());
  server.close();
  serving.join();
  server.stop();
}

// A client that stops sending part way (and stays connected) is given up on once no body
// byte came for the server's stall limit: the upload says it stopped, and the slot and the
// workspace are freed within that limit, not held for as long as the client waits.
TEST_F(UploadTest, UploadThatStopsComingFreesTheSlotWithinTheStallLimit) {
  service::app bridge("/opt/adb/adb", "token", nullptr);
  // Short enough for the test to run fast, yet the reply must still arrive no earlier than this.
  const auto limit = std::chrono::milliseconds(400);
  service::Server server(
      [&](service::Request& req, service::Reply& reply) {
        installUpload(bridge, req, reply, &engine_, validate(), kept_);
      },
      service::ServerSettings{.bodyStallTimeout = limit});
  auto listener = service::Listener::open({{127, 0, 0, 1}, 0});
  ASSERT_TRUE(listener) << listener.error().text();
  unsigned short port = listener->port();
  std::thread serving(
      [&, l = std::move(*listener)]() mutable { (void)server.serve(std::move(l)); });

  // The connection stays open in both cases, so only the stall limit can end the upload. Stopping
  // inside the part head fails while the form is parsed, hence the "invalid upload:" prefix,
  // whereas stopping inside the APK fails during the save.
  struct Case {
    const char* name;
    std::string sent;
    std::string reply;
  } cases[] = {
      {"inside the APK",
       pageForm().cut() + Form::fileHead("apk", "a.apk") + kAPK + std::string(600 * 1024, 'z'),
       errorBody("the upload stopped", "stalled")},
      {"inside the APK part's head",
       pageForm().cut() + Form::fileHead("apk", "a.apk").substr(0, 20),
       errorBody("invalid upload: the upload stopped", "stalled")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = testing::RawConnection::open(port);
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        conn.send("POST /api/install/upload HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"
                  "Content-Type: " +
                  kMultipart + "\r\nContent-Length: 4194304\r\n\r\n" + c.sent));
    // Ten seconds is far longer than the limit, so a missing reply shows that the upload was never
    // given up on.
    auto reply = conn.readResponse(std::chrono::seconds(10));
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, c.reply);
    // The reply may not come before the stall limit, nor more than two seconds after it.
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + std::chrono::seconds(2));
    EXPECT_FALSE(bridge.busy());
    EXPECT_TRUE(tempIsEmpty());
  }
  EXPECT_TRUE(engine_.installs.empty());
  server.close();
  serving.join();
  server.stop();
}

// Disk full, cut off and closed each get a reason the person can read. A system error keeps its
// cause text, and cancelled, too large and other get the bare message. In every case the cause's
// kind is kept.
TEST(SaveFailed, SaysWhyWhereTheKindGivesAReason) {
  using K = support::ErrorKind;
  struct Case {
    support::Error cause;
    std::string text;
  };
  const Case cases[] = {
      {support::Error("write /tmp/w/upload.apk: No space left on device", K::diskFull),
       "could not save upload: the disk is full"},
      {support::Error("unexpected EOF", K::cutOff),
       "could not save upload: the upload was cut off before the whole file arrived"},
      {support::Error("body already closed", K::closed),
       "could not save upload: the upload was cut off before the whole file arrived"},
      {support::Error("write /tmp/w/upload.apk: Input/output error", K::system),
       "could not save upload: write /tmp/w/upload.apk: Input/output error"},
      // Nothing a person could act on: the bridge closing, an oversized body, the unknown.
      {support::Error("context canceled", K::canceled), "could not save upload"},
      {support::Error("request body too large", K::tooLarge), "could not save upload"},
      {support::Error("something else", K::other), "could not save upload"},
  };
  for (const auto& c : cases) {
    auto e = saveFailed(c.cause);
    EXPECT_EQ(e.text(), c.text) << c.cause.text();
    EXPECT_EQ(e.kind(), c.cause.kind()) << c.cause.text();
  }
}

// Copies at most the limit, here 5 of 8 bytes, and leaves "fgh" in the source; a source shorter
// than the limit ends the copy without an error.
TEST(CopyWithContext, StopsAtTheLimitAndLeavesTheRestUnread) {
  support::StringReader source("abcdefgh");
  std::string out;
  auto sink = [&](std::span<const char> b) -> support::Result<std::size_t> {
    out.append(b.data(), b.size());
    return b.size();
  };
  auto r = copyWithContext(support::Context::background(), sink, source, 5);
  EXPECT_EQ(r.count, 5u);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(out, "abcde");
  // "?" only shows up if the read fails.
  EXPECT_EQ(support::readUpTo(source, 10).value_or("?"), "fgh");

  support::StringReader shortSource("xy");
  out.clear();
  r = copyWithContext(support::Context::background(), sink, shortSource, 100);
  EXPECT_EQ(r.count, 2u);
  EXPECT_FALSE(r.error);
}

TEST(CopyWithContext, ReportsFailuresWithTheCountSoFar) {
  // Cancelled before the copy starts, so the copy has to stop without reading.
  auto cancelled = support::withCancel(support::Context::background());
  cancelled.cancel();
  struct Case {
    const char* name;
    support::Context ctx;
    std::optional<std::string> readFailure;
    std::function<support::Result<std::size_t>(std::span<const char>)> sink;
    std::uint64_t count;
    std::string error;
  };
  auto all = [](std::span<const char> b) -> support::Result<std::size_t> { return b.size(); };
  // The reader delivers all nine bytes and only then fails, so the count is 9. A failing sink
  // counts nothing. A sink that reports one byte fewer than it was given yields "short write".
  const Case cases[] = {
      {"cancelled context reads nothing", cancelled.ctx(), std::nullopt, all, 0,
       "context canceled"},
      {"read error", support::Context::background(), "connection reset", all, 9,
       "connection reset"},
      {"write error", support::Context::background(), std::nullopt,
       [](std::span<const char>) -> support::Result<std::size_t> {
         return support::fail("write upload.apk: no space left on device");
       },
       0, "write upload.apk: no space left on device"},
      {"short write", support::Context::background(), std::nullopt,
       [](std::span<const char> b) -> support::Result<std::size_t> { return b.size() - 1; }, 0,
       "short write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrickleReader source("123456789", c.readFailure);
    auto r = copyWithContext(c.ctx, c.sink, source, 100);
    // For a short write only the error is checked, not the count.
    if (c.error != "short write") EXPECT_EQ(r.count, c.count);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), c.error);
  }
}

}  // namespace
}  // namespace kestrova::sources
