#include "codec/sha256.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace ostrel {

namespace {
[[noreturn]] void digest_failed() { throw std::runtime_error("SHA-256 digest failed"); }
}  // namespace

// The algorithm is fetched once and the context reused, because an implicit fetch on every
// start costs more than hashing a small file does.
Sha256::Sha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
    if (!md_ || !ctx_) {
        EVP_MD_free(md_);
        EVP_MD_CTX_free(ctx_);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
}

void Sha256::start() {
    if (EVP_DigestInit_ex(ctx_, md_, nullptr) != 1) digest_failed();
}

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_, data, size) != 1) digest_failed();
}

format::Digest Sha256::finish() {
    format::Digest digest;
    if (EVP_DigestFinal_ex(ctx_, digest.data(), nullptr) != 1) digest_failed();
    return digest;
}

}  // namespace ostrel
