#include "common/rdp/rdpdr/fscc.hpp"

#include <limits>

#include "common/base/utf16.hpp"
#include "common/rdp/core/pdu_error.hpp"
#include "common/rdp/rdpdr/fields.hpp"

namespace rdp::rdpdr::fscc {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

constexpr size_t kShortNameBytes = 24;

base::Bytes utf16(std::string_view s) { return base::utf8_to_utf16le(s); }

base::Result<std::uint32_t> length_of(const base::Bytes& b, std::string_view what) {
  if (b.size() > std::numeric_limits<std::uint32_t>::max())
    return invalid_field(what, "FileNameLength", "too long");
  return static_cast<std::uint32_t>(b.size());
}

// `n` bytes of UTF-16LE name (odd counts refused), without a terminator.
base::Result<std::string> read_name(base::ByteReader& r, std::uint32_t n, std::string_view what) {
  if (r.remaining() < n) return not_enough_bytes(what, r.remaining(), n);
  if (n % 2) return invalid_field(what, "FileNameLength", "odd length");
  return base::utf16le_to_utf8_lossy(r.bytes(n, "FileName"), true);
}

template <class T>
base::Result<T> read_all(base::ByteView buffer, std::string_view what) {
  base::ByteReader r(buffer, what);
  return fields::read<T>(r, what);
}

template <class T>
base::Bytes write_all(const T& v) {
  base::ByteWriter w;
  fields::write(v, w);
  return w.take();
}

// The fields every directory class shares up to FileAttributes.
struct EntryTimes {
  std::uint32_t next_entry_offset = 0;
  std::uint32_t file_index = 0;
  std::int64_t creation_time = 0;
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;
  std::int64_t end_of_file = 0;
  std::int64_t allocation_size = 0;
  std::uint32_t file_attributes = 0;
  std::uint32_t file_name_length = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u32("NextEntryOffset", s.next_entry_offset);
    io.u32("FileIndex", s.file_index);
    io.i64("CreationTime", s.creation_time);
    io.i64("LastAccessTime", s.last_access_time);
    io.i64("LastWriteTime", s.last_write_time);
    io.i64("ChangeTime", s.change_time);
    io.i64("EndOfFile", s.end_of_file);
    io.i64("AllocationSize", s.allocation_size);
    io.u32("FileAttributes", s.file_attributes);
    io.u32("FileNameLength", s.file_name_length);
  }
};

std::string_view entry_name(std::uint32_t cls) {
  switch (cls) {
    case FileDirectoryInformation:
      return "FileDirectoryInformation";
    case FileFullDirectoryInformation:
      return "FileFullDirectoryInformation";
    case FileBothDirectoryInformation:
      return "FileBothDirectoryInformation";
    default:
      return "FileNamesInformation";
  }
}

}  // namespace

std::uint32_t information_class(const FileInformation& info) {
  return std::visit(Overload{
                        [](const BasicInformation&) { return FileBasicInformation; },
                        [](const StandardInformation&) { return FileStandardInformation; },
                        [](const AttributeTagInformation&) { return FileAttributeTagInformation; },
                        [](const EndOfFileInformation&) { return FileEndOfFileInformation; },
                        [](const AllocationInformation&) { return FileAllocationInformation; },
                        [](const DispositionInformation&) { return FileDispositionInformation; },
                        [](const RenameInformation&) { return FileRenameInformation; },
                        [](const OtherInformation& o) { return o.information_class; },
                    },
                    info);
}

base::Result<base::Bytes> encode_file_information(const FileInformation& info) {
  return std::visit(
      Overload{
          [](const RenameInformation& r) -> base::Result<base::Bytes> {
            base::Bytes name = utf16(r.file_name);
            name.insert(name.end(), {0, 0});
            std::uint32_t n = KX_TRY(length_of(name, "RDP_FILE_RENAME_INFORMATION"));
            base::ByteWriter w;
            w.u8(r.replace_if_exists);
            w.u8(r.root_directory);
            w.u32le(n);
            w.bytes(name);
            return w.take();
          },
          [](const OtherInformation& o) -> base::Result<base::Bytes> { return o.data; },
          [](const auto& v) -> base::Result<base::Bytes> { return write_all(v); },
      },
      info);
}

