#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "adb/client/auth.hpp"
#include "adb/client/connection.hpp"
#include "adb/engine.hpp"

namespace kestrova::adb::client {

// The time limits of the built-in engine, those of the tool's sequence; tests shorten them.
struct BuiltInTimings {
  support::Clock::duration connect = std::chrono::seconds(12);
  // The window the user has to answer the TV's prompt during an install.
  support::Clock::duration approval = std::chrono::seconds(30);
  // A shell command waits no longer than the tool path's one get-state look.
  support::Clock::duration shellApproval = std::chrono::seconds(8);
  support::Clock::duration install = std::chrono::minutes(5);
  support::Clock::duration shell = std::chrono::seconds(30);
  // Between attempts when a device drops the link while its prompt is open.
  support::Clock::duration retryPause = std::chrono::seconds(1);
  // A connection nobody used for this long is closed when the next operation starts.
  support::Clock::duration keepIdle = std::chrono::minutes(30);
};

// Gives the key the built-in client answers AUTH with; loaded on first use.
using SignerSource = std::function<support::Result<Signer>()>;

// The bridge's own ADB client, speaking the protocol over TCP.
//
// Like adb's own server it keeps one connection per TV for as long as the bridge runs: the
// first operation dials and authenticates, later ones open streams on it. A TV whose user
// pressed Allow without "Always allow" trusts the connection, not the key, so a new
// connection would put the prompt up again; and a connection whose prompt is still open is
// waited on again instead of dialling anew, which would stack a second dialog on the TV.
// One operation uses the engine at a time (the bridge's operation slot sees to that; a lock
// here keeps it so for any caller).
class BuiltInEngine : public Engine {
 public:
  explicit BuiltInEngine(SignerSource signer, BuiltInTimings timings = {})
      : signer_(std::move(signer)), timings_(timings) {}
  ~BuiltInEngine() override;
  std::string_view name() const override { return service::engine::builtIn; }
  // A file that a download still writes is sent as its bytes are released, so both
  // transfers run at once; a device without the streamed install gets it once it is whole.
  bool sendsGrowingFile() const override { return true; }
  service::Outcome install(const support::Context& ctx, const Target& target, const ApkSource& apk,
                           const InstallReport& report) override;
  service::Outcome installSplits(const support::Context& ctx, const Target& target,
                                 const SplitApp& app, const InstallReport& report) override;
  RunResult shell(const support::Context& ctx, const Target& target,
                  const std::string& command) override;

  // Closes every kept connection (shutdown does, through the destructor).
  void closeAll();

 private:
  enum class Failure { unreachable, notApproved, cancelled };
  struct ConnectError {
    Failure kind;
    support::Error reason;
  };
  // A connection kept for a TV, approved or with its prompt still open.
  struct Kept {
    std::unique_ptr<Connection> conn;
    support::Clock::time_point lastUsed;
  };

  // An approved connection to target: the kept one when it still stands, else a new one,
  // waiting up to approvalLimit for the user to answer the prompt. Called with mu_ held.
  std::expected<Connection*, ConnectError> session(const support::Context& ctx,
                                                   const Target& target,
                                                   support::Clock::duration approvalLimit,
                                                   const std::function<void()>& onPrompt);
  // Dials and authenticates; a device that drops the link while its prompt is open is
  // dialled again, as the tool's server does, until the window closes.
  std::expected<std::unique_ptr<Connection>, ConnectError> connectDevice(
      const support::Context& ctx, const Target& target, const Signer& signer,
      std::unique_ptr<Connection> pending, support::Clock::duration approvalLimit,
      const std::function<void()>& onPrompt);
  // After an operation: a connection that broke is not kept.
  void release(const Target& target);
  // Releases the target's connection when the operation's scope ends, however it ends.
  struct ReleaseAtEnd {
    BuiltInEngine& engine;
    const Target& target;
    ~ReleaseAtEnd() { engine.release(target); }
  };
  // The first part of every install: the connection, approved, and the report's check
  // passed; or the outcome that ends the install there. Called with mu_ held.
  std::expected<Connection*, service::Outcome> readyToInstall(const support::Context& ctx,
                                                              const Target& target,
                                                              const InstallReport& report);

  SignerSource signer_;
  BuiltInTimings timings_;
  std::mutex mu_;
  std::map<std::string, Kept> kept_;  // by the target's text
  // What an install left on a TV and could not undo there and then (a pushed copy, an
  // open session), by TV: shell commands run at the next connection.
  std::map<std::string, std::set<std::string>> cleanup_;
  std::optional<Signer> signerLoaded_;
};

// The user's adb key (adbKeyFolder, created on first use) as a Signer.
support::Result<Signer> userKeySigner();

}  // namespace kestrova::adb::client
