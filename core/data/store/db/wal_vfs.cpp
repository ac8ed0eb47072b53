// Write-ahead log writes gathered per connection; everything else goes straight to the system's
// file layer.
//
// What is gathered: a run of appends that begins with a frame header or the log's own header.
// The run is handed on when the frame that ends a transaction (its header says how large the
// database is after the commit) has been written, and before anything else touches the file:
// a read, a sync, a size, a truncation, a write elsewhere. So a commit's frames are in the file
// before SQLite publishes them to other connections (which happens after the last frame is
// written, in shared memory that this layer never delays), and before the commit returns. A
// failed hand-on is the failure of the write, sync or read that caused it, as if the system
// had refused that call.
#include "core/data/store/db/wal_vfs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "deps/sqlite3/sqlite3.h"

namespace vorel::store::wal_vfs {
namespace {

// SQLite's sizes for a log: its header, and a frame's header before each page.
constexpr int kLogHeader = 32;
constexpr int kFrameHeader = 24;
// Large enough for a commit of a few hundred pages; handed on in writes of at most 64 KiB, as
// the system layer takes no more than 128 KiB in one call.
constexpr sqlite3_int64 kGather = sqlite3_int64{1} << 20;
constexpr sqlite3_int64 kWriteAtMost = sqlite3_int64{1} << 16;

struct LogFile {
  sqlite3_file base;     // this layer's methods
  sqlite3_file* real;    // the system layer's file, placed after this struct
  char* buffer;          // kGather bytes once the first run starts
  sqlite3_int64 start;   // the file offset of buffer[0]
  sqlite3_int64 length;  // bytes gathered
  bool commit_next;      // the last write was a commit's frame header: its page ends the run
};

constexpr std::size_t kRealOffset = (sizeof(LogFile) + 15) / 16 * 16;

sqlite3_vfs g_vfs;
sqlite3_vfs* g_real = nullptr;

LogFile* log_of(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return log_of(f)->real; }

// Hands the gathered run to the file; on failure the run is dropped with it, as a refused write
// would have been.
int hand_on(LogFile* f) {
  int rc = SQLITE_OK;
  for (sqlite3_int64 at = 0; at < f->length && rc == SQLITE_OK; at += kWriteAtMost) {
    const auto amount = static_cast<int>(std::min(kWriteAtMost, f->length - at));
    rc = f->real->pMethods->xWrite(f->real, f->buffer + at, amount, f->start + at);
  }
  f->length = 0;
  f->commit_next = false;
  return rc;
}

bool is_commit_header(const void* data, int amount) {
  if (amount != kFrameHeader) return false;
  const auto* b = static_cast<const unsigned char*>(data);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

int log_close(sqlite3_file* file) {
  LogFile* f = log_of(file);
  const int handed = hand_on(f);
  const int rc = f->real->pMethods->xClose(f->real);
  std::free(f->buffer);
  f->~LogFile();
  return handed != SQLITE_OK ? handed : rc;
}

int log_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  if (int rc = hand_on(log_of(file)); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xRead(real_of(file), out, amount, offset);
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  LogFile* f = log_of(file);
  const bool appends = f->length > 0 && offset == f->start + f->length;
  if (appends && f->length + amount <= kGather) {
    std::memcpy(f->buffer + f->length, data, static_cast<std::size_t>(amount));
    f->length += amount;
    if (f->commit_next) return hand_on(f);
    f->commit_next = is_commit_header(data, amount);
    return SQLITE_OK;
  }
  if (int rc = hand_on(f); rc != SQLITE_OK) return rc;
  // A run starts only at the log's header or at the header of a frame that does not end a
  // transaction: a lone commit frame or a rewrite in place goes straight to the file.
  const bool starts_run = (amount == kLogHeader && offset == 0) ||
                          (amount == kFrameHeader && !is_commit_header(data, amount));
  if (!starts_run) return f->real->pMethods->xWrite(f->real, data, amount, offset);
  if (!f->buffer) {
    f->buffer = static_cast<char*>(std::malloc(kGather));
    if (!f->buffer) return SQLITE_IOERR_NOMEM;
  }
  std::memcpy(f->buffer, data, static_cast<std::size_t>(amount));
  f->start = offset;
  f->length = amount;
  return SQLITE_OK;
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (int rc = hand_on(log_of(file)); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xTruncate(real_of(file), size);
}

int log_sync(sqlite3_file* file, int flags) {
  if (int rc = hand_on(log_of(file)); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xSync(real_of(file), flags);
}

int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (int rc = hand_on(log_of(file)); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xFileSize(real_of(file), size);
}

int log_lock(sqlite3_file* file, int level) {
  return real_of(file)->pMethods->xLock(real_of(file), level);
}

int log_unlock(sqlite3_file* file, int level) {
  if (int rc = hand_on(log_of(file)); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xUnlock(real_of(file), level);
}

int log_check_reserved(sqlite3_file* file, int* out) {
  return real_of(file)->pMethods->xCheckReservedLock(real_of(file), out);
}

int log_file_control(sqlite3_file* file, int op, void* arg) {
  if (int rc = hand_on(log_of(file)); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xFileControl(real_of(file), op, arg);
}

int log_sector_size(sqlite3_file* file) {
  return real_of(file)->pMethods->xSectorSize(real_of(file));
}

int log_device(sqlite3_file* file) {
  return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
}

// A log file maps no shared memory and is not memory-mapped; these only pass the calls on.
int log_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  sqlite3_file* r = real_of(file);
  if (r->pMethods->iVersion < 2 || !r->pMethods->xShmMap) return SQLITE_IOERR_SHMMAP;
  return r->pMethods->xShmMap(r, page, size, extend, out);
}

int log_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* r = real_of(file);
  if (r->pMethods->iVersion < 2 || !r->pMethods->xShmLock) return SQLITE_IOERR_SHMLOCK;
  return r->pMethods->xShmLock(r, offset, n, flags);
}

void log_shm_barrier(sqlite3_file* file) {
  sqlite3_file* r = real_of(file);
  if (r->pMethods->iVersion >= 2 && r->pMethods->xShmBarrier) r->pMethods->xShmBarrier(r);
}

int log_shm_unmap(sqlite3_file* file, int remove) {
  sqlite3_file* r = real_of(file);
  if (r->pMethods->iVersion < 2 || !r->pMethods->xShmUnmap) return SQLITE_OK;
  return r->pMethods->xShmUnmap(r, remove);
}

int log_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;  // no mapping: SQLite reads instead
  return SQLITE_OK;
}

int log_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kLogMethods = {
    3,
    log_close,
    log_read,
    log_write,
    log_truncate,
    log_sync,
    log_file_size,
    log_lock,
    log_unlock,
    log_check_reserved,
    log_file_control,
    log_sector_size,
    log_device,
    log_shm_map,
    log_shm_lock,
    log_shm_barrier,
    log_shm_unmap,
    log_fetch,
    log_unfetch,
};

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  // Every other file is the system layer's own, in the room SQLite gave this one.
  if (!(flags & SQLITE_OPEN_WAL)) return g_real->xOpen(g_real, name, file, flags, out_flags);
  auto* f = new (file) LogFile{};
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  std::memset(f->real, 0, static_cast<std::size_t>(g_real->szOsFile));
  const int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    f->~LogFile();
    file->pMethods = nullptr;
    return rc;
  }
  f->base.pMethods = &kLogMethods;
  return SQLITE_OK;
}

int install_once() {
  g_real = sqlite3_vfs_find(nullptr);
  if (!g_real) return SQLITE_ERROR;
  g_vfs = *g_real;
  g_vfs.zName = "vorel-gathered-log";
  g_vfs.pNext = nullptr;
  g_vfs.szOsFile = static_cast<int>(kRealOffset) + g_real->szOsFile;
  g_vfs.xOpen = open_file;
  return sqlite3_vfs_register(&g_vfs, 1);
}

}  // namespace

int install() {
  static std::once_flag once;
  static int rc = SQLITE_OK;
  std::call_once(once, [] { rc = install_once(); });
  return rc;
}

}  // namespace vorel::store::wal_vfs
