/*
 * Turns a bundle of borrowed arrays into an uncompressed ZIP archive of NPY members. For each
 * present field, export_npz builds an NPY header and a view of the elements, and ZipWriter
 * computes the checksum and sends local header, NPY header and elements through one FileWriter. An
 * entry kept for each member supplies the central directory, which finish() writes after the last
 * member before the file is closed and renamed into place. Views are not copied, so their storage
 * must live until add() returns. Offsets come from the writer's position, so nothing else may
 * write to that file.
 */
#include "quelix/export/npz.hpp"

#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "file_writer.hpp"

namespace quelix::export_ {

namespace {

// Member dates are fixed (1980-01-01 00:00:00) so equal bundles give equal bytes.
constexpr std::uint16_t kDosDate = 0x0021;
constexpr std::uint16_t kDosTime = 0;
// The largest 32-bit value doubles as the ZIP marker for "see the 64-bit field", so a size or
// offset equal to it must already take the wide form; hence the >= comparisons below.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

// Appends integers lowest byte first, as ZIP requires, whatever the host's byte order: u16(0x0021)
// adds 21 then 00.
struct Bytes {
  std::vector<std::uint8_t> data;
  void u16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void text(std::string_view s) { data.insert(data.end(), s.begin(), s.end()); }
};

// Continues a running CRC, starting from 0, so header and elements can be fed in separate calls.
// zlib takes a uInt length, so the data goes in pieces of at most 1 GiB. With size 0 zlib is not
// called at all, which keeps the running value even when an empty array's pointer is null.
std::uint32_t crc_update(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const Bytef*>(data);
  while (size > 0) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = static_cast<std::uint32_t>(crc32(crc, p, n));
    p += n;
    size -= n;
  }
  return crc;
}

// One array ready to be stored: its NPY header and a view of its elements.
struct NpyArray {
  std::string header;
  // Borrowed, not owned: the elements must outlive the add() call that stores them.
  const void* data = nullptr;
  std::size_t bytes = 0;
};

// Builds the version 1.0 NPY header. The shape is a Python tuple, so one dimension needs a
// trailing comma: {5} gives (5,) and {2, 3} gives (2, 3). C order is declared, so the elements
// must be laid out with the last index running fastest.
std::string npy_header(const char* descr, const std::vector<std::size_t>& shape) {
  std::string dims;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    dims += fmt::format("{}{}", i ? ", " : "", shape[i]);
  }
  if (shape.size() == 1) dims += ",";
  std::string dict =
      fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': ({}), }}", descr, dims);
  // Magic (6) + version (2) + length (2) + dictionary, padded with spaces and a
  // final newline to a multiple of 64 bytes.
  const std::size_t unpadded = 10 + dict.size() + 1;
  // For '<f8' and shape (3,) the dictionary has 57 bytes, so unpadded is 68 and 60 spaces bring
  // the header to 128. The outer modulo adds nothing, rather than 64 spaces, when the length
  // already fits.
  dict.append((64 - unpadded % 64) % 64, ' ');
  dict.push_back('\n');
  // The explicit length keeps the version's zero byte, at which a plain C string would end.
  std::string header("\x93NUMPY\x01\x00", 8);
  header.push_back(static_cast<char>(dict.size() & 0xFF));
  header.push_back(static_cast<char>(dict.size() >> 8));
  return header + dict;
}

