/*
 * Converts text between UTF-8, UTF-32 and the UTF-16 that ICU takes, and answers questions about
 * character classes, normalization, case and line ends. UTF-8 input goes through one decoder that
 * turns ill-formed bytes into U+FFFD and moves on, so the functions built on it do not fail on bad
 * text. Class tests look ASCII up in a table built at compile time and ask ICU about the rest.
 * Normalization and lower-casing take a short way for text that needs no work, otherwise pass
 * through per-thread UTF-16 buffers, and give the text back as it came when ICU reports an error.
 */
#include "recognition/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <array>
#include <cstdint>

namespace varnock::unicode {
namespace {

// The default bounds are those of an ordinary continuation byte; decode_one narrows them for the
// byte right after certain lead bytes.
bool is_continuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

// Decodes one code point at text[i]; advances i past it, or past the maximal ill-formed subpart
// (which then reads as U+FFFD), the same policy as the WHATWG and ICU decoders.
char32_t decode_one(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = 0;
  // These bounds apply to the first continuation byte only. After E0 it must be at least A0, and
  // after F0 at least 90, or the sequence would be an overlong form: E0 80 80 would spell U+0000
  // in three bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 are left out because they could only start overlong two-byte forms. They fall to the
  // last branch with stray continuation bytes and F5..FF, which uses up one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return REPLACEMENT_CHARACTER;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < extra; ++k, ++j) {
    if (j >= text.size()) {
      i = j;
      return REPLACEMENT_CHARACTER;
    }
    const auto b = static_cast<unsigned char>(text[j]);
    const bool ok = k == 0 ? is_continuation(b, lo, hi) : is_continuation(b);
    if (!ok) {
      // The offending byte is not consumed, so the next call decodes it afresh: E2 41 gives U+FFFD
      // and then 'A', and no good character is swallowed by a broken one before it.
      i = j;
      return REPLACEMENT_CHARACTER;
    }
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x02 to 0x82 to 0x20AC, the
    // euro sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

// Refills out, keeping its capacity for the callers that reuse a buffer. Surrogates and values
// above U+10FFFF become U+FFFD first, so ICU is handed well-formed UTF-16.
void to_utf16(std::u32string_view text, std::u16string& out) {
  out.clear();
  out.reserve(text.size() + 4);
  for (char32_t c : text) {
    if (c >= 0xD800 && c <= 0xDFFF) c = REPLACEMENT_CHARACTER;
    if (c > 0x10FFFF) c = REPLACEMENT_CHARACTER;
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // For U+1F600 the remainder is 0xF600: its upper ten bits, 0x3D, give D83D and its lower
      // ten, 0x200, give DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
}

std::u32string from_utf16(const char16_t* s, std::size_t n) {
  std::u32string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    // The length test must stand before the look at s[i + 1]. A high surrogate at the very end, or
    // one without its low half, falls to the next branch and becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = REPLACEMENT_CHARACTER;
    }
    out.push_back(c);
  }
  return out;
}

// Asked of ICU once, on first use; a failure is kept as null, which normalize_with answers by
// returning the text unchanged. ICU owns the instance, so it must not be closed.
const UNormalizer2* nfkc_instance() {
  static const UNormalizer2* instance = [] {
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* n = unorm2_getNFKCInstance(&err);
    return U_SUCCESS(err) ? n : nullptr;
  }();
  return instance;
}

const UNormalizer2* nfkd_instance() {
  static const UNormalizer2* instance = [] {
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* n = unorm2_getNFKDInstance(&err);
    return U_SUCCESS(err) ? n : nullptr;
  }();
  return instance;
}

std::u32string normalize_with(const UNormalizer2* normalizer, std::u32string_view text) {
  if (text.empty() || normalizer == nullptr) return std::u32string(text);
  // The buffers keep their capacity from call to call and are shared by both normal forms on a
  // thread. The result is copied out by from_utf16, so nothing returned points into them.
  thread_local std::u16string src;
  thread_local std::u16string dst;
  to_utf16(text, src);
  // ICU counts lengths in int32_t. Dividing by 20 leaves room for an 18-fold expansion, so neither
  // the first buffer size nor the length ICU asks for can overflow.
  if (src.size() > static_cast<std::size_t>(INT32_MAX / 20)) return std::u32string(text);
  const auto src_len = static_cast<int32_t>(src.size());
  UErrorCode err = U_ZERO_ERROR;
  // Fast exit: most names are already normalized.
  const int32_t span =
      unorm2_spanQuickCheckYes(normalizer, reinterpret_cast<const UChar*>(src.data()), src_len, &err);
  // The span is the leading part known to be normalized already. If it stops short, the whole text
  // is normalized from the start.
  if (U_SUCCESS(err) && span == src_len) return std::u32string(text);
  err = U_ZERO_ERROR;
  // The largest compatibility expansion is 18 code points for one.
  dst.resize(src.size() * 3 + 16);
  int32_t n = unorm2_normalize(normalizer, reinterpret_cast<const UChar*>(src.data()), src_len,
                               reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()), &err);
  // On overflow ICU returns the length it needs. Ten U+FDFA get a buffer of 46 units but need 180,
  // so the second call runs with 181. The error must be cleared first, because ICU functions do
  // nothing when handed a failing code.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    err = U_ZERO_ERROR;
    dst.resize(static_cast<std::size_t>(n) + 1);
    n = unorm2_normalize(normalizer, reinterpret_cast<const UChar*>(src.data()), src_len,
                         reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()), &err);
  }
  if (U_FAILURE(err)) return std::u32string(text);
  return from_utf16(dst.data(), static_cast<std::size_t>(n));
}

