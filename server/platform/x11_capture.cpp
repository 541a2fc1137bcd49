// Capture of an X display: XShm images of the captured monitor, XDamage for what changed (every
// frame whole when the extension is missing), libyuv to scale to the session size, polling
// XGetImage for the display stream, and XFixes for the cursor.
#include <fcntl.h>
#include <libyuv/scale_argb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/base/env.hpp"
#include "common/base/log.hpp"
#include "common/codecs/tile_pool.hpp"
#include "server/platform/displays.hpp"
#include "server/platform/screen_capture.hpp"

// Xlib's macros (Status, Bool, None …) clash with our names: its headers come last and the
// one that would shadow base::Status is removed.
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/shm.h>
#undef Status

namespace quorix::platform {
namespace {

constexpr std::string_view kTarget = "quorix::capture::x11";

// X errors are recorded for the thread that made the call instead of ending the process.
thread_local int g_x_error = 0;
int record_x_error(Display*, XErrorEvent* e) {
  g_x_error = e->error_code;
  return 0;
}
void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(record_x_error); });
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The monitor of `id` in root coordinates (the whole screen for an unknown id).
Rect monitor_rect(Display* dpy, DisplayId id) {
  int screen = DefaultScreen(dpy);
  Rect whole{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
  int n = 0;
  XRRMonitorInfo* m = XRRGetMonitors(dpy, RootWindow(dpy, screen), True, &n);
  Rect out = whole;
  // Ids follow open_x11_displays: the i-th listed monitor of positive size is id i + 1.
  for (int i = 0; m && i < n; ++i) {
    if (m[i].width <= 0 || m[i].height <= 0) continue;
    if (DisplayId(i + 1) == id) out = {m[i].x, m[i].y, m[i].width, m[i].height};
  }
  if (m) XRRFreeMonitors(m);
  // Clip to the screen (a monitor may outlive a shrink of the screen for a moment).
  out.x = std::clamp(out.x, 0, whole.w);
  out.y = std::clamp(out.y, 0, whole.h);
  out.w = std::min(out.w, whole.w - out.x);
  out.h = std::min(out.h, whole.h - out.y);
  return out;
}

// Lets go of this process's mapping of the whole pages in [begin, end) of the shared-memory
// image: the X server's copy of the pixels stays, and the next read maps them in again. So the
// image does not stay resident next to the output buffer it was copied to.
// Returns where the released pages end, or `begin` when no whole page lies in between.
const std::uint8_t* release_source(const std::uint8_t* begin, const std::uint8_t* end) {
  const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t a = (std::uintptr_t(begin) + page - 1) & ~(page - 1);
  const std::uintptr_t b = std::uintptr_t(end) & ~(page - 1);
  if (b <= a) return begin;
  ::madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
  return reinterpret_cast<const std::uint8_t*>(b);
}

// Maps the pages of [begin, end) of the shared-memory image in one call ahead of reading them,
// instead of one fault per page.
void map_source(const std::uint8_t* begin, const std::uint8_t* end) {
  const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t a = std::uintptr_t(begin) & ~(page - 1);
  const std::uintptr_t b = (std::uintptr_t(end) + page - 1) & ~(page - 1);
  if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_READ);
}

