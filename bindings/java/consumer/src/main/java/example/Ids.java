package example;

import io.tickmint.DecodedId;
import io.tickmint.Tickmint;
import java.nio.file.Files;
import java.nio.file.Path;

/** Draws three ids as worker 42 and prints each with its fields. */
public final class Ids {
  public static void main(String[] args) throws Exception {
    Tickmint.setWorkerId(42);
    for (int i = 0; i < 3; i++) {
      long id = Tickmint.nextId();
      DecodedId fields = Tickmint.decode(id);
      System.out.println(
          id + " worker " + fields.workerId() + " sequence " + fields.sequence() + " at "
              + fields.time());
    }
    // Where the library came from: the copy that the jar carries, extracted and deleted.
    Files.readAllLines(Path.of("/proc/self/maps")).stream()
        .filter(line -> line.contains("libtickmint"))
        .map(line -> "mapped " + line.substring(line.indexOf('/')))
        .distinct()
        .forEach(System.out::println);
  }
}
