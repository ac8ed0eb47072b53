/*
 * Sorts attachments into runnable and not by fixed tables and leading bytes, reduces a name to a
 * single path component, and stores bytes under a chain of private folders. The three public
 * functions share no state. The runnable check passes the name through safeFileName first, so it
 * tests the extension that the cleaned name would have on disk. The writer uses folder and file
 * names exactly as given, so a caller must clean an attachment's name before passing it in. It
 * walks down by directory descriptor rather than by full path, so each check applies to the very
 * folder the next step uses.
 */
#include "app/state/reader/attachment_file.h"

#include "app/state/kit/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace vorel::app {

namespace {

// Content types the desktop runs, installs or hands to an interpreter.
constexpr std::array<std::string_view, 52> kRunnableTypes = {
    "application/x-executable",
    "application/x-pie-executable",
    "application/x-sharedlib",
    "application/x-elf",
    "application/x-object",
    "application/x-core",
    "application/x-mach-binary",
    "application/x-shellscript",
    "application/x-sh",
    "application/x-csh",
    "text/x-sh",
    "text/x-shellscript",
    "text/x-csh",
    "application/x-desktop",
    "application/x-kde-desktop",
    "application/x-msdownload",
    "application/x-ms-dos-executable",
    "application/x-msdos-program",
    "application/x-dosexec",
    "application/vnd.microsoft.portable-executable",
    "application/x-msi",
    "application/x-ms-installer",
    "application/x-ole-storage",
    "application/x-bat",
    "application/x-msdos-batch",
    "application/bat",
    "application/java-archive",
    "application/x-java-archive",
    "application/x-java-jnlp-file",
    "application/x-perl",
    "text/x-perl",
    "application/x-python",
    "application/x-python-code",
    "text/x-python",
    "text/x-python3",
    "application/x-ruby",
    "text/x-ruby",
    "application/x-php",
    "application/x-tcl",
    "text/x-tcl",
    "application/x-appimage",
    "application/vnd.appimage",
    "application/x-deb",
    "application/vnd.debian.binary-package",
    "application/x-rpm",
    "application/x-redhat-package-manager",
    "application/vnd.flatpak",
    "application/vnd.flatpak.ref",
    "application/vnd.flatpak.repo",
    "application/vnd.snap",
    "application/x-ms-shortcut",
    "application/x-powershell",
};

// Extensions of the same, as the desktop's opener decides by name first.
constexpr std::array<std::string_view, 48> kRunnableExtensions = {
    "desktop", "kdelnk",   "directory", "sh",      "bash",       "zsh",         "csh",  "ksh",
    "tcsh",    "fish",     "dash",      "command", "run",        "bin",         "elf",  "out",
    "so",      "appimage", "py",        "pyw",     "pyc",        "pl",          "pm",   "rb",
    "php",     "tcl",      "lua",       "exe",     "com",        "scr",         "msi",  "bat",
    "cmd",     "ps1",      "vbs",       "vbe",     "wsf",        "hta",         "pif",  "lnk",
    "jar",     "jnlp",     "deb",       "rpm",     "flatpakref", "flatpakrepo", "snap", "x86_64",
};

// The size test comes first, so the comparison cannot read past a short or empty input. The cast
// matters where char is signed: '\xfe' would be -2 there and never equal the byte 254.
bool startsWith(std::span<const uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), bytes.begin(),
                    [](char m, uint8_t b) { return static_cast<uint8_t>(m) == b; });
}

// Programs and scripts by their first bytes: ELF, a "#!" interpreter line, DOS/Windows "MZ",
// Mach-O and fat binaries, and a desktop entry anywhere in its first 4 KB.
bool runnableBytes(std::span<const uint8_t> bytes) {
  // The ELF literal is split because E is a hex digit and would otherwise be read as part of the
  // \x7f escape. None of these marks holds a zero byte, which would cut the view short.
  for (std::string_view magic :
       {std::string_view("\x7f"
                         "ELF"),
        std::string_view("#!"), std::string_view("MZ"), std::string_view("\xfe\xed\xfa\xce"),
        std::string_view("\xfe\xed\xfa\xcf"), std::string_view("\xce\xfa\xed\xfe"),
        std::string_view("\xcf\xfa\xed\xfe"), std::string_view("\xca\xfe\xba\xbe")}) {
    if (startsWith(bytes, magic)) return true;
  }
  // A UTF-8 mark before the interpreter line does not stop every shell.
  if (startsWith(bytes, "\xef\xbb\xbf#!")) return true;
  // Lower-casing the head makes the two searches below ignore case, and the 4096 cap bounds the
  // copy for large attachments.
  const std::string head = asciiLower(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                       std::min<size_t>(bytes.size(), 4096)));
  return head.find("[desktop entry]") != std::string::npos ||
         head.find("[kde desktop entry]") != std::string::npos;
}

std::string folderError(const std::string& path, const std::string& why) {
  return "Could not create the folder " + path + ": " + why;
}

}  // namespace

bool isRunnable(const std::string& name, const std::string& mimeType,
                std::span<const uint8_t> bytes) {
  // Parameters after the semicolon are cut and blanks removed, so "Text/X-Python; charset=utf-8"
  // is looked up as "text/x-python". Without a semicolon, find gives npos and the whole string is
  // kept.
  std::string type = asciiLower(mimeType.substr(0, mimeType.find(';')));
  type.erase(std::remove_if(type.begin(), type.end(), [](char c) { return c == ' ' || c == '\t'; }),
             type.end());
  // Table entries must be lower case and free of blanks to match. The declared array size must
  // equal the number of entries, since a spare slot would be an empty view that an absent content
  // type matches.
  if (std::find(kRunnableTypes.begin(), kRunnableTypes.end(), type) != kRunnableTypes.end()) {
    return true;
  }
  // Cleaning first defeats padding: "run.sh. " becomes "run.sh" and is caught as "sh". Only the
  // part after the last dot counts, and a name without a dot goes on to the byte check.
  const std::string file = asciiLower(safeFileName(name));
  if (const auto dot = file.rfind('.'); dot != std::string::npos) {
    const std::string_view extension = std::string_view(file).substr(dot + 1);
    if (std::find(kRunnableExtensions.begin(), kRunnableExtensions.end(), extension) !=
        kRunnableExtensions.end()) {
      return true;
    }
  }
  return runnableBytes(bytes);
}