// Writes stored members one after the other and, at the end (or when released
// after a failure), the central directory.
class ZipWriter {
 public:
  explicit ZipWriter(const std::string& path) : file_(path) {}
  ~ZipWriter() {
    // An archive whose file failed is dropped whole (the target keeps what it held);
    // one stopped by a refused member is closed with the members before it.
    if (finished_ || file_.failed()) return;
    // An exception leaving a destructor would end the program, so a failure here is only printed.
    try {
      finish();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "warning: could not close the NPZ archive: %s\n", e.what());
    }
  }

  void add(const std::string& name, const NpyArray& array) {
    try {
      add_member(name, array);
    } catch (const ExportError& e) {
      throw ExportError::other("error writing npy file to npz archive: " + e.text());
    }
  }

  void finish() {
    // Set before any writing, so that if this throws, the destructor does not try to finish the
    // archive a second time.
    finished_ = true;
    try {
      write_directory();
      file_.close();
    } catch (const ExportError& e) {
      throw ExportError::other("zip file error: " + e.text());
    }
  }

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    // Where the member's local header starts, counted from the beginning of the archive.
    std::uint64_t offset = 0;
  };

  void add_member(const std::string& name, const NpyArray& array) {
    // The position must be read before the local header is written. It includes bytes still in the
    // writer's buffer, so it is the true archive offset. The size covers the NPY header as well as
    // the elements.
    Entry entry{name, 0, array.header.size() + array.bytes, file_.position()};
    // The checksum precedes the data in the local header, so the elements are read once here and
    // again when written.
    entry.crc = crc_update(0, array.header.data(), array.header.size());
    entry.crc = crc_update(entry.crc, array.data, array.bytes);
    const bool wide = entry.size >= kMax32;
    Bytes local;
    local.u32(0x04034b50);
    local.u16(wide ? 45 : 20);
    local.u16(0);  // flags
    local.u16(0);  // stored
    local.u16(kDosTime);
    local.u16(kDosDate);
    local.u32(entry.crc);
    local.u32(wide ? kMax32 : static_cast<std::uint32_t>(entry.size));
    local.u32(wide ? kMax32 : static_cast<std::uint32_t>(entry.size));
    local.u16(static_cast<std::uint16_t>(name.size()));
    // The extra field takes 20 bytes: a 2-byte tag, a 2-byte length and two 8-byte sizes, which
    // are equal because the member is stored uncompressed.
    local.u16(wide ? 20 : 0);
    local.text(name);
    if (wide) {
      local.u16(0x0001);
      local.u16(16);
      local.u64(entry.size);
      local.u64(entry.size);
    }
    file_.write(local.data);
    file_.write(array.header);
    file_.write(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(array.data),
                                              array.bytes));
    // Recorded only after all three writes were accepted, so the directory never lists a member
    // whose write threw.
    entries_.push_back(std::move(entry));
  }

  void write_directory() {
    const std::uint64_t directory_offset = file_.position();
    Bytes dir;
    for (const Entry& e : entries_) {
      const bool wide_size = e.size >= kMax32;
      const bool wide_offset = e.offset >= kMax32;
      // Only values replaced by the marker go into the extra field, sizes before offset. A small
      // member starting past 4 GiB has extra 8 and a field of 12 bytes in all; a member with both
      // wide has 24 and 28.
      const std::uint16_t extra = (wide_size ? 16 : 0) + (wide_offset ? 8 : 0);
      const bool wide = extra != 0;
      dir.u32(0x02014b50);
      dir.u16(wide ? 45 : 20);  // made by
      dir.u16(wide ? 45 : 20);  // needed
      dir.u16(0);
      dir.u16(0);
      dir.u16(kDosTime);
      dir.u16(kDosDate);
      dir.u32(e.crc);
      dir.u32(wide_size ? kMax32 : static_cast<std::uint32_t>(e.size));
      dir.u32(wide_size ? kMax32 : static_cast<std::uint32_t>(e.size));
      dir.u16(static_cast<std::uint16_t>(e.name.size()));
      dir.u16(wide ? static_cast<std::uint16_t>(extra + 4) : 0);
      dir.u16(0);  // comment
      dir.u16(0);  // disk
      dir.u16(0);  // internal attributes
      dir.u32(0);  // external attributes
      dir.u32(wide_offset ? kMax32 : static_cast<std::uint32_t>(e.offset));
      dir.text(e.name);
      if (wide) {
        dir.u16(0x0001);
        dir.u16(extra);
        if (wide_size) {
          dir.u64(e.size);
          dir.u64(e.size);
        }
        if (wide_offset) dir.u64(e.offset);
      }
    }
    // Taken before the end records are appended to the same buffer, since it must count the
    // directory entries alone.
    const std::uint64_t directory_size = dir.data.size();
    const std::uint64_t count = entries_.size();
    const bool wide = directory_offset >= kMax32 || directory_size >= kMax32 || count >= 0xFFFF;
    if (wide) {
      const std::uint64_t record_offset = directory_offset + directory_size;
      dir.u32(0x06064b50);
      // The bytes that follow this field in the 64-bit end record: 2 + 2 + 4 + 4 + 4 × 8 = 44.
      dir.u64(44);
      dir.u16(45);
      dir.u16(45);
      dir.u32(0);
      dir.u32(0);
      dir.u64(count);
      dir.u64(count);
      dir.u64(directory_size);
      dir.u64(directory_offset);
      // The locator that leads a reader from the ordinary end record back to the 64-bit one, which
      // starts right after the directory entries.
      dir.u32(0x07064b50);
      dir.u32(0);
      dir.u64(record_offset);
      dir.u32(1);
    }
    // Written in either form and also for an archive without members; in the wide form its counts,
    // size and offset hold only markers.
    dir.u32(0x06054b50);
    dir.u16(0);
    dir.u16(0);
    dir.u16(wide ? 0xFFFF : static_cast<std::uint16_t>(count));
    dir.u16(wide ? 0xFFFF : static_cast<std::uint16_t>(count));
    dir.u32(wide ? kMax32 : static_cast<std::uint32_t>(directory_size));
    dir.u32(wide ? kMax32 : static_cast<std::uint32_t>(directory_offset));
    dir.u16(0);
    file_.write(dir.data);
  }

  FileWriter file_;
  std::vector<Entry> entries_;
  bool finished_ = false;
};

