// Point files: every encoding and scalar type read to the same points, extra properties,
// elements and columns skipped, and every malformed file refused with a message that says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "io/point_file.h"

namespace reg::io {
namespace {

// The points every well-formed file below holds: exact in every scalar type used.
const std::vector<double> kPoints = {1, 2, 3, -4, 5, 6.5};

// Appends the raw bytes of value to out in the requested byte order. T has to be trivially
// copyable, and the caller must name it explicitly where the width matters, because sizeof(T)
// decides how many bytes the record grows by.
template <class T>
void put(std::string& out, T value, bool bigEndian) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, &value, sizeof(T));
  const std::uint16_t one = 1;
  const bool hostLittle = *reinterpret_cast<const unsigned char*>(&one) == 1;
  // The bytes are reversed when the wanted order differs from the host's: both flags true means
  // big-endian output on a little-endian host, both false means the opposite pair. An int32 of 3
  // asked for as big-endian thus becomes 00 00 00 03 on either kind of host.
  if (bigEndian == hostLittle) std::reverse(b, b + sizeof(T));
  out.append(reinterpret_cast<const char*>(b), sizeof(T));
}

// Each line in body must bring its own newline, since end_header is appended directly after it.
// The fixed comment line makes the parser skip a comment in each header built here.
std::string plyHeader(const std::string& format, const std::string& body) {
  return "ply\nformat " + format + " 1.0\ncomment made by hand\n" + body + "end_header\n";
}

// A face element before the vertices, a colour between the coordinates, mixed scalar types.
std::string binaryPly(bool bigEndian) {
  // The puts below must follow this header field by field. A vertex takes 4 + 1 + 2 + 8 + 4 = 19
  // bytes, with x at offset 0, y at 5 and z at 7, so a reader that ignored the size of red or id
  // would get wrong coordinates.
  std::string s = plyHeader(bigEndian ? "binary_big_endian" : "binary_little_endian",
                            "element face 2\nproperty list uchar int vertex_indices\n"
                            "element vertex 2\nproperty float x\nproperty uchar red\n"
                            "property short y\nproperty double z\nproperty int id\n"
                            "element edge 1\nproperty int a\n");
  put<std::uint8_t>(s, 3, bigEndian);
  // Completes the first face: the count 3 written above, then three int indices. The vertices
  // start at the right byte only if a list is skipped by its own count.
  for (int i : {0, 1, 1}) put<std::int32_t>(s, i, bigEndian);
  put<std::uint8_t>(s, 0, bigEndian);  // an empty list
  for (int i = 0; i < 2; ++i) {
    put<float>(s, static_cast<float>(kPoints[3 * i]), bigEndian);
    put<std::uint8_t>(s, 200, bigEndian);
    put<std::int16_t>(s, static_cast<std::int16_t>(kPoints[3 * i + 1]), bigEndian);
    put<double>(s, kPoints[3 * i + 2], bigEndian);
    put<std::int32_t>(s, 7, bigEndian);
  }
  // The single edge record, which puts data after the vertices as well. Together with id it also
  // fixes what dropping 9 bytes does in the truncation case: 4 bytes of edge, 4 of id and the last
  // byte of the second z.
  put<std::int32_t>(s, 0, bigEndian);
  return s;
}

std::string binaryPcd() {
  // A point takes 8 + 4 + 4 + 4 = 20 bytes in the order of FIELDS, and the loop below must write
  // the same types in the same order.
  std::string s =
      "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z rgb\nSIZE 8 4 4 4\nTYPE F F I U\nCOUNT 1 1 1 1\n"
      "WIDTH 2\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA binary\n";
  for (int i = 0; i < 2; ++i) {
    put<double>(s, kPoints[3 * i], false);
    put<float>(s, static_cast<float>(kPoints[3 * i + 1]), false);
    // Doubling and then halving in integers drops the fraction: 3 gives 6 / 2 = 3, and 6.5 gives
    // 13 / 2 = 6. The test that compares the points has to expect that 6.
    put<std::int32_t>(s, static_cast<std::int32_t>(kPoints[3 * i + 2] * 2) / 2, false);
    put<std::uint32_t>(s, 0xffffff, false);
  }
  return s;
}

