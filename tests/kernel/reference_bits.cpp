// The coefficient table and the series of degrees 28 ... 34, every order of
// either sign, against the reference bits in tests/fixtures/reference_bits.bin
// (layout in tests/fixtures/make_reference_bits.py).
//
//   reference_bits FIXTURE                         passes when every word matches
//   reference_bits FIXTURE --expect-difference     passes when the check reports
//       differences: run under glibc's variants for CPUs without FMA, it shows
//       that the check sees another math library.  Exit 77 (skip) where those
//       variants cannot be selected.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include "kernel.h"

namespace {

// The words are read little-endian, so the file begins with the bytes S, R, B, 1 in that order.
constexpr std::uint32_t kMagic = 0x31425253;  // "SRB1"
// The header holds, in order, the magic, the size of the coefficient table, the number of angles,
// and the first and last degree; the table starts at the word after them.
constexpr int kHeaderWords = 5;
constexpr std::uint32_t kSignBit = 0x80000000u;

// Comparing the copied bits rather than the floats tells +0 from -0 and lets a NaN match a NaN of
// the same bits, which == on floats would not.
std::uint32_t bits_of(float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

float float_of(std::uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// The whole file as little-endian words, whatever the host's byte order.
bool read_words(const char* path, std::vector<std::uint32_t>* words) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    unsigned char bytes[4];
    while (std::fread(bytes, 1, 4, file) == 4) {
        // The bytes are widened to unsigned 32 bits before shifting: as a plain int, a top byte of
        // 0x80 or more would be shifted into the sign bit.
        words->push_back(std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                         std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24);
    }
    // A short fread means either the end of the file or a read error; ferror tells them apart, and
    // has to be asked before fclose.
    const bool clean = std::ferror(file) == 0;
    std::fclose(file);
    return clean;
}

// Counts the comparisons of one section. Printing stops after eight differences, while differing
// goes on counting, since the verdict and the summary use it.
struct Tally {
    long compared = 0;
    long differing = 0;
    int shown = 0;

    void compare(std::uint32_t actual, std::uint32_t expected, const char* what, int a, int b,
                 int c) {
        ++compared;
        if (actual == expected) {
            return;
        }
        ++differing;
        if (shown < 8) {
            ++shown;
            std::printf("  %s (%d, %d, %d): 0x%08" PRIx32 ", reference 0x%08" PRIx32 "\n", what, a,
                        b, c, actual, expected);
        }
    }
};

// Whether GLIBC_TUNABLES can switch exp and log to the variants for CPUs
// without FMA here; the reason why not otherwise.
const char* no_fma_variants_unavailable() {
#if defined(__GLIBC__) && defined(__x86_64__)
    int major = 0;
    int minor = 0;
    // Major and minor become one number for the comparison: 2.36 gives 236 and passes, 2.31 gives
    // 231 and is turned away.
    if (std::sscanf(gnu_get_libc_version(), "%d.%d", &major, &minor) != 2 ||
        major * 100 + minor < 233) {
        return "glibc before 2.33 names the hardware capabilities differently";
    }
    if (!__builtin_cpu_supports("fma") || !__builtin_cpu_supports("avx2")) {
        return "the CPU has no FMA: glibc's default exp and log already are the variants "
               "without it";
    }
    // glibc reads this variable when the process starts, so it must be set by whoever launches the
    // program; here it is merely looked at.
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables == nullptr || std::strstr(tunables, "-FMA") == nullptr) {
        return "GLIBC_TUNABLES does not switch off FMA";
    }
    // Null means that the variants are in effect and the comparison can go ahead.
    return nullptr;
#else
    return "only glibc on x86-64 has math library variants chosen by GLIBC_TUNABLES";
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const bool expect_difference = argc > 2 && std::strcmp(argv[2], "--expect-difference") == 0;
    if (argc < 2 || argc > 3 || (argc == 3 && !expect_difference)) {
        std::fprintf(stderr, "usage: reference_bits FIXTURE [--expect-difference]\n");
        return 2;
    }
    if (expect_difference) {
        if (const char* reason = no_fma_variants_unavailable()) {
            std::printf("SKIP: %s\n", reason);
            return 77;
        }
    }

    std::vector<std::uint32_t> words;
    // The size is tested before words[0] and words[1] are read, and it also covers the three
    // header words read after this check.
    if (!read_words(argv[1], &words) || words.size() < kHeaderWords || words[0] != kMagic ||
        words[1] != static_cast<std::uint32_t>(kQlmnTableSize)) {
        std::printf("%s is not a reference-bits file\n", argv[1]);
        return 1;
    }
    const int angles = static_cast<int>(words[2]);
    const int first_degree = static_cast<int>(words[3]);
    const int last_degree = static_cast<int>(words[4]);
    // Each degree l stores the orders 0 ... l, each with one p and one dp per angle. Degrees 28 to
    // 34 have 29 + ... + 35 = 224 orders, hence 448 words per angle. The exact match demanded
    // below keeps the later indexing inside words.
    std::size_t expected_size = kHeaderWords + kQlmnTableSize + angles;
    for (int l = first_degree; l <= last_degree; ++l) {
        expected_size += 2 * static_cast<std::size_t>(l + 1) * angles;
    }
    if (angles <= 0 || words.size() != expected_size) {
        std::printf("%s has %zu words, its header announces %zu\n", argv[1], words.size(),
                    expected_size);
        return 1;
    }

    qlmninit_();
    Tally table;
    // Running position in words, carried through the table, the angles and the series, so each
    // section must advance it by exactly its own length.
    std::size_t at = kHeaderWords;
    // The nesting must follow the storage order of qlmnval_: (0,0,0) is entry 0, then (2,0,0),
    // (2,1,0), (2,2,0) and (2,2,2) are entries 1 to 4.
    for (int l = 0; l <= sorvane::detail::kTableMaxDegree; l += 2) {
        for (int k = 0; k <= l; ++k) {
            for (int c = 0; c <= k; c += 2) {
                table.compare(bits_of(qlmnval_[at - kHeaderWords]), words[at], "table (l, K, c)", l,
                              k, c);
                ++at;
            }
        }
    }

    std::vector<float> phi(angles);
    for (int k = 0; k < angles; ++k) {
        // The angles are stored as bits too, so the series gets exactly the inputs of the
        // reference.
        phi[k] = float_of(words[at + k]);
    }
    at += angles;
    std::vector<float> p(angles);
    std::vector<float> dp(angles);
    Tally series;
    for (int l = first_degree; l <= last_degree; ++l) {
        // The position moves on once per i, not per sign: the file has no words for -i, which is
        // checked against those of i.
        for (int i = 0; i <= l; ++i, at += 2 * angles) {
            const int orders[2] = {i, -i};
            // Order 0 has no separate negative, so it is evaluated once.
            for (int o = 0; o < (i == 0 ? 1 : 2); ++o) {
                const int order = orders[o];
                pyplmpsi_(&l, &order, &angles, phi.data(), p.data(), dp.data());
                for (int k = 0; k < angles; ++k) {
                    std::uint32_t p_ref = words[at + k];
                    // For each order the p values of the angles come first, followed by their dp
                    // values.
                    std::uint32_t dp_ref = words[at + angles + k];
                    // For odd l every coefficient of -i is the negation of that
                    // of i; the accumulators start at +0 and never turn -0.
                    if (order < 0 && l % 2 != 0) {
                        // A reference of 1.0, 0x3f800000, becomes 0xbf800000, while a zero stays
                        // +0 instead of becoming 0x80000000.
                        p_ref = p_ref == 0 ? 0 : p_ref ^ kSignBit;
                        dp_ref = dp_ref == 0 ? 0 : dp_ref ^ kSignBit;
                    }
                    series.compare(bits_of(p[k]), p_ref, "p (l, i, angle index)", l, order, k);
                    series.compare(bits_of(dp[k]), dp_ref, "dp (l, i, angle index)", l, order, k);
                }
            }
        }
    }

    const long differing = table.differing + series.differing;
    if (differing != 0) {
        std::printf(
            "%ld of %ld table entries and %ld of %ld series results (degrees %d ... %d) "
            "differ from the reference bits.\n"
            "Likely cause: this platform's math library. Its double-precision exp or log "
            "rounds differently in the last bit from the reference (glibc 2.36 on x86-64 "
            "with FMA), and the cancelling factorial sums magnify that from degree 28 "
            "on.\n",
            table.differing, table.compared, series.differing, series.compared, first_degree,
            last_degree);
    } else {
        std::printf("all %ld table entries and %ld series results match the reference bits\n",
                    table.compared, series.compared);
    }
    // Here the exit code is reversed: a difference is the success, and full agreement fails.
    if (expect_difference) {
        std::printf(differing != 0 ? "PASS: the check reports the other math library\n"
                                   : "FAIL: another math library, but no difference reported\n");
        return differing != 0 ? 0 : 1;
    }
    return differing == 0 ? 0 : 1;
}
