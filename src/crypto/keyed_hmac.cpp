#include "crypto/keyed_hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>

namespace quendrel::crypto {

void KeyedHmac::CtxFree::operator()(evp_mac_ctx_st* ctx) const {
  // Freeing the context clears the key and the hash states it holds.
  EVP_MAC_CTX_free(ctx);
}

KeyedHmac KeyedHmac::make(Hash h, ByteView key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) fatal("hmac unavailable");
  std::unique_ptr<evp_mac_ctx_st, CtxFree> ctx(EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);  // the context keeps its own reference
  if (!ctx) fatal("out of memory");
  char digest[] = "SHA256";
  char digest512[] = "SHA512";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, h == Hash::kSha256 ? digest : digest512, 0),
      OSSL_PARAM_construct_end()};
  // A key pointer is never null, also for an empty key: a null key would
  // leave the context without one.
  static const uint8_t kNoKey[1] = {0};
  if (EVP_MAC_init(ctx.get(), key.empty() ? kNoKey : key.data(), key.size(), params) != 1) fatal("hmac failed");
  return KeyedHmac(h, std::move(ctx));
}

KeyedHmac::KeyedHmac(Hash h, std::unique_ptr<evp_mac_ctx_st, CtxFree> ctx) : hash_(h), ctx_(std::move(ctx)) {}
KeyedHmac::KeyedHmac(KeyedHmac&&) noexcept = default;
KeyedHmac& KeyedHmac::operator=(KeyedHmac&&) noexcept = default;
KeyedHmac::~KeyedHmac() = default;

void KeyedHmac::expand_block(ByteView info, std::span<uint8_t> out) {
  const size_t hl = hash_size(hash_);
  if (out.size() > hl) fatal("hmac: an expand of more than one block");
  static const uint8_t kFirstBlock = 0x01;
  std::array<uint8_t, 64> block;
  size_t len = 0;
  // A null key starts the next message under the key set up in make.
  const bool ok = EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) == 1 &&
                  EVP_MAC_update(ctx_.get(), info.data(), info.size()) == 1 &&
                  EVP_MAC_update(ctx_.get(), &kFirstBlock, 1) == 1 &&
                  EVP_MAC_final(ctx_.get(), block.data(), &len, block.size()) == 1 && len == hl;
  if (!ok) fatal("hmac failed");
  std::copy_n(block.begin(), out.size(), out.begin());
  secure_wipe(block.data(), block.size());
}

}  // namespace quendrel::crypto
