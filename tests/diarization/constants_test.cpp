/*
 * Builds .npy files byte by byte and hands each to parse_npy_array together with the type and
 * shape the caller wants, then checks whether the parser takes it. npy_bytes writes the magic,
 * version, length field, header and data in that order, so a case can spoil one of them and leave
 * the rest consistent. The first test walks a table of accepted and refused files, the second
 * finds the header size limit, and the third checks which bytes a successful parse gives back.
 */
#include "diarization/constants.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace murmlet {
namespace {

// A .npy file with `header` (a line feed is added) and `data`, in `major` version format.
std::string npy_bytes(const std::string& header, const std::string& data, int major = 1, int minor = 0) {
  // The length field is taken from this text, so it counts the closing line feed. The 55-character
  // scalar header gives 56, written as 38 00 in version 1 and 38 00 00 00 in the others, low byte
  // first.
  std::string text = header + "\n";
  std::string bytes = std::string("\x93NUMPY", 6) + char(major) + char(minor);
  const std::uint32_t length = static_cast<std::uint32_t>(text.size());
  bytes += char(length & 0xff);
  bytes += char((length >> 8) & 0xff);
  // Only version 1 has a two-byte length. The version 4 case also gets four bytes, so its layout
  // is that of versions 2 and 3 and the version number is all that differs.
  if (major != 1) {
    bytes += char((length >> 16) & 0xff);
    bytes += char((length >> 24) & 0xff);
  }
  return bytes + text + data;
}

// One '<i8' element: eight bytes for the empty shape (), which counts as a single value.
const std::string kScalar(8, '\x01');

// The header's closing line feed made a space.
std::string without_line_feed(std::string bytes) {
  // Overwriting rather than erasing keeps the stored length right, so the missing line feed is the
  // only fault. The text must hold a brace followed by a line feed: otherwise find gives npos, and
  // adding 1 wraps to index 0, the first magic byte.
  bytes[bytes.find("}\n") + 1] = ' ';
  return bytes;
}
// The data of a '<f4' array of shape (512,): 2,048 bytes.
const std::string kVector(512 * 4, '\0');

// `type` and `shape` are what the caller asks for, not what the header says; a refused case may be
// a well-formed file that merely differs from them.
struct NpyCase {
  const char* what;
  std::string bytes;
  std::string type;
  std::vector<std::uint64_t> shape;
  bool accepted;
};

TEST(NpyReader, HoldsToItsGrammar) {
  const std::string scalar_header = "{'descr': '<i8', 'fortran_order': False, 'shape': (), }";
  // Several refused files have the right byte count, so size alone cannot catch them: (2, 256)
  // also holds 512 floats, and () holds one element just as {1} does. In the overflow case
  // 4611686018427387904 is 2^62, so times 4 it wraps to 0 in 64 bits and would match the empty
  // data.
  const NpyCase cases[] = {
      {"numpy's own scalar header", npy_bytes(scalar_header, kScalar), "<i8", {}, true},
      {"no trailing comma",
       npy_bytes("{'descr': '<i8', 'fortran_order': False, 'shape': ()}", kScalar),
       "<i8",
       {},
       true},
      {"double quotes",
       npy_bytes(R"({"descr": "<i8", "fortran_order": False, "shape": ()})", kScalar),
       "<i8",
       {},
       true},
      {"keys in another order",
       npy_bytes("{'shape': (), 'fortran_order': False, 'descr': '<i8'}", kScalar),
       "<i8",
       {},
       true},
      {"white space around everything",
       npy_bytes("  { 'descr' : '<i8' ,\t'fortran_order' :False,'shape':( ) ,  }  ", kScalar),
       "<i8",
       {},
       true},
      {"version 2", npy_bytes(scalar_header, kScalar, 2), "<i8", {}, true},
      {"version 3", npy_bytes(scalar_header, kScalar, 3), "<i8", {}, true},
      {"(512,)", npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (512,), }", kVector), "<f4", {512}, true},
      {"( 512 , )",
       npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': ( 512 , ), }", kVector),
       "<f4",
       {512},
       true},
      {"(512)", npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (512), }", kVector), "<f4", {512}, false},
      {"(,)", npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (,), }", kVector), "<f4", {512}, false},
      {"(512,,)",
       npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (512,,), }", kVector),
       "<f4",
       {512},
       false},
      {"a sign in the shape",
       npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (+512,), }", kVector),
       "<f4",
       {512},
       false},
      {"another shape",
       npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 256), }", kVector),
       "<f4",
       {512},
       false},
      {"a scalar where a vector is expected", npy_bytes(scalar_header, kScalar), "<i8", {1}, false},
      {"True", npy_bytes("{'descr': '<i8', 'fortran_order': True, 'shape': (), }", kScalar), "<i8", {}, false},
      {"another type", npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (), }", kScalar), "<i8", {}, false},
      {"big-endian", npy_bytes("{'descr': '>i8', 'fortran_order': False, 'shape': (), }", kScalar), "<i8", {}, false},
      {"mixed quotes",
       npy_bytes("{'descr\": '<i8', 'fortran_order': False, 'shape': (), }", kScalar),
       "<i8",
       {},
       false},
      {"a backslash",
       npy_bytes("{'descr': '<i\\8', 'fortran_order': False, 'shape': (), }", kScalar),
       "<i8",
       {},
       false},
      {"a fourth key",
       npy_bytes("{'descr': '<i8', 'fortran_order': False, 'shape': (), 'x': 1}", kScalar),
       "<i8",
       {},
       false},
      {"a key twice",
       npy_bytes("{'descr': '<i8', 'descr': '<i8', 'fortran_order': False, 'shape': ()}", kScalar),
       "<i8",
       {},
       false},
      {"a key missing", npy_bytes("{'descr': '<i8', 'shape': ()}", kScalar), "<i8", {}, false},
      {"text after the brace", npy_bytes(scalar_header + " x", kScalar), "<i8", {}, false},
      {"two commas", npy_bytes("{'descr': '<i8',, 'fortran_order': False, 'shape': ()}", kScalar), "<i8", {}, false},
      {"no opening brace",
       npy_bytes("'descr': '<i8', 'fortran_order': False, 'shape': ()}", kScalar),
       "<i8",
       {},
       false},
      {"no line feed", without_line_feed(npy_bytes(scalar_header, kScalar)), "<i8", {}, false},
      {"invalid UTF-8",
       npy_bytes("{'descr': '<i8', 'fortran_order': False, 'shape': (), }\xff", kScalar),
       "<i8",
       {},
       false},
      {"minor version 1", npy_bytes(scalar_header, kScalar, 1, 1), "<i8", {}, false},
      {"version 4", npy_bytes(scalar_header, kScalar, 4), "<i8", {}, false},
      {"a byte of data too many", npy_bytes(scalar_header, kScalar + "x"), "<i8", {}, false},
      {"a byte of data too few", npy_bytes(scalar_header, kScalar.substr(1)), "<i8", {}, false},
      {"an overflowing shape",
       npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (4611686018427387904, 4), }", ""),
       "<f4",
       {4611686018427387904ull, 4},
       false},
      {"a header longer than the file", npy_bytes(scalar_header, kScalar).substr(0, 30), "<i8", {}, false},
      {"a bad magic", "\x92NUMPY" + npy_bytes(scalar_header, kScalar).substr(6), "<i8", {}, false},
      {"seven bytes", std::string("\x93NUMPY\x01", 7), "<i8", {}, false},
      {"version 2 without its length", std::string("\x93NUMPY\x02\x00\x10\x00", 10), "<i8", {}, false},
  };
  for (const NpyCase& c : cases) {
    auto parsed = parse_npy_array(c.bytes, c.type, c.shape);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.what;
    // A wrong verdict is already reported above; testing `parsed` too keeps a refused file from
    // being dereferenced.
    if (c.accepted && parsed) {
      EXPECT_EQ(parsed->size(), c.type == "<f4" ? kVector.size() : kScalar.size()) << c.what;
    }
    if (!c.accepted && !parsed) {
      EXPECT_EQ(parsed.error().message, "Invalid or unsupported diarization .npy constant.") << c.what;
    }
  }
}

