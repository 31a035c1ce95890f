// SHA-256 through libcrypto's context functions on a context of our own. Not the one-shot
// SHA256() nor EVP: in OpenSSL 3 both fetch the digest from the default library context,
// which libcrypto's exit handler (OPENSSL_cleanup) frees while other threads may still be
// hashing; a call that is still running when the process exits would then crash it. The
// context functions touch nothing but the context on our stack and the CPU feature flags
// that the library reads once when it is loaded.
#define OPENSSL_SUPPRESS_DEPRECATED  // the context functions are deprecated, not going away in 3.x
#include "metadata/sha256.h"

#include <openssl/sha.h>

namespace velmora {

std::string sha256_hex(std::string_view content) {
  SHA256_CTX context;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // These cannot fail: they only compute over the memory given.
  SHA256_Init(&context);
  SHA256_Update(&context, content.data(), content.size());
  SHA256_Final(digest, &context);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(sizeof digest * 2, '0');
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace velmora
