#include "log/files_manage.h"

#include <cstdarg>
#include <cstring>
#include <utility>

#include "platform/crash_thread.h"

namespace {

constexpr int kIdlePollMs = 1;

// Room for the root directory in front of each relative path; the relative
// parts keep the sizes the file names were laid out for.
constexpr size_t kRootDirBytes = 256;
constexpr size_t kLogPathBytes = kRootDirBytes + 256;
constexpr size_t kCacheObjPathBytes = kRootDirBytes + 128;
constexpr size_t kCacheObjDirBytes = kRootDirBytes + 64;
constexpr size_t kOrderIdPathBytes = kRootDirBytes + 64;

constexpr uint64_t kCacheObjIdBytes = 4;
constexpr uint64_t kCacheObjNameBytes = 64;
constexpr uint64_t kCacheObjTextOffset = kCacheObjIdBytes + kCacheObjNameBytes;
constexpr const char* kOrderIdFileName = "Order.file";

// Formats a path; false when it had to be cut, so that a cut path is never
// opened in place of the real one.
bool FormatPath(char* out, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

bool FormatPath(char* out, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(out, size, format, args);
  va_end(args);
  return written >= 0 && static_cast<size_t>(written) < size;
}

// Payload texts end at their NUL, or at the payload's end if a producer left
// the NUL out.
int TextLength(const uint8_t* text, uint64_t room) {
  return static_cast<int>(strnlen(reinterpret_cast<const char*>(text), room));
}

// Replaces the whole file at `path` with `text`; false when it cannot be
// opened.
bool ReplaceFile(const char* path, const uint8_t* text, uint64_t room) {
  std::FILE* file = std::fopen(path, "w+");
  if (file == nullptr) return false;
  std::fprintf(file, "%.*s", TextLength(text, room), reinterpret_cast<const char*>(text));
  std::fclose(file);
  return true;
}

}  // namespace

CFilesManage* CFilesManage::GetInstance() {
  static CFilesManage instance;
  return &instance;
}

CFilesManage::CFilesManage(FileWriterSetup setup)
    : queue_(new CMsgQueue()),
      root_dir_(std::move(setup.root_dir)),
      clock_(std::move(setup.clock)),
      console_(setup.console) {}

CFilesManage::~CFilesManage() {
  StopWriterThread();
  delete queue_;
}

void CFilesManage::SetName(const char* name) { name_ = name; }

void CFilesManage::StartWriterThread() {
  if (thread_.joinable()) return;
  stop_.store(false, std::memory_order_release);
  thread_ = std::thread(&CFilesManage::Run, this);
}

void CFilesManage::StopWriterThread() {
  if (!thread_.joinable()) return;
  stop_.store(true, std::memory_order_release);
  // An exit begun on the writer thread itself cannot wait for that thread;
  // it never returns to the loop, so letting it go is safe.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

void CFilesManage::Run(void* instance) {
  // A stack overflow on this thread must still reach the crash guard.
  platform::PrepareThreadForCrashes();
  auto* self = static_cast<CFilesManage*>(instance);
  // Stop is checked between swaps, not only when idle, so that a steady
  // stream of records cannot hold up the exit.
  while (!self->stop_.load(std::memory_order_acquire)) {
    if (self->queue_->Count() != 0) {
      self->DrainOnce();
      continue;
    }
    platform::SleepMilliseconds(kIdlePollMs);
  }
  // Everything queued before the stop request is in the write side now.
  if (self->queue_->Count() != 0) self->DrainOnce();
}

void CFilesManage::DrainOnce() { ProcessRecords(queue_->Swap()); }

bool CFilesManage::QueueCacheObj(uint32_t type, int32_t id, const char* name, const char* text) {
  uint8_t head[kCacheObjTextOffset] = {};
  std::memcpy(head, &id, kCacheObjIdBytes);
  std::strncpy(reinterpret_cast<char*>(head + kCacheObjIdBytes), name, kCacheObjNameBytes - 1);
  return queue_->Push(FILE_MSG_CACHE_OBJ, type, head, sizeof(head), text, std::strlen(text) + 1);
}

bool CFilesManage::QueueOrderId(uint32_t type, const char* text) {
  return queue_->Push(FILE_MSG_ORDER_ID, type, text, std::strlen(text) + 1);
}

void CFilesManage::ProcessRecords(const CMsgBuffer& buffer) {
  uint64_t offset = 0;
  while (buffer.used - offset >= kRecordHeaderBytes) {
    const RecordHeader header = ReadRecordHeader(buffer.data + offset);
    const uint64_t room = buffer.used - offset - kRecordHeaderBytes;
    if (header.len > room) return;
    ProcessMsg(header.kind, header.type, buffer.data + offset + kRecordHeaderBytes, header.len);
    offset += kRecordHeaderBytes + header.len;
  }
}

void CFilesManage::ProcessMsg(uint32_t kind, uint32_t type, const uint8_t* payload, uint64_t len) {
  switch (kind) {
    case FILE_MSG_LOG:
      WriteLogRecord(payload, len);
      return;
    case FILE_MSG_CACHE_OBJ:
      ProcessCacheObj(type, payload, len);
      return;
    case FILE_MSG_ORDER_ID:
      ProcessOrderId(type, payload, len);
      return;
    default:
      std::fprintf(console_, "CFilesManage::ProcessMsg error type: %d", static_cast<int>(type));
      std::fflush(console_);
      return;
  }
}

// The file is named by the date the writer performs the record, not by the
// line's stamp. While day and month stay those of the last file, its stored
// date (year included) names the file.
void CFilesManage::WriteLogRecord(const uint8_t* payload, uint64_t len) {
  const platform::LocalTime now = clock_();
  const bool same_day = now.day == file_date_.day && now.month == file_date_.month;
  const FileDate date = same_day ? file_date_ : FileDate{now.year, now.month, now.day};
  char path[kLogPathBytes];
  const bool formed = FormatPath(path, sizeof(path), "%s/log/%04d%02d%02d_%s.log",
                                 root_dir_.c_str(), date.year, date.month, date.day, name_.c_str());
  std::FILE* file = formed ? std::fopen(path, "ab") : nullptr;
  if (file == nullptr) {
    PrintOpenFailure(path);
    return;
  }
  file_date_ = date;
  std::fprintf(file, "%.*s", TextLength(payload, len), reinterpret_cast<const char*>(payload));
  std::fclose(file);
}

void CFilesManage::ProcessCacheObj(uint32_t type, const uint8_t* payload, uint64_t len) {
  if (len < kCacheObjTextOffset) return;
  int32_t id;
  std::memcpy(&id, payload, kCacheObjIdBytes);
  const uint8_t* name = payload + kCacheObjIdBytes;
  char path[kCacheObjPathBytes];
  const bool formed =
      FormatPath(path, sizeof(path), "%s/cache_obj/%d/%.*s", root_dir_.c_str(), id,
                 TextLength(name, kCacheObjNameBytes), reinterpret_cast<const char*>(name));
  if (type == CACHE_OBJ_DELETE) {
    if (formed) std::remove(path);
    return;
  }
  if (type != CACHE_OBJ_SAVE) return;
  if (formed) std::remove(path);
  char dir[kCacheObjDirBytes];
  if (FormatPath(dir, sizeof(dir), "%s/cache_obj/%d", root_dir_.c_str(), id))
    platform::MakeDirectory(dir);
  const uint8_t* text = payload + kCacheObjTextOffset;
  if (!formed || !ReplaceFile(path, text, len - kCacheObjTextOffset)) PrintOpenFailure(path);
}

void CFilesManage::ProcessOrderId(uint32_t type, const uint8_t* payload, uint64_t len) {
  if (type != ORDER_ID_SAVE) return;
  char dir[kOrderIdPathBytes];
  if (FormatPath(dir, sizeof(dir), "%s/order_id", root_dir_.c_str())) platform::MakeDirectory(dir);
  char path[kOrderIdPathBytes];
  const bool formed =
      FormatPath(path, sizeof(path), "%s/order_id/%s", root_dir_.c_str(), kOrderIdFileName);
  if (!formed || !ReplaceFile(path, payload, len)) PrintOpenFailure(path);
}

void CFilesManage::PrintOpenFailure(const char* path) {
  std::fprintf(console_, "The file %s was not opened\n", path);
  std::fflush(console_);
}
