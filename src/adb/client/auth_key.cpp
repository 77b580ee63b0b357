#include "adb/client/auth_key.hpp"

#include "adb/client/key_format.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"
#include "platform/random.hpp"
#include "platform/user.hpp"

namespace kestrova::adb::client {

struct AuthKey::Impl {
  platform::RsaKeyNumbers key;
  std::string payload;
};

namespace {

constexpr unsigned kKeyBits = 2048;
constexpr std::size_t kTokenBytes = 20;
// A 2048-bit key in PEM is under 2 KiB; anything far larger is not a key of ours.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// What adb reads for the comment, first from the environment, then from the system.
std::string fromEnvironmentOr(const char* name, std::string (*system)()) {
  auto value = platform::environmentVariable(name);
  if (value && !value->empty()) return *value;
  return system();
}

// A file written in full to a private temporary name beside its place, then moved there
// unless the place is taken: a second start racing this one never reads half a key, and
// whichever key lands first is the one both use.
support::Result<bool> publishNew(const std::string& folder, const std::string& path,
                                 std::string_view content) {
  auto token = platform::randomToken();
  if (!token) return std::unexpected(token.error());
  std::string temp = platform::joinPath(folder, "adbkey." + token->substr(0, 16) + ".tmp");
  if (auto written = platform::writePrivateFile(temp, content); !written) {
    return std::unexpected(written.error());
  }
  auto published = platform::publishFile(temp, path);
  if (!published || !*published) platform::removeAll(temp);
  return published;
}

support::Result<AuthKey> makeAuthKey(const std::string& folder, platform::RsaKeyNumbers key) {
  auto encoded = encodeAdbPublicKey(key);
  if (!encoded) return std::unexpected(encoded.error());
  std::string user = fromEnvironmentOr("LOGNAME", platform::loginName);
  std::string host = fromEnvironmentOr("HOSTNAME", platform::hostName);
  std::string line = base64Encode(*encoded) + " " + publicKeyComment(user, host);

  // adb keeps the public half beside the private one; a key without it (made by another
  // tool, or the file removed) gets it back, and one that is there is left alone.
  std::string pubPath = platform::joinPath(folder, "adbkey.pub");
  if (auto pub = platform::readSmallFile(pubPath, kMaxKeyFileBytes); pub && !*pub) {
    // Only a convenience for the user: the key works without it.
    (void)publishNew(folder, pubPath, line);
  }

  auto impl = std::make_shared<AuthKey::Impl>();
  impl->key = std::move(key);
  impl->payload = std::move(line);
  impl->payload += '\0';
  return AuthKey(std::move(impl));
}

}  // namespace

support::Result<std::string> AuthKey::sign(std::string_view token) const {
  if (token.size() != kTokenBytes) {
    return support::fail("adb auth: the device's token is " + std::to_string(token.size()) +
                         " bytes, not " + std::to_string(kTokenBytes));
  }
  auto sig = platform::signSha1Digest(impl_->key, token);
  if (!sig) return std::unexpected(support::Error::wrap("adb auth: ", sig.error()));
  return sig;
}

std::string AuthKey::publicKeyPayload() const { return impl_->payload; }

support::Result<std::string> adbKeyFolder() {
  // Where adb itself looks: .android in the home folder, whatever else is set, so that the
  // two keep sharing one key (a TV that trusts one trusts the other).
  auto home = platform::userHomeFolder();
  if (!home) return support::fail("adb key: cannot tell the home folder (HOME is not set)");
  return platform::joinPath(*home, ".android");
}

support::Result<AuthKey> loadOrCreateAuthKey(const std::string& folder) {
  if (auto made = platform::makePrivateFolder(folder); !made) {
    return std::unexpected(support::Error::wrap("adb key: ", made.error()));
  }
  std::string keyPath = platform::joinPath(folder, "adbkey");
  // A start that loses the race to create the key loads the winner's on its next turn;
  // only a key that keeps vanishing between the two steps runs out of turns.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto text = platform::readSmallFile(keyPath, kMaxKeyFileBytes);
    if (!text) return std::unexpected(support::Error::wrap("adb key: ", text.error()));
    if (*text) {
      auto key = decodePrivateKeyPem(**text);
      platform::wipe(**text);
      if (!key) {
        return support::fail("adb key " + keyPath + ": " + key.error().text() +
                             " (the file is left as it is)");
      }
      return makeAuthKey(folder, std::move(*key));
    }

    auto key = platform::generateRsaKey(kKeyBits);
    if (!key) return std::unexpected(support::Error::wrap("adb key: ", key.error()));
    std::string pem = encodePrivateKeyPem(*key);
    auto published = publishNew(folder, keyPath, pem);
    platform::wipe(pem);
    if (!published) return std::unexpected(support::Error::wrap("adb key: ", published.error()));
    if (*published) return makeAuthKey(folder, std::move(*key));
  }
  return support::fail("adb key " + keyPath + ": removed again each time it was written");
}

}  // namespace kestrova::adb::client
