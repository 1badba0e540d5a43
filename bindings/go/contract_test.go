package tickmint

import (
	"encoding/json"
	"errors"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"strings"
	"testing"
)

// The Go row of the bindings' contract (docs/bindings.md), checked against
// the package: each name in backquotes is what the package takes or
// returns. Catches a table and a package that have drifted apart.

// contractRow gives the cells of binding's row, each as the names in
// backquotes in it, by column.
func contractRow(t *testing.T, binding string) map[string][]string {
	t.Helper()
	page, err := os.ReadFile(filepath.Join("..", "..", "docs", "bindings.md"))
	if err != nil {
		t.Fatal(err)
	}
	split := func(line string) []string {
		cells := strings.Split(strings.Trim(line, "|"), "|")
		for i := range cells {
			cells[i] = strings.TrimSpace(cells[i])
		}
		return cells
	}
	var columns, cells []string
	for _, line := range strings.Split(string(page), "\n") {
		if strings.HasPrefix(line, "| binding |") {
			columns = split(line)
		} else if strings.HasPrefix(line, "| "+binding+" |") {
			cells = split(line)
		}
	}
	if columns == nil || len(cells) != len(columns) {
		t.Fatalf("docs/bindings.md has no row for %s", binding)
	}
	quoted := regexp.MustCompile("`([^`]+)`")
	row := map[string][]string{}
	for i, column := range columns {
		for _, found := range quoted.FindAllStringSubmatch(cells[i], -1) {
			row[column] = append(row[column], found[1])
		}
	}
	return row
}

func init() {
	// The library fails: a worker id that the binding would refuse, passed
	// to it as it is.
	scenarios["library-failure"] = func() (any, error) {
		librarySetWorkerID(64)
		_, err := NextID()
		return map[string]any{"message": err.Error(), "errNextID": errors.Is(err, ErrNextID)}, nil
	}
}

func TestContractTheLibrarysFailureIsTheTablesValue(t *testing.T) {
	t.Parallel()
	row := contractRow(t, "Go")
	values := map[string]error{"ErrNextID": ErrNextID}
	failure, known := values[row["the library's failure"][0]]
	if !known {
		t.Fatalf("the table names %q, which the package does not have", row["the library's failure"][0])
	}
	var result struct {
		Message   string
		ErrNextID bool
	}
	scenarioResult(t, "library-failure", &result)
	if !result.ErrNextID || result.Message != failure.Error() {
		t.Errorf("the library's failure gave %q, not %v", result.Message, failure)
	}
}

func TestContractARefusedArgumentIsAnError(t *testing.T) {
	if row := contractRow(t, "Go"); row["a refused argument"][0] != "error" {
		t.Fatalf("the table says %v", row["a refused argument"])
	}
	if err := SetWorkerID(64); err == nil {
		t.Error("SetWorkerID(64) gave no error")
	}
}

// The library is linked when the program is built: a variable that the
// packages that load it at run time take changes nothing.
func TestContractTheLibraryIsLinkedWhenBuilt(t *testing.T) {
	t.Parallel()
	row := contractRow(t, "Go")
	if !strings.Contains(strings.Join(row["where the library comes from"], " "), "tickmint-rpath") {
		t.Fatalf("the table says %v", row["where the library comes from"])
	}
	command := exec.Command(os.Args[0])
	command.Env = append(os.Environ(), scenarioVariable+"=defaults", "TICKMINT_LIBRARY=/nonexistent/libtickmint.so.1")
	out, err := command.Output()
	var first drawn
	if err != nil || json.Unmarshal(out, &first) != nil || first.ID <= 0 {
		t.Errorf("with TICKMINT_LIBRARY naming no file: %v, %s", err, out)
	}
}
