package io.tickmint;

import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * The JNI glue and the copy of libtickmint that it calls, loaded at the first call that needs
 * them.
 *
 * <p>The glue ({@code libtickmint_jni.so}) always comes from the jar. The library comes from the
 * first of these:
 *
 * <ol>
 *   <li>a copy that this process has loaded already, found by its soname without loading anything:
 *       every copy holds a generator of its own, and two in one process would issue the same
 *       identifiers, so once one is there, it is the one;
 *   <li>the file named by the system property {@code tickmint.library.path}, else by the
 *       environment variable {@code TICKMINT_LIBRARY} (the other bindings' way to name it), the
 *       user's explicit choice: when it cannot be loaded, the call fails rather than fall back to
 *       another copy;
 *   <li>the copy inside the jar, for this platform;
 *   <li>the system's, as the dynamic loader finds {@code libtickmint.so.1} (LD_LIBRARY_PATH, then
 *       the cache that ldconfig writes).
 * </ol>
 *
 * <p>Files from the jar are copied into a directory of this process's own below {@code
 * java.io.tmpdir}, readable by its user alone, loaded from there and deleted at once: the loader
 * keeps what it mapped, and a process that is killed leaves nothing behind.
 */
final class NativeLibrary {
  static final String SONAME = "libtickmint.so.1";
  static final String PATH_PROPERTY = "tickmint.library.path";
  static final String PATH_VARIABLE = "TICKMINT_LIBRARY";
  static final String GLUE = "libtickmint_jni.so";

  private static volatile boolean loaded;
  private static boolean glueLoaded;

  private NativeLibrary() {}

  static void ensureLoaded() {
    if (!loaded) {
      load();
    }
  }

  private static synchronized void load() {
    if (loaded) {
      return;
    }
    String platform = platform();
    Path directory = null;
    try {
      if (!glueLoaded) {
        directory = privateDirectory();
        loadGlue(extract(platform, GLUE, directory));
        glueLoaded = true;
      }
      if (open(SONAME, true) == null) {
        loaded = true;
        return;
      }
      String explicit = System.getProperty(PATH_PROPERTY);
      String variable = System.getenv(PATH_VARIABLE);
      if (explicit != null && !explicit.isEmpty()) {
        openExplicit(explicit, "the system property " + PATH_PROPERTY, PATH_PROPERTY);
      } else if (variable != null && !variable.isEmpty()) {
        openExplicit(variable, "the environment variable " + PATH_VARIABLE, PATH_VARIABLE);
      } else {
        if (directory == null) {
          directory = privateDirectory();
        }
        openBundledOrSystem(platform, directory);
      }
      loaded = true;
    } finally {
      if (directory != null) {
        deleteTree(directory);
      }
    }
  }

  private static void loadGlue(Path glue) {
    try {
      System.load(glue.toString());
    } catch (UnsatisfiedLinkError error) {
      throw new TickmintException(glueFailure(glue, String.valueOf(error.getMessage())));
    }
  }

  /**
   * The message for a glue at {@code glue} that the dynamic loader refused with {@code reason}: the
   * reason, what it means and what to do, for the causes that the loader's words tell apart.
   */
  static String glueFailure(Path glue, String reason) {
    String failed =
        "tickmint: cannot load the JNI glue copied from the jar to " + glue + ": " + reason;
    if (reason.contains("failed to map segment")) {
      return failed
          + "; the loader may not map it to run its code there."
          + " Where java.io.tmpdir is mounted noexec, set -Djava.io.tmpdir to a directory"
          + " that allows running code";
    }
    if (reason.contains("version `GLIBC_") && reason.contains("not found")) {
      return failed
          + "; this system's C library is older than the glue needs (the version named above;"
          + " the jar's own glue needs glibc 2.17 or later)";
    }
    return failed;
  }

  private static void openExplicit(String explicit, String what, String name) {
    String failure = open(explicit, false);
    if (failure != null) {
      throw new TickmintException(
          "tickmint: cannot load "
              + name
              + "="
              + explicit
              + ": "
              + failure
              + ". Set "
              + what
              + " to the path of a libtickmint.so.1 built for this machine, or leave it unset to"
              + " use the jar's own copy or the system's");
    }
  }

