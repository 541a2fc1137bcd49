#include "common/codecs/rdp_decode/library.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <string>

namespace codecs::rdp_decode {
namespace {

constexpr const char* kSoname = "libfreerdp2.so.2";

struct State {
  std::once_flag once;
  LibrarySetup setup = nullptr;
  Library table;
  std::string error;  // empty once the table is complete
  std::once_flag spare_once;
  std::atomic<RFX_CONTEXT*> spare_rfx{nullptr};
};

State& state() {
  static State s;
  return s;
}

void open_now(State& s) {
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = ::dlerror();
    s.error = std::string("cannot load ") + kSoname + ": " + (e ? e : "unknown error");
    return;
  }
  // The handle stays open for the life of the process. Looking a name up through the handle
  // also finds it in the library's own dependencies (winpr).
#define KX_RDP_DECODE_RESOLVE(name)                                                  \
  (void)::dlerror();                                                                 \
  s.table.name = reinterpret_cast<decltype(s.table.name)>(::dlsym(handle, #name));   \
  if (!s.table.name) {                                                               \
    const char* e = ::dlerror();                                                     \
    s.error = std::string(kSoname) + " lacks " #name ": " + (e ? e : "null symbol"); \
    return;                                                                          \
  }
  KX_RDP_DECODE_FUNCTIONS(KX_RDP_DECODE_RESOLVE)
#undef KX_RDP_DECODE_RESOLVE
  if (s.setup) s.setup(s.table);
  // The library's automatic choice of pixel routines times its generic and its processor-
  // specific ones against each other (about 300 ms) before the first decode may run, and an
  // OpenCL device is no gain for these small updates: the processor-optimised routines are
  // taken straight away, and set up here, on the opening thread.
  s.table.primitives_set_hints(PRIMITIVES_ONLY_CPU);
  (void)s.table.primitives_get();
}

const State& opened() {
  State& s = state();
  std::call_once(s.once, [&] { open_now(s); });
  return s;
}

}  // namespace

void set_library_setup(LibrarySetup setup) { state().setup = setup; }

base::Result<const Library*> library() {
  const State& s = opened();
  if (!s.error.empty()) return base::Error(s.error);
  return &s.table;
}

namespace {

// The processors a RemoteFX context's worker threads may run on: the one the calling thread
// runs on and the next allowed one. The library hands every 64 × 64 tile to its pool as a work
// item of its own; spread over all processors, waking the workers costs more than the tiles
// (a 1024 × 768 frame took 3–15 ms across 15 processors, 3–5 ms on two).
constexpr int kRfxWorkerCpus = 2;

RFX_CONTEXT* new_rfx_context(const Library& lib) {
  // The workers start inside rfx_context_new and take the creating thread's affinity.
  cpu_set_t before;
  const bool pinned = ::pthread_getaffinity_np(::pthread_self(), sizeof before, &before) == 0;
  if (pinned) {
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    const int here = ::sched_getcpu();
    int taken = 0;
    for (int k = 0; k < CPU_SETSIZE && taken < kRfxWorkerCpus; ++k) {
      const int cpu = (here < 0 ? 0 : here + k) % CPU_SETSIZE;
      if (CPU_ISSET(cpu, &before)) {
        CPU_SET(cpu, &narrow);
        ++taken;
      }
    }
    if (taken > 0) (void)::pthread_setaffinity_np(::pthread_self(), sizeof narrow, &narrow);
  }
  RFX_CONTEXT* rfx = lib.rfx_context_new(FALSE);
  if (pinned) (void)::pthread_setaffinity_np(::pthread_self(), sizeof before, &before);
  if (rfx) lib.rfx_context_set_pixel_format(rfx, PIXEL_FORMAT_RGBX32);
  return rfx;
}

}  // namespace

void prepare_rfx_decoder() {
  auto lib = library();
  if (!lib) return;
  State& s = state();
  std::call_once(s.spare_once, [&] {
    if (RFX_CONTEXT* rfx = new_rfx_context(**lib)) s.spare_rfx.store(rfx);
  });
}

RFX_CONTEXT* make_rfx_decoder() {
  if (RFX_CONTEXT* spare = take_rfx_decoder()) return spare;
  auto lib = library();
  return lib ? new_rfx_context(**lib) : nullptr;
}

RFX_CONTEXT* take_rfx_decoder() {
  prepare_rfx_decoder();
  return state().spare_rfx.exchange(nullptr);
}

}  // namespace codecs::rdp_decode
