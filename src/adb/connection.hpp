#pragma once

// An ADB connection to one device: the CNXN/AUTH handshake, then streams multiplexed on
// the one socket with one write in flight per stream. Driven by one thread; every blocking
// step takes a context and ends when it does.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "adb/transport.hpp"
#include "adb/wire.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace kestrova::adb {

// Answers the device's AUTH challenge: the user's key in the bridge, a test key in tests.
struct Signer {
  std::function<support::Result<std::string>(std::string_view token)> sign;
  std::function<std::string()> publicKey;  // the AUTH RSAPUBLICKEY payload
};

struct DeviceInfo {
  std::uint32_t version = 0;
  std::uint32_t maxPayload = 0;
  wire::Banner banner;
};

class Connection {
 public:
  enum class Handshake { connected, awaitingApproval };

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Dials target, sends our CNXN and answers the device until it either accepts us or has
  // been sent our public key, which puts the approval prompt on the TV.
  support::Result<Handshake> open(const support::Context& ctx, std::string_view target,
                                  const Signer& signer);
  // Waits for the device's CNXN once the user has been asked to approve.
  support::Status awaitApproval(const support::Context& ctx);
  const DeviceInfo& device() const { return device_; }

  // Opens a stream to a service ("shell:...", "sync:", "exec:..."); gives its local id.
  support::Result<std::uint32_t> openStream(const support::Context& ctx, std::string_view service);
  // Sends data in pieces no larger than the device accepts, one piece in flight at a time.
  // Fails with kStreamClosed when the device closed the stream first.
  support::Status write(const support::Context& ctx, std::uint32_t id, std::string_view data);
  // The next piece the device wrote, or nothing once it closed the stream.
  support::Result<std::optional<std::string>> read(const support::Context& ctx, std::uint32_t id);
  // Closes our side of the stream (once); the device's late messages on it are ignored.
  void closeStream(const support::Context& ctx, std::uint32_t id);

  // Largest piece one WRTE may carry.
  std::size_t maxWrite() const;

  static constexpr std::string_view kStreamClosed = "the Fire TV closed the stream";

 private:
  struct Stream {
    std::uint32_t remote = 0;
    bool opened = false;
    bool writeInFlight = false;
    bool closed = false;
    std::string incoming;  // at most one unacknowledged WRTE
    bool hasIncoming = false;
  };

  support::Status send(const support::Context& ctx, std::uint32_t command, std::uint32_t arg0,
                       std::uint32_t arg1, std::string_view payload);
  struct Message {
    wire::Header header;
    std::string payload;
  };
  support::Result<Message> receive(const support::Context& ctx);
  // Reads one message and files it under its stream.
  support::Status pump(const support::Context& ctx);
  support::Status fail(support::Error e);
  support::Status handshakeStep(const support::Context& ctx, const Message& m, bool& done);

  Transport transport_;
  const Signer* signer_ = nullptr;
  bool signatureSent_ = false;
  bool publicKeySent_ = false;
  bool connected_ = false;
  DeviceInfo device_;
  std::map<std::uint32_t, Stream> streams_;
  std::uint32_t nextId_ = 1;
  std::optional<support::Error> broken_;
};

}  // namespace kestrova::adb