  private static void openBundledOrSystem(String platform, Path directory) {
    List<String> failures = new ArrayList<>();
    if (NativeLibrary.class.getResource(resource(platform, SONAME)) == null) {
      failures.add("the jar carries none for " + platform);
    } else {
      String failure = open(extract(platform, SONAME, directory).toString(), false);
      if (failure == null) {
        return;
      }
      failures.add("the jar's own copy: " + failure);
    }
    String failure = open(SONAME, false);
    if (failure == null) {
      return;
    }
    failures.add("the system's: " + failure);
    throw new TickmintException(
        "tickmint: cannot load "
            + SONAME
            + " ("
            + String.join("; ", failures)
            + "). Use the tickmint jar, which carries the library for linux-x86_64 and"
            + " linux-aarch64; or set the system property "
            + PATH_PROPERTY
            + " to the path of libtickmint.so.1; or, after installing the library under"
            + " /usr/local, run 'sudo ldconfig' so that the loader finds it");
  }

  // The jar's folder for this machine: linux-x86_64 or linux-aarch64.
  private static String platform() {
    String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
    String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
    String cpu =
        switch (arch) {
          case "amd64", "x86_64" -> "x86_64";
          case "aarch64", "arm64" -> "aarch64";
          default -> arch;
        };
    String platform = (os.startsWith("linux") ? "linux" : os.replace(' ', '_')) + "-" + cpu;
    if (!platform.equals("linux-x86_64") && !platform.equals("linux-aarch64")) {
      throw new TickmintException(
          "tickmint: the jar carries native code for linux-x86_64 and linux-aarch64, not for "
              + platform
              + " (os.name "
              + System.getProperty("os.name")
              + ", os.arch "
              + System.getProperty("os.arch")
              + ")");
    }
    return platform;
  }

  private static String resource(String platform, String file) {
    return "/META-INF/native/" + platform + "/" + file;
  }

  static Path privateDirectory() {
    try {
      Path directory =
          Files.createTempDirectory(
              Paths.get(System.getProperty("java.io.tmpdir")),
              "tickmint-",
              PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
      // Should deleting it after the load fail, the JVM tries again on exit (files are
      // registered after their directory, and deleted before it).
      directory.toFile().deleteOnExit();
      return directory;
    } catch (IOException | UnsupportedOperationException error) {
      throw new TickmintException(
          "tickmint: cannot make a private directory below java.io.tmpdir="
              + System.getProperty("java.io.tmpdir")
              + " for the native code: "
              + error);
    }
  }

  private static Path extract(String platform, String file, Path directory) {
    String name = resource(platform, file);
    try (InputStream in = NativeLibrary.class.getResourceAsStream(name)) {
      if (in == null) {
        throw new TickmintException(
            "tickmint: the jar has no " + name + "; it was built without the native code");
      }
      Path target = directory.resolve(file);
      target.toFile().deleteOnExit();
      Files.copy(in, target, StandardCopyOption.REPLACE_EXISTING);
      return target;
    } catch (IOException error) {
      throw new TickmintException(
          "tickmint: cannot copy " + name + " into " + directory + ": " + error);
    }
  }

  private static void deleteTree(Path directory) {
    try (var files = Files.list(directory)) {
      for (Path file : (Iterable<Path>) files::iterator) {
        Files.deleteIfExists(file);
      }
      Files.deleteIfExists(directory);
    } catch (IOException | UncheckedIOException error) {
      // Left to the deletion on exit.
    }
  }

  /** Loads {@code file}; null once its functions are found, else the reason. */
  static native String open(String file, boolean onlyIfLoaded);

  /** The file of the copy that was loaded, as the dynamic loader names it. */
  static native String loadedFile();

  // The library's functions, given their arguments' low bits as the C parameters take them
  // (uint32_t worker id, uint8_t bit lengths): every check is the caller's.
  static native long nextId();

  static native void setWorkerId(int workerId);

  static native void setOptions(int workerIdBitLength, int seqBitLength);
}
