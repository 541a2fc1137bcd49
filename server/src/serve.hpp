// The last stretch of start-up: the display source and the stand-in input handler of this
// platform, the features plugged into the server builder in their fixed order, the settings
// the server takes after build, the token file, the credentials, the listening line and the
// accept loop.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/base/result.hpp"
#include "server/src/args.hpp"
#include "server/src/assembly.hpp"
#include "server/src/capture/mac_display.hpp"
#include "server/src/credentials.hpp"
#include "server/src/display_pipeline.hpp"
#include "server/src/h264/pipeline.hpp"
#include "server/src/helpers.hpp"
#include "server/src/tls_material.hpp"

namespace quorix {

// What start-up hands the assembly.
struct ServeContext {
  const Args* args = nullptr;
  const Credentials* credentials = nullptr;
  const TlsMaterial* tls = nullptr;
  std::filesystem::path cert_dir;
  DisplayGeometry geometry;
  PipelineCells cells;
  std::optional<DisplayPipelineConfig> pipeline;
  std::shared_ptr<ConnectionActivity> lock_activity;
  KeyboardLayoutDecision keyboard;
  std::unique_ptr<tessel::ConnectionHandler> connection_handler;
  // The virtual display made by --virtual-display (empty otherwise), shared with the display
  // source, which re-modes it to each session's size.
  std::shared_ptr<capture::SharedVirtualDisplay> virtual_display;
  // The live-session count the headless watcher follows (with a headless mode only), and what
  // the mode reasserts after a re-mode of the virtual display.
  std::optional<capture::SessionTracker> session_tracker;
  std::function<void()> after_remode;
  bool keep_vd_origin = false;
  // The runtime's worker pool: the UDP listener runs there, off the session engine's thread
  // (empty in tests of the assembly: the engine's executor then serves it).
  asio::any_io_executor workers;
};

// The display source of this platform: MacDisplay over the selected capture and cursor stand-ins.
// `egfx`: the graphics pipeline the capture sessions hand frames to (with --enable-h264).
// `shared`: the cells the display source shares with the session engine, the sound feature and
// the input handler.
struct DisplayShared {
  // The client's Suppress Output state; each new connection's stream clears it.
  std::shared_ptr<std::atomic<bool>> display_suppressed;
  // The A/V resync hotkey's video flag.
  std::shared_ptr<std::atomic<bool>> video_resync;
  // The latest click, for on-change key frames (with --enable-h264 and --keyframe-on-change).
  std::shared_ptr<input::ClickStamp> last_click;
};
std::unique_ptr<tessel::RdpServerDisplay> make_display_source(
    const ServeContext& ctx, std::shared_ptr<h264::EgfxPipeline> egfx = nullptr,
    DisplayShared shared = {});

// Whether this build has the session engine.
bool engine_available();

// Steps 28 to 36: builds the server, applies its settings, arms the token file, sets the
// credentials, logs the listening line and awaits the accept loop; its result is returned.
asio::awaitable<base::Status> build_and_serve(ServeContext ctx);

// Applies the environment of --enable-lossy-audio and logs its warning (step 31).
void prepare_lossy_audio(const Args& args);

}  // namespace quorix
