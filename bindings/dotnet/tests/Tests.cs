using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Json;
using System.Linq;
using System.Reflection;
using System.Threading.Tasks;
using Tickmint;

// The binding's tests against the real library (the one that
// TICKMINT_LIBRARY names), run with Mono:
//
//   mono TickmintTests.exe               every test, from inside the tree
//   mono TickmintTests.exe NAME...       the tests named
//
// Every public static method of Tests is a test; a test fails by throwing.
// Scenarios that depend on the process-wide generator run in processes of
// their own (Scenarios.cs), all of a test's at once.
static class Program
{
    static int Main(string[] args)
    {
        if (args.Length > 0 && args[0] == "scenario")
        {
            return Scenarios.Run(args.Skip(1).ToArray());
        }
        var tests = typeof(Tests).GetMethods(BindingFlags.Public | BindingFlags.Static)
            .Where(test => args.Length == 0 || args.Contains(test.Name))
            .OrderBy(test => test.Name)
            .ToList();
        // The tests run side by side, since each waits for its scenarios'
        // pauses; their lines come in order at the end.
        var outcomes = tests.Select(test => Task.Run(() => Outcome(test))).ToList();
        int passed = 0, failed = 0;
        foreach (var outcome in outcomes)
        {
            string failure = outcome.Result.Value;
            if (failure == null)
            {
                Console.WriteLine("ok " + outcome.Result.Key);
                passed++;
            }
            else
            {
                Console.WriteLine("FAILED " + outcome.Result.Key + ": " + failure);
                failed++;
            }
        }
        Console.WriteLine($"dotnet: {passed} passed, {failed} failed");
        return failed == 0 && passed > 0 ? 0 : 1;
    }

    static KeyValuePair<string, string> Outcome(MethodInfo test)
    {
        try
        {
            test.Invoke(null, null);
            return new KeyValuePair<string, string>(test.Name, null);
        }
        catch (TargetInvocationException error)
        {
            return new KeyValuePair<string, string>(test.Name, error.InnerException.ToString());
        }
    }
}

// A scenario's report: its key=value lines and standard error.
sealed class Report
{
    readonly Dictionary<string, string> values;

    internal Report(string stdout, string stderr, int exitCode)
    {
        values = stdout.Split('\n').Select(line => line.Split(new[] { '=' }, 2)).Where(pair => pair.Length == 2)
            .ToDictionary(pair => pair[0], pair => pair[1]);
        Stderr = stderr;
        ExitCode = exitCode;
    }

    internal string Stderr { get; }
    internal int ExitCode { get; }
    internal bool Has(string key) => values.ContainsKey(key);

    internal string this[string key] =>
        values.TryGetValue(key, out string value) ? value : throw new Exception($"no {key} reported; stderr:\n{Stderr}");

    internal long Long(string key) => long.Parse(this[key]);
}

static class Check
{
    internal static void That(bool condition, string what)
    {
        if (!condition)
        {
            throw new Exception(what);
        }
    }

    internal static void Equal<T>(T expected, T actual, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
        {
            throw new Exception($"{what}: expected {expected}, got {actual}");
        }
    }

    internal static TException Throws<TException>(Action call, string what) where TException : Exception
    {
        try
        {
            call();
        }
        catch (TException error) when (error.GetType() == typeof(TException))
        {
            return error;
        }
        catch (Exception other)
        {
            throw new Exception($"{what}: expected {typeof(TException).Name}, got {other.GetType().Name}: {other.Message}");
        }
        throw new Exception($"{what}: expected {typeof(TException).Name}, nothing was thrown");
    }
}

static class Process_
{
    static readonly string Runtime = Process.GetCurrentProcess().MainModule.FileName;
    internal static readonly string Self = Assembly.GetEntryAssembly().Location;

