#pragma once

// An ADB connection to one device: the CNXN/AUTH handshake, then streams multiplexed on
// the one socket with one write in flight per stream. Driven by one thread at a time;
// every blocking step takes a context and ends when it does.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "adb/client/auth.hpp"
#include "adb/client/transport.hpp"
#include "adb/client/wire.hpp"
#include "support/context.hpp"
#include "support/endpoint.hpp"
#include "support/error.hpp"

namespace kestrova::adb::client {

class Stream;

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
  ~Connection();

  // Dials target, sends our CNXN and answers the device until it either accepts us or has
  // been sent our public key, which puts the approval prompt on the TV.
  support::Result<Handshake> open(const support::Context& ctx, const support::IPv4Endpoint& target,
                                  const Signer& signer);
  // Waits for the device's CNXN once the user has been asked to approve.
  support::Status awaitApproval(const support::Context& ctx);
  const DeviceInfo& device() const { return device_; }
  // Whether the connection failed or was closed; a broken one serves nothing more.
  bool broken() const { return broken_.has_value(); }
  // Whether the connection still stands as far as can be told without waiting: not broken,
  // and the device has not closed it meanwhile. For a connection kept between operations.
  bool alive();
  // Whether the device accepted us (its CNXN came).
  bool connected() const { return connected_; }

  // Opens a stream to a service ("shell:...", "sync:", "exec:...").
  support::Result<Stream> openStream(const support::Context& ctx, std::string_view service);

  // Largest piece one WRTE may carry.
  std::size_t maxWrite() const;

  // Closes the socket; every later step fails.
  void close();

 private:
  friend class Stream;

  struct StreamState {
    std::uint32_t remote = 0;
    bool opened = false;
    bool writeInFlight = false;
    bool closed = false;
    std::string incoming;  // at most one unacknowledged WRTE
    bool hasIncoming = false;
  };
  struct Message {
    wire::Header header;
    std::string payload;
  };

  // What Stream does, by stream id.
  support::Status write(const support::Context& ctx, std::uint32_t id, std::string_view data);
  support::Result<std::optional<std::string>> read(const support::Context& ctx, std::uint32_t id);
  bool hasIncoming(std::uint32_t id) const;
  void closeStream(const support::Context& ctx, std::uint32_t id);

  support::Status send(const support::Context& ctx, std::uint32_t command, std::uint32_t arg0,
                       std::uint32_t arg1, std::string_view payload);
  support::Result<Message> receive(const support::Context& ctx);
  // Reads one message and files it under its stream.
  support::Status pump(const support::Context& ctx);
  support::Status fail(support::Error e);
  support::Status handshakeStep(const support::Context& ctx, const Message& m, bool& done);

  Transport transport_;
  std::optional<AuthStep> auth_;
  bool connected_ = false;
  DeviceInfo device_;
  std::map<std::uint32_t, StreamState> streams_;
  std::uint32_t nextId_ = 1;
  std::optional<support::Error> broken_;
};

// One stream of a connection, closed (CLSE) when it goes. Move-only; the connection must
// outlive it.
class Stream {
 public:
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // Sends data in pieces no larger than the device accepts, one piece in flight at a time.
  // Fails with kind streamClosed when the device closed the stream first.
  support::Status write(const support::Context& ctx, std::string_view data);
  // The next piece the device wrote, or nothing once it closed the stream.
  support::Result<std::optional<std::string>> read(const support::Context& ctx);
  // Whether the device wrote a piece that read() would hand out without waiting.
  bool hasIncoming() const;
  // Closes our side (once); the device's late messages on it are ignored.
  void close(const support::Context& ctx);

 private:
  friend class Connection;
  Stream(Connection* conn, std::uint32_t id) : conn_(conn), id_(id) {}
  Connection* conn_ = nullptr;
  std::uint32_t id_ = 0;
};

}  // namespace kestrova::adb::client
