/* Forwards SanitizerCoverage callbacks to atheris's libFuzzer.
 *
 * gcc's libasan.so defines weak, do-nothing versions of these callbacks. When
 * the sanitizer runtime is preloaded, its versions win over the ones in
 * atheris's core module, and the Python coverage that atheris reports never
 * reaches libFuzzer: the fuzzer runs blind. Preloaded before libasan.so, this
 * library takes the calls and passes them on to atheris's core module, found
 * by the path given at compile time (-DCORE_PATH="..."). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>

typedef void (*callback)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);

static void *core;

/* The init callbacks may open the core module (it is loaded by then); the
 * weak hooks only look it up, since libc calls them before Python starts. */
static callback lookup(const char *name, int may_open) {
    if (!core && may_open) core = dlopen(CORE_PATH, RTLD_NOLOAD | RTLD_LAZY);
    return core ? (callback)dlsym(core, name) : 0;
}

#define FORWARD(name, may_open)                                                    \
    void name(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e,    \
              uintptr_t f) {                                                       \
        static callback target;                                                    \
        if (!target) target = lookup(#name, may_open);                             \
        if (target) target(a, b, c, d, e, f);                                      \
    }

FORWARD(__sanitizer_cov_8bit_counters_init, 1)
FORWARD(__sanitizer_cov_pcs_init, 1)
FORWARD(__sanitizer_cov_trace_cmp1, 1)
FORWARD(__sanitizer_cov_trace_cmp2, 1)
FORWARD(__sanitizer_cov_trace_cmp4, 1)
FORWARD(__sanitizer_cov_trace_cmp8, 1)
FORWARD(__sanitizer_cov_trace_const_cmp1, 1)
FORWARD(__sanitizer_cov_trace_const_cmp2, 1)
FORWARD(__sanitizer_cov_trace_const_cmp4, 1)
FORWARD(__sanitizer_cov_trace_const_cmp8, 1)
FORWARD(__sanitizer_cov_trace_div4, 1)
FORWARD(__sanitizer_cov_trace_div8, 1)
FORWARD(__sanitizer_cov_trace_gep, 1)
FORWARD(__sanitizer_cov_trace_pc_indir, 1)
FORWARD(__sanitizer_cov_trace_switch, 1)
FORWARD(__sanitizer_weak_hook_memcmp, 0)
FORWARD(__sanitizer_weak_hook_memmem, 0)
FORWARD(__sanitizer_weak_hook_strcmp, 0)
FORWARD(__sanitizer_weak_hook_strncmp, 0)
FORWARD(__sanitizer_weak_hook_strcasecmp, 0)
FORWARD(__sanitizer_weak_hook_strncasecmp, 0)
FORWARD(__sanitizer_weak_hook_strstr, 0)
FORWARD(__sanitizer_weak_hook_strcasestr, 0)