// Copies (and scales) a captured BGRX image into the output buffer with opaque alpha. With
// `release`, the source is the shared-memory image and its pages are let go of as they are
// copied.
void copy_out(const std::uint8_t* src, size_t src_stride, int sw, int sh, PixelBuffer& dst,
              bool letterbox, bool release = false) {
  const int dw = int(dst.width), dh = int(dst.height);
  if (sw == dw && sh == dh) {
    constexpr int kRowsPerRelease = 64;
    const std::uint8_t* released = src;
    for (int y = 0; y < sh; ++y) {
      if (release && y % kRowsPerRelease == 0)
        map_source(src + size_t(y) * src_stride,
                   src + size_t(std::min(sh, y + kRowsPerRelease)) * src_stride);
      const auto* s = reinterpret_cast<const std::uint32_t*>(src + size_t(y) * src_stride);
      auto* d = reinterpret_cast<std::uint32_t*>(dst.data.data() + size_t(y) * dst.stride);
      for (int x = 0; x < sw; ++x) d[x] = s[x] | 0xFF000000u;
      if (release && ((y + 1) % kRowsPerRelease == 0 || y + 1 == sh)) {
        released = release_source(released, src + size_t(y + 1) * src_stride);
      }
    }
    return;
  }
  int ox = 0, oy = 0, fw = dw, fh = dh;
  if (letterbox) {
    // Fit the source's aspect into the output, centred, black around it.
    if (std::int64_t(sw) * dh > std::int64_t(sh) * dw) {
      fh = std::max(1, int(std::int64_t(sh) * dw / sw));
      oy = (dh - fh) / 2;
    } else {
      fw = std::max(1, int(std::int64_t(sw) * dh / sh));
      ox = (dw - fw) / 2;
    }
    std::memset(dst.data.data(), 0, dst.data.size());
  }
  libyuv::ARGBScale(src, int(src_stride), sw, sh,
                    dst.data.data() + size_t(oy) * dst.stride + size_t(ox) * 4, int(dst.stride), fw,
                    fh, libyuv::kFilterBilinear);
  for (int y = oy; y < oy + fh; ++y) {
    auto* d = reinterpret_cast<std::uint32_t*>(dst.data.data() + size_t(y) * dst.stride);
    for (int x = ox; x < ox + fw; ++x) d[x] |= 0xFF000000u;
  }
  if (release) release_source(src, src + size_t(sh) * src_stride);
}

// Output buffers reused once the session has released them.
class BufferPool {
 public:
  std::shared_ptr<PixelBuffer> get(std::uint32_t w, std::uint32_t h) {
    for (auto& b : pool_) {
      if (b.use_count() == 1 && b->width == w && b->height == h) return b;
    }
    auto b = std::make_shared<PixelBuffer>();
    b->width = w;
    b->height = h;
    b->stride = size_t(w) * 4;
    b->data.resize(b->stride * h);
    pool_.erase(std::remove_if(pool_.begin(), pool_.end(),
                               [](const auto& p) { return p.use_count() == 1; }),
                pool_.end());
    if (pool_.size() < 8) pool_.push_back(b);
    return b;
  }

 private:
  std::vector<std::shared_ptr<PixelBuffer>> pool_;
};

// Reads an unscaled BGRX image of `h` rows of `stride` bytes from the memory file `fd` into the
// output buffer with opaque alpha. The file is never mapped here: the reads copy from the shared
// pages straight into the buffer, so the image adds nothing to this process's resident memory and
// costs no page faults. Chunks of about 256 KiB run on the data-parallel pool.
bool read_out(int fd, size_t stride, int h, PixelBuffer& dst) {
  const size_t row = size_t(dst.width) * 4;
  if (row > stride || dst.data.size() < (size_t(h) - 1) * dst.stride + row) return false;
  const int rows =
      int(std::clamp<size_t>((size_t(256) << 10) / std::max<size_t>(stride, 1), 1, 1024));
  const auto chunks = size_t((h + rows - 1) / rows);
  std::atomic<bool> ok{true};
  codecs::TilePool::shared().run(chunks, [&](size_t i) {
    const int y0 = int(i) * rows, y1 = std::min(h, y0 + rows);
    auto read_all = [&](std::uint8_t* to, size_t n, off_t at) {
      while (n > 0) {
        const ssize_t got = ::pread(fd, to, n, at);
        if (got <= 0) return false;
        to += got, n -= size_t(got), at += got;
      }
      return true;
    };
    std::uint8_t* first = dst.data.data() + size_t(y0) * dst.stride;
    if (dst.stride == stride) {
      if (!read_all(first, size_t(y1 - y0) * stride, off_t(size_t(y0) * stride))) ok = false;
    } else {
      for (int y = y0; y < y1; ++y)
        if (!read_all(dst.data.data() + size_t(y) * dst.stride, row, off_t(size_t(y) * stride)))
          ok = false;
    }
    for (int y = y0; y < y1; ++y) {
      auto* d = reinterpret_cast<std::uint32_t*>(dst.data.data() + size_t(y) * dst.stride);
      for (size_t x = 0; x < dst.width; ++x) d[x] |= 0xFF000000u;
    }
  });
  return ok;
}

