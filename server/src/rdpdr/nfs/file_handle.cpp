#include "server/src/rdpdr/nfs/file_handle.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include "server/src/rdpdr/nfs/nfs3_results.hpp"

namespace quorix::rdpdr::nfs {

base::Result<FileHandleCodec> FileHandleCodec::create() {
  std::array<std::uint8_t, 8> v{};
  if (RAND_bytes(v.data(), static_cast<int>(v.size())) != 1)
    return base::Error("no random value for the NFS file handles");
  return FileHandleCodec(v);
}

FileHandle FileHandleCodec::encode(std::uint64_t file_id) const {
  FileHandle h;
  h.data.assign(value_.begin(), value_.end());
  for (int i = 7; i >= 0; --i) h.data.push_back(static_cast<std::uint8_t>(file_id >> (8 * i)));
  return h;
}

FileHandleCodec::Decoded FileHandleCodec::decode(const FileHandle& handle) const {
  if (handle.data.size() != 16) return Decoded{0, NFS3ERR_BADHANDLE};
  if (!std::equal(value_.begin(), value_.end(), handle.data.begin()))
    return Decoded{0, NFS3ERR_STALE};
  std::uint64_t id = 0;
  for (size_t i = 8; i < 16; ++i) id = (id << 8) | handle.data[i];
  if (id == 0) return Decoded{0, NFS3ERR_BADHANDLE};
  return Decoded{id, NFS3_OK};
}

}  // namespace quorix::rdpdr::nfs
