// Result vectors in whole large pages, owned through a NumPy memory handler.
#include "result_memory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#define NPY_NO_DEPRECATED_API NPY_API_VERSION
#define NO_IMPORT_ARRAY
#define PY_ARRAY_UNIQUE_SYMBOL _npy_f2py_ARRAY_API
#include "numpy/arrayobject.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace sorvane {

namespace {

// The size of the system's large pages where it has them and lets a
// process ask for them, otherwise 0.
std::size_t read_large_page_bytes() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    std::FILE* file = std::fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "r");
    if (file == nullptr) return 0;
    unsigned long long bytes = 0;
    const bool read = std::fscanf(file, "%llu", &bytes) == 1;
    std::fclose(file);
    // A power of two of a sensible size, or none.
    if (!read || bytes < 4096 || bytes > (1ull << 30) || (bytes & (bytes - 1)) != 0) return 0;
    return static_cast<std::size_t>(bytes);
#else
    return 0;
#endif
}

const std::size_t kLargePage = read_large_page_bytes();

// The mapped blocks and their lengths, kept apart from the data: a length
// in front of the data would push a vector of exactly k large pages into a
// k + 1st.  NumPy's realloc passes no old size, and its free must tell a
// mapped block from one of malloc's.  A fixed table, not a standard
// container: their allocators need a C++ runtime newer than the wheels'
// manylinux tag allows.  Full, a result is made by NumPy's own allocation.
class MappedBlocks {
public:
    bool add(void* data, std::size_t bytes) noexcept {
        const std::lock_guard<std::mutex> hold(mutex_);
        return add_held(data, bytes);
    }
    // The block's length, removing it; 0 where data is not a mapped block.
    std::size_t remove(void* data) noexcept {
        const std::lock_guard<std::mutex> hold(mutex_);
        Block* block = find(data);
        if (block == nullptr) return 0;
        const std::size_t bytes = block->bytes;
        *block = {};
        return bytes;
    }
    std::size_t length(void* data) noexcept {
        const std::lock_guard<std::mutex> hold(mutex_);
        const Block* block = find(data);
        return block == nullptr ? 0 : block->bytes;
    }

    // Released blocks kept for the next results of their length, up to
    // kSpareBytes, the oldest making room: results of one size come and go
    // in loops, and the system clears a fresh mapping's pages as they are
    // first written (at l = 2 on 10^6 angles, about a sixth of a call).
    // Where a mapping fails they are given back, and none is kept until one
    // succeeds again.
    bool keep_spare(void* data, std::size_t bytes) noexcept {
        Spare evicted[kSpares];
        int evicted_count = 0;
        bool kept = false;
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            while (!short_of_memory_ && bytes <= kSpareBytes) {
                Spare* free_slot = nullptr;
                Spare* oldest = nullptr;
                for (Spare& spare : spares_) {
                    if (spare.data == nullptr) {
                        if (free_slot == nullptr) free_slot = &spare;
                    } else if (oldest == nullptr || spare.age < oldest->age) {
                        oldest = &spare;
                    }
                }
                if (free_slot != nullptr && bytes <= kSpareBytes - spare_bytes_) {
                    *free_slot = {data, bytes, ++spares_kept_};
                    spare_bytes_ += bytes;
                    kept = true;
                    break;
                }
                // Full, so some spare is kept.
                evicted[evicted_count++] = *oldest;
                spare_bytes_ -= oldest->bytes;
                *oldest = {};
            }
        }
        // Unmapped outside the lock: the other threads' results wait on it.
        for (int k = 0; k < evicted_count; ++k) unmap_spare(evicted[k]);
        return kept;
    }
    // A spare block of exactly `bytes`, recorded as mapped again; null where
    // there is none.
    void* take_spare(std::size_t bytes) noexcept {
        const std::lock_guard<std::mutex> hold(mutex_);
        for (Spare& spare : spares_) {
            if (spare.data == nullptr || spare.bytes != bytes) continue;
            void* const data = spare.data;
            if (!add_held(data, bytes)) return nullptr;
            spare = {};
            spare_bytes_ -= bytes;
            return data;
        }
        return nullptr;
    }
    // After a failed mapping: every spare given back.  Returns whether there
    // were any.
    bool give_back_spares() noexcept {
        const std::lock_guard<std::mutex> hold(mutex_);
        short_of_memory_ = true;
        bool any = false;
        for (Spare& spare : spares_) {
            if (spare.data == nullptr) continue;
            unmap_spare(spare);
            spare = {};
            any = true;
        }
        spare_bytes_ = 0;
        return any;
    }
    void mapping_succeeded() noexcept {
        const std::lock_guard<std::mutex> hold(mutex_);
        short_of_memory_ = false;
    }

