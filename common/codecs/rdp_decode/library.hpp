// libfreerdp2 (with its runtime, winpr) opened at run time rather than linked: the library and
// the hundred-odd libraries it pulls in take tens of milliseconds to load, which a program can
// spend on other work (the client: its connection) while a thread opens them. The decoders of
// this folder reach the library's functions only through the table here.
#pragma once

#include <freerdp/codec/color.h>
#include <freerdp/codec/interleaved.h>
#include <freerdp/codec/planar.h>
#include <freerdp/codec/region.h>
#include <freerdp/codec/rfx.h>
#include <freerdp/codec/zgfx.h>
#include <freerdp/primitives.h>
#include <winpr/wlog.h>

#include "common/base/result.hpp"

namespace codecs::rdp_decode {

// The library functions used, each under its own name.
#define KX_RDP_DECODE_FUNCTIONS(X)        \
  X(bitmap_interleaved_context_new)       \
  X(bitmap_interleaved_context_free)      \
  X(interleaved_decompress)               \
  X(freerdp_bitmap_planar_context_new)    \
  X(freerdp_bitmap_planar_context_free)   \
  X(planar_decompress)                    \
  X(rfx_context_new)                      \
  X(rfx_context_free)                     \
  X(rfx_context_set_pixel_format)         \
  X(rfx_process_message)                  \
  X(region16_init)                        \
  X(region16_uninit)                      \
  X(freerdp_image_copy_from_pointer_data) \
  X(zgfx_context_new)                     \
  X(zgfx_context_free)                    \
  X(zgfx_decompress)                      \
  X(primitives_get)                       \
  X(primitives_set_hints)                 \
  X(WLog_GetRoot)                         \
  X(WLog_SetLogAppenderType)              \
  X(WLog_GetLogAppender)                  \
  X(WLog_ConfigureAppender)               \
  X(WLog_SetLogLevel)

struct Library {
#define KX_RDP_DECODE_MEMBER(name) decltype(&::name) name = nullptr;
  KX_RDP_DECODE_FUNCTIONS(KX_RDP_DECODE_MEMBER)
#undef KX_RDP_DECODE_MEMBER
};

// Runs once on the thread that opens the library, before anything else may use it.
using LibrarySetup = void (*)(const Library&);

// The set-up for the library's opening; call it, if at all, before the library is first used.
void set_library_setup(LibrarySetup setup);

// The opened library: opened now by the first caller, while later callers wait for it. An
// error when it cannot be opened (the decoders then report that their picture data cannot be
// decoded). A program that wants the loading off its critical path calls this once early on a
// thread of its own.
base::Result<const Library*> library();

// One RemoteFX decoding context (RGBX32 output) made ahead of need, so that the first picture
// does not wait for its making (its worker threads above all): prepare_rfx_decoder() makes it
// (a program calls it on the thread that opened the library), and the first
// take_rfx_decoder() takes it, waiting for its making if that is under way. Later callers get
// nullptr and make their own.
void prepare_rfx_decoder();
RFX_CONTEXT* take_rfx_decoder();

// A RemoteFX decoding context (RGBX32 output) whose worker threads stay on two processors:
// the prepared one when it is still there, else a new one; nullptr when none can be made.
RFX_CONTEXT* make_rfx_decoder();

}  // namespace codecs::rdp_decode