// Class bits for ASCII, so the common case costs one table look-up.
enum : std::uint8_t { kWhite = 1, kLetter = 2, kDigit = 4, kUpper = 8, kLower = 16, kControl = 32 };

// A character may carry several bits: 'A' is letter and upper (10), a tab is white space and
// control (33).
constexpr std::array<std::uint8_t, 128> make_ascii_table() {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    std::uint8_t v = 0;
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) v |= kWhite;
    if (c < 0x20 || c == 0x7F) v |= kControl;
    if (c >= 'A' && c <= 'Z') v |= kLetter | kUpper;
    if (c >= 'a' && c <= 'z') v |= kLetter | kLower;
    if (c >= '0' && c <= '9') v |= kDigit;
    t[c] = v;
  }
  return t;
}
constexpr auto kAscii = make_ascii_table();

}  // namespace

// Ends because decode_one moves on by at least one byte, which also makes the byte count enough
// room for the result.
std::u32string to_code_points(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) out.push_back(decode_one(utf8, i));
  return out;
}

// The number of bytes follows the size of the value: U+00E9 takes two, C0 | 3 = C3 and 80 | 0x29 =
// A9.
void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = REPLACEMENT_CHARACTER;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

std::string sanitize_utf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t start = i;
    const char32_t c = decode_one(utf8, i);
    // U+FFFD is both the decoder's error value and a real character, so the bytes tell them apart:
    // exactly EF BF BD is copied as it stands, while a lone FF or a cut-off E2 82 is replaced.
    if (c == REPLACEMENT_CHARACTER && !(i - start == 3 && utf8.substr(start, 3) == "\xEF\xBF\xBD")) {
      append_utf8(out, c);
    } else {
      out.append(utf8.substr(start, i - start));
    }
  }
  return out;
}

// Empty text counts as printable; a tab or a line break does not.
bool is_printable_ascii(std::string_view text) {
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

// Counts by the decoder's own rule, so the number equals the length of to_code_points without
// building it.
std::size_t code_point_count(std::string_view utf8) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    decode_one(utf8, i);
    ++n;
  }
  return n;
}