private:
    // add, with mutex_ held.
    bool add_held(void* data, std::size_t bytes) noexcept {
        for (Block& block : blocks_) {
            if (block.data == nullptr) {
                block = {data, bytes};
                return true;
            }
        }
        return false;
    }
    struct Block {
        void* data = nullptr;
        std::size_t bytes = 0;
    };
    Block* find(void* data) {
        if (data == nullptr) return nullptr;
        for (Block& block : blocks_) {
            if (block.data == data) return &block;
        }
        return nullptr;
    }
    // 8 GiB of live results at the smallest large page: more than any call
    // keeps, and a scan of it costs less than the mapping it records.
    static constexpr int kBlocks = 4096;
    // About what the C library keeps of freed memory by default.
    static constexpr int kSpares = 4;
    static constexpr std::size_t kSpareBytes = std::size_t{64} << 20;
    struct Spare {
        void* data = nullptr;
        std::size_t bytes = 0;
        std::uint64_t age = 0;  // when it was kept
    };
    static void unmap_spare(const Spare& spare) noexcept;
    std::mutex mutex_;
    Block blocks_[kBlocks];
    Spare spares_[kSpares];
    std::uint64_t spares_kept_ = 0;
    std::size_t spare_bytes_ = 0;
    bool short_of_memory_ = false;
};

// Constant-initialized and trivially destroyed: arrays made with it may be
// freed after static destruction has begun.
MappedBlocks mapped_blocks_table;
MappedBlocks& mapped_blocks() { return mapped_blocks_table; }

#if defined(__linux__) && defined(MADV_HUGEPAGE)
void MappedBlocks::unmap_spare(const Spare& spare) noexcept { munmap(spare.data, spare.bytes); }

// size bytes in whole large pages, aligned, a spare where one has the
// length: one more page is mapped and the ends beyond the aligned span are
// returned.
void* map_large_pages(std::size_t size, bool zeroed) {
    if (size > SIZE_MAX - 2 * kLargePage) return nullptr;
    const std::size_t bytes = (size + kLargePage - 1) & ~(kLargePage - 1);
    if (void* spare = mapped_blocks().take_spare(bytes)) {
        if (zeroed) std::memset(spare, 0, size);
        return spare;
    }
    const auto map = [bytes] {
        return mmap(nullptr, bytes + kLargePage, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    };
    void* raw = map();
    if (raw == MAP_FAILED && mapped_blocks().give_back_spares()) raw = map();
    if (raw == MAP_FAILED) return nullptr;  // short of memory since the first failure
    mapped_blocks().mapping_succeeded();
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kLargePage - 1) & ~(std::uintptr_t{kLargePage} - 1);
    const std::uintptr_t end = start + bytes + kLargePage;
    if (aligned > start) munmap(raw, aligned - start);
    if (end > aligned + bytes)
        munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
    void* data = reinterpret_cast<void*>(aligned);
    if (!mapped_blocks().add(data, bytes)) {
        munmap(data, bytes);
        return nullptr;
    }
    // Only advice: where it is refused, the pages are small.
    madvise(data, bytes, MADV_HUGEPAGE);
    return data;
}

