package tickmint

import (
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"os/exec"
	"strings"
	"testing"
)

// The build's lease_record_run (tests/lease_record_run.cc), which runs a
// program under a lease record of its own, as `tickmint lease` runs COMMAND.
const leaseRecordRunVariable = "TICKMINT_LEASE_RECORD_RUN"

const (
	leaseDeadlineLine = "tickmint: Lease error: worker id 9 is held only until its lease's deadline, "
	leaseWorkerIDLine = "tickmint: Lease error: this process draws under the lease on worker id 9 " +
		"(TICKMINT_LEASE_FD); SetWorkerId(8) would draw under a worker id that another process may hold."
	leaseOptionsLine = "tickmint: Lease error: this process draws under the lease on worker id 9 with " +
		"layout 6+6 (TICKMINT_LEASE_FD); SetOptions with layout 10+10 would draw as worker id 1 in it, " +
		"which another process may hold."
)

// errorText is err's text, or empty for nil.
func errorText(err error) string {
	if err == nil {
		return ""
	}
	return err.Error()
}

type lapsedReport struct {
	Error       string
	IsErrNextID bool
}

type refusedReport struct {
	First, AfterSetWorkerID, AfterSetOptions int64
	SetWorkerID, SetOptions                  string // the errors returned, empty for nil
}

func init() {
	// Under a lease (lease_record_run): ids without a call of SetWorkerID.
	scenarios["leased-draw"] = func() (any, error) {
		var ids []int64
		for i := 0; i < 3; i++ {
			id, err := NextID()
			if err != nil {
				return nil, err
			}
			ids = append(ids, id)
		}
		return ids, nil
	}
	// Under a lease whose deadline has passed: what NextID returns.
	scenarios["lapsed-lease"] = func() (any, error) {
		id, err := NextID()
		if err == nil {
			return nil, fmt.Errorf("an id under a lapsed lease: %d", id)
		}
		return lapsedReport{Error: err.Error(), IsErrNextID: errors.Is(err, ErrNextID)}, nil
	}
	// Under a lease on worker id 9: asking for another worker id or layout,
	// then drawing.
	scenarios["refused-off-lease"] = func() (any, error) {
		var report refusedReport
		var err error
		if report.First, err = NextID(); err != nil {
			return nil, err
		}
		report.SetWorkerID = errorText(SetWorkerID(8))
		if report.AfterSetWorkerID, err = NextID(); err != nil {
			return nil, err
		}
		report.SetOptions = errorText(SetOptions(10, 10))
		if report.AfterSetOptions, err = NextID(); err != nil {
			return nil, err
		}
		return report, nil
	}
}

// runUnderLease runs the scenario in a fresh copy of the test binary under
// a lease on worker id 9: lease is WORKER_ID DEADLINE_MS for
// lease_record_run. It returns the scenario's standard error, line by line.
func runUnderLease(t *testing.T, lease []string, name string, into any) []string {
	t.Helper()
	runner := os.Getenv(leaseRecordRunVariable)
	if runner == "" {
		t.Skip(leaseRecordRunVariable + " is not set")
	}
	command := exec.Command(runner, append(append(lease, "--"), os.Args[0])...)
	command.Env = append(os.Environ(), scenarioVariable+"="+name)
	var stdout, stderr strings.Builder
	command.Stdout, command.Stderr = &stdout, &stderr
	if err := command.Run(); err != nil {
		t.Fatalf("scenario %s: %v\n%s", name, err, stderr.String())
	}
	if err := json.Unmarshal([]byte(stdout.String()), into); err != nil {
		t.Fatalf("scenario %s printed %q: %v", name, stdout.String(), err)
	}
	return strings.FieldsFunc(stderr.String(), func(r rune) bool { return r == '\n' })
}

func workerIDOf(t *testing.T, id int64) uint32 {
	t.Helper()
	fields, err := Decode(id)
	if err != nil {
		t.Fatalf("id %d: %v", id, err)
	}
	return fields.WorkerID
}

// Slip caught: a leased process that never calls SetWorkerID drawing as
// worker 1 (the record not reaching the generator).
func TestUnderALeaseIDsCarryTheLeasedWorkerIDWithoutSetWorkerID(t *testing.T) {
	t.Parallel()
	var ids []int64
	lines := runUnderLease(t, []string{"9", "600000"}, "leased-draw", &ids)
	if len(ids) != 3 {
		t.Fatalf("ids %v", ids)
	}
	for _, id := range ids {
		if worker := workerIDOf(t, id); worker != 9 {
			t.Errorf("id %d: worker id %d, want the leased 9", id, worker)
		}
	}
	if len(lines) != 0 {
		t.Errorf("standard error: %q", lines)
	}
}

// Slip caught: a lapsed lease that still lets ids out, or a failure that the
// package turns into anything but its usual ErrNextID.
func TestUnderALapsedLeaseNextIDReturnsErrNextID(t *testing.T) {
	t.Parallel()
	var report lapsedReport
	lines := runUnderLease(t, []string{"9", "-5"}, "lapsed-lease", &report)
	if !report.IsErrNextID || report.Error != ErrNextID.Error() {
		t.Errorf("NextID returned %+v, want ErrNextID", report)
	}
	if len(lines) != 1 || !strings.HasPrefix(lines[0], leaseDeadlineLine) {
		t.Errorf("standard error %q, want one line that begins %q", lines, leaseDeadlineLine)
	}
}

// SetWorkerId and SetOptions return nothing in C, so the package cannot tell
// that the library refused them: the call returns nil, the library's line is
// on standard error, and the generator goes on as worker 9, unpoisoned. Slip
// caught: a refusal that moves the process off the leased id or leaves the
// generator unusable.
func TestUnderALeaseTheLibraryRefusesAnotherWorkerIDOrLayout(t *testing.T) {
	t.Parallel()
	var report refusedReport
	lines := runUnderLease(t, []string{"9", "600000"}, "refused-off-lease", &report)
	if report.SetWorkerID != "" || report.SetOptions != "" {
		t.Errorf("SetWorkerID returned %q, SetOptions %q; want nil from both", report.SetWorkerID,
			report.SetOptions)
	}
	ids := []int64{report.First, report.AfterSetWorkerID, report.AfterSetOptions}
	for _, id := range ids {
		if worker := workerIDOf(t, id); worker != 9 {
			t.Errorf("id %d: worker id %d, want the leased 9", id, worker)
		}
	}
	if !(ids[0] < ids[1] && ids[1] < ids[2]) {
		t.Errorf("ids %v not increasing", ids)
	}
	want := []string{leaseWorkerIDLine, leaseOptionsLine}
	if strings.Join(lines, "\n") != strings.Join(want, "\n") {
		t.Errorf("standard error %q, want %q", lines, want)
	}
}
