#include <mutex>

#include "kernel.h"

// Process-wide coefficient table, zero until qlmninit_ has run.
float qlmnval_[kQlmnTableSize];

std::atomic<unsigned> sorvane::detail::qlmn_table_generation{0};
// Constant-initialized and trivially destroyed (glibc): usable by threads
// that outlive static destruction.
std::shared_mutex sorvane::detail::qlmn_table_mutex;

extern "C" void qlmninit_() {
    using sorvane::detail::kTableMaxDegree;
    const std::lock_guard<std::shared_mutex> writing(sorvane::detail::qlmn_table_mutex);
    qlmnval_[0] = 1.0f;
    int position = 1;
    for (int l = 2; l <= kTableMaxDegree; l += 2) {
        for (int k_order = 0; k_order <= l; ++k_order) {
            for (int c_order = 0; c_order <= k_order; c_order += 2) {
                qlmnval_[position] = sorvane::detail::q_direct(l, k_order, c_order);
                ++position;
            }
        }
    }
    sorvane::detail::qlmn_table_generation.fetch_add(1, std::memory_order_release);
}
