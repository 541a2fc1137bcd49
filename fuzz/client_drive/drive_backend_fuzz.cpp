// Feeds arbitrary device-redirection messages to the client's channel with the shared-folder
// backend on a scratch folder: the input is a run of messages, each a 2-byte little-endian
// length and that many bytes. Nothing may crash, and nothing may appear outside the folder.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/src/drive_channel.hpp"

namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path base, share, outside;
  Scratch() {
    std::string t = (fs::temp_directory_path() / "kx-drive-fuzz-XXXXXX").string();
    base = mkdtemp(t.data());
    share = base / "share";
    outside = base / "outside";
    fs::create_directories(outside);
  }
  // A fresh shared folder with a file, a folder and a link that points out.
  void reset() {
    std::error_code ec;
    fs::remove_all(share, ec);
    fs::create_directories(share / "dir");
    FILE* f = fopen((share / "file.txt").c_str(), "w");
    if (f) {
      fputs("content", f);
      fclose(f);
    }
    fs::create_directory_symlink(outside, share / "out", ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static int runs = 0;
  Scratch& s = scratch();
  if (runs++ % 500 == 0) s.reset();
  auto ch = kx_rdp::drive::channel(kx_rdp::drive::Drive{"fuzz", s.share.string()});
  if (!ch) std::abort();
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t n = data[pos] | (data[pos + 1] << 8);
    pos += 2;
    if (n > size - pos) n = size - pos;
    (void)(*ch)->process(base::ByteView(data + pos, n));
    pos += n;
  }
  // The folder outside stays empty whatever the messages asked for.
  if (!fs::is_empty(s.outside)) std::abort();
  return 0;
}