// A field of three values between x and y: y and z sit after all three, in the columns and in the
// bytes of a point.
std::string binaryPcdWithNormal() {
  // COUNT 3 makes normal take 12 bytes, so y lies at offset 16, z at 20, and a point is 28 bytes
  // long. VERSION, WIDTH, HEIGHT and VIEWPOINT are left out, so the case also needs the parser to
  // manage without them.
  std::string s =
      "FIELDS x normal y z\nSIZE 4 4 4 8\nTYPE F F F F\nCOUNT 1 3 1 1\nPOINTS 2\nDATA binary\n";
  for (int i = 0; i < 2; ++i) {
    put<float>(s, static_cast<float>(kPoints[3 * i]), false);
    for (float n : {0.0F, 0.0F, 1.0F}) put<float>(s, n, false);
    put<float>(s, static_cast<float>(kPoints[3 * i + 1]), false);
    put<double>(s, kPoints[3 * i + 2], false);
  }
  return s;
}

// One well-formed input together with the parser that must turn it into kPoints.
struct GoodFile {
  // Becomes the last part of the test's name, so it must be unique within the suite and use only
  // letters, digits and underscores.
  const char* name;
  PointCloud (*parse)(std::string_view);
  // Owns the input, so the string_view handed to parse stays valid during the call. Binary content
  // may hold zero bytes, which is why the length has to travel with it.
  std::string bytes;
};

class ReadsTheSamePoints : public ::testing::TestWithParam<GoodFile> {};

// The doubles are compared for exact equality, which works because the values in kPoints survive
// the narrower types unchanged. A new case needs coordinates that do so too, or its own exception
// below.
TEST_P(ReadsTheSamePoints, InEveryEncoding) {
  const PointCloud cloud = GetParam().parse(GetParam().bytes);
  std::vector<double> expected = kPoints;
  // Converted to std::string because comparing two const char* would compare addresses. Renaming
  // that case without changing this literal would make it fail on 6 against 6.5.
  if (std::string(GetParam().name) == "pcd_binary_int_z") expected[5] = 6;  // z stored as int
  EXPECT_EQ(cloud.xyz, expected);
}

// In the first row 0.5 is nx, 1 2 3 are the coordinates and 2 9 9 is a list of two; the second row
// ends in an empty list. The truncation case depends on the exact tail: 14 characters are the 8 of
// the face row plus "6.5 0" and its newline, so the second vertex loses its z.
const std::string kAsciiPly =
    plyHeader("ascii",
              "element vertex 2\nproperty double nx\nproperty float x\nproperty float y\n"
              "property float z\nproperty list uchar int extra\nelement face 1\n"
              "property list uchar int vertex_indices\n") +
    "0.5 1 2 3 2 9 9\n0.5 -4 5 6.5 0\n3 0 1 1\n";

// The lambda at the end names each test after its case instead of its index. In the last text case
// the lone 2 is a point count, which must agree with the two rows that follow, while blank lines,
// tabs and a leading plus sign are accepted.
INSTANTIATE_TEST_SUITE_P(
    PointFiles, ReadsTheSamePoints,
    ::testing::Values(
        GoodFile{"ply_ascii_with_faces_and_lists", &parsePly, kAsciiPly},
        // An empty element may announce any number of records: there is nothing to read.
        GoodFile{"ply_ascii_huge_element_without_properties", &parsePly,
                 plyHeader("ascii",
                           "element nothing 18446744073709551615\nelement vertex 2\n"
                           "property float x\nproperty float y\nproperty float z\n") +
                     "1 2 3\n-4 5 6.5\n"},
        GoodFile{"ply_ascii_crlf", &parsePly,
                 "ply\r\nformat ascii 1.0\r\nelement vertex 2\r\nproperty int8 x\r\n"
                 "property int16 y\r\nproperty float64 z\r\nend_header\r\n1 2 3\r\n-4 5 6.5\r\n"},
        GoodFile{"ply_binary_little_endian", &parsePly, binaryPly(false)},
        GoodFile{"ply_binary_big_endian", &parsePly, binaryPly(true)},
        GoodFile{"pcd_ascii", &parsePcd,
                 "VERSION .7\nFIELDS rgb x y z\nSIZE 4 4 4 4\nTYPE U F F F\nCOUNT 1 1 1 1\n"
                 "WIDTH 2\nHEIGHT 1\nPOINTS 2\nDATA ascii\n9 1 2 3\n9 -4 5 6.5\n"},
        GoodFile{"pcd_binary_int_z", &parsePcd, binaryPcd()},
        GoodFile{"pcd_ascii_field_of_three", &parsePcd,
                 "FIELDS x normal y z\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 3 1 1\nPOINTS 2\n"
                 "DATA ascii\n1 0 0 1 2 3\n-4 0 1 0 5 6.5\n"},
        GoodFile{"pcd_binary_field_of_three", &parsePcd, binaryPcdWithNormal()},
        GoodFile{"text", &parseText, "1 2 3\n-4 5 6.5\n"},
        GoodFile{"text_count_line_comments_extra_columns", &parseText,
                 "# scan\n2\n1 2 3 0 0 1\n\n  -4\t5 +6.5e0 0 1 0\n"}),
    [](const ::testing::TestParamInfo<GoodFile>& p) { return std::string(p.param.name); });

