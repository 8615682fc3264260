// The file layer on Win32: UTF-16 paths through the wide API, every file opened so that
// others may read, write, rename and remove it meanwhile (as a POSIX descriptor allows),
// and the entries of a held folder reached relative to its handle, never by its path
// looked up again.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/files_native.h"
#include "core/utf16.h"

namespace ml {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Windows 10's information class of the POSIX-semantics delete, and the native classes
// of the rename, by their documented values: mingw-w64's headers leave them out.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr auto kRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t held(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }
static_assert(kNoHandle == -1, "INVALID_HANDLE_VALUE is the handle -1");

// Closes on every way out unless released.
struct Owned {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Owned() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }
};

// The errno of a Win32 error where one means the same, so that a failure reads alike on
// every system; 0 where none does.
int errno_of(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_DELETE_PENDING:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return 0;
  }
}

// The system's own words for an error without an errno, in UTF-8, without the line end.
std::string system_text(DWORD err) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring_view words(text, n);
  while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' || words.back() == L' '))
    words.remove_suffix(1);
  std::string out = utf8_of(words);
  ::LocalFree(text);
  return out.empty() ? "Windows error " + std::to_string(err) : out;
}

Error win_error(DWORD err) {
  const int e = errno_of(err);
  return Error{e != 0 ? os_error_text(e) : system_text(err), ErrorKind::storage};
}

Error last_error() { return win_error(::GetLastError()); }

bool is_directory_at(const fs::path& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A file that could not be opened for writing: a folder in its place is named as such
// (Windows says only "access denied").
Error write_open_error(const fs::path& path) {
  const DWORD err = ::GetLastError();
  if ((err == ERROR_ACCESS_DENIED || err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) &&
      is_directory_at(path))
    return Error{os_error_text(EISDIR), ErrorKind::storage};
  return win_error(err);
}

// True when an open handle is a reparse point that names another entry (a symbolic
// link, a junction): what POSIX calls a link. Other reparse points (a file kept in the
// cloud, say) are files and folders like any other.
bool is_link_handle(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(tag.ReparseTag);
}

DWORD attributes_of(HANDLE h) {
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info))
    return INVALID_FILE_ATTRIBUTES;
  return info.FileAttributes;
}

// The entry `name` directly in the folder `dir`, opened relative to the folder's handle
// (as openat does): the folder's path is never looked up again, so a folder renamed or
// swapped meanwhile cannot send the open elsewhere. A link at `name` is opened itself,
// never followed. Synchronous reads and writes; on failure, INVALID_HANDLE_VALUE with
// the Win32 error in `err`.
HANDLE open_in(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
               ULONG options, DWORD& err) {
  UNICODE_STRING uname;
  uname.Buffer = const_cast<wchar_t*>(name.c_str());
  uname.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  uname.MaximumLength = uname.Length;
  OBJECT_ATTRIBUTES attrs;
  // Case-blind, as every Win32 look-up is.
  InitializeObjectAttributes(&attrs, &uname, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = INVALID_HANDLE_VALUE;
  const NTSTATUS st = ::NtCreateFile(&h, access | SYNCHRONIZE, &attrs, &io, nullptr,
                                     FILE_ATTRIBUTE_NORMAL, kShareAll, disposition,
                                     options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                                     nullptr, 0);
  if (NT_SUCCESS(st)) return h;
  err = ::RtlNtStatusToDosError(st);
  return INVALID_HANDLE_VALUE;
}

bool posix_semantics_unsupported(DWORD err) {
  return err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED ||
         err == ERROR_INVALID_FUNCTION;
}

// Removes the open file `h` (opened with DELETE access). With POSIX semantics where the
// file system has them, its name is gone at once even while others hold it open;
// otherwise it goes when the last of them closes it.
bool delete_open(HANDLE h) {
  FILE_DISPOSITION_INFO_EX ex{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
  if (::SetFileInformationByHandle(h, kDispositionInfoEx, &ex, sizeof ex)) return true;
  if (!posix_semantics_unsupported(::GetLastError())) return false;
  FILE_DISPOSITION_INFO plain{TRUE};
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain);
}

// Names the open file `h` (opened with DELETE access) `name` in the open folder
// `folder`, replacing a file there when `replace`; with `posix`, by POSIX semantics. 0
// or the Win32 error. Asked of the kernel directly: the Win32 call would make the name a
// path of its own (Wine's, from the working directory) instead of one in `folder`.
DWORD set_name(HANDLE h, HANDLE folder, std::wstring_view name, bool replace, bool posix) {
  const std::size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  if (posix)
    info->Flags = FILE_RENAME_FLAG_POSIX_SEMANTICS | (replace ? FILE_RENAME_FLAG_REPLACE_IF_EXISTS : 0);
  else
    info->ReplaceIfExists = replace;
  info->RootDirectory = folder;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, name.data(), bytes);
  IO_STATUS_BLOCK io{};
  const NTSTATUS st = ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(buf.size()),
                                             posix ? kRenameInformationEx : kRenameInformation);
  return NT_SUCCESS(st) ? 0 : ::RtlNtStatusToDosError(st);
}

