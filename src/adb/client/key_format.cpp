#include "adb/client/key_format.hpp"

#include <cstdint>
#include <vector>

namespace kestrova::adb::client {

namespace {

using platform::RsaKeyNumbers;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kPkcs8Begin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPkcs8End = "-----END PRIVATE KEY-----";
constexpr std::string_view kPkcs1Begin = "-----BEGIN RSA PRIVATE KEY-----";
constexpr std::string_view kPkcs1End = "-----END RSA PRIVATE KEY-----";
constexpr std::string_view kEncryptedBegin = "-----BEGIN ENCRYPTED PRIVATE KEY-----";
// rsaEncryption, 1.2.840.113549.1.1.1.
constexpr std::string_view kRsaOid = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01";
constexpr std::size_t kModulusBytes = 256;
constexpr std::size_t kModulusWords = kModulusBytes / 4;

constexpr unsigned char kInteger = 0x02, kOctetString = 0x04, kNull = 0x05, kOid = 0x06,
                        kSequence = 0x30;

// ---- DER writing ----

void putLength(std::string& out, std::size_t n) {
  if (n < 0x80) {
    out += static_cast<char>(n);
    return;
  }
  std::string bytes;
  for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
  out += static_cast<char>(0x80 | bytes.size());
  out += bytes;
}

std::string tlv(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  putLength(out, content.size());
  out += content;
  return out;
}

// A non-negative INTEGER from its big-endian magnitude: minimal, with a zero byte in
// front when the top bit is set so that it does not read as negative.
std::string integer(std::string_view magnitude) {
  while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
  std::string content;
  if (magnitude.empty() || (static_cast<unsigned char>(magnitude.front()) & 0x80) != 0) {
    content += '\0';
  }
  content += magnitude;
  return tlv(kInteger, content);
}

std::string rsaPrivateKeyDer(const RsaKeyNumbers& k) {
  std::string body = integer("");
  for (const std::string* v : {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv}) {
    body += integer(*v);
  }
  std::string der = tlv(kSequence, body);
  platform::wipe(body);
  return der;
}

// ---- DER reading ----

class DerReader {
 public:
  explicit DerReader(std::string_view in) : in_(in) {}
  bool empty() const { return in_.empty(); }

  // The content of the next element, which must carry `tag`.
  bool read(unsigned char tag, std::string_view& content) {
    if (in_.size() < 2 || static_cast<unsigned char>(in_[0]) != tag) return false;
    std::size_t at = 2;
    std::size_t len = static_cast<unsigned char>(in_[1]);
    if (len & 0x80) {
      std::size_t count = len & 0x7F;
      // No indefinite lengths in DER, and no key comes near 2^32 bytes.
      if (count == 0 || count > 4 || in_.size() < 2 + count) return false;
      len = 0;
      for (std::size_t i = 0; i < count; ++i) {
        len = (len << 8) | static_cast<unsigned char>(in_[2 + i]);
      }
      if (len < 0x80 || static_cast<unsigned char>(in_[2]) == 0) return false;  // not minimal
      at += count;
    }
    if (len > in_.size() - at) return false;
    content = in_.substr(at, len);
    in_.remove_prefix(at + len);
    return true;
  }

  // A non-negative INTEGER as its magnitude without leading zeros.
  bool readUnsigned(std::string& out) {
    std::string_view c;
    if (!read(kInteger, c) || c.empty()) return false;
    if (static_cast<unsigned char>(c[0]) & 0x80) return false;  // negative
    if (c.size() > 1 && c[0] == '\0' && !(static_cast<unsigned char>(c[1]) & 0x80)) {
      return false;  // not minimal
    }
    while (!c.empty() && c.front() == '\0') c.remove_prefix(1);
    out.assign(c);
    return true;
  }

  bool readSmall(unsigned expected) {
    std::string v;
    if (!readUnsigned(v)) return false;
    return v.size() <= 1 && (v.empty() ? 0u : static_cast<unsigned char>(v[0])) == expected;
  }