    // Starts a scenario: this program again, as PROGRAM (another copy of it
    // when given) with the environment changed by ENV (null removes), and
    // run by LAUNCHER when given: a program and its arguments, such as
    // lease_record_run with its own, which then runs the runtime.
    internal static Task<Report> Scenario(IEnumerable<string> words, Dictionary<string, string> env = null, string program = null,
                                          IList<string> launcher = null)
    {
        string arguments = $"\"{program ?? Self}\" scenario {string.Join(" ", words)}";
        var start = launcher == null
            ? new ProcessStartInfo(Runtime, arguments)
            : new ProcessStartInfo(launcher[0], string.Join(" ", launcher.Skip(1).Append(Runtime).Select(word => $"\"{word}\"")) + " " + arguments);
        start.UseShellExecute = false;
        start.RedirectStandardOutput = true;
        start.RedirectStandardError = true;
        foreach (var change in env ?? new Dictionary<string, string>())
        {
            if (change.Value == null)
            {
                start.EnvironmentVariables.Remove(change.Key);
            }
            else
            {
                start.EnvironmentVariables[change.Key] = change.Value;
            }
        }
        return Task.Run(() =>
        {
            using (var process = Process.Start(start))
            {
                var stderr = process.StandardError.ReadToEndAsync();
                string stdout = process.StandardOutput.ReadToEnd();
                process.WaitForExit();
                return new Report(stdout, stderr.Result, process.ExitCode);
            }
        });
    }

    internal static Report Run(params string[] words) => Scenario(words).Result;
}

public static class Tests
{
    const long BaseTime = 1582136402000;

    static string Tree()
    {
        for (var folder = new DirectoryInfo(Environment.CurrentDirectory); folder != null; folder = folder.Parent)
        {
            if (File.Exists(Path.Combine(folder.FullName, "bindings", "tests", "argument_cases.json")))
            {
                return folder.FullName;
            }
        }
        throw new Exception("run the tests from inside the tickmint tree");
    }

    static JsonValue Table(string relative) => JsonValue.Parse(File.ReadAllText(Path.Combine(Tree(), relative)));

    public static void TheFirstIdHasWorker1Sequence5AndTheUtcTick()
    {
        var first = Process_.Run("defaults");
        long id = first.Long("id");
        Check.Equal((1L << 6) | 5, id & 0xFFF, "worker id and sequence");
        long tick = id >> 12;
        Check.That(tick >= first.Long("before") - BaseTime && tick <= first.Long("after") - BaseTime, "the tick is the UTC clock's");
        Check.That(first.Long("elapsed_ms") >= 500, "the first call pauses 500 ms");
    }

    public static void ReconfiguredIdsCarryTheNewWorkerIdAndLayout()
    {
        var drawn = Process_.Run("reconfigure");
        Check.Equal((42L << 6) | 5, drawn.Long("narrow") & 0xFFF, "worker id 42");
        long wide = drawn.Long("wide");
        // 10 + 10 bits lift the id past 2^53, where a double loses its low bits.
        Check.That(wide > 1L << 53, "a wide id above 2^53");
        Check.Equal((1L << 10) | 5, wide & 0xFFFFF, "SetOptions sets worker id 1");
        Check.Equal(1, IdGenerator.Decode(wide, 10, 10).WorkerId, "decoded worker id");
    }

    public static void TheBindingRefusesExactlyWhatTheLibraryRefuses()
    {
        var table = Table("bindings/tests/argument_cases.json");
        var runs = new List<Tuple<string, long[], Task<Report>>>();
        foreach (string call in new[] { "set_worker_id", "set_options" })
        {
            foreach (JsonValue row in table[call])
            {
                long[] values = Enumerable.Range(0, row.Count).Select(index => (long)row[index]).ToArray();
                var words = new[] { "argument_case", call }.Concat(values.Select(value => value.ToString()));
                runs.Add(Tuple.Create(call, values, Process_.Scenario(words)));
            }
        }
        foreach (var run in runs)
        {
            string call = run.Item1, what = call + " " + string.Join(",", run.Item2);
            var values = run.Item2;
            var outcome = run.Item3.Result;
            Check.Equal(0, outcome.ExitCode, what + ": " + outcome.Stderr);
            Check.That(long.TryParse(outcome["next_id"], out long id),
                       $"{what}: the generator is unusable, the binding let it through: {outcome["next_id"]}");
            if (outcome["refused"] == "no")
            {
                // The values reached the library as given: the next id has
                // this worker id, and its tick is under this layout.
                bool worker = call == "set_worker_id";
                var fields = worker ? IdGenerator.Decode(id) : IdGenerator.Decode(id, (int)values[0], (int)values[1]);
                Check.Equal(worker ? values[0] : 1, (long)fields.WorkerId, what + ": worker id");
                Check.That(Math.Abs(fields.UnixTimeMilliseconds - outcome.Long("utc_ms")) < 60000, what + ": time");
                continue;
            }
            if (outcome.Has("library"))
            {
                Check.Equal("rejected", outcome["library"], what + ": the library accepts it");
            }
            else
            {
                Check.That(values.Any(value => value < 0 || value > (call == "set_worker_id" ? uint.MaxValue : byte.MaxValue)),
                           what + ": refused without asking the library");
            }
            if (outcome["refused"] == "type")
            {
                continue;
            }
            Check.That(outcome["refused"] == "ArgumentOutOfRangeException" || outcome["refused"] == "ArgumentException",
                       what + ": refused with " + outcome["refused"]);
            string message = outcome["message"];
            Check.That(message.Contains(" must be ") &&
                           new[] { "workerId ", "workerIdBitLength ", "seqBitLength " }.Any(message.StartsWith),
                       what + ": " + outcome["message"]);
        }
    }

