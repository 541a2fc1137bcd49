// The MS-FSCC information structures carried by drive requests and replies: the file classes
// of query and set information, the volume classes and the directory entries, each encoded
// and decoded here (little-endian, names in UTF-16LE as MS-FSCC lays them out).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::rdpdr::fscc {

// FILE_INFORMATION_CLASS values.
inline constexpr std::uint32_t FileDirectoryInformation = 1;
inline constexpr std::uint32_t FileFullDirectoryInformation = 2;
inline constexpr std::uint32_t FileBothDirectoryInformation = 3;
inline constexpr std::uint32_t FileBasicInformation = 4;
inline constexpr std::uint32_t FileStandardInformation = 5;
inline constexpr std::uint32_t FileRenameInformation = 10;
inline constexpr std::uint32_t FileNamesInformation = 12;
inline constexpr std::uint32_t FileDispositionInformation = 13;
inline constexpr std::uint32_t FileAllocationInformation = 19;
inline constexpr std::uint32_t FileEndOfFileInformation = 20;
inline constexpr std::uint32_t FileAttributeTagInformation = 35;
// FS_INFORMATION_CLASS values.
inline constexpr std::uint32_t FileFsVolumeInformation = 1;
inline constexpr std::uint32_t FileFsLabelInformation = 2;
inline constexpr std::uint32_t FileFsSizeInformation = 3;
inline constexpr std::uint32_t FileFsDeviceInformation = 4;
inline constexpr std::uint32_t FileFsAttributeInformation = 5;
inline constexpr std::uint32_t FileFsFullSizeInformation = 7;

// File attributes.
inline constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;

// File system attributes.
inline constexpr std::uint32_t FILE_CASE_SENSITIVE_SEARCH = 0x1;
inline constexpr std::uint32_t FILE_CASE_PRESERVED_NAMES = 0x2;
inline constexpr std::uint32_t FILE_UNICODE_ON_DISK = 0x4;

// The FILETIME of 1970-01-01 and the conversion of whole Unix seconds.
inline constexpr std::int64_t kFiletimeUnixEpoch = 116444736000000000;
inline constexpr std::int64_t filetime_from_unix(std::int64_t seconds) {
  return seconds * 10000000 + kFiletimeUnixEpoch;
}

// ---- file information (query and set) ----

// FileBasicInformation, 36 bytes as RDPEFS peers exchange it (MS-FSCC's trailing 4 reserved
// bytes are accepted when present and never written).
struct BasicInformation {
  std::int64_t creation_time = 0;
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;
  std::uint32_t file_attributes = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.i64("CreationTime", s.creation_time);
    io.i64("LastAccessTime", s.last_access_time);
    io.i64("LastWriteTime", s.last_write_time);
    io.i64("ChangeTime", s.change_time);
    io.u32("FileAttributes", s.file_attributes);
  }
  bool operator==(const BasicInformation&) const = default;
};

// FileStandardInformation, 22 bytes (without MS-FSCC's 2 reserved bytes).
struct StandardInformation {
  std::int64_t allocation_size = 0;
  std::int64_t end_of_file = 0;
  std::uint32_t number_of_links = 0;
  std::uint8_t delete_pending = 0;
  std::uint8_t directory = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.i64("AllocationSize", s.allocation_size);
    io.i64("EndOfFile", s.end_of_file);
    io.u32("NumberOfLinks", s.number_of_links);
    io.u8("DeletePending", s.delete_pending);
    io.u8("Directory", s.directory);
  }
  bool operator==(const StandardInformation&) const = default;
};

struct AttributeTagInformation {
  std::uint32_t file_attributes = 0;
  std::uint32_t reparse_tag = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u32("FileAttributes", s.file_attributes);
    io.u32("ReparseTag", s.reparse_tag);
  }
  bool operator==(const AttributeTagInformation&) const = default;
};

struct EndOfFileInformation {
  std::int64_t end_of_file = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.i64("EndOfFile", s.end_of_file);
  }
  bool operator==(const EndOfFileInformation&) const = default;
};

struct AllocationInformation {
  std::int64_t allocation_size = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.i64("AllocationSize", s.allocation_size);
  }
  bool operator==(const AllocationInformation&) const = default;
};

// FileDispositionInformation; a request with Length 0 means DeletePending set (MS-RDPEFS).
struct DispositionInformation {
  std::uint8_t delete_pending = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u8("DeletePending", s.delete_pending);
  }
  bool operator==(const DispositionInformation&) const = default;
};

