// Package tickmint draws unique, time-ordered 64-bit identifiers from the
// tickmint C library (libtickmint) through cgo.
//
// The library holds one generator per process. Its first use pauses the
// calling goroutine for 500 ms, and every SetWorkerID or SetOptions that the
// library accepts pauses it 500 ms more. Every function is safe to call from
// any goroutine; calls are serialised inside the library.
//
// Give each process its own worker id with SetWorkerID: processes that share
// a layout and a worker id issue the same identifiers. A layout set with
// SetOptions always has worker id 1, so it is safe in one process only.
//
// The package finds the library through pkg-config (tickmint-rpath.pc,
// which adds the library's folder as the program's run path, so programs
// start without LD_LIBRARY_PATH); build it with -tags tickmint_manual to give
// the compiler and linker flags in CGO_CFLAGS and CGO_LDFLAGS instead, where
// the dynamic loader then finds libtickmint.so.1 through LD_LIBRARY_PATH or
// an rpath given at link time. The package needs cgo.
package tickmint

// #include <tickmint.h>
import "C"

import (
	"errors"
	"fmt"
	"time"
)

// BaseTimeMilli is the Unix time in milliseconds of tick 0,
// 2020-02-19 18:20:02 UTC.
const BaseTimeMilli int64 = 1582136402000

// firstOrdinarySequence is where the library starts every tick; sequence
// values 1 to 4 mark identifiers issued while the clock was set back.
const firstOrdinarySequence = 5

// ErrNextID is returned when the library's NextId gave 0: the library has
// written the reason to standard error. Once a call has failed this way,
// every later call fails too, for the rest of the process.
var ErrNextID = errors.New("tickmint: NextId failed; the library wrote the reason to standard error")

// NextID returns the next identifier, or ErrNextID when the library failed.
// The process's first call creates the generator and pauses 500 ms. Calls
// that outrun the layout's sequence values per millisecond borrow up to 2000
// ticks ahead of the clock; a burst at full speed spends that within tens of
// milliseconds, and the next call then waits about 2 s for the clock in a
// busy loop, holding the library's lock, so that every caller waits.
func NextID() (int64, error) {
	id := int64(C.NextId())
	if id == 0 {
		return 0, ErrNextID
	}
	return id, nil
}

// SetWorkerID gives this process worker id workerID with the default
// layout (6 bits of worker id, 6 of sequence). Pauses 500 ms (1 s when it
// creates the generator).
//
// A worker id outside 0 to 63 is refused with an error before the call: the
// library would reject it and leave its generator unusable for the rest of
// the process, so that every later NextID failed. So is any call while the
// system clock reads earlier than BaseTimeMilli, which the library refuses
// for good too.
func SetWorkerID(workerID int) error {
	if workerID < 0 || workerID > maxWorkerID {
		return fmt.Errorf("tickmint: worker id must be 0 to %d, not %d", maxWorkerID, workerID)
	}
	if err := checkClock(); err != nil {
		return err
	}
	librarySetWorkerID(uint32(workerID))
	return nil
}

// SetOptions switches to a layout of the given bit lengths, with worker id
// 1. Pauses 500 ms (1 s when it creates the generator).
//
// A layout that the library would reject (it accepts a workerIDBitLength of
// at least 1 and a seqBitLength of 3 to 21 that add up to 22 or less) is
// refused with an error before the call, since the library's refusal would
// leave its generator unusable for the rest of the process; so is any call
// while the system clock reads earlier than BaseTimeMilli.
func SetOptions(workerIDBitLength, seqBitLength int) error {
	layout := Layout{WorkerIDBitLength: workerIDBitLength, SeqBitLength: seqBitLength}
	if err := layout.check(); err != nil {
		return err
	}
	if err := checkClock(); err != nil {
		return err
	}
	librarySetOptions(uint8(workerIDBitLength), uint8(seqBitLength))
	return nil
}

// unixMilliNow reads the clock as the library does at a reconfiguration:
// whole milliseconds of UTC. The tests put a clock of their own here.
var unixMilliNow = func() int64 { return time.Now().UnixMilli() }

// checkClock refuses a reconfiguration that the library would refuse for
// good: one while the clock reads earlier than its base time.
func checkClock() error {
	if now := unixMilliNow(); now < BaseTimeMilli {
		return fmt.Errorf("tickmint: the system clock reads %d ms since 1970, before the base time %d "+
			"(2020-02-19 18:20:02 UTC), which the library would refuse for good; set the clock right first",
			now, BaseTimeMilli)
	}
	return nil
}

// maxWorkerID is the largest worker id of the default layout, 2^6 - 1.
const maxWorkerID = 63

// librarySetWorkerID and librarySetOptions pass their arguments to the
// library as they are.
func librarySetWorkerID(workerID uint32) { C.SetWorkerId(C.uint32_t(workerID)) }

func librarySetOptions(workerIDBitLength, seqBitLength uint8) {
	C.SetOptions(0, C.uint8_t(workerIDBitLength), C.uint8_t(seqBitLength))
}

// Kind tells ordinary identifiers from rollback ones.
type Kind string

const (
	// Ordinary identifiers were issued on a clock that did not step back.
	Ordinary Kind = "ordinary"
	// Rollback identifiers were issued while the clock read behind the
	// last identifier's tick; their sequence is 1 to 4.
	Rollback Kind = "rollback"
)

// ID holds the fields of one identifier.
type ID struct {
	Tick      int64     // milliseconds since BaseTimeMilli
	UnixMilli int64     // milliseconds since 1970-01-01 00:00:00 UTC
	Time      time.Time // UnixMilli in UTC
	WorkerID  uint32
	Sequence  uint32
	Kind      Kind
}

// Layout is the split of an identifier's low bits between the worker id and
// the sequence.
type Layout struct {
	WorkerIDBitLength int
	SeqBitLength      int
}

// DefaultLayout is the layout that the library starts with and that
// SetWorkerID sets.
var DefaultLayout = Layout{WorkerIDBitLength: 6, SeqBitLength: 6}

// Decode splits an identifier issued under DefaultLayout.
func Decode(id int64) (ID, error) {
	return DefaultLayout.Decode(id)
}

// Decode splits an identifier issued under layout l. It fails for an
// identifier below 1 and for a layout the library rejects.
func (l Layout) Decode(id int64) (ID, error) {
	if err := l.check(); err != nil {
		return ID{}, err
	}
	w, s := l.WorkerIDBitLength, l.SeqBitLength
	if id < 1 {
		return ID{}, fmt.Errorf("tickmint: an identifier is positive, not %d", id)
	}
	tick := id >> (w + s)
	sequence := uint32(id & (1<<s - 1))
	kind := Ordinary
	if sequence > 0 && sequence < firstOrdinarySequence {
		kind = Rollback
	}
	return ID{
		Tick:      tick,
		UnixMilli: tick + BaseTimeMilli,
		Time:      time.UnixMilli(tick + BaseTimeMilli).UTC(),
		WorkerID:  uint32(id>>s) & (1<<w - 1),
		Sequence:  sequence,
		Kind:      kind,
	}, nil
}

// check fails for a layout that the library rejects.
func (l Layout) check() error {
	w, s := l.WorkerIDBitLength, l.SeqBitLength
	if w < 1 || s < 3 || s > 21 || w+s > 22 {
		return fmt.Errorf("tickmint: no such layout: %d+%d (worker id bits at least 1, "+
			"sequence bits 3 to 21, 22 bits in all at most)", w, s)
	}
	return nil
}
