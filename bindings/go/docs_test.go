package tickmint

import (
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"runtime"
	"strings"
	"testing"
)

var goBlock = regexp.MustCompile("(?ms)^```go\n(.*?)^```$")

// TestDocExamples builds and runs every Go program in docs/go.md, and the
// README's first id (docs/examples/go/main.go), each as a module of its own
// that requires this package, as the page tells users to.
func TestDocExamples(t *testing.T) {
	page, err := os.ReadFile(filepath.Join("..", "..", "docs", "go.md"))
	if err != nil {
		t.Fatal(err)
	}
	blocks := goBlock.FindAllStringSubmatch(string(page), -1)
	if len(blocks) == 0 {
		t.Fatal("docs/go.md holds no Go example")
	}
	firstID, err := os.ReadFile(filepath.Join("..", "..", "docs", "examples", "go", "main.go"))
	if err != nil {
		t.Fatal(err)
	}
	blocks = append(blocks, []string{"", string(firstID)})
	here, err := os.Getwd()
	if err != nil {
		t.Fatal(err)
	}
	goTool := filepath.Join(runtime.GOROOT(), "bin", "go")
	for i, block := range blocks {
		block := block[1]
		t.Run(fmt.Sprintf("example%d", i+1), func(t *testing.T) {
			t.Parallel()
			folder := t.TempDir()
			if err := os.WriteFile(filepath.Join(folder, "main.go"), []byte(block), 0o644); err != nil {
				t.Fatal(err)
			}
			steps := [][]string{
				{"mod", "init", "example"},
				{"mod", "edit", "-require=tickmint@v0.0.0", "-replace=tickmint=" + here},
				{"run", "-tags", buildTags, "."},
			}
			for _, step := range steps {
				command := exec.Command(goTool, step...)
				command.Dir = folder
				if output, err := command.CombinedOutput(); err != nil {
					t.Fatalf("go %s: %v\n%s\n%s", strings.Join(step, " "), err, output, block)
				}
			}
		})
	}
}