// Without POSIX semantics a file that someone holds open cannot be replaced, so it is
// renamed aside first (whoever holds it keeps reading it), the new file takes its name,
// and the old one is removed, to go when its last holder closes it. For the moment
// between the two renames the name is missing; a failure puts the old file back.
DWORD replace_held(HANDLE h, HANDLE folder, const std::wstring& name) {
  static std::atomic<unsigned> count{0};
  DWORD err = 0;
  Owned old{open_in(folder, name, DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, err)};
  if (old.h == INVALID_HANDLE_VALUE) return err;
  const std::wstring aside = name + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             std::to_wstring(++count) + L".old";
  if (const DWORD e = set_name(old.h, folder, aside, false, false); e != 0) return e;
  if (const DWORD e = set_name(h, folder, name, false, false); e != 0) {
    (void)set_name(old.h, folder, name, false, false);
    return e;
  }
  (void)delete_open(old.h);
  return 0;
}

// Renames the open file `h` (opened with DELETE access) to `name` in the open folder
// `folder`, replacing what is there. With POSIX semantics, where the file system has
// them (NTFS on Windows 10 and later), a reader holding the replaced file open keeps
// reading it and does not hold up the rename; elsewhere (FAT, Wine) such a file is
// set aside first. 0 or the Win32 error.
DWORD rename_open(HANDLE h, HANDLE folder, std::wstring_view name) {
  const DWORD err = set_name(h, folder, name, true, true);
  if (err == 0 || !posix_semantics_unsupported(err)) return err;
  const DWORD plain = set_name(h, folder, name, true, false);
  if (plain != ERROR_ACCESS_DENIED) return plain;
  return replace_held(h, folder, std::wstring(name)) == 0 ? 0 : plain;
}

HANDLE open_folder(const fs::path& path) {
  return ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                       kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Moves the open temporary file `h` at `tmp` over `dest`: through the handle when both
// are in one folder (`folder`, the one a Folder made it in, or else the one their paths
// name), else by path once it is closed. `h` is closed only on success.
Status place(HANDLE& h, HANDLE folder, const fs::path& tmp, const fs::path& dest) {
  Owned parent;
  if (folder == INVALID_HANDLE_VALUE && tmp.parent_path() == dest.parent_path()) {
    parent.h = open_folder(dest.has_parent_path() ? dest.parent_path() : fs::path(L"."));
    folder = parent.h;
  }
  if (folder != INVALID_HANDLE_VALUE) {
    const DWORD err = rename_open(h, folder, dest.filename().native());
    if (err != 0) return win_error(err);
    ::CloseHandle(std::exchange(h, INVALID_HANDLE_VALUE));
    return Unit{};
  }
  ::CloseHandle(std::exchange(h, INVALID_HANDLE_VALUE));
  if (!::MoveFileExW(tmp.c_str(), dest.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_error();
  return Unit{};
}

void remove_entry(const fs::path& path) noexcept;

// Creates `path` new and empty for writing: whatever stands at its name is removed
// first (a link itself, never what it leads to), and the open makes a new file or
// fails, so it never writes through a link.
HANDLE create_new(const fs::path& path) {
  remove_entry(path);
  return ::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

Status write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data(), piece, &n, nullptr)) return last_error();
    bytes.remove_prefix(n);
  }
  return Unit{};
}

