// A scripted server for the drive backend: builds IRPs, sends them through the backend's
// encoded-request path and decodes the replies; and a temporary folder tree for each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "client/src/drive_backend.hpp"
#include "common/base/log.hpp"
#include "common/rdp/rdpdr/fscc.hpp"
#include "common/rdp/rdpdr/io.hpp"

namespace drive_test {

namespace fs = std::filesystem;
namespace rd = rdp::rdpdr;
namespace fscc = rdp::rdpdr::fscc;

// <tmp>/share (the shared folder) next to <tmp>/outside (which nothing may touch).
struct Tree {
  fs::path base, share, outside;
  Tree() {
    std::string t = (fs::temp_directory_path() / "kx-drive-XXXXXX").string();
    base = mkdtemp(t.data());
    share = base / "share";
    outside = base / "outside";
    fs::create_directories(share);
    fs::create_directories(outside);
  }
  ~Tree() {
    std::error_code ec;
    fs::permissions(base, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base, ec);
  }
};

inline void write_file(const fs::path& p, std::string_view content) {
  std::ofstream f(p, std::ios::binary);
  f << content;
}
inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Everything under a folder: relative names (links as links) with their content and mtime.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string v = std::to_string(st.st_mode) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + ":";
    if (S_ISREG(st.st_mode)) v += read_file(it->path());
    out[fs::relative(it->path(), root).string()] = v;
  }
  return out;
}

struct Reply {
  rd::NtStatus status = rd::STATUS_SUCCESS;
  base::Bytes raw;  // the whole completion
  bool none = false;
};

class Server {
 public:
  // Sends one encoded request (the whole message) and gives back the whole completion, or
  // nullopt when none came.
  using Transport = std::function<std::optional<base::Bytes>(const base::Bytes&)>;
  explicit Server(Transport t) : transport_(std::move(t)) {}
  // Straight into the backend's encoded-request path.
  explicit Server(kx_rdp::drive::NixRdpdrBackend& b)
      : transport_([&b](const base::Bytes& req) -> std::optional<base::Bytes> {
          auto out = b.handle_encoded_request(base::ByteView(req).subspan(rd::kSharedHeaderSize));
          EXPECT_TRUE(out.ok());
          if (!out.ok() || !*out) return std::nullopt;
          return std::move(**out);
        }) {}

  rd::DeviceIoRequest io(std::uint32_t major, std::uint32_t file_id = 0, std::uint32_t minor = 0) {
    return rd::DeviceIoRequest{1, file_id, ++completion_, major, minor};
  }

  // Sends one request through the encoded path; checks the reply's ids.
  Reply send(const rd::DriveIoRequest& req) {
    auto bytes = rd::encode_io_request(req);
    EXPECT_TRUE(bytes.ok());
    Reply r;
    auto out = bytes.ok() ? transport_(*bytes) : std::nullopt;
    if (!out) {
      r.none = true;
      return r;
    }
    r.raw = std::move(*out);
    base::ByteReader rdr(r.raw);
    EXPECT_TRUE(rd::decode_shared_header(rdr).ok());
    auto h = rd::DeviceIoResponse::decode(rdr);
    EXPECT_TRUE(h.ok());
    EXPECT_EQ(h->completion_id, rd::io_header(req).completion_id);
    EXPECT_EQ(h->device_id, 1u);
    r.status = h->io_status;
    return r;
  }

