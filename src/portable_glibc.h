// Included first in every source file of a TICKMINT_PORTABLE build (a
// libtickmint for wheels and npm packages). The C library functions below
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

#endif
