#include "io/point_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace reg::io {

namespace {

// Messages quote bytes of the file (and its name): control bytes and bytes beyond ASCII are
// written as \xNN, so that no terminal escape sequence reaches the user's terminal.
std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

[[noreturn]] void fail(const std::string& message) {
  throw FileError(printable(message));
}

// Splits text into whitespace-separated tokens, one line at a time, never reading past the end.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  std::size_t position() const { return pos_; }
  // Whether the line nextLine() gave last ended with a newline (rather than the end of the text).
  bool terminated() const { return terminated_; }
  std::size_t line() const { return line_; }
  bool atEnd() const { return pos_ >= text_.size(); }

  // The next line without its end (\n, \r\n), or false at the end of the text.
  bool nextLine(std::string_view& lineText) {
    if (pos_ >= text_.size()) return false;
    const std::size_t end = text_.find('\n', pos_);
    const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
    lineText = text_.substr(pos_, stop - pos_);
    if (!lineText.empty() && lineText.back() == '\r') lineText.remove_suffix(1);
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
    terminated_ = end != std::string_view::npos;
    ++line_;
    return true;
  }

  // The next token across line ends, or an empty view at the end of the text.
  std::string_view next() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) {
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !isSpace(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  static bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 0;
  bool terminated_ = false;
};

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> words;
  Tokens t(line);
  for (std::string_view w = t.next(); !w.empty(); w = t.next()) words.push_back(w);
  return words;
}

// A number in the C locale's syntax (decimal or hexadecimal; "nan" and "inf" are accepted so that
// the caller can say they are not finite); false unless the whole token is the number. strtod
// rather than from_chars: not every standard library has the floating-point from_chars yet.
bool parseDouble(std::string_view token, double& value) {
  if (token.empty() || token.size() > 256) return false;
  const std::string text(token);  // strtod needs the terminating null
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() + text.size() && !Tokens::isSpace(text.front())) return true;
  // Not every C library's strtod reads "nan" and "inf"; they are numbers, just not finite ones.
  std::string word = text.front() == '-' || text.front() == '+' ? text.substr(1) : text;
  for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const double sign = text.front() == '-' ? -1.0 : 1.0;
  if (word == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (word == "inf" || word == "infinity") {
    value = sign * std::numeric_limits<double>::infinity();
  } else {
    return false;
  }
  return true;
}

bool parseCount(std::string_view token, std::uint64_t& value) {
  if (token.empty()) return false;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  return ec == std::errc() && end == token.data() + token.size();
}

void checkFinite(const PointCloud& cloud) {
  for (std::size_t i = 0; i < cloud.xyz.size(); ++i) {
    if (!std::isfinite(cloud.xyz[i])) {
      std::ostringstream m;
      m << "point " << i / 3 << " has a coordinate that is not finite (" << cloud.xyz[i] << ")";
      fail(m.str());
    }
  }
}

// ---- Binary scalars ---------------------------------------------------------------------------

enum class Scalar { Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64 };

std::size_t sizeOf(Scalar s) {
  switch (s) {
    case Scalar::Int8:
    case Scalar::UInt8:
      return 1;
    case Scalar::Int16:
    case Scalar::UInt16:
      return 2;
    case Scalar::Int32:
    case Scalar::UInt32:
    case Scalar::Float32:
      return 4;
    case Scalar::Int64:
    case Scalar::UInt64:
    case Scalar::Float64:
      return 8;
  }
  return 0;
}

bool hostIsLittleEndian() {
  const std::uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

template <class T>
double loadAs(const unsigned char* p, bool swap) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, p, sizeof(T));
  if (swap) std::reverse(b, b + sizeof(T));
  T v;
  std::memcpy(&v, b, sizeof(T));
  return static_cast<double>(v);
}

// The scalar at p (sizeOf(s) readable bytes), in the file's byte order.
double load(Scalar s, const unsigned char* p, bool swap) {
  switch (s) {
    case Scalar::Int8:
      return loadAs<std::int8_t>(p, swap);
    case Scalar::UInt8:
      return loadAs<std::uint8_t>(p, swap);
    case Scalar::Int16:
      return loadAs<std::int16_t>(p, swap);
    case Scalar::UInt16:
      return loadAs<std::uint16_t>(p, swap);
    case Scalar::Int32:
      return loadAs<std::int32_t>(p, swap);
    case Scalar::UInt32:
      return loadAs<std::uint32_t>(p, swap);
    case Scalar::Int64:
      return loadAs<std::int64_t>(p, swap);
    case Scalar::UInt64:
      return loadAs<std::uint64_t>(p, swap);
    case Scalar::Float32:
      return loadAs<float>(p, swap);
    case Scalar::Float64:
      return loadAs<double>(p, swap);
  }
  return 0.0;
}