base::Result<FileInformation> decode_file_information(std::uint32_t cls, base::ByteView buffer) {
  switch (cls) {
    case FileBasicInformation:
      return FileInformation(KX_TRY(read_all<BasicInformation>(buffer, "FileBasicInformation")));
    case FileStandardInformation:
      return FileInformation(
          KX_TRY(read_all<StandardInformation>(buffer, "FileStandardInformation")));
    case FileAttributeTagInformation:
      return FileInformation(
          KX_TRY(read_all<AttributeTagInformation>(buffer, "FileAttributeTagInformation")));
    case FileEndOfFileInformation:
      return FileInformation(
          KX_TRY(read_all<EndOfFileInformation>(buffer, "FileEndOfFileInformation")));
    case FileAllocationInformation:
      return FileInformation(
          KX_TRY(read_all<AllocationInformation>(buffer, "FileAllocationInformation")));
    case FileDispositionInformation:
      // An empty buffer marks the file for deletion (the disposition request's only use).
      if (buffer.empty()) return FileInformation(DispositionInformation{1});
      return FileInformation(
          KX_TRY(read_all<DispositionInformation>(buffer, "FileDispositionInformation")));
    case FileRenameInformation: {
      constexpr std::string_view what = "RDP_FILE_RENAME_INFORMATION";
      base::ByteReader r(buffer, what);
      if (r.remaining() < 6) return not_enough_bytes(what, r.remaining(), 6);
      RenameInformation ri;
      ri.replace_if_exists = r.u8("ReplaceIfExists");
      ri.root_directory = r.u8("RootDirectory");
      std::uint32_t n = r.u32le("FileNameLength");
      if (r.remaining() < n) return not_enough_bytes(what, r.remaining(), n);
      if (n % 2) return invalid_field(what, "FileNameLength", "odd length");
      auto raw = r.bytes(n, "FileName");
      // One terminating NUL is dropped; a NUL inside stays so the name can be refused.
      std::u16string units(n / 2, u'\0');
      for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
      if (!units.empty() && units.back() == u'\0') units.pop_back();
      ri.file_name = base::utf16_to_utf8_lossy(units);
      return FileInformation(std::move(ri));
    }
    default:
      return FileInformation(OtherInformation{cls, base::Bytes(buffer.begin(), buffer.end())});
  }
}

std::uint32_t volume_information_class(const VolumeInformation& info) {
  return std::visit(Overload{
                        [](const FsVolumeInformation&) { return FileFsVolumeInformation; },
                        [](const FsSizeInformation&) { return FileFsSizeInformation; },
                        [](const FsAttributeInformation&) { return FileFsAttributeInformation; },
                        [](const FsFullSizeInformation&) { return FileFsFullSizeInformation; },
                        [](const FsDeviceInformation&) { return FileFsDeviceInformation; },
                    },
                    info);
}

base::Result<base::Bytes> encode_volume_information(const VolumeInformation& info) {
  return std::visit(Overload{
                        [](const FsVolumeInformation& v) -> base::Result<base::Bytes> {
                          base::Bytes label = utf16(v.volume_label);
                          std::uint32_t n = KX_TRY(length_of(label, "FileFsVolumeInformation"));
                          base::ByteWriter w;
                          w.u64le(static_cast<std::uint64_t>(v.volume_creation_time));
                          w.u32le(v.volume_serial_number);
                          w.u32le(n);
                          w.u8(v.supports_objects);
                          w.u8(0);
                          w.bytes(label);
                          return w.take();
                        },
                        [](const FsAttributeInformation& a) -> base::Result<base::Bytes> {
                          base::Bytes name = utf16(a.file_system_name);
                          std::uint32_t n = KX_TRY(length_of(name, "FileFsAttributeInformation"));
                          base::ByteWriter w;
                          w.u32le(a.file_system_attributes);
                          w.i32le(a.maximum_component_name_length);
                          w.u32le(n);
                          w.bytes(name);
                          return w.take();
                        },
                        [](const auto& v) -> base::Result<base::Bytes> { return write_all(v); },
                    },
                    info);
}

base::Result<VolumeInformation> decode_volume_information(std::uint32_t cls,
                                                          base::ByteView buffer) {
  switch (cls) {
    case FileFsVolumeInformation: {
      constexpr std::string_view what = "FileFsVolumeInformation";
      base::ByteReader r(buffer, what);
      if (r.remaining() < 18) return not_enough_bytes(what, r.remaining(), 18);
      FsVolumeInformation v;
      v.volume_creation_time = static_cast<std::int64_t>(r.u64le("VolumeCreationTime"));
      v.volume_serial_number = r.u32le("VolumeSerialNumber");
      std::uint32_t n = r.u32le("VolumeLabelLength");
      v.supports_objects = r.u8("SupportsObjects");
      r.skip(1, "Reserved");
      v.volume_label = KX_TRY(read_name(r, n, what));
      return VolumeInformation(std::move(v));
    }
    case FileFsSizeInformation:
      return VolumeInformation(
          KX_TRY(read_all<FsSizeInformation>(buffer, "FileFsSizeInformation")));
    case FileFsAttributeInformation: {
      constexpr std::string_view what = "FileFsAttributeInformation";
      base::ByteReader r(buffer, what);
      if (r.remaining() < 12) return not_enough_bytes(what, r.remaining(), 12);
      FsAttributeInformation a;
      a.file_system_attributes = r.u32le("FileSystemAttributes");
      a.maximum_component_name_length = r.i32le("MaximumComponentNameLength");
      std::uint32_t n = r.u32le("FileSystemNameLength");
      a.file_system_name = KX_TRY(read_name(r, n, what));
      return VolumeInformation(std::move(a));
    }
    case FileFsFullSizeInformation:
      return VolumeInformation(
          KX_TRY(read_all<FsFullSizeInformation>(buffer, "FileFsFullSizeInformation")));
    case FileFsDeviceInformation:
      return VolumeInformation(
          KX_TRY(read_all<FsDeviceInformation>(buffer, "FileFsDeviceInformation")));
    default:
      return unsupported_value("FS_INFORMATION_CLASS", "FsInformationClass", std::to_string(cls));
  }
}

