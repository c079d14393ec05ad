/* A malloc family that fails one allocation on request, preloaded (LD_PRELOAD) into the
 * child interpreters of the Python tests of allocation failures. allocation_injector_arm(n)
 * makes the n-th allocation from then on fail, on whichever thread makes it; the calls
 * before it and after it succeed. */
#include <stdatomic.h>
#include <stddef.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

/* Allocations that succeed before one fails; negative: none fails. */
static atomic_long before_failure = -1;

void allocation_injector_arm(long n) { atomic_store(&before_failure, n); }

/* Ends the arming; 1 when the allocation to fail was reached (and failed). */
int allocation_injector_disarm(void) { return atomic_exchange(&before_failure, -1) < 0; }

static int fails_now(void) {
    if (atomic_load_explicit(&before_failure, memory_order_relaxed) < 0) return 0;
    return atomic_fetch_sub(&before_failure, 1) == 0;
}

void* malloc(size_t n) { return fails_now() ? NULL : __libc_malloc(n); }
void* calloc(size_t n, size_t size) { return fails_now() ? NULL : __libc_calloc(n, size); }
void* realloc(void* p, size_t n) { return fails_now() ? NULL : __libc_realloc(p, n); }
void* memalign(size_t alignment, size_t n) { return fails_now() ? NULL : __libc_memalign(alignment, n); }
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** p, size_t alignment, size_t n) {
    void* q = memalign(alignment, n);
    if (!q) return 12; /* ENOMEM */
    *p = q;
    return 0;
}
void free(void* p) { __libc_free(p); }
