// CFilesManage: the background file writer.
//
// It owns the log queue and one thread (Run) that drains it: kind-1 records
// are appended to the day's log file ROOT/log/YYYYMMDD_NAME.log, kind-2 and
// kind-3 records write or delete cache-object and order-id files. The
// process uses one instance, GetInstance(); tests build their own with a
// root directory, a clock and a console stream of their choosing.
//
// Threads: producers on any thread reach only queue(), QueueCacheObj and
// QueueOrderId. SetName and StartWriterThread belong to the thread that set
// the writer up, before records are written. Once the thread runs, it alone
// calls ProcessRecords/ProcessMsg and touches file_date_; without a thread a
// test may call them itself. The writer has no lock of its own; the queue's
// lock is the only one.
//
// Lifetime: destruction tells the thread to stop, lets it write the records
// queued so far, joins it and only then releases the queue. Producers must
// have stopped logging by then; in the service the only producer is the main
// thread, which is the one running the exit. Records queued on a writer whose
// thread never ran are released unwritten.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "log/msg_queue.h"
#include "platform/platform.h"

// The writer's source of the local date; called on the writer thread.
using LocalClock = std::function<platform::LocalTime()>;

struct FileWriterSetup {
  std::string root_dir = ".";  // "log", "cache_obj", "order_id" live under it
  LocalClock clock = platform::LocalNow;
  std::FILE* console = stdout;  // where failure messages are printed
};

class CFilesManage {
 public:
  // The process's writer, created on the first call (thread-safe) with the
  // working directory as root, and destroyed at process exit.
  static CFilesManage* GetInstance();

  explicit CFilesManage(FileWriterSetup setup = FileWriterSetup());
  ~CFilesManage();
  CFilesManage(const CFilesManage&) = delete;
  CFilesManage& operator=(const CFilesManage&) = delete;

  // The name in the log file names. Set before the thread starts, never after.
  void SetName(const char* name);

  // Starts Run on a new thread with this instance; a second call does nothing.
  void StartWriterThread();

  // Tells the thread to stop, waits until it has written the records queued
  // before this call and has ended. Does nothing when no thread runs.
  void StopWriterThread();

  // The writer thread's procedure; `instance` is the CFilesManage. Polls the
  // queue every 1 ms while idle and drains it without sleeping while records
  // keep coming, until told to stop.
  static void Run(void* instance);

  CMsgQueue* queue() { return queue_; }

  // Queue a cache-object record (kind 2) for ROOT/cache_obj/ID/NAME or an
  // order-id record (kind 3). `name` is cut to 63 bytes. False when the
  // queue is full.
  bool QueueCacheObj(uint32_t type, int32_t id, const char* name, const char* text);
  bool QueueOrderId(uint32_t type, const char* text);

  // Performs every whole record of `buffer` in order. The walk ends at the
  // first record whose header or payload would reach past buffer.used.
  void ProcessRecords(const CMsgBuffer& buffer);

  // Performs one record with its `len`-byte payload. Failures are printed on
  // the console and not reported to the caller; the record is then lost.
  void ProcessMsg(uint32_t kind, uint32_t type, const uint8_t* payload, uint64_t len);

 private:
  struct FileDate {
    int year;
    int month;
    int day;
  };

  void WriteLogRecord(const uint8_t* payload, uint64_t len);
  void ProcessCacheObj(uint32_t type, const uint8_t* payload, uint64_t len);
  void ProcessOrderId(uint32_t type, const uint8_t* payload, uint64_t len);
  void PrintOpenFailure(const char* path);
  void DrainOnce();

  CMsgQueue* queue_;  // owned
  std::atomic<bool> stop_{false};
  FileDate file_date_{0, 0, 0};  // of the log file opened last; zero never matches
  std::string name_;
  const std::string root_dir_;
  const LocalClock clock_;
  std::FILE* const console_;
  std::thread thread_;
};
