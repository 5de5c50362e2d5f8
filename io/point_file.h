// Point clouds from and to files: PLY (ASCII and binary, any scalar type), PCD (ASCII and
// binary) and whitespace-separated text (XYZ/TXT, with or without a leading point count).
//
// Only the coordinates are kept: extra properties (normals, colours), further elements (faces) and
// extra columns are skipped. Every reader checks what it is given against the bytes actually
// present, so a truncated or lying header is an error rather than a read past the end, and
// coordinates that are not finite are refused with the point's index: the searches compare
// distances exactly and cannot place a NaN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "reg/core/types.h"

namespace reg::io {

// A file that cannot be read as points; the message says which file and why.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Format { Ply, Pcd, Text };

// n points in the layout of Matrix3X: point i is (xyz[3i], xyz[3i+1], xyz[3i+2]).
struct PointCloud {
  std::vector<double> xyz;

  std::size_t size() const { return xyz.size() / 3; }
  Matrix3X view() const { return Matrix3X(xyz.data(), size()); }
};

// The largest point file read (1 GiB: tens of millions of points, far beyond what a global search
// takes).
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 30;

// From the file name's extension: .ply, .pcd, anything else is text.
Format formatOf(const std::string& path);

// The points of a file in the format of its extension. Throws FileError, whose message names the
// file and writes control and non-ASCII bytes as \xNN: for anything but a regular file (a
// directory, FIFO, device), a file above kMaxFileBytes, and whatever the parsers refuse.
PointCloud readPoints(const std::string& path);

// The parsers behind readPoints, on the whole content of a file. Throw FileError with a message
// that does not name the file.
PointCloud parsePly(std::string_view bytes);
PointCloud parsePcd(std::string_view bytes);
PointCloud parseText(std::string_view text);

// Writes the points as ASCII PLY (.ply), ASCII PCD (.pcd) or text "x y z" lines (anything else),
// full precision.
void writePoints(const std::string& path, const PointCloud& cloud);

}  // namespace reg::io
