#pragma once
// The search's own generator of integers uniform over 0 .. 32767, seeded
// from the calendar time or by the host. Independent of the C library's
// global rand.

#include <cstdint>

namespace kelvane {

class Random15 {
public:
    static constexpr int kMax = 32767;

    void Seed(uint64_t seed) { m_state = seed; }

    // splitmix64, top 15 bits of each output
    int Next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<int>(z >> 49);
    }

    // Seed from seconds since 1970: the eight bytes from least to most
    // significant, seed = seed * 257 + byte, modulo 2^32.
    static uint32_t SeedFromClock(int64_t seconds)
    {
        const auto bits = static_cast<uint64_t>(seconds);
        uint32_t seed = 0;
        for (int byte = 0; byte < 8; ++byte)
            seed = seed * 257u + static_cast<uint32_t>((bits >> (8 * byte)) & 0xFF);
        return seed;
    }

private:
    uint64_t m_state = 0;
};

}  // namespace kelvane
