package tickmint_test

import (
	"encoding/json"
	"fmt"
	"log"

	"tickmint"
)

// Give the process its own worker id once, then draw identifiers.
func Example() {
	if err := tickmint.SetWorkerID(42); err != nil { // pauses 500 ms (1 s the first time)
		log.Fatal(err)
	}
	id, err := tickmint.NextID()
	if err != nil {
		log.Fatal(err) // the library wrote why to standard error
	}
	decoded, err := tickmint.Decode(id)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Println(decoded.WorkerID, decoded.Kind)
	// Output: 42 ordinary
}

func ExampleDecode() {
	decoded, err := tickmint.Decode(883402553307205)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Println(decoded.Time.Format("2006-01-02T15:04:05.000Z07:00"), decoded.WorkerID, decoded.Sequence)
	// Output: 2026-12-20T23:54:13.491Z 1 5
}

func ExampleLayout_Decode() {
	wide := tickmint.Layout{WorkerIDBitLength: 10, SeqBitLength: 10}
	decoded, err := wide.Decode(226151238581879813)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Println(decoded.UnixMilli, decoded.WorkerID, decoded.Sequence)
	// Output: 1797811029859 1 5
}

// Carry identifiers in JSON as strings: JavaScript readers lose the low
// bits of every number above 2^53.
func Example_json() {
	type order struct {
		ID int64 `json:"id,string"`
	}
	encoded, _ := json.Marshal(order{ID: 226151238581879813})
	fmt.Println(string(encoded))
	var decoded order
	if err := json.Unmarshal(encoded, &decoded); err != nil {
		log.Fatal(err)
	}
	fmt.Println(decoded.ID == 226151238581879813)
	// Output:
	// {"id":"226151238581879813"}
	// true
}