// ---- Readers of the values in a body ----------------------------------------------------------

// The place of a value in messages: the data of an element ("vertex data") or a point, spelt out
// only when a message needs it.
struct PointIndex {
  std::uint64_t index;
};
const std::string& describe(const std::string& what) {
  return what;
}
std::string describe(PointIndex point) {
  return "point " + std::to_string(point.index);
}

// The numbers of an ASCII body, one token each, whatever type the header gives them.
class AsciiReader {
 public:
  explicit AsciiReader(std::string_view text) : text_(text.size()), tokens_(text) {}

  template <class Place>
  double number(const Place& where) {
    const std::string_view t = tokens_.next();
    if (t.empty()) fail("the file ends inside " + describe(where) + " (truncated?)");
    double v;
    if (!parseDouble(t, v)) {
      fail("'" + std::string(t.substr(0, 32)) + "' in " + describe(where) + " is not a number");
    }
    return v;
  }

  // At most how many of `count` values the body can hold: every value takes at least two bytes
  // ("0 ").
  std::uint64_t atMost(std::uint64_t count) const {
    return std::min<std::uint64_t>(count, text_ / 2 + 1);
  }

 private:
  std::size_t text_;
  Tokens tokens_;
};

// The scalars of a binary body in the file's byte order, from `pos` on, never read past its end.
class BinaryReader {
 public:
  BinaryReader(std::string_view data, std::size_t pos, bool swap)
      : data_(reinterpret_cast<const unsigned char*>(data.data())),
        size_(data.size()),
        pos_(pos),
        swap_(swap) {}

  std::size_t remaining() const { return size_ - pos_; }

  double value(Scalar s, const std::string& what) {
    const std::size_t n = sizeOf(s);
    if (remaining() < n) fail("the file ends inside " + what + " (truncated?)");
    const double v = load(s, data_ + pos_, swap_);
    pos_ += n;
    return v;
  }

  void skip(std::uint64_t bytes, const std::string& what) {
    if (remaining() < bytes) fail("the file ends inside " + what + " (truncated?)");
    pos_ += static_cast<std::size_t>(bytes);
  }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_;
  bool swap_;
};

// ---- PLY --------------------------------------------------------------------------------------

bool plyScalar(std::string_view name, Scalar& s) {
  static const struct {
    const char* name;
    Scalar scalar;
  } names[] = {
      {"char", Scalar::Int8},      {"int8", Scalar::Int8},       {"uchar", Scalar::UInt8},
      {"uint8", Scalar::UInt8},    {"short", Scalar::Int16},     {"int16", Scalar::Int16},
      {"ushort", Scalar::UInt16},  {"uint16", Scalar::UInt16},   {"int", Scalar::Int32},
      {"int32", Scalar::Int32},    {"uint", Scalar::UInt32},     {"uint32", Scalar::UInt32},
      {"float", Scalar::Float32},  {"float32", Scalar::Float32}, {"double", Scalar::Float64},
      {"float64", Scalar::Float64}};
  for (const auto& n : names) {
    if (name == n.name) {
      s = n.scalar;
      return true;
    }
  }
  return false;
}

struct PlyProperty {
  std::string name;
  Scalar type = Scalar::Float32;
  bool isList = false;
  Scalar countType = Scalar::UInt8;  // lists only
  int axis = -1;                     // 0, 1, 2 for the vertex coordinates x, y, z
};

struct PlyElement {
  std::string name;
  std::uint64_t count = 0;
  std::vector<PlyProperty> properties;
};

enum class PlyEncoding { Ascii, LittleEndian, BigEndian };

// What the header pass finds: the encoding, the elements in file order and which one holds the
// vertices (its properties carry the axes of x, y, z), and where the data begin.
struct PlyHeader {
  PlyEncoding encoding = PlyEncoding::Ascii;
  std::vector<PlyElement> elements;
  std::size_t vertex = 0;
  std::size_t body = 0;
};

