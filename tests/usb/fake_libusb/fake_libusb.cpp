// A stand-in libusb-1.0.so.0 for tests, written against libusb's documented public API: it
// presents two synthetic devices on bus 1 and no real hardware.
//   1209:4c42  vendor-specific loopback: bulk OUT 0x01 queues bytes that bulk IN 0x81 returns
//              in order; interrupt IN 0x82 (never has data).
//   1209:4d53  mass-storage-like (class 8/6/0x50) with bulk IN 0x83 and OUT 0x04.
//   With FAKE_LIBUSB_TWINS=1 a second 1209:4c42 (same ids and release) sits on another port.
// When the file named by FAKE_LIBUSB_UNPLUG exists the devices are gone: the next event
// handling reports LEFT to hotplug callbacks and transfers fail with NO_DEVICE.
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

extern "C" {

// ---- the public types, as the API documentation defines them --------------------------------
struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

struct libusb_device_descriptor {
  uint8_t bLength, bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass, bDeviceSubClass, bDeviceProtocol, bMaxPacketSize0;
  uint16_t idVendor, idProduct, bcdDevice;
  uint8_t iManufacturer, iProduct, iSerialNumber, bNumConfigurations;
};
struct libusb_endpoint_descriptor {
  uint8_t bLength, bDescriptorType, bEndpointAddress, bmAttributes;
  uint16_t wMaxPacketSize;
  uint8_t bInterval, bRefresh, bSynchAddress;
  const unsigned char* extra;
  int extra_length;
};
struct libusb_interface_descriptor {
  uint8_t bLength, bDescriptorType, bInterfaceNumber, bAlternateSetting, bNumEndpoints, bInterfaceClass,
      bInterfaceSubClass, bInterfaceProtocol, iInterface;
  const libusb_endpoint_descriptor* endpoint;
  const unsigned char* extra;
  int extra_length;
};
struct libusb_interface {
  const libusb_interface_descriptor* altsetting;
  int num_altsetting;
};
struct libusb_config_descriptor {
  uint8_t bLength, bDescriptorType;
  uint16_t wTotalLength;
  uint8_t bNumInterfaces, bConfigurationValue, iConfiguration, bmAttributes, MaxPower;
  const libusb_interface* interface;
  const unsigned char* extra;
  int extra_length;
};
struct libusb_iso_packet_descriptor {
  unsigned int length, actual_length;
  int status;
};
struct libusb_transfer;
typedef void (*libusb_transfer_cb_fn)(libusb_transfer*);
struct libusb_transfer {
  libusb_device_handle* dev_handle;
  uint8_t flags;
  unsigned char endpoint;
  unsigned char type;
  unsigned int timeout;
  int status;
  int length;
  int actual_length;
  libusb_transfer_cb_fn callback;
  void* user_data;
  unsigned char* buffer;
  int num_iso_packets;
  libusb_iso_packet_descriptor iso_packet_desc[];
};
typedef int (*libusb_hotplug_callback_fn)(libusb_context*, libusb_device*, int event, void* user_data);
typedef int libusb_hotplug_callback_handle;
}

