using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;

namespace Tickmint
{
    /// <summary>
    /// Loads the library before the first call into it, from the first of:
    /// a copy that the process has loaded already (Linux: found by its
    /// soname, loading nothing); the file named by TICKMINT_LIBRARY; the copy
    /// the package carries (runtimes/RID/native/ below this assembly's
    /// folder, or the folder itself); the system's libtickmint.so.1.
    /// </summary>
    /// <remarks>
    /// Each copy of the library holds a generator of its own, so once one is
    /// loaded it is the one. On .NET (Core) 3.0 and later a resolver set with
    /// NativeLibrary.SetDllImportResolver hands the loaded copy to the
    /// P/Invoke calls; on Mono, which has no such resolver, the dynamic
    /// loader does, since the calls name the library by its soname.
    /// </remarks>
    static class LibraryLoader
    {
        internal const string Variable = "TICKMINT_LIBRARY";
        static readonly object Gate = new object();
        static volatile bool loaded;
        static IntPtr handle;

        internal static void EnsureLoaded()
        {
            if (!loaded)
            {
                Load();
            }
        }

        static void Load()
        {
            lock (Gate)
            {
                if (loaded)
                {
                    return;
                }
                handle = Open();
                SetResolver();
                loaded = true;
            }
        }

        // Environment.OSVersion and the process's own ELF header rather than
        // RuntimeInformation, which .NET Framework keeps outside mscorlib.
        static bool IsWindows => Environment.OSVersion.Platform == PlatformID.Win32NT;

        // The file name of the package's copy.
        static string PackageFileName => IsWindows ? "tickmint.dll" : "libtickmint.so";

        // The runtime identifier of the package's folder for this process.
        static string RuntimeIdentifier
        {
            get
            {
                if (IsWindows)
                {
                    string machine = Environment.GetEnvironmentVariable("PROCESSOR_ARCHITECTURE") ?? "";
                    return machine.Equals("ARM64", StringComparison.OrdinalIgnoreCase) ? "win-arm64" : "win-x64";
                }
                switch (ElfMachine())
                {
                    case 0x3E: return "linux-x64";
                    case 0xB7: return "linux-arm64";
                    default: return "linux-unknown";
                }
            }
        }

        // The e_machine field of the running program's ELF header.
        static int ElfMachine()
        {
            try
            {
                using (var program = File.OpenRead("/proc/self/exe"))
                {
                    var header = new byte[20];
                    if (program.Read(header, 0, header.Length) == header.Length)
                    {
                        return header[18] | (header[19] << 8);
                    }
                }
            }
            catch (IOException)
            {
            }
            catch (UnauthorizedAccessException)
            {
            }
            return 0;
        }

        static IntPtr Open()
        {
            IntPtr already = AlreadyLoaded();
            if (already != IntPtr.Zero)
            {
                return already;
            }
            string explicitPath = Environment.GetEnvironmentVariable(Variable);
            string failure;
            if (!string.IsNullOrEmpty(explicitPath))
            {
                IntPtr chosen = TryOpen(explicitPath, out failure);
                if (chosen == IntPtr.Zero)
                {
                    throw new TickmintException(
                        $"tickmint: cannot load {Variable}='{explicitPath}': {failure}. Set {Variable} to the path of a " +
                        $"libtickmint.so.1 built for this machine, or unset it to use the package's own copy or the system's");
                }
                return chosen;
            }
            var tried = new List<string>();
            var absent = new List<string>();
            foreach (string path in PackageCopies())
            {
                if (!File.Exists(path))
                {
                    absent.Add(path);
                    continue;
                }
                IntPtr bundled = TryOpen(path, out failure);
                if (bundled != IntPtr.Zero)
                {
                    return bundled;
                }
                tried.Add($"the package's copy {path}: {failure}");
            }
            if (tried.Count == 0)
            {
                tried.Add("no package copy at " + string.Join(" or ", absent));
            }
            string systemName = IsWindows ? "tickmint.dll" : NativeMethods.LibraryName;
            IntPtr system = TryOpen(systemName, out failure);
            if (system != IntPtr.Zero)
            {
                return system;
            }
            tried.Add($"the system's {systemName}: {failure}");
            throw new TickmintException(
                $"tickmint: cannot load {NativeMethods.LibraryName} ({string.Join("; ", tried)}). Install the Tickmint " +
                $"package, which carries the library in runtimes/{RuntimeIdentifier}/native/; or set {Variable} to the " +
                "path of libtickmint.so.1; or, after installing the library under /usr/local, run 'sudo ldconfig' " +
                "so that the loader finds it");
        }

