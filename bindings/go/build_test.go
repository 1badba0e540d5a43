package tickmint

import (
	"os"
	"os/exec"
	"path/filepath"
	"runtime"
	"strconv"
	"strings"
	"testing"
)

const drawOneID = `package main

import (
	"fmt"
	"log"

	"tickmint"
)

func main() {
	id, err := tickmint.NextID()
	if err != nil {
		log.Fatal(err)
	}
	fmt.Println(id)
}
`

// newProgram writes a module that requires this package, as docs/go.md
// tells users to, and returns its folder.
func newProgram(t *testing.T) string {
	t.Helper()
	here, err := os.Getwd()
	if err != nil {
		t.Fatal(err)
	}
	folder := t.TempDir()
	if err := os.WriteFile(filepath.Join(folder, "main.go"), []byte(drawOneID), 0o644); err != nil {
		t.Fatal(err)
	}
	goCommand(t, folder, nil, "mod", "init", "example")
	goCommand(t, folder, nil, "mod", "edit", "-require=tickmint@v0.0.0", "-replace=tickmint="+here)
	return folder
}

// goCommand runs the go tool in folder with extra environment variables
// and returns its output; it fails the test when the tool fails.
func goCommand(t *testing.T, folder string, env []string, args ...string) string {
	t.Helper()
	output, err := goTool(folder, env, args...)
	if err != nil {
		t.Fatalf("go %s: %v\n%s", strings.Join(args, " "), err, output)
	}
	return output
}

func goTool(folder string, env []string, args ...string) (string, error) {
	command := exec.Command(filepath.Join(runtime.GOROOT(), "bin", "go"), args...)
	command.Dir = folder
	command.Env = append(os.Environ(), env...)
	output, err := command.CombinedOutput()
	return string(output), err
}

// withoutLibraryPath is the environment without LD_LIBRARY_PATH.
func withoutLibraryPath() []string {
	var env []string
	for _, entry := range os.Environ() {
		if !strings.HasPrefix(entry, "LD_LIBRARY_PATH=") {
			env = append(env, entry)
		}
	}
	return env
}

// Linked through pkg-config, a program carries the library's folder as its
// run path and starts without LD_LIBRARY_PATH, wherever the prefix is.
func TestProgramBuiltThroughPkgConfigStartsWithoutLibraryPath(t *testing.T) {
	if buildTags != "" {
		t.Skip("built with -tags " + buildTags + ": the flags, run path included, come from CGO_LDFLAGS")
	}
	folder := newProgram(t)
	goCommand(t, folder, nil, "build", "-o", "draw", ".")
	command := exec.Command(filepath.Join(folder, "draw"))
	command.Env = withoutLibraryPath()
	output, err := command.CombinedOutput()
	if err != nil {
		t.Fatalf("the program did not run without LD_LIBRARY_PATH: %v\n%s", err, output)
	}
	if id, err := strconv.ParseInt(strings.TrimSpace(string(output)), 10, 64); err != nil || id <= 0 {
		t.Fatalf("the program printed %q, not an id", output)
	}
}

// A build without cgo stops with a message that names CGO_ENABLED.
func TestBuildWithoutCgoSaysWhatItNeeds(t *testing.T) {
	folder := newProgram(t)
	output, err := goTool(folder, []string{"CGO_ENABLED=0"}, "build", "-o", "draw", ".")
	if err == nil {
		t.Fatal("a build with CGO_ENABLED=0 succeeded")
	}
	if !strings.Contains(output, "tickmint_needs_cgo_build_with_CGO_ENABLED_1_and_a_C_compiler") {
		t.Fatalf("the build failed without naming CGO_ENABLED:\n%s", output)
	}
}
