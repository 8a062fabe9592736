#include "platform/com/ComponentLibrary.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/com/HResult.h"
#include "platform/win/Text.h"
#include "platform/win/UniqueFd.h"

namespace kel::com {
namespace {

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
// Follows the pointer width of this build, since a process cannot load a library of the other ELF
// class.
constexpr unsigned char kClass = ELFCLASS64;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
constexpr unsigned char kClass = ELFCLASS32;
#endif

// A short read counts as failure, so a true result means the whole buffer was filled.
bool ReadAt(int fd, void* into, std::size_t size, std::uint64_t offset) {
  return ::pread(fd, into, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// Whether [offset, offset + size) lies inside a file of fileSize bytes, without overflowing.
bool Inside(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
  // The first test keeps the subtraction from wrapping. With a file of 100 bytes, offset 90 and
  // size 20 fail because 20 > 10.
  return offset <= fileSize && size <= fileSize - offset;
}

}  // namespace

HRESULT CheckSharedObjectFile(const std::string& path, std::u16string* message) {
  auto refuse = [&](const std::string& why) {
    *message = ToUtf16(path + " is not a usable component library: " + why);
    return CO_E_ERRORINDLL;
  };
  win::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    *message = ToUtf16("cannot load " + path + ": " + std::strerror(errno));
    return CO_E_DLLNOTFOUND;
  }
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  auto size = static_cast<std::uint64_t>(st.st_size);
  // A file that is no ELF object at all is left to the loader, which says so in its own words.
  Ehdr header{};
  char magic[SELFMAG] = {};
  if (!ReadAt(fd.get(), magic, sizeof magic, 0) || std::memcmp(magic, ELFMAG, SELFMAG) != 0) return S_OK;
  if (!ReadAt(fd.get(), &header, sizeof header, 0)) return refuse("the file is cut short (" + std::to_string(size) + " bytes)");
  if (header.e_ident[EI_CLASS] != kClass || header.e_type != ET_DYN || header.e_phentsize != sizeof(Phdr)) {
    return refuse("a shared object for another kind of machine, or not a shared object");
  }
  const std::string truncated = "the file is cut short (" + std::to_string(size) + " bytes";
  if (!Inside(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Phdr), size)) {
    return refuse(truncated + ", its program headers lie beyond)");
  }
  if (header.e_shoff != 0 && !Inside(header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize, size)) {
    return refuse(truncated + ", its section headers lie beyond)");
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr segment{};
    if (!ReadAt(fd.get(), &segment, sizeof segment, header.e_phoff + std::uint64_t{i} * sizeof(Phdr))) {
      return refuse(truncated + ")");
    }
    if (segment.p_type != PT_NULL && !Inside(segment.p_offset, segment.p_filesz, size)) {
      return refuse(truncated + ", a segment needs " + std::to_string(segment.p_offset + segment.p_filesz) + ")");
    }
  }
  return S_OK;
}

HRESULT OpenComponentLibrary(const std::string& path, void** handle, std::u16string* message) {
  *handle = nullptr;
  if (HRESULT hr = CheckSharedObjectFile(path, message); FAILED(hr)) return hr;
  *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!*handle) {
    // Read once into a variable because dlerror clears the message as it returns it.
    const char* error = dlerror();
    *message = ToUtf16("cannot load " + path + ": " + (error ? error : "unknown error"));
    return CO_E_DLLNOTFOUND;
  }
  return S_OK;
}

}  // namespace kel::com