namespace {

enum { OK = 0, E_IO = -1, E_PARAM = -2, E_NO_DEVICE = -4, E_NOT_FOUND = -5, E_TIMEOUT = -7, E_PIPE = -9,
       E_NO_MEM = -11, E_NOT_SUPPORTED = -12 };
enum { T_COMPLETED = 0, T_ERROR = 1, T_TIMED_OUT = 2, T_CANCELLED = 3, T_STALL = 4, T_NO_DEVICE = 5 };
enum { TT_CONTROL = 0, TT_ISO = 1, TT_BULK = 2, TT_INTERRUPT = 3 };
constexpr uint8_t FLAG_FREE_BUFFER = 2, FLAG_FREE_TRANSFER = 4;

struct FakeDevice {
  uint16_t vid, pid;
  uint8_t address, port;
  std::vector<uint8_t> device_desc, config_desc;
  std::vector<std::string> strings;
  int refs = 1;
  bool loopback = false;
  std::deque<uint8_t> loop;  // bytes written and not yet read
};

struct Handle {
  FakeDevice* dev;
};

struct Hotplug {
  int id;
  int events;
  libusb_hotplug_callback_fn fn;
  void* user;
};

struct Context {
  std::mutex mu;
  std::condition_variable cv;
  std::recursive_mutex events;  // the event lock
  std::mutex waiters;
  std::deque<libusb_transfer*> done;           // completed, callback not yet run
  std::list<libusb_transfer*> pending_in;      // bulk and interrupt IN waiting for data
  std::vector<Hotplug> hotplug;
  int next_hotplug = 1;
  size_t left_reported = 0;  // devices whose LEFT event has been delivered
  std::vector<FakeDevice*> devices;
};

Context* g_default = nullptr;
std::mutex g_init;

std::vector<uint8_t> make_device(uint16_t vid, uint16_t pid, uint8_t cls) {
  return {18, 1, 0x00, 0x02, cls, 0, 0, 64, uint8_t(vid), uint8_t(vid >> 8), uint8_t(pid), uint8_t(pid >> 8),
          0x00, 0x01, 1, 2, 0, 1};
}

std::vector<FakeDevice*> make_devices() {
  auto* a = new FakeDevice{0x1209, 0x4c42, 2, 1, {}, {}, {"fake-usb", "loopback"}, 1, true};
  a->device_desc = make_device(a->vid, a->pid, 0xFF);
  a->config_desc = {9, 2, 39, 0, 1, 1, 0, 0x80, 50,
                    9, 4, 0, 0, 3, 0xFF, 0, 0, 0,
                    7, 5, 0x01, 2, 0x00, 0x02, 0,
                    7, 5, 0x81, 2, 0x00, 0x02, 0,
                    7, 5, 0x82, 3, 0x08, 0x00, 10};
  auto* b = new FakeDevice{0x1209, 0x4d53, 3, 2, {}, {}, {"fake-usb", "storage"}, 1, false};
  b->device_desc = make_device(b->vid, b->pid, 0x00);
  b->config_desc = {9, 2, 32, 0, 1, 1, 0, 0x80, 50,
                    9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0,
                    7, 5, 0x83, 2, 0x00, 0x02, 0,
                    7, 5, 0x04, 2, 0x00, 0x02, 0};
  std::vector<FakeDevice*> out = {a, b};
  // FAKE_LIBUSB_TWINS: a second loopback device identical to the first but for its port.
  if (const char* t = std::getenv("FAKE_LIBUSB_TWINS"); t && *t == '1') {
    auto* twin = new FakeDevice(*a);
    twin->address = 4;
    twin->port = 3;
    out.push_back(twin);
  }
  return out;
}

bool unplugged() {
  const char* p = std::getenv("FAKE_LIBUSB_UNPLUG");
  struct stat st;
  return p && *p && ::stat(p, &st) == 0;
}

Context* ctx_of(libusb_context* c) { return c ? reinterpret_cast<Context*>(c) : g_default; }

// The ctx a handle belongs to: the library keeps one.
Context* any_ctx() { return g_default; }

void finish(Context* c, libusb_transfer* t, int status, int actual) {
  t->status = status;
  t->actual_length = actual;
  std::lock_guard lk(c->mu);
  c->done.push_back(t);
  c->cv.notify_all();
}

// A standard or vendor control request on a device; returns bytes moved or an error.
int control(FakeDevice* d, uint8_t bm, uint8_t req, uint16_t value, uint16_t index, uint8_t* data, uint16_t len) {
  (void)index;
  if (unplugged()) return E_NO_DEVICE;
  if ((bm & 0x60) == 0 && req == 6 && (bm & 0x80)) {
    std::vector<uint8_t> src;
    uint8_t type = value >> 8, idx = value & 0xFF;
    if (type == 1) src = d->device_desc;
    else if (type == 2 && idx == 0) src = d->config_desc;
    else if (type == 3 && idx == 0) src = {4, 3, 0x09, 0x04};
    else if (type == 3 && idx <= d->strings.size()) {
      const auto& s = d->strings[idx - 1];
      src.push_back(uint8_t(2 + 2 * s.size()));
      src.push_back(3);
      for (char ch : s) {
        src.push_back(uint8_t(ch));
        src.push_back(0);
      }
    } else {
      return E_PIPE;
    }
    int n = std::min<int>(len, int(src.size()));
    std::memcpy(data, src.data(), n);
    return n;
  }
  if ((bm & 0x60) == 0 && req == 0 && (bm & 0x80)) {  // GET_STATUS
    if (len >= 2) data[0] = data[1] = 0;
    return std::min<int>(len, 2);
  }
  if ((bm & 0x60) == 0 && req == 8 && (bm & 0x80)) {  // GET_CONFIGURATION
    if (len >= 1) data[0] = 1;
    return std::min<int>(len, 1);
  }
  if (bm & 0x80) return E_PIPE;  // no other IN request is known
  return len;                    // OUT requests are accepted
}

FakeDevice* device_of(libusb_transfer* t) { return reinterpret_cast<Handle*>(t->dev_handle)->dev; }

void serve_pending_in(Context* c, FakeDevice* d) {
  // called with c->mu held
  for (auto it = c->pending_in.begin(); it != c->pending_in.end() && !d->loop.empty();) {
    auto* t = *it;
    if (device_of(t) != d || t->endpoint != 0x81) {
      ++it;
      continue;
    }
    it = c->pending_in.erase(it);
    int n = std::min<int>(t->length, int(d->loop.size()));
    for (int i = 0; i < n; ++i) {
      t->buffer[i] = d->loop.front();
      d->loop.pop_front();
    }
    t->status = T_COMPLETED;
    t->actual_length = n;
    c->done.push_back(t);
  }
  c->cv.notify_all();
}

void run_callbacks(Context* c) {
  if (unplugged()) {
    // One device leaves per pass, as a real bus reports them one event at a time.
    std::vector<Hotplug> hp;
    FakeDevice* gone = nullptr;
    {
      std::lock_guard lk(c->mu);
      if (c->left_reported < c->devices.size()) {
        gone = c->devices[c->left_reported++];
        hp = c->hotplug;
      }
      for (auto* t : c->pending_in) {
        t->status = T_NO_DEVICE;
        t->actual_length = 0;
        c->done.push_back(t);
      }
      c->pending_in.clear();
    }
    if (gone)
      for (auto& h : hp)
        if (h.events & 2) h.fn(reinterpret_cast<libusb_context*>(c), reinterpret_cast<libusb_device*>(gone), 2, h.user);
  }
  for (;;) {
    libusb_transfer* t;
    {
      std::lock_guard lk(c->mu);
      if (c->done.empty()) return;
      t = c->done.front();
      c->done.pop_front();
    }
    uint8_t flags = t->flags;
    t->callback(t);
    if (flags & FLAG_FREE_TRANSFER) {
      if (flags & FLAG_FREE_BUFFER) std::free(t->buffer);
      std::free(t);
    }
  }
}

}  // namespace

