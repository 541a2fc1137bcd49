// The JSON line protocol between kx-rdp and its parent: the connection line (Connect), the
// commands (Command) read from standard input and the events (Event) written to standard output.
// Nothing else in the client writes to standard output; emit() is the only writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/src/clipboard_files.hpp"
#include "client/src/drive.hpp"
#include "client/src/secret.hpp"
#include "common/base/result.hpp"

namespace kx_rdp::protocol {

// The connection line: the first line of standard input.
struct Connect {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  SecretString password;
  std::string domain;  // "" means no domain
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::optional<drive::Drive> drive;
  bool mic = false;
  bool h264 = false;
  bool h265 = false;
  bool webp = false;
};

// The payloads of the commands, one struct per tag.
namespace cmd {

struct Key {
  std::uint8_t scancode = 0;
  bool ext = false;
  bool down = false;
  bool operator==(const Key&) const = default;
};
struct Mouse {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint8_t buttons = 0;
  std::int16_t wheel = 0;
  bool operator==(const Mouse&) const = default;
};
struct Resize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const Resize&) const = default;
};
struct Ack {
  bool operator==(const Ack&) const = default;
};
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
struct ClipboardImage {
  std::string png;  // base64, decoded by the clipboard
  bool operator==(const ClipboardImage&) const = default;
};
struct ClipboardFiles {
  std::vector<std::string> paths;
  bool operator==(const ClipboardFiles&) const = default;
};
struct ClipboardPeerFiles {
  std::vector<clipboard_files::PeerEntry> entries;
  bool operator==(const ClipboardPeerFiles&) const = default;
};
struct FileData {
  std::uint32_t stream = 0;
  std::optional<std::string> data;  // base64, decoded by the file transfer
  bool operator==(const FileData&) const = default;
};
struct H264Ack {
  bool operator==(const H264Ack&) const = default;
};
struct Mic {
  std::string data;  // base64, decoded by the microphone
  bool operator==(const Mic&) const = default;
};
struct Quit {
  bool operator==(const Quit&) const = default;
};
}  // namespace cmd

// One command line. The variants are in the protocol's order of tags.
struct Command {
  using Key = cmd::Key;
  using Mouse = cmd::Mouse;
  using Resize = cmd::Resize;
  using Ack = cmd::Ack;
  using Clipboard = cmd::Clipboard;
  using ClipboardImage = cmd::ClipboardImage;
  using ClipboardFiles = cmd::ClipboardFiles;
  using ClipboardPeerFiles = cmd::ClipboardPeerFiles;
  using FileData = cmd::FileData;
  using H264Ack = cmd::H264Ack;
  using Mic = cmd::Mic;
  using Quit = cmd::Quit;
  using Variant = std::variant<Key, Mouse, Resize, Ack, Clipboard, ClipboardImage, ClipboardFiles,
                               ClipboardPeerFiles, FileData, H264Ack, Mic, Quit>;
  Variant v;
  bool operator==(const Command&) const = default;
};

// The "cmd" tag of a command ("key", "mouse", …).
std::string_view command_tag(const Command& c);

enum class FrameFormat : std::uint8_t { Png, Webp };
enum class ErrorStage : std::uint8_t { Input, Command, Session };
enum class PointerKind : std::uint8_t { Default, Hidden, Pos, Shape };

// The payloads of the events, one struct per tag; keys are written in member order.
namespace ev {

struct Connected {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};
struct Frame {
  std::uint16_t x = 0, y = 0, w = 0, h = 0;
  FrameFormat fmt = FrameFormat::Png;
  std::string png;  // base64 of the encoded image, whatever fmt says
};
struct Resize {
  bool ok = false;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::string reason;
};
struct Disconnected {
  std::string reason;
};
struct Error {
  ErrorStage stage = ErrorStage::Session;
  std::string message;
};
struct Clipboard {
  std::string text;
};
struct ClipboardImage {
  std::string png;
};
struct ClipboardFiles {
  std::vector<std::string> paths;
};
struct FileRead {
  std::uint32_t stream = 0;
  std::uint32_t index = 0;
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
};
struct Audio {
  std::string data;
};
struct Pointer {
  PointerKind kind = PointerKind::Default;
  std::uint16_t x = 0, y = 0, hot_x = 0, hot_y = 0;
  std::string png;  // base64 of a PNG file, or ""
};
struct H264 {
  bool key = false;
  std::string codec;
  std::string data;
};
struct Mic {
  bool open = false;
};
}  // namespace ev

// One event line.
struct Event {
  using Connected = ev::Connected;
  using Frame = ev::Frame;
  using Resize = ev::Resize;
  using Disconnected = ev::Disconnected;
  using Error = ev::Error;
  using Clipboard = ev::Clipboard;
  using ClipboardImage = ev::ClipboardImage;
  using ClipboardFiles = ev::ClipboardFiles;
  using FileRead = ev::FileRead;
  using Audio = ev::Audio;
  using Pointer = ev::Pointer;
  using H264 = ev::H264;
  using Mic = ev::Mic;
  using Variant = std::variant<Connected, Frame, Resize, Disconnected, Error, Clipboard,
                               ClipboardImage, ClipboardFiles, FileRead, Audio, Pointer, H264, Mic>;
  Variant v;
};

// The longest line read from standard input (without its terminator); longer lines are refused.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// Reads the connection line (already trimmed). The error's message is the reader's description
// followed by its position.
base::Result<Connect> parse_connect(std::string_view text);

// Reads one command line (already trimmed, not empty). The error's message is the reader's
// description; problems of the line itself carry their position, those of the command's keys do
// not.
base::Result<Command> parse_command(std::string_view text);

// The reading rules for one raw command line (its terminator removed): nullopt for a line that
// is blank after trimming White_Space; otherwise the command, or an error whose message is the
// whole text of the "command" error event ("命令不合法: " and the description). A line that is
// not valid UTF-8 is refused like any other line that does not parse.
std::optional<base::Result<Command>> read_command_line(std::string_view raw);

// The "命令不合法: " message for a line longer than kMaxLineBytes.
std::string line_too_long_message();

// A short description of a command for diagnostic logs: its tag and the fields that are not
// private (pointer positions, sizes, stream ids, byte counts); never key codes or texts.
std::string describe_command(const Command& c);

// Appends the event as compact JSON (no line break) to `out`.
void serialize(const Event& event, std::string& out);

// Appends `s` as a JSON string: quotation mark and backslash escaped, control characters as
// \b \f \n \r \t or \u00xx, everything else (slash and non-ASCII included) as its UTF-8 bytes.
// Invalid UTF-8 sequences are written as U+FFFD so that the line stays valid text.
void append_json_string(std::string& out, std::string_view s);

// Queues one event line for standard output; lines are written whole and in order by one
// output thread. While much output waits (the parent is not reading), "audio" lines are dropped
// rather than held; other lines are always kept, and only a very large backlog makes emit()
// wait. When the output can no longer be written the process ends at once with
// kExitOutputLost.
void emit(Event event);

// Starts the output thread now rather than at the first emit() (idempotent).
void start_output();

// Waits until every queued line is written; false when `limit` passed first.
bool flush_output(std::chrono::milliseconds limit = std::chrono::hours(24));

inline constexpr int kExitOutputLost = 3;

// Points emit() at another descriptor (benchmarks and tests) once the queued lines are written;
// returns the previous one.
int set_output_fd(int fd);

}  // namespace kx_rdp::protocol
