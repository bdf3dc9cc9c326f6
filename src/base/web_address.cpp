/*
 * Reads the scheme, credentials, host and port of a web address and brings them to one normal
 * spelling. parse_web_address cuts the text into these parts from left to right and hands the host
 * to parse_host. That function sends a bracketed host through the IPv6 parser and writer; another
 * host is percent-decoded, mapped to ASCII and, when its last label is a number, read as IPv4. A
 * failure at any stage gives no address at all. The path, query and fragment are neither checked
 * nor kept.
 */
#include "base/web_address.h"

#include <array>
#include <climits>
#include <memory>
#include <unicode/uidna.h>
#include <vector>

#include "base/text_utf8.h"

namespace murmlet {
namespace {

// A scheme the parser accepts, with the port that is left out of the result when an address names
// it.
struct SpecialScheme {
  std::string_view name;
  std::uint16_t default_port;
};

constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", 21}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns at least one part, even for an empty text, so callers may use back() unchecked. A dot at
// the end gives a last part that is empty: "a." gives "a" and "".
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Leading and trailing C0 controls and spaces are dropped, and tabs and newlines anywhere.
std::string strip_input(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string stripped;
  // Dropping these inside the text joins what they parted, so "ht\ntp" reads as "http". Spaces
  // inside are kept.
  for (char c : text.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') stripped += c;
  }
  return stripped;
}

// The userinfo percent-encode set.
bool encodes_in_userinfo(unsigned char c) {
  // Bytes outside printable ASCII are encoded one by one, so "é" becomes "%C3%A9". A "%" is not in
  // the set, so an escape already present, such as "%40", is not encoded twice.
  if (c < 0x20 || c > 0x7e) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

std::string percent_encode_userinfo(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (encodes_in_userinfo(byte)) {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xf];
    } else {
      encoded += c;
    }
  }
  return encoded;
}

std::string percent_decode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist and be hexadecimal; otherwise the "%" stays as it is, as in "%zz" or
    // a final "%4". "%41" gives 4 * 16 + 1 = 65, the letter "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// Applied after decoding and mapping, so a character written as an escape is found too. The "%"
// here also catches escapes that percent_decode left alone.
bool is_forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x1f || c == 0x7f) return true;
  switch (c) {
    case ' ':
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// UTS #46 processing as the URL rules configure it: non-transitional, bidi and joiner checks
// on, and neither hyphen positions nor DNS lengths checked.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Percent-decoding can produce any bytes, so this is the first point where the host is known to
  // be UTF-8.
  if (!is_valid_utf8(domain)) return std::nullopt;
  bool plain_ascii = true;
  for (char c : domain) plain_ascii = plain_ascii && static_cast<unsigned char>(c) < 0x80;
  if (plain_ascii) {
    bool has_ace_label = false;
    for (std::string_view label : split_on_dots(domain)) {
      // A label that starts with "xn--" carries encoded Unicode that must be checked, so even an
      // all-ASCII name then goes through ICU.
      has_ace_label = has_ace_label || (label.size() >= 4 && ascii_lower(label[0]) == 'x' &&
                                        ascii_lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-');
    }
    // For such a name the processing amounts to lower-casing it.
    if (!has_ace_label) {
      std::string lowered = domain;
      for (char& c : lowered) c = ascii_lower(c);
      return lowered;
    }
  }
  if (domain.size() > INT32_MAX / 4) return std::nullopt;

  UErrorCode status = U_ZERO_ERROR;
  // The pointer closes the ICU object on each of the returns below.
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status), &uidna_close);
  if (U_FAILURE(status)) return std::nullopt;
  std::string ascii(domain.size() * 4 + 16, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), ascii.data(),
                                          static_cast<int32_t>(ascii.size()), &info, &status);
  // On overflow ICU returns the length it needs, so the second call gets a buffer of that size.
  // The status must be reset first, because ICU functions do nothing when they are passed a
  // failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    ascii.assign(static_cast<std::size_t>(length), '\0');
    length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), ascii.data(),
                                    static_cast<int32_t>(ascii.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // ICU reports faults in the name through `info.errors`, apart from `status`. These length,
  // hyphen and empty-label errors are masked out, and any other one refuses the name.
  constexpr uint32_t kUncheckedErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kUncheckedErrors) != 0) return std::nullopt;
  ascii.resize(static_cast<std::size_t>(length));
  // A name can map to nothing: a lone soft hyphen (U+00AD) is dropped by the mapping.
  if (ascii.empty()) return std::nullopt;
  return ascii;
}

// A value too large for any address stands for every larger one, so long digit runs cannot
// overflow.
constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 40;

// Takes decimal, octal after "0" and hexadecimal after "0x": "10", "012" and "0xa" all give 10. A
// lone "0" is decimal, "0x" without digits gives 0, and "08" is refused because 8 is no octal
// digit.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Clamping at each step keeps the product far below 64 bits, as 2^40 * 16 is 2^44.
    value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit), kTooLarge);
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_on_dots(domain);
  // One dot at the end is allowed and ignored, so "1.2.3.4." still counts as ending in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_ascii_digit(c);
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split_on_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n numbers the last has 5 - n bytes to fill, so two numbers allow it up to 2^24 - 1. A
  // clamped value exceeds even the largest limit, 2^32.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // The numbers before the last are the leading bytes, shifted by 24, 16 and 8 bits.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// `piece` is the index of the next 16-bit piece to write, and `compress` the index just after the
