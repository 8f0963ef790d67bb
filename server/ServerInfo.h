// The server information and messaging remote functions, and the operating-system description.
#pragma once

#include <string>

namespace tessel {

// "<platform> <distribution> (Version a.b.c)", e.g. "Linux Debian GNU/Linux 12 (bookworm) (Version 6.1.0)":
// the kernel name, the distribution's PRETTY_NAME from os-release and the kernel release numbers.
std::string GetOSDescription();

}  // namespace tessel