// The shared-memory image of the captured monitor. With MIT-SHM 1.2 it is a memory file passed
// to the X server, read with pread (see read_out); otherwise a System V segment mapped here,
// whose pages are let go of as each frame is copied.
struct ShmImage {
  Display* dpy = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo info{};
  bool attached = false;
  // The memory-file form.
  bool fd_passing = false;  // the server takes memory files (MIT-SHM 1.2)
  int fd = -1;
  std::uint32_t seg = 0;
  size_t stride = 0;
  int width = 0, height = 0;

  bool create(Display* d, int w, int h) {
    destroy();
    dpy = d;
    if (fd_passing && create_file(w, h)) return true;
    int screen = DefaultScreen(d);
    image = XShmCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap,
                            nullptr, &info, unsigned(w), unsigned(h));
    if (!image) return false;
    info.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(h), IPC_CREAT | 0600);
    if (info.shmid < 0) return destroy(), false;
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    shmctl(info.shmid, IPC_RMID, nullptr);  // removed once both sides detach
    if (info.shmaddr == reinterpret_cast<char*>(-1)) {
      info.shmaddr = image->data = nullptr;
      return destroy(), false;
    }
    info.readOnly = False;
    g_x_error = 0;
    attached = XShmAttach(d, &info) && (XSync(d, False), g_x_error == 0);
    if (!attached) return destroy(), false;
    return true;
  }

  bool create_file(int w, int h) {
    // Only a 32-bit ZPixmap of the screen's depth can be read as BGRX rows of w × 4 bytes.
    int n = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(dpy, &n);
    int bpp = 0;
    for (int i = 0; formats && i < n; ++i)
      if (formats[i].depth == DefaultDepth(dpy, DefaultScreen(dpy)))
        bpp = formats[i].bits_per_pixel;
    if (formats) XFree(formats);
    if (bpp != 32) return false;
    const size_t bytes = size_t(w) * 4 * size_t(h);
    fd = ::memfd_create("kx-capture", MFD_CLOEXEC);
    if (fd < 0) return false;
    const int sent = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);  // the request closes the copy it sends
    if (::ftruncate(fd, off_t(bytes)) != 0 || sent < 0) {
      if (sent >= 0) ::close(sent);
      return destroy(), false;
    }
    xcb_connection_t* c = XGetXCBConnection(dpy);
    seg = xcb_generate_id(c);
    if (xcb_generic_error_t* e = xcb_request_check(c, xcb_shm_attach_fd_checked(c, seg, sent, 0))) {
      std::free(e);
      seg = 0;
      return destroy(), false;
    }
    stride = size_t(w) * 4;
    width = w;
    height = h;
    return true;
  }

  // Reads the w × h monitor at (x, y) of the root window into the image.
  bool get(int x, int y) {
    if (fd < 0) {
      return XShmGetImage(dpy, DefaultRootWindow(dpy), image, x, y, AllPlanes) && g_x_error == 0;
    }
    xcb_connection_t* c = XGetXCBConnection(dpy);
    xcb_generic_error_t* e = nullptr;
    xcb_shm_get_image_reply_t* r = xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, xcb_window_t(DefaultRootWindow(dpy)), std::int16_t(x), std::int16_t(y),
                          std::uint16_t(width), std::uint16_t(height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
        &e);
    const bool ok = r && !e && r->size >= stride * size_t(height);  // bytes written
    std::free(r);
    std::free(e);
    return ok;
  }

  void destroy() {
    if (attached) XShmDetach(dpy, &info);
    attached = false;
    if (info.shmaddr) shmdt(info.shmaddr);
    info.shmaddr = nullptr;
    if (image) {
      image->data = nullptr;
      XDestroyImage(image);
    }
    image = nullptr;
    if (seg) xcb_shm_detach(XGetXCBConnection(dpy), seg);
    seg = 0;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~ShmImage() { destroy(); }
};

struct StreamParams {
  std::string display_name;
  DisplayId display = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t fps = 15;
  bool letterbox = false;
  bool whole_frames = false;  // the display stream: polling XGetImage, newest frame only
  size_t depth = 4;
};

