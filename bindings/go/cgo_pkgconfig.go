//go:build !tickmint_manual

package tickmint

// The flags come from tickmint-rpath.pc, which `cmake --install` puts under
// PREFIX/lib/pkgconfig (add that folder to PKG_CONFIG_PATH for a prefix that
// pkg-config does not search): those of tickmint.pc and -Wl,-rpath with the
// library's folder, so that a program finds the library wherever it was
// installed. Build with -tags tickmint_manual to give the flags through
// CGO_CFLAGS and CGO_LDFLAGS instead.

// #cgo pkg-config: tickmint-rpath
import "C"

// buildTags are the tags this package was built with, for the tests that
// build programs against it.
const buildTags = ""