// RDP_FILE_RENAME_INFORMATION: the new name with a terminating NUL (FileNameLength counts it).
struct RenameInformation {
  std::uint8_t replace_if_exists = 0;
  std::uint8_t root_directory = 0;
  std::string file_name;
  bool operator==(const RenameInformation&) const = default;
};

// Another class, kept as bytes.
struct OtherInformation {
  std::uint32_t information_class = 0;
  base::Bytes data;
  bool operator==(const OtherInformation&) const = default;
};

using FileInformation = std::variant<BasicInformation, StandardInformation, AttributeTagInformation,
                                     EndOfFileInformation, AllocationInformation,
                                     DispositionInformation, RenameInformation, OtherInformation>;

std::uint32_t information_class(const FileInformation& info);
base::Result<base::Bytes> encode_file_information(const FileInformation& info);
// Decodes the buffer of a query reply or a set request of class `cls`.
base::Result<FileInformation> decode_file_information(std::uint32_t cls, base::ByteView buffer);

// ---- volume information ----

struct FsVolumeInformation {
  std::int64_t volume_creation_time = 0;
  std::uint32_t volume_serial_number = 0;
  std::uint8_t supports_objects = 0;
  std::string volume_label;
  bool operator==(const FsVolumeInformation&) const = default;
};

struct FsSizeInformation {
  std::int64_t total_allocation_units = 0;
  std::int64_t available_allocation_units = 0;
  std::uint32_t sectors_per_allocation_unit = 0;
  std::uint32_t bytes_per_sector = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.i64("TotalAllocationUnits", s.total_allocation_units);
    io.i64("AvailableAllocationUnits", s.available_allocation_units);
    io.u32("SectorsPerAllocationUnit", s.sectors_per_allocation_unit);
    io.u32("BytesPerSector", s.bytes_per_sector);
  }
  bool operator==(const FsSizeInformation&) const = default;
};

struct FsAttributeInformation {
  std::uint32_t file_system_attributes = 0;
  std::int32_t maximum_component_name_length = 0;
  std::string file_system_name;
  bool operator==(const FsAttributeInformation&) const = default;
};

struct FsFullSizeInformation {
  std::int64_t total_allocation_units = 0;
  std::int64_t caller_available_allocation_units = 0;
  std::int64_t actual_available_allocation_units = 0;
  std::uint32_t sectors_per_allocation_unit = 0;
  std::uint32_t bytes_per_sector = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.i64("TotalAllocationUnits", s.total_allocation_units);
    io.i64("CallerAvailableAllocationUnits", s.caller_available_allocation_units);
    io.i64("ActualAvailableAllocationUnits", s.actual_available_allocation_units);
    io.u32("SectorsPerAllocationUnit", s.sectors_per_allocation_unit);
    io.u32("BytesPerSector", s.bytes_per_sector);
  }
  bool operator==(const FsFullSizeInformation&) const = default;
};

struct FsDeviceInformation {
  std::uint32_t device_type = 0;
  std::uint32_t characteristics = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u32("DeviceType", s.device_type);
    io.u32("Characteristics", s.characteristics);
  }
  bool operator==(const FsDeviceInformation&) const = default;
};

using VolumeInformation =
    std::variant<FsVolumeInformation, FsSizeInformation, FsAttributeInformation,
                 FsFullSizeInformation, FsDeviceInformation>;

std::uint32_t volume_information_class(const VolumeInformation& info);
base::Result<base::Bytes> encode_volume_information(const VolumeInformation& info);
base::Result<VolumeInformation> decode_volume_information(std::uint32_t cls, base::ByteView buffer);

// ---- directory entries ----

// One directory entry; which fields travel depends on the class (Directory, FullDirectory,
// BothDirectory or Names). NextEntryOffset is 0: replies carry one entry each.
struct DirectoryEntry {
  std::uint32_t file_index = 0;
  std::int64_t creation_time = 0;
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;
  std::int64_t end_of_file = 0;
  std::int64_t allocation_size = 0;
  std::uint32_t file_attributes = 0;
  std::uint32_t ea_size = 0;
  std::string short_name;  // at most 12 UTF-16 code units
  std::string file_name;   // no terminator on the wire
  bool operator==(const DirectoryEntry&) const = default;
};

// True for the four classes below; others have no encoding here.
bool is_directory_class(std::uint32_t cls);
base::Result<base::Bytes> encode_directory_entry(std::uint32_t cls, const DirectoryEntry& e);
// Decodes one entry of class `cls` (NextEntryOffset is read and not followed).
base::Result<DirectoryEntry> decode_directory_entry(std::uint32_t cls, base::ByteView buffer);

}  // namespace rdp::rdpdr::fscc