// The size of the file `h` is open on when it is a regular file on a disk; "not a
// regular file" (storage) for a pipe, a device or a folder.
Result<std::uint64_t> regular_size(HANDLE h) {
  if (::GetFileType(h) != FILE_TYPE_DISK) return Error{"not a regular file", ErrorKind::storage};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return last_error();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Error{"not a regular file", ErrorKind::storage};
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// Opens `path` for reading when, links followed, it is a regular file on a disk; its
// size in `size`. A pipe or a device is refused after an open that does not wait on
// it, a folder (opened as one) likewise: the checks are made on the opened handle, so
// they are about the very file then read. Shared for reading, writing and deleting, so
// the file may be replaced or removed while it is read.
Result<HANDLE> open_regular(const fs::path& path, std::uint64_t& size, DWORD hints = 0) {
  Owned file{::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | hints, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return last_error();
  auto regular = regular_size(file.h);
  if (!regular) return regular.failure();
  size = *regular;
  return file.release();
}

// Reads up to `max` bytes at the handle's position; 0 at the end.
Result<DWORD> read_some(HANDLE h, char* out, std::size_t max) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(max, 1u << 30));
  if (!::ReadFile(h, out, want, &n, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return DWORD{0};
    return last_error();
  }
  return n;
}

// Gives the bytes from the handle's position to its end to `take`, piece by piece,
// memory not growing with them; how many there were. More than `max` fails (storage)
// before the piece that passes it is given.
constexpr std::size_t kPiece = 256 * 1024;
Result<std::uint64_t> read_rest(HANDLE h, std::uint64_t max,
                                const std::function<void(std::string_view)>& take) {
  // One buffer per thread, reused: planning reads thousands of small files in a row.
  static thread_local std::unique_ptr<char[]> buf(new char[kPiece]);
  std::uint64_t seen = 0;
  for (;;) {
    auto n = read_some(h, buf.get(), kPiece);
    if (!n) return n.failure();
    if (*n == 0) return seen;
    seen += *n;
    if (seen > max) return Error{"the file grew while it was read", ErrorKind::storage};
    take(std::string_view(buf.get(), *n));
  }
}

// The entry `name` of the folder `dir` when it is a regular file on a disk, opened with
// `access` without following a link at its name; its size in `size`.
Result<HANDLE> open_regular_in(HANDLE dir, std::string_view name, ACCESS_MASK access,
                               std::uint64_t& size) {
  const auto wname = utf16_of(name);
  if (!wname) return Error{std::string(name) + ": not a UTF-8 name", ErrorKind::bad_path};
  DWORD err = 0;
  Owned file{open_in(dir, *wname, access | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_NON_DIRECTORY_FILE, err)};
  if (file.h == INVALID_HANDLE_VALUE) return win_error(err);
  if (is_link_handle(file.h)) return Error{"not a regular file", ErrorKind::storage};
  auto regular = regular_size(file.h);
  if (!regular) return regular.failure();
  size = *regular;
  return file.release();
}

}  // namespace

void close_handle(std::intptr_t handle) noexcept {
  if (handle != kNoHandle) ::CloseHandle(handle_of(handle));
}

// NTFS keeps its folders' entries in its journal, and a folder handle cannot be flushed
// without the right to write to it: nothing to do.
void sync_folder(std::intptr_t) noexcept {}

Result<std::string> read_whole_file(const fs::path& path) {
  std::uint64_t size = 0;
  auto opened = open_regular(path, size);
  if (!opened) return opened.failure();
  Owned file{*opened};
  std::string out;
  // One buffer of the file's size; a file that grows meanwhile is read to its end.
  out.resize(static_cast<std::size_t>(size));
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() + (1 << 16));
    auto n = read_some(file.h, out.data() + filled, out.size() - filled);
    if (!n) return n.failure();
    if (*n == 0) break;
    filled += *n;
  }
  out.resize(filled);
  return out;
}

Status write_file_atomic(const fs::path& dest, const fs::path& tmp, std::string_view bytes,
                         bool durable) {
  HANDLE h = create_new(tmp);
  if (h == INVALID_HANDLE_VALUE) return write_open_error(tmp);
  Status st = write_all(h, bytes);
  if (st.ok() && durable && !::FlushFileBuffers(h)) st = last_error();
  if (st.ok()) st = place(h, INVALID_HANDLE_VALUE, tmp, dest);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  return st;
}

void sync_directory(const fs::path&) {}