extern "C" {

int libusb_init(libusb_context** out) {
  std::lock_guard lk(g_init);
  auto* c = new Context;
  c->devices = make_devices();
  if (!g_default) g_default = c;
  if (out) *out = reinterpret_cast<libusb_context*>(c);
  return OK;
}

void libusb_exit(libusb_context* ctx) {
  Context* c = ctx_of(ctx);
  if (!c) return;
  for (auto* d : c->devices) delete d;
  {
    std::lock_guard lk(g_init);
    if (g_default == c) g_default = nullptr;
  }
  delete c;
}

const char* libusb_error_name(int code) {
  switch (code) {
    case OK: return "LIBUSB_SUCCESS";
    case E_IO: return "LIBUSB_ERROR_IO";
    case E_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case E_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case E_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case E_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case E_PIPE: return "LIBUSB_ERROR_PIPE";
    case E_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case E_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    default: return "LIBUSB_ERROR_OTHER";
  }
}

int libusb_has_capability(uint32_t cap) { return cap == 0x0001 || cap == 0x0100 ? 1 : 0; }

ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
  Context* c = ctx_of(ctx);
  auto** l = static_cast<libusb_device**>(std::calloc(c->devices.size() + 1, sizeof(libusb_device*)));
  size_t n = 0;
  if (!unplugged())
    for (auto* d : c->devices) {
      ++d->refs;
      l[n++] = reinterpret_cast<libusb_device*>(d);
    }
  *list = l;
  return static_cast<ssize_t>(n);
}

