#!/usr/bin/env bash
# Checks the NuGet package as a user meets it:
#
#   bash bindings/dotnet/check_nupkg.sh NUPKG [RID...]
#
# The package holds the binding and, for each platform RID (linux-x64,
# linux-arm64 and win-x64 when none is named), the library built for it, under the names .NET's runtime looks for. A fresh program compiled
# against the package's lib/net461/Tickmint.dll, in a folder laid out as
# .NET's build lays out an application (the assembly beside the program,
# the package's runtimes/ folder below it), runs under Mono with an empty
# environment, loads the package's own copy of the library, draws and
# decodes an id, and survives a worker id that the library would refuse.
set -euo pipefail
nupkg=$(cd "$(dirname "${1:?usage: check_nupkg.sh NUPKG [RID...]}")" && pwd)/$(basename "$1")
shift
platforms=("$@")
[ ${#platforms[@]} -gt 0 ] || platforms=(linux-x64 linux-arm64 win-x64)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../../scripts/suites/lib/check.sh"

mkdir "$work/package"
(cd "$work/package" && unzip -q "$nupkg")
version=$(basename "$nupkg" .nupkg)
version=${version#Tickmint.}

describes_itself() {
  grep -q "<id>Tickmint</id>" "$work/package/Tickmint.nuspec" &&
    grep -q "<version>$version</version>" "$work/package/Tickmint.nuspec" &&
    [ -f "$work/package/lib/net461/Tickmint.dll" ] && [ -f "$work/package/lib/net461/Tickmint.xml" ]
}
check "the package is Tickmint $version with lib/net461/Tickmint.dll and its documentation" describes_itself

# RID, file, what `file` says of it, and the library's three functions.
native_is() {
  local path="$work/package/runtimes/$1/native/$2"
  file -L "$path" | grep -q "$3" || { file -L "$path"; return 1; }
  local exports
  case $2 in
    # awk reads to the end, so that objdump never writes into a closed pipe.
    *.dll) exports=$(objdump -p "$path" | awk '/\[Ordinal\/Name Pointer\] Table/ && !done { table = 1; next } table && NF == 0 { table = 0; done = 1 } table { print $NF }') ;;
    *) exports=$(objdump -T "$path" | awk '$4 == ".text" { print $NF }') ;;
  esac
  for function in NextId SetWorkerId SetOptions; do
    grep -qx "$function" <<<"$exports" || { echo "$path does not export $function"; return 1; }
  done
}
for platform in "${platforms[@]}"; do
  case $platform in
    linux-x64) native=(libtickmint.so "ELF 64-bit LSB shared object, x86-64") ;;
    linux-arm64) native=(libtickmint.so "ELF 64-bit LSB shared object, ARM aarch64") ;;
    win-x64) native=(tickmint.dll "PE32+ executable (DLL).*x86-64") ;;
    *)
      echo "check_nupkg: no platform $platform" >&2
      exit 2
      ;;
  esac
  check "runtimes/$platform/native/${native[0]} is the library for $platform" native_is "$platform" "${native[@]}"
done

# The consumer, compiled against the package's assembly, laid out as a built
# .NET application.
mkdir -p "$work/app"
cp "$work/package/lib/net461/Tickmint.dll" "$work/app/"
cp -r "$work/package/runtimes" "$work/app/"
cat >"$work/Consumer.cs" <<'CS'
using System;
using System.IO;
using System.Linq;
using Tickmint;

static class Consumer
{
    static int Main()
    {
        try
        {
            IdGenerator.SetWorkerId(64);
            return 1;
        }
        catch (ArgumentOutOfRangeException)
        {
            // Refused before the library: the generator stays usable.
        }
        IdGenerator.SetWorkerId(17);
        long id = IdGenerator.NextId();
        DecodedId fields = IdGenerator.Decode(id);
        if (fields.WorkerId != 17 || fields.Kind != IdKind.Ordinary)
        {
            return 1;
        }
        Console.WriteLine($"{id} worker {fields.WorkerId} at {fields.Time:O}");
        foreach (string copy in File.ReadLines("/proc/self/maps").Where(line => line.Contains("libtickmint"))
                     .Select(line => line.Substring(line.IndexOf('/'))).Distinct())
        {
            Console.WriteLine("loaded " + copy);
        }
        return 0;
    }
}
CS
compiles() {
  mcs -langversion:7.2 -warnaserror+ -r:"$work/app/Tickmint.dll" -out:"$work/app/Consumer.exe" "$work/Consumer.cs"
}
check "a fresh program compiles against the package's Tickmint.dll" compiles
runs_on_the_package_copy() {
  (cd "$work" && env -i PATH=/usr/bin:/bin mono app/Consumer.exe) >"$work/run.log" 2>&1 || { cat "$work/run.log"; return 1; }
  cat "$work/run.log"
  grep -Eq '^[0-9]+ worker 17 at [0-9]{4}-' "$work/run.log" &&
    [ "$(grep '^loaded ' "$work/run.log")" = "loaded $work/app/runtimes/linux-x64/native/libtickmint.so" ]
}
check "it runs with an empty environment on the package's own linux-x64 library" runs_on_the_package_copy

checks_done
