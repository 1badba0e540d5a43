package io.tickmint;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/**
 * The Java row of the bindings' contract (docs/bindings.md), checked against the binding: each
 * name in backquotes is what the binding takes or throws. Catches a table and a binding that have
 * drifted apart.
 */
class ContractTest {
  private static final String MISSING = "/nonexistent/libtickmint.so.1";

  /** The cells of the row of {@code binding}, each as the names in backquotes in it. */
  static Map<String, List<String>> row(String binding) throws IOException {
    List<String> lines = Files.readAllLines(Support.TREE.resolve("docs/bindings.md"));
    String[] columns =
        split(lines.stream().filter(l -> l.startsWith("| binding |")).findFirst().orElseThrow());
    String[] cells =
        split(
            lines.stream()
                .filter(l -> l.startsWith("| " + binding + " |"))
                .findFirst()
                .orElseThrow());
    Map<String, List<String>> row = new LinkedHashMap<>();
    Pattern quoted = Pattern.compile("`([^`]+)`");
    for (int i = 0; i < columns.length; i++) {
      List<String> names = new ArrayList<>();
      Matcher matcher = quoted.matcher(cells[i]);
      while (matcher.find()) {
        names.add(matcher.group(1));
      }
      row.put(columns[i], names);
    }
    return row;
  }

  private static String[] split(String line) {
    return Arrays.stream(line.replaceAll("^\\||\\|$", "").split("\\|"))
        .map(String::trim)
        .toArray(String[]::new);
  }

  @Test
  void aRefusedArgumentThrowsTheTypeOfTheTable() throws IOException {
    String expected = row("Java").get("a refused argument").get(0);
    RuntimeException thrown = assertThrows(RuntimeException.class, () -> Tickmint.setWorkerId(64));
    assertEquals(expected, thrown.getClass().getSimpleName());
  }

  /** Each name of the table that names the library, set to a missing file, on its own. */
  @Test
  void theNamesOfTheTableNameTheLibraryAndAreNotReplaced() throws IOException {
    Map<String, List<String>> row = row("Java");
    String failure = row.get("the library's failure").get(0);
    List<String> names =
        row.get("where the library comes from").stream()
            .filter(name -> name.equals(name.toUpperCase()) || name.contains("."))
            .toList();
    assertEquals(List.of(NativeLibrary.PATH_PROPERTY, NativeLibrary.PATH_VARIABLE), names);
    for (String name : names) {
      boolean property = name.contains(".");
      Map<String, String> environment = new HashMap<>();
      environment.put(NativeLibrary.PATH_VARIABLE, property ? null : MISSING);
      List<String> options =
          List.of("-D" + NativeLibrary.PATH_PROPERTY + "=" + (property ? MISSING : ""));
      Support.Run run =
          Support.scenario(options, environment, System.getProperty("java.class.path"), "loaded")
              .join();
      assertNotEquals(0, run.code(), name);
      String expected = "io.tickmint." + failure + ": tickmint: cannot load " + name + "=" + MISSING;
      assertTrue(run.stderr().contains(expected + ": "), run.stderr());
    }
  }
}
