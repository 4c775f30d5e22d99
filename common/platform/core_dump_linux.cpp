/*
 * Writes an ELF core file of the running process without allocating. WriteCoreDump records the
 * failing thread, stops the others and keeps them stopped while WriteImage lists the memory areas,
 * builds the notes and fixes every file offset. The headers and notes go out first, then each area
 * is copied from the process's memory file to its planned offset. All writes name their offset, so
 * skipped pages need no seeking. The static tables are shared by these steps, and the thread table
 * must be filled before WriteImage runs.
 */
#include "platform/core_dump.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/core_notes_linux.h"
#include "platform/crash_note_linux.h"
#include "platform/crash_state_linux.h"
#include "platform/process_mappings_linux.h"
#include "platform/thread_snapshot_linux.h"

#if !defined(__x86_64__)
#error "the core file layout here is that of x86-64"
#endif

namespace platform {

namespace {

// File layout:
//
//   +-------------+---------------------+-------+-----+------------------+--
//   | ELF header  | program headers:    | notes | pad | area 1 | area 2  | ...
//   | (ET_CORE)   | 1 PT_NOTE, 1 PT_LOAD|       |     | page-aligned,    |
//   |             | per memory area     |       |     | zero pages holes |
//   +-------------+---------------------+-------+-----+------------------+--
constexpr size_t kPageBytes = 4096;
constexpr size_t kNotesBytes = 512 * 1024;
constexpr size_t kCopyChunkBytes = 1024 * 1024;

// Static because nothing may be allocated during a dump, and g_chunk alone, at 1 MiB, is a heavy
// load for a handler's stack.
ThreadRecord g_threads[kMaxDumpThreads];
Mapping g_mappings[kMaxDumpMappings];
Elf64_Phdr g_program_headers[kMaxDumpMappings + 1];
alignas(8) char g_notes[kNotesBytes];
alignas(kPageBytes) unsigned char g_chunk[kCopyChunkBytes];

std::uint64_t RoundUpToPage(std::uint64_t value) {
  // Adding 4095 and clearing the low 12 bits turns 4097 into 8192 and leaves 4096 unchanged.
  return (value + kPageBytes - 1) & ~static_cast<std::uint64_t>(kPageBytes - 1);
}

bool WriteAt(int fd, const void* data, size_t bytes, std::uint64_t offset) {
  const char* from = static_cast<const char*>(data);
  while (bytes > 0) {
    // pwrite may accept fewer bytes than asked, so the loop continues from where it stopped.
    const ssize_t written = pwrite(fd, from, bytes, static_cast<off_t>(offset));
    if (written <= 0) return false;
    from += written;
    bytes -= static_cast<size_t>(written);
    offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

bool IsZero(const unsigned char* bytes, size_t count) {
  std::uint64_t any = 0;
  size_t index = 0;
  for (; index + sizeof(std::uint64_t) <= count; index += sizeof(std::uint64_t)) {
    std::uint64_t word;
    // memcpy reads the word without requiring alignment.
    memcpy(&word, bytes + index, sizeof(word));
    any |= word;
  }
  for (; index < count; ++index) any |= bytes[index];
  return any == 0;
}

// Writes the pages of `data` that are not all zero, joining neighbours into
// one write; the rest stays a hole in the file.
void WriteNonZeroPages(int fd, const unsigned char* data, size_t bytes, std::uint64_t offset) {
  // For pages data, data, zero, data this issues two writes: 8192 bytes at offset and 4096 bytes
  // at offset + 12288.
  size_t run_start = 0;
  bool in_run = false;
  for (size_t at = 0; at < bytes; at += kPageBytes) {
    const size_t page = bytes - at < kPageBytes ? bytes - at : kPageBytes;
    const bool zero = IsZero(data + at, page);
    if (!zero && !in_run) {
      run_start = at;
      in_run = true;
    } else if (zero && in_run) {
      WriteAt(fd, data + run_start, at - run_start, offset + run_start);
      in_run = false;
    }
  }
  if (in_run) WriteAt(fd, data + run_start, bytes - run_start, offset + run_start);
}

// Reads through the memory file rather than by pointer: a page that cannot
// be read fails the read cleanly instead of faulting, and stays a hole.
void CopyArea(int memory_fd, int dump_fd, const Mapping& area, std::uint64_t file_offset) {
  for (std::uint64_t address = area.start; address < area.end;) {
    const std::uint64_t left = area.end - address;
    const size_t wanted = left < kCopyChunkBytes ? static_cast<size_t>(left) : kCopyChunkBytes;
    const ssize_t got = pread(memory_fd, g_chunk, wanted, static_cast<off_t>(address));
    if (got <= 0) {
      // Skips a single page, not the whole chunk, so readable pages behind an unreadable one are
      // still tried.
      address += kPageBytes;
      continue;
    }
    // The file position is derived from the address, so data after a skipped page still lands
    // where the program header says.
    WriteNonZeroPages(dump_fd, g_chunk, static_cast<size_t>(got),
                      file_offset + (address - area.start));
    address += static_cast<std::uint64_t>(got);
  }
}

Elf64_Ehdr CoreHeader(int program_header_count) {
  // Fields not set below stay zero, which tells readers there is no section table.
  Elf64_Ehdr header{};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_ident[EI_OSABI] = ELFOSABI_NONE;
  header.e_type = ET_CORE;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = static_cast<Elf64_Half>(program_header_count);
  return header;
}

bool WriteImage(int fd, const CrashState& failing, int thread_count, const CrashNote& note) {
  const int area_count = ReadDumpableMappings(g_mappings, kMaxDumpMappings);
  // The notes are built before any offset is computed, since their size decides where the memory
  // areas start.
  const size_t notes_bytes =
      BuildCoreNotes(g_notes, sizeof(g_notes), g_threads, thread_count, failing, note);
  const int header_count = 1 + area_count;
  // With three areas there are four program headers, so the notes start at 64 + 4 * 56 = 288.
  const std::uint64_t notes_offset = sizeof(Elf64_Ehdr) + header_count * sizeof(Elf64_Phdr);

  Elf64_Phdr& notes_header = g_program_headers[0];
  notes_header = Elf64_Phdr{};
  notes_header.p_type = PT_NOTE;
  notes_header.p_offset = notes_offset;
  notes_header.p_filesz = notes_bytes;
  notes_header.p_align = 4;
  // Continuing that example, 5000 bytes of notes end at 5288 and the first area starts at 8192.
  // Starting on a page boundary keeps p_offset and p_vaddr congruent modulo p_align, as ELF
  // requires of loadable segments.
  std::uint64_t data_offset = RoundUpToPage(notes_offset + notes_bytes);
  for (int index = 0; index < area_count; ++index) {
    const Mapping& area = g_mappings[index];
    Elf64_Phdr& load = g_program_headers[1 + index];
    load = Elf64_Phdr{};
    load.p_type = PT_LOAD;
    load.p_flags = PF_R | (area.writable ? PF_W : 0) | (area.executable ? PF_X : 0);
    load.p_offset = data_offset;
    load.p_vaddr = area.start;
    // The file size equals the memory size even for areas with holes, because holes read back as
    // zeros.
    load.p_filesz = area.end - area.start;
    load.p_memsz = area.end - area.start;
    load.p_align = kPageBytes;
    data_offset += load.p_filesz;
  }

  const Elf64_Ehdr header = CoreHeader(header_count);
  if (!WriteAt(fd, &header, sizeof(header), 0) ||
      !WriteAt(fd, g_program_headers, header_count * sizeof(Elf64_Phdr), sizeof(header)) ||
      !WriteAt(fd, g_notes, notes_bytes, notes_offset)) {
    return false;
  }
  const int memory_fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (memory_fd >= 0) {
    for (int index = 0; index < area_count; ++index) {
      CopyArea(memory_fd, fd, g_mappings[index], g_program_headers[1 + index].p_offset);
    }
    close(memory_fd);
  }
  // The trailing pages may all be holes; the file must still reach the end
  // of the last area for a reader to accept it.
  return ftruncate(fd, static_cast<off_t>(data_offset)) == 0;
}

}  // namespace

bool PrepareCoreDumps() { return PrepareThreadSnapshots(); }

DumpFile CreateDumpFile(const char* path) {
  // O_TRUNC matters beyond replacing the file: without it, pages left as holes would show the
  // bytes of an older dump.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  return fd < 0 ? kNoDumpFile : fd;
}

void CloseDumpFile(DumpFile file) {
  // Accepts kNoDumpFile, so the result of a failed CreateDumpFile can be passed here.
  if (file != kNoDumpFile) close(static_cast<int>(file));
}

bool WriteCoreDump(DumpFile file, const CrashState& failing, int failing_thread_id) {
  const int fd = static_cast<int>(file);
  // Slot 0 is filled from the context saved at the failure, not from this thread's present
  // registers, which are already those of the dump code.
  RecordFromContext(failing.context, failing_thread_id, &g_threads[0]);
  RecordThreadPointer(&g_threads[0]);
  // Starts at 1 to count the failing thread, which is not among the others.
  int listed = 1;
  // The others are stored from slot 1, with the capacity reduced by one to match. If seven are
  // recorded, the note and the image both count eight.
  const int others =
      StopOtherThreads(failing_thread_id, g_threads + 1, kMaxDumpThreads - 1, &listed);
  CrashNote note{};
  note.reason = static_cast<std::uint32_t>(failing.reason);
  note.signal = failing.signal;
  note.address = failing.address;
  note.thread_id = failing_thread_id;
  note.threads_listed = listed;
  note.threads_recorded = 1 + others;
  // The result is held rather than returned at once, so the other threads are resumed after a
  // failed write too.
  const bool written = WriteImage(fd, failing, 1 + others, note);
  ResumeOtherThreads();
  return written;
}

}  // namespace platform
