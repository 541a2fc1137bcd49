// The option checks of start-up: combinations that cannot work end start-up with a message
// naming the options; combinations without effect are warnings. Also the screen-lock probe
// behind the lock-on-disconnect warning and the two permission checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/result.hpp"
#include "server/platform/command_runner.hpp"
#include "server/platform/displays.hpp"
#include "server/src/args.hpp"

namespace quorix {

// The headless-mode checks in their order; the first that applies, as the error message.
std::optional<std::string_view> headless_option_error(const Args& args);

inline constexpr std::string_view kHeadlessNoEffectWarning =
    "--restore-windows-on-disconnect / --lock-on-disconnect / --auto-unlock have no effect without "
    "--detach-primary, --capture-primary or --shield-primary (they need the headless session "
    "watcher); ignoring";
inline constexpr std::string_view kScreenLockNotImmediateWarning =
    "--lock-on-disconnect is set, but this account's \"require password after sleep or screen "
    "saver begins\" "
    "delay is not Immediately — `open ScreenSaverEngine.app` will start the screen saver without "
    "actually "
    "requiring a password to get back in, so the Mac won't really be locked. Set it with System "
    "Settings, or "
    "`sudo sysadminctl -screenLock immediate -password <password>`; quorix does not change this "
    "setting itself.";
inline constexpr std::string_view kScreenLockUnknownWarning =
    "--lock-on-disconnect is set, but quorix couldn't confirm this account's screen-lock delay is "
    "Immediately "
    "(the `sysadminctl -screenLock status` check failed) — if it isn't, the Mac won't really be "
    "locked. See "
    "docs/known-quirks.md.";
inline constexpr std::string_view kAutoUnlockSkipAuthWarning =
    "--auto-unlock has no effect under --skip-auth; ignoring";
inline constexpr std::string_view kCertKeyError =
    "--cert and --key must be supplied together (or neither, for the self-signed default)";
inline constexpr std::string_view kMaxClientSizeInfo =
    "client-requested session size capped at the operator maximum";
inline constexpr std::string_view kMaxClientSizeWarning =
    "--max-client-size has no effect: client-resolution auto-adopt is off (--no-client-resolution, "
    "or an explicit "
    "--width/--height/--hidpi without --virtual-display)";
inline constexpr std::string_view kLossyAudioWarning =
    "--enable-lossy-audio needs --enable-aac (MS-RDPEA requires AAC for the lossy DVC) AND "
    "--enable-h264 (the "
    "lossy-audio Soft-Sync rides the EGFX dispatch path); without both, audio stays on TCP";
inline constexpr std::string_view kVideoCodecLine =
    "video codec: legacy bitmap path (RemoteFX/QOI/NSCodec/raw, client-negotiated). For crisp "
    "H.264 on capable "
    "clients (mstsc, Microsoft Remote Desktop, FreeRDP, Thincast) pass --enable-h264 (AVC420 over "
    "EGFX).";

// Whether any of the watcher options is given without a headless mode.
bool headless_options_without_effect(const Args& args);

enum class ScreenLock { Immediate, NotImmediate, Unknown };
// Runs "/usr/sbin/sysadminctl -screenLock status" and reads its output and error text.
ScreenLock screen_lock_is_immediate(platform::CommandRunner& runner);

// Step 9: the no-effect warning, then (with --lock-on-disconnect) the screen-lock check.
void log_headless_warnings(const Args& args, platform::CommandRunner& runner);

// --virtual-display needs --width and --height.
base::Status check_virtual_display_size(const Args& args);
// Exactly one of --cert and --key is an error.
base::Status check_cert_key_pair(const Args& args);
// Whether the lossy-audio warning applies (--enable-lossy-audio without AAC and H.264).
bool lossy_audio_incomplete(const Args& args);

// Steps 14 and 15: log the grant or the warning (and ask for Screen Recording when missing).
void check_permissions(platform::Permissions& permissions);

}  // namespace quorix
