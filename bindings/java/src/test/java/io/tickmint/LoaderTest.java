package io.tickmint;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.net.URISyntaxException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Which copy of the library the binding loads. Every copy is a file of its own, which the loader
 * would map as one more library, with a generator of its own. The scenarios run with a class path
 * of copies of the compiled classes, with and without the library beside the glue.
 */
class LoaderTest {
  private static Path root;
  private static Path library;
  private static final Map<String, Path> COPIES = new HashMap<>();
  private static String bundledClassPath;
  private static String unbundledClassPath;

  @BeforeAll
  static void makeCopies() throws IOException, URISyntaxException {
    String explicit = System.getProperty(NativeLibrary.PATH_PROPERTY);
    Assumptions.assumeTrue(explicit != null, NativeLibrary.PATH_PROPERTY + " is not set");
    library = Path.of(explicit);
    root = Files.createTempDirectory("tickmint-load-").toRealPath();
    for (String name : List.of("preloaded", "explicit", "system")) {
      Path copy = root.resolve(name).resolve(NativeLibrary.SONAME);
      Files.createDirectories(copy.getParent());
      Files.copy(library, copy);
      COPIES.put(name, copy);
    }
    Path classes = location(NativeLibrary.class);
    Path testClasses = location(Scenarios.class);
    Path bundled = root.resolve("bundled");
    Path unbundled = root.resolve("unbundled");
    copyTree(classes, bundled);
    copyTree(classes, unbundled);
    Path copy = Path.of("META-INF", "native", "linux-" + cpu(), NativeLibrary.SONAME);
    Files.copy(library, bundled.resolve(copy), StandardCopyOption.REPLACE_EXISTING);
    Files.deleteIfExists(unbundled.resolve(copy));
    bundledClassPath = bundled + File.pathSeparator + testClasses;
    unbundledClassPath = unbundled + File.pathSeparator + testClasses;
  }

  @AfterAll
  static void removeCopies() throws IOException {
    if (root != null) {
      try (Stream<Path> files = Files.walk(root)) {
        files.sorted((a, b) -> b.compareTo(a)).forEach(LoaderTest::delete);
      }
    }
  }

  private static String cpu() {
    return System.getProperty("os.arch").equals("aarch64") ? "aarch64" : "x86_64";
  }

  private static Path location(Class<?> cls) throws URISyntaxException {
    return Path.of(cls.getProtectionDomain().getCodeSource().getLocation().toURI());
  }

  private static void copyTree(Path from, Path to) throws IOException {
    try (Stream<Path> files = Files.walk(from)) {
      for (Path file : (Iterable<Path>) files::iterator) {
        Path target = to.resolve(from.relativize(file).toString());
        if (Files.isDirectory(file)) {
          Files.createDirectories(target);
        } else {
          Files.copy(file, target);
        }
      }
    }
  }

  private static void delete(Path file) {
    try {
      Files.delete(file);
    } catch (IOException error) {
      throw new UncheckedIOException(error);
    }
  }

  /** The scenario "loaded", with a java.io.tmpdir of its own, which must be empty afterwards. */
  private static Support.Run load(
      boolean preloaded, String explicit, boolean bundled, boolean system) throws IOException {
    return load(preloaded, explicit, null, bundled, system);
  }

  /** As above, with the environment variable TICKMINT_LIBRARY set to {@code variable}. */
  private static Support.Run load(
      boolean preloaded, String explicit, String variable, boolean bundled, boolean system)
      throws IOException {
    Path tmp = Files.createTempDirectory(root, "tmp-");
    List<String> options = new ArrayList<>();
    options.add("-Djava.io.tmpdir=" + tmp);
    // An empty property counts as unset; it also keeps the runner from passing on its own.
    options.add("-D" + NativeLibrary.PATH_PROPERTY + "=" + (explicit == null ? "" : explicit));
    Map<String, String> environment = new HashMap<>();
    environment.put("LD_LIBRARY_PATH", system ? COPIES.get("system").getParent().toString() : null);
    environment.put(NativeLibrary.PATH_VARIABLE, variable);
    List<String> args = new ArrayList<>(List.of("loaded"));
    if (preloaded) {
      args.add(COPIES.get("preloaded").toString());
    }
    Support.Run run =
        Support.scenario(
                options,
                environment,
                bundled ? bundledClassPath : unbundledClassPath,
                args.toArray(String[]::new))
            .join();
    try (Stream<Path> left = Files.list(tmp)) {
      assertEquals(List.of(), left.toList(), "files left in java.io.tmpdir");
    }
    return run;
  }

  private static String loaded(Support.Run run) {
    assertEquals(0, run.code(), run.stderr());
    assertEquals("1", run.report().get("worker"));
    return run.report().get("file");
  }

