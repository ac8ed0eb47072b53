// Moving the Osty data folder's entries into the data folder and renaming its database, with
// SQLite's own locking as the guard against Osty still running.
#include "core/data/rename/rename.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <unicode/unistr.h>

#include "core/data/store/db/connection.h"
#include "deps/sqlite3/sqlite3.h"

namespace vorel::rename {

namespace fs = std::filesystem;

namespace {

// Read-write, create, URI file names, no mutex.
constexpr int kOpenFlags = 0x8046;
static_assert(kOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

constexpr std::string_view kStillInUse =
    "Osty is still using its data. Quit Osty, then open Vorel again.";

Error still_in_use() { return Error::other(std::string(kStillInUse)); }

// Text for a message; bytes that are not UTF-8 become U+FFFD.
std::string lossy(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toUTF8String(out);
  return out;
}

// Whether p is known to exist, and known not to: an entry that cannot be examined is neither,
// and every decision below treats that doubt as the choice that moves nothing.
bool surely_exists(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}
bool surely_absent(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
}

Result<std::vector<fs::path>> list_names(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path().filename());
  if (ec) return std::unexpected(Error::io(ec.message()));
  return out;
}

// Renames from to to, refusing to replace anything already at to.
Result<void> move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(Error::from_errno(errno));
  // The file system cannot refuse by itself; check first.
  if (!surely_absent(to)) return std::unexpected(Error::from_errno(EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(Error::from_errno(errno));
  return {};
}

// "PRAGMA journal_mode = DELETE" on db: the mode now in force, or none when the statement failed.
std::optional<std::string> switch_to_delete_mode(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode = DELETE", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::nullopt;
  }
  std::optional<std::string> mode;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    mode = text ? text : "";
  }
  sqlite3_finalize(st);
  return mode;
}

// Moves every entry of "Osty" beside data_dir into data_dir, when the folders are the program's
// own and the data folder has no database yet.
Result<void> move_osty_folder(const fs::path& data_dir) {
  if (!data_dir.has_parent_path() || data_dir.filename() != "Vorel") return {};
  const fs::path osty = data_dir.parent_path() / "Osty";
  if (!surely_exists(osty / "osty.sqlite")) return {};
  if (!surely_absent(data_dir / "vorel.sqlite")) return {};

  VOREL_ASSIGN(auto names, list_names(osty));
  for (const auto& name : names) {
    if (surely_absent(data_dir / name)) continue;
    return std::unexpected(Error::other("Both " + lossy(osty.string()) + " and " +
                                        lossy(data_dir.string()) + " hold " + lossy(name.string()) +
                                        "; move Osty's data by hand."));
  }
  VOREL_TRY(leave_wal(osty / "osty.sqlite"));

  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(Error::io(ec.message()));
  VOREL_ASSIGN(names, list_names(osty));
  for (const auto& name : names) VOREL_TRY(move_no_replace(osty / name, data_dir / name));
  // Only an empty folder goes; anything that appeared meanwhile keeps it.
  fs::remove(osty, ec);
  return {};
}

// Renames a lone "osty.sqlite" in data_dir to "vorel.sqlite".
Result<void> rename_database(const fs::path& data_dir) {
  const fs::path old_db = data_dir / "osty.sqlite";
  const fs::path new_db = data_dir / "vorel.sqlite";
  if (!surely_exists(old_db)) return {};
  if (!surely_absent(new_db)) return {};
  VOREL_TRY(leave_wal(old_db));
  VOREL_TRY(move_no_replace(old_db, new_db));
  std::error_code ec;
  fs::remove(data_dir / "osty.sqlite-shm", ec);
  return {};
}

}  // namespace

Result<void> leave_wal(const fs::path& db) {
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(db.c_str(), &conn, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = store::detail::sqlite_error(conn, rc);
    sqlite3_close(conn);
    return std::unexpected(std::move(e));
  }
  std::optional<std::string> mode = switch_to_delete_mode(conn);
  rc = sqlite3_close(conn);
  if (rc != SQLITE_OK) return std::unexpected(store::detail::sqlite_error(nullptr, rc));
  // SQLite keeps WAL mode, or refuses outright, while another connection has the file open.
  if (!mode || *mode != "delete") return std::unexpected(still_in_use());
  if (!surely_absent(db.string() + "-wal")) return std::unexpected(still_in_use());
  return {};
}

Result<void> adopt_osty_data(const fs::path& data_dir) {
  // "…/Vorel/" names the same folder as "…/Vorel".
  const fs::path dir = data_dir.has_filename() ? data_dir : data_dir.parent_path();
  VOREL_TRY(move_osty_folder(dir));
  return rename_database(dir);
}

}  // namespace vorel::rename
