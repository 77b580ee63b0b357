/*
 * Zeroes secret key material: wipe writes each byte through a volatile pointer, and the key's
 * destructor wipes its private numbers.
 */
#include "platform/crypto.hpp"

namespace kestrova::platform {

void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
}

RsaKeyNumbers::~RsaKeyNumbers() {
  wipe(d);
  wipe(p);
  wipe(q);
  wipe(dp);
  wipe(dq);
  wipe(qinv);
}

}  // namespace kestrova::platform
