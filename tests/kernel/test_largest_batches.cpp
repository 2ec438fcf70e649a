// Batches of INT_MAX angles: every index and count of the batch entry and of
// the block kernels stays within int to the end.  The 8 GiB vectors cost a
// few MiB: the angles read the zero page, and the results' chunks of 2 MiB
// all map one small memory file; the last chunk of each vector has its own.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "batches.h"
#include "check.h"
#include "kernel.h"
#include "kernel_testing.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using batches::fill_table_once;

constexpr int kLargest = INT_MAX;

// Instrumented, a path's block kernel takes some 10 s over INT_MAX angles:
// there only the batch entry's path, the others being the same template.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kEveryPath = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kEveryPath = false;
#else
constexpr bool kEveryPath = true;
#endif
#else
constexpr bool kEveryPath = true;
#endif

#if defined(__linux__)

constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
constexpr std::size_t kChunkFloats = kChunkBytes / sizeof(float);
constexpr std::size_t kVectorBytes = std::size_t{8} << 30;  // 2^31 floats
constexpr std::size_t kChunks = kVectorBytes / kChunkBytes;

// A sentinel that no result is: a NaN with a payload.
constexpr std::uint32_t kUnwritten = 0x7fc0beefu;

// 2^31 floats in kChunks chunks, the last of a memory file of its own, whose
// floats `last` points at.  Null where the mappings cannot be made, with the
// reason in `failure`.
struct SparseVector {
    float* data = nullptr;
    float* last = nullptr;
    std::string failure;

    // Read-only: the chunks before the last read the zero page, in large
    // pages where the system has them.  Writable: they map one memory file,
    // each page mapped in advance (a fault apiece cost more than the batch).
    explicit SparseVector(bool read_only) {
        const int shared = read_only ? -2 : memfd_create("sorvane-chunks", 0);
        const int tail = memfd_create("sorvane-last-chunk", 0);
        if (shared == -1 || tail < 0 || (shared >= 0 && ftruncate(shared, kChunkBytes) != 0) ||
            ftruncate(tail, kChunkBytes) != 0) {
            failure = std::string("no memory file: ") + std::strerror(errno);
        } else {
            // One chunk more, to align the vector to a chunk.
            void* reserved = mmap(nullptr, kVectorBytes + kChunkBytes, PROT_READ,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (reserved == MAP_FAILED) {
                failure = std::string("no 8 GiB of address space: ") + std::strerror(errno);
            } else {
                reserved_ = reserved;
                const auto address = reinterpret_cast<std::uintptr_t>(reserved);
                data = reinterpret_cast<float*>((address + kChunkBytes - 1) / kChunkBytes *
                                                kChunkBytes);
                last = data + (kChunks - 1) * kChunkFloats;
                if (read_only) madvise(data, kVectorBytes - kChunkBytes, MADV_HUGEPAGE);
                for (std::size_t c = read_only ? kChunks - 1 : 0; c < kChunks; ++c) {
                    if (mmap(data + c * kChunkFloats, kChunkBytes, PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_FIXED | MAP_POPULATE, c + 1 < kChunks ? shared : tail,
                             0) == MAP_FAILED) {
                        failure = std::string("mapping a chunk failed: ") + std::strerror(errno);
                        break;
                    }
                }
            }
        }
        if (shared >= 0) close(shared);
        if (tail >= 0) close(tail);
        if (!failure.empty()) {
            release();
            data = last = nullptr;
        }
    }
    ~SparseVector() { release(); }
    void freeze_last() { mprotect(last, kChunkBytes, PROT_READ); }
    SparseVector(const SparseVector&) = delete;
    SparseVector& operator=(const SparseVector&) = delete;

private:
    void release() {
        if (reserved_ != nullptr) munmap(reserved_, kVectorBytes + kChunkBytes);
        reserved_ = nullptr;
    }
    void* reserved_ = nullptr;
};

// The angles: zeros up to the last chunk, which holds angles of every kind;
// and the two results.
struct LargestBatch {
    SparseVector phi{true};
    SparseVector pcrs{false};
    SparseVector dpdps{false};

