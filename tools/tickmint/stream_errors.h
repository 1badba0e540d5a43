// Why a read or write of a standard stream failed, as the errno that the
// command's one-line reports name ("standard output: Broken pipe"). A POSIX C
// library names it already; the Windows C runtime calls several of the
// system's errors EINVAL, and there the system's own code (_doserrno) tells
// them apart. One source file per platform gives these.
#pragma once

namespace tickmint_cli {

// `error` is errno just after a failed write or flush of standard output.
int output_errno(int error);

// `error` is errno just after a failed read of standard input.
int input_errno(int error);

}  // namespace tickmint_cli
