// The file layer under every store connection: the system's own, except that a connection's
// writes to its write-ahead log are gathered and handed to the system together. SQLite writes a
// log frame as two small writes (its header, then the page), so a commit of a thousand pages
// made two thousand system calls; gathered, it makes a handful.
#pragma once

namespace vorel::store::wal_vfs {

// Makes the gathering file layer SQLite's default; once per process, before any connection
// opens. Returns an SQLite result code.
int install();

}  // namespace vorel::store::wal_vfs
