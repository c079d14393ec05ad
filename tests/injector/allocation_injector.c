/* A malloc family that fails one allocation on request, preloaded (LD_PRELOAD) into the
 * child interpreters of the Python tests of allocation failures. allocation_injector_arm(n)
 * makes the n-th allocation from then on fail, on whichever thread makes it; the calls
 * before it and after it succeed. A failure sets errno to ENOMEM, as the C library's own
 * does: thread creation asserts on it when the new thread's tables cannot be allocated.
 *
 * The dynamic loader's allocations neither fail nor count: a thread's first use of the
 * module (or of the C++ runtime) allocates its thread-local storage there, and a failure
 * there ends the process whatever the module does (a limit README lists). The module makes
 * that rare by making sure of small blocks first (exception_state.h), which a failure
 * chosen by its count of calls would pass by; failing the loader would end every test that
 * starts a thread. */
#define _GNU_SOURCE
#include <errno.h>
#include <link.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

/* Allocations that succeed before one fails; negative: none fails. */
static atomic_long before_failure = -1;

/* The dynamic loader's code, found at the first arming (not inside an allocation). */
static uintptr_t loader_start, loader_end;

static int find_loader(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    (void)data;
    if (!info->dlpi_name || !strstr(info->dlpi_name, "/ld-linux")) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* p = &info->dlpi_phdr[i];
        if (p->p_type != PT_LOAD) continue;
        const uintptr_t start = info->dlpi_addr + p->p_vaddr, end = start + p->p_memsz;
        if (!loader_start || start < loader_start) loader_start = start;
        if (end > loader_end) loader_end = end;
    }
    return 1;
}

void allocation_injector_arm(long n) {
    if (!loader_end) dl_iterate_phdr(find_loader, NULL);
    atomic_store(&before_failure, n);
}

/* Ends the arming; 1 when the allocation to fail was reached (and failed). */
int allocation_injector_disarm(void) { return atomic_exchange(&before_failure, -1) < 0; }

static int fails_now(const void* caller) {
    if (atomic_load_explicit(&before_failure, memory_order_relaxed) < 0) return 0;
    if ((uintptr_t)caller >= loader_start && (uintptr_t)caller < loader_end) return 0;
    return atomic_fetch_sub(&before_failure, 1) == 0;
}

static void* failed(void) {
    errno = ENOMEM;
    return NULL;
}

#define CALLER __builtin_return_address(0)
void* malloc(size_t n) { return fails_now(CALLER) ? failed() : __libc_malloc(n); }
void* calloc(size_t n, size_t size) { return fails_now(CALLER) ? failed() : __libc_calloc(n, size); }
void* realloc(void* p, size_t n) { return fails_now(CALLER) ? failed() : __libc_realloc(p, n); }
void* memalign(size_t alignment, size_t n) { return fails_now(CALLER) ? failed() : __libc_memalign(alignment, n); }
void* aligned_alloc(size_t alignment, size_t n) {
    return fails_now(CALLER) ? failed() : __libc_memalign(alignment, n);
}
int posix_memalign(void** p, size_t alignment, size_t n) {
    if (fails_now(CALLER)) return ENOMEM;
    void* q = __libc_memalign(alignment, n);
    if (!q) return ENOMEM;
    *p = q;
    return 0;
}
void free(void* p) { __libc_free(p); }
