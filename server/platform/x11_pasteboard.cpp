// The CLIPBOARD selection of an X display as a pasteboard. One connection owns the selection
// and serves other clients from a thread of its own (INCR for large data); a second one reads
// the selection when another client owns it. XFixes selection notifications move the change
// count when another client takes the selection; our own writes move it themselves.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "server/platform/file_promises.hpp"
#include "server/platform/pasteboard.hpp"

// Xlib's macros (Status, None, ...) come after every header of ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace quorix::platform {
namespace {

constexpr std::size_t kChunk = 64 * 1024;           // INCR chunk, and the direct-reply limit
constexpr std::size_t kMaxRead = 64 * 1024 * 1024;  // largest selection we read
constexpr auto kReadTimeout = std::chrono::seconds(3);

struct Incr {
  Window requestor = 0;
  Atom property = 0;
  Atom type = 0;
  base::Bytes data;
  std::size_t offset = 0;
};

class X11Pasteboard final : public Pasteboard {
 public:
  X11Pasteboard(Display* owner, Display* reader) : dpy_(owner), rd_(reader) {
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    rwin_ = XCreateSimpleWindow(rd_, DefaultRootWindow(rd_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(rd_, rwin_, PropertyChangeMask);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    uri_list_ = XInternAtom(dpy_, "text/uri-list", False);
    for (auto [type, name] : kTypes)
      atoms_.push_back({std::string(type), XInternAtom(dpy_, name, False)});
    atoms_.push_back({std::string(kPbString), XA_STRING});
    atoms_.push_back({std::string(kPbString), XInternAtom(dpy_, "TEXT", False)});
    atoms_.push_back(
        {std::string(kPbString), XInternAtom(dpy_, "text/plain;charset=utf-8", False)});
    r_clipboard_ = XInternAtom(rd_, "CLIPBOARD", False);
    r_targets_ = XInternAtom(rd_, "TARGETS", False);
    r_incr_ = XInternAtom(rd_, "INCR", False);
    r_prop_ = XInternAtom(rd_, "KX_PASTEBOARD", False);
    int event_base = 0, error_base = 0;
    if (XFixesQueryExtension(dpy_, &event_base, &error_base)) {
      fixes_event_ = event_base + XFixesSelectionNotify;
      XFixesSelectSelectionInput(dpy_, DefaultRootWindow(dpy_), clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
    XFlush(dpy_);
    XFlush(rd_);
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { loop(); });
  }

  ~X11Pasteboard() override {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_[0] >= 0) close(wake_[0]), close(wake_[1]);
    XCloseDisplay(dpy_);
    XCloseDisplay(rd_);
  }

  std::int64_t change_count() override { return count_.load(); }

  std::vector<std::string> types() override {
    {
      std::lock_guard lock(mutex_);
      if (own_) {
        std::vector<std::string> out;
        for (const auto& [t, b] : owned_) out.push_back(t);
        return out;
      }
    }
    std::lock_guard lock(read_mutex_);
    auto raw = convert(r_targets_);
    std::vector<std::string> out;
    if (!raw) return out;
    for (std::size_t i = 0; i + sizeof(Atom) <= raw->size(); i += sizeof(Atom)) {
      Atom a;
      std::memcpy(&a, raw->data() + i, sizeof(Atom));
      char* name = XGetAtomName(rd_, a);
      if (!name) continue;
      std::string n(name);
      XFree(name);
      for (auto [type, xname] : kTypes) {
        if (n == xname && std::find(out.begin(), out.end(), type) == out.end())
          out.emplace_back(type);
      }
    }
    return out;
  }

  std::optional<base::Bytes> data(std::string_view type) override {
    {
      std::lock_guard lock(mutex_);
      if (own_) {
        auto it = owned_.find(type);
        if (it == owned_.end()) return std::nullopt;
        return it->second;
      }
    }
    const char* xname = nullptr;
    for (auto [t, n] : kTypes)
      if (t == type) xname = n;
    if (!xname) return std::nullopt;
    std::lock_guard lock(read_mutex_);
    return convert(XInternAtom(rd_, xname, False));
  }

  std::int64_t write(PasteboardItems items) override {
    std::int64_t cc;
    {
      std::lock_guard lock(mutex_);
      owned_ = std::move(items);
      own_ = true;
      take_ = true;
      cc = ++count_;
    }
    wake();
    return cc;
  }

 private:
  static constexpr std::pair<std::string_view, const char*> kTypes[] = {
      {kPbString, "UTF8_STRING"}, {kPbHtml, "text/html"},  {kPbRtf, "text/rtf"},
      {kPbPng, "image/png"},      {kPbTiff, "image/tiff"}, {kPbFileUrl, "text/uri-list"}};

  void wake() {
    if (wake_[1] >= 0) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    }
  }

  // Waits for an event of the reader connection that `match` accepts, until the deadline.
  template <class F>
  bool wait_event(XEvent& ev, std::chrono::steady_clock::time_point deadline, F match) {
    for (;;) {
      while (XPending(rd_)) {
        XNextEvent(rd_, &ev);
        if (match(ev)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(rd_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  // Reads the whole property (and deletes it); nullopt when absent or too large.
  std::optional<base::Bytes> take_property(Atom* type_out) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(rd_, rwin_, r_prop_, 0, long(kMaxRead / 4), True, AnyPropertyType, &type,
                           &format, &items, &after, &data) != Success)
      return std::nullopt;
    base::Bytes out;
    if (data) {
      std::size_t unit = format == 32 ? sizeof(long) : std::size_t(format / 8);
      out.assign(data, data + items * unit);
      XFree(data);
    }
    if (after > 0) return std::nullopt;
    if (type_out) *type_out = type;
    return out;
  }

  std::optional<base::Bytes> convert(Atom target) {
    auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
    XConvertSelection(rd_, r_clipboard_, target, r_prop_, rwin_, CurrentTime);
    XFlush(rd_);
    XEvent ev;
    if (!wait_event(ev, deadline, [&](XEvent& e) { return e.type == SelectionNotify; }))
      return std::nullopt;
    if (ev.xselection.property == None) return std::nullopt;
    Atom type = None;
    auto first = take_property(&type);
    XFlush(rd_);
    if (!first) return std::nullopt;
    if (type != r_incr_) return first;
    // INCR: every new value of the property is the next chunk; an empty one ends it.
    base::Bytes out;
    for (;;) {
      deadline = std::chrono::steady_clock::now() + kReadTimeout;
      if (!wait_event(ev, deadline, [&](XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.atom == r_prop_ &&
                   e.xproperty.state == PropertyNewValue;
          }))
        return std::nullopt;
      auto chunk = take_property(nullptr);
      XFlush(rd_);
      if (!chunk) return std::nullopt;
      if (chunk->empty()) return out;
      if (out.size() + chunk->size() > kMaxRead) return std::nullopt;
      out.insert(out.end(), chunk->begin(), chunk->end());
    }
  }

  // Fills the promised files named by the file URLs this pasteboard holds.
  void coordinate_urls() {
    std::string urls;
    {
      std::lock_guard lock(mutex_);
      if (!own_) return;
      auto it = owned_.find(std::string(kPbFileUrl));
      if (it == owned_.end()) return;
      urls.assign(it->second.begin(), it->second.end());
    }
    std::size_t pos = 0;
    while (pos < urls.size()) {
      auto nl = urls.find('\n', pos);
      std::string line = urls.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? urls.size() : nl + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line.rfind("file://", 0) != 0) continue;
      std::string path;
      for (std::size_t i = 7; i < line.size(); ++i) {
        auto hex = [](char c) {
          return c >= '0' && c <= '9'   ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                        : -1;
        };
        if (line[i] == '%' && i + 2 < line.size() && hex(line[i + 1]) >= 0 &&
            hex(line[i + 2]) >= 0) {
          path.push_back(char(hex(line[i + 1]) * 16 + hex(line[i + 2])));
          i += 2;
        } else {
          path.push_back(line[i]);
        }
      }
      (void)file_promises().coordinate_read(path);
    }
  }

  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent note{};
    note.type = SelectionNotify;
    note.display = req.display;
    note.requestor = req.requestor;
    note.selection = req.selection;
    note.target = req.target;
    note.time = req.time;
    Atom property = req.property == None ? req.target : req.property;
    note.property = None;
    // A paste of file URLs is a coordinated read of the files: promised files are filled
    // before the answer goes out (outside the lock, which the fill's own work may need).
    if (req.target == uri_list_) coordinate_urls();
    std::lock_guard lock(mutex_);
    if (own_ && req.target == targets_) {
      std::vector<Atom> list{targets_};
      for (const auto& [type, atom] : atoms_)
        if (owned_.count(type)) list.push_back(atom);
      XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), int(list.size()));
      note.property = property;
    } else if (own_) {
      for (const auto& [type, atom] : atoms_) {
        if (atom != req.target) continue;
        auto it = owned_.find(type);
        if (it == owned_.end()) break;
        const auto& bytes = it->second;
        if (bytes.size() <= kChunk) {
          XChangeProperty(dpy_, req.requestor, property, req.target, 8, PropModeReplace,
                          bytes.data(), int(bytes.size()));
        } else {
          // INCR: announce the size, then a chunk each time the requestor deletes the property.
          XSelectInput(dpy_, req.requestor, PropertyChangeMask);
          long size = long(bytes.size());
          XChangeProperty(dpy_, req.requestor, property, incr_, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          incr_out_.push_back({req.requestor, property, req.target, bytes, 0});
        }
        note.property = property;
        break;
      }
    }
    XSendEvent(dpy_, req.requestor, False, 0, reinterpret_cast<XEvent*>(&note));
  }

  void continue_incr(const XPropertyEvent& pe) {
    std::lock_guard lock(mutex_);
    for (auto it = incr_out_.begin(); it != incr_out_.end(); ++it) {
      if (it->requestor != pe.window || it->property != pe.atom) continue;
      std::size_t n = std::min(kChunk, it->data.size() - it->offset);
      XChangeProperty(dpy_, it->requestor, it->property, it->type, 8, PropModeReplace,
                      it->data.data() + it->offset, int(n));
      it->offset += n;
      if (n == 0) incr_out_.erase(it);
      return;
    }
  }

  void loop() {
    while (!stop_) {
      bool take = false;
      {
        std::lock_guard lock(mutex_);
        take = std::exchange(take_, false);
      }
      if (take) XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
      XFlush(dpy_);
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == SelectionRequest) {
          answer(ev.xselectionrequest);
        } else if (ev.type == SelectionClear) {
          std::lock_guard lock(mutex_);
          if (!take_) own_ = false;
        } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
          continue_incr(ev.xproperty);
        } else if (fixes_event_ && ev.type == fixes_event_) {
          auto* fe = reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
          if (fe->owner != win_) {
            std::lock_guard lock(mutex_);
            if (!take_) {
              own_ = false;
              owned_.clear();
              incr_out_.clear();
              ++count_;
            }
          }
        }
      }
      XFlush(dpy_);
      pollfd p[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(p, wake_[0] >= 0 ? 2 : 1, 200);
      if (p[1].revents & POLLIN) {
        char buf[64];
        [[maybe_unused]] auto n = read(wake_[0], buf, sizeof buf);
      }
    }
  }

  Display* dpy_;
  Display* rd_;
  Window win_ = 0, rwin_ = 0;
  Atom clipboard_ = 0, targets_ = 0, incr_ = 0, utf8_ = 0, uri_list_ = 0;
  Atom r_clipboard_ = 0, r_targets_ = 0, r_incr_ = 0, r_prop_ = 0;
  int fixes_event_ = 0;
  std::vector<std::pair<std::string, Atom>> atoms_;
  std::mutex mutex_;  // owned_, own_, take_, incr_out_, count_ writes
  std::mutex read_mutex_;
  PasteboardItems owned_;
  bool own_ = false;
  bool take_ = false;
  std::vector<Incr> incr_out_;
  std::atomic<std::int64_t> count_{0};
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Pasteboard> open_x11_pasteboard(const std::string& display) {
  Display* owner = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!owner) return nullptr;
  Display* reader = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!reader) {
    XCloseDisplay(owner);
    return nullptr;
  }
  return std::make_unique<X11Pasteboard>(owner, reader);
}

}  // namespace quorix::platform
