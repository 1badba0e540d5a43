// Included first in every source file of a TICKMINT_PORTABLE build (a
// libtickmint for wheels, npm packages and the jar) and of the jar's JNI glue
// (bindings/java/natives.sh). The C library functions below
// got a new symbol version after glibc 2.17, when they moved between its
// libraries, with the same behaviour; references to them are bound to the
// version every glibc since 2.17 has, so that the library loads there.
#ifndef TICKMINT_PORTABLE_GLIBC_H
#define TICKMINT_PORTABLE_GLIBC_H

#if defined(__x86_64__)
#define TICKMINT_GLIBC_BASE_VERSION "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define TICKMINT_GLIBC_BASE_VERSION "GLIBC_2.17"
#else
#error "TICKMINT_PORTABLE: no glibc base version known for this architecture"
#endif

// Moved from libpthread into libc in glibc 2.32 (GLIBC_2.32).
__asm__(".symver pthread_sigmask, pthread_sigmask@" TICKMINT_GLIBC_BASE_VERSION);

// Moved from libdl into libc in glibc 2.34 (GLIBC_2.34); the JNI glue calls
// them. A binding of a function that a file does not call emits nothing.
__asm__(".symver dlopen, dlopen@" TICKMINT_GLIBC_BASE_VERSION);
__asm__(".symver dlsym, dlsym@" TICKMINT_GLIBC_BASE_VERSION);
__asm__(".symver dlclose, dlclose@" TICKMINT_GLIBC_BASE_VERSION);
__asm__(".symver dlerror, dlerror@" TICKMINT_GLIBC_BASE_VERSION);
__asm__(".symver dladdr, dladdr@" TICKMINT_GLIBC_BASE_VERSION);

#endif