class X11Stream final : public CaptureStream {
 public:
  X11Stream(StreamParams p) : p_(std::move(p)), slot_(p_.whole_frames ? 1 : p_.depth) {}
  ~X11Stream() override {
    (void)stop();
    if (thread_.joinable()) thread_.join();
    if (dpy_) {  // a start that failed before the thread ran
      shm_.destroy();
      XCloseDisplay(dpy_);
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  base::Status start() {
    dpy_ = XOpenDisplay(p_.display_name.empty() ? nullptr : p_.display_name.c_str());
    if (!dpy_) return base::Error("cannot open the X display for capture");
    mon_ = monitor_rect(dpy_, p_.display);
    if (mon_.w <= 0 || mon_.h <= 0) return base::Error("the captured monitor has no size");
    if (!p_.whole_frames) {
      int major = 0, minor = 0;
      Bool pixmaps = False;
      use_shm_ = XShmQueryVersion(dpy_, &major, &minor, &pixmaps);
      // QUORIX_X11_SHM=segment keeps to System V segments even where the server takes memory
      // files, for servers without MIT-SHM 1.2 (and to test that path).
      const auto shm_choice = base::env::get("QUORIX_X11_SHM");
      shm_.fd_passing =
          (major > 1 || (major == 1 && minor >= 2)) && !(shm_choice && *shm_choice == "segment");
      use_shm_ = use_shm_ && shm_.create(dpy_, mon_.w, mon_.h);
      int err = 0;
      int fmajor = 4, fminor = 0, dmajor = 1, dminor = 1;
      if (XDamageQueryExtension(dpy_, &damage_event_, &err) &&
          XFixesQueryVersion(dpy_, &fmajor, &fminor) &&
          XDamageQueryVersion(dpy_, &dmajor, &dminor)) {
        damage_ = XDamageCreate(dpy_, DefaultRootWindow(dpy_), XDamageReportNonEmpty);
        XSync(dpy_, False);
      }
      XRRSelectInput(dpy_, DefaultRootWindow(dpy_), RRScreenChangeNotifyMask);
      XRRQueryExtension(dpy_, &randr_event_, &err);
      if (!damage_) KX_INFO(kTarget, "XDamage unavailable — sending whole frames");
    }
    thread_ = std::thread([this] { run(); });
    return {};
  }
  FrameSlot& slot() override { return slot_; }
  base::Status stop() override {
    slot_.stop();
    if (wake_fd_ >= 0) {
      std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);  // ends the producer's wait at once
    }
    return {};
  }
  void refresh() override {
    refresh_.store(true, std::memory_order_release);
    if (wake_fd_ >= 0) {
      std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    }
  }

 private:
  // Frames go out as soon as the screen changes, but never closer together than the frame
  // period: a change after a quiet spell is captured at once instead of waiting for the next
  // tick of a fixed clock (which added up to a whole period of latency). Without damage
  // reports (or for the display stream) the screen is polled once per period.
  void run() {
    using Clock = std::chrono::steady_clock;
    const auto period =
        std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(p_.fps, 1));
    auto last = Clock::now() - period;
    bool first = true, damaged = false, geometry_changed = false;
    const int fd = ConnectionNumber(dpy_);
    while (!slot_.stopped()) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (damage_ && ev.type == damage_event_ + XDamageNotify) damaged = true;
        if (ev.type == randr_event_ + RRScreenChangeNotify) {
          XRRUpdateConfiguration(&ev);
          geometry_changed = true;
        }
      }
      if (refresh_.exchange(false, std::memory_order_acq_rel)) first = true;  // a whole frame
      const bool due = first || damaged || geometry_changed || !damage_ || p_.whole_frames;
      auto now = Clock::now();
      if (!due || now - last < period) {
        long wait_ms = 50;
        if (due)
          wait_ms = std::max<long>(
              1, std::chrono::ceil<std::chrono::milliseconds>(last + period - now).count());
        pollfd pfd[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        ::poll(pfd, wake_fd_ >= 0 ? 2 : 1, int(std::min<long>(wait_ms, 50)));
        if (wake_fd_ >= 0 && (pfd[1].revents & POLLIN)) {
          std::uint64_t n = 0;
          (void)!::read(wake_fd_, &n, sizeof n);  // a refresh or a stop, both seen above
        }
        continue;
      }
      last = now;
      if (geometry_changed) {
        geometry_changed = false;
        Rect m = monitor_rect(dpy_, p_.display);
        if (m.w > 0 && m.h > 0 &&
            (m.w != mon_.w || m.h != mon_.h || m.x != mon_.x || m.y != mon_.y)) {
          mon_ = m;
          if (use_shm_) use_shm_ = shm_.create(dpy_, mon_.w, mon_.h);
          first = true;  // a new geometry: the next frame is whole
        }
      }
      if (!first && damage_ && !damaged && !p_.whole_frames) continue;
      capture(first);
      first = false;
      damaged = false;
    }
    if (damage_) XDamageDestroy(dpy_, damage_);
    shm_.destroy();
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