// "::", if there was one. Pieces are stored from the left as they are read, and those after the
// "::" are moved to the right end at the close.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reads past the end give a zero character, so looking ahead needs no bounds test; at_end tells
  // the end from a real zero character.
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  auto at_end = [&](std::size_t i) { return i >= input.size(); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up one piece itself, so it stands for at least one zero piece.
    compress = ++piece;
  }
  while (!at_end(p)) {
    if (piece == 8) return std::nullopt;
    // The colon after a piece is consumed with that piece, so a colon here is the second one of a
    // "::", which may occur only once.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four digits are taken; a fifth is neither a colon nor a dot and is refused below.
    while (length < 4 && !at_end(p) && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && !at_end(p)) {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to an IPv4 tail, so step back and read them
      // again as decimal.
      p -= length;
      // The tail fills two pieces and so must start at index 6 or earlier.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!at_end(p)) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p)) || at_end(p)) return std::nullopt;
        while (!at_end(p) && is_ascii_digit(at(p))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          // Testing after each digit also keeps the number from overflowing.
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece: 192 then 168 gives 0xC0 * 0x100 + 0xA8 = 0xC0A8. The
        // index moves on after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (!at_end(p) && at(p) == ':') {
      ++p;
      // A single colon at the end is refused, but "1::" passes because its second colon is still
      // to be read.
      if (at_end(p)) return std::nullopt;
    } else if (!at_end(p)) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // The pieces after the "::" are swapped to the end, last one first, and zeros take their
    // place. For "1::2:3", `piece` is 4 and `compress` 2, so index 3 swaps with 7 and index 2 with
    // 6.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 and comparing with ">" skips a single zero piece and keeps the first of two
  // equally long runs.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "[";
  bool skipping_zeros = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (skipping_zeros && address[i] == 0) continue;
    skipping_zeros = false;
    if (compress == i) {
      // A piece before the run has already written one colon, so only one is added: 1, six zeros
      // and 1 give "[1::1]".
      text += i == 0 ? "::" : ":";
      skipping_zeros = true;
      continue;
    }
    std::string piece;
    // Runs at least once, so a zero piece is written as "0", while leading zeros are dropped:
    // 0x00A0 gives "a0".
    for (unsigned value = address[i]; value != 0 || piece.empty(); value >>= 4)
      piece.insert(piece.begin(), kHex[value & 0xf]);
    text += piece;
    if (i != 7) text += ':';
  }
  return text + "]";
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialise_ipv6(*address);
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

std::optional<WebAddress> parse_web_address(std::string_view text) {
  const std::string input = strip_input(text);
  if (input.empty() || !is_ascii_letter(input[0])) return std::nullopt;
  std::size_t p = 1;
  while (p < input.size() &&
         (is_ascii_letter_or_digit(input[p]) || input[p] == '+' || input[p] == '-' || input[p] == '.')) {
    ++p;
  }
  if (p >= input.size() || input[p] != ':') return std::nullopt;

  WebAddress address;
  for (char c : std::string_view(input).substr(0, p)) address.scheme += ascii_lower(c);
  // Kept beyond the lookup because the port step needs the scheme's default port.
  const SpecialScheme* scheme = nullptr;
  for (const SpecialScheme& special : kSpecialSchemes) {
    if (special.name == address.scheme) scheme = &special;
  }
  if (scheme == nullptr) return std::nullopt;
  ++p;

  // Any run of slashes and backslashes may stand between the scheme and the authority.
  while (p < input.size() && (input[p] == '/' || input[p] == '\\')) ++p;
  // A backslash ends the authority just as a slash does.
  std::size_t end = input.find_first_of("/?#\\", p);
  std::string_view authority =
      std::string_view(input).substr(p, end == std::string::npos ? std::string::npos : end - p);

  // The last "@" ends the credentials; "@" signs before it belong to them.
  std::string_view host_and_port = authority;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    host_and_port = authority.substr(at + 1);
    if (host_and_port.empty()) return std::nullopt;
    // The first colon ends the username; later ones belong to the password and are encoded as
    // "%3A".
    std::size_t colon = credentials.find(':');
    address.username = percent_encode_userinfo(credentials.substr(0, colon));
    if (colon != std::string_view::npos) address.password = percent_encode_userinfo(credentials.substr(colon + 1));
  }

  // The host ends at the first colon outside brackets.
  std::size_t colon = std::string_view::npos;
  // Colons within brackets are part of an IPv6 address: in "[::1]:8080" the port's colon is the
  // one at index 5.
  bool inside_brackets = false;
  for (std::size_t i = 0; i < host_and_port.size() && colon == std::string_view::npos; ++i) {
    if (host_and_port[i] == '[') inside_brackets = true;
    if (host_and_port[i] == ']') inside_brackets = false;
    if (host_and_port[i] == ':' && !inside_brackets) colon = i;
  }
  std::string_view host = host_and_port.substr(0, colon);
  if (host.empty()) return std::nullopt;
  auto parsed_host = parse_host(host);
  if (!parsed_host) return std::nullopt;
  address.host = std::move(*parsed_host);

  if (colon != std::string_view::npos) {
    std::string_view port = host_and_port.substr(colon + 1);
    std::uint64_t value = 0;
    for (char c : port) {
      if (!is_ascii_digit(c)) return std::nullopt;
      // The clamp keeps a long run of digits from wrapping round to a small value that would pass
      // the range test.
      value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), kTooLarge);
    }
    if (value > 65535) return std::nullopt;
    if (!port.empty() && value != scheme->default_port) address.port = static_cast<std::uint16_t>(value);
  }
  return address;
}

}  // namespace murmlet