    public static void RefusalsNameTheArgumentAndItsRange()
    {
        var cases = new Dictionary<Action, string>
        {
            { () => IdGenerator.SetWorkerId(64), "workerId must be 0 to 63, not 64" },
            { () => IdGenerator.SetWorkerId(-1), "workerId must be 0 to 63, not -1" },
            { () => IdGenerator.SetOptions(0, 6), "workerIdBitLength must be 1 to 19, not 0" },
            { () => IdGenerator.SetOptions(6, 2), "seqBitLength must be 3 to 21, not 2" },
        };
        foreach (var refusal in cases)
        {
            var error = Check.Throws<ArgumentOutOfRangeException>(refusal.Key, refusal.Value);
            Check.Equal(refusal.Value, error.Message.Split('\n')[0].Trim(), "message");
        }
        var sum = Check.Throws<ArgumentException>(() => IdGenerator.SetOptions(10, 13), "10 + 13");
        Check.That(sum.Message.StartsWith("workerIdBitLength + seqBitLength must be at most 22, not 10 + 13"), sum.Message);
    }

    public static void AClockBeforeTheBaseTimeIsRefusedAndLeavesTheGeneratorUsable()
    {
        const string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
        if (!File.Exists(faketime))
        {
            Console.WriteLine("skipped: libfaketime is not installed");
            return;
        }
        string clock = Path.GetTempFileName();
        try
        {
            File.WriteAllText(clock, "+0");
            var outcome = Process_.Scenario(new[] { "clock_behind" }, new Dictionary<string, string>
            {
                { "LD_PRELOAD", faketime },
                { "FAKETIME_TIMESTAMP_FILE", clock },
                { "FAKETIME_NO_CACHE", "1" },
                { "FAKETIME_DONT_FAKE_MONOTONIC", "1" },
            }).Result;
            Check.Equal(0, outcome.ExitCode, outcome.Stderr);
            Check.That(outcome["binding"].StartsWith("tickmint: the system clock reads ") &&
                       outcome["binding"].Contains(" ms since 1970, before the base time"), outcome["binding"]);
            Check.That(outcome.Long("after_binding") > outcome.Long("first"), "the generator goes on");
            Check.Equal(0L, outcome.Long("after_library"), "the library given the same call");
        }
        finally
        {
            File.Delete(clock);
        }
    }

    public static void ThreadsDrawDistinctIdsEachInIncreasingOrder()
    {
        var drawn = Process_.Run("threads");
        Check.Equal("True", drawn["increasing"], "each thread's ids increase");
        Check.Equal(drawn["drawn"], drawn["distinct"], "distinct ids");
    }

