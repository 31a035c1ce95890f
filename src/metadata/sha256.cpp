#include <openssl/evp.h>

#include <cstdlib>

#include "metadata/sidecar.h"

namespace velmora {

std::string sha256_hex(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  // The one-shot digest cannot fail for SHA-256 short of memory exhaustion, which we
  // treat like any allocation failure elsewhere: the process cannot go on.
  if (EVP_Digest(content.data(), content.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(static_cast<std::size_t>(digest_length) * 2, '0');
  for (unsigned int i = 0; i < digest_length; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace velmora