// The 29 are made up of 10 from the table (09..0D and 1C..20), the 8 cases, and the 11 from U+2000
// to U+200A. The zero-width space U+200B is outside.
bool is_white_space(char32_t c) {
  if (c < 128) return kAscii[c] & kWhite;
  switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_letter(char32_t c) {
  if (c < 128) return kAscii[c] & kLetter;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

// Wider than is_digit, which leaves out the Numeric type: a superscript two passes both, a
// one-half sign only this one.
bool is_numeric(char32_t c) {
  if (c < 128) return kAscii[c] & kDigit;
  const int t = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
  return t == U_NT_DECIMAL || t == U_NT_DIGIT || t == U_NT_NUMERIC;
}

bool is_alphanumeric(char32_t c) {
  return is_letter(c) || is_numeric(c);
}

bool is_word_char(char32_t c) {
  return c == U'_' || is_alphanumeric(c);
}

// Nothing below U+0300 has a combining class, which spares the look-up. Marks of class 0, such as
// many spacing vowel signs, are not reported.
bool is_combining_mark(char32_t c) {
  if (c < 0x300) return false;
  return u_getCombiningClass(static_cast<UChar32>(c)) != 0;
}

bool is_control_or_format(char32_t c) {
  if (c < 128) return kAscii[c] & kControl;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR;
}

// The property reaches beyond letters: the Roman numeral U+2160 is uppercase here though is_letter
// refuses it.
bool is_uppercase(char32_t c) {
  if (c < 128) return kAscii[c] & kUpper;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lowercase(char32_t c) {
  if (c < 128) return kAscii[c] & kLower;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_titlecase(char32_t c) {
  if (c < 128) return false;
  return u_charType(static_cast<UChar32>(c)) == U_TITLECASE_LETTER;
}

bool is_digit(char32_t c) {
  if (c < 128) return kAscii[c] & kDigit;
  const int t = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
  return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

std::u32string nfkc(std::u32string_view text) {
  return normalize_with(nfkc_instance(), text);
}

std::u32string nfkd(std::u32string_view text) {
  return normalize_with(nfkd_instance(), text);
}

std::u32string to_lower(std::u32string_view text) {
  bool ascii = true;
  for (char32_t c : text) {
    if (c >= 128) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::u32string out(text);
    for (char32_t& c : out) {
      if (c >= U'A' && c <= U'Z') c += 32;
    }
    return out;
  }
  thread_local std::u16string src;
  thread_local std::u16string dst;
  to_utf16(text, src);
  if (src.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::u32string(text);
  // Twice the length covers a character that becomes two, as U+0130 becomes i and U+0307; anything
  // longer takes the second call below.
  dst.resize(src.size() * 2 + 16);
  UErrorCode err = U_ZERO_ERROR;
  // "" is the root locale: no Turkish or Lithuanian special cases.
  int32_t n =
      u_strToLower(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                   reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    err = U_ZERO_ERROR;
    dst.resize(static_cast<std::size_t>(n) + 1);
    n = u_strToLower(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                     reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &err);
  }
  if (U_FAILURE(err)) return std::u32string(text);
  return from_utf16(dst.data(), static_cast<std::size_t>(n));
}

std::string to_lower(std::string_view utf8) {
  if (is_printable_ascii(utf8)) {
    std::string out(utf8);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    return out;
  }
  // On this path ill-formed bytes come back as U+FFFD, since the text is decoded and encoded
  // again.
  return to_utf8(to_lower(to_code_points(utf8)));
}

// One character gives one, so a sharp s stays itself instead of becoming "ss". It also differs
// from to_lower: a final sigma folds to the ordinary sigma.
char32_t simple_fold(char32_t c) {
  if (c < 128) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// The lines are views into the given text, which must outlive them.
std::vector<std::u32string_view> split_lines(std::u32string_view text) {
  std::vector<std::u32string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = text[i];
    const bool boundary = c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
                          c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!boundary) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ? 2 : 1;
    start = i;
  }
  // "a\n" gives just "a", because nothing follows the boundary, while "" has no line yet and so
  // gets one empty line.
  if (start < text.size() || lines.empty()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace varnock::unicode