  @Test
  void aCopyAlreadyInTheProcessComesFirst() throws IOException {
    String explicit = COPIES.get("explicit").toString();
    assertEquals(COPIES.get("preloaded").toString(), loaded(load(true, explicit, true, true)));
  }

  @Test
  void thePropertyComesBeforeTheJarsCopy() throws IOException {
    String explicit = COPIES.get("explicit").toString();
    assertEquals(explicit, loaded(load(false, explicit, true, true)));
  }

  // Catches a loader that leaves the files it extracted on disk until the JVM exits (which the
  // emptiness of java.io.tmpdir after the run cannot see): another process of the user could
  // load or replace them meanwhile, and a killed JVM would leave them behind.
  @Test
  void theJarsCopyIsExtractedToAPrivateFolderAndDeletedOnceLoaded() throws IOException {
    Support.Run run = load(false, null, true, true);
    String file = loaded(run);
    assertTrue(
        file.matches(".*/tmp-[0-9]+/tickmint-[0-9]+/libtickmint\\.so\\.1"), "loaded " + file);
    assertEquals("false", run.report().get("fileOnDisk"), file + " is still on disk");
    String glue = run.report().get("glue");
    assertTrue(
        glue.matches(".*/tmp-[0-9]+/tickmint-[0-9]+/libtickmint_jni\\.so \\(deleted\\)"),
        "the glue is mapped from " + glue);
  }

  // Catches a folder for the extracted code that others may write into (a mode other than
  // 0700): whoever can write there can swap the file between its copy and its load.
  @Test
  void theFolderOfTheExtractedCodeIsItsUsersAlone() throws IOException {
    Path tmp = Files.createTempDirectory(root, "tmp-");
    Support.Run run =
        Support.scenario(List.of("-Djava.io.tmpdir=" + tmp), "privateFolder").join();
    assertEquals(0, run.code(), run.stderr());
    assertEquals(tmp.toString(), run.report().get("parent"));
    assertEquals("rwx------", run.report().get("mode"));
    assertEquals(System.getProperty("user.name"), run.report().get("owner"));
    try (Stream<Path> left = Files.list(tmp)) {
      assertEquals(List.of(), left.toList(), "the folder outlived its JVM");
    }
  }

  @Test
  void theSystemsCopyComesLast() throws IOException {
    assertEquals(COPIES.get("system").toString(), loaded(load(false, null, false, true)));
  }

  @Test
  void theVariableComesAfterThePropertyAndBeforeTheJarsCopy() throws IOException {
    String explicit = COPIES.get("explicit").toString();
    String system = COPIES.get("system").toString();
    assertEquals(explicit, loaded(load(false, null, explicit, true, true)));
    assertEquals(explicit, loaded(load(false, explicit, system, true, true)));
  }

  @Test
  void aVariableThatCannotBeLoadedIsNotReplaced() throws IOException {
    Support.Run run = load(false, null, "/nonexistent/libtickmint.so.1", true, true);
    assertNotEquals(0, run.code());
    assertTrue(
        run.stderr()
            .contains(
                "TickmintException: tickmint: cannot load"
                    + " TICKMINT_LIBRARY=/nonexistent/libtickmint.so.1: "),
        run.stderr());
    assertTrue(
        run.stderr().contains("Set the environment variable TICKMINT_LIBRARY to the path"),
        run.stderr());
  }

  @Test
  void aPropertyThatCannotBeLoadedIsNotReplaced() throws IOException {
    Support.Run run = load(false, "/nonexistent/libtickmint.so.1", true, true);
    assertNotEquals(0, run.code());
    assertTrue(
        run.stderr()
            .contains(
                "TickmintException: tickmint: cannot load"
                    + " tickmint.library.path=/nonexistent/libtickmint.so.1: "),
        run.stderr());
    assertTrue(run.stderr().contains("or leave it unset to use the jar's own copy"), run.stderr());
  }

  @Test
  void withoutAnyLibraryDecodeWorksAndTheErrorSaysWhatWasTried() throws IOException {
    Support.Run run = load(false, null, false, false);
    Assumptions.assumeTrue(run.code() != 0, "a libtickmint is installed on this machine");
    assertEquals("worker=1\n", run.stdout()); // decode needs no library
    assertTrue(
        run.stderr()
            .contains(
                "tickmint: cannot load libtickmint.so.1 (the jar carries none for linux-"
                    + cpu()
                    + "; the system's: libtickmint.so.1: cannot open shared object file"),
        run.stderr());
    assertTrue(run.stderr().contains("set the system property tickmint.library.path"));
    assertTrue(run.stderr().contains("run 'sudo ldconfig'"));
  }
}