 private:
  std::string_view in_;
};

support::Result<RsaKeyNumbers> parseRsaPrivateKey(std::string_view der) {
  DerReader outer(der);
  std::string_view body;
  if (!outer.read(kSequence, body) || !outer.empty()) {
    return support::fail("not an RSA private key");
  }
  DerReader r(body);
  // Version 0: two primes. Version 1 (more primes) is nothing adb makes or reads.
  if (!r.readSmall(0)) return support::fail("not a two-prime RSA private key");
  RsaKeyNumbers k;
  for (std::string* v : {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv}) {
    if (!r.readUnsigned(*v)) return support::fail("malformed RSA private key");
  }
  if (!r.empty()) return support::fail("malformed RSA private key");
  return k;
}

support::Result<RsaKeyNumbers> parsePkcs8(std::string_view der) {
  DerReader outer(der);
  std::string_view body;
  if (!outer.read(kSequence, body) || !outer.empty()) return support::fail("not a PKCS#8 key");
  DerReader r(body);
  std::string_view algorithm, oid, key, params;
  if (!r.readSmall(0) || !r.read(kSequence, algorithm)) return support::fail("not a PKCS#8 key");
  DerReader a(algorithm);
  if (!a.read(kOid, oid) || oid != kRsaOid) return support::fail("not an RSA key");
  if (!a.empty() && (!a.read(kNull, params) || !params.empty() || !a.empty())) {
    return support::fail("not an RSA key");
  }
  // Attributes may follow the key; nothing in them changes it.
  if (!r.read(kOctetString, key)) return support::fail("not a PKCS#8 key");
  return parseRsaPrivateKey(key);
}

// ---- numbers ----

// A big-endian magnitude as 32-bit words, least significant first, `words` long (zero
// filled); the caller makes sure it fits.
std::vector<std::uint32_t> toWords(std::string_view bytes, std::size_t words) {
  std::vector<std::uint32_t> out(words, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::size_t bit = 8 * (bytes.size() - 1 - i);
    out[bit / 32] |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (bit % 32);
  }
  return out;
}

// a * b, as words.
std::vector<std::uint32_t> multiply(const std::vector<std::uint32_t>& a,
                                    const std::vector<std::uint32_t>& b) {
  std::vector<std::uint32_t> out(a.size() + b.size(), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      std::uint64_t t = std::uint64_t{a[i]} * b[j] + out[i + j] + carry;
      out[i + j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    out[i + b.size()] = static_cast<std::uint32_t>(carry);
  }
  return out;
}

bool sameNumber(std::vector<std::uint32_t> a, std::vector<std::uint32_t> b) {
  if (a.size() < b.size()) a.resize(b.size(), 0);
  if (b.size() < a.size()) b.resize(a.size(), 0);
  return a == b;
}

support::Status checkKey(const RsaKeyNumbers& k) {
  if (k.n.size() != kModulusBytes || (static_cast<unsigned char>(k.n.back()) & 1) == 0) {
    return support::fail("the RSA key is not 2048 bits");
  }
  if (k.e.empty() || k.e.size() > 4 || (static_cast<unsigned char>(k.e.back()) & 1) == 0 ||
      (k.e.size() == 1 && k.e[0] == 1)) {
    return support::fail("the RSA key's public exponent is not one adb can encode");
  }
  for (const std::string* v : {&k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv}) {
    if (v->empty() || v->size() > kModulusBytes) return support::fail("malformed RSA private key");
  }
  if (k.p.size() + k.q.size() > kModulusBytes + 1 ||
      !sameNumber(multiply(toWords(k.p, (k.p.size() + 3) / 4), toWords(k.q, (k.q.size() + 3) / 4)),
                  toWords(k.n, kModulusWords))) {
    return support::fail("the RSA key's primes do not make its modulus");
  }
  return {};
}

void putWord(std::string& out, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((w >> (8 * i)) & 0xFF);
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The PEM body: base64 split over lines, padding only at the very end.
support::Result<std::string> base64DecodeLines(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0, padding = 0;
  std::size_t symbols = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    int v = base64Value(c);
    if (v < 0 || padding > 0) return support::fail("malformed base64 in the key");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (symbols % 4 != 0 || padding > 2 || (padding > 0 && bits != 2 * padding)) {
    return support::fail("malformed base64 in the key");
  }
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kBase64[(v >> s) & 0x3F];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kBase64[(v >> 18) & 0x3F];
    out += kBase64[(v >> 12) & 0x3F];
    out += rest == 2 ? kBase64[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string encodePrivateKeyPem(const RsaKeyNumbers& key) {
  std::string inner = rsaPrivateKeyDer(key);
  std::string algorithm = tlv(kSequence, tlv(kOid, kRsaOid) + tlv(kNull, ""));
  std::string body = integer("") + algorithm + tlv(kOctetString, inner);
  std::string der = tlv(kSequence, body);
  std::string b64 = base64Encode(der);
  std::string pem(kPkcs8Begin);
  pem += '\n';
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    pem.append(b64, i, 64);
    pem += '\n';
  }
  pem += kPkcs8End;
  pem += '\n';
  for (std::string* s : {&inner, &body, &der, &b64}) platform::wipe(*s);
  return pem;
}

support::Result<RsaKeyNumbers> decodePrivateKeyPem(std::string_view pem) {
  if (pem.find(kEncryptedBegin) != std::string_view::npos) {
    return support::fail("the key is protected by a password, which adb keys never are");
  }
  bool pkcs8 = true;
  std::size_t begin = pem.find(kPkcs8Begin);
  std::string_view endMarker = kPkcs8End;
  if (begin == std::string_view::npos) {
    pkcs8 = false;
    begin = pem.find(kPkcs1Begin);
    endMarker = kPkcs1End;
    if (begin == std::string_view::npos) return support::fail("not a PEM private key");
  }
  std::size_t bodyAt = begin + (pkcs8 ? kPkcs8Begin : kPkcs1Begin).size();
  std::size_t end = pem.find(endMarker, bodyAt);
  if (end == std::string_view::npos) return support::fail("not a PEM private key");
  auto der = base64DecodeLines(pem.substr(bodyAt, end - bodyAt));
  if (!der) return std::unexpected(der.error());
  auto key = pkcs8 ? parsePkcs8(*der) : parseRsaPrivateKey(*der);
  platform::wipe(*der);
  if (!key) return key;
  if (auto ok = checkKey(*key); !ok) return std::unexpected(ok.error());
  return key;
}

support::Result<std::string> encodeAdbPublicKey(const RsaKeyNumbers& key) {
  if (auto ok = checkKey(key); !ok) return std::unexpected(ok.error());
  std::vector<std::uint32_t> n = toWords(key.n, kModulusWords);
  // -1/n mod 2^32 by Newton's iteration: each step doubles the correct low bits, and
  // x = n is right to 3 bits for any odd n.
  std::uint32_t x = n[0];
  for (int i = 0; i < 5; ++i) x *= 2 - n[0] * x;
  std::uint32_t n0inv = 0u - x;

  // 2^4096 mod n by doubling 1 and reducing each time: 4096 steps over 65 words.
  std::vector<std::uint32_t> r(kModulusWords + 1, 0);
  r[0] = 1;
  for (int step = 0; step < 2 * 2048; ++step) {
    std::uint32_t carry = 0;
    for (auto& w : r) {
      std::uint32_t next = w >> 31;
      w = (w << 1) | carry;
      carry = next;
    }
    bool atLeast = r[kModulusWords] != 0;
    if (!atLeast) {
      atLeast = true;
      for (std::size_t i = kModulusWords; i-- > 0;) {
        if (r[i] != n[i]) {
          atLeast = r[i] > n[i];
          break;
        }
      }
    }
    if (atLeast) {
      std::uint64_t borrow = 0;
      for (std::size_t i = 0; i <= kModulusWords; ++i) {
        std::uint64_t sub = std::uint64_t{i < kModulusWords ? n[i] : 0} + borrow;
        borrow = r[i] < sub ? 1 : 0;
        r[i] = static_cast<std::uint32_t>(std::uint64_t{r[i]} - sub);
      }
    }
  }

  std::uint32_t e = 0;
  for (char c : key.e) e = (e << 8) | static_cast<unsigned char>(c);

  std::string out;
  out.reserve(4 + 4 + kModulusBytes * 2 + 4);
  putWord(out, static_cast<std::uint32_t>(kModulusWords));
  putWord(out, n0inv);
  for (std::size_t i = 0; i < kModulusWords; ++i) putWord(out, n[i]);
  for (std::size_t i = 0; i < kModulusWords; ++i) putWord(out, r[i]);
  putWord(out, e);
  return out;
}

std::string publicKeyComment(const std::string& user, const std::string& host) {
  // adb's own rule, quirk included: with no user name it also drops the host name.
  std::string shownHost = host.empty() || user.empty() ? "unknown" : host;
  return user + "@" + shownHost;
}

}  // namespace kestrova::adb::client