        static IEnumerable<string> PackageCopies()
        {
            string folder = Path.GetDirectoryName(typeof(LibraryLoader).Assembly.Location);
            if (string.IsNullOrEmpty(folder))
            {
                yield break;
            }
            yield return Path.Combine(folder, "runtimes", RuntimeIdentifier, "native", PackageFileName);
            yield return Path.Combine(folder, PackageFileName);
        }

        static IntPtr AlreadyLoaded()
        {
            if (IsWindows)
            {
                return Kernel32.GetModuleHandleW("tickmint.dll");
            }
            return Dl.dlopen(NativeMethods.LibraryName, Dl.RTLD_NOW | Dl.RTLD_NOLOAD);
        }

        static IntPtr TryOpen(string path, out string failure)
        {
            failure = null;
            if (IsWindows)
            {
                IntPtr module = Kernel32.LoadLibraryW(path);
                if (module == IntPtr.Zero)
                {
                    failure = $"error {Marshal.GetLastWin32Error()}";
                }
                return module;
            }
            IntPtr opened = Dl.dlopen(path, Dl.RTLD_NOW);
            if (opened == IntPtr.Zero)
            {
                IntPtr message = Dl.dlerror();
                failure = message == IntPtr.Zero ? "dlopen failed" : Marshal.PtrToStringAnsi(message);
            }
            return opened;
        }

        // NativeLibrary.SetDllImportResolver exists on .NET (Core) 3.0 and
        // later only; it is found by reflection, so that one assembly serves
        // both runtimes.
        static void SetResolver()
        {
            Type nativeLibrary = Type.GetType("System.Runtime.InteropServices.NativeLibrary");
            Type resolverType = Type.GetType("System.Runtime.InteropServices.DllImportResolver");
            if (nativeLibrary == null || resolverType == null)
            {
                return;
            }
            MethodInfo setResolver = nativeLibrary.GetMethod("SetDllImportResolver", new[] { typeof(Assembly), resolverType });
            MethodInfo resolve = typeof(LibraryLoader).GetMethod(nameof(Resolve), BindingFlags.NonPublic | BindingFlags.Static);
            try
            {
                setResolver?.Invoke(null, new object[] { typeof(LibraryLoader).Assembly, Delegate.CreateDelegate(resolverType, resolve) });
            }
            catch (TargetInvocationException error) when (error.InnerException is InvalidOperationException)
            {
                // The application set a resolver for this assembly already: it decides.
            }
        }

        static IntPtr Resolve(string libraryName, Assembly assembly, DllImportSearchPath? searchPath) =>
            libraryName == NativeMethods.LibraryName ? handle : IntPtr.Zero;

        static class Dl
        {
            internal const int RTLD_NOW = 2;
            internal const int RTLD_NOLOAD = 4;

            // libdl.so.2 is glibc's; since glibc 2.34 it forwards to the C library.
            [DllImport("libdl.so.2", CharSet = CharSet.Ansi, BestFitMapping = false)]
            internal static extern IntPtr dlopen(string file, int mode);

            [DllImport("libdl.so.2")]
            internal static extern IntPtr dlerror();
        }

        static class Kernel32
        {
            [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
            internal static extern IntPtr LoadLibraryW(string path);

            [DllImport("kernel32.dll", CharSet = CharSet.Unicode)]
            internal static extern IntPtr GetModuleHandleW(string name);
        }
    }
}