PlyEncoding plyEncoding(const std::vector<std::string_view>& w, const std::string& where) {
  if (w.size() != 3) fail(where + ": expected 'format <encoding> 1.0'");
  if (w[1] == "ascii") return PlyEncoding::Ascii;
  if (w[1] == "binary_little_endian") return PlyEncoding::LittleEndian;
  if (w[1] == "binary_big_endian") return PlyEncoding::BigEndian;
  fail(where + ": unknown format '" + std::string(w[1]) + "'");
}

PlyProperty plyProperty(const std::vector<std::string_view>& w, const std::string& where) {
  PlyProperty p;
  if (w.size() == 5 && w[1] == "list") {
    p.isList = true;
    if (!plyScalar(w[2], p.countType) || !plyScalar(w[3], p.type)) {
      fail(where + ": unknown scalar type in a list property");
    }
    p.name = std::string(w[4]);
  } else if (w.size() == 3) {
    if (!plyScalar(w[1], p.type)) fail(where + ": unknown scalar type '" + std::string(w[1]) + "'");
    p.name = std::string(w[2]);
  } else {
    fail(where + ": expected 'property <type> <name>' or 'property list <type> <type> <name>'");
  }
  return p;
}

// One header line of words w (neither blank, a comment nor end_header).
void plyHeaderLine(const std::vector<std::string_view>& w, const std::string& where,
                   PlyHeader& header, bool& haveFormat) {
  if (w[0] == "format") {
    header.encoding = plyEncoding(w, where);
    haveFormat = true;
  } else if (w[0] == "element") {
    PlyElement e;
    if (w.size() != 3 || !parseCount(w[2], e.count)) {
      fail(where + ": expected 'element <name> <count>'");
    }
    e.name = std::string(w[1]);
    header.elements.push_back(std::move(e));
  } else if (w[0] == "property") {
    if (header.elements.empty()) fail(where + ": a property before any element");
    header.elements.back().properties.push_back(plyProperty(w, where));
  } else {
    fail(where + ": unexpected keyword '" + std::string(w[0]) + "'");
  }
}

// The first vertex element, and in it the last properties named x, y and z.
void findCoordinates(PlyHeader& header) {
  std::vector<PlyElement>& elements = header.elements;
  header.vertex = elements.size();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (elements[i].name == "vertex") {
      header.vertex = i;
      break;
    }
  }
  if (header.vertex == elements.size()) fail("the PLY file has no vertex element");
  std::vector<PlyProperty>& properties = elements[header.vertex].properties;
  int slot[3] = {-1, -1, -1};
  for (std::size_t k = 0; k < properties.size(); ++k) {
    const PlyProperty& p = properties[k];
    for (int c = 0; c < 3; ++c) {
      if (p.name == std::string(1, static_cast<char>('x' + c))) {
        if (p.isList) fail("the vertex coordinate " + p.name + " is a list");
        slot[c] = static_cast<int>(k);
      }
    }
  }
  if (slot[0] < 0 || slot[1] < 0 || slot[2] < 0) {
    fail("the PLY vertex element lacks one of the properties x, y, z");
  }
  for (int c = 0; c < 3; ++c) properties[static_cast<std::size_t>(slot[c])].axis = c;
}

PlyHeader readPlyHeader(std::string_view bytes) {
  Tokens lines(bytes);
  std::string_view line;
  if (!lines.nextLine(line) || line != "ply") fail("not a PLY file (the first line is not 'ply')");
  PlyHeader header;
  bool haveFormat = false;
  bool ended = false;
  while (lines.nextLine(line)) {
    // A header line cut off by the end of the file: whatever it says, the header is incomplete.
    if (!lines.terminated()) break;
    const std::vector<std::string_view> w = split(line);
    if (w.empty() || w[0] == "comment" || w[0] == "obj_info") continue;
    if (w[0] == "end_header") {
      ended = true;
      break;
    }
    plyHeaderLine(w, "PLY header line " + std::to_string(lines.line()), header, haveFormat);
  }
  if (!ended) fail("the PLY header has no end_header line (truncated?)");
  if (!haveFormat) fail("the PLY header has no format line");
  findCoordinates(header);
  header.body = lines.position();
  return header;
}