// One malformed input, the parser that must refuse it, and the wording that shows it was refused
// for the intended reason.
struct BadFile {
  const char* name;
  PointCloud (*parse)(std::string_view);
  std::string bytes;
  // Matched as a substring, so it should be specific enough that another error of the same parser
  // would not satisfy it.
  const char* message;  // a part of the error message
};

class RefusesWithAReason : public ::testing::TestWithParam<BadFile> {};

// Passes only if parse throws FileError with the expected text. An exception of another type is
// not caught here, and GoogleTest reports it as a failure.
TEST_P(RefusesWithAReason, NeverReadsPastTheEnd) {
  try {
    GetParam().parse(GetParam().bytes);
    // Reached when the parser accepts the input. FAIL records the failure and returns, so the
    // handler below is not involved.
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Takes s by value, so shortening it leaves a shared input such as kAsciiPly intact. drop must not
// exceed the length, or the unsigned subtraction wraps to a huge size.
std::string truncated(std::string s, std::size_t drop) {
  s.resize(s.size() - drop);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    PointFiles, RefusesWithAReason,
    ::testing::Values(
        BadFile{"ply_wrong_magic", &parsePly, "plx\nformat ascii 1.0\n", "not a PLY file"},
        BadFile{"ply_no_end_header", &parsePly, "ply\nformat ascii 1.0\nelement vertex 1\n",
                "no end_header"},
        BadFile{"ply_unknown_type", &parsePly,
                plyHeader("ascii", "element vertex 1\nproperty real x\n"), "unknown scalar type"},
        BadFile{
            "ply_no_z", &parsePly,
            plyHeader("ascii", "element vertex 1\nproperty float x\nproperty float y\n") + "1 2\n",
            "lacks one of the properties x, y, z"},
        BadFile{"ply_no_vertex", &parsePly, plyHeader("ascii", "element face 0\n"),
                "no vertex element"},
        BadFile{"ply_ascii_truncated", &parsePly, truncated(kAsciiPly, 14), "truncated"},
        BadFile{"ply_ascii_not_a_number", &parsePly,
                plyHeader("ascii",
                          "element vertex 1\nproperty float x\nproperty float y\n"
                          "property float z\n") +
                    "1 2 abc\n",
                "'abc' in vertex data is not a number"},
        BadFile{"ply_ascii_nan", &parsePly,
                plyHeader("ascii",
                          "element vertex 2\nproperty float x\nproperty float y\n"
                          "property float z\n") +
                    "1 2 3\n4 nan 6\n",
                "point 1 has a coordinate that is not finite"},
        BadFile{"ply_binary_truncated", &parsePly, truncated(binaryPly(false), 9), "truncated"},
        BadFile{"ply_binary_huge_count", &parsePly,
                plyHeader("binary_little_endian",
                          "element vertex 18446744073709551615\nproperty double x\n"
                          "property double y\nproperty double z\n"),
                "more than the file holds"},
        BadFile{"ply_binary_huge_list", &parsePly,
                plyHeader("binary_little_endian",
                          "element face 1\nproperty list uint int i\nelement vertex 0\n"
                          "property float x\nproperty float y\nproperty float z\n") +
                    std::string("\xff\xff\xff\x7f", 4),
                "runs past the end"},
        BadFile{"pcd_compressed", &parsePcd,
                "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nPOINTS 1\nDATA binary_compressed\n",
                "compressed PCD data is not supported"},
        BadFile{"pcd_binary_truncated", &parsePcd, truncated(binaryPcd(), 1), "truncated"},
        BadFile{"pcd_ascii_truncated", &parsePcd,
                "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nPOINTS 2\nDATA ascii\n1 2 3\n4 5\n",
                "ends inside point 1"},
        BadFile{"pcd_mismatched_header", &parsePcd,
                "FIELDS x y z\nSIZE 4 4\nTYPE F F F\nPOINTS 1\nDATA ascii\n1 2 3\n", "differ"},
        BadFile{"pcd_no_data_line", &parsePcd, "FIELDS x y z\n", "no DATA line"},
        // Found by the fuzzer: z of COUNT 0 took no bytes of the row but was read.
        BadFile{"pcd_count_zero", &parsePcd,
                "FIELDS x y z\nSIZE 4 4 8\nTYPE F F F\nCOUNT 1 1 0\nPOINTS 1\nDATA binary\n" +
                    std::string(16, '\0'),
                "COUNT entries are integers from 1 to 1024"},
        BadFile{"pcd_size_zero", &parsePcd,
                "FIELDS x y z\nSIZE 4 0 4\nTYPE F F F\nPOINTS 1\nDATA ascii\n1 2 3\n",
                "SIZE entries"},
        BadFile{"text_two_columns", &parseText, "1 2 3\n4 5\n", "line 2: expected three"},
        BadFile{"text_not_a_number", &parseText, "1 2 3\n4 5 six\n", "'six' is not a number"},
        BadFile{"text_nan", &parseText, "1 2 3\n4 5 NaN\n", "point 1 has a coordinate"},
        BadFile{"text_inf", &parseText, "1 inf 3\n", "not finite"},
        BadFile{"text_count_disagrees", &parseText, "3\n1 2 3\n4 5 6\n", "announces 3 points"}),
    [](const ::testing::TestParamInfo<BadFile>& p) { return std::string(p.param.name); });

TEST(PointFiles, FormatFollowsTheExtension) {
  // The extension is matched without regard to case.
  EXPECT_EQ(formatOf("a/b.PLY"), Format::Ply);
  EXPECT_EQ(formatOf("scan.pcd"), Format::Pcd);
  EXPECT_EQ(formatOf("kitten.xyz"), Format::Text);
  // The dot belongs to a directory, so the file itself has no extension and falls back to text, as
  // the unknown .xyz does above.
  EXPECT_EQ(formatOf("dir.ply/points"), Format::Text);
}

TEST(PointFiles, WrittenFilesReadBackExactly) {
  PointCloud cloud;
  // Values that expose lost precision: 0.1 and -2/3 have no finite binary form, and 1e-300 would
  // become zero as a float. Since -0.0 == 0.0, the comparison does not check the sign of the last
  // value.
  cloud.xyz = {0.1, -2.0 / 3.0, 1e-300, 12345.678901234567, 0, -0.0};
  // Covers the PLY and the text format, which writePoints and readPoints are given through the
  // extension of the path.
  for (const char* ext : {".ply", ".xyz"}) {
    const std::string path = ::testing::TempDir() + "reg_io_roundtrip" + ext;
    writePoints(path, cloud);
    EXPECT_EQ(readPoints(path).xyz, cloud.xyz) << ext;
    std::remove(path.c_str());
  }
}

TEST(PointFiles, MissingAndEmptyFilesNameTheFile) {
  const std::string missing = ::testing::TempDir() + "reg_io_no_such_file.ply";
  EXPECT_THROW(
      {
        try {
          readPoints(missing);
        } catch (const FileError& e) {
          // Compares the whole message, so the path must come first, followed by a colon and a
          // space.
          EXPECT_EQ(std::string(e.what()), missing + ": cannot open the file");
          // Rethrown so that EXPECT_THROW still sees the FileError; swallowing it here would make
          // the outer check fail.
          throw;
        }
      },
      FileError);
  const std::string empty = ::testing::TempDir() + "reg_io_empty.xyz";
  // Opening for writing and closing at once leaves a file of zero length, which can be opened but
  // yields no points.
  std::fclose(std::fopen(empty.c_str(), "w"));
  try {
    readPoints(empty);
    // Unlike FAIL, ADD_FAILURE does not return, so the temporary file is still removed below.
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), empty + ": the file holds no points");
  }
  std::remove(empty.c_str());
}

}  // namespace
}  // namespace reg::io
