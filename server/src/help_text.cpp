#include "server/src/help_text.hpp"

#include <utility>

#include "server/src/args.hpp"

namespace quorix {
namespace {

constexpr std::string_view kAbout = "Native RDP server for macOS";

// One text per option, keyed by the long name.
constexpr std::
    pair<std::string_view, std::string_view>
        kHelp
            [] =
                {
                    {"bind",
                     R"kx(Address to bind. Defaults to loopback only — pass `0.0.0.0:3390` explicitly to accept LAN connections. Port 3389 (the standard RDP port) is privileged; 3390 is the unprivileged dev default)kx"},
                    {"width",
                     R"kx(Desktop width in pixels. Defaults to the primary display's native width (queried via ScreenCaptureKit). Overriding to a non-native size makes SCK scale internally; we then disable dirty-rect updates and ship a full frame every tick, so bandwidth is higher than at native size)kx"},
                    {"height",
                     R"kx(Desktop height in pixels. Defaults to the primary display's native height. Same trade-off as --width when overridden)kx"},
                    {"hidpi",
                     R"kx(Capture the primary display at its backing (Retina) pixel resolution instead of logical points — e.g. 3024×1964 instead of 1512×982 — so clients render crisp native pixels instead of upscaling a point-density frame. Off by default: it's ~4× the pixels (heavier on legacy/slow links), and the win is biggest with --enable-h264 (compresses cleanly, the client downscales sharply). Ignored when --width/--height are set or with --virtual-display (already an explicit resolution). macOS-only)kx"},
                    {"fps",
                     R"kx(Frame rate cap. Defaults to 15 for the legacy bitmap path, or 60 with --enable-h264 (H.264 over mstsc holds a ~2-frame presentation buffer, so 60fps keeps that buffer's wall-clock latency low enough that typing feels immediate — at 30fps it lags ~2 keystrokes). Set explicitly to override)kx"},
                    {"cursor-scale",
                     R"kx(Cursor size multiplier (default 1.0). At 1.0 the pointer is forwarded at its native macOS size, matching the cursor on the Mac's own screen with an exact hotspot. Some RDP clients draw the pointer at 1:1 device pixels while upscaling the desktop image to their window, which can make the native-size pointer look small; bump this (e.g. 1.5 or 2.0) to enlarge it for comfort. The hotspot stays accurate at any value)kx"},
                    {"username", R"kx(Mac account the client authenticates as. Defaults to $USER. The password is validated against the local account via PAM (checkpw service) at startup, so this must be a real Mac user)kx"},
                    {"password",
                     R"kx(Password to use without an interactive prompt. Discouraged and kept only for compatibility / scripted tests: a command-line password is visible to any local user via `ps` and may be saved in shell history. Prefer `--keychain` (headless) or leaving this unset to enter it at the prompt)kx"},
                    {"skip-auth",
                     R"kx(Skip the PAM check and use the supplied --password verbatim. Useful for non-macOS dev or scripted tests; never use on a shared network)kx"},
                    {"token-only",
                     R"kx(Velmora mode: loopback only, and the ONLY accepted credential is the Velmora token file (`velmora-token` in the cert dir). No Mac password is read from the Keychain or typed, and PAM is not consulted, so the Velmora app can run the server without the user ever entering their login password. The placeholder login password generated below is random per process and never leaves memory, so it cannot match anything)kx"},
                    {"exit-on-stdin-close",
                     R"kx(Exit through the normal shutdown path when stdin reaches EOF. For a parent that spawns the server with a stdin pipe (Velmora): if the parent dies without stopping us — SIGKILL, a crash, or Windows' TerminateProcess, which runs no handler — the pipe closes and the server follows instead of staying orphaned on the listen port. See `src/parent_watch`)kx"},
                    {"x11-display",
                     R"kx(Linux: the X display to serve (`:0`, `:1`…). Default: `$DISPLAY`. Only X11 is supported; a Wayland session has no root window to read)kx"},
                    {"openh264-lib",
                     R"kx(Linux: Cisco's prebuilt OpenH264 library (`libopenh264-2.6.0-linux64.8.so`, downloaded from Cisco by Velmora — Cisco's patent licence covers only that binary). Without it, or if its hash is not a known Cisco build, `--enable-h264` is ignored and clients get the bitmap path)kx"},
                    {"keychain",
                     R"kx(Read the password from the macOS Keychain instead of prompting. Expects a generic-password entry: service `quorix`, account = the resolved username. Create it once with: security add-generic-password -s quorix -a $USER -w Lets launchd start quorix without an interactive terminal. On Windows it reads the Credential Manager generic credential `quorix` instead (`cmdkey /generic:quorix /user:<you> /pass`))kx"},
                    {"cert-dir",
                     R"kx(Directory holding cert.pem / key.pem. Generated on first run and reused thereafter so clients see a stable fingerprint across restarts. Defaults to ~/Library/Application Support/quorix)kx"},
                    {"cert",
                     R"kx(Operator-supplied TLS certificate (PEM; leaf first, then any chain). Use this to serve a real CA / ACME / Let's Encrypt cert instead of the self-signed default. Must be given together with --key; when set, quorix uses exactly these files and NEVER falls back to self-signed (a missing file is a hard error). Default (neither flag): auto self-signed in --cert-dir. A cert change needs a restart)kx"},
                    {"key",
                     R"kx(Operator-supplied TLS private key (PEM) for --cert. Must be chmod 600 and readable by the quorix user. Required together with --cert)kx"},
                    {"log-dir",
                     R"kx(Directory for the rotating log file (`quorix.log`, size-bounded via QUORIX_LOG_MAX_BYTES / QUORIX_LOG_MAX_FILES). If unset, logs go to a rotating file in ~/Library/Logs when running headless (stdout is not a TTY, e.g. under the LaunchAgent) and to stdout when interactive)kx"},
                    {"audit-file",
                     R"kx(Additionally write the security **audit** events (connection accept/reject/disconnect) to this file as one JSON object per line, for a SIEM/SOC log collector (Vector / Fluent Bit / rsyslog / Splunk UF) to tail and forward. Off by default; the human-readable audit lines still appear in the main log. The file self-rotates (QUORIX_AUDIT_LOG_MAX_BYTES / QUORIX_AUDIT_LOG_MAX_FILES). Setting QUORIX_AUDIT_JSON=1 enables it at the default path `<log-dir>/quorix-audit.log` without naming a file here. See docs/siem-forwarding.md. Config key: AUDIT_FILE)kx"},
                    {"verbose",
                     R"kx(Show debug-level logs from quorix and from the RDP and TLS libraries beneath it. Without it, known-noisy lines are suppressed: TLS SNI warnings, the "Encoding bitmap took N ms" timer, and the "Broken pipe" the session engine logs while a client is still accepting the certificate)kx"},
                    {"allow-sleep",
                     R"kx(Don't prevent the Mac from going to sleep / auto-locking while quorix is running. By default we spawn `caffeinate` so an idle Mac doesn't tear down the connection mid-session. Pass this to keep normal power management on)kx"},
                    {"virtual-display",
                     R"kx(Attach a headless virtual display at --width × --height and serve THAT to the RDP client instead of mirroring the user's primary panel. Behaves like plugging in an external monitor — the local screen stays untouched and you can keep working on the Mac locally while the remote session uses its own desktop)kx"},
                    {"make-primary",
                     R"kx(Promote the virtual display to be the system's primary display for the duration of the run — the one with the menu bar, where new app windows open. Use this when you want to drive the remote desktop as your "main" workspace (e.g. headless remote use). Restored on clean exit; the underlying CGConfigure call is session-scoped so the layout also reverts on user logout if quorix exits uncleanly (signal, crash). Only valid with --virtual-display)kx"},
                    {"detach-primary",
                     R"kx(While an RDP client is connected, disable every physical display (built-in panel + any external monitors) so the Mac is headless via the virtual display alone: backlights off, no menu bar, no windows can be placed there, cursor can't cross onto them. As soon as the last client disconnects, the displays come back and the local workspace is restored. Also restored on clean exit and — even if Drop doesn't run (signal, crash) — at the next user logout via the session-scoped CGConfigure. Only valid with --virtual-display)kx"},
                    {"capture-primary",
                     R"kx(Alternative to --detach-primary: while a client is connected, take **exclusive capture** of every physical display via CGDisplayCapture. The panels go solid black (backlight stays on) and the cursor can't be moved onto them. Drops the capture on last disconnect. Captures are process-scoped, so a signal / crash auto-releases — no logout dance. Use this when --detach-primary doesn't actually go headless on your machine (e.g. the disable transaction succeeds but the panel keeps showing the desktop). Mutually exclusive with --detach-primary. Only valid with --virtual-display)kx"},
                    {"shield-primary",
                     R"kx(Third headless mechanism, alternative to --detach-primary and --capture-primary: while a client is connected, cover every physical display with an opaque **black shield window** (drawn by the bundled quorixshield helper). Two advantages over --capture-primary: (1) the Mac **can still be locked** — capture-primary silently prevents locking, because loginwindow cannot draw onto a captured display; and (2) no ~250 ms desktop flash when the client resizes, because a window survives a display reconfiguration whereas a gamma LUT is reset by it. The trade-off: without the capture the local pointer is NOT confined, so someone at the machine can move it and disturb the remote cursor (their clicks are swallowed by the shield). Mutually exclusive with --detach-primary and --capture-primary. Only valid with --virtual-display)kx"},
                    {"restore-windows-on-disconnect",
                     R"kx(Make windows follow you between the local built-in screen and the remote virtual display (opt-in; only meaningful with --detach-primary/--capture-primary). By default the virtual display is process-lifetime, so on disconnect its windows stay stranded on the (now off-screen) virtual display — invisible on a laptop's built-in panel until you reconnect. With this flag, the last-client disconnect sweeps those windows back onto the built-in display (so the Mac is usable locally), and a reconnect auto-gathers them onto the virtual display the client sees (so you don't need Ctrl+Alt+G). Reuses the same window-gather machinery as the Ctrl+Alt+G hotkey)kx"},
                    {"lock-on-disconnect",
                     R"kx(Lock the local macOS session when the last RDP client genuinely disconnects (opt-in; only meaningful with --detach-primary/ --capture-primary/--shield-primary). Fires via `open ScreenSaverEngine.app` after the existing disconnect-confirmation grace PLUS an additional tunable safety buffer (QUORIX_LOCK_ON_DISCONNECT_DELAY_MS / config LOCK_ON_DISCONNECT_DELAY_MS, default ~25s total) to reduce — not eliminate — the chance of locking mid a blank-recovery self-heal reconnect. Only an actual password-required lock if the account has "require password" set to Immediately; otherwise this just starts the screensaver. Heuristic, not a guarantee; see docs/known-quirks.md. Never fires on server shutdown/kill, only on a genuine watcher-observed last-client-disconnect. macOS-only)kx"},
                    {"auto-unlock",
                     R"kx(EXPERIMENTAL, opt-in. Type the account password into the lock screen when an RDP client connects while the local session is locked — any lock, any cause (a --lock-on-disconnect lock, one set manually, or macOS's own idle policy), not just one this project set. Off unless passed (config AUTO_UNLOCK=1); a no-op when the screen isn't locked, and skipped entirely under --skip-auth (where the password was never PAM-validated). Off by default because the effect lands on the PHYSICAL machine: once it fires, anyone standing at that Mac has a live desktop, and it undoes a lock it did not set — someone may have locked it deliberately. Reuses the same credential PAM already validated at startup, so no fresh keychain read. Verified on one machine, one macOS version, one keyboard layout; rests on typing real keycode events into a secure field, a private lock-state check, and a behavior (synthetic input reaching the lock screen) Apple could change. See docs/known-quirks.md. macOS-only)kx"},
                    {"stats-endpoint",
                     R"kx(Expose a loopback (127.0.0.1) read-only live-telemetry endpoint for the menu-bar controller's Status pane (bitrate/RTT/fps). Default off. No disk writes. macOS-only concern but cross-platform code)kx"},
                    {"enable-h264",
                     R"kx(Serve the display as H.264 video over the EGFX virtual channel (MS-RDPEGFX, AVC420) instead of legacy RemoteFx/QOI BitmapUpdates. Hardware-encoded via VideoToolbox. Falls back to the legacy path automatically for clients that don't negotiate EGFX. Experimental; macOS-only)kx"},
                    {"bitrate",
                     R"kx(Target H.264 bitrate in megabits/sec (only with --enable-h264). Default 6. Raising it sharpens detail at the cost of bigger per-frame writes, which can fill the socket buffer and delay audio on a constrained link (e.g. Wi-Fi); try 8–12 if you have headroom)kx"},
                    {"keyframe-interval",
                     R"kx(H.264 periodic keyframe (IDR) interval in seconds (only with --enable-h264). Default 2. This is a safety net for transient decode glitches on small changes (e.g. mstsc's lingering garbled text while typing); large changes (window-to-front, scroll) can also force an immediate IDR if --keyframe-on-change is set (off by default). Lower self-heals faster but frequent IDRs cost bandwidth/quality at a fixed bitrate and can stutter. Fractional values are allowed. First frame is a keyframe)kx"},
                    {"keyframe-on-change",
                     R"kx(Force on-change H.264 keyframes (only with --enable-h264). OFF by default. When enabled, a keyframe (IDR) is forced when a lot of the screen changes at once — a window raised to front, a scroll, an app launch — and briefly after a mouse click, so large updates render immediately on clients (e.g. mstsc) that apply big P-frames cleanly only on a keyframe. Left off (the default), the periodic --keyframe-interval safety net plus the trailing flush-burst (--flush-frames) already drain mstsc's presentation buffer, so the extra forced IDRs mostly just spend bitrate/quality at a fixed bitrate for no typing benefit; enable it only if large updates visibly lag on your client/link)kx"},
                    {"no-keyframe-on-change",
                     R"kx(Deprecated/no-op: on-change keyframes are now OFF by default, so this is already the default. Accepted so existing command lines that pass --no-keyframe-on-change keep working; use --keyframe-on-change to enable)kx"},
                    {"keyframe-change-pct",
                     R"kx(Dirty-area threshold (percent of the frame) that triggers an on-change keyframe (only with --enable-h264 + on-change keyframes). Lower catches smaller updates (more IDRs); higher is more conservative. Default 20)kx"},
                    {"keyframe-click-pct",
                     R"kx(Lowered dirty-area threshold (percent) used briefly after a mouse click, to catch moderate click-driven updates (dropdowns, dialogs). Default 5)kx"},
                    {"keyframe-click-window-ms",
                     R"kx(How long (milliseconds) after a click the --keyframe-click-pct threshold applies. Default 400)kx"},
                    {"h264-frames-in-flight",
                     R"kx(Max H.264 frames in the encode/ship pipeline before the capture loop drops to the latest frame (only with --enable-h264). Bounds interactive latency under sustained load: lower drops-to-latest sooner (snappier typing/window-switching during bursts) at the cost of more frame-skips; higher buffers more (smoother video) but lets a backlog build up. This throttles at capture, before encoding — encoded frames are never dropped (that would break the H.264 reference chain). Default 2; raise to 3–4 if video looks too skippy under heavy motion)kx"},
                    {"flush-frames",
                     R"kx(Number of trailing "flush" frames re-sent after the last on-screen change (only with --enable-h264). ScreenCaptureKit stops delivering frames on a static screen, so the last change before a pause (e.g. the final keystroke) would otherwise sit in mstsc's ~2-frame AVC420 presentation buffer until the next change or periodic keyframe — the "typing follows the keyframe" lag. After each change we re-submit the last frame this many times as cheap skip-P-frames to drain that buffer so the change appears promptly. mstsc needs ≥2; default 4 gives margin. Raise if a slight trailing lag remains; set 0 to disable the flush burst entirely)kx"},
                    {"no-lazy-paste",
                     R"kx(Disable lazy Windows→Mac file paste. Lazy paste is ON by default: temp files are pre-sized but empty when the Windows copy lands, and bytes stream only when the user actually pastes in Finder (macOS shows its native "Preparing to paste" progress dialog). Handles single files AND folder trees. Uses fewer parallel chunk requests than the eager path so the RDP session stays responsive during the on-paste download. Pass this to fall back to the eager path (downloads every file the moment Windows announces the copy, then auto-fires Cmd-V into Finder))kx"},
                    {"no-rich-clipboard",
                     R"kx(Copy plain text and images only, without rich text. By default quorix also carries formatted text across the clipboard in both directions — the Windows `HTML Format` / `Rich Text Format` clipboard formats mapped to the Mac's `public.html` / `public.rtf` — so formatting survives a copy from Word, Outlook or a browser into Mail, Notes or Pages, and back. A Windows→Mac copy then fetches the formatted version as well as the plain text, which is extra traffic on every copy; pass this if that matters on a thin link. Images embedded in rich text generally don't survive either way (Word's HTML points at local temp files). Config key: RICH_CLIPBOARD=0)kx"},
                    {"lazy-paste",
                     R"kx(Deprecated/no-op: lazy paste is now the default. Accepted so existing command lines that pass --lazy-paste keep working; use --no-lazy-paste to disable)kx"},
                    {"no-mute-on-minimize",
                     R"kx(Default-on. While the client has sent `SuppressOutput { None }` (i.e., mstsc is minimized), stop emitting RDPSND wave PDUs at the server so the client's audio renderer drains naturally. Without this, mstsc keeps queueing waves into `audiodg.exe`'s buffer during the minimize; on refocus that buffer plays out late and audio drifts by however many seconds were spent minimized. Pass `--no-mute-on-minimize` to keep audio flowing through a minimize (preserves "minimized YouTube keeps playing on the Mac speakers") at the cost of accepting that drift on refocus)kx"},
                    {"enable-aac",
                     R"kx(Compress forwarded audio as AAC-LC over RDPSND (MS-RDPEA WAVE_FORMAT_AAC_MS) instead of raw 16-bit PCM — ~11x less audio bandwidth (~128 kbps vs ~1.4 Mbps). Off by default: AAC adds ~40–50 ms of encoder priming latency, so PCM stays the zero-latency LAN default. Clients that don't advertise AAC decode fall back to PCM automatically. AudioToolbox-encoded; macOS-only)kx"},
                    {"aac-bitrate",
                     R"kx(Target AAC bitrate in bits/sec (only with --enable-aac). Default 128000. 96000 maximizes savings (audible artifacts on music); 192000 is near-transparent. Advertised to the client and used to configure the encoder)kx"},
                    {"enable-drive-redirection",
                     R"kx(Enable RDPDR drive redirection (MS-RDPEFS): the connecting client redirects its local drive(s) and the Mac mounts each as a real read-write NFS volume (an in-process NFSv3 server + the built-in mount_nfs; no root/kext/FUSE), browsable in Finder. Off by default. The client must opt in too (mstsc: Local Resources → Drives; FreeRDP: /drive:NAME,PATH). macOS-only)kx"},
                    {"enable-smartcard-redirection",
                     R"kx(Enable RDPDR smart-card redirection (MS-RDPESC): the connecting client redirects its smart-card reader and macOS apps can use the card through it. Requires quorix's PC/SC IFD handler bundle to be installed (`ifd-quorix.bundle` in /usr/local/libexec/SmartCardServices/drivers) and a USB device present to trigger its load. Off by default. The client must opt in too (mstsc: Local Resources → More → Smart cards; FreeRDP: /smartcard). macOS-only)kx"},
                    {"enable-usb-redirection",
                     R"kx(EXPERIMENTAL, opt-in (default OFF). Generic USB redirection (MS-RDPEUSB / the URBDRC dynamic channel): the connecting client redirects a physical USB device and quorix presents it as a REAL local device via a user-space virtual USB host controller (IOUSBHost UserHCI) — e.g. a redirected flash drive mounts in Finder. Needs the entitled (signed+provisioned) build (the com.apple.developer.usb.host-controller-interface entitlement); a plain build logs "controller unavailable" and no-ops. Mass storage is verified end-to-end; other device classes are untested. The client must opt in too (FreeRDP: /usb). mstsc gates USB behind Group Policy: enable "Allow RDP redirection of other supported RemoteFX USB devices from this computer" (Computer Config -> Admin Templates -> Windows Components -> Remote Desktop Services -> Remote Desktop Connection Client -> RemoteFX USB Device Redirection) + reboot, then select the device under Local Resources -> More -> USB. On mstsc a device now enumerates, configures, and negotiates its format, but the client doesn't deliver the actual video/data frames (a webcam's video rides mstsc's separate camera-redirection channel, not implemented). macOS-only)kx"},
                    {"enable-camera-redirection",
                     R"kx(Opt-in (default OFF). Camera redirection (MS-RDPECAM) — the client redirects its WEBCAM and quorix presents it as a REAL macOS camera: "Velmora Camera" becomes selectable in Photo Booth / Zoom / FaceTime / Teams, showing the client's live video. H.264 samples over the RDCamera DVC -> VideoToolbox decode -> CoreMediaIO sink (zero-copy) -> a CoreMediaIO Camera system extension. Live-verified on mstsc at 1080p/~30 fps. The client must opt in too (mstsc: Local Resources -> More -> "Video capture devices", enabled BEFORE connecting). REQUIRES the camera system extension to be installed + activated once (quorixController.app -> "Enable Velmora Camera...", needs the signed + notarized build) — without it quorix still negotiates and decodes, it just has no camera to feed. Debug: QUORIX_CAMERA_DUMP=1 writes the raw H.264 + the first decoded frames as PNG to $TMPDIR. macOS-only. See docs/camera-extension-setup.md)kx"},
                    {"enable-microphone-redirection",
                     R"kx(EXPERIMENTAL, opt-in (default OFF). Microphone / audio-input redirection (MS-RDPEAI, the `AUDIO_INPUT` DVC) — the client redirects its MICROPHONE (a standalone mic, or a webcam's built-in one) and quorix presents it as a REAL macOS input device: "Velmora Microphone" appears in System Settings -> Sound -> Input and in QuickTime / Zoom / Teams, carrying the client's live audio. Received PCM is fed to a CoreAudio AudioServerPlugIn over a shared-memory ring; an idle device reads as digital silence and the feed is latency-bounded at ~100 ms. Live-verified end-to-end on a real Win11 client. The client must opt in too (mstsc: Remote audio -> Settings -> "Record from this computer"; FreeRDP: /microphone). REQUIRES the "Velmora Microphone" plug-in to be installed once — the menu-bar controller's Settings -> Redirection -> Microphone, or quorix.app/Contents/Resources/install-audio-plugin.sh (a file copy into the system HAL plug-ins dir + a coreaudiod restart, one admin prompt, no entitlement); without it quorix still negotiates and receives the audio, it just has no device to feed. Only 16-bit PCM at 44.1 kHz is accepted (a client that can't offer it gets no mic). Other local accounts can read a live stream (docs/macos-gotchas.md). Debug: QUORIX_MIC_DUMP=1 (config MIC_DUMP=1) writes the received PCM to a WAV under $TMPDIR INSTEAD of feeding the device. macOS-only (the device half; the protocol half is cross-platform). See docs/features.md)kx"},
                    {"enable-udp-multitransport",
                     R"kx(EXPERIMENTAL, opt-in (default OFF). Offer RDP UDP multitransport (MS-RDPEMT over reliable RDPEUDP) to clients that advertise it, and bind a UDP listener on the same address/port as TCP. On its own, EGFX stays on TCP (the proven safe spike) — pass --udp-migrate-egfx to actually move the H.264 video onto the reliable UDP tunnel. Input, audio (RDPSND), and clipboard always ride TCP. macOS-only build; see docs/rdp-udp-multitransport-feasibility.md)kx"},
                    {"udp-migrate-egfx",
                     R"kx(EXPERIMENTAL, opt-in (default OFF; requires --enable-udp-multitransport). Migrate the EGFX (H.264) channel onto the reliable UDP tunnel via MS-RDPEDYC Soft-Sync (verified rendering on mstsc). Without it, EGFX stays on TCP even when multitransport is offered. **Caveat — clean-link feature:** the reliable tunnel is an ordered stream, so under packet loss it head-of-line-blocks like TCP. A watchdog detects the wedge (~3 s of silent EGFX acks while shipping) and moves EGFX back onto TCP for the rest of the session, so video recovers instead of freezing until reconnect (audio stays on TCP throughout). Best on a low-loss link. (Promoted from the QUORIX_UDP_MIGRATE_EGFX env var, which still works as a fallback.) macOS-only build; see docs/rdp-udp-multitransport-feasibility.md)kx"},
                    {"adaptive-bitrate",
                     R"kx(Opt-in (default OFF). Congestion-responsive H.264 bitrate, on BOTH the TCP path and the UDP tunnel (only with --enable-h264): an AIMD controller reads the standing queue delay (each frame's ship→ack round trip minus the windowed-minimum RTT, EWMA-smoothed) plus reliable-tunnel retransmits, and moves the VideoToolbox bitrate within [floor, --bitrate] — so --bitrate is a ceiling. A long but clean link (VPN/ZeroTier) keeps full quality; a thin one degrades gracefully instead of freezing. Under sustained congestion it also stretches the periodic keyframe and, once the bitrate is at its floor, caps the frame rate (default 10 fps, never zero). A link whose measured RTT at connect is >= QUORIX_ADAPTIVE_SEED_RTT_MS (50) starts at ceiling/3. Tunables: QUORIX_UDP_ADAPTIVE_{FLOOR_BPS,INCREASE_BPS,DECREASE,INTERVAL_MS,RETX_TOLERANCE}, QUORIX_ADAPTIVE_{QUEUE_HIGH_MS,EWMA_ALPHA,FLOOR_FPS}. macOS-only build; see docs/cli.md)kx"},
                    {"enable-lossy-audio",
                     R"kx(EXPERIMENTAL, opt-in (default OFF; implies --enable-udp-multitransport, requires --enable-aac and --enable-h264). Stream RDPSND audio over a LOSSY UDP/DTLS tunnel with 1+1 redundancy instead of TCP — the loss-resilient audio path. The MS-RDPEA format handshake runs on a reliable DVC over TCP; AAC Wave2 data is Soft-Synced onto a lossy (UdpFecL) RDPEUDP flow (deliver-on-arrival, no retransmit) and each datagram is sent TWICE (the client's DTLS anti-replay dedups, so audio never double-plays), so an independent-loss link of rate p drops a payload only at p² — verified smooth on real mstsc at 5/10/15% loss where the single-send path glitches. Collapses the QUORIX_UDP_{OFFER_FECL,LOSSY_DELIVERY,LOSSY_AUDIO,LOSSY_AUDIO_DUP} env gates (which still work as a fallback). macOS-only build; see docs/rdp-udp-multitransport-feasibility.md)kx"},
                    {"no-client-resolution",
                     R"kx(Don't adopt the client's requested desktop resolution. By default quorix reads the resolution the client asked for while connecting (e.g. mstsc full-screen on a 1920×1080 monitor) and serves the session at exactly that size, so the client presents the video 1:1 instead of rescaling it (client-side rescaling on mstsc costs typing latency and, with --enable-h264, contributes to audio drift). Applies when mirroring the primary display without --width/--height/--hidpi, and on --virtual-display (where the virtual display is re-moded to the client's size — --width/--height are its initial size, not a pin). Pass this to always serve the size resolved at startup (the Mac display's native size, or the --width/--height virtual display size) and let the client scale)kx"},
                    {"stretch",
                     R"kx(On the auto-size path, stretch the Mac screen to fill the client frame instead of preserving the Mac's aspect ratio. By default, when the client requests a resolution with a different aspect ratio than the Mac display, quorix letterboxes/pillarboxes (keeps the picture undistorted, adds black bars) and maps mouse input into the centered content area. Pass this to get the old fill-and-distort behavior (no bars). No effect with --width/--height (those already stretch) or at a matching aspect ratio)kx"},
                    {"max-client-size",
                     R"kx(Cap the resolution a client can request on the auto-adopt path (defense-in-depth resource bound; e.g. 2560x1440). A request above the cap is clamped per-dimension and the session is served at the clamped size. Without it, an authenticated client can request up to the protocol maximum 8192x8192 — a ~256 MB BGRA framebuffer per frame. Each dimension must be in the RDP band [200, 8192]. No effect with --no-client-resolution, or with an explicit --width/--height/--hidpi on the mirror-primary path (those pin the size; --virtual-display adopts, so the cap applies there). Config: MAX_CLIENT_SIZE)kx"},
                    {"unminimize-on-switch",
                     R"kx(On Cmd+Tab, un-minimize the target app's window (bring it back from the Dock) instead of just activating the app. Off by default, which matches native macOS — Cmd+Tab activates a minimized app but doesn't restore its window. macOS-only)kx"},
                    {"alt-tab-switch",
                     R"kx(Also accept Option+Tab (Alt+Tab from the client) as a trigger for the app switcher, in addition to Cmd+Tab. Off by default. Useful for clients/ configs that forward Alt+Tab to the session but gate Win+Tab (e.g. mstsc's "Apply Windows key combinations" when windowed). Same MRU cycle, committing on Option release; Option+Shift+Tab cycles backward. When off, Option+Tab reaches remote apps as a normal key. macOS-only)kx"},
                    {"alt-backtick-switch",
                     R"kx(Also accept Option+` (Alt+backtick from the client) as a trigger for the within-app window cycle, in addition to Cmd+`. Off by default. Mirrors --alt-tab-switch's relationship to Cmd+Tab, for clients/configs that forward Alt+` but gate the Windows-key combo. Option+Shift+` cycles backward. When off, Option+` reaches remote apps as a normal key. macOS-only)kx"},
                    {"app-switcher-hud",
                     R"kx(Show a visual app-switcher overlay (icon row) on the remote during Cmd+Tab / Option+Tab, like macOS's native switcher. Off by default. quorix spawns a small helper process that draws a real on-screen panel; ScreenCaptureKit captures it, so the client sees it. The switch behaves identically with or without this — it only adds the HUD. macOS-only)kx"},
                    {"map-ctrl-to-cmd",
                     R"kx(Remap a curated set of Windows editing shortcuts from Ctrl to Cmd so Windows muscle memory drives macOS: Ctrl+C/V/X/A/Z/S/F/N/T/W/O/P/R/G (and Shift variants, e.g. Ctrl+Shift+Z → Cmd+Shift+Z redo) fire as the Cmd equivalent. Off by default (then Ctrl reaches remote apps unchanged, so macOS shortcuts need Cmd, i.e. the client's Windows/Super key). Cmd+Q is deliberately NOT produced (Q is excluded); nav keys are untouched. Always suppressed when a terminal is frontmost so Ctrl+C stays SIGINT. macOS-only)kx"},
                    {"no-remap-apps",
                     R"kx(Bundle ids (comma-separated) where --map-ctrl-to-cmd is suppressed, in addition to the built-in terminal list. Use this for apps with an embedded terminal that can't be auto-detected (the frontmost app is the IDE, not a TTY), e.g. `--no-remap-apps com.microsoft.VSCode`. In a listed app, Ctrl stays Ctrl (its integrated-terminal Ctrl+C = SIGINT works; editor copy is Cmd+C, the app's native macOS copy). No effect without --map-ctrl-to-cmd)kx"},
                    {"keyboard-layout",
                     R"kx(Keyboard layout to interpret the client's keystrokes as, for non-US clients. By default the layout is **auto-detected** from the client's announced KLID (US/unknown keep the plain positional-keycode path, so the US majority is unaffected); pass this only to force a specific layout, or `none`/`off` to disable translation entirely. quorix translates each key against the layout via `UCKeyTranslate` and posts the resulting character — without changing the Mac's own input source. Cmd/Ctrl shortcuts stay on the keycode path. Accepts a macOS input-source id (`com.apple.keylayout.French`), a short name (`french`, `de`, `azerty`, `swissgerman`), or a Windows KLID (`0x040C`). The layout must be installed on the Mac. macOS-only)kx"},
                    {"config",
                     R"kx(Read all settings from a `key=value` config file (the same `config.env` the menu-bar controller writes) instead of from individual flags. When present, every other flag is ignored and the effective settings come entirely from the file — this is what the LaunchAgent passes so launchd runs THIS signed binary directly (stable Background-Task-Management identity, no unsigned wrapper script). See packaging/config.env.example for the recognized keys; unknown keys are ignored)kx"},
                    {"usb-spike",
                     R"kx(EXPERIMENTAL research spike (not a real feature): instantiate a user-space USB host controller via IOUSBHostControllerInterface to prove the generic-USB-redirection route works, print GO/NO-GO, then exit. Requires a signed+provisioned build carrying the com.apple.developer.usb.host-controller- interface entitlement (packaging/make-app.sh PROVISION_PROFILE=...). macOS-only)kx"},
};

constexpr std::string_view kVirtualDisplayLong =
    R"kx(Attach a headless virtual display at --width × --height and serve THAT to the RDP client instead of mirroring the user's primary panel. Behaves like plugging in an external monitor — the local screen stays untouched and you can keep working on the Mac locally while the remote session uses its own desktop.

Requires --width and --height (the virtual display has no "native" size to fall back to). Backed by undocumented CoreGraphics private API (CGVirtualDisplay*); may break on future macOS releases.)kx";

}  // namespace

