#include "client/src/drive_channel.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <set>

#include "common/base/utf16.hpp"

namespace kx_rdp::drive {
namespace {

// The Unicode scalar values of UTF-8 text.
std::u32string scalars(std::string_view s) {
  std::u32string out;
  std::u16string u = base::utf8_to_utf16(s);
  for (size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 &&
        u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(c);
  }
  return out;
}

// Letters and digits by the C library's Unicode tables (the UTF-8 locale's alnum class).
bool is_alnum(char32_t c) {
  static locale_t utf8 = [] {
    // C.UTF-8 on glibc; the plain "UTF-8" or "en_US.UTF-8" names elsewhere.
    for (const char* name : {"C.UTF-8", "en_US.UTF-8", "UTF-8"})
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
    return static_cast<locale_t>(0);
  }();
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (!utf8) return false;
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

}  // namespace

bool is_valid_drive_name(std::string_view name) {
  if (!base::is_valid_utf8(name)) return false;
  std::u32string s = scalars(name);
  if (s.empty() || s.size() > 32) return false;
  for (char32_t c : s)
    if (!(is_alnum(c) || c == U' ' || c == U'_' || c == U'-')) return false;
  return true;
}

base::Result<std::unique_ptr<NixRdpdrBackend>> NixRdpdrBackendFactory::build() const {
  std::set<std::uint32_t> seen;
  for (const auto& [id, name] : drives) {
    if (id == 0) return base::Error("RDPDR device ID 0 is reserved");
    if (name.empty() || name.find('\0') != std::string::npos)
      return base::Error::msg("RDPDR drive {} has an empty name or one with an embedded NUL", id);
    if (!seen.insert(id).second) return base::Error::msg("duplicate RDPDR device ID {}", id);
  }
  auto backend = KX_TRY(NixRdpdrBackend::open(folder));
  return std::make_unique<NixRdpdrBackend>(std::move(backend));
}

base::Result<std::unique_ptr<rdp::rdpdr::ClientChannel>> channel(const Drive& drive) {
  if (!is_valid_drive_name(drive.name))
    return base::Error("驱动器名字不合法（1–32 个字母、数字、空格、_ 或 -）");
  struct stat st {};
  if (drive.path.empty() || drive.path.front() != '/' || ::stat(drive.path.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode))
    return base::Error("要共享的文件夹不存在，或不是绝对路径");
  NixRdpdrBackendFactory factory{drive.path, {{kDriveDeviceId, drive.name}}};
  auto backend = factory.build();
  if (!backend) return base::Error::msg("文件夹共享启动失败: {}", backend.error().to_string());
  std::vector<rdp::rdpdr::DeviceAnnounceHeader> devices;
  for (const auto& [id, name] : factory.drives)
    devices.push_back(rdp::rdpdr::DeviceAnnounceHeader::drive(id, name));
  return std::make_unique<rdp::rdpdr::ClientChannel>(
      std::move(*backend), std::string(kComputerName), std::move(devices));
}

}  // namespace kx_rdp::drive