TEST(NpyReader, AllowsAHeaderOf4096BytesAndNoMore) {
  for (std::size_t length : {4096u, 4097u}) {
    std::string header = "{'descr': '<i8', 'fortran_order': False, 'shape': (), }";
    // npy_bytes adds the line feed, so 4,095 characters here make a length field of 4,096. The
    // padding is spaces after the brace, which the grammar allows.
    header.resize(length - 1, ' ');
    // The file is a temporary that is gone after this statement, so only has_value may be looked
    // at afterwards.
    auto parsed = parse_npy_array(npy_bytes(header, kScalar, 2), "<i8", {});
    EXPECT_EQ(parsed.has_value(), length == 4096) << length;
  }
}

TEST(NpyReader, GivesTheDataBytesAfterTheHeader) {
  // The explicit 8 keeps the zero bytes, where a plain C string would end after the first byte.
  // The ends differ, 2a and 80, so a shifted or reversed result would show.
  const std::string data("\x2a\x00\x00\x00\x00\x00\x00\x80", 8);
  const std::string bytes = npy_bytes("{'descr': '<i8', 'fortran_order': False, 'shape': (), }", data);
  auto parsed = parse_npy_array(bytes, "<i8", {});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, data);
  // The result points into `bytes` instead of holding a copy, so the file's bytes must outlive it.
  EXPECT_EQ(parsed->data(), bytes.data() + bytes.size() - 8);
}

}  // namespace
}  // namespace murmlet
