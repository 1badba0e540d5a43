package tickmint

import (
	"encoding/json"
	"fmt"
	"math"
	"os"
	"os/exec"
	"regexp"
	"sort"
	"strings"
	"sync"
	"testing"
	"time"
)

// The generator is process-wide, so every scenario that depends on its state
// runs in a fresh copy of this test binary: TestMain runs the scenario that
// TICKMINT_SCENARIO names and prints what it saw as JSON.
const scenarioVariable = "TICKMINT_SCENARIO"

type drawn struct {
	ID          int64
	Elapsed     time.Duration
	UTCBeforeMs int64
	UTCAfterMs  int64
}

func timedNextID() (drawn, error) {
	before := time.Now().UnixMilli()
	start := time.Now()
	id, err := NextID()
	return drawn{ID: id, Elapsed: time.Since(start), UTCBeforeMs: before, UTCAfterMs: time.Now().UnixMilli()}, err
}

// badCalls must be refused before they reach the library.
var badCalls = []struct {
	name string
	call func() error
}{
	{"worker id -1", func() error { return SetWorkerID(-1) }},
	{"worker id 2^32+3", func() error { return SetWorkerID(1<<32 + 3) }},
	{"worker id 64", func() error { return SetWorkerID(64) }},
	{"sequence bits 262", func() error { return SetOptions(6, 262) }},
	{"worker id bits -6", func() error { return SetOptions(-6, 6) }},
}

var scenarios = map[string]func() (any, error){
	"defaults": func() (any, error) { return timedNextID() },
	"reconfigure": func() (any, error) {
		if err := SetWorkerID(42); err != nil {
			return nil, err
		}
		narrow, err := timedNextID()
		if err != nil {
			return nil, err
		}
		if err := SetOptions(10, 10); err != nil {
			return nil, err
		}
		wide, err := timedNextID()
		return []drawn{narrow, wide}, err
	},
	"rejected-layout": func() (any, error) {
		if err := SetOptions(10, 13); err != nil {
			return nil, err
		}
		return NextID()
	},
	"rejected-worker-id": func() (any, error) {
		if err := SetWorkerID(64); err != nil {
			return nil, err
		}
		return NextID()
	},
	"argument-case": argumentCase,
	"refused-arguments": func() (any, error) {
		if err := SetWorkerID(7); err != nil {
			return nil, err
		}
		var refused []bool
		for _, bad := range badCalls {
			refused = append(refused, bad.call() != nil)
		}
		id, err := NextID()
		return map[string]any{"refused": refused, "id": id}, err
	},
	// SetWorkerID and SetOptions with a clock 1 ms before the base time, then
	// an id drawn on the real clock: worker 7 only if neither reached the
	// library.
	"clock-before-base-time": func() (any, error) {
		if err := SetWorkerID(7); err != nil {
			return nil, err
		}
		real := unixMilliNow
		unixMilliNow = func() int64 { return BaseTimeMilli - 1 }
		var refusals []string
		for _, call := range []func() error{func() error { return SetWorkerID(9) }, func() error { return SetOptions(1, 21) }} {
			if err := call(); err != nil {
				refusals = append(refusals, err.Error())
			} else {
				refusals = append(refusals, "")
			}
		}
		unixMilliNow = real
		id, err := NextID()
		return map[string]any{"refusals": refusals, "id": id}, err
	},
	"goroutines": func() (any, error) {
		const count, perGoroutine = 8, 5000
		ids := make([][]int64, count)
		errs := make([]error, count)
		var start, done sync.WaitGroup
		start.Add(1)
		for g := 0; g < count; g++ {
			done.Add(1)
			go func(g int) {
				defer done.Done()
				start.Wait()
				for i := 0; i < perGoroutine && errs[g] == nil; i++ {
					var id int64
					id, errs[g] = NextID()
					ids[g] = append(ids[g], id)
				}
			}(g)
		}
		start.Done()
		done.Wait()
		for _, err := range errs {
			if err != nil {
				return nil, err
			}
		}
		return ids, nil
	},
}

func TestMain(m *testing.M) {
	if name := os.Getenv(scenarioVariable); name != "" {
		result, err := scenarios[name]()
		if err != nil {
			fmt.Fprintln(os.Stderr, "error:", err)
			os.Exit(1)
		}
		if err := json.NewEncoder(os.Stdout).Encode(result); err != nil {
			panic(err)
		}
		os.Exit(0)
	}
	os.Exit(m.Run())
}

