//go:build !cgo

package tickmint

// The package calls libtickmint through cgo, which a build with
// CGO_ENABLED=0 (or with no C compiler found) leaves out. Such a build then
// stops at the name below, which says what to do, instead of Go's
// "build constraints exclude all Go files".
var _ = tickmint_needs_cgo_build_with_CGO_ENABLED_1_and_a_C_compiler
