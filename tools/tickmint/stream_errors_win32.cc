#include <stdlib.h>
#include <windows.h>

#include <cerrno>

#include "stream_errors.h"

namespace tickmint_cli {

namespace {

// The system's code for the failure that the C runtime has just mapped to
// errno (it keeps the code in _doserrno).
unsigned long system_error() { return static_cast<unsigned long>(_doserrno); }

bool standard_input_is_a_directory() {
  FILE_BASIC_INFO information;
  return GetFileInformationByHandleEx(GetStdHandle(STD_INPUT_HANDLE), FileBasicInfo, &information,
                                      sizeof information) &&
         (information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// A pipe whose reader has left fails a write with one of three codes, which
// the runtime maps to EPIPE (ERROR_BROKEN_PIPE) or EINVAL (the other two).
int output_errno(int error) {
  switch (system_error()) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    default:
      return error;
  }
}

// A directory given as standard input fails every read with
// ERROR_INVALID_FUNCTION, which the runtime maps to EINVAL.
int input_errno(int error) {
  if (system_error() == ERROR_INVALID_FUNCTION && standard_input_is_a_directory()) return EISDIR;
  return error;
}

}  // namespace tickmint_cli
