// The system clipboard as the clipboard feature sees it: a change count that moves on every
// new copy, the representations ("types") of the current copy, and one write that replaces the
// copy with several representations at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/bytes.hpp"

namespace quorix::platform {

// Representation names. Text is UTF-8; HTML and RTF are the documents' bytes; PNG and TIFF
// are image files; file URLs are "file://" URLs, one per line.
inline constexpr std::string_view kPbString = "string";
inline constexpr std::string_view kPbHtml = "html";
inline constexpr std::string_view kPbRtf = "rtf";
inline constexpr std::string_view kPbPng = "png";
inline constexpr std::string_view kPbTiff = "tiff";
inline constexpr std::string_view kPbFileUrl = "file-url";

using PasteboardItems = std::map<std::string, base::Bytes, std::less<>>;

// Every method is safe to call from any thread.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Moves on every change of the contents, whoever made it.
  virtual std::int64_t change_count() = 0;
  virtual std::vector<std::string> types() = 0;
  virtual std::optional<base::Bytes> data(std::string_view type) = 0;
  // Replaces the contents with these representations (empty: clears it); returns the change
  // count right after the write.
  virtual std::int64_t write(PasteboardItems items) = 0;
  bool has(std::string_view type) {
    for (const auto& t : types())
      if (t == type) return true;
    return false;
  }
};

// In-memory pasteboard: every write bumps the change count by one.
class SimPasteboard final : public Pasteboard {
 public:
  std::int64_t change_count() override;
  std::vector<std::string> types() override;
  std::optional<base::Bytes> data(std::string_view type) override;
  std::int64_t write(PasteboardItems items) override;

 private:
  std::mutex mutex_;
  PasteboardItems items_;
  std::int64_t count_ = 0;
};

// The CLIPBOARD selection of an X display; nullptr when the display cannot be opened.
std::unique_ptr<Pasteboard> open_x11_pasteboard(const std::string& display);

// The pasteboard of the selected platform (x11 with a display, else sim).
Pasteboard& pasteboard();

}  // namespace quorix::platform
