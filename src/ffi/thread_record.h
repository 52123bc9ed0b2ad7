// What the library keeps for each thread that calls it: the thread's last
// error text (last_error.h) and one spare host buffer (c_types.h). Made on
// the thread's first touch and released when the thread ends, also when that
// first touch is itself in thread-exit code. Never released: a record first
// made in the last round of key destructors, and those of threads still
// running at dlclose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quendrel::ffi {

struct ThreadRecord {
  ThreadRecord() = default;
  ThreadRecord(const ThreadRecord&) = delete;
  ThreadRecord& operator=(const ThreadRecord&) = delete;
  ~ThreadRecord();

  std::string last_error;
  // A host buffer the thread handed back, kept for its next result of about
  // the same size (see c_types.cpp); malloc memory of spare_size usable
  // bytes, or null.
  uint8_t* spare = nullptr;
  size_t spare_size = 0;
};

// The calling thread's record, made on first touch; null when none can be
// kept: the thread's record has been released (the thread is ending), the
// library is being unloaded, or the process is out of thread keys. Exhausted
// memory ends the process.
ThreadRecord* thread_record();
// The calling thread's record if it has one; never makes one.
ThreadRecord* existing_thread_record();
// Whether the calling thread's record has been released: it is ending.
bool thread_record_released();
// Whether records of threads that end from now on are still released: false
// once the library has begun to unload. What a thread keeps after that is
// never given back, so nothing more should be kept.
bool thread_records_live();

}  // namespace quendrel::ffi