  void capture(bool whole) {
    bool has_dirty = false;
    std::vector<DirtyRectF> dirty;
    if (damage_) {
      XserverRegion region = XFixesCreateRegion(dpy_, nullptr, 0);
      XDamageSubtract(dpy_, damage_, None, region);
      if (!whole) {
        int n = 0;
        XRectangle* r = XFixesFetchRegion(dpy_, region, &n);
        has_dirty = true;
        for (int i = 0; r && i < n; ++i) {
          int x0 = std::max<int>(r[i].x, mon_.x), y0 = std::max<int>(r[i].y, mon_.y);
          int x1 = std::min<int>(r[i].x + r[i].width, mon_.x + mon_.w);
          int y1 = std::min<int>(r[i].y + r[i].height, mon_.y + mon_.h);
          if (x1 > x0 && y1 > y0)
            dirty.push_back(
                {double(x0 - mon_.x), double(y0 - mon_.y), double(x1 - x0), double(y1 - y0)});
        }
        if (r) XFree(r);
      }
      XFixesDestroyRegion(dpy_, region);
    }
    bool scaled = std::uint32_t(mon_.w) != p_.width || std::uint32_t(mon_.h) != p_.height;
    if (scaled || p_.whole_frames) {  // rectangles would be in source pixels
      has_dirty = false;
      dirty.clear();
    }
    if (has_dirty && dirty.empty()) return;  // damage outside the captured monitor
    auto out = pool_.get(p_.width, p_.height);
    const auto started = std::chrono::steady_clock::now();
    g_x_error = 0;
    if (use_shm_ && !p_.whole_frames) {
      if (!shm_.get(mon_.x, mon_.y)) {
        KX_DEBUG(kTarget, "XShmGetImage failed; re-reading the monitor geometry");
        Rect m = monitor_rect(dpy_, p_.display);
        if (m.w > 0 && m.h > 0) mon_ = m;
        use_shm_ = shm_.create(dpy_, mon_.w, mon_.h);
        return;
      }
      if (shm_.fd >= 0) {
        if (!copy_file(*out)) return;
      } else {
        copy_out(reinterpret_cast<const std::uint8_t*>(shm_.image->data),
                 size_t(shm_.image->bytes_per_line), mon_.w, mon_.h, *out, p_.letterbox,
                 /*release=*/true);
      }
    } else {
      XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), mon_.x, mon_.y, unsigned(mon_.w),
                              unsigned(mon_.h), AllPlanes, ZPixmap);
      if (!img || g_x_error) {
        if (img) XDestroyImage(img);
        Rect m = monitor_rect(dpy_, p_.display);
        if (m.w > 0 && m.h > 0) mon_ = m;
        return;
      }
      copy_out(reinterpret_cast<const std::uint8_t*>(img->data), size_t(img->bytes_per_line),
               mon_.w, mon_.h, *out, p_.letterbox);
      XDestroyImage(img);
    }
    CaptureFrame f;
    f.image = out;
    f.has_dirty = has_dirty;
    f.dirty = std::move(dirty);
    f.whole_frame_stream = p_.whole_frames;
    f.sequence = seq_++;
    f.captured_at = started;
    slot_.park(std::move(f));
  }

  // The memory-file image into the output buffer: read straight in when the sizes match,
  // otherwise mapped for the scaling and let go of again.
  bool copy_file(PixelBuffer& out) {
    if (std::uint32_t(mon_.w) == out.width && std::uint32_t(mon_.h) == out.height) {
      if (read_out(shm_.fd, shm_.stride, mon_.h, out)) return true;
      KX_DEBUG(kTarget, "reading the captured image failed");
      return false;
    }
    const size_t bytes = shm_.stride * size_t(mon_.h);
    void* m = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, shm_.fd, 0);
    if (m == MAP_FAILED) return false;
    copy_out(static_cast<const std::uint8_t*>(m), shm_.stride, mon_.w, mon_.h, out, p_.letterbox);
    ::munmap(m, bytes);
    return true;
  }

  StreamParams p_;
  FrameSlot slot_;
  Display* dpy_ = nullptr;
  Rect mon_;
  ShmImage shm_;
  bool use_shm_ = false;
  Damage damage_ = 0;
  int damage_event_ = 0;
  int randr_event_ = 0;
  BufferPool pool_;
  std::uint64_t seq_ = 0;
  std::thread thread_;
  int wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::atomic<bool> refresh_{false};  // the next pass captures a whole frame
};

