/*
 * Generates RSA keys and makes PKCS#1 v1.5 SHA-1 signatures through OpenSSL's EVP and OSSL_PARAM
 * interfaces. generateRsaKey makes a key and reads its eight numbers out as big-endian byte
 * strings. signSha1Digest rebuilds an EVP_PKEY from those numbers through importKey and signs with
 * it. Library objects are held in unique_ptrs with their matching free functions, and each failure
 * drains the library's error queue into an Error.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include "platform/crypto.hpp"

namespace kestrova::platform {

namespace {

// Lets unique_ptr call a library free function as a stateless deleter.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// The library's reason for the last failure, its queue emptied for the next caller.
support::Error failure(const char* what) {
  // Only the earliest queued error gives the text; ERR_clear_error then drops any others.
  unsigned long code = ERR_get_error();
  std::string text = std::string("rsa: ") + what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return support::Error(text);
}

support::Result<std::string> bnParam(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return std::unexpected(failure(name));
  // BnPtr frees with BN_clear_free, which zeroes the number's memory before releasing it.
  BnPtr bn(raw);
  // BN_num_bytes gives the minimal length, so the string has no leading zero bytes, as
  // RsaKeyNumbers requires; a zero value gives an empty string.
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

support::Result<PkeyPtr> importKey(const RsaKeyNumbers& key) {
  struct Field {
    const char* name;
    const std::string* value;
  };
  const Field fields[] = {
      {OSSL_PKEY_PARAM_RSA_N, &key.n},          {OSSL_PKEY_PARAM_RSA_E, &key.e},
      {OSSL_PKEY_PARAM_RSA_D, &key.d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &key.p},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, &key.q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &key.dp},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, &key.dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &key.qinv},
  };
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return std::unexpected(failure("out of memory"));
  // The builder keeps pointers to the numbers until the parameters are made.
  std::vector<BnPtr> numbers;
  // The eight numbers are pushed in the order of fields, and any failed conversion or push ends
  // the import.
  for (const Field& f : fields) {
    BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(f.value->data()),
                       static_cast<int>(f.value->size()), nullptr));
    if (!bn || OSSL_PARAM_BLD_push_BN(bld.get(), f.name, bn.get()) != 1) {
      return std::unexpected(failure("import key"));
    }
    numbers.push_back(std::move(bn));
  }
  // A null from either params or ctx falls into the same import failure below.
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  // EVP_PKEY_KEYPAIR takes the public and the private parts, so all eight numbers are used,
  // including the CRT values.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return std::unexpected(failure("import key"));
  }
  return PkeyPtr(raw);
}

}  // namespace

support::Result<RsaKeyNumbers> generateRsaKey(unsigned bits) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  // Only the size is set, so the public exponent stays at OpenSSL's default of 65537.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return std::unexpected(failure("generate key"));
  }
  PkeyPtr pkey(raw);
  RsaKeyNumbers key;
  struct Field {
    const char* name;
    std::string* value;
  };
  const Field fields[] = {
      {OSSL_PKEY_PARAM_RSA_N, &key.n},          {OSSL_PKEY_PARAM_RSA_E, &key.e},
      {OSSL_PKEY_PARAM_RSA_D, &key.d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &key.p},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, &key.q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &key.dp},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, &key.dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &key.qinv},
  };
  // A failed read returns early, and the numbers already copied into key are wiped by its
  // destructor.
  for (const Field& f : fields) {
    auto value = bnParam(pkey.get(), f.name);
    if (!value) return std::unexpected(value.error());
    *f.value = std::move(*value);
  }
  return key;
}

support::Result<std::string> signSha1Digest(const RsaKeyNumbers& key, std::string_view digest) {
  // Checked before the import, so a wrong length fails without building a key.
  if (digest.size() != 20) return support::fail("rsa: a SHA-1 digest is 20 bytes");
  auto pkey = importKey(key);
  if (!pkey) return std::unexpected(pkey.error());
  // With a signature digest set, the input is taken as that digest and wrapped in its
  // DigestInfo before padding: what RSA_sign(NID_sha1, ...) does.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1) {
    return std::unexpected(failure("sign"));
  }
  const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
  std::size_t size = 0;
  // This first call, with no output buffer, only reports the largest signature size, which is the
  // modulus length.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &size, in, digest.size()) != 1) {
    return std::unexpected(failure("sign"));
  }
  std::string sig(size, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, in,
                    digest.size()) != 1) {
    return std::unexpected(failure("sign"));
  }
  // The second call may write fewer bytes than it first reported, so the string is cut to the
  // length written.
  sig.resize(size);
  return sig;
}

}  // namespace kestrova::platform
