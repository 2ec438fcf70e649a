#include <pthread.h>

#include <mutex>

#include "kernel.h"

// Process-wide coefficient table, zero until qlmninit_ has run.
float qlmnval_[kQlmnTableSize];

std::atomic<unsigned> sorvane::detail::qlmn_table_generation{0};
sorvane::detail::TableLock sorvane::detail::qlmn_table_mutex;

namespace sorvane::detail {

namespace {

// POSIX's mutex and condition variable rather than the C++ library's, whose
// wait needs a runtime newer than the wheels' manylinux tag allows.
// Statically initialized, never destroyed: threads may call after static
// destruction has begun.
pthread_mutex_t table_lock_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t table_lock_changed = PTHREAD_COND_INITIALIZER;
int table_readers = 0;
int table_readers_waiting = 0;
bool table_writing = false;

}  // namespace

void TableLock::lock() {
    pthread_mutex_lock(&table_lock_mutex);
    // Waiting readers first: a writer that fills the table again and again
    // would otherwise take it back before any of them woke.
    while (table_writing || table_readers != 0 || table_readers_waiting != 0) {
        pthread_cond_wait(&table_lock_changed, &table_lock_mutex);
    }
    table_writing = true;
    pthread_mutex_unlock(&table_lock_mutex);
}

void TableLock::unlock() {
    pthread_mutex_lock(&table_lock_mutex);
    table_writing = false;
    pthread_cond_broadcast(&table_lock_changed);
    pthread_mutex_unlock(&table_lock_mutex);
}

void TableLock::lock_shared() {
    pthread_mutex_lock(&table_lock_mutex);
    ++table_readers_waiting;
    while (table_writing) {
        pthread_cond_wait(&table_lock_changed, &table_lock_mutex);
    }
    --table_readers_waiting;
    ++table_readers;
    pthread_mutex_unlock(&table_lock_mutex);
}

void TableLock::unlock_shared() {
    pthread_mutex_lock(&table_lock_mutex);
    if (--table_readers == 0 && table_readers_waiting == 0) {
        pthread_cond_broadcast(&table_lock_changed);
    }
    pthread_mutex_unlock(&table_lock_mutex);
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