bool is_directory_class(std::uint32_t cls) {
  return cls == FileDirectoryInformation || cls == FileFullDirectoryInformation ||
         cls == FileBothDirectoryInformation || cls == FileNamesInformation;
}

base::Result<base::Bytes> encode_directory_entry(std::uint32_t cls, const DirectoryEntry& e) {
  if (!is_directory_class(cls))
    return unsupported_value("FILE_INFORMATION_CLASS", "FileInformationClass", std::to_string(cls));
  std::string_view what = entry_name(cls);
  base::Bytes name = utf16(e.file_name);
  std::uint32_t n = KX_TRY(length_of(name, what));
  base::ByteWriter w;
  if (cls == FileNamesInformation) {
    w.u32le(0);
    w.u32le(e.file_index);
    w.u32le(n);
    w.bytes(name);
    return w.take();
  }
  fields::write(EntryTimes{0, e.file_index, e.creation_time, e.last_access_time, e.last_write_time,
                           e.change_time, e.end_of_file, e.allocation_size, e.file_attributes, n},
                w);
  if (cls != FileDirectoryInformation) w.u32le(e.ea_size);
  if (cls == FileBothDirectoryInformation) {
    base::Bytes sn = utf16(e.short_name);
    if (sn.size() > kShortNameBytes) sn.resize(kShortNameBytes);
    w.u8(static_cast<std::uint8_t>(sn.size()));
    w.u8(0);  // Reserved
    w.bytes(sn);
    w.zeros(kShortNameBytes - sn.size());
  }
  w.bytes(name);
  return w.take();
}

base::Result<DirectoryEntry> decode_directory_entry(std::uint32_t cls, base::ByteView buffer) {
  if (!is_directory_class(cls))
    return unsupported_value("FILE_INFORMATION_CLASS", "FileInformationClass", std::to_string(cls));
  std::string_view what = entry_name(cls);
  base::ByteReader r(buffer, what);
  DirectoryEntry e;
  if (cls == FileNamesInformation) {
    if (r.remaining() < 12) return not_enough_bytes(what, r.remaining(), 12);
    r.skip(4, "NextEntryOffset");
    e.file_index = r.u32le("FileIndex");
    std::uint32_t n = r.u32le("FileNameLength");
    e.file_name = KX_TRY(read_name(r, n, what));
    return e;
  }
  auto t = KX_TRY(fields::read<EntryTimes>(r, what));
  e.file_index = t.file_index;
  e.creation_time = t.creation_time;
  e.last_access_time = t.last_access_time;
  e.last_write_time = t.last_write_time;
  e.change_time = t.change_time;
  e.end_of_file = t.end_of_file;
  e.allocation_size = t.allocation_size;
  e.file_attributes = t.file_attributes;
  if (cls != FileDirectoryInformation) {
    if (r.remaining() < 4) return not_enough_bytes(what, r.remaining(), 4);
    e.ea_size = r.u32le("EaSize");
  }
  if (cls == FileBothDirectoryInformation) {
    if (r.remaining() < 2 + kShortNameBytes)
      return not_enough_bytes(what, r.remaining(), 2 + kShortNameBytes);
    std::uint8_t sl = r.u8("ShortNameLength");
    r.skip(1, "Reserved");
    auto sn = r.bytes(kShortNameBytes, "ShortName");
    if (sl > kShortNameBytes || sl % 2)
      return invalid_field(what, "ShortNameLength", "invalid value");
    e.short_name = base::utf16le_to_utf8_lossy(sn.first(sl), true);
  }
  e.file_name = KX_TRY(read_name(r, t.file_name_length, what));
  return e;
}

}  // namespace rdp::rdpdr::fscc