std::uint64_t listLength(double count, const std::string& what) {
  // A list length is a non-negative integer; anything else means the data is not what the header
  // describes.
  if (!(count >= 0.0) || count != std::floor(count) || count > 1e15) {
    fail("a list length in " + what + " is not a valid count");
  }
  return static_cast<std::uint64_t>(count);
}

// The ASCII encoding for walkPly: every value a token, lists read value by value.
class PlyAscii {
 public:
  explicit PlyAscii(std::string_view body) : in_(body) {}

  // The records of the element to walk, after making room for the vertices.
  std::uint64_t records(const PlyElement& el, bool isVertex, const std::string& /*what*/,
                        std::vector<double>& xyz) {
    if (isVertex) xyz.reserve(3 * static_cast<std::size_t>(in_.atMost(el.count)));
    // An element without properties holds nothing, however many records it announces.
    return el.properties.empty() ? 0 : el.count;
  }

  double value(Scalar /*type*/, const std::string& what) { return in_.number(what); }

  void skipList(const PlyProperty& /*p*/, const std::string& what) {
    const std::uint64_t n = listLength(in_.number(what), what);
    for (std::uint64_t j = 0; j < n; ++j) in_.number(what);
  }

 private:
  AsciiReader in_;
};

// The binary encodings for walkPly: records of fixed size are checked against the bytes left at
// once and, outside the vertex element, skipped whole; lists are skipped by their length.
class PlyBinary {
 public:
  PlyBinary(std::string_view bytes, std::size_t body, bool swap) : in_(bytes, body, swap) {}

  std::uint64_t records(const PlyElement& el, bool isVertex, const std::string& what,
                        std::vector<double>& xyz) {
    bool fixed = true;
    std::uint64_t rowBytes = 0;
    for (const PlyProperty& p : el.properties) {
      fixed = fixed && !p.isList;
      rowBytes += sizeOf(p.type);
    }
    if (fixed && rowBytes > 0 && el.count > in_.remaining() / rowBytes) {
      fail("the header announces " + std::to_string(el.count) + " " + el.name +
           " records, more than the file holds (truncated?)");
    }
    if (isVertex && fixed) xyz.reserve(3 * static_cast<std::size_t>(el.count));
    if (fixed && !isVertex) {
      in_.skip(el.count * rowBytes, what);
      return 0;
    }
    return el.count;
  }

  double value(Scalar type, const std::string& what) { return in_.value(type, what); }

  void skipList(const PlyProperty& p, const std::string& what) {
    const std::uint64_t n = listLength(in_.value(p.countType, what), what);
    if (n > in_.remaining() / sizeOf(p.type)) {
      fail("a list in " + what + " runs past the end of the file (truncated?)");
    }
    in_.skip(n * sizeOf(p.type), what);
  }

 private:
  BinaryReader in_;
};

// The data of the elements up to the vertex element, record by record, in any encoding; the
// coordinates of the vertices are kept.
template <class Encoding>
PointCloud walkPly(const PlyHeader& header, Encoding& in) {
  PointCloud cloud;
  for (std::size_t e = 0; e <= header.vertex; ++e) {
    const PlyElement& el = header.elements[e];
    const bool isVertex = e == header.vertex;
    const std::string what = el.name + " data";
    const std::uint64_t records = in.records(el, isVertex, what, cloud.xyz);
    for (std::uint64_t i = 0; i < records; ++i) {
      double xyz[3] = {0.0, 0.0, 0.0};
      for (const PlyProperty& p : el.properties) {
        if (p.isList) {
          in.skipList(p, what);
          continue;
        }
        const double v = in.value(p.type, what);
        if (p.axis >= 0) xyz[p.axis] = v;
      }
      if (isVertex) cloud.xyz.insert(cloud.xyz.end(), xyz, xyz + 3);
    }
  }
  return cloud;
}

}  // namespace

PointCloud parsePly(std::string_view bytes) {
  const PlyHeader header = readPlyHeader(bytes);
  PointCloud cloud;
  if (header.encoding == PlyEncoding::Ascii) {
    PlyAscii in(bytes.substr(header.body));
    cloud = walkPly(header, in);
  } else {
    const bool swap = (header.encoding == PlyEncoding::LittleEndian) != hostIsLittleEndian();
    PlyBinary in(bytes, header.body, swap);
    cloud = walkPly(header, in);
  }
  checkFinite(cloud);
  return cloud;
}

