//go:build !tickmint_manual

package tickmint

// The flags come from tickmint.pc, which `cmake --install` puts under
// PREFIX/lib/pkgconfig (add that folder to PKG_CONFIG_PATH for a prefix that
// pkg-config does not search). Build with -tags tickmint_manual to give the
// flags through CGO_CFLAGS and CGO_LDFLAGS instead.

// #cgo pkg-config: tickmint
import "C"

// buildTags are the tags this package was built with, for the tests that
// build programs against it.
const buildTags = ""
