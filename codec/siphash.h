// SipHash-2-4, a keyed hash of short inputs: fast, and under a secret key a pseudorandom
// function, so that nobody who does not know the key can make two inputs share a hash.
// verify keys the paths it has seen with it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel {

class SipHash {
  public:
    SipHash(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}

    // The hash of `first`, as its 8 little-endian bytes, followed by `rest`.
    std::uint64_t operator()(std::uint64_t first, std::string_view rest) const {
        State s(k0_, k1_);
        s.block(first);
        return finish(s, rest, 8);
    }

    // The hash of `data` alone.
    std::uint64_t operator()(std::string_view data) const {
        State s(k0_, k1_);
        return finish(s, data, 0);
    }

  private:
    struct State {
        std::uint64_t v0, v1, v2, v3;
        State(std::uint64_t k0, std::uint64_t k1)
            : v0(k0 ^ 0x736f6d6570736575), v1(k1 ^ 0x646f72616e646f6d),
              v2(k0 ^ 0x6c7967656e657261), v3(k1 ^ 0x7465646279746573) {}

        void round() {
            v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
            v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
            v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
            v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
        }

        void block(std::uint64_t m) {
            v3 ^= m;
            round();
            round();
            v0 ^= m;
        }
    };

    static std::uint64_t load(const char* p, std::size_t n) {
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < n; ++i)
            m |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
        return m;
    }

    // `before` bytes have gone in already, as whole blocks.
    static std::uint64_t finish(State& s, std::string_view rest, std::size_t before) {
        const std::size_t whole = rest.size() / 8 * 8;
        for (std::size_t i = 0; i < whole; i += 8) s.block(load(rest.data() + i, 8));
        s.block(load(rest.data() + whole, rest.size() - whole) |
                static_cast<std::uint64_t>(before + rest.size()) << 56);
        s.v2 ^= 0xff;
        for (int i = 0; i < 4; ++i) s.round();
        return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    }

    std::uint64_t k0_, k1_;
};

}  // namespace ostrel
