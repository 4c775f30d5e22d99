/*
 * Reads an ELF core dump into a CoreFile, lists dump files and runs gdb on a dump. ReadCoreFile
 * takes the whole file into memory, checks its header and walks the program headers, counting load
 * segments and passing note segments to ReadNotes, which fills in the same CoreFile. `valid` is
 * set last, so an early return leaves it false.
 */
#include "core_file_reader.h"

#include <dirent.h>
#include <elf.h>
#include <sys/procfs.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>

#include "test_support.h"

namespace crash_test {

namespace {

// Rounds up to a multiple of four, the padding of names and descriptors in a note: 5 becomes 8, 8
// stays 8.
size_t Padded(size_t bytes) { return (bytes + 3) & ~size_t{3}; }

void ReadNotes(const std::string& image, size_t offset, size_t size, CoreFile* core) {
  const size_t end = offset + size;
  while (offset + sizeof(Elf64_Nhdr) <= end) {
    Elf64_Nhdr header;
    std::memcpy(&header, image.data() + offset, sizeof(header));
    const size_t name_at = offset + sizeof(header);
    const size_t descriptor_at = name_at + Padded(header.n_namesz);
    // Moved to the next note before this one's contents are read, so a note that runs past the end
    // stops the walk untouched.
    offset = descriptor_at + Padded(header.n_descsz);
    if (offset > end) return;
    // n_namesz counts the closing null, which is dropped; a length of 0 must not be reduced
    // further.
    const std::string owner(image.data() + name_at, header.n_namesz ? header.n_namesz - 1 : 0);
    const char* descriptor = image.data() + descriptor_at;
    if (owner == "CORE" && header.n_type == NT_PRSTATUS &&
        header.n_descsz >= sizeof(elf_prstatus)) {
      elf_prstatus status;
      std::memcpy(&status, descriptor, sizeof(status));
      core->thread_ids.push_back(status.pr_pid);
    } else if (owner == "CORE" && header.n_type == NT_SIGINFO && header.n_descsz >= 4) {
      // The signal number is the first int of the descriptor, so four bytes are enough.
      std::memcpy(&core->signal_info_signal, descriptor, sizeof(int));
    } else if (owner == platform::kCrashNoteOwner && header.n_type == platform::kCrashNoteType &&
               header.n_descsz == sizeof(platform::CrashNote)) {
      std::memcpy(&core->crash_note, descriptor, sizeof(platform::CrashNote));
      core->has_crash_note = true;
    }
  }
}

}  // namespace

CoreFile ReadCoreFile(const std::string& path) {
  CoreFile core;
  const std::string image = test_support::ReadFile(path);
  if (image.size() < sizeof(Elf64_Ehdr)) return core;
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof(header));
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_type != ET_CORE) {
    return core;
  }
  if (header.e_phoff + header.e_phnum * sizeof(Elf64_Phdr) > image.size()) return core;
  for (int index = 0; index < header.e_phnum; ++index) {
    Elf64_Phdr program;
    std::memcpy(&program, image.data() + header.e_phoff + index * sizeof(Elf64_Phdr),
                sizeof(program));
    if (program.p_type == PT_LOAD) ++core.memory_areas;
    if (program.p_type == PT_NOTE && program.p_offset + program.p_filesz <= image.size()) {
      ReadNotes(image, program.p_offset, program.p_filesz, &core);
    }
  }
  core.valid = true;
  return core;
}

std::vector<std::string> DumpFilesIn(const std::string& directory) {
  static const std::regex kDumpName(R"(\[register\]DUMP[0-9]{17}\.dmp)");
  std::vector<std::string> names;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = readdir(listing)) {
    if (std::regex_match(entry->d_name, kDumpName)) names.push_back(entry->d_name);
  }
  closedir(listing);
  return names;
}

std::string RunGdb(const std::string& executable, const std::string& dump,
                   const std::vector<std::string>& commands) {
  std::string command = "gdb -batch -nx -q -ex 'set debuginfod enabled off'";
  // Single quotes keep the shell from splitting a command, so a command must not contain one
  // itself.
  for (const std::string& each : commands) command += " -ex '" + each + "'";
  command += " '" + executable + "' '" + dump + "' 2>&1";
  std::string output;
  // pclose as the deleter waits for gdb to end on return; it is not called when popen gave null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return output;
  std::array<char, 4096> chunk;
  while (const size_t bytes = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) {
    output.append(chunk.data(), bytes);
  }
  return output;
}

}  // namespace crash_test
