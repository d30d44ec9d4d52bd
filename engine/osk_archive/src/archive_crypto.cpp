/*
 * Implements the archive's libcrypto primitives: big-endian length framing for digest and
 * associated-data inputs, HKDF-SHA256 derivation of 32-byte secrets, HMAC-SHA256, AES-256-GCM
 * sealing and opening, and constant-time comparison. Each function reports libcrypto failure as
 * false, an empty string or nullopt instead of throwing, and frees its libcrypto context on every
 * path.
 */
#include "archive_crypto.hpp"

#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

namespace osk::archive_detail {

void append_u64(std::string& out, std::uint64_t v) {
  // Writes eight bytes, most significant first, so 258 becomes 00 00 00 00 00 00 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void append_field(std::string& out, std::string_view field) {
  // The length goes first, so ("a","b") frames as 1,'a',1,'b' and ("ab","") as 2,'a','b',0, and
  // the two lists never produce the same bytes.
  append_u64(out, field.size());
  out.append(field);
}

bool hkdf(std::string_view key, std::string_view salt, std::string_view info, Secret& out) {
  out = Secret(kKeyBytes);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (!ctx) return false;
  std::size_t len = out.bytes.size();
  // Any failing step short-circuits the chain, and a derivation that yields other than kKeyBytes
  // bytes also fails; out is then a kKeyBytes buffer whose content must not be used.
  bool ok = EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(salt.data()),
                                        static_cast<int>(salt.size())) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(key.data()),
                                       static_cast<int>(key.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) > 0 &&
            EVP_PKEY_derive(ctx, out.data(), &len) > 0 && len == kKeyBytes;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

std::string hmac_sha256(const Secret& key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.bytes.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len))
    return {};
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::optional<std::string> gcm(bool sealing, const Secret& key, std::string_view nonce, std::string_view aad,
                               std::string_view input) {
  // An input being opened that is shorter than the tag cannot authenticate; the INT_MAX checks
  // keep the int casts below from truncating.
  if (!sealing && input.size() < kTagBytes) return std::nullopt;
  if (input.size() > INT_MAX || aad.size() > INT_MAX) return std::nullopt;
  std::string_view body = sealing ? input : input.substr(0, input.size() - kTagBytes);
  // When opening, the last kTagBytes of the input are the tag and the rest is ciphertext; when
  // sealing, this buffer is filled only after finalizing.
  std::string tag = sealing ? std::string(kTagBytes, '\0') : std::string(input.substr(body.size()));
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, total = 0;
  // The cipher is chosen with no key first so that the nonce length can be set before key and
  // nonce are loaded; the associated data is fed with a null output buffer.
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, sealing) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), u(nonce), sealing) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &len, u(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx, o, &len, u(body), static_cast<int>(body.size())) == 1;
  total = len;
  // The expected tag must be set before EVP_CipherFinal_ex, which then fails when it does not
  // match.
  if (ok && !sealing) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, o + total, &len) == 1;
  if (ok && sealing) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // Partly decrypted plaintext is wiped before it is dropped.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(total + len);
  if (sealing) out += tag;
  return out;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace osk::archive_detail
