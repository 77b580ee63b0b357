// The built-in ADB client against a scripted device on loopback: the handshake and its
// approval stages, the faults a device can commit, limits and cancellation. The services
// against the full device emulator are in builtin_emulator_posix_test.cpp.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "adb/client/engine.hpp"
#include "adb/client/services.hpp"
#include "adb/messages.hpp"
#include "fakes/device_peer.hpp"
#include "fakes/fake_relay_harness.hpp"

namespace kestrova::adb::client {
namespace {

using namespace std::chrono_literals;
using testing::DevicePeer;
using Auth = DevicePeer::Auth;
namespace state = service::state;

Signer testSigner() {
  return Signer{[](std::string_view token) {
                  return support::Result<std::string>("SIG:" + std::string(token));
                },
                [] { return std::string("PUBLICKEY user@host", 20); }};
}

// These limits are short enough that every failing wait ends within seconds. The prompt test
// bounds its run by approval, 1.5 s. The shell's prompt case relies on shellApproval, 500 ms,
// being shorter than approval.
BuiltInTimings quick() {
  BuiltInTimings t;
  t.connect = 2s;
  t.approval = 1500ms;
  t.shellApproval = 500ms;
  t.install = 5s;
  t.shell = 3s;
  t.retryPause = 50ms;
  return t;
}

// Collects what one install reported. Each stage is a (step name, message) pair in the order it
// was published. Each progress report is a (done, total) pair.
struct Installed {
  service::Outcome outcome;
  std::vector<std::pair<std::string, std::string>> stages;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> transfers;
};

class BuiltInTest : public ::testing::Test {
 protected:
  // Writes kApkSize bytes that cycle through the 23 letters 'A' to 'W'. The period 23 divides
  // neither 4096 nor 65536, so a chunk that is dropped, repeated or misplaced changes the bytes
  // the device receives.
  void SetUp() override {
    apk_ = dir_.file("upload.apk");
    std::ofstream out(apk_, std::ios::binary);
    for (std::size_t i = 0; i < kApkSize; ++i) out.put(char('A' + i % 23));
  }
  // Installs the fixture's APK: a whole file, or, with released, one still being written.
  Installed install(const Target& target,
                    const support::Context& ctx = support::Context::background(),
                    BuiltInTimings timings = quick(),
                    const support::Watermark* released = nullptr) {
    // Each call builds a new engine, so no connection carries over from one helper call to the
    // next. The kept-connection test builds its own engine instead, so that its runs share one.
    BuiltInEngine engine([] { return support::Result<Signer>(testSigner()); }, timings);
    Installed r;
    // The first callback records each stage with its step's name. The second records every
    // progress report, so the tests can check the first report, the last one and the gaps between
    // them.
    InstallReport report{
        [&r](service::Step step, std::string_view m) {
          r.stages.emplace_back(service::stepName(step), m);
        },
        [&r](std::uint64_t d, std::uint64_t t) { r.transfers.emplace_back(d, t); }};
    // With released null, the source is the whole file. Otherwise the watermark bounds how far
    // into the file the client may read.
    r.outcome = engine.install(ctx, target, ApkSource{apk_, released}, report);
    return r;
  }
  Installed installGrowing(const Target& target, const support::Watermark& released,
                           BuiltInTimings timings = quick()) {
    return install(target, support::Context::background(), timings, &released);
  }
  // Uses a fresh engine with the quick timings, like install(). The shell timeout test builds its
  // own engine because it needs a shorter shell limit.
  RunResult shell(const Target& target, const std::string& command) {
    BuiltInEngine engine([] { return support::Result<Signer>(testSigner()); }, quick());
    return engine.shell(support::Context::background(), target, command);
  }
  std::string apkBytes() const {
    std::ifstream in(apk_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // 700 KiB plus 3 is 716803 bytes. It is not a multiple of 4096 or 65536, so the last message of
  // a transfer is always a short one.
  static constexpr std::size_t kApkSize = 700 * 1024 + 3;
  kestrova::testing::TempDir dir_{"kestrova-builtin"};
  std::string apk_;
};

// A device that takes a streamed install and answers with the package manager's text.
void streamedDevice(DevicePeer& d, Auth auth, std::string_view answer, std::uint32_t maxPayload,
                    std::string* received, std::string* service) {
  // Plays the device's side: it first runs the chosen approval flow, then sends the CNXN that
  // advertises the features and the largest payload the device takes.
  d.handshake(auth);
  d.sendCnxn("shell_v2,cmd", maxPayload);
  // acceptOpen fills service with the requested service string, for example "exec:cmd package
  // install -r -S 716803" followed by a NUL. The substring after the last space is "716803\0", and
  // stoul stops at the NUL, which gives 716803.
  auto id = d.acceptOpen(service);
  auto size = std::stoul(service->substr(service->rfind(' ') + 1));
  *received = d.receive(id, size);
  d.write(id, answer);
  d.close(id);
  // Blocks until the client closes the connection, so the script outlives the client's last
  // message.
  d.read();  // until the client hangs up
}

TEST_F(BuiltInTest, StreamedInstallAfterApprovalPublishesTheToolsStages) {
  std::string received, service;
  // The lambda is the device's script. It writes received and service, which the test reads only
  // after finished() has been waited on.
  DevicePeer d([&](DevicePeer& p) {
    streamedDevice(p, Auth::prompt, "Success\n", 4096, &received, &service);
  });
  auto r = install(d.address());
  EXPECT_EQ(r.outcome.state, state::success);
  EXPECT_EQ(r.outcome.message, "APK installed successfully.");
  const std::string target = d.target();
  // The bytes go out, then the package manager works on them: two steps the page tells apart.
  std::vector<std::pair<std::string, std::string>> stages = {
      {"connecting", "Connecting to " + target + "…"},
      {"awaiting_approval",
       "Approve the prompt on your Fire TV: tick “Always allow from this computer”, then choose "
       "Allow."},
      {"connected", "Connected to " + target},
      {"transferring", "Installing the APK… Keep the Fire TV powered on."},
      {"installing", "Installing the APK… Keep the Fire TV powered on."}};
  EXPECT_EQ(r.stages, stages);
  // Waits for the script to end, so that received and service hold their final values before they
  // are compared.
  d.finished().wait();
  // The service names the exact byte count from -S, and it ends with a NUL.
  EXPECT_EQ(service, std::string("exec:cmd package install -r -S ") + std::to_string(kApkSize) +
                         std::string(1, '\0'));
  EXPECT_EQ(received, apkBytes());
  // Never more than the device takes in one message, and the checksum always sent.
  EXPECT_EQ(d.maxPayloadSeen, 4096u);
  EXPECT_TRUE(d.checksumsRight);
  // The device's token is evidently 20 't' bytes, and the reply signs it with testSigner's "SIG:"
  // prefix.
  EXPECT_EQ(d.signatureSeen, "SIG:" + std::string(20, 't'));
  EXPECT_EQ(d.publicKeySeen, std::string("PUBLICKEY user@host", 20));
  EXPECT_TRUE(d.hostBanner.starts_with("host::")) << d.hostBanner;
  // Progress starts at 0, grows in steps of at least 256 KiB and ends at the size.
  ASSERT_GE(r.transfers.size(), 3u);
  EXPECT_EQ(r.transfers.front(), std::make_pair(std::uint64_t(0), std::uint64_t(kApkSize)));
  EXPECT_EQ(r.transfers.back(), std::make_pair(std::uint64_t(kApkSize), std::uint64_t(kApkSize)));
  for (std::size_t i = 1; i + 1 < r.transfers.size(); ++i) {
    EXPECT_GE(r.transfers[i].first - r.transfers[i - 1].first, kTransferReportStep);
  }
}

// Over a slow link every message may come in pieces: the client reads whole messages
// however the bytes arrive, through the handshake, the prompt and the transfer.
TEST_F(BuiltInTest, MessagesInPiecesAreReadWhole) {
  std::string received, service;
  DevicePeer d([&](DevicePeer& p) {
    // Five bytes is less than the 24-byte message header, so even headers reach the client split
    // across several reads.
    p.pieceSize = 5;
    streamedDevice(p, Auth::prompt, "Success\n", 4096, &received, &service);
  });
  auto r = install(d.address());
  EXPECT_EQ(r.outcome.state, state::success) << r.outcome.message;
  d.finished().wait();
  // EXPECT_TRUE is used rather than EXPECT_EQ, so a failure prints only the received size and not
  // two dumps of 700 KiB.
  EXPECT_TRUE(received == apkBytes()) << received.size() << " bytes came";

  // A second device, sending three-byte pieces, checks the same reassembly for shell_v2 packets.
  DevicePeer shellDevice([](DevicePeer& p) {
    p.pieceSize = 3;
    p.handshake(Auth::trusted);
    p.sendCnxn("shell_v2");
    auto id = p.acceptOpen();
    // The stdout packet (id 1) is followed by the exit packet (id 3) with a single zero byte, so
    // the command succeeds.
    p.write(id,
            wire::shell2::encode(1, "in pieces\n") + wire::shell2::encode(3, std::string(1, '\0')));
    p.close(id);
    p.read();
  });
  auto out = shell(shellDevice.address(), "echo");
  EXPECT_EQ(out.output, "in pieces\n");
  EXPECT_FALSE(out.error) << (out.error ? out.error->text() : "");
}

// As adb's server does, one connection serves every operation on a TV; one the TV closed
// meanwhile (it slept, restarted) is dialled again before the next operation sends a byte.
TEST_F(BuiltInTest, AKeptConnectionServesLaterOperationsAndIsDialledAgainOnceClosed) {
  // Counts handshakes. It is atomic because the device's thread increments it while the test
  // thread reads it.
  std::atomic<int> connections{0};
  std::promise<void> hungUp;
  auto serveShell = [](DevicePeer& p, std::string_view words) {
    auto id = p.acceptOpen();
    p.write(id, wire::shell2::encode(1, words) + wire::shell2::encode(3, std::string(1, '\0')));
    p.close(id);
  };
  // The script serves two commands on the first connection, closes it, then accepts a second
  // connection and serves a third command there.
  DevicePeer d([&](DevicePeer& p) {
    ++connections;
    p.handshake(Auth::trusted);
    p.sendCnxn("shell_v2,cmd");
    serveShell(p, "one\n");
    serveShell(p, "two\n");
    // The hang-up is signalled to the test only after the socket is closed. The test then waits,
    // so the third command starts only once the old connection is gone.
    p.hangUp();
    hungUp.set_value();
    // Waits for the client to dial again. A client that wrote to the dead connection would instead
    // get no answer to the third command.
    p.accept();
    ++connections;
    p.handshake(Auth::trusted);
    p.sendCnxn("shell_v2,cmd");
    serveShell(p, "three\n");
    p.read();
  });
  // One engine serves all three commands, so it can keep its connection between them.
  BuiltInEngine engine([] { return support::Result<Signer>(testSigner()); }, quick());
  auto run = [&](const char* command) {
    return engine.shell(support::Context::background(), d.address(), command);
  };
  EXPECT_EQ(run("first").output, "one\n");
  EXPECT_EQ(run("second").output, "two\n");
  // A count of 1 after two commands shows that the second command reused the first one's
  // connection and did not dial a new one.
  EXPECT_EQ(connections.load(), 1) << "the second command took the first one's connection";
  hungUp.get_future().wait();
  std::this_thread::sleep_for(50ms);  // the TV's close reaches our socket
  auto third = run("third");
  EXPECT_EQ(third.output, "three\n");
  EXPECT_FALSE(third.error) << (third.error ? third.error->text() : "");
  // The second handshake shows the closed connection was replaced and the third command ran on the
  // new one.
  EXPECT_EQ(connections.load(), 2);
}

// The file on disk is whole from the start, so only the mark keeps bytes back: a device
// that got more than was released has been sent bytes a download had not yet checked.
constexpr std::uint32_t kGrowingPiece = 64 * 1024;

TEST_F(BuiltInTest, AGrowingFileGoesOutOnlyAsFarAsItIsReleased) {
  // Released: one piece and a half. The client may send the first piece, but not the
  // second until more is released, though the file on disk already holds it.
  support::Watermark released;
  // start declares the file's total size. raise lets the first 98304 bytes (65536 plus 32768) out.
  released.start(kApkSize);
  // Mirrors the mark for the device's thread. It is atomic because the test raises it while the
  // device checks every write against it.
  std::atomic<std::uint64_t> allowed = kGrowingPiece + kGrowingPiece / 2;
  released.raise(allowed);
  std::atomic<std::uint64_t> count = 0;
  std::promise<void> firstPiece;
  std::string received;
  bool overran = false;
  DevicePeer d([&](DevicePeer& p) {
    p.handshake(Auth::off);
    p.sendCnxn("shell_v2,cmd", kGrowingPiece);
    auto id = p.acceptOpen();
    // Acknowledges each WRTE with OKAY, so the client may send its next write, until all 716803
    // bytes have come.
    while (received.size() < kApkSize) {
      received += p.expect(wire::kWRTE).payload;
      count = received.size();
      // Latches if the received total ever exceeded what was released at that moment.
      overran = overran || received.size() > allowed;
      p.send(wire::kOKAY, DevicePeer::kOurId, id);
      if (received.size() == kGrowingPiece) firstPiece.set_value();
    }
    p.write(id, "Success\n");
    p.close(id);
    p.read();
  });
  // Runs the install on another thread, because it blocks on the mark until the test raises it.
  auto installing =
      std::async(std::launch::async, [&] { return installGrowing(d.address(), released); });
  ASSERT_EQ(firstPiece.get_future().wait_for(10s), std::future_status::ready);
  // Nothing more may come now; a client that ignored the mark would send on at once.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count, kGrowingPiece) << "bytes beyond the mark were sent";
  // allowed is raised before complete(). Otherwise the device's overrun check could flag bytes
  // that are already legitimately released.
  allowed = kApkSize;
  released.complete();
  auto r = installing.get();
  EXPECT_EQ(r.outcome.state, state::success) << r.outcome.message;
  d.finished().wait();
  EXPECT_FALSE(overran);
  EXPECT_EQ(received, apkBytes());
}

TEST_F(BuiltInTest, AGrowingFileWhoseWriterFailsEndsTheStreamShort) {
  support::Watermark released;
  released.start(kApkSize);
  // Releases 131072 bytes, two full pieces. The writer then fails before any more are released.
  released.raise(2 * kGrowingPiece);
  std::size_t received = 0;
  bool closedByClient = false;
  DevicePeer d([&](DevicePeer& p) {
    p.handshake(Auth::off);
    p.sendCnxn("shell_v2,cmd", kGrowingPiece);
    auto id = p.acceptOpen();
    // Takes only the two released pieces. The mark is failed only now, while the client waits for
    // more bytes.
    received = p.receive(id, 2 * kGrowingPiece).size();
    released.fail();
    // The package manager still waits for its bytes: only the client's close ends it.
    closedByClient = p.expect(wire::kCLSE).arg1 == DevicePeer::kOurId;
    p.read();
  });
  auto done = std::async(std::launch::async, [&] { return installGrowing(d.address(), released); });
  // A client that kept waiting on the open stream after the failure would never return, and the
  // wait would hit this 10 s bound.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the stream was left open";
  EXPECT_EQ(done.get().outcome.state, state::actionableFailure);
  d.finished().wait();
  EXPECT_TRUE(closedByClient);
  // Only the 131072 released bytes went out before the client gave up.
  EXPECT_EQ(received, 2 * kGrowingPiece);
}

TEST_F(BuiltInTest, TheInstallLimitOfAGrowingFileStartsWhenItIsWhole) {
  auto timings = quick();
  // With the limit at 300 ms, the device's 900 ms pause before release would exceed it if the wait
  // for released bytes counted against it.
  timings.install = 300ms;
  support::Watermark released;
  released.start(kApkSize);
  released.raise(2 * kGrowingPiece);
  DevicePeer d([&](DevicePeer& p) {
    p.handshake(Auth::off);
    p.sendCnxn("shell_v2,cmd", kGrowingPiece);
    auto id = p.acceptOpen();
    p.receive(id, 2 * kGrowingPiece);
    // A slow relay: the rest comes long after the install's limit would have passed.
    std::this_thread::sleep_for(3 * timings.install);
    released.complete();
    // The remaining 585731 bytes (716803 minus 131072) come only after complete().
    p.receive(id, kApkSize - 2 * kGrowingPiece);
    p.write(id, "Success\n");
    p.close(id);
    p.read();
  });
  auto r = installGrowing(d.address(), released, timings);
  EXPECT_EQ(r.outcome.state, state::success) << r.outcome.message;
}

// Each answer maps to a state and a message. Some answers get a fixed advice text. Others are
// quoted after a prefix. An empty answer counts as a failure with no answer.
TEST_F(BuiltInTest, PackageManagerAnswersAreJudgedLikeTheTools) {
  struct Case {
    std::string answer, state, message;
  };
  const Case cases[] = {
      {"Success\n", "success", "APK installed successfully."},
      {"Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n", "actionable_failure",
       "The APK is older than the installed version. Uninstall the current version or use a newer "
       "APK."},
      {"Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package x signatures do not match]\n",
       "actionable_failure",
       "The installed app has a different signature. Uninstall the old version on the Fire TV, "
       "then retry."},
      {"Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n", "actionable_failure",
       "The Fire TV does not have enough free storage."},
      {"Failure [INSTALL_PARSE_FAILED_NOT_APK: bad]\n", "actionable_failure",
       "Installation failed: Failure [INSTALL_PARSE_FAILED_NOT_APK: bad]"},
      {"Failure [INSTALL_FAILED_OLDER_SDK]\n", "actionable_failure",
       "Fire OS rejected the APK: Failure [INSTALL_FAILED_OLDER_SDK]"},
      {"", "actionable_failure", "Installation failed: the package manager gave no answer"},
  };
  // Each case uses a new device and a trusted key, so only the package manager's answer differs
  // between cases.
  for (const auto& c : cases) {
    std::string received, service;
    DevicePeer d([&](DevicePeer& p) {
      streamedDevice(p, Auth::trusted, c.answer, 256 * 1024, &received, &service);
    });
    auto r = install(d.address());
    EXPECT_EQ(r.outcome.state, c.state) << c.answer;
    EXPECT_EQ(r.outcome.message, c.message) << c.answer;
  }
}

// Faults a device can commit at the start and in the middle of an install.
TEST_F(BuiltInTest, BadMessagesCloseTheConnectionWithAClearError) {
  // Builds a valid header and then overwrites two of its little-endian 32-bit fields: the length
  // at offset 12 and the magic at offset 20. Each case can then break one field and leave the
  // others well formed.
  auto rawHeader = [](std::uint32_t cmd, std::uint32_t length, std::uint32_t magic) {
    auto h = wire::encodeHeader(cmd, 1, 1, "");
    std::string s(h.data(), h.size());
    for (int i = 0; i < 4; ++i) {
      s[12 + i] = char((length >> (8 * i)) & 0xff);
      s[20 + i] = char((magic >> (8 * i)) & 0xff);
    }
    return s;
  };
  struct Case {
    std::string name;
    std::function<void(DevicePeer&)> fault;  // sent instead of the device's CNXN
    std::string message;
  };
  const std::string advice =
      ". Check that both devices are on the same network and ADB debugging is enabled.";
  const Case cases[] = {
      {"bad magic", [&](DevicePeer& p) { p.sendRaw(rawHeader(wire::kCNXN, 0, 0x12345678)); },
       "Could not connect: bad message magic."},
      {"length over the limit",
       [&](DevicePeer& p) {
         // The magic is correct, so only the length is at fault. The expected message shows that,
         // before the device's CNXN, the client judges lengths against 4096.
         p.sendRaw(rawHeader(wire::kCNXN, wire::kMaxPayload + 1, wire::kCNXN ^ 0xffffffffu));
       },
       "Could not connect: message of 1048577 bytes is over the limit of 4096."},
      {"unknown command",
       [&](DevicePeer& p) {
         // An unknown command with a matching magic, so only the command itself is at fault.
         p.sendRaw(rawHeader(wire::command("ABCD"), 0, wire::command("ABCD") ^ 0xffffffffu));
       },
       "Could not connect: unknown command ABCD."},
      {"bad checksum from an old device",
       [&](DevicePeer& p) {
         std::string banner = "device::features=cmd";
         auto h = wire::encodeHeader(wire::kCNXN, 0x01000000, 4096, banner);
         // Byte 16 begins the checksum field. Flipping its lowest bit breaks the checksum of a
         // CNXN whose version is the old one, and the banner follows as a separate write.
         h[16] ^= 1;
         p.sendRaw(std::string_view(h.data(), h.size()));
         p.sendRaw(banner);
       },
       "Could not connect: bad message checksum."},
      {"closed at once", [&](DevicePeer& p) { p.hangUp(); },
       "Could not connect: the Fire TV closed the connection" + advice},
  };
  for (const auto& c : cases) {
    DevicePeer d([&](DevicePeer& p) {
      // Each fault is sent only after the client's CNXN has arrived, in place of the device's own
      // CNXN.
      p.expect(wire::kCNXN);
      c.fault(p);
      p.read();
    });
    auto r = install(d.address());
    EXPECT_EQ(r.outcome.message, c.message) << c.name;
    // A device that closes at once is reported as a dropped TV. Every malformed message is a
    // protocol error.
    EXPECT_EQ(r.outcome.kind, c.name == "closed at once" ? support::ErrorKind::tvDropped
                                                         : support::ErrorKind::protocol)
        << c.name;
    // The client hung up: the device's script sees the end of its connection.
    EXPECT_EQ(d.finished().wait_for(5s), std::future_status::ready) << c.name;
  }
}

TEST_F(BuiltInTest, FaultsDuringTheTransferEndTheInstall) {
  struct Case {
    std::string name;
    std::function<void(DevicePeer&, std::uint32_t client)> fault;
    std::string message;
  };
  const Case cases[] = {
      {"stream never opened",
       [](DevicePeer& p, std::uint32_t) { p.send(wire::kWRTE, 5, 999, "x"); },
       "Installation failed: the Fire TV used a stream that was never opened"},
      {"dropped mid-transfer", [](DevicePeer& p, std::uint32_t) { p.hangUp(); },
       "Installation failed: the Fire TV closed the connection"},
      {"second write before the OKAY",
       [](DevicePeer& p, std::uint32_t client) {
         // The second WRTE is sent before the client has acknowledged the first one with an OKAY.
         p.send(wire::kWRTE, DevicePeer::kOurId, client, "a");
         p.send(wire::kWRTE, DevicePeer::kOurId, client, "b");
       },
       "Installation failed: the Fire TV wrote again before its last write was taken"},
  };
  for (const auto& c : cases) {
    DevicePeer d([&](DevicePeer& p) {
      p.handshake(Auth::off);
      // The device offers cmd without shell_v2 and takes 4096 bytes per message.
      p.sendCnxn("cmd", 4096);
      auto id = p.acceptOpen();
      // 40960 bytes of the 716803 are taken first, so every fault lands in the middle of the
      // transfer.
      p.receive(id, 10 * 4096);
      c.fault(p, id);
      p.read();
      p.read();
    });
    auto r = install(d.address());
    EXPECT_EQ(r.outcome.state, state::actionableFailure) << c.name;
    EXPECT_EQ(r.outcome.message, c.message) << c.name;
  }
}

TEST_F(BuiltInTest, UnreachableAndSilentDevices) {
  // A port nobody listens on: bind one, note it, let it go.
  Target refused;
  {
    DevicePeer d([](DevicePeer& p) { p.hangUp(); });
    // The address is kept after the peer is destroyed, so nothing listens on that port any more.
    refused = d.address();
  }
  auto r = install(refused);
  EXPECT_EQ(r.outcome.message,
            "Could not connect: connection refused. Check that both devices are on the same "
            "network and ADB debugging is enabled.");
  EXPECT_EQ(r.outcome.kind, support::ErrorKind::tvRefused);

  // A device that takes the TCP connection and never answers, within the connect limit.
  DevicePeer mute([](DevicePeer& p) { p.expect(wire::kOPEN); });
  auto timings = quick();
  timings.connect = 300ms;
  auto started = support::Clock::now();
  auto silent = install(mute.address(), support::Context::background(), timings);
  EXPECT_EQ(silent.outcome.message,
            "Could not connect: no answer from the Fire TV. Check that both devices are on the "
            "same network and ADB debugging is enabled.");
  EXPECT_EQ(silent.outcome.kind, support::ErrorKind::tvNoAnswer);
  // Ending well under 3 s shows that the 300 ms connect limit ended the wait.
  EXPECT_LT(support::Clock::now() - started, 3s);
}

TEST_F(BuiltInTest, PromptNeverAnsweredTimesOutAsTheToolDoes) {
  DevicePeer d([](DevicePeer& p) {
    // The device shows the prompt and never approves, then reads until the client leaves.
    p.handshake(Auth::prompt);
    p.read();
  });
  auto started = support::Clock::now();
  auto r = install(d.address());
  auto took = support::Clock::now() - started;
  EXPECT_EQ(r.outcome.message,
            "Authorization timed out. On the TV, tick “Always allow from this computer” and choose "
            "Allow, then try again. If no prompt appeared, or Deny was chosen, turn ADB debugging "
            "off and on again in the TV’s Developer options (or restart the TV), then try again.");
  // The last stage published is still the wait for approval.
  EXPECT_EQ(r.stages.back().first, "awaiting_approval");
  // With approval at 1.5 s, the run must take between 1.5 s and 3.5 s: no sooner than the limit,
  // and not much later.
  EXPECT_GE(took, quick().approval);
  EXPECT_LT(took, quick().approval + 2s);
}

TEST_F(BuiltInTest, CancellationEndsAWaitAtOnce) {
  std::promise<void> prompted;
  DevicePeer d([&](DevicePeer& p) {
    p.handshake(Auth::prompt);
    prompted.set_value();
    p.read();
  });
  auto root = support::withCancel(support::Context::background());
  auto timings = quick();
  // A 60 s approval limit means only the cancellation can end the wait quickly.
  timings.approval = 60s;
  auto pending =
      std::async(std::launch::async, [&] { return install(d.address(), root, timings); });
  // Cancels only once the prompt is shown, so the cancellation lands inside the wait for approval.
  prompted.get_future().wait();
  auto cancelled = support::Clock::now();
  root.cancel();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  // The install returns within 2 s of the cancel, not at the 60 s approval limit.
  EXPECT_LT(support::Clock::now() - cancelled, 2s);
  EXPECT_EQ(pending.get().outcome.message, "Operation cancelled.");
}

TEST_F(BuiltInTest, ShellReplyFormsOverV2AndV1) {
  struct Case {
    std::string features;
    std::string deviceSends;  // on the stream, before it closes
    std::string output;
    std::string error;  // empty: success
  };
  using wire::shell2::encode;
  const std::string big(20000, 'x');
  // The v2 cases check the following. stdout and stderr are joined in the output. An exit byte of
  // 0x7f is reported as status 127. 20000 bytes are cut to 16384 plus a marker. A stream that
  // closes without an exit packet keeps its output but is an error. The final v1 case passes plain
  // bytes through unchanged.
  const Case cases[] = {
      {"shell_v2", encode(1, "hi\n") + encode(2, "warn\n") + encode(3, std::string(1, '\0')),
       "hi\nwarn\n", ""},
      {"shell_v2", encode(2, "sh: nosuch: not found\n") + encode(3, "\x7f"),
       "sh: nosuch: not found\n", "ADB shell failed: exit status 127"},
      {"shell_v2", encode(1, big) + encode(3, std::string(1, '\0')),
       std::string(16384, 'x') + "\n[Output truncated]", ""},
      {"shell_v2", encode(1, "partial"), "partial",
       "ADB shell failed: the Fire TV ended the command without an exit status"},
      {"", "plain\n", "plain\n", ""},
  };
  for (const auto& c : cases) {
    std::string service;
    DevicePeer d([&](DevicePeer& p) {
      p.handshake(Auth::trusted);
      p.sendCnxn(c.features);
      auto id = p.acceptOpen(&service);
      // Writes at most 4096 bytes per message, so the 20000-byte case goes out in several writes.
      for (std::size_t at = 0; at < c.deviceSends.size(); at += 4096) {
        p.write(id, c.deviceSends.substr(at, 4096));
      }
      p.close(id);
      p.read();
    });
    auto r = shell(d.address(), "echo hi");
    EXPECT_EQ(r.output, c.output) << c.features;
    EXPECT_EQ(r.error ? r.error->text() : "", c.error) << c.features;
    d.finished().wait();
    // Without shell_v2 the command goes to "shell:". With shell_v2 it goes to "shell,v2,raw:".
    // Both end with a NUL.
    EXPECT_EQ(service, (c.features.empty() ? "shell:echo hi" : "shell,v2,raw:echo hi") +
                           std::string(1, '\0'));
  }
}

TEST_F(BuiltInTest, ShellErrorsOfTheEndpoint) {
  // Still waiting for approval after the shell's short wait.
  DevicePeer prompt([](DevicePeer& p) {
    p.handshake(Auth::prompt);
    p.read();
  });
  // The shell waits only shellApproval, 500 ms, for approval, and then returns this text with no
  // output.
  auto r = shell(prompt.address(), "echo hi");
  EXPECT_EQ(r.error->text(),
            "approve the prompt on the Fire TV (tick “Always allow from this computer”, then "
            "Allow), then retry");
  EXPECT_EQ(r.output, "");

  // A command still running when its time is up.
  DevicePeer slow([](DevicePeer& p) {
    p.handshake(Auth::off);
    p.sendCnxn("shell_v2");
    auto id = p.acceptOpen();
    // Sends output but no exit packet, then keeps the stream open.
    p.write(id, wire::shell2::encode(1, "started\n"));
    p.read();
  });
  auto timings = quick();
  timings.shell = 300ms;
  BuiltInEngine engine([] { return support::Result<Signer>(testSigner()); }, timings);
  auto timedOut = engine.shell(support::Context::background(), slow.address(), "sleep 100");
  // At the 300 ms limit the command fails, and the output received so far is kept.
  EXPECT_EQ(timedOut.error->text(), "command timed out or Bridge closed");
  EXPECT_EQ(timedOut.output, "started\n");
}

}  // namespace
}  // namespace kestrova::adb::client