type scenarioRun struct {
	stdout, stderr string
	err            error
}

func runScenario(t *testing.T, name string) scenarioRun {
	t.Helper()
	command := exec.Command(os.Args[0])
	command.Env = append(os.Environ(), scenarioVariable+"="+name)
	var stdout, stderr strings.Builder
	command.Stdout, command.Stderr = &stdout, &stderr
	err := command.Run()
	return scenarioRun{stdout.String(), stderr.String(), err}
}

func scenarioResult(t *testing.T, name string, into any) string {
	t.Helper()
	run := runScenario(t, name)
	if run.err != nil {
		t.Fatalf("scenario %s: %v\n%s", name, run.err, run.stderr)
	}
	if err := json.Unmarshal([]byte(run.stdout), into); err != nil {
		t.Fatalf("scenario %s printed %q: %v", name, run.stdout, err)
	}
	return run.stderr
}

func checkTick(t *testing.T, tick int64, from, to drawn) {
	t.Helper()
	if tick < from.UTCBeforeMs-BaseTimeMilli || tick > to.UTCAfterMs-BaseTimeMilli {
		t.Errorf("tick %d outside the UTC clock's [%d, %d]", tick, from.UTCBeforeMs-BaseTimeMilli,
			to.UTCAfterMs-BaseTimeMilli)
	}
}

func TestFirstIDHasWorker1Sequence5AndTheUTCTick(t *testing.T) {
	t.Parallel()
	var first drawn
	scenarioResult(t, "defaults", &first)
	if low := first.ID & 0xFFF; low != 1<<6|5 {
		t.Errorf("low 12 bits %d, want worker 1 and sequence 5 (69)", low)
	}
	checkTick(t, first.ID>>12, first, first)
	if first.Elapsed < 500*time.Millisecond {
		t.Errorf("first call took %v, less than the 500 ms creation pause", first.Elapsed)
	}
}

func TestReconfiguredIDsCarryTheNewWorkerIDAndAnExactWideLayout(t *testing.T) {
	t.Parallel()
	var ids []drawn
	scenarioResult(t, "reconfigure", &ids)
	narrow, wide := ids[0], ids[1]
	if low := narrow.ID & 0xFFF; low != 42<<6|5 {
		t.Errorf("low 12 bits %d, want worker 42 and sequence 5", low)
	}
	// SetOptions puts the worker id back to 1; 10 + 10 bits lift the id
	// past 2^53, where a float64 would have lost its low bits.
	if wide.ID <= 1<<53 {
		t.Errorf("wide id %d not above 2^53", wide.ID)
	}
	if low := wide.ID & 0xFFFFF; low != 1<<10|5 {
		t.Errorf("low 20 bits %d, want worker 1 and sequence 5", low)
	}
	checkTick(t, wide.ID>>20, narrow, wide)
}

func TestAValueTheLibraryRefusesIsRefusedNamingItsRange(t *testing.T) {
	t.Parallel()
	cases := []struct{ scenario, message string }{
		{"rejected-layout", "tickmint: no such layout: 10+13 (worker id bits at least 1, " +
			"sequence bits 3 to 21, 22 bits in all at most)"},
		{"rejected-worker-id", "tickmint: worker id must be 0 to 63, not 64"},
	}
	for _, c := range cases {
		c := c
		t.Run(c.scenario, func(t *testing.T) {
			t.Parallel()
			// The library was not called, so it reported nothing.
			run := runScenario(t, c.scenario)
			if run.err == nil || run.stderr != "error: "+c.message+"\n" {
				t.Errorf("exit %v, standard error:\n%s", run.err, run.stderr)
			}
		})
	}
}

// argumentCase runs one row of bindings/tests/argument_cases.json, named by
// TICKMINT_ARGUMENT_CASE as {"call": ..., "args": [...]}: what the binding
// made of it, whether the generator still gives ids, and, when the binding
// refused the row, what the library itself makes of it.
func argumentCase() (any, error) {
	var row struct {
		Call string
		Args []int
	}
	if err := json.Unmarshal([]byte(os.Getenv("TICKMINT_ARGUMENT_CASE")), &row); err != nil {
		return nil, err
	}
	var refused error
	if row.Call == "set_worker_id" {
		refused = SetWorkerID(row.Args[0])
	} else {
		refused = SetOptions(row.Args[0], row.Args[1])
	}
	report := argumentReport{UTCMs: time.Now().UnixMilli()}
	if refused != nil {
		report.Refused = refused.Error()
	}
	if id, err := NextID(); err == nil {
		report.NextID = id
	}
	if refused != nil && fitsTheCParameters(row.Call, row.Args) {
		if row.Call == "set_worker_id" {
			librarySetWorkerID(uint32(row.Args[0]))
		} else {
			librarySetOptions(uint8(row.Args[0]), uint8(row.Args[1]))
		}
		_, err := NextID()
		report.LibraryRejects = err != nil
	}
	return report, nil
}

