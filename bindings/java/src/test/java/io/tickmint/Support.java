package io.tickmint;

import com.google.gson.JsonElement;
import com.google.gson.JsonParser;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;

/** The tree's shared tables, and scenarios run in JVMs of their own. */
final class Support {
  /** The top of the tree: two folders above bindings/java, where Maven runs the tests. */
  static final Path TREE = Path.of("").toAbsolutePath().resolve("../..").normalize();

  // Each scenario mostly sleeps in the library's 500 ms pauses, so many run at once.
  private static final ExecutorService RUNNERS = Executors.newFixedThreadPool(16);

  private Support() {}

  static JsonElement table(String pathInTree) {
    try {
      return JsonParser.parseString(Files.readString(TREE.resolve(pathInTree)));
    } catch (IOException error) {
      throw new UncheckedIOException(error);
    }
  }

  /** How a scenario's JVM ended. */
  record Run(int code, Map<String, String> report, String stdout, String stderr) {
    long number(String key) {
      return Long.parseLong(report.get(key));
    }
  }

  /** The scenario's process, started at once with this JVM's classpath and library path. */
  static CompletableFuture<Run> scenario(List<String> jvmOptions, String... args) {
    return scenario(jvmOptions, Map.of(), System.getProperty("java.class.path"), args);
  }

  static CompletableFuture<Run> scenario(String... args) {
    return scenario(List.of(), args);
  }

  static CompletableFuture<Run> scenario(
      List<String> jvmOptions, Map<String, String> environment, String classPath, String... args) {
    return scenario(List.of(), jvmOptions, environment, classPath, args);
  }

  /**
   * The scenario's JVM started by the program and arguments of {@code launcher}, such as
   * lease_record_run with its own, which then runs the JVM.
   */
  static CompletableFuture<Run> scenario(
      List<String> launcher,
      List<String> jvmOptions,
      Map<String, String> environment,
      String classPath,
      String... args) {
    List<String> command = new ArrayList<>(launcher);
    command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
    command.add("-Xshare:auto");
    command.add("-XX:TieredStopAtLevel=1");
    // Java 24 and later warn on standard error when JNI is loaded without it; 17 accepts it.
    command.add("--enable-native-access=ALL-UNNAMED");
    command.add("-cp");
    command.add(classPath);
    String library = System.getProperty(NativeLibrary.PATH_PROPERTY);
    if (library != null && jvmOptions.stream().noneMatch(o -> o.startsWith("-Dtickmint."))) {
      command.add("-D" + NativeLibrary.PATH_PROPERTY + "=" + library);
    }
    command.addAll(jvmOptions);
    command.add(Scenarios.class.getName());
    command.addAll(List.of(args));
    return CompletableFuture.supplyAsync(() -> run(command, environment), RUNNERS);
  }

  private static Run run(List<String> command, Map<String, String> environment) {
    try {
      ProcessBuilder builder = new ProcessBuilder(command);
      // A null value removes the variable.
      environment.forEach(
          (name, value) -> {
            if (value == null) {
              builder.environment().remove(name);
            } else {
              builder.environment().put(name, value);
            }
          });
      Path out = Files.createTempFile("tickmint-scenario-", ".out");
      Path err = Files.createTempFile("tickmint-scenario-", ".err");
      // Also when the test JVM ends before the scenario does.
      out.toFile().deleteOnExit();
      err.toFile().deleteOnExit();
      try {
        Process process = builder.redirectOutput(out.toFile()).redirectError(err.toFile()).start();
        if (!process.waitFor(120, TimeUnit.SECONDS)) {
          process.destroyForcibly();
          throw new AssertionError("scenario did not end: " + command);
        }
        String stdout = Files.readString(out, StandardCharsets.UTF_8);
        Map<String, String> report = new HashMap<>();
        for (String line : stdout.split("\n")) {
          int equals = line.indexOf('=');
          if (equals > 0) {
            report.put(line.substring(0, equals), line.substring(equals + 1));
          }
        }
        return new Run(process.exitValue(), report, stdout, Files.readString(err));
      } finally {
        Files.deleteIfExists(out);
        Files.deleteIfExists(err);
      }
    } catch (IOException error) {
      throw new UncheckedIOException(error);
    } catch (InterruptedException error) {
      Thread.currentThread().interrupt();
      throw new AssertionError(error);
    }
  }
}
