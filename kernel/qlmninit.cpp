#include <condition_variable>
#include <mutex>
#include <new>

#include "kernel.h"

// Process-wide coefficient table, zero until qlmninit_ has run.
float qlmnval_[kQlmnTableSize];

std::atomic<unsigned> sorvane::detail::qlmn_table_generation{0};
sorvane::detail::TableLock sorvane::detail::qlmn_table_mutex;

namespace sorvane::detail {

namespace {

struct TableLockState {
    std::mutex mutex;
    std::condition_variable changed;
    int readers = 0;
    int writers_waiting = 0;
    bool writing = false;
};

// Made on first use in static storage and never destroyed: threads may call
// after static destruction has begun.
TableLockState& table_lock_state() {
    alignas(TableLockState) static unsigned char storage[sizeof(TableLockState)];
    static TableLockState* const state = new (storage) TableLockState;
    return *state;
}

}  // namespace

void TableLock::lock() {
    TableLockState& state = table_lock_state();
    std::unique_lock<std::mutex> hold(state.mutex);
    ++state.writers_waiting;
    state.changed.wait(hold, [&] { return !state.writing && state.readers == 0; });
    --state.writers_waiting;
    state.writing = true;
}

void TableLock::unlock() {
    TableLockState& state = table_lock_state();
    {
        const std::lock_guard<std::mutex> hold(state.mutex);
        state.writing = false;
    }
    state.changed.notify_all();
}

void TableLock::lock_shared() {
    TableLockState& state = table_lock_state();
    std::unique_lock<std::mutex> hold(state.mutex);
    state.changed.wait(hold, [&] { return !state.writing && state.writers_waiting == 0; });
    ++state.readers;
}

void TableLock::unlock_shared() {
    TableLockState& state = table_lock_state();
    bool last;
    {
        const std::lock_guard<std::mutex> hold(state.mutex);
        last = --state.readers == 0;
    }
    if (last) state.changed.notify_all();
}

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
