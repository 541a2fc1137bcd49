// Promised files: a placeholder of the right size stands on disk at once, and its contents are
// produced the first time a reader asks for the file through coordination (on the Mac, a file
// presenter asked to relinquish the file to a reader). Readers of one file are serialised; a
// fill runs once, and a failed fill removes the placeholder so later readers find no file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/base/result.hpp"

namespace quorix::platform {

class FilePromises {
 public:
  using Fill = std::function<base::Status()>;
  virtual ~FilePromises() = default;
  // Registers the placeholder at `path` (already created and sized); returns its id (never 0).
  virtual std::uint64_t present(std::string path, Fill fill) = 0;
  // Unregisters these placeholders (a fill in progress finishes first).
  virtual void remove(const std::vector<std::uint64_t>& ids) = 0;
  // A coordinated read of `path`: every placeholder at or below it is filled first (once).
  // Returns the first fill error; the reader goes on either way.
  virtual base::Status coordinate_read(const std::string& path) = 0;
  virtual std::size_t size() const = 0;
};

// The process's promised files (an in-process registry on Linux).
FilePromises& file_promises();

}  // namespace quorix::platform
