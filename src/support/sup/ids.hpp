// Random identifiers from the kernel's random source (as os.urandom).
#pragma once

#include <cstddef>
#include <string>

namespace sup {

// Fills `out` with `n` random bytes; raises OSError when the source fails.
void random_bytes(unsigned char *out, size_t n);
// A new random version-4 UUID: canonical 36-character text, or 32 hex digits.
std::string uuid4_text();
std::string uuid4_hex();

// The canonical text (lower case, hyphenated) of a UUID however it is spelt:
// either case, with or without hyphens, in braces or after "urn:uuid:"
// (RFC 4122); "" when the text is no UUID.
std::string uuid_canonical(const std::string &text);

}  // namespace sup