// ---- PCD --------------------------------------------------------------------------------------

namespace {

// The header's lines as written, up to the DATA line.
struct PcdHeaderLines {
  std::vector<std::string> fields;
  std::vector<std::uint64_t> sizes, counts;
  std::vector<char> types;
  std::uint64_t points = 0;
  bool havePoints = false;
  std::string data;  // the encoding named on the DATA line; empty until that line
};

// One header line of words w (neither blank nor a comment).
void pcdHeaderLine(const std::vector<std::string_view>& w, const std::string& where,
                   PcdHeaderLines& h) {
  const std::string_view key = w[0];
  if (key == "VERSION" || key == "WIDTH" || key == "HEIGHT" || key == "VIEWPOINT") return;
  if (key == "FIELDS") {
    for (std::size_t i = 1; i < w.size(); ++i) h.fields.emplace_back(w[i]);
  } else if (key == "SIZE" || key == "COUNT") {
    std::vector<std::uint64_t>& list = key == "SIZE" ? h.sizes : h.counts;
    for (std::size_t i = 1; i < w.size(); ++i) {
      // A field of no bytes or no elements would put the next field's bytes under its name.
      std::uint64_t v;
      if (!parseCount(w[i], v) || v == 0 || v > 1024) {
        fail(where + ": " + std::string(key) + " entries are integers from 1 to 1024");
      }
      list.push_back(v);
    }
  } else if (key == "TYPE") {
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i].size() != 1 || std::string_view("IUF").find(w[i][0]) == std::string_view::npos) {
        fail(where + ": TYPE entries are I, U or F");
      }
      h.types.push_back(w[i][0]);
    }
  } else if (key == "POINTS") {
    if (w.size() != 2 || !parseCount(w[1], h.points)) fail(where + ": expected 'POINTS <count>'");
    h.havePoints = true;
  } else if (key == "DATA") {
    if (w.size() != 2) fail(where + ": expected 'DATA ascii' or 'DATA binary'");
    h.data = std::string(w[1]);
  } else {
    fail(where + ": unexpected keyword '" + std::string(key) + "'");
  }
}

bool pcdScalar(char type, std::uint64_t size, Scalar& s) {
  static const struct {
    char type;
    std::uint64_t size;
    Scalar scalar;
  } types[] = {{'F', 4, Scalar::Float32}, {'F', 8, Scalar::Float64}, {'I', 1, Scalar::Int8},
               {'I', 2, Scalar::Int16},   {'I', 4, Scalar::Int32},   {'I', 8, Scalar::Int64},
               {'U', 1, Scalar::UInt8},   {'U', 2, Scalar::UInt16},  {'U', 4, Scalar::UInt32},
               {'U', 8, Scalar::UInt64}};
  for (const auto& t : types) {
    if (type == t.type && size == t.size) {
      s = t.scalar;
      return true;
    }
  }
  return false;
}

enum class PcdEncoding { Ascii, Binary };

// Where a coordinate sits in a point: its column (ASCII), its byte offset (binary) and type.
struct PcdCoordinate {
  std::uint64_t column = 0;
  std::uint64_t offset = 0;
  Scalar scalar = Scalar::Float32;
  bool found = false;
};

// What the header pass finds: the encoding, the number of points, columns (ASCII) and bytes
// (binary) per point, x, y and z in a point, and where the data begin.
struct PcdHeader {
  PcdEncoding encoding = PcdEncoding::Ascii;
  std::uint64_t points = 0;
  std::uint64_t columns = 0;
  std::uint64_t rowBytes = 0;
  PcdCoordinate xyz[3];
  std::size_t body = 0;
};

