using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Threading;
using Tickmint;

// One scenario per process against the real library, since the generator is
// process-wide: TickmintTests.exe scenario NAME [ARGS]. Each prints
// "key=value" lines on standard output for the tests to check.
static class Scenarios
{
    // The library's own functions, called as the binding does not: to learn
    // what the library makes of a value that the binding refused. The name
    // finds the copy that the binding loaded; as in the binding, only methods
    // compiled after it loaded the library call them (Mono looks the library
    // up when it compiles a caller).
    static class Raw
    {
        [MethodImpl(MethodImplOptions.NoInlining)] internal static long NextId() => CallNextId();
        [MethodImpl(MethodImplOptions.NoInlining)] internal static void SetWorkerId(uint workerId) => CallSetWorkerId(workerId);
        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static void SetOptions(byte workerIdBitLength, byte seqBitLength) => CallSetOptions(0, workerIdBitLength, seqBitLength);

        [DllImport("libtickmint.so.1", EntryPoint = "NextId")] static extern long CallNextId();
        [DllImport("libtickmint.so.1", EntryPoint = "SetWorkerId")] static extern void CallSetWorkerId(uint workerId);
        [DllImport("libtickmint.so.1", EntryPoint = "SetOptions")]
        static extern void CallSetOptions(uint reserved, byte workerIdBitLength, byte seqBitLength);
        [DllImport("libdl.so.2")] internal static extern IntPtr dlopen(string file, int mode);
    }

    static void Report(string key, object value) => Console.WriteLine($"{key}={value}");

    // What the call threw, as the caller meets it ("returned" when it did not throw).
    static string Failure(Action call)
    {
        try
        {
            call();
            return "returned";
        }
        catch (Exception error)
        {
            return error.GetType().FullName + ": " + error.Message;
        }
    }

    static long UtcMilliseconds() => DateTimeOffset.UtcNow.ToUnixTimeMilliseconds();

    internal static int Run(string[] args)
    {
        switch (args[0])
        {
            case "defaults":
                long before = UtcMilliseconds();
                var watch = Stopwatch.StartNew();
                Report("id", IdGenerator.NextId());
                Report("elapsed_ms", watch.ElapsedMilliseconds);
                Report("before", before);
                Report("after", UtcMilliseconds());
                break;
            case "reconfigure":
                IdGenerator.SetWorkerId(42);
                Report("narrow", IdGenerator.NextId());
                IdGenerator.SetOptions(10, 10);
                Report("wide", IdGenerator.NextId());
                break;
            case "argument_case":
                ArgumentCase(args[1], args.Skip(2).Select(long.Parse).ToArray());
                break;
            case "threads":
                Threads();
                break;
            case "clock_behind":
                ClockBehind();
                break;
            case "loaded":
                Loaded(args[1]);
                break;
            // Under a lease (lease_record_run): ids without a call of SetWorkerId.
            case "leased_draw":
                for (int i = 0; i < 3; i++)
                {
                    Report("id" + i, IdGenerator.NextId());
                }
                break;
            // Under a lease whose deadline has passed: what NextId throws.
            case "lapsed_lease":
                Report("next_id", Failure(() => IdGenerator.NextId()));
                break;
            // Under a lease on worker id 9: asking for another worker id or
            // layout, then drawing.
            case "refused_off_lease":
                Report("first", IdGenerator.NextId());
                Report("set_worker_id", Failure(() => IdGenerator.SetWorkerId(8)));
                Report("after_set_worker_id", IdGenerator.NextId());
                Report("set_options", Failure(() => IdGenerator.SetOptions(10, 10)));
                Report("after_set_options", IdGenerator.NextId());
                break;
            default:
                throw new ArgumentException("no scenario " + args[0]);
        }
        return 0;
    }

