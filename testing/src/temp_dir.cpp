/*
 * Makes a uniquely named directory with mkdtemp and deletes the whole tree in the destructor,
 * which takes filesystem errors as codes instead of exceptions.
 */
#include "testing/src/temp_dir.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kelvro_testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix, Medium medium) {
  std::error_code ec;
  fs::path root = fs::temp_directory_path(ec);
  if (ec) root = "/tmp";
  if (medium == Medium::Memory && std::getenv("TMPDIR") == nullptr &&
      fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
    root = "/dev/shm";
  }
  // mkdtemp overwrites the six X's in place, so this must be a writable string; afterwards it
  // holds the real name.
  std::string tmpl = (root / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory " + tmpl + ": " +
                             std::strerror(errno));
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests take permissions away to provoke failures; give them back, each
  // directory before it is entered, so the removal itself cannot fail.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Changing permissions follows a symbolic link, so without this skip the target would be
    // altered, even one outside the tree.
    if (it->is_symlink(ec)) continue;
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  ec.clear();
  fs::remove_all(path_, ec);
}

}  // namespace kelvro_testing