PcdHeaderLines readPcdHeaderLines(Tokens& lines) {
  PcdHeaderLines h;
  std::string_view line;
  while (h.data.empty() && lines.nextLine(line)) {
    if (!lines.terminated()) break;  // cut off: the DATA line is missing
    const std::vector<std::string_view> w = split(line);
    if (w.empty() || w[0].front() == '#') continue;
    pcdHeaderLine(w, "PCD header line " + std::to_string(lines.line()), h);
  }
  if (h.data.empty()) fail("not a PCD file, or its header has no DATA line (truncated?)");
  if (h.data == "binary_compressed") {
    fail("compressed PCD data is not supported; save the cloud as ASCII or binary PCD, or as PLY");
  }
  if (h.data != "ascii" && h.data != "binary") fail("unknown PCD data encoding '" + h.data + "'");
  if (!h.havePoints) fail("the PCD header has no POINTS line");
  if (h.counts.empty()) h.counts.assign(h.fields.size(), 1);
  if (h.sizes.size() != h.fields.size() || h.types.size() != h.fields.size() ||
      h.counts.size() != h.fields.size()) {
    fail("the PCD header's FIELDS, SIZE, TYPE and COUNT lines differ in length");
  }
  return h;
}

PcdHeader readPcdHeader(std::string_view bytes) {
  Tokens lines(bytes);
  const PcdHeaderLines h = readPcdHeaderLines(lines);
  PcdHeader header;
  header.encoding = h.data == "binary" ? PcdEncoding::Binary : PcdEncoding::Ascii;
  header.points = h.points;
  for (std::size_t i = 0; i < h.fields.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      if (h.fields[i] != std::string(1, static_cast<char>('x' + c))) continue;
      PcdCoordinate& xyz = header.xyz[c];
      if (!pcdScalar(h.types[i], h.sizes[i], xyz.scalar)) {
        fail("the PCD field " + h.fields[i] + " has an unsupported TYPE/SIZE");
      }
      xyz.column = header.columns;
      xyz.offset = header.rowBytes;
      xyz.found = true;
    }
    header.columns += h.counts[i];
    header.rowBytes += h.sizes[i] * h.counts[i];
  }
  if (!header.xyz[0].found || !header.xyz[1].found || !header.xyz[2].found) {
    fail("the PCD file lacks one of the fields x, y, z");
  }
  header.body = lines.position();
  return header;
}

PointCloud walkPcdAscii(std::string_view body, const PcdHeader& header) {
  AsciiReader in(body);
  PointCloud cloud;
  cloud.xyz.reserve(3 * static_cast<std::size_t>(in.atMost(header.points)));
  for (std::uint64_t i = 0; i < header.points; ++i) {
    double xyz[3] = {0.0, 0.0, 0.0};
    for (std::uint64_t k = 0; k < header.columns; ++k) {
      const double v = in.number(PointIndex{i});
      for (int c = 0; c < 3; ++c) {
        if (k == header.xyz[c].column) xyz[c] = v;
      }
    }
    cloud.xyz.insert(cloud.xyz.end(), xyz, xyz + 3);
  }
  return cloud;
}

// Binary PCD is little-endian and of fixed row size: one check of the length covers every read.
PointCloud walkPcdBinary(std::string_view body, const PcdHeader& header) {
  if (header.rowBytes == 0 || header.points > body.size() / header.rowBytes) {
    fail("the header announces " + std::to_string(header.points) +
         " points, more than the file holds (truncated?)");
  }
  const bool swap = !hostIsLittleEndian();
  const auto* base = reinterpret_cast<const unsigned char*>(body.data());
  PointCloud cloud;
  cloud.xyz.resize(3 * static_cast<std::size_t>(header.points));
  for (std::size_t i = 0; i < header.points; ++i) {
    for (int c = 0; c < 3; ++c) {
      const PcdCoordinate& xyz = header.xyz[c];
      cloud.xyz[3 * i + c] = load(xyz.scalar, base + i * header.rowBytes + xyz.offset, swap);
    }
  }
  return cloud;
}

}  // namespace

PointCloud parsePcd(std::string_view bytes) {
  const PcdHeader header = readPcdHeader(bytes);
  const std::string_view body = bytes.substr(header.body);
  PointCloud cloud = header.encoding == PcdEncoding::Binary ? walkPcdBinary(body, header)
                                                            : walkPcdAscii(body, header);
  checkFinite(cloud);
  return cloud;
}

// ---- Text -------------------------------------------------------------------------------------