    // One row of bindings/tests/argument_cases.json: what the binding made of
    // it, whether the generator still gives ids, and, when the binding
    // refused the row, what the library makes of it where its C parameters
    // (uint32_t worker id, uint8_t bit lengths) can hold the values.
    static void ArgumentCase(string call, long[] values)
    {
        string refused = "no";
        bool fitsBinding = values.All(value => value >= int.MinValue && value <= int.MaxValue);
        if (!fitsBinding)
        {
            refused = "type"; // an int parameter cannot be given it
        }
        else
        {
            try
            {
                if (call == "set_worker_id")
                {
                    IdGenerator.SetWorkerId((int)values[0]);
                }
                else
                {
                    IdGenerator.SetOptions((int)values[0], (int)values[1]);
                }
            }
            catch (ArgumentException error)
            {
                refused = error.GetType().Name;
                Report("message", error.Message.Split('\n')[0].Trim());
            }
        }
        Report("refused", refused);
        Report("utc_ms", UtcMilliseconds());
        try
        {
            Report("next_id", IdGenerator.NextId());
        }
        catch (TickmintException error)
        {
            Report("next_id", error.Message);
        }
        long top = call == "set_worker_id" ? uint.MaxValue : byte.MaxValue;
        if (refused != "no" && values.All(value => value >= 0 && value <= top))
        {
            if (call == "set_worker_id")
            {
                Raw.SetWorkerId((uint)values[0]);
            }
            else
            {
                Raw.SetOptions((byte)values[0], (byte)values[1]);
            }
            Report("library", Raw.NextId() == 0 ? "rejected" : "accepted");
        }
    }

    static void Threads()
    {
        const int threadCount = 8, perThread = 5000;
        var drawn = new long[threadCount][];
        var threads = Enumerable.Range(0, threadCount).Select(index => new Thread(() =>
        {
            var ids = new long[perThread];
            for (int i = 0; i < perThread; i++)
            {
                ids[i] = IdGenerator.NextId();
            }
            drawn[index] = ids;
        })).ToList();
        threads.ForEach(thread => thread.Start());
        threads.ForEach(thread => thread.Join());
        Report("increasing", drawn.All(ids => ids.Zip(ids.Skip(1), (a, b) => a < b).All(up => up)));
        Report("distinct", drawn.SelectMany(ids => ids).Distinct().Count());
        Report("drawn", threadCount * perThread);
    }

    // With the clock moved by libfaketime ($FAKETIME_TIMESTAMP_FILE): the
    // binding refuses to reconfigure while the clock reads before the base
    // time, and the generator goes on once it is right; the library given the
    // same call is unusable afterwards.
    static void ClockBehind()
    {
        string clock = Environment.GetEnvironmentVariable("FAKETIME_TIMESTAMP_FILE");
        Report("first", IdGenerator.NextId());
        File.WriteAllText(clock, "-250000000"); // about 7.9 years back, before 2020-02-19
        try
        {
            IdGenerator.SetWorkerId(5);
            Report("binding", "accepted");
        }
        catch (TickmintException error)
        {
            Report("binding", error.Message);
        }
        File.WriteAllText(clock, "+0");
        Report("after_binding", IdGenerator.NextId());
        File.WriteAllText(clock, "-250000000");
        Raw.SetWorkerId(5);
        File.WriteAllText(clock, "+0");
        Report("after_library", Raw.NextId());
    }

    // Which copies of the library the process maps after its first id,
    // having loaded PRELOAD itself first unless it is "-".
    static void Loaded(string preload)
    {
        Report("decoded_worker", IdGenerator.Decode(883402553307205).WorkerId);
        if (preload != "-" && Raw.dlopen(preload, 2) == IntPtr.Zero)
        {
            throw new InvalidOperationException("cannot preload " + preload);
        }
        try
        {
            IdGenerator.NextId();
        }
        catch (TickmintException error)
        {
            Report("error", error.Message);
            return;
        }
        var copies = File.ReadAllLines("/proc/self/maps")
            .Where(line => line.Contains("libtickmint"))
            .Select(line => line.Substring(line.IndexOf('/')))
            .Distinct();
        Report("mapped", string.Join(",", copies.OrderBy(path => path)));
    }
}
