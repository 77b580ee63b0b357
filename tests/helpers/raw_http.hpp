#pragma once

// A deliberately small HTTP client over a plain socket, so tests control every byte they
// send and see every byte the server answers.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

class RawConnection {
 public:
  // Connects to 127.0.0.1:port ([::1]:port with ipv6); when netns is given, the socket is
  // made inside that named network namespace (ip netns), so it reaches the bridge there.
  static RawConnection open(unsigned short port, const std::string& netns = "", bool ipv6 = false);
  RawConnection(RawConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RawConnection& operator=(RawConnection&&) = delete;
  ~RawConnection();

  bool valid() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one response (headers, then Content-Length bytes or until close). nullopt when
  // the connection closed or timed out before a status line arrived.
  std::optional<RawResponse> readResponse(
      std::chrono::milliseconds timeout = std::chrono::seconds(10), bool headOnly = false);
  // True when the server closed the connection within the timeout (reads give EOF/reset).
  bool closedWithin(std::chrono::milliseconds timeout);
  void shutdownWrite();
  void close();

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string pending_;
};

// One request on a fresh connection.
std::optional<RawResponse> request(unsigned short port, const std::string& bytes,
                                   const std::string& netns = "", bool headOnly = false);

// Builds a request: method, target, Host header, extra headers and body (Content-Length).
std::string buildRequest(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         const std::string& body = "", const std::string& host = "127.0.0.1:8765");

}  // namespace kestrova::testing
