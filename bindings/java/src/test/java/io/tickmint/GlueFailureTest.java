package io.tickmint;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The message when the JNI glue does not load names the loader's reason and, only where that
 * reason shows it, the cause: a folder mounted noexec, or a C library older than the glue's. The
 * reasons are the dynamic loader's own words: glibc 2.36 and 2.31 on a noexec folder, glibc 2.31
 * for a glue that needs a newer glibc, and a file that is no library. A message that blamed noexec
 * for every failure (as one did for the glibc 2.34 glue on Debian 11) fails the last three rows.
 */
class GlueFailureTest {
  private static final Path GLUE = Path.of("/tmp/tickmint-1/libtickmint_jni.so");

  @ParameterizedTest
  @CsvSource(
      delimiter = '|',
      value = {
        "/tmp/tickmint-1/libtickmint_jni.so: failed to map segment from shared object | noexec",
        "/tmp/tickmint-1/libtickmint_jni.so: failed to map segment from shared object:"
            + " Operation not permitted | noexec",
        "/lib/x86_64-linux-gnu/libc.so.6: version `GLIBC_2.34' not found (required by"
            + " /tmp/tickmint-1/libtickmint_jni.so) | glibc",
        "/tmp/tickmint-1/libtickmint_jni.so: invalid ELF header | none",
        "/tmp/tickmint-1/libtickmint_jni.so: cannot open shared object file: No such file or"
            + " directory | none",
      })
  void theMessageNamesTheCauseTheReasonShows(String reason, String cause) {
    String message = NativeLibrary.glueFailure(GLUE, reason);
    assertTrue(
        message.startsWith(
            "tickmint: cannot load the JNI glue copied from the jar to " + GLUE + ": " + reason),
        message);
    assertEquals(cause.equals("noexec"), message.contains("mounted noexec"), message);
    assertEquals(
        cause.equals("glibc"), message.contains("C library is older than the glue needs"), message);
  }
}
