package io.tickmint;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.google.gson.JsonElement;
import com.google.gson.JsonObject;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.ZoneOffset;
import java.time.format.DateTimeFormatter;
import java.time.format.DateTimeFormatterBuilder;
import java.time.format.SignStyle;
import java.time.temporal.ChronoField;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

/** decode and Layout: pure Java, no library. */
class DecodeTest {
  // The table's times: ISO 8601 in UTC with milliseconds, and years past 9999 signed, as
  // JavaScript's toISOString writes them.
  private static final DateTimeFormatter TABLE_TIME =
      new DateTimeFormatterBuilder()
          .appendValue(ChronoField.YEAR, 4, 10, SignStyle.EXCEEDS_PAD)
          .appendPattern("-MM-dd'T'HH:mm:ss.SSS'Z'")
          .toFormatter()
          .withZone(ZoneOffset.UTC);

  static Stream<JsonObject> idTable() {
    List<JsonObject> rows = new ArrayList<>();
    JsonObject table = Support.table("tests/data/id_table.json").getAsJsonObject();
    for (JsonElement row : table.getAsJsonArray("ids")) {
      rows.add(row.getAsJsonObject());
    }
    assertTrue(rows.size() > 0);
    return rows.stream();
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("idTable")
  void decodeGivesTheFieldsOfTheIdTable(JsonObject row) {
    Layout layout =
        new Layout(row.get("workerid_bitlength").getAsInt(), row.get("seq_bitlength").getAsInt());
    DecodedId decoded = Tickmint.decode(Long.parseLong(row.get("id").getAsString()), layout);
    DecodedId expected =
        new DecodedId(
            Long.parseLong(row.get("tick").getAsString()),
            Long.parseLong(row.get("unix_ms").getAsString()),
            decoded.time(),
            row.get("worker_id").getAsInt(),
            row.get("sequence").getAsInt(),
            DecodedId.Kind.valueOf(row.get("kind").getAsString().toUpperCase()));
    assertEquals(expected, decoded, row.toString());
    assertEquals(row.get("time").getAsString(), TABLE_TIME.format(decoded.time()), row.toString());
    assertEquals(decoded.unixMs(), decoded.time().toEpochMilli());
    assertEquals(row.get("kind").getAsString().equals("rollback"), decoded.isRollback());
  }

  @Test
  void decodeWithoutLayoutUsesTheDefault() {
    long id = 499428548620229L; // worker 63, sequence 5 under 6 + 6
    assertEquals(Tickmint.decode(id, new Layout(6, 6)), Tickmint.decode(id));
    assertEquals(63, Tickmint.decode(id).workerId());
    assertEquals(Tickmint.BASE_TIME, Tickmint.decode(1).time());
  }

  @ParameterizedTest
  @CsvSource({"0", "-1", "-9223372036854775808"})
  void decodeRefusesIdsTheLibraryNeverIssues(long id) {
    var error = assertThrows(IllegalArgumentException.class, () -> Tickmint.decode(id));
    assertEquals("id must be 1 to 9223372036854775807, not " + id, error.getMessage());
  }

  @ParameterizedTest
  @CsvSource(
      delimiter = '|',
      value = {
        "0|6|workerIdBitLength must be 1 to 19, not 0",
        "20|2|workerIdBitLength must be 1 to 19, not 20",
        "6|2|seqBitLength must be 3 to 21, not 2",
        "1|22|seqBitLength must be 3 to 21, not 22",
        "-1|6|workerIdBitLength must be 1 to 19, not -1",
        "10|13|workerIdBitLength + seqBitLength must be at most 22, not 10 + 13",
      })
  void aRejectedLayoutNamesTheRuleItBreaks(int workerBits, int seqBits, String message) {
    var error = assertThrows(IllegalArgumentException.class, () -> new Layout(workerBits, seqBits));
    assertEquals(message, error.getMessage());
  }

  /**
   * The layouts that Layout accepts, out of every pair of uint8_t values, against those that the C
   * header's tickmint_layout_is_valid() accepts, listed in the file named by
   * TICKMINT_HEADER_LAYOUTS (bindings/tests/header_layouts.c). setOptions and decode share the
   * check.
   */
  @Test
  void theBindingAcceptsExactlyTheHeadersLayouts() throws IOException {
    String listed = System.getenv("TICKMINT_HEADER_LAYOUTS");
    Assumptions.assumeTrue(listed != null, "TICKMINT_HEADER_LAYOUTS is not set");
    List<String> header = Files.readAllLines(Path.of(listed));
    assertTrue(header.size() > 0);
    List<String> accepted = new ArrayList<>();
    for (int w = 0; w < 256; w++) {
      for (int s = 0; s < 256; s++) {
        try {
          new Layout(w, s);
          accepted.add(w + " " + s);
        } catch (IllegalArgumentException refused) {
          // not a layout
        }
      }
    }
    assertEquals(header, accepted);
  }

  @Test
  void layoutsGiveTheirCapacity() {
    assertEquals(63, Layout.DEFAULT.maxWorkerId());
    assertEquals(59, Layout.DEFAULT.idsPerTick());
    assertEquals(1019, new Layout(10, 10).idsPerTick());
  }
}