void libusb_unref_device(libusb_device* dev) {
  if (dev) --reinterpret_cast<FakeDevice*>(dev)->refs;
}

void libusb_free_device_list(libusb_device** list, int unref) {
  if (!list) return;
  if (unref)
    for (auto** p = list; *p; ++p) libusb_unref_device(*p);
  std::free(list);
}

uint8_t libusb_get_bus_number(libusb_device*) { return 1; }
uint8_t libusb_get_device_address(libusb_device* d) { return reinterpret_cast<FakeDevice*>(d)->address; }
uint8_t libusb_get_port_number(libusb_device* d) { return reinterpret_cast<FakeDevice*>(d)->port; }
int libusb_get_port_numbers(libusb_device* d, uint8_t* ports, int len) {
  if (len < 1) return -8;
  ports[0] = reinterpret_cast<FakeDevice*>(d)->port;
  return 1;
}

int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* out) {
  const auto& b = reinterpret_cast<FakeDevice*>(dev)->device_desc;
  out->bLength = b[0];
  out->bDescriptorType = b[1];
  out->bcdUSB = uint16_t(b[2] | b[3] << 8);
  out->bDeviceClass = b[4];
  out->bDeviceSubClass = b[5];
  out->bDeviceProtocol = b[6];
  out->bMaxPacketSize0 = b[7];
  out->idVendor = uint16_t(b[8] | b[9] << 8);
  out->idProduct = uint16_t(b[10] | b[11] << 8);
  out->bcdDevice = uint16_t(b[12] | b[13] << 8);
  out->iManufacturer = b[14];
  out->iProduct = b[15];
  out->iSerialNumber = b[16];
  out->bNumConfigurations = b[17];
  return OK;
}

int libusb_get_config_descriptor(libusb_device* dev, uint8_t index, libusb_config_descriptor** out) {
  if (index != 0) return E_NOT_FOUND;
  const auto& b = reinterpret_cast<FakeDevice*>(dev)->config_desc;
  auto* cfg = new libusb_config_descriptor{};
  cfg->bLength = b[0];
  cfg->bDescriptorType = b[1];
  cfg->wTotalLength = uint16_t(b[2] | b[3] << 8);
  cfg->bNumInterfaces = b[4];
  cfg->bConfigurationValue = b[5];
  cfg->iConfiguration = b[6];
  cfg->bmAttributes = b[7];
  cfg->MaxPower = b[8];
  auto* itf = new libusb_interface{};
  auto* alt = new libusb_interface_descriptor{};
  const uint8_t* i = &b[9];
  alt->bLength = i[0];
  alt->bDescriptorType = i[1];
  alt->bInterfaceNumber = i[2];
  alt->bAlternateSetting = i[3];
  alt->bNumEndpoints = i[4];
  alt->bInterfaceClass = i[5];
  alt->bInterfaceSubClass = i[6];
  alt->bInterfaceProtocol = i[7];
  alt->iInterface = i[8];
  auto* eps = new libusb_endpoint_descriptor[alt->bNumEndpoints]{};
  for (int k = 0; k < alt->bNumEndpoints; ++k) {
    const uint8_t* e = &b[18 + 7 * k];
    eps[k].bLength = e[0];
    eps[k].bDescriptorType = e[1];
    eps[k].bEndpointAddress = e[2];
    eps[k].bmAttributes = e[3];
    eps[k].wMaxPacketSize = uint16_t(e[4] | e[5] << 8);
    eps[k].bInterval = e[6];
  }
  alt->endpoint = eps;
  itf->altsetting = alt;
  itf->num_altsetting = 1;
  cfg->interface = itf;
  *out = cfg;
  return OK;
}