  struct Created {
    rd::NtStatus status;
    std::uint32_t file_id;
    std::uint8_t information;
  };
  Created create(const std::string& path, std::uint32_t disposition, std::uint32_t options = 0,
                 std::uint32_t access = 0x0012019F) {
    Reply r = send(rd::DeviceCreateRequest{io(rd::IRP_MJ_CREATE), access, 0, 0, 7, disposition,
                                           options, path});
    base::ByteReader rdr(r.raw);
    (void)rd::decode_shared_header(rdr);
    auto c = rd::DeviceCreateResponse::decode(rdr).value();
    return Created{c.io.io_status, c.file_id, c.information};
  }
  rd::NtStatus close(std::uint32_t id) {
    return send(rd::DeviceCloseRequest{io(rd::IRP_MJ_CLOSE, id)}).status;
  }
  std::pair<rd::NtStatus, base::Bytes> read(std::uint32_t id, std::uint32_t length,
                                            std::uint64_t offset) {
    Reply r = send(rd::DeviceReadRequest{io(rd::IRP_MJ_READ, id), length, offset});
    base::ByteReader rdr(r.raw);
    (void)rd::decode_shared_header(rdr);
    auto d = rd::DeviceReadResponse::decode(rdr).value();
    return {d.io.io_status, std::move(d.data)};
  }
  std::pair<rd::NtStatus, std::uint32_t> write(std::uint32_t id, base::Bytes data,
                                               std::uint64_t offset) {
    Reply r = send(rd::DeviceWriteRequest{io(rd::IRP_MJ_WRITE, id), offset, std::move(data)});
    base::ByteReader rdr(r.raw);
    (void)rd::decode_shared_header(rdr);
    auto d = rd::DeviceWriteResponse::decode(rdr).value();
    return {d.io.io_status, d.length};
  }
  rd::NtStatus set(std::uint32_t id, const fscc::FileInformation& info) {
    auto buf = fscc::encode_file_information(info).value();
    return send(rd::InformationRequest{io(rd::IRP_MJ_SET_INFORMATION, id),
                                       fscc::information_class(info), buf})
        .status;
  }
  // A buffer reply: status and buffer.
  std::pair<rd::NtStatus, base::Bytes> query(const rd::DriveIoRequest& req,
                                             rd::BufferReplyKind kind) {
    Reply r = send(req);
    base::ByteReader rdr(r.raw);
    (void)rd::decode_shared_header(rdr);
    auto b = rd::BufferResponse::decode(rdr, kind).value();
    return {b.io.io_status, std::move(b.buffer)};
  }
  std::pair<rd::NtStatus, base::Bytes> query_info(std::uint32_t id, std::uint32_t cls) {
    return query(rd::InformationRequest{io(rd::IRP_MJ_QUERY_INFORMATION, id), cls, {}},
                 rd::BufferReplyKind::QueryInformation);
  }
  std::pair<rd::NtStatus, base::Bytes> query_volume(std::uint32_t id, std::uint32_t cls) {
    return query(rd::InformationRequest{io(rd::IRP_MJ_QUERY_VOLUME_INFORMATION, id), cls, {}},
                 rd::BufferReplyKind::QueryVolumeInformation);
  }
  std::pair<rd::NtStatus, base::Bytes> query_dir(
      std::uint32_t id, bool initial, const std::string& path,
      std::uint32_t cls = fscc::FileBothDirectoryInformation) {
    return query(
        rd::QueryDirectoryRequest{io(rd::IRP_MJ_DIRECTORY_CONTROL, id, rd::IRP_MN_QUERY_DIRECTORY),
                                  cls, static_cast<std::uint8_t>(initial ? 1 : 0),
                                  initial ? path : ""},
        rd::BufferReplyKind::QueryDirectory);
  }
  // Every name a listing of `pattern` (e.g. "\\dir\\*.txt") gives, in order; empty on failure.
  std::vector<std::string> list(const std::string& dir, const std::string& pattern) {
    auto h = create(dir, rd::FILE_OPEN, rd::FILE_DIRECTORY_FILE, 0x00100081);
    std::vector<std::string> names;
    if (h.status != rd::STATUS_SUCCESS) return names;
    bool initial = true;
    while (true) {
      auto [st, buf] = query_dir(h.file_id, initial, pattern);
      if (st != rd::STATUS_SUCCESS) {
        EXPECT_EQ(st, initial ? rd::STATUS_NO_SUCH_FILE : rd::STATUS_NO_MORE_FILES);
        break;
      }
      initial = false;
      names.push_back(
          fscc::decode_directory_entry(fscc::FileBothDirectoryInformation, buf).value().file_name);
    }
    close(h.file_id);
    return names;
  }

 private:
  Transport transport_;
  std::uint32_t completion_ = 0;
};

inline base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
inline std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Records every log event (all levels) as one text, to check what reaches the log.
class RecordingSink : public base::log::Sink {
 public:
  RecordingSink() { base::log::set_sink(this); }
  ~RecordingSink() override { base::log::set_sink(nullptr); }
  bool enabled(base::log::Level, std::string_view) const override { return true; }
  void write(const base::log::Event& e) override {
    std::lock_guard<std::mutex> l(mu_);
    std::string line(e.message);
    for (const auto& f : e.fields) {
      line += " ";
      line += f.name;
      line += "=";
      std::visit([&](const auto& v) { line += fmt::format("{}", v); }, f.value);
    }
    all_ += line + "\n";
  }
  std::string all() {
    std::lock_guard<std::mutex> l(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::string all_;
};

}  // namespace drive_test
