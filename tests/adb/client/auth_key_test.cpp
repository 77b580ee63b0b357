#include "adb/client/auth_key.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "adb/client/auth_key_fixture.hpp"
#include "adb/client/key_format.hpp"
#include "helpers/temp_tree.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace kestrova::adb::client {
namespace {

using testing::kFixtureAdbPublicKey;
using testing::kFixtureKeyPem;
using testing::kFixtureSignatureHex;
using testing::TempTree;

std::string fixtureToken() {
  std::string t;
  for (int i = 0; i < 20; ++i) t += static_cast<char>(i);
  return t;
}

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The key part of a public line or payload: everything before the first space.
std::string keyPart(std::string_view line) { return std::string(line.substr(0, line.find(' '))); }

// Sets an environment variable for one test and puts the old value back after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value)
      : name_(name), old_(platform::environmentVariable(name)) {
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      setenv(name_, v->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Answers from OpenSSL and adb for a fixed key: our PEM, public encoding and signature
// must be those bytes exactly, whichever system's crypto library signs.
TEST(AuthKeyFormat, FixtureKeyMatchesTheReferenceTools) {
  auto key = decodePrivateKeyPem(kFixtureKeyPem);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  EXPECT_EQ(encodePrivateKeyPem(*key), kFixtureKeyPem);
  auto pub = encodeAdbPublicKey(*key);
  ASSERT_TRUE(pub.has_value()) << pub.error().text();
  EXPECT_EQ(pub->size(), 524u);
  EXPECT_EQ(base64Encode(*pub), kFixtureAdbPublicKey);
  auto sig = platform::signSha1Digest(*key, fixtureToken());
  ASSERT_TRUE(sig.has_value()) << sig.error().text();
  EXPECT_EQ(*sig, fromHex(kFixtureSignatureHex));
}

// adb on Windows writes its PEM in text mode, with CR LF line ends.
TEST(AuthKeyFormat, CrLfPemReads) {
  std::string crlf;
  for (char c : std::string_view(kFixtureKeyPem)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto fromCrlf = decodePrivateKeyPem(crlf);
  ASSERT_TRUE(fromCrlf.has_value()) << fromCrlf.error().text();
  auto key = decodePrivateKeyPem(kFixtureKeyPem);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*fromCrlf, *key);
}

TEST(AuthKeyFormat, Base64) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (auto [in, out] : cases) EXPECT_EQ(base64Encode(in), out) << in;
}

TEST(AuthKeyFormat, MalformedKeysAreRefused) {
  std::string pem = kFixtureKeyPem;
  std::size_t bodyAt = pem.find('\n') + 1;
  std::string flipped = pem;
  flipped[bodyAt + 100] = flipped[bodyAt + 100] == 'A' ? 'B' : 'A';  // a number changed
  std::string cut = pem.substr(0, bodyAt + 64 * 10) + "-----END PRIVATE KEY-----\n";
  std::string badChar = pem;
  badChar[bodyAt + 10] = '*';
  std::string encrypted =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHzBJ\n"
      "-----END ENCRYPTED PRIVATE KEY-----\n";
  std::string noEnd = pem.substr(0, pem.find("-----END"));
  std::string wrongLength = pem;
  // The outer SEQUENCE's length (30 82 04 bd) read one byte longer: "MIIEvg".
  wrongLength.replace(bodyAt, 6, "MIIEvg");
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text", "hello\n"},
      {"a changed number", flipped},
      {"cut short", cut},
      {"a non-base64 character", badChar},
      {"encrypted", encrypted},
      {"no end line", noEnd},
      {"an outer length past the end", wrongLength},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(decodePrivateKeyPem(text).has_value()) << name;
  }
}

TEST(AuthKeyFormat, CommentFollowsAdb) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"alice", "box", "alice@box"},
      {"alice", "", "alice@unknown"},
      // adb drops the host name as well when it has no user name.
      {"", "box", "@unknown"},
      {"", "", "@unknown"},
  };
  for (const auto& [user, host, want] : cases) EXPECT_EQ(publicKeyComment(user, host), want);
}

TEST(AuthKey, LoadsAnExistingKeyAndAddsItsPublicFile) {
  TempTree tmp;
  ScopedEnv user("LOGNAME", "alice");
  ScopedEnv host("HOSTNAME", "box");
  std::string folder = tmp.dir("android");
  writeFile(platform::joinPath(folder, "adbkey"), kFixtureKeyPem);

  auto key = loadOrCreateAuthKey(folder);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  std::string line = std::string(kFixtureAdbPublicKey) + " alice@box";
  EXPECT_EQ(key->publicKeyPayload(), line + '\0');
  EXPECT_EQ(readFile(platform::joinPath(folder, "adbkey.pub")), line);
  EXPECT_EQ(readFile(platform::joinPath(folder, "adbkey")), kFixtureKeyPem);
  auto sig = key->sign(fixtureToken());
  ASSERT_TRUE(sig.has_value()) << sig.error().text();
  EXPECT_EQ(*sig, fromHex(kFixtureSignatureHex));
}