// Flushing a whole volume needs an administrator's rights: without them this is left
// to the files' own flushes.
void sync_file_system(const fs::path& dir) {
  wchar_t volume[MAX_PATH + 1];
  if (!::GetVolumePathNameW(dir.c_str(), volume, MAX_PATH + 1)) return;
  std::wstring device = L"\\\\.\\" + std::wstring(volume);
  if (!device.empty() && device.back() == L'\\') device.pop_back();  // "\\.\C:"
  Owned vol{::CreateFileW(device.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr)};
  if (vol.h != INVALID_HANDLE_VALUE) (void)::FlushFileBuffers(vol.h);
}

// Opened for no access at all: nothing is read, and a pipe or a device does not wait.
bool is_regular_file_at(const fs::path& path) {
  Owned file{::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE || ::GetFileType(file.h) != FILE_TYPE_DISK) return false;
  const DWORD attrs = attributes_of(file.h);
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void remove_file(const fs::path& path) noexcept { remove_entry(path); }

namespace {
void remove_entry(const fs::path& path) noexcept {
  Owned file{::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return;
  const DWORD attrs = attributes_of(file.h);
  if (attrs == INVALID_FILE_ATTRIBUTES ||
      (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_DIRECTORY)
    return;
  (void)delete_open(file.h);
}
}  // namespace

Result<std::uint64_t> free_space(const fs::path& path) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return last_error();
  return static_cast<std::uint64_t>(available.QuadPart);
}

Status read_file_pieces(const fs::path& path, std::uint64_t expected,
                        const std::function<void(std::string_view)>& take) {
  std::uint64_t size = 0;
  auto opened = open_regular(path, size, expected > kPiece ? FILE_FLAG_SEQUENTIAL_SCAN : 0);
  if (!opened) return opened.failure();
  Owned file{*opened};
  if (size != expected) return Error{"not a file of the expected size", ErrorKind::storage};
  auto seen = read_rest(file.h, expected, take);
  if (!seen) return seen.failure();
  if (*seen != expected) return Error{"the file shrank while it was read", ErrorKind::storage};
  return Unit{};
}

Result<FileReader> FileReader::open(const fs::path& path) {
  std::uint64_t size = 0;
  // Served files are read once from start to end: let the system read ahead further.
  auto opened = open_regular(path, size, FILE_FLAG_SEQUENTIAL_SCAN);
  if (!opened) return opened.failure();
  return FileReader(held(*opened), size);
}

// Each read names its offset, so reads from several threads never share a position.
Result<std::size_t> FileReader::read_at(std::uint64_t offset, char* out, std::size_t max) const {
  if (offset >= size_ || max == 0) return std::size_t{0};
  const std::uint64_t want = std::min<std::uint64_t>({max, size_ - offset, 1u << 30});
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!::ReadFile(handle_of(handle_), out, static_cast<DWORD>(want), &n, &at)) {
    if (::GetLastError() != ERROR_HANDLE_EOF) return last_error();
    n = 0;
  }
  if (n == 0) return Error{"the file shrank while it was read", ErrorKind::storage};
  return static_cast<std::size_t>(n);
}

Result<TempFile> TempFile::create(const fs::path& tmp) {
  std::error_code ec;
  if (tmp.has_parent_path()) {
    fs::create_directories(tmp.parent_path(), ec);
    if (ec) return Error{ec.message(), ErrorKind::storage};
  }
  HANDLE h = create_new(tmp);
  if (h == INVALID_HANDLE_VALUE) return write_open_error(tmp);
  return TempFile(held(h), tmp);
}

Status TempFile::append(std::string_view bytes) { return write_all(handle_of(handle_), bytes); }

Status TempFile::sync() {
  if (handle_ != kNoHandle && !::FlushFileBuffers(handle_of(handle_))) return last_error();
  return Unit{};
}

// Renamed through its open handle where it can be: a file made in a Folder is renamed
// within the folder it was made in, whatever has become of that folder's path.
Status TempFile::commit(const fs::path& dest) {
  HANDLE h = handle_of(handle_);
  if (auto placed = place(h, handle_of(dir_), path_, dest); !placed) {
    handle_ = held(h);  // still open when the rename failed; abandon() removes it
    return placed;
  }
  handle_ = kNoHandle;
  path_.clear();
  close_handle(std::exchange(dir_, kNoHandle));
  return Unit{};
}

void TempFile::keep() noexcept {
  close_handle(std::exchange(handle_, kNoHandle));
  path_.clear();
  close_handle(std::exchange(dir_, kNoHandle));
}

// Removed through its open handle: nothing is looked up by name again.
void TempFile::abandon() noexcept {
  if (handle_ != kNoHandle) {
    if (!path_.empty()) (void)delete_open(handle_of(handle_));
    ::CloseHandle(handle_of(handle_));
  } else if (!path_.empty() && dir_ == kNoHandle) {
    remove_file(path_);
  }
  handle_ = kNoHandle;
  path_.clear();
  close_handle(std::exchange(dir_, kNoHandle));
}

Result<Folder> Folder::open(const fs::path& path, bool create) {
  if (create) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return Error{ec.message(), ErrorKind::storage};
  }
  Owned dir{open_folder(path)};
  if (dir.h == INVALID_HANDLE_VALUE) return last_error();
  const DWORD attrs = attributes_of(dir.h);
  if (attrs == INVALID_FILE_ATTRIBUTES) return last_error();
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error{os_error_text(ENOTDIR), ErrorKind::storage};
  return Folder(held(dir.release()));
}

