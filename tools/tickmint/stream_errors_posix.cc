/*
 * Both functions return the caller's errno unchanged, consulting no other state.
 */
#include "stream_errors.h"

namespace tickmint_cli {

int output_errno(int error) { return error; }

int input_errno(int error) { return error; }

}  // namespace tickmint_cli
