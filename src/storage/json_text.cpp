#include "storage/json_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstring>
#include <vector>

namespace varnock {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += HEX[(unit >> 12) & 0xf];
  out += HEX[(unit >> 8) & 0xf];
  out += HEX[(unit >> 4) & 0xf];
  out += HEX[unit & 0xf];
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the bytes there are not
// well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20)
            append_u_escape(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      // A stray byte cannot be written as JSON text; it stands for the replacement character.
      cp = 0xfffd;
      len = 1;
    }
    if (cp > 0xffff) {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xd800 + (v >> 10));
      append_u_escape(out, 0xdc00 + (v & 0x3ff));
    } else {
      append_u_escape(out, cp);
    }
    i += len;
  }
  out += '"';
}

// Shortest digits that read back to the same double, laid out the way readers of these files
// expect: plain notation with a ".0" on whole numbers for decimal exponents -4 .. 15, otherwise
// an exponent with a sign and at least two digits (1e+16, 1.5e-07).
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // JSON has no NaN or infinity; null keeps the file readable.
    out += "null";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e_pos))
    if (ch != '.') digits += ch;
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  const int point = exponent + 1;  // digits before the decimal point

  if (negative) out += '-';
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

std::vector<const ordered_json::object_t::value_type*> members_of(const ordered_json& object,
                                                                  bool sort_keys) {
  std::vector<const ordered_json::object_t::value_type*> members;
  members.reserve(object.size());
  for (const auto& member : *object.get_ptr<const ordered_json::object_t*>()) members.push_back(&member);
  if (sort_keys) {
    // std::string compares bytes as unsigned char, and UTF-8 byte order is code-point order.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
  }
  return members;
}

void append_scalar(std::string& out, const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null:
      out += "null";
      break;
    case ordered_json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case ordered_json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case ordered_json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case ordered_json::value_t::number_float:
      append_double(out, value.get<double>());
      break;
    case ordered_json::value_t::string:
      append_string(out, *value.get_ptr<const std::string*>());
      break;
    default:
      // Binary values and discarded parse results have no JSON text.
      out += "null";
      break;
  }
}

void append_compact(std::string& out, const ordered_json& value, bool sort_keys) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto* member : members_of(value, sort_keys)) {
      if (!first) out += ", ";
      first = false;
      append_string(out, member->first);
      out += ": ";
      append_compact(out, member->second, sort_keys);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      append_compact(out, element, sort_keys);
    }
    out += ']';
  } else {
    append_scalar(out, value);
  }
}

void append_indented(std::string& out, const ordered_json& value, bool sort_keys, std::size_t depth) {
  const auto newline = [&](std::size_t level) {
    out += '\n';
    out.append(2 * level, ' ');
  };
  if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto* member : members_of(value, sort_keys)) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      append_string(out, member->first);
      out += ": ";
      append_indented(out, member->second, sort_keys, depth + 1);
    }
    newline(depth);
    out += '}';
  } else if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      append_indented(out, element, sort_keys, depth + 1);
    }
    newline(depth);
    out += ']';
  } else {
    append_scalar(out, value);
  }
}

// The writers recurse; a hand-made file nested thousands deep must not exhaust the stack.
constexpr std::size_t MAX_DEPTH = 512;

bool nesting_within_limit(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_DEPTH) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string to_compact_json(const ordered_json& value, bool sort_keys) {
  std::string out;
  append_compact(out, value, sort_keys);
  return out;
}

std::string to_indented_json(const ordered_json& value, bool sort_keys) {
  std::string out;
  append_indented(out, value, sort_keys, 0);
  return out;
}

std::optional<ordered_json> parse_json(std::string_view text) {
  // The JSON library skips a byte-order mark silently; the files this program reads must not have one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (!nesting_within_limit(text)) return std::nullopt;
  try {
    ordered_json value = ordered_json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// The temporary file of a writer that died before its rename (a crash, a kill) stays behind;
// left alone, one more would pile up with every such death. Each write removes those of
// processes that no longer run. Another live process's file, or this one's, is never touched.
// These are the candidates: "<file_name>.tmp-<pid>-<counter>" in dir, both numbers decimal, with
// the process id that wrote each.
std::vector<std::pair<unsigned long, std::filesystem::path>> temp_files_in(const std::filesystem::path& dir,
                                                                          const std::string& file_name) {
  std::vector<std::pair<unsigned long, std::filesystem::path>> found;
  const std::string prefix = file_name + ".tmp-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    unsigned long pid = 0;
    auto [after_pid, pid_error] = std::from_chars(first, last, pid);
    if (pid_error != std::errc() || after_pid == last || *after_pid != '-' || pid == 0) continue;
    unsigned long serial = 0;
    auto [after_serial, serial_error] = std::from_chars(after_pid + 1, last, serial);
    if (serial_error != std::errc() || after_serial != last) continue;
    found.emplace_back(pid, it->path());
  }
  return found;
}

}  // namespace

#ifndef _WIN32

namespace {

void remove_stale_temp_files(const std::filesystem::path& dir, const std::string& file_name) {
  for (const auto& [pid, file] : temp_files_in(dir, file_name)) {
    if (pid > static_cast<unsigned long>(std::numeric_limits<pid_t>::max())) continue;
    if (pid == static_cast<unsigned long>(::getpid())) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink(file.c_str());
  }
}

}  // namespace

std::string replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // First, so that on a full disk the space they hold is free for this write.
  remove_stale_temp_files(dir, path.filename().string());
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return "cannot create " + temp + ": " + std::strerror(errno);

  const auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("cannot flush");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return "cannot write " + path.string() + ": " + std::strerror(err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return "cannot replace " + path.string() + ": " + std::strerror(err);
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

#else  // Windows: the same steps through the Win32 file calls, which take UTF-16 paths.

namespace {

std::string system_error_text(DWORD code) {
  return std::error_code(static_cast<int>(code), std::system_category()).message();
}

bool process_running(unsigned long pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // Denied: it runs, but belongs to someone else.
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

void remove_stale_temp_files(const std::filesystem::path& dir, const std::string& file_name) {
  for (const auto& [pid, file] : temp_files_in(dir, file_name)) {
    if (pid == GetCurrentProcessId() || process_running(pid)) continue;
    DeleteFileW(file.c_str());
  }
}

}  // namespace

std::string replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  remove_stale_temp_files(dir, path.filename().string());
  std::filesystem::path temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = path;
    temp += ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    error = GetLastError();
    if (file == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) return "cannot create " + temp.string() + ": " + system_error_text(error);

  const auto fail = [&](const char* what) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    DeleteFileW(temp.c_str());
    return std::string(what) + " " + path.string() + ": " + system_error_text(code);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) return fail("cannot write");
    done += written;
  }
  if (!FlushFileBuffers(file)) return fail("cannot flush");
  if (!CloseHandle(file)) {
    const DWORD code = GetLastError();
    DeleteFileW(temp.c_str());
    return "cannot write " + path.string() + ": " + system_error_text(code);
  }
  // Replaces the target in one step; write-through returns only once the move is on disk.
  if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(temp.c_str());
    return "cannot replace " + path.string() + ": " + system_error_text(code);
  }
  return {};
}

#endif

}  // namespace varnock
