// Draws an id as worker 7 and prints it with its worker id.
package main

import (
	"fmt"
	"log"

	"tickmint"
)

func main() {
	if err := tickmint.SetWorkerID(7); err != nil { // once per process, before the first id
		log.Fatal(err)
	}
	id, err := tickmint.NextID()
	if err != nil {
		log.Fatal(err) // the library wrote why to standard error
	}
	fields, err := tickmint.Decode(id)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Println(id, "drawn by worker", fields.WorkerID)
}
