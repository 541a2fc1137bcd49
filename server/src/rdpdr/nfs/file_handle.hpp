// NFS file handles of one server run: 8 bytes of a random value chosen when the server starts,
// then the 64-bit file id, so a handle kept from another run (or made up) is recognised as stale
// and never names another file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "server/src/rdpdr/nfs/nfs3_args.hpp"

namespace quorix::rdpdr::nfs {

class FileHandleCodec {
 public:
  // A codec with a fresh random server value; fails when the random source does.
  static base::Result<FileHandleCodec> create();
  explicit FileHandleCodec(std::array<std::uint8_t, 8> server_value) : value_(server_value) {}

  FileHandle encode(std::uint64_t file_id) const;
  // The file id, or the nfsstat3 to answer: NFS3ERR_BADHANDLE for a malformed handle,
  // NFS3ERR_STALE for one of another server run.
  struct Decoded {
    std::uint64_t file_id = 0;
    std::uint32_t status = 0;
  };
  Decoded decode(const FileHandle& handle) const;

 private:
  std::array<std::uint8_t, 8> value_;
};

}  // namespace quorix::rdpdr::nfs
