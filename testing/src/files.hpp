// Small file chores of the tests: whole contents in and out, and a file's
// permission bits.
#pragma once

#include <filesystem>
#include <string>

namespace kelvro_testing {

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// Creates or truncates `p` with `text`, following links as a plain writer
// would (tests plant links to see that the product does not).
void write_file(const std::filesystem::path& p, const std::string& text);

// The permission bits of `p` itself (not of a link's target); 07777 when it
// does not exist.
unsigned mode_of(const std::filesystem::path& p);

}  // namespace kelvro_testing
