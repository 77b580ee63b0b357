/*
 * The move operations hand over the single handle and leave the source at kNone, so only one
 * object ever closes a given socket.
 */
#include "platform/listen.hpp"

#include <utility>

namespace kestrova::platform {

ListenSocket::ListenSocket(ListenSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)) {}

// The self-check stops a self-move from closing its own socket.
ListenSocket& ListenSocket::operator=(ListenSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

long long ListenSocket::release() { return std::exchange(handle_, kNone); }

}  // namespace kestrova::platform
