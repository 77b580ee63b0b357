#pragma once

// A scripted ADB device on 127.0.0.1 for the built-in client's tests: a listener on an
// ephemeral port and a thread that runs the test's script against each connection it
// accepts. Kept to what the tests need: raw messages, a few handshake and stream helpers.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "adb/client/wire.hpp"
#include "support/endpoint.hpp"

namespace kestrova::adb::client::testing {

namespace asio = boost::asio;

struct PeerMessage {
  std::uint32_t command = 0, arg0 = 0, arg1 = 0;
  std::string payload;
};

// Ends a script when the client hangs up.
struct PeerClosed {};

class DevicePeer {
 public:
  using Script = std::function<void(DevicePeer&)>;

  explicit DevicePeer(Script script)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
        socket_(io_) {
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        accept();
        script(*this);
      } catch (const PeerClosed&) {
      } catch (const boost::system::system_error&) {
      }
      boost::system::error_code ignored;
      socket_.close(ignored);
      done_.set_value();
    });
  }
  ~DevicePeer() {
    // A script still waiting in accept() is woken by a connection of our own (closing the
    // acceptor from this thread would not wake it); it then sees that connection end.
    {
      asio::io_context io;
      asio::ip::tcp::socket wake(io);
      boost::system::error_code ignored;
      wake.connect(acceptor_.local_endpoint(), ignored);
    }
    thread_.join();
  }

  std::string target() const { return address().text(); }
  support::IPv4Endpoint address() const {
    return {{127, 0, 0, 1}, acceptor_.local_endpoint().port()};
  }
  // Ready once the script has ended and its connection is closed.
  std::future<void> finished() { return done_.get_future(); }

  // Takes the next connection, dropping the current one.
  void accept() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    acceptor_.accept(socket_);
    // Pieces go out as they are written, as a device's do, not held back for an ACK.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  void hangUp() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  PeerMessage read() {
    char head[wire::kHeaderSize];
    boost::system::error_code ec;
    asio::read(socket_, asio::buffer(head), ec);
    if (ec) throw PeerClosed{};
    auto h = wire::parseHeader(std::string_view(head, sizeof head), 16 * 1024 * 1024);
    if (!h) throw PeerClosed{};
    PeerMessage m{h->command, h->arg0, h->arg1, std::string(h->length, '\0')};
    if (h->length) asio::read(socket_, asio::buffer(m.payload), ec);
    if (ec) throw PeerClosed{};
    if (m.payload.size() > maxPayloadSeen) maxPayloadSeen = m.payload.size();
    if (h->checksum != wire::checksum(m.payload)) checksumsRight = false;
    return m;
  }
  // Reads until a message of this command comes.
  PeerMessage expect(std::uint32_t command) {
    for (;;) {
      auto m = read();
      if (m.command == command) return m;
    }
  }
  // With pieceSize set, every write goes out in pieces of at most that many bytes with a
  // pause between them, as a slow Wi-Fi link delivers them: a client that takes a read for
  // a whole message breaks.
  void sendRaw(std::string_view bytes) {
    if (pieceSize == 0) {
      asio::write(socket_, asio::buffer(bytes));
      return;
    }
    while (!bytes.empty()) {
      auto piece = bytes.substr(0, pieceSize);
      asio::write(socket_, asio::buffer(piece));
      bytes.remove_prefix(piece.size());
      std::this_thread::sleep_for(piecePause);
    }
  }
  void send(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
            std::string_view payload = {}, bool withChecksum = false) {
    auto head = wire::encodeHeader(command, arg0, arg1, payload);
    if (!withChecksum) std::fill(head.begin() + 16, head.begin() + 20, '\0');
    sendRaw(std::string_view(head.data(), head.size()));
    sendRaw(payload);
  }

  void sendCnxn(std::string_view features, std::uint32_t maxPayload = 256 * 1024,
                std::uint32_t version = wire::kVersion) {
    std::string banner = "device::ro.product.name=firetv;features=" + std::string(features);
    send(wire::kCNXN, version, maxPayload, banner, version < wire::kVersion);
  }

  // The AUTH exchange up to the device's decision: a key it trusts, or the prompt.
  enum class Auth { off, trusted, prompt };
  // Returns once the client has sent what the mode waits for (its CNXN, its signature,
  // or its public key).
  void handshake(Auth auth) {
    auto hello = expect(wire::kCNXN);
    hostBanner = hello.payload;
    if (auth == Auth::off) return;
    const std::string token(20, 't');
    send(wire::kAUTH, wire::kAuthToken, 0, token);
    auto signature = expect(wire::kAUTH);
    signatureSeen = signature.payload;
    if (auth == Auth::trusted) return;
    send(wire::kAUTH, wire::kAuthToken, 0, token);
    auto key = expect(wire::kAUTH);
    publicKeySeen = key.payload;
  }

  // Waits for the client to open a stream; answers OKAY with our id. Gives the client's id.
  std::uint32_t acceptOpen(std::string* service = nullptr) {
    auto open = expect(wire::kOPEN);
    if (service) *service = open.payload;
    send(wire::kOKAY, kOurId, open.arg0);
    return open.arg0;
  }
  // Takes the client's writes on a stream until `count` bytes came, acknowledging each.
  std::string receive(std::uint32_t client, std::size_t count) {
    std::string data;
    while (data.size() < count) {
      auto m = expect(wire::kWRTE);
      data += m.payload;
      send(wire::kOKAY, kOurId, client);
    }
    return data;
  }
  // Writes to the client and waits for its OKAY.
  void write(std::uint32_t client, std::string_view data) {
    send(wire::kWRTE, kOurId, client, data);
    expect(wire::kOKAY);
  }
  void close(std::uint32_t client) { send(wire::kCLSE, kOurId, client); }

  static constexpr std::uint32_t kOurId = 77;
  std::size_t pieceSize = 0;
  std::chrono::milliseconds piecePause{1};
  std::string hostBanner, signatureSeen, publicKeySeen;
  std::size_t maxPayloadSeen = 0;
  bool checksumsRight = true;

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_;
  std::promise<void> done_;
  std::thread thread_;
};

}  // namespace kestrova::adb::client::testing