    public static void DecodeGivesEveryFieldOfTheSharedIdTable()
    {
        var rows = Table("tests/data/id_table.json")["ids"];
        Check.That(rows.Count > 100, "the table's rows");
        int beyond = 0;
        foreach (JsonValue row in rows)
        {
            long id = long.Parse(row["id"]);
            int workerBits = row["workerid_bitlength"], seqBits = row["seq_bitlength"];
            string time = row["time"];
            if (time.StartsWith("+"))
            {
                // After the year 9999, which DateTimeOffset cannot hold.
                Check.Throws<ArgumentOutOfRangeException>(() => IdGenerator.Decode(id, workerBits, seqBits), time);
                beyond++;
                continue;
            }
            var fields = IdGenerator.Decode(id, workerBits, seqBits);
            Check.Equal(long.Parse(row["tick"]), fields.Tick, id + " tick");
            Check.Equal(long.Parse(row["unix_ms"]), fields.UnixTimeMilliseconds, id + " unix_ms");
            Check.Equal(time, fields.Time.UtcDateTime.ToString("yyyy-MM-ddTHH:mm:ss.fff'Z'"), id + " time");
            Check.Equal(TimeSpan.Zero, fields.Time.Offset, id + " UTC");
            Check.Equal((int)row["worker_id"], fields.WorkerId, id + " worker id");
            Check.Equal((int)row["sequence"], fields.Sequence, id + " sequence");
            Check.Equal((string)row["kind"], fields.Kind == IdKind.Rollback ? "rollback" : "ordinary", id + " kind");
        }
        Check.That(beyond > 0 && beyond < rows.Count, "rows beyond the year 9999");
    }

    public static void DecodeRefusesIdsBelow1AndLayoutsTheLibraryRejects()
    {
        foreach (long id in new[] { 0L, -1L, long.MinValue })
        {
            Check.Throws<ArgumentOutOfRangeException>(() => IdGenerator.Decode(id), "id " + id);
        }
        Check.Throws<ArgumentOutOfRangeException>(() => IdGenerator.Decode(1, 0, 6), "0 + 6");
        Check.Throws<ArgumentOutOfRangeException>(() => IdGenerator.Decode(1, 6, 2), "6 + 2");
        Check.Throws<ArgumentException>(() => IdGenerator.Decode(1, 10, 13), "10 + 13");
        var last = IdGenerator.Decode(long.MaxValue >> 20, 1, 21);
        Check.Equal(1, last.WorkerId, "worker id of the top bits");
    }

    public static void TheBaseTimeAndLayoutConstantsAreTheLibrarys()
    {
        Check.Equal(new DateTimeOffset(2020, 2, 19, 18, 20, 2, TimeSpan.Zero), IdGenerator.BaseTime, "base time");
        Check.Equal(BaseTime, IdGenerator.BaseTimeMilliseconds, "base time in ms");
        Check.Equal(6, IdGenerator.DefaultWorkerIdBitLength + 0, "default worker id bits");
        Check.Equal(6, IdGenerator.DefaultSeqBitLength + 0, "default sequence bits");
    }

    // Which copy of the library the binding loads. Every copy is a file of
    // its own, so the loader would map each one it is given.
    sealed class Copies : IDisposable
    {
        internal readonly string Root = Path.Combine(Path.GetTempPath(), "tickmint-dotnet-load-" + Guid.NewGuid().ToString("N"));
        internal readonly Dictionary<string, string> Files = new Dictionary<string, string>();

        internal Copies()
        {
            string library = Environment.GetEnvironmentVariable("TICKMINT_LIBRARY");
            foreach (string name in new[] { "preloaded", "explicit", "system" })
            {
                Directory.CreateDirectory(Path.Combine(Root, name));
                Files[name] = Path.Combine(Root, name, "libtickmint.so.1");
                File.Copy(library, Files[name]);
            }
            string self = Path.GetDirectoryName(Process_.Self);
            foreach (string name in new[] { "bundled", "unbundled" })
            {
                Directory.CreateDirectory(Path.Combine(Root, name));
                foreach (string file in new[] { "Tickmint.dll", "TickmintTests.exe" })
                {
                    File.Copy(Path.Combine(self, file), Path.Combine(Root, name, file));
                }
            }
            string native = Path.Combine(Root, "bundled", "runtimes", "linux-x64", "native");
            Directory.CreateDirectory(native);
            Files["bundled"] = Path.Combine(native, "libtickmint.so");
            File.Copy(library, Files["bundled"]);
        }

        internal Task<Report> Load(bool preloaded, string explicitPath, bool bundled, bool system)
        {
            var env = new Dictionary<string, string>
            {
                { "TICKMINT_LIBRARY", explicitPath },
                { "LD_LIBRARY_PATH", system ? Path.Combine(Root, "system") : null },
            };
            string program = Path.Combine(Root, bundled ? "bundled" : "unbundled", "TickmintTests.exe");
            return Process_.Scenario(new[] { "loaded", preloaded ? Files["preloaded"] : "-" }, env, program);
        }

        public void Dispose() => Directory.Delete(Root, true);
    }