PointCloud parseText(std::string_view text) {
  Tokens lines(text);
  std::string_view line;
  PointCloud cloud;
  bool first = true;
  bool haveCount = false;
  std::uint64_t count = 0;
  while (lines.nextLine(line)) {
    const std::vector<std::string_view> w = split(line);
    if (w.empty() || w[0].front() == '#') continue;
    const std::string where = "line " + std::to_string(lines.line());
    // A first line with one integer is the point count some writers put in front.
    if (first && w.size() == 1 && parseCount(w[0], count)) {
      haveCount = true;
      first = false;
      continue;
    }
    first = false;
    if (w.size() < 3) fail(where + ": expected three coordinates 'x y z'");
    double xyz[3];
    for (int c = 0; c < 3; ++c) {
      if (!parseDouble(w[c], xyz[c])) {
        fail(where + ": '" + std::string(w[c].substr(0, 32)) + "' is not a number");
      }
    }
    cloud.xyz.insert(cloud.xyz.end(), xyz, xyz + 3);
  }
  if (haveCount && count != cloud.size()) {
    fail("the first line announces " + std::to_string(count) + " points, the file holds " +
         std::to_string(cloud.size()) + " (truncated?)");
  }
  checkFinite(cloud);
  return cloud;
}

// ---- Files ------------------------------------------------------------------------------------

Format formatOf(const std::string& path) {
  const std::size_t dot = path.find_last_of('.');
  const std::size_t slash = path.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return Format::Text;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == "ply") return Format::Ply;
  if (ext == "pcd") return Format::Pcd;
  return Format::Text;
}

PointCloud readPoints(const std::string& path) {
  // Only regular files, and only up to kMaxFileBytes: a FIFO would block the open, a device such
  // as /dev/zero never ends, a sparse file can claim any size, and a directory has no bytes.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) fail(path + ": cannot open the file");
  if (!std::filesystem::is_regular_file(status)) {
    const char* kind = std::filesystem::is_directory(status)        ? "a directory"
                       : std::filesystem::is_fifo(status)           ? "a FIFO"
                       : std::filesystem::is_character_file(status) ? "a character device"
                       : std::filesystem::is_block_file(status)     ? "a block device"
                       : std::filesystem::is_socket(status)         ? "a socket"
                                                                    : "not a regular file";
    fail(path + ": " + kind + "; only regular files are read");
  }
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) fail(path + ": cannot read the file's size");
  if (size > kMaxFileBytes) {
    fail(path + ": the file holds " + std::to_string(size) + " bytes, more than the " +
         std::to_string(kMaxFileBytes) + " bytes (1 GiB) a point file may have");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path + ": cannot open the file");
  // No more than the size checked, even if the file grows meanwhile.
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(size));
  if (in.bad()) fail(path + ": cannot read the file");
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  try {
    PointCloud cloud;
    switch (formatOf(path)) {
      case Format::Ply:
        cloud = parsePly(bytes);
        break;
      case Format::Pcd:
        cloud = parsePcd(bytes);
        break;
      case Format::Text:
        cloud = parseText(bytes);
        break;
    }
    if (cloud.size() == 0) fail("the file holds no points");
    return cloud;
  } catch (const FileError& e) {
    fail(path + ": " + e.what());
  }
}

void writePoints(const std::string& path, const PointCloud& cloud) {
  std::FILE* f = std::fopen(path.c_str(), "wb");  // "\n" line ends on every platform
  if (f == nullptr) fail(path + ": cannot write the file");
  if (formatOf(path) == Format::Ply) {
    std::fprintf(f, "ply\nformat ascii 1.0\nelement vertex %llu\n",
                 static_cast<unsigned long long>(cloud.size()));
    std::fprintf(f, "property double x\nproperty double y\nproperty double z\nend_header\n");
  } else if (formatOf(path) == Format::Pcd) {
    const auto n = static_cast<unsigned long long>(cloud.size());
    std::fprintf(f,
                 "VERSION 0.7\nFIELDS x y z\n"
                 "SIZE 8 8 8\nTYPE F F F\nCOUNT 1 1 1\nWIDTH %llu\nHEIGHT 1\n"
                 "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS %llu\nDATA ascii\n",
                 n, n);
  }
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    const double* p = &cloud.xyz[3 * i];
    std::fprintf(f, "%.17g %.17g %.17g\n", p[0], p[1], p[2]);
  }
  const bool ok = std::fflush(f) == 0 && std::ferror(f) == 0;
  std::fclose(f);
  if (!ok) fail(path + ": cannot write the file");
}

}  // namespace reg::io
