using System;
using System.Diagnostics;
using System.Linq;
using System.Runtime.InteropServices;
using Tickmint;

// What one call of IdGenerator.NextId() costs, beside the C function NextId
// called in a loop in C, in one process:
//
//   mono CostPerCall.exe HELPER [ROUNDS [CALLS]]
//
// HELPER is bindings/tests/cost_per_call.c built as a shared library
// against the same libtickmint (bindings/dotnet/bench.sh does both). Uses a
// wide layout (1 bit of worker id, 21 of sequence: 2097147 ids per
// millisecond), so that the ids per tick do not bound the rate. Prints the
// median nanoseconds per call of each over ROUNDS rounds (default 15) of
// CALLS calls (default 2000000), taking turns.
static class CostPerCall
{
    [DllImport("libdl.so.2")] static extern IntPtr dlopen(string file, int mode);
    [DllImport("libdl.so.2")] static extern IntPtr dlsym(IntPtr handle, string name);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    delegate double CLoop(uint calls);

    static double BindingNanoseconds(int calls)
    {
        var watch = Stopwatch.StartNew();
        long last = 0;
        for (int i = 0; i < calls; i++)
        {
            last = IdGenerator.NextId();
        }
        watch.Stop();
        if (last <= 0)
        {
            throw new Exception("no id");
        }
        return watch.Elapsed.TotalMilliseconds * 1e6 / calls;
    }

    static double Median(double[] values)
    {
        var sorted = values.OrderBy(value => value).ToArray();
        int middle = sorted.Length / 2;
        return sorted.Length % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    }

    static int Main(string[] args)
    {
        int rounds = args.Length > 1 ? int.Parse(args[1]) : 15;
        int calls = args.Length > 2 ? int.Parse(args[2]) : 2000000;
        IdGenerator.SetOptions(1, 21);
        IdGenerator.NextId();
        // The helper links libtickmint.so.1, which the binding loaded: the same copy.
        IntPtr helper = dlopen(args[0], 2);
        if (helper == IntPtr.Zero)
        {
            throw new Exception("cannot load " + args[0]);
        }
        var cLoop = Marshal.GetDelegateForFunctionPointer<CLoop>(dlsym(helper, "tickmint_c_ns_per_call"));
        BindingNanoseconds(calls); // compiles the loop
        var c = new double[rounds];
        var binding = new double[rounds];
        for (int round = 0; round < rounds; round++)
        {
            c[round] = cLoop((uint)calls);
            binding[round] = BindingNanoseconds(calls);
        }
        double cMedian = Median(c), bindingMedian = Median(binding);
        Console.WriteLine($"layout 1+21, {rounds} rounds of {calls} calls, median ns per call ({RuntimeInformation.FrameworkDescription}):");
        Console.WriteLine($"  NextId() in a C loop       {cMedian:F1}");
        Console.WriteLine($"  IdGenerator.NextId()       {bindingMedian:F1}  ({bindingMedian / cMedian:F2}x)");
        return 0;
    }
}