    public static void TheFirstCopyInOrderIsTheOnlyOneLoaded()
    {
        using (var copies = new Copies())
        {
            var cases = new[]
            {
                // preloaded, TICKMINT_LIBRARY, bundled, on LD_LIBRARY_PATH -> loaded
                Tuple.Create(true, "explicit", true, true, "preloaded"),
                Tuple.Create(false, "explicit", true, true, "explicit"),
                Tuple.Create(false, (string)null, true, true, "bundled"),
                Tuple.Create(false, (string)null, false, true, "system"),
            };
            var runs = cases.Select(c => copies.Load(c.Item1, c.Item2 == null ? null : copies.Files[c.Item2], c.Item3, c.Item4)).ToList();
            for (int i = 0; i < cases.Length; i++)
            {
                var outcome = runs[i].Result;
                Check.Equal(0, outcome.ExitCode, cases[i].Item5 + ": " + outcome.Stderr);
                Check.Equal("1", outcome["decoded_worker"], "decode needs no library");
                Check.Equal(copies.Files[cases[i].Item5], outcome["mapped"], cases[i].Item5);
            }
        }
    }

    public static void ATickmintLibraryThatCannotBeLoadedIsNotReplaced()
    {
        using (var copies = new Copies())
        {
            var outcome = copies.Load(false, "/nonexistent/libtickmint.so.1", true, true).Result;
            Check.Equal(0, outcome.ExitCode, outcome.Stderr);
            string error = outcome["error"];
            Check.That(error.StartsWith("tickmint: cannot load TICKMINT_LIBRARY='/nonexistent/libtickmint.so.1': ") &&
                       error.Contains("Set TICKMINT_LIBRARY to the path of a libtickmint.so.1") && error.Contains("or unset it"), error);
        }
    }

    public static void WithoutAnyLibraryDecodeWorksAndTheErrorSaysWhatWasTried()
    {
        using (var copies = new Copies())
        {
            var outcome = copies.Load(false, null, false, false).Result;
            Check.Equal(0, outcome.ExitCode, outcome.Stderr);
            Check.Equal("1", outcome["decoded_worker"], "decode needs no library");
            if (!outcome.Has("error"))
            {
                Console.WriteLine("skipped: a libtickmint is installed on this machine: " + outcome["mapped"]);
                return;
            }
            string error = outcome["error"];
            Check.That(error.StartsWith("tickmint: cannot load libtickmint.so.1 (no package copy at " +
                                        Path.Combine(copies.Root, "unbundled", "runtimes", "linux-x64", "native", "libtickmint.so") +
                                        " or "), error);
            Check.That(error.Contains("; the system's libtickmint.so.1: "), error);
            Check.That(error.Contains("set TICKMINT_LIBRARY to the path of libtickmint.so.1") &&
                       error.Contains("runtimes/linux-x64/native/") && error.Contains("run 'sudo ldconfig'"), error);
        }
    }

    // The layouts that the binding accepts, out of every pair of uint8_t
    // values, against those that the C header's tickmint_layout_is_valid()
    // accepts, listed in the file named by TICKMINT_HEADER_LAYOUTS
    // (bindings/tests/header_layouts.c). SetOptions and Decode share one
    // check, tried here through Decode, which calls no library.
    public static void TheBindingAcceptsExactlyTheHeadersLayouts()
    {
        string path = Environment.GetEnvironmentVariable("TICKMINT_HEADER_LAYOUTS");
        if (string.IsNullOrEmpty(path))
        {
            Console.WriteLine("skipped: TICKMINT_HEADER_LAYOUTS is not set");
            return;
        }
        var header = File.ReadAllLines(path).Where(line => line.Length > 0).ToList();
        Check.That(header.Count > 0, "the header's layouts");
        var accepted = new List<string>();
        for (int w = 0; w <= byte.MaxValue; w++)
        {
            for (int s = 0; s <= byte.MaxValue; s++)
            {
                try
                {
                    IdGenerator.Decode(1, w, s);
                    accepted.Add($"{w} {s}");
                }
                catch (ArgumentException)
                {
                }
            }
        }
        Check.Equal(string.Join("\n", header), string.Join("\n", accepted), "the layouts accepted");
    }

