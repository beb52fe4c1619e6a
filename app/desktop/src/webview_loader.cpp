#include "app/desktop/src/webview_loader.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// The module's bytes, compiled into the program by glib-compile-resources
// (app/desktop/CMakeLists.txt).
extern "C" GResource* kelvro_webview_image_get_resource(void);

namespace kelvro_desktop {

namespace {

constexpr const char* kImagePath = "/io/kelvro/Kelvro/webview/kelvro-webview.so";

std::string system_error(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Writes all of `image` to `fd`, from its start.
bool write_all(int fd, std::string_view image) {
  const char* p = image.data();
  std::size_t left = image.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Whether every part of the image the loader maps lies inside it. The
// loader maps the segments the program headers name without looking at
// the file's size, and touching a page past the end of a memory file kills
// the process (SIGBUS) instead of failing the load.
bool segments_inside(std::string_view image) {
  Elf64_Ehdr header;
  if (image.size() < sizeof header) return false;
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr)) {
    return false;
  }
  const std::uint64_t size = image.size();
  const std::uint64_t table = header.e_phoff;
  const std::uint64_t table_size = std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  if (table > size || table_size > size - table) return false;
  for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, image.data() + table + i * sizeof segment, sizeof segment);
    if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) return false;
  }
  return true;
}

}  // namespace

kelvro_base::Result<const webview::Module*, std::string> load_webview_module_image(
    std::string_view image) {
  if (image.empty()) return kelvro_base::fail(std::string("모듈이 비어 있음"));
  // Something that is not an ELF file at all is left to the loader, which
  // says so itself.
  if (image.size() >= SELFMAG && std::memcmp(image.data(), ELFMAG, SELFMAG) == 0 &&
      !segments_inside(image)) {
    return kelvro_base::fail(std::string("모듈이 잘렸거나 손상됨"));
  }
  const int fd = ::memfd_create("kelvro-webview", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return kelvro_base::fail(system_error("메모리 파일을 만들 수 없음", errno));
  if (!write_all(fd, image)) {
    const int err = errno;
    ::close(fd);
    return kelvro_base::fail(system_error("메모리 파일에 쓸 수 없음", err));
  }
  // Nothing changes the code once it is written; a kernel without seals
  // loads it all the same.
  (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);

  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  ::dlerror();
  // Never closed: WebKit's libraries cannot be unloaded, and the module
  // is loaded once for the process's life.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* open_error = handle ? nullptr : ::dlerror();
  // The mapping keeps the memory file; the descriptor is not needed.
  ::close(fd);
  if (!handle) {
    return kelvro_base::fail(std::string(open_error ? open_error : "dlopen 실패(이유 없음)"));
  }
  ::dlerror();
  void* entry = ::dlsym(handle, webview::kEntryPoint);
  if (!entry) {
    const char* err = ::dlerror();
    return kelvro_base::fail(std::string(err ? err : "진입점이 없음"));
  }
  const webview::Module* module = reinterpret_cast<webview::EntryFunction>(entry)();
  if (!module || module->version != webview::kModuleVersion || !module->create_view ||
      !module->load || !module->reload || !module->release_context) {
    return kelvro_base::fail(std::string("모듈의 버전이 맞지 않음"));
  }
  return module;
}

std::string_view embedded_webview_module_image() {
  GResource* resource = kelvro_webview_image_get_resource();
  if (!resource) return {};
  GBytes* bytes =
      g_resource_lookup_data(resource, kImagePath, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  gsize size = 0;
  const void* data = g_bytes_get_data(bytes, &size);
  // The bytes are the program's own static data: they outlive the GBytes.
  std::string_view view(static_cast<const char*>(data), size);
  g_bytes_unref(bytes);
  return view;
}

namespace {
const webview::Module* g_loaded = nullptr;
}  // namespace

kelvro_base::Result<const webview::Module*, std::string> webview_module() {
  if (g_loaded) return g_loaded;
  auto module = load_webview_module_image(embedded_webview_module_image());
  if (module) g_loaded = *module;
  return module;
}

const webview::Module* loaded_webview_module() { return g_loaded; }

}  // namespace kelvro_desktop