std::string safeFileName(std::string name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Past the end the lookahead reads as 0, which is in none of the ranges below, so a sequence
    // cut off at the end is never skipped as if it were whole.
    const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
    const auto third = i + 2 < name.size() ? static_cast<unsigned char>(name[i + 2]) : 0;
    if (c == '/' || c == '\\') {
      out += '-';
    } else if (c < 0x20 || c == 0x7f) {
      // Control bytes: dropped.
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      ++i;  // a C1 control
    } else if (c == 0xd8 && next == 0x9c) {
      ++i;  // the Arabic letter mark
    } else if (c == 0xe2 && ((next == 0x80 && (third == 0x8e || third == 0x8f ||
                                               (third >= 0xaa && third <= 0xae))) ||
                             (next == 0x81 && third >= 0xa6 && third <= 0xa9))) {
      // Direction marks and overrides, which make "gpj.desktop" read as "desktop.jpg".
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  // A name made only of dots is emptied here and ends up as "attachment", so neither "." nor ".."
  // can come out.
  const size_t first = out.find_first_not_of('.');
  out.erase(0, first == std::string::npos ? out.size() : first);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // File systems take 255 bytes a name; the extension is kept and the cut falls between
  // characters.
  if (out.size() > 200) {
    const size_t dot = out.rfind('.');
    // An extension is kept only if it is at most 16 bytes including its dot; a longer tail is
    // treated as ordinary text and cut with the rest.
    const std::string extension =
        dot != std::string::npos && out.size() - dot <= 16 ? out.substr(dot) : std::string();
    // For a 250-byte name ending in ".pdf" the cut starts at 196. If byte 196 continues a UTF-8
    // character that began at 195, the cut moves back to 195 and the result is 199 bytes.
    size_t cut = 200 - extension.size();
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
    out = out.substr(0, cut) + extension;
  }
  return out.empty() ? "attachment" : out;
}

std::expected<std::string, std::string> writePrivateFile(const std::string& base,
                                                         const std::vector<std::string>& folders,
                                                         const std::string& name,
                                                         std::span<const uint8_t> bytes) {
  std::string path = base;
  // The base must already exist; it is not created, and the owner and mode checks below apply only
  // to the folders under it.
  int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(folderError(path, std::strerror(errno)));
  const uid_t me = ::geteuid();
  for (const std::string& folder : folders) {
    path += "/" + folder;
    // An existing entry is no error yet, because the open below decides whether it is a usable
    // folder.
    if (::mkdirat(dir, folder.c_str(), 0700) != 0 && errno != EEXIST) {
      const int error = errno;
      ::close(dir);
      return std::unexpected(folderError(path, std::strerror(error)));
    }
    const int next = ::openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, since the fstatat and close that follow may overwrite errno before the
    // message is built.
    const int error = errno;
    struct stat link {};
    const bool isLink = next < 0 &&
                        ::fstatat(dir, folder.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(link.st_mode);
    ::close(dir);
    if (next < 0) {
      return std::unexpected(
          folderError(path, isLink ? "it is a link, not a folder" : std::strerror(error)));
    }
    // The parent is already closed, so one directory descriptor is held at a time and each error
    // return has just that one to close.
    dir = next;
    struct stat info {};
    if (::fstat(dir, &info) != 0 || info.st_uid != me) {
      ::close(dir);
      return std::unexpected(folderError(path, "it belongs to another user"));
    }
    // The mask includes the setuid, setgid and sticky bits, so an existing folder at 0755 or 02700
    // is also reset to 0700.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(dir, 0700) != 0) {
      const int failed = errno;
      ::close(dir);
      return std::unexpected(folderError(path, std::strerror(failed)));
    }
  }
  path += "/" + name;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int file = ::openat(dir, name.c_str(), kFlags, 0600);
  // Tried once only: if another entry takes the name in between, O_EXCL fails again and the error
  // is returned. A directory at the name is not removed by unlinkat without AT_REMOVEDIR, so that
  // fails too.
  if (file < 0 && errno == EEXIST) {
    // An earlier copy, or whatever else sits at the name: removed, never written through.
    if (::unlinkat(dir, name.c_str(), 0) == 0) file = ::openat(dir, name.c_str(), kFlags, 0600);
  }
  if (file < 0) {
    const int error = errno;
    ::close(dir);
    return std::unexpected("Could not write " + name + ": " + std::strerror(error));
  }
  size_t done = 0;
  int error = 0;
  // A write may take fewer bytes than asked, so the loop resumes at the offset reached. Empty
  // input skips it and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(file, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so it is reported as EIO instead of looping forever.
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts, but an earlier
  // error is kept as the cause.
  if (::close(file) != 0 && error == 0) error = errno;
  // A partial file is removed so that a truncated attachment is not left under the name; this
  // needs the directory descriptor still open.
  if (error != 0) ::unlinkat(dir, name.c_str(), 0);
  ::close(dir);
  if (error != 0) return std::unexpected("Could not write " + name + ": " + std::strerror(error));
  return path;
}

}  // namespace vorel::app
