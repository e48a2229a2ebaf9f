// Putting a new document in place of the one a run read.
#pragma once

#include "platform/platform.h"
#include "shell/failure.h"

#include <cstddef>

namespace settings {

// Writes the `size` bytes at `data` (a buffer with room for one byte more) as the new
// extern.xml, provided extern.xml still leads to the very file the run read, unchanged
// since (`read`); else fails with 32 and changes nothing.
shell::Failure write_back(platform::System& sys, char* data, std::size_t size, const platform::Identity& read);

} // namespace settings