    bool made() {
        // Any Linux has what they need but the address space, a few times
        // 8 GiB: its absence is a failure, not a skip.
        for (SparseVector* v : {&phi, &pcrs, &dpdps}) {
            if (!v->failure.empty()) {
                check::fail(__FILE__, __LINE__, "a vector of 2^31 floats: " + v->failure);
                return false;
            }
        }
        std::mt19937_64 random(20270102);
        for (std::size_t k = 0; k < kChunkFloats; ++k) {
            phi.last[k] = batches::random_angle(random, k % 2 == 0);
        }
        phi.freeze_last();
        return true;
    }

    // The results' last chunk set to `sums`, its last element, past kLargest,
    // to kUnwritten.
    void start_last_chunk(float sums) {
        for (std::size_t k = 0; k < kChunkFloats; ++k) {
            const bool past = k + 1 == kChunkFloats;
            pcrs.last[k] = dpdps.last[k] = past ? check::from_bits(kUnwritten) : sums;
        }
    }

    // The last chunk as the plain evaluation gives it, and the element past
    // kLargest untouched.
    void check_last_chunk(int l, int i) {
        float p;
        float dp;
        int wrong = 0;
        for (std::size_t k = 0; k + 1 < kChunkFloats; ++k) {
            plmpsi_(&l, &i, &phi.last[k], &p, &dp);
            if (check::bits(pcrs.last[k]) != check::bits(p) ||
                check::bits(dpdps.last[k]) != check::bits(dp)) {
                if (++wrong <= 3) {
                    CHECK_BITS(pcrs.last[k], p);
                    CHECK_BITS(dpdps.last[k], dp);
                }
            }
        }
        CHECK(wrong == 0);
        CHECK(check::bits(pcrs.last[kChunkFloats - 1]) == kUnwritten);
        CHECK(check::bits(dpdps.last[kChunkFloats - 1]) == kUnwritten);
    }
};

#endif

}  // namespace

TEST_CASE("largest batches: the batch entry over INT_MAX angles") {
#if defined(__linux__)
    fill_table_once();
    LargestBatch batch;
    if (!batch.made()) return;
    const int l = 0;
    const int i = 0;
    batch.start_last_chunk(check::from_bits(kUnwritten));
    pyplmpsi_(&l, &i, &kLargest, batch.phi.data, batch.pcrs.data, batch.dpdps.data);
    batch.check_last_chunk(l, i);
    // A zero angle, well before the last chunk.
    float p;
    float dp;
    const float zero = 0.0f;
    plmpsi_(&l, &i, &zero, &p, &dp);
    CHECK_BITS(batch.pcrs.data[0], p);
    CHECK_BITS(batch.dpdps.data[0], dp);
#else
    check::skip("the vectors of 2^31 floats are Linux memory files mapped many times over");
#endif
}

TEST_CASE("largest batches: every vector path's block kernel over INT_MAX angles") {
#if defined(__linux__)
    using sorvane::detail::kAllPaths;
    using sorvane::detail::path_kernels;
    fill_table_once();
    LargestBatch batch;
    if (!batch.made()) return;
    // The series of degree 0: its one term, s = 0.
    const int l = 0;
    const int i = 0;
    sorvane::detail::TermBlock block;
    aplms_(&l, &i, &l, &block.coefficient[0]);
    block.s[0] = 0.0f;
    block.scaled[0] = block.s[0] * block.coefficient[0];
    block.all = {1, false, true, true, block.s, block.coefficient, block.scaled};
    block.nonzero = block.all;
    bool any = false;
    for (sorvane::detail::Path path : kAllPaths) {
        const sorvane::detail::VectorKernels* kernels = path_kernels(path);
        if (kernels == nullptr || (!kEveryPath && path != sorvane::detail::fastest_path())) {
            continue;
        }
        any = true;
        batch.start_last_chunk(0.0f);
        sorvane::detail::SoloMemo memo;
        kernels->accumulate_block(block, kLargest, batch.phi.data, batch.pcrs.data,
                                  batch.dpdps.data, &memo);
        batch.check_last_chunk(l, i);
    }
    if (!any) check::skip("no vector path on this CPU");
#else
    check::skip("the vectors of 2^31 floats are Linux memory files mapped many times over");
#endif
}