// The count must equal the product of the shape; it is not checked here, and a mismatch would give
// a member whose header contradicts its data.
NpyArray f8(const double* data, std::size_t count, const std::vector<std::size_t>& shape) {
  return {npy_header("<f8", shape), data, count * sizeof(double)};
}

NpyArray matrix(const Mat& m) {
  return f8(m.data(), static_cast<std::size_t>(m.size()),
            {static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols())});
}

NpyArray list(std::span<const double> v) { return f8(v.data(), v.size(), {v.size()}); }

// NumPy's fixed-width unicode texts: every text padded with zeros to the longest one,
// one little-endian 32-bit code unit per character. The texts are ASCII names.
std::vector<std::uint8_t> unicode_texts(std::span<const std::string> texts, std::size_t& width) {
  // Starting at 1 keeps the type at least '<U1' when the list is empty or holds only empty texts.
  width = 1;
  for (const std::string& t : texts) width = std::max(width, t.size());
  std::vector<std::uint8_t> out(texts.size() * width * 4, 0);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Only the low byte of each 4-byte unit is set. With width 6, character 2 of text 1 lands at
    // (1 × 6 + 2) × 4 = 32.
    for (std::size_t c = 0; c < texts[i].size(); ++c)
      out[(i * width + c) * 4] = static_cast<std::uint8_t>(texts[i][c]);
  }
  return out;
}

// Flattens per-atom lists of 3×3 tensors, atom by atom, then row by row. Lists of
// unequal length have no array shape and are refused.
std::vector<double> flatten(const char* name, std::span<const std::vector<Mat3>> lists,
                            std::size_t length) {
  std::vector<double> out;
  for (const auto& per_atom : lists) {
    if (per_atom.size() != length) {
      throw ExportError::other(fmt::format(
          "{} has per-atom lists of different lengths ({} and {})", name, length, per_atom.size()));
    }
    for (const Mat3& t : per_atom) {
      for (const auto& row : t) out.insert(out.end(), row.begin(), row.end());
    }
  }
  return out;
}

// Views nested arrays as one run of doubles without copying, which relies on T being doubles with
// no padding: two Vec3 are 48 bytes, giving 6 doubles.
template <class T>
std::span<const double> as_doubles(std::span<const T> items) {
  return {reinterpret_cast<const double*>(items.data()), items.size() * sizeof(T) / sizeof(double)};
}

// Surface values and points must come together or not at all, with one row of three coordinates
// per value.
void check_surface(const FeatureBundle& b) {
  if (b.esp_points && !b.esp_surface) {
    throw ExportError::other("esp_points was supplied without esp_surface");
  }
  if (b.esp_surface && !b.esp_points) {
    throw ExportError::other(
        "esp_surface was supplied without esp_points; the values are meaningless without the "
        "coordinates they were evaluated at");
  }
  if (b.esp_surface && b.esp_points) {
    const std::size_t n = b.esp_surface->size();
    if (static_cast<std::size_t>(b.esp_points->rows()) != n || b.esp_points->cols() != 3) {
      throw ExportError::other(
          fmt::format("esp_surface has {} values but esp_points has shape [{}, {}]; expected ({}, 3)",
                      n, b.esp_points->rows(), b.esp_points->cols(), n));
    }
  }
}

}  // namespace