// fitsTheCParameters tells whether the arguments fit the C parameters
// (uint32_t worker id, uint8_t bit lengths), and so can reach the library.
func fitsTheCParameters(call string, args []int) bool {
	top := math.MaxUint8
	if call == "set_worker_id" {
		top = math.MaxUint32
	}
	for _, value := range args {
		if value < 0 || value > top {
			return false
		}
	}
	return true
}

type argumentReport struct {
	Refused        string // the binding's error, or empty when it passed the row on
	NextID         int64  // 0 when the generator was unusable afterwards
	UTCMs          int64
	LibraryRejects bool // the library given the refused row was unusable afterwards
}

func TestTheBindingRefusesExactlyWhatTheLibraryRefuses(t *testing.T) {
	t.Parallel()
	text, err := os.ReadFile("../tests/argument_cases.json")
	if err != nil {
		t.Fatal(err)
	}
	var table map[string]json.RawMessage
	if err := json.Unmarshal(text, &table); err != nil {
		t.Fatal(err)
	}
	for _, call := range []string{"set_worker_id", "set_options"} {
		var rows [][]int
		if err := json.Unmarshal(table[call], &rows); err != nil {
			t.Fatal(err)
		}
		for _, args := range rows {
			call, args := call, args
			t.Run(fmt.Sprintf("%s%v", call, args), func(t *testing.T) {
				t.Parallel()
				checkArgumentCase(t, call, args)
			})
		}
	}
}

func checkArgumentCase(t *testing.T, call string, args []int) {
	row, _ := json.Marshal(map[string]any{"call": call, "args": args})
	command := exec.Command(os.Args[0])
	command.Env = append(os.Environ(), scenarioVariable+"=argument-case",
		"TICKMINT_ARGUMENT_CASE="+string(row))
	var stderr strings.Builder
	command.Stderr = &stderr
	output, err := command.Output()
	var report argumentReport
	if err == nil {
		err = json.Unmarshal(output, &report)
	}
	if err != nil {
		t.Fatalf("%v\n%s", err, stderr.String())
	}
	if report.NextID == 0 {
		t.Fatalf("the generator is unusable: the binding let it through\n%s", stderr.String())
	}
	if report.Refused == "" {
		// The values reached the library as given: the next id has this
		// worker id, and its tick is now under this layout.
		layout, worker := DefaultLayout, uint32(1)
		if call == "set_options" {
			layout = Layout{args[0], args[1]}
		} else {
			worker = uint32(args[0])
		}
		fields, err := layout.Decode(report.NextID)
		if err != nil || fields.WorkerID != worker || fields.UnixMilli < report.UTCMs-60000 ||
			fields.UnixMilli > report.UTCMs+60000 {
			t.Errorf("id %d under %+v: %+v, %v; want worker %d near %d", report.NextID, layout, fields,
				err, worker, report.UTCMs)
		}
		return
	}
	if !regexp.MustCompile(`^tickmint: (worker id must be|no such layout)`).MatchString(report.Refused) {
		t.Errorf("refused with %q", report.Refused)
	}
	if fitsTheCParameters(call, args) && !report.LibraryRejects {
		t.Errorf("refused (%s), but the library accepts it", report.Refused)
	}
}

func TestArgumentsThatDoNotFitNeverReachTheLibrary(t *testing.T) {
	t.Parallel()
	var result struct {
		Refused []bool
		ID      int64
	}
	if stderr := scenarioResult(t, "refused-arguments", &result); stderr != "" {
		t.Errorf("the library reported: %s", stderr)
	}
	for i, bad := range badCalls {
		if !result.Refused[i] {
			t.Errorf("%s: accepted", bad.name)
		}
	}
	// Any of them reaching the library would have changed worker id 7.
	if worker := result.ID >> 6 & 63; worker != 7 {
		t.Errorf("worker id %d after the refused calls, want 7", worker)
	}
}