    // ---------------------------------------------------------------------
    // A process that `tickmint lease` started: the library reads the lease
    // record that TICKMINT_LEASE_FD names, and the binding needs nothing.
    // Each scenario runs under the build's lease_record_run
    // (tests/lease_record_run.cc, named by TICKMINT_LEASE_RECORD_RUN), which
    // hands it a record of its own on worker id 9.

    const string LeaseDeadlineLine = "tickmint: Lease error: worker id 9 is held only until its lease's deadline, ";
    const string LeaseWorkerIdLine =
        "tickmint: Lease error: this process draws under the lease on worker id 9 (TICKMINT_LEASE_FD); " +
        "SetWorkerId(8) would draw under a worker id that another process may hold.";
    const string LeaseOptionsLine =
        "tickmint: Lease error: this process draws under the lease on worker id 9 with layout 6+6 " +
        "(TICKMINT_LEASE_FD); SetOptions with layout 10+10 would draw as worker id 1 in it, which " +
        "another process may hold.";

    // The scenario under a lease on worker id 9 whose deadline lies
    // DEADLINE_MS from now; null (the test skips) without lease_record_run.
    static Report UnderLease(string deadlineMs, string name)
    {
        string runner = Environment.GetEnvironmentVariable("TICKMINT_LEASE_RECORD_RUN");
        if (string.IsNullOrEmpty(runner))
        {
            Console.WriteLine("skipped: TICKMINT_LEASE_RECORD_RUN is not set");
            return null;
        }
        var report = Process_.Scenario(new[] { name }, launcher: new[] { runner, "9", deadlineMs, "--" }).Result;
        Check.Equal(0, report.ExitCode, name + ": " + report.Stderr);
        return report;
    }

    static string[] Lines(Report report) => report.Stderr.Split('\n').Where(line => line.Length > 0).ToArray();

    // Slip caught: a leased process that never calls SetWorkerId drawing as
    // worker 1 (the record not reaching the generator).
    public static void UnderALeaseIdsCarryTheLeasedWorkerIdWithoutSetWorkerId()
    {
        var drawn = UnderLease("600000", "leased_draw");
        if (drawn == null)
        {
            return;
        }
        foreach (string key in new[] { "id0", "id1", "id2" })
        {
            Check.Equal(9, IdGenerator.Decode(drawn.Long(key)).WorkerId, key + ": worker id");
        }
        Check.Equal("", string.Join("\n", Lines(drawn)), "standard error");
    }

    // Slip caught: a lapsed lease that still lets ids out, or a failure that
    // the binding turns into anything but its usual TickmintException.
    public static void UnderALapsedLeaseNextIdThrowsTickmintException()
    {
        var lapsed = UnderLease("-5", "lapsed_lease");
        if (lapsed == null)
        {
            return;
        }
        Check.Equal("Tickmint.TickmintException: tickmint: NextId failed; the library wrote the reason to standard error",
                    lapsed["next_id"], "what NextId threw");
        var lines = Lines(lapsed);
        Check.That(lines.Length == 1 && lines[0].StartsWith(LeaseDeadlineLine, StringComparison.Ordinal),
                   "one line of the library's: " + lapsed.Stderr);
    }

    // SetWorkerId and SetOptions return nothing in C, so the binding cannot
    // tell that the library refused them: the call returns, the library's
    // line is on standard error, and the generator goes on as worker 9,
    // unpoisoned. Slip caught: a refusal that moves the process off the
    // leased id or leaves the generator unusable.
    public static void UnderALeaseTheLibraryRefusesAnotherWorkerIdOrLayout()
    {
        var refused = UnderLease("600000", "refused_off_lease");
        if (refused == null)
        {
            return;
        }
        Check.Equal("returned", refused["set_worker_id"], "SetWorkerId(8)");
        Check.Equal("returned", refused["set_options"], "SetOptions(10, 10)");
        var ids = new[] { "first", "after_set_worker_id", "after_set_options" }.Select(refused.Long).ToArray();
        foreach (long id in ids)
        {
            Check.Equal(9, IdGenerator.Decode(id).WorkerId, $"id {id}: worker id");
        }
        Check.That(ids[0] < ids[1] && ids[1] < ids[2], "ids increase: " + string.Join(" ", ids));
        Check.Equal(LeaseWorkerIdLine + "\n" + LeaseOptionsLine, string.Join("\n", Lines(refused)), "standard error");
    }
}
