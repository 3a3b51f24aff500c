#pragma once

// The one place that knows Unicode. Everything else asks here: UTF-8 decoding and encoding,
// the character classes names are judged by, normalization forms, lower-casing and line splitting.
// Backed by ICU; the classes are spelled out here because a regex library's \w and \s mean
// something else.

#include <string>
#include <string_view>
#include <vector>

namespace varnock::unicode {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// UTF-8 -> code points. Each ill-formed sequence (maximal subpart) becomes one U+FFFD; never fails.
std::u32string to_code_points(std::string_view utf8);
// Code points -> UTF-8. Surrogates and values above U+10FFFF are written as U+FFFD.
std::string to_utf8(std::u32string_view code_points);
void append_utf8(std::string& out, char32_t c);
// The text with every ill-formed sequence replaced by U+FFFD (valid text comes back unchanged).
std::string sanitize_utf8(std::string_view utf8);
// True when every byte is printable ASCII (U+0020..U+007E); such text needs no Unicode tables.
bool is_printable_ascii(std::string_view text);
std::size_t code_point_count(std::string_view utf8);

// Character classes.
bool is_white_space(char32_t c);        // exactly the 29 code points of Zs / bidi WS, B, S
bool is_letter(char32_t c);             // Lu Ll Lt Lm Lo
bool is_numeric(char32_t c);            // Numeric_Type Decimal, Digit or Numeric
bool is_alphanumeric(char32_t c);       // letter or numeric
bool is_word_char(char32_t c);          // alphanumeric or '_' (combining marks are not)
bool is_combining_mark(char32_t c);     // canonical combining class != 0
bool is_control_or_format(char32_t c);  // general category Cc or Cf
bool is_uppercase(char32_t c);          // Uppercase property
bool is_lowercase(char32_t c);          // Lowercase property
bool is_titlecase(char32_t c);          // general category Lt
bool is_digit(char32_t c);              // Numeric_Type Decimal or Digit (superscript digits count)

// Normalization forms and case mappings.
std::u32string nfkc(std::u32string_view text);
std::u32string nfkd(std::u32string_view text);
// Full, locale-independent lower-case mapping (one character may become several).
std::u32string to_lower(std::u32string_view text);
std::string to_lower(std::string_view utf8);
// Simple (one-to-one) case folding, as used for case-insensitive matching.
char32_t simple_fold(char32_t c);

// Splits at LF, CR, CRLF, VT, FF, FS, GS, RS, NEL, LS and PS. The boundaries belong to no line; a
// final boundary does not start an extra empty line; an empty text is one empty line.
std::vector<std::u32string_view> split_lines(std::u32string_view text);

}  // namespace varnock::unicode
