//go:build tickmint_manual

package tickmint

// Built with -tags tickmint_manual: CGO_CFLAGS names the folder of
// tickmint.h (-I) and CGO_LDFLAGS the folder of libtickmint.so (-L).

// #cgo LDFLAGS: -ltickmint
import "C"

// buildTags are the tags this package was built with, for the tests that
// build programs against it.
const buildTags = "tickmint_manual"
