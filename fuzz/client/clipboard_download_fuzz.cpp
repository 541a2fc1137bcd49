// The download of a server's file list: the list bytes go through the FILEDESCRIPTORW decoder,
// then the rest of the input is cut into File Contents Responses fed to the job (each either for
// the stream being fetched or another one, ok or failed). Files land in a temporary HOME that is
// emptied after every input.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "client/src/clipboard_download.hpp"

namespace {

namespace cl = rdp::cliprdr;

const std::filesystem::path& home() {
  static const std::filesystem::path h = [] {
    char tmpl[] = "/tmp/kx-fuzz-download-XXXXXX";
    return std::filesystem::path(::mkdtemp(tmpl));
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t list_len = std::min<std::size_t>(size - 2, std::size_t(data[0]) | data[1] << 8);
  auto files = cl::decode_file_list(base::ByteView(data + 2, list_len));
  if (!files) return 0;
  std::size_t at = 2 + list_len;
  {
    auto started = kx_rdp::clipboard::FileJob::start(home(), std::move(*files), std::nullopt, 1);
    if (started) {
      auto& job = *started->first;
      kx_rdp::clipboard::FileStep step = std::move(started->second);
      while (at + 3 <= size) {
        auto* req = std::get_if<kx_rdp::clipboard::FileStep::Request>(&step.v);
        if (!req) break;
        std::uint8_t flags = data[at];
        std::size_t len = std::min<std::size_t>(size - at - 3, data[at + 1] | data[at + 2] << 8);
        cl::FileContentsResponse r;
        r.ok = (flags & 1) == 0;
        r.stream_id = (flags & 2) ? req->request.stream_id + 1 : req->request.stream_id;
        r.data.assign(data + at + 3, data + at + 3 + len);
        at += 3 + len;
        auto next = job.on_response(r);
        if (next) step = std::move(*next);
      }
    }
  }
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(home(), ec))
    std::filesystem::remove_all(e, ec);
  return 0;
}