void unmap(void* data, std::size_t bytes) {
    if (!mapped_blocks().keep_spare(data, bytes)) munmap(data, bytes);
}
#else
void MappedBlocks::unmap_spare(const Spare&) noexcept {}
void* map_large_pages(std::size_t, bool) { return nullptr; }
void unmap(void*, std::size_t) {}
#endif

// Where a vector resizes to less than a large page, malloc's memory.
void* allocate(std::size_t size, bool zeroed) {
    if (kLargePage != 0 && size >= kLargePage) return map_large_pages(size, zeroed);
    if (size == 0) size = 1;
    return zeroed ? std::calloc(1, size) : std::malloc(size);
}

void release(void* data) {
    if (data == nullptr) return;
    if (const std::size_t bytes = mapped_blocks().remove(data)) {
        unmap(data, bytes);
    } else {
        std::free(data);
    }
}

void* handler_malloc(void*, std::size_t size) { return allocate(size, false); }

void* handler_calloc(void*, std::size_t count, std::size_t element) {
    if (element != 0 && count > SIZE_MAX / element) return nullptr;
    return allocate(count * element, true);
}

// As realloc: the old block stays valid where the new one cannot be made.
void* handler_realloc(void*, void* data, std::size_t size) {
    if (data == nullptr) return allocate(size, false);
    const std::size_t mapped = mapped_blocks().length(data);
    if (mapped == 0) return std::realloc(data, size == 0 ? 1 : size);
    void* moved = allocate(size, false);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, data, mapped < size ? mapped : size);
    release(data);
    return moved;
}

void handler_free(void*, void* data, std::size_t) { release(data); }

PyDataMem_Handler handler = {
    "sorvane_large_pages",
    1,
    {nullptr, handler_malloc, handler_calloc, handler_realloc, handler_free},
};

PyObject* handler_capsule = nullptr;

// Whether the calling thread's current handler is NumPy's default; -1 with
// an error set where that cannot be told.
int default_handler_is_current() {
    PyObject* current = PyDataMem_GetHandler();
    if (current == nullptr) return -1;
    void* in_use = PyCapsule_GetPointer(current, "mem_handler");
    Py_DECREF(current);
    if (in_use == nullptr) return -1;
    void* numpy_default = PyCapsule_GetPointer(PyDataMem_DefaultHandler, "mem_handler");
    if (numpy_default == nullptr) return -1;
    return in_use == numpy_default ? 1 : 0;
}

}  // namespace

bool prepare_large_page_handler() {
    if (kLargePage == 0 || handler_capsule != nullptr) return true;
    handler_capsule = PyCapsule_New(&handler, "mem_handler", nullptr);
    return handler_capsule != nullptr;
}

PyObject* new_large_page_vector(npy_intp n) {
    if (handler_capsule == nullptr || n < 0 ||
        static_cast<std::size_t>(n) < kLargePage / sizeof(float)) {
        return nullptr;
    }
    switch (default_handler_is_current()) {
        case -1:
            return nullptr;  // with the error
        case 0:
            return nullptr;  // the user's handler makes it
        default:
            break;
    }
    void* data = map_large_pages(static_cast<std::size_t>(n) * sizeof(float), false);
    if (data == nullptr) return nullptr;
    // Made around the data, then given the data and the handler that owns
    // it: NumPy frees and resizes it through that handler.
    PyObject* vector = PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_FLOAT), 1, &n,
                                            nullptr, data, NPY_ARRAY_CARRAY, nullptr);
    if (vector == nullptr) {
        release(data);
        return nullptr;
    }
    auto* fields = reinterpret_cast<PyArrayObject_fields*>(vector);
    fields->mem_handler = Py_NewRef(handler_capsule);
    PyArray_ENABLEFLAGS(reinterpret_cast<PyArrayObject*>(vector), NPY_ARRAY_OWNDATA);
    return vector;
}

}  // namespace sorvane