// Catches a reconfiguration passed to the library while the clock reads
// before the base time, which the library refuses for good.
func TestAClockBeforeTheBaseTimeIsRefusedBeforeTheLibrary(t *testing.T) {
	t.Parallel()
	var result struct {
		Refusals []string
		ID       int64
	}
	if stderr := scenarioResult(t, "clock-before-base-time", &result); stderr != "" {
		t.Errorf("the library reported: %s", stderr)
	}
	want := fmt.Sprintf("tickmint: the system clock reads %d ms since 1970, before the base time %d "+
		"(2020-02-19 18:20:02 UTC), which the library would refuse for good; set the clock right first",
		BaseTimeMilli-1, BaseTimeMilli)
	for i, refusal := range result.Refusals {
		if refusal != want {
			t.Errorf("call %d: refusal %q, want %q", i, refusal, want)
		}
	}
	if worker := result.ID >> 6 & 63; worker != 7 {
		t.Errorf("worker id %d after the refused calls, want 7", worker)
	}
}

func TestGoroutinesDrawDistinctIDsEachInIncreasingOrder(t *testing.T) {
	t.Parallel()
	var ids [][]int64
	scenarioResult(t, "goroutines", &ids)
	seen := map[int64]bool{}
	for g, own := range ids {
		if !sort.SliceIsSorted(own, func(i, j int) bool { return own[i] < own[j] }) {
			t.Errorf("goroutine %d: ids out of order", g)
		}
		for _, id := range own {
			if seen[id] {
				t.Fatalf("id %d drawn twice", id)
			}
			seen[id] = true
		}
	}
}

func TestDecodeRefusesWhatNoLibraryCouldHaveIssued(t *testing.T) {
	cases := []struct {
		id     int64
		layout Layout
	}{
		{0, DefaultLayout},
		{-5, DefaultLayout},
		{883402553307205, Layout{0, 6}},
		{883402553307205, Layout{6, 2}},
		{883402553307205, Layout{6, 22}},
		{883402553307205, Layout{11, 12}},
	}
	for _, c := range cases {
		if decoded, err := c.layout.Decode(c.id); err == nil {
			t.Errorf("%d under %+v decoded to %+v", c.id, c.layout, decoded)
		}
	}
}

// tableID is one row of the table of ids that every decoder is tested
// against (tests/data/id_table.json, written by tests/make_id_table.c).
type tableID struct {
	WorkerIDBitLength int    `json:"workerid_bitlength"`
	SeqBitLength      int    `json:"seq_bitlength"`
	ID                int64  `json:"id,string"`
	Tick              int64  `json:"tick,string"`
	UnixMilli         int64  `json:"unix_ms,string"`
	Time              string `json:"time"`
	WorkerID          uint32 `json:"worker_id"`
	Sequence          uint32 `json:"sequence"`
	Kind              Kind   `json:"kind"`
}

func TestDecodeGivesTheFieldsOfTheIDTable(t *testing.T) {
	text, err := os.ReadFile("../../tests/data/id_table.json")
	if err != nil {
		t.Fatal(err)
	}
	var table struct{ IDs []tableID }
	if err := json.Unmarshal(text, &table); err != nil {
		t.Fatal(err)
	}
	if len(table.IDs) == 0 {
		t.Fatal("the table holds no ids")
	}
	for _, row := range table.IDs {
		got, err := Layout{row.WorkerIDBitLength, row.SeqBitLength}.Decode(row.ID)
		want := ID{Tick: row.Tick, UnixMilli: row.UnixMilli, Time: time.UnixMilli(row.UnixMilli).UTC(),
			WorkerID: row.WorkerID, Sequence: row.Sequence, Kind: row.Kind}
		if err != nil || got != want {
			t.Errorf("%d under %d+%d: got %+v, %v; the table gives %+v", row.ID, row.WorkerIDBitLength,
				row.SeqBitLength, got, err, want)
		}
		// Go prints years past 9999 as they are, the table with a '+'.
		if shown := got.Time.Format("2006-01-02T15:04:05.000Z07:00"); got.Time.Year() <= 9999 && shown != row.Time {
			t.Errorf("%d under %d+%d: time %s; the table gives %s", row.ID, row.WorkerIDBitLength,
				row.SeqBitLength, shown, row.Time)
		}
	}
}
