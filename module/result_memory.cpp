// NumPy's memory handler for large result vectors, in whole large pages.
#include "result_memory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "numpy/ndarraytypes.h"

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

// In front of every allocation: how it was made and its size.  64 bytes keep
// the data at NumPy's alignment and beyond.
struct Header {
    std::size_t mapped;  // bytes mapped from its start, 0 where from malloc
    std::size_t size;
};
constexpr std::size_t kHeaderBytes = 64;
static_assert(sizeof(Header) <= kHeaderBytes, "the header fits in front");

#if defined(__linux__) && defined(MADV_HUGEPAGE)
// Whole large pages, aligned: one more is mapped and the ends beyond the
// aligned span are returned.
char* map_large_pages(std::size_t bytes) {
    void* raw = mmap(nullptr, bytes + kLargePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kLargePage - 1) & ~(std::uintptr_t{kLargePage} - 1);
    const std::uintptr_t end = start + bytes + kLargePage;
    if (aligned > start) munmap(raw, aligned - start);
    if (end > aligned + bytes) munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
    // Only advice: where it is refused, the pages are small.
    madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<char*>(aligned);
}

void unmap(char* base, std::size_t bytes) { munmap(base, bytes); }
#else
char* map_large_pages(std::size_t) { return nullptr; }
void unmap(char*, std::size_t) {}
#endif

// zeroed: as calloc; mapped memory is zero already.
void* allocate(std::size_t size, bool zeroed) {
    if (size > SIZE_MAX - kHeaderBytes - 2 * kLargePage) return nullptr;
    const std::size_t total = size + kHeaderBytes;
    char* base;
    std::size_t mapped = 0;
    if (kLargePage != 0 && size >= kLargePage) {
        mapped = (total + kLargePage - 1) & ~(kLargePage - 1);
        base = map_large_pages(mapped);
    } else {
        base = static_cast<char*>(zeroed ? std::calloc(1, total) : std::malloc(total));
    }
    if (base == nullptr) return nullptr;
    Header header{mapped, size};
    std::memcpy(base, &header, sizeof header);
    return base + kHeaderBytes;
}

Header header_of(void* data) {
    Header header;
    std::memcpy(&header, static_cast<char*>(data) - kHeaderBytes, sizeof header);
    return header;
}

void release(void* data) {
    if (data == nullptr) return;
    char* base = static_cast<char*>(data) - kHeaderBytes;
    const Header header = header_of(data);
    if (header.mapped != 0) {
        unmap(base, header.mapped);
    } else {
        std::free(base);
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
    void* moved = allocate(size, false);
    if (moved == nullptr) return nullptr;
    const std::size_t old_size = header_of(data).size;
    std::memcpy(moved, data, old_size < size ? old_size : size);
    release(data);
    return moved;
}

// NumPy passes the size it asked for; the header has it too.
void handler_free(void*, void* data, std::size_t) { release(data); }

PyDataMem_Handler handler = {
    "sorvane_large_pages",
    1,
    {nullptr, handler_malloc, handler_calloc, handler_realloc, handler_free},
};

PyObject* handler_capsule = nullptr;

}  // namespace

bool prepare_large_page_handler() {
    if (kLargePage == 0 || handler_capsule != nullptr) return true;
    handler_capsule = PyCapsule_New(&handler, "mem_handler", nullptr);
    return handler_capsule != nullptr;
}

PyObject* large_page_handler() { return handler_capsule; }

std::size_t large_page_bytes() { return kLargePage; }

}  // namespace sorvane
