using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Security;

namespace Tickmint
{
    // The library's three functions. The name is the library's soname: once
    // LibraryLoader has loaded a copy, the dynamic loader hands that copy to
    // Mono's lookup of this name, and .NET's resolver returns its handle.
    //
    // Mono looks the library up when it compiles a method that calls one of
    // these, so only the small methods below call them: they are compiled at
    // their first call, after LibraryLoader has loaded the library.
    [SuppressUnmanagedCodeSecurity]
    static class NativeMethods
    {
        internal const string LibraryName = "libtickmint.so.1";

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static long NextId() => CallNextId();

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static void SetWorkerId(uint workerId) => CallSetWorkerId(workerId);

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static void SetOptions(byte workerIdBitLength, byte seqBitLength) =>
            CallSetOptions(0, workerIdBitLength, seqBitLength);

        [DllImport(LibraryName, EntryPoint = "NextId", ExactSpelling = true, CallingConvention = CallingConvention.Cdecl)]
        static extern long CallNextId();

        [DllImport(LibraryName, EntryPoint = "SetWorkerId", ExactSpelling = true, CallingConvention = CallingConvention.Cdecl)]
        static extern void CallSetWorkerId(uint workerId);

        [DllImport(LibraryName, EntryPoint = "SetOptions", ExactSpelling = true, CallingConvention = CallingConvention.Cdecl)]
        static extern void CallSetOptions(uint reserved, byte workerIdBitLength, byte seqBitLength);
    }
}