std::string_view option_help(std::string_view long_name) {
  for (const auto& [name, text] : kHelp) {
    if (name == long_name) return text;
  }
  return {};
}

std::string_view option_long_help(std::string_view long_name) {
  return long_name == "virtual-display" ? kVirtualDisplayLong : std::string_view{};
}

std::string render_help(std::string_view program, HelpForm form) {
  std::string out;
  out += kAbout;
  out += "\n\nUsage: ";
  out += program;
  out += " [OPTIONS]\n\nOptions:\n";
  constexpr std::string_view indent = "          ";
  for (const auto& def : option_table()) {
    if (def.hidden) continue;
    out += def.short_name ? std::string("  -") + def.short_name + ", " : std::string("      ");
    out += def.display();
    out += "\n";
    std::string_view text = option_help(def.long_name);
    if (form == HelpForm::Long && !option_long_help(def.long_name).empty())
      text = option_long_help(def.long_name);
    // Paragraph breaks keep the indentation on the text lines; the blank line stays empty.
    size_t start = 0;
    while (true) {
      size_t nl = text.find('\n', start);
      std::string_view line =
          text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (!line.empty()) {
        out += indent;
        out += line;
      }
      if (nl == std::string_view::npos) break;
      out += "\n";
      start = nl + 1;
    }
    if (!def.default_text.empty()) {
      out += " [default: ";
      out += def.default_text;
      out += "]";
    }
    out += "\n\n";
  }
  out += "  -h, --help\n";
  out += indent;
  out += "Print help ('-h' for a summary, '--help' for the long form)\n";
  return out;
}

}  // namespace quorix