void export_npz(const std::string& path, const FeatureBundle& b) {
  ZipWriter zip(path);
  auto put_matrix = [&](const char* name, const Mat* m) {
    if (m) zip.add(std::string(name) + ".npy", matrix(*m));
  };
  auto put_list = [&](const char* name, const std::optional<std::span<const double>>& v) {
    if (v) zip.add(std::string(name) + ".npy", list(*v));
  };

  put_matrix("mo_coeffs", b.mo_coeffs);
  put_list("orbital_energies", b.orbital_energies);
  put_matrix("pdep_eigenvectors", b.pdep_eigenvectors);
  put_matrix("boys_coeffs", b.boys_coeffs);
  put_matrix("orbital_centers", b.orbital_centers);
  put_list("orbital_spreads", b.orbital_spreads);
  put_matrix("density_second_moment", b.density_second_moment);
  put_matrix("coords", b.coords);
  if (b.atomic_numbers) {
    // Widened into a local copy, which stays alive until add() has consumed it.
    std::vector<std::int64_t> z(b.atomic_numbers->begin(), b.atomic_numbers->end());
    zip.add("atomic_numbers.npy",
            NpyArray{npy_header("<i8", {z.size()}), z.data(), z.size() * sizeof(std::int64_t)});
  }
  put_list("esp_atoms", b.esp_atoms);
  // Runs after the earlier members were added, so a refusal here makes the destructor close an
  // archive holding just those.
  check_surface(b);
  put_list("esp_surface", b.esp_surface);
  put_matrix("esp_points", b.esp_points);
  if (b.alpha_tensor) {
    zip.add("alpha_tensor.npy", f8(b.alpha_tensor->front().data(), 9, {3, 3}));
  }
  if (b.electric_field) {
    const auto v = as_doubles(*b.electric_field);
    zip.add("electric_field.npy", f8(v.data(), v.size(), {b.electric_field->size(), 3}));
  }
  put_matrix("density_matrix", b.density_matrix);
  if (b.alpha_atomic) {
    const auto v = as_doubles(*b.alpha_atomic);
    zip.add("alpha_atomic.npy", f8(v.data(), v.size(), {b.alpha_atomic->size(), 3, 3}));
  }
  put_list("hirshfeld_charges", b.hirshfeld_charges);
  put_list("lowdin_charges", b.lowdin_charges);
  put_list("mulliken_charges", b.mulliken_charges);
  put_list("chelpg_charges", b.chelpg_charges);
  put_list("resp_charges", b.resp_charges);
  put_list("c6_freqs", b.c6_freqs);
  put_list("c6_weights", b.c6_weights);
  if (b.alpha_atomic_dynamic) {
    const auto& lists = *b.alpha_atomic_dynamic;
    // The first atom sets the frequency count the others must match; with no atoms the shape is
    // (0, 0, 3, 3).
    const std::size_t nf = lists.empty() ? 0 : lists.front().size();
    const std::vector<double> v = flatten("alpha_atomic_dynamic", lists, nf);
    zip.add("alpha_atomic_dynamic.npy", f8(v.data(), v.size(), {lists.size(), nf, 3, 3}));
  }
  put_matrix("c6_iso", b.c6_iso);
  if (b.c6_aniso) {
    const auto& lists = *b.c6_aniso;
    // Each atom needs one tensor per atom, so the required length is the number of lists itself.
    const std::vector<double> v = flatten("c6_aniso", lists, lists.size());
    zip.add("c6_aniso.npy", f8(v.data(), v.size(), {lists.size(), lists.size(), 3, 3}));
  }
  if (b.dipole) zip.add("dipole.npy", f8(b.dipole->data(), 3, {3}));
  if (b.missing_members) {
    std::size_t width = 0;
    // Must run before the header is built, because it sets the width named in the type.
    const std::vector<std::uint8_t> v = unicode_texts(*b.missing_members, width);
    zip.add("missing_members.npy", NpyArray{npy_header(fmt::format("<U{}", width).c_str(),
                                                       {b.missing_members->size()}),
                                            v.data(), v.size()});
  }
  // Called explicitly so that a failure to complete the archive reaches the caller as an
  // exception; the destructor would only print it.
  zip.finish();
}

}  // namespace quelix::export_
