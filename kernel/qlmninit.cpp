#include <mutex>
#include <thread>

#include "kernel.h"

// Process-wide coefficient table, zero until qlmninit_ has run.
float qlmnval_[kQlmnTableSize];

std::atomic<unsigned> sorvane::detail::qlmn_table_generation{0};
// Constant-initialized and trivially destroyed: usable by threads that
// outlive static destruction.
sorvane::detail::TableLock sorvane::detail::qlmn_table_mutex;

namespace sorvane::detail {

void TableLock::lock() {
    int idle = 0;
    while (!state_.compare_exchange_weak(idle, -1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
        idle = 0;
        std::this_thread::yield();
    }
}

void TableLock::unlock() { state_.store(0, std::memory_order_release); }

void TableLock::lock_shared() {
    int readers = state_.load(std::memory_order_relaxed);
    for (;;) {
        if (readers < 0) {
            std::this_thread::yield();
            readers = state_.load(std::memory_order_relaxed);
        } else if (state_.compare_exchange_weak(readers, readers + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
            return;
        }
    }
}

void TableLock::unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

}  // namespace sorvane::detail

extern "C" void qlmninit_() {
    using sorvane::detail::kTableMaxDegree;
    const std::lock_guard<sorvane::detail::TableLock> writing(sorvane::detail::qlmn_table_mutex);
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
