#pragma once

#include <string>
#include <string_view>

// ASCII character rules that the URL reader, the JSON reader and writer, the
// option parser, the DNS name reader, the proxy rules and the dial share.
// None of them follows the locale: protocol text is ASCII whatever the
// user's settings. Inline, since the JSON reader calls them for every byte.
namespace rescheck::ascii {

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool allDigits(std::string_view s) {
  for (const char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// The value of a hexadecimal digit in either letter case; -1 for any other
// character.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hexadecimal digit for the low four bits of `v`: lower case, or upper
// case with `upper` (percent-escapes are written in upper case, JSON escapes
// and the texts of our errors in lower case).
constexpr char hexDigit(unsigned v, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 0xF];
}

constexpr char toLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLower(c);
  return out;
}

// Equal but for the letter case of ASCII letters.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (toLower(a[i]) != toLower(b[i])) return false;
  return true;
}

// Without the spaces and tabs at either end, as list elements of HTTP headers
// and of the proxy variables are read.
constexpr std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace rescheck::ascii