Result<std::optional<Folder>> Folder::enter(std::string_view name, bool create) const {
  const auto wname = utf16_of(name);
  if (!wname) return Error{std::string(name) + ": not a UTF-8 name", ErrorKind::bad_path};
  DWORD err = 0;
  // Opened, or made and opened, in one step: whatever stands there is what is checked.
  Owned dir{open_in(handle_of(handle_), *wname,
                    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                    create ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE, err)};
  if (dir.h != INVALID_HANDLE_VALUE && !is_link_handle(dir.h))
    return std::optional<Folder>(Folder(held(dir.release())));
  if (dir.h != INVALID_HANDLE_VALUE || is_link(name))
    return Error{std::string(name) + ": a link", ErrorKind::bad_path};
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<Folder>();
  return win_error(err);
}

bool Folder::is_link(std::string_view name) const {
  const auto wname = utf16_of(name);
  if (!wname) return false;
  DWORD err = 0;
  Owned entry{open_in(handle_of(handle_), *wname, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, err)};
  return entry.h != INVALID_HANDLE_VALUE && is_link_handle(entry.h);
}

Status Folder::remove(std::string_view name) const {
  const auto wname = utf16_of(name);
  if (!wname) return Unit{};  // no such name can be there
  DWORD err = 0;
  Owned entry{open_in(handle_of(handle_), *wname, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, err)};
  if (entry.h == INVALID_HANDLE_VALUE) {
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Unit{};
    return win_error(err);
  }
  const DWORD attrs = attributes_of(entry.h);
  if (attrs == INVALID_FILE_ATTRIBUTES) return last_error();
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !is_link_handle(entry.h))
    return Error{os_error_text(EISDIR), ErrorKind::storage};
  if (!delete_open(entry.h)) return last_error();
  return Unit{};
}

Result<TempFile> Folder::create_temp(std::string_view name) const {
  if (auto removed = remove(name); !removed) return removed.failure();
  const auto wname = utf16_of(name);
  if (!wname) return Error{std::string(name) + ": not a UTF-8 name", ErrorKind::bad_path};
  DWORD err = 0;
  // Made new, never opened through an entry already there (a link included).
  HANDLE h = open_in(handle_of(handle_), *wname, GENERIC_WRITE | DELETE, FILE_CREATE,
                     FILE_NON_DIRECTORY_FILE, err);
  if (h == INVALID_HANDLE_VALUE) return win_error(err);
  Owned file{h};
  // The folder, held with the file, is where the commit renames it.
  HANDLE dir = INVALID_HANDLE_VALUE;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_of(handle_), ::GetCurrentProcess(), &dir, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    const DWORD e = ::GetLastError();
    (void)delete_open(h);
    return win_error(e);
  }
  return TempFile(held(file.release()), fs::path(*wname), held(dir));
}

// Opened as the entry itself (open_in never follows a reparse point), then checked on
// the handle: a link, or any other reparse point, is refused rather than read.
Result<FileReader> Folder::open_file(std::string_view name) const {
  const auto wname = utf16_of(name);
  if (!wname) return Error{std::string(name) + ": not a UTF-8 name", ErrorKind::bad_path};
  DWORD err = 0;
  Owned file{open_in(handle_of(handle_), *wname, GENERIC_READ, FILE_OPEN, FILE_SEQUENTIAL_ONLY, err)};
  if (file.h == INVALID_HANDLE_VALUE) {
    if (is_link(name)) return Error{std::string(name) + ": a link", ErrorKind::bad_path};
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_DIRECTORY)
      return Error{os_error_text(ENOENT), ErrorKind::not_found};
    return win_error(err);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.h, &info)) return last_error();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return Error{std::string(name) + ": a link", ErrorKind::bad_path};
  if (::GetFileType(file.h) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return Error{"not a regular file", ErrorKind::not_found};
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return FileReader(held(file.release()), size);
}

