// Incremental SHA-256 over OpenSSL's EVP interface, which uses the CPU's SHA extensions.
#pragma once

#include <cstddef>

#include "codec/format.h"

struct evp_md_ctx_st;
struct evp_md_st;

namespace ostrel {

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Starts a fresh digest; one object serves many files in turn.
    void start();
    void update(const void* data, std::size_t size);
    format::Digest finish();

  private:
    evp_md_st* md_;
    evp_md_ctx_st* ctx_;
};

}  // namespace ostrel