int libusb_get_active_config_descriptor(libusb_device* dev, libusb_config_descriptor** out) {
  return libusb_get_config_descriptor(dev, 0, out);
}

void libusb_free_config_descriptor(libusb_config_descriptor* cfg) {
  if (!cfg) return;
  for (int n = 0; n < cfg->bNumInterfaces; ++n) {
    const auto& itf = cfg->interface[n];
    for (int a = 0; a < itf.num_altsetting; ++a) delete[] itf.altsetting[a].endpoint;
    delete itf.altsetting;
  }
  delete cfg->interface;
  delete cfg;
}

int libusb_open(libusb_device* dev, libusb_device_handle** out) {
  if (unplugged()) return E_NO_DEVICE;
  auto* d = reinterpret_cast<FakeDevice*>(dev);
  ++d->refs;
  *out = reinterpret_cast<libusb_device_handle*>(new Handle{d});
  return OK;
}

void libusb_close(libusb_device_handle* h) {
  if (!h) return;
  auto* hh = reinterpret_cast<Handle*>(h);
  --hh->dev->refs;
  delete hh;
}

int libusb_claim_interface(libusb_device_handle*, int) { return unplugged() ? E_NO_DEVICE : OK; }
int libusb_release_interface(libusb_device_handle*, int) { return OK; }
int libusb_kernel_driver_active(libusb_device_handle*, int) { return 0; }
int libusb_detach_kernel_driver(libusb_device_handle*, int) { return E_NOT_FOUND; }
int libusb_attach_kernel_driver(libusb_device_handle*, int) { return E_NOT_FOUND; }
int libusb_set_configuration(libusb_device_handle*, int) { return unplugged() ? E_NO_DEVICE : OK; }
int libusb_set_interface_alt_setting(libusb_device_handle*, int, int) { return unplugged() ? E_NO_DEVICE : OK; }
int libusb_clear_halt(libusb_device_handle*, unsigned char) { return OK; }
int libusb_reset_device(libusb_device_handle*) { return unplugged() ? E_NO_DEVICE : OK; }

int libusb_control_transfer(libusb_device_handle* h, uint8_t bm, uint8_t req, uint16_t value, uint16_t index,
                            unsigned char* data, uint16_t len, unsigned int) {
  return control(reinterpret_cast<Handle*>(h)->dev, bm, req, value, index, data, len);
}

libusb_transfer* libusb_alloc_transfer(int iso_packets) {
  size_t size = sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) * size_t(std::max(iso_packets, 0));
  auto* t = static_cast<libusb_transfer*>(std::calloc(1, size));
  if (t) t->num_iso_packets = iso_packets;
  return t;
}

void libusb_free_transfer(libusb_transfer* t) {
  if (!t) return;
  if (t->flags & FLAG_FREE_BUFFER) std::free(t->buffer);
  std::free(t);
}

int libusb_submit_transfer(libusb_transfer* t) {
  Context* c = any_ctx();
  if (!c || !t->dev_handle) return E_PARAM;
  if (unplugged()) return E_NO_DEVICE;
  FakeDevice* d = reinterpret_cast<Handle*>(t->dev_handle)->dev;
  if (t->type == TT_CONTROL) {
    uint8_t* s = t->buffer;
    uint16_t wlen = uint16_t(s[6] | s[7] << 8);
    int r = control(d, s[0], s[1], uint16_t(s[2] | s[3] << 8), uint16_t(s[4] | s[5] << 8), s + 8, wlen);
    if (r < 0)
      finish(c, t, r == E_NO_DEVICE ? T_NO_DEVICE : T_STALL, 0);
    else
      finish(c, t, T_COMPLETED, r);
    return OK;
  }
  if (t->type == TT_ISO) return E_NOT_SUPPORTED;
  bool in = (t->endpoint & 0x80) != 0;
  if (!d->loopback) {
    // The storage-like device answers nothing: OUT is taken, IN waits (until cancelled).
    if (!in) {
      finish(c, t, T_COMPLETED, t->length);
      return OK;
    }
    std::lock_guard lk(c->mu);
    c->pending_in.push_back(t);
    return OK;
  }
  std::lock_guard lk(c->mu);
  if (!in && t->endpoint == 0x01) {
    d->loop.insert(d->loop.end(), t->buffer, t->buffer + t->length);
    t->status = T_COMPLETED;
    t->actual_length = t->length;
    c->done.push_back(t);
    serve_pending_in(c, d);
    return OK;
  }
  if (in && t->endpoint == 0x81) {
    c->pending_in.push_back(t);
    serve_pending_in(c, d);
    return OK;
  }
  if (in) {  // interrupt IN: never has data
    c->pending_in.push_back(t);
    return OK;
  }
  t->status = T_STALL;
  t->actual_length = 0;
  c->done.push_back(t);
  c->cv.notify_all();
  return OK;
}

