/* Preloaded into the test program (LD_PRELOAD) by the allocation_failure
 * test: once armed with n, the n-th allocation from then on fails as a
 * shortage of memory does, alone or with every later one. The allocator
 * proper is glibc's own, reached by its internal names, so that no look-up
 * is needed while allocating. */
#include <errno.h>
#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static int armed;
static int sticky; /* every allocation from the n-th on fails */
static long countdown;
static int fired;

static int ThisOneFails(void) {
  if (!__atomic_load_n(&armed, __ATOMIC_SEQ_CST)) return 0;
  const long left = __atomic_sub_fetch(&countdown, 1, __ATOMIC_SEQ_CST);
  if (left > 0 || (left < 0 && !__atomic_load_n(&sticky, __ATOMIC_SEQ_CST))) return 0;
  __atomic_store_n(&fired, 1, __ATOMIC_SEQ_CST);
  errno = ENOMEM;
  return 1;
}

/* Arms the failure of the n-th allocation from now (n >= 1); with
 * fromThenOn, every later one fails too. */
void FailingAllocArm(long n, int fromThenOn) {
  __atomic_store_n(&fired, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&countdown, n, __ATOMIC_SEQ_CST);
  __atomic_store_n(&sticky, fromThenOn, __ATOMIC_SEQ_CST);
  __atomic_store_n(&armed, 1, __ATOMIC_SEQ_CST);
}

/* Disarms; returns 1 when an allocation was failed since arming. */
int FailingAllocDisarm(void) {
  __atomic_store_n(&armed, 0, __ATOMIC_SEQ_CST);
  return __atomic_load_n(&fired, __ATOMIC_SEQ_CST);
}

void* malloc(size_t size) { return ThisOneFails() ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return ThisOneFails() ? NULL : __libc_calloc(count, size); }
void* realloc(void* block, size_t size) { return ThisOneFails() ? NULL : __libc_realloc(block, size); }
void* memalign(size_t alignment, size_t size) { return ThisOneFails() ? NULL : __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return ThisOneFails() ? NULL : __libc_memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (ThisOneFails()) return ENOMEM;
  void* block = __libc_memalign(alignment, size);
  if (block == NULL) return ENOMEM;
  *out = block;
  return 0;
}