TEST(AuthKey, TokenOfAnotherLengthIsRefused) {
  TempTree tmp;
  std::string folder = tmp.dir("android");
  writeFile(platform::joinPath(folder, "adbkey"), kFixtureKeyPem);
  auto key = loadOrCreateAuthKey(folder);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  for (std::size_t n : {0, 19, 21, 32}) {
    auto sig = key->sign(std::string(n, 'x'));
    ASSERT_FALSE(sig.has_value()) << n;
    EXPECT_EQ(sig.error().text(),
              "adb auth: the device's token is " + std::to_string(n) + " bytes, not 20");
  }
}

TEST(AuthKey, CreatesOnceAndLoadsTheSameKeyAfter) {
  TempTree tmp;
  std::string folder = platform::joinPath(tmp.root(), "android");
  auto first = loadOrCreateAuthKey(folder);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  std::string pem = readFile(platform::joinPath(folder, "adbkey"));
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem.substr(0, 40);

  // The file holds the key the object signs with, and the public file its public half.
  auto decoded = decodePrivateKeyPem(pem);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  auto sig = first->sign(fixtureToken());
  auto again = platform::signSha1Digest(*decoded, fixtureToken());
  ASSERT_TRUE(sig.has_value() && again.has_value());
  EXPECT_EQ(*sig, *again);
  std::string payload = first->publicKeyPayload();
  ASSERT_EQ(payload.back(), '\0');
  EXPECT_EQ(readFile(platform::joinPath(folder, "adbkey.pub")) + '\0', payload);
  EXPECT_EQ(keyPart(payload), base64Encode(encodeAdbPublicKey(*decoded).value()));

  auto second = loadOrCreateAuthKey(folder);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->publicKeyPayload(), payload);
  EXPECT_EQ(readFile(platform::joinPath(folder, "adbkey")), pem);
  // Nothing but the two files: no temporary left behind.
  EXPECT_EQ(platform::listFolder(folder), (std::vector<std::string>{"adbkey", "adbkey.pub"}));
}

TEST(AuthKey, StartsRacingOnAFreshFolderAllGetTheOneKey) {
  TempTree tmp;
  std::string folder = platform::joinPath(tmp.root(), "android");
  constexpr int kStarts = 4;
  std::vector<std::string> payloads(kStarts);
  std::vector<std::string> errors(kStarts);
  // A gate all starts wait at, opened once they all exist. Not std::barrier: MinGW's GCC 12
  // builds it on an atomic wait that can miss its wake-up and hang (GCC bug 106183).
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kStarts; ++i) {
      threads.emplace_back([&, i] {
        open.wait();
        auto key = loadOrCreateAuthKey(folder);
        if (key) {
          payloads[i] = key->publicKeyPayload();
        } else {
          errors[i] = key.error().text();
        }
      });
    }
    gate.set_value();
  }
  for (int i = 0; i < kStarts; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(payloads[i], payloads[0]) << i;
  }
  auto onDisk = decodePrivateKeyPem(readFile(platform::joinPath(folder, "adbkey")));
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(keyPart(payloads[0]), base64Encode(encodeAdbPublicKey(*onDisk).value()));
  EXPECT_EQ(platform::listFolder(folder), (std::vector<std::string>{"adbkey", "adbkey.pub"}));
}

TEST(AuthKey, UnusableKeyFileIsAnErrorAndStaysAsItIs) {
  const std::pair<const char*, std::string> cases[] = {
      {"text", "not a key\n"},
      {"empty", ""},
      {"cut short", std::string(kFixtureKeyPem).substr(0, 900)},
  };
  for (const auto& [name, content] : cases) {
    TempTree tmp;
    std::string folder = tmp.dir("android");
    std::string keyPath = platform::joinPath(folder, "adbkey");
    writeFile(keyPath, content);
    auto key = loadOrCreateAuthKey(folder);
    ASSERT_FALSE(key.has_value()) << name;
    EXPECT_NE(key.error().text().find(keyPath), std::string::npos) << key.error().text();
    EXPECT_EQ(readFile(keyPath), content) << name;
    EXPECT_EQ(platform::listFolder(folder), std::vector<std::string>{"adbkey"}) << name;
  }
  // A folder where the key should be cannot be read as one.
  TempTree tmp;
  std::string folder = tmp.dir("android");
  tmp.dir("android/adbkey");
  auto key = loadOrCreateAuthKey(folder);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(platform::listFolder(folder), std::vector<std::string>{"adbkey"});
}

TEST(AuthKey, FolderIsNotMovedByAndroidUserHome) {
  TempTree tmp;
  ScopedEnv moved("ANDROID_USER_HOME", tmp.path("elsewhere"));
  auto folder = adbKeyFolder();
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  EXPECT_NE(*folder, tmp.path("elsewhere"));
  EXPECT_TRUE(folder->ends_with(".android")) << *folder;
}

}  // namespace
}  // namespace kestrova::adb::client