int libusb_cancel_transfer(libusb_transfer* t) {
  Context* c = any_ctx();
  std::lock_guard lk(c->mu);
  auto it = std::find(c->pending_in.begin(), c->pending_in.end(), t);
  if (it == c->pending_in.end()) return E_NOT_FOUND;
  c->pending_in.erase(it);
  t->status = T_CANCELLED;
  t->actual_length = 0;
  c->done.push_back(t);
  c->cv.notify_all();
  return OK;
}

void libusb_transfer_set_stream_id(libusb_transfer*, uint32_t) {}
uint32_t libusb_transfer_get_stream_id(libusb_transfer*) { return 0; }

int libusb_try_lock_events(libusb_context* ctx) { return ctx_of(ctx)->events.try_lock() ? 0 : 1; }
void libusb_unlock_events(libusb_context* ctx) { ctx_of(ctx)->events.unlock(); }
int libusb_event_handling_ok(libusb_context*) { return 1; }
int libusb_event_handler_active(libusb_context*) { return 0; }
void libusb_lock_event_waiters(libusb_context* ctx) { ctx_of(ctx)->waiters.lock(); }
void libusb_unlock_event_waiters(libusb_context* ctx) { ctx_of(ctx)->waiters.unlock(); }
int libusb_wait_for_event(libusb_context* ctx, struct timeval* tv) {
  Context* c = ctx_of(ctx);
  std::unique_lock lk(c->mu);
  auto d = tv ? std::chrono::microseconds(tv->tv_sec * 1000000 + tv->tv_usec) : std::chrono::microseconds(100000);
  return c->cv.wait_for(lk, d, [&] { return !c->done.empty(); }) ? 0 : 1;
}

int libusb_handle_events_locked(libusb_context* ctx, struct timeval* tv) {
  Context* c = ctx_of(ctx);
  {
    std::unique_lock lk(c->mu);
    auto d = tv ? std::chrono::microseconds(tv->tv_sec * 1000000 + tv->tv_usec) : std::chrono::microseconds(100000);
    d = std::min(d, std::chrono::microseconds(100000));
    c->cv.wait_for(lk, d, [&] { return !c->done.empty(); });
  }
  run_callbacks(c);
  return OK;
}

int libusb_hotplug_register_callback(libusb_context* ctx, int events, int flags, int vendor, int product, int cls,
                                     libusb_hotplug_callback_fn fn, void* user, libusb_hotplug_callback_handle* out) {
  (void)vendor;
  (void)product;
  (void)cls;
  Context* c = ctx_of(ctx);
  Hotplug h{0, events, fn, user};
  {
    std::lock_guard lk(c->mu);
    h.id = c->next_hotplug++;
    c->hotplug.push_back(h);
  }
  if ((flags & 1) && (events & 1) && !unplugged())
    for (auto* d : c->devices) fn(ctx, reinterpret_cast<libusb_device*>(d), 1, user);
  if (out) *out = h.id;
  return OK;
}

void libusb_hotplug_deregister_callback(libusb_context* ctx, libusb_hotplug_callback_handle id) {
  Context* c = ctx_of(ctx);
  std::lock_guard lk(c->mu);
  c->hotplug.erase(std::remove_if(c->hotplug.begin(), c->hotplug.end(), [&](const Hotplug& h) { return h.id == id; }),
                   c->hotplug.end());
}

}  // extern "C"
