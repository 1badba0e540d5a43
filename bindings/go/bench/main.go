//go:build tickmint_bench

// Command bench measures what one call of tickmint.NextID() costs, beside
// the C function NextId called from Go through cgo and NextId called in a
// loop in C (bindings/tests/cost_per_call.c, linked as libcost_per_call),
// in one process, taking turns:
//
//	bash bindings/go/bench.sh BUILD_DIR [ROUNDS [CALLS]]
//
// It uses a wide layout (1 bit of worker id, 21 of sequence: 2097147 ids
// per millisecond), so that the ids per tick do not bound the rate, and
// prints the median nanoseconds per call of each over ROUNDS rounds
// (default 15) of CALLS calls (default 2000000). The build tag keeps it out
// of the package's own builds, which have no libcost_per_call to link.
package main

// #cgo LDFLAGS: -lcost_per_call
// #include <stdint.h>
// #include <tickmint.h>
// double tickmint_c_ns_per_call(uint32_t calls);
import "C"

import (
	"fmt"
	"log"
	"os"
	"sort"
	"strconv"
	"time"

	"tickmint"
)

func perCallNs(calls int, draw func() int64) float64 {
	start := time.Now()
	var last int64
	for i := 0; i < calls; i++ {
		last = draw()
	}
	elapsed := time.Since(start)
	if last <= 0 {
		log.Fatalf("the last id drawn was %d", last)
	}
	return float64(elapsed.Nanoseconds()) / float64(calls)
}

func median(values []float64) float64 {
	sorted := append([]float64(nil), values...)
	sort.Float64s(sorted)
	middle := len(sorted) / 2
	if len(sorted)%2 == 1 {
		return sorted[middle]
	}
	return (sorted[middle-1] + sorted[middle]) / 2
}

func number(index int, fallback int) int {
	if len(os.Args) <= index {
		return fallback
	}
	value, err := strconv.Atoi(os.Args[index])
	if err != nil || value < 1 {
		log.Fatalf("not a positive number: %q", os.Args[index])
	}
	return value
}

func main() {
	rounds, calls := number(1, 15), number(2, 2000000)
	if err := tickmint.SetOptions(1, 21); err != nil {
		log.Fatal(err)
	}
	if _, err := tickmint.NextID(); err != nil {
		log.Fatal(err)
	}
	binding := func() int64 {
		id, err := tickmint.NextID()
		if err != nil {
			log.Fatal(err)
		}
		return id
	}
	direct := func() int64 { return int64(C.NextId()) }
	var inC, fromGo, throughBinding []float64
	for round := 0; round < rounds; round++ {
		inC = append(inC, float64(C.tickmint_c_ns_per_call(C.uint32_t(calls))))
		fromGo = append(fromGo, perCallNs(calls, direct))
		throughBinding = append(throughBinding, perCallNs(calls, binding))
	}
	base := median(inC)
	fmt.Printf("layout 1+21, %d rounds of %d calls, median ns per call:\n", rounds, calls)
	fmt.Printf("  NextId() in a C loop      %.1f\n", base)
	for _, row := range []struct {
		name   string
		values []float64
	}{{"NextId() from Go (cgo)", fromGo}, {"tickmint.NextID()", throughBinding}} {
		value := median(row.values)
		fmt.Printf("  %-24s  %.1f  (%.2fx)\n", row.name, value, value/base)
	}
}