// Windows has no single call that refuses a reparse point anywhere on a path: the caller
// walks down folder by folder.
std::optional<Result<FileReader>> Folder::open_file_beneath(std::string_view) const {
  return std::nullopt;
}

Result<TempFile> Folder::resume_temp(std::string_view name, std::uint64_t max,
                                     const std::function<void(std::string_view)>& take) const {
  std::uint64_t size = 0;
  auto opened = open_regular_in(handle_of(handle_), name, GENERIC_READ | GENERIC_WRITE | DELETE, size);
  if (!opened) return opened.failure();
  Owned file{*opened};
  if (size > max) return Error{"larger than it may be", ErrorKind::storage};
  HANDLE dir = INVALID_HANDLE_VALUE;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_of(handle_), ::GetCurrentProcess(), &dir, 0,
                         FALSE, DUPLICATE_SAME_ACCESS))
    return last_error();
  TempFile resumed(held(file.release()), fs::path(*utf16_of(name)), held(dir));
  if (auto read = read_rest(handle_of(resumed.handle_), max, take); !read) {
    resumed.keep();  // left as it is: the caller decides what becomes of it
    return read.failure();
  }
  return resumed;
}

Result<std::string> Folder::read_file(std::string_view name, std::size_t max) const {
  std::uint64_t size = 0;
  auto opened = open_regular_in(handle_of(handle_), name, GENERIC_READ, size);
  if (!opened) return opened.failure();
  Owned file{*opened};
  if (size > max) return Error{"larger than it may be", ErrorKind::storage};
  std::string out;
  if (auto read = read_rest(file.h, max, [&](std::string_view piece) { out.append(piece); }); !read)
    return read.failure();
  return out;
}

std::optional<std::uint64_t> Folder::file_size(std::string_view name) const {
  std::uint64_t size = 0;
  auto opened = open_regular_in(handle_of(handle_), name, 0, size);
  if (!opened) return std::nullopt;
  ::CloseHandle(*opened);
  return size;
}

// Renamed through the open file, so what is checked is what moves.
Status Folder::move_to(std::string_view name, const Folder& to, std::string_view new_name) const {
  std::uint64_t size = 0;
  auto opened = open_regular_in(handle_of(handle_), name, DELETE, size);
  if (!opened) {
    if (opened.error() == "not a regular file")
      return Error{std::string(name) + ": not a regular file", ErrorKind::storage};
    return opened.failure();
  }
  Owned file{*opened};
  const auto wnew = utf16_of(new_name);
  if (!wnew) return Error{std::string(new_name) + ": not a UTF-8 name", ErrorKind::bad_path};
  if (const DWORD err = rename_open(file.h, handle_of(to.handle_), *wnew); err != 0)
    return win_error(err);
  return Unit{};
}

Status Folder::remove_folder(std::string_view name) const {
  const auto wname = utf16_of(name);
  if (!wname) return Unit{};  // no such name can be there
  DWORD err = 0;
  Owned entry{open_in(handle_of(handle_), *wname, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                      FILE_DIRECTORY_FILE, err)};
  if (entry.h == INVALID_HANDLE_VALUE) {
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Unit{};
    return win_error(err);
  }
  if (is_link_handle(entry.h)) return Error{std::string(name) + ": a link", ErrorKind::bad_path};
  if (!delete_open(entry.h)) return last_error();
  return Unit{};
}

Result<std::optional<FileLock>> try_lock_file(const fs::path& path) {
  // Not inherited by child processes (no inheritable security attributes). The lock
  // belongs to this handle: a second handle, in this process or another, is refused,
  // and the lock ends when the handle is closed or the process ends.
  Owned file{::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return write_open_error(path);
  OVERLAPPED at{};
  if (::LockFileEx(file.h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return std::optional<FileLock>(FileLock(held(file.release())));
  const DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<FileLock>();
  return win_error(err);
}

}  // namespace ml