class X11ScreenCapture final : public ScreenCapture {
 public:
  explicit X11ScreenCapture(std::string name) : name_(std::move(name)) {}
  base::Result<std::unique_ptr<CaptureStream>> start_stream(const StreamConfig& c) override {
    return start(
        {name_, c.display, c.width, c.height, c.fps, c.preserves_aspect, false, c.queue_depth});
  }
  base::Result<std::unique_ptr<CaptureStream>> start_display_stream(DisplayId display,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height) override {
    return start({name_, display, width, height, 15, false, true, 1});
  }

 private:
  base::Result<std::unique_ptr<CaptureStream>> start(StreamParams p) {
    if (p.width == 0 || p.height == 0) return base::Error("stream size is zero");
    install_error_handler();
    auto s = std::make_unique<X11Stream>(std::move(p));
    if (auto st = s->start(); !st) return std::move(st).take_error();
    return std::unique_ptr<CaptureStream>(std::move(s));
  }
  std::string name_;
};

Display* open_xfixes(const std::string& name) {
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) return nullptr;
  int ev = 0, err = 0, major = 4, minor = 0;
  // XFixes serves a client only after it has told the server the version it speaks.
  if (!XFixesQueryExtension(d, &ev, &err) || !XFixesQueryVersion(d, &major, &minor)) {
    XCloseDisplay(d);
    return nullptr;
  }
  return d;
}

class X11CursorSource final : public CursorSource {
 public:
  X11CursorSource(Display* dpy, std::string name) : dpy_(dpy), name_(std::move(name)) {}
  ~X11CursorSource() override {
    if (dpy_) XCloseDisplay(dpy_);
  }
  std::optional<CursorImage> sample() override {
    std::lock_guard lock(mu_);
    XFixesCursorImage* c = dpy_ ? XFixesGetCursorImage(dpy_) : nullptr;
    if (!c) {
      // A connection that was open across a cursor change can stop answering (Xvfb does): a
      // fresh connection reads the new cursor. It is opened before the old one closes, so it
      // never reuses the old connection's address in the extension's per-display records.
      Display* fresh = open_xfixes(name_);
      if (dpy_) XCloseDisplay(dpy_);
      dpy_ = fresh;
      c = dpy_ ? XFixesGetCursorImage(dpy_) : nullptr;
    }
    if (!c) return std::nullopt;
    std::optional<CursorImage> out;
    if (c->width >= 1 && c->height >= 1 && c->width <= 256 && c->height <= 256) {
      CursorImage img;
      img.width = c->width;
      img.height = c->height;
      img.hot_x = static_cast<std::uint16_t>(std::min<unsigned>(c->xhot, 65535));
      img.hot_y = static_cast<std::uint16_t>(std::min<unsigned>(c->yhot, 65535));
      size_t n = size_t(c->width) * c->height;
      std::vector<std::uint32_t> argb(n);
      for (size_t i = 0; i < n; ++i) argb[i] = static_cast<std::uint32_t>(c->pixels[i]);
      img.pixels.resize(n * 4);
      unpremultiply_argb(argb.data(), n, img.pixels.data());
      out = std::move(img);
    }
    XFree(c);
    return out;
  }

 private:
  std::mutex mu_;
  Display* dpy_;
  std::string name_;
};

}  // namespace

std::unique_ptr<ScreenCapture> open_x11_capture(const std::string& name) {
  install_error_handler();
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) return nullptr;
  XCloseDisplay(d);
  return std::make_unique<X11ScreenCapture>(name);
}

std::unique_ptr<CursorSource> open_x11_cursor(const std::string& name) {
  install_error_handler();
  Display* d = open_xfixes(name);
  if (!d) return nullptr;
  return std::make_unique<X11CursorSource>(d, name);
}

}  // namespace quorix::platform
