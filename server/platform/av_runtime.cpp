// libavcodec and libavutil, loaded when first used instead of at start-up. Only AAC sound and
// camera decoding need them, and linking them pulls in dozens of further libraries whose
// relocated data costs every server process about 11 MiB of resident memory. Each function the
// server calls is defined here and forwards to the library's own, resolved on first call;
// without the libraries the calls fail the way the library reports a missing codec or an
// allocation failure (null, or an error code), so the feature that needed them stays off.
#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace {

#define KX_AV_STR2(x) #x
#define KX_AV_STR(x) KX_AV_STR2(x)

void* library(bool codec) {
  static void* avutil = nullptr;
  static void* avcodec = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    // libavutil first: libavcodec depends on it.
    avutil = ::dlopen("libavutil.so." KX_AV_STR(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    avcodec = ::dlopen("libavcodec.so." KX_AV_STR(LIBAVCODEC_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
  });
  return codec ? avcodec : avutil;
}

template <class F>
F resolve(bool codec, const char* name) {
  void* lib = library(codec);
  return lib ? reinterpret_cast<F>(::dlsym(lib, name)) : nullptr;
}

}  // namespace

// One forwarding definition: the pointer is looked up once; `fallback` is returned without it.
#define KX_AV_FORWARD(codec, ret, name, params, args, fallback)  \
  ret name params {                                              \
    static const auto fn = resolve<ret(*) params>(codec, #name); \
    if (!fn) return fallback;                                    \
    return fn args;                                              \
  }
#define KX_AV_FORWARD_VOID(codec, name, params, args)             \
  void name params {                                              \
    static const auto fn = resolve<void(*) params>(codec, #name); \
    if (fn) fn args;                                              \
  }

extern "C" {
KX_AV_FORWARD(true, const AVCodec*, avcodec_find_encoder, (enum AVCodecID id), (id), nullptr)
KX_AV_FORWARD(true, const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id), nullptr)
KX_AV_FORWARD(true, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec),
              nullptr)
KX_AV_FORWARD_VOID(true, avcodec_free_context, (AVCodecContext * *avctx), (avctx))
KX_AV_FORWARD(true, int, avcodec_open2,
              (AVCodecContext * avctx, const AVCodec* codec, AVDictionary** options),
              (avctx, codec, options), AVERROR(ENOSYS))
KX_AV_FORWARD(true, int, avcodec_send_packet, (AVCodecContext * avctx, const AVPacket* avpkt),
              (avctx, avpkt), AVERROR(ENOSYS))
KX_AV_FORWARD(true, int, avcodec_send_frame, (AVCodecContext * avctx, const AVFrame* frame),
              (avctx, frame), AVERROR(ENOSYS))
KX_AV_FORWARD(true, int, avcodec_receive_packet, (AVCodecContext * avctx, AVPacket* avpkt),
              (avctx, avpkt), AVERROR(ENOSYS))
KX_AV_FORWARD(true, int, avcodec_receive_frame, (AVCodecContext * avctx, AVFrame* frame),
              (avctx, frame), AVERROR(ENOSYS))
KX_AV_FORWARD(true, AVPacket*, av_packet_alloc, (void), (), nullptr)
KX_AV_FORWARD_VOID(true, av_packet_free, (AVPacket * *pkt), (pkt))
KX_AV_FORWARD_VOID(true, av_packet_unref, (AVPacket * pkt), (pkt))
KX_AV_FORWARD(true, int, av_new_packet, (AVPacket * pkt, int size), (pkt, size), AVERROR(ENOMEM))

KX_AV_FORWARD(false, AVFrame*, av_frame_alloc, (void), (), nullptr)
KX_AV_FORWARD_VOID(false, av_frame_free, (AVFrame * *frame), (frame))
KX_AV_FORWARD_VOID(false, av_frame_unref, (AVFrame * frame), (frame))
KX_AV_FORWARD(false, int, av_frame_make_writable, (AVFrame * frame), (frame), AVERROR(ENOMEM))
KX_AV_FORWARD(false, int, av_frame_get_buffer, (AVFrame * frame, int align), (frame, align),
              AVERROR(ENOMEM))
KX_AV_FORWARD(false, void*, av_mallocz, (size_t size), (size), nullptr)
KX_AV_FORWARD_VOID(false, av_log_set_level, (int level), (level))
KX_AV_FORWARD(false, int, av_log_get_level, (void), (), AV_LOG_QUIET)
KX_AV_FORWARD_VOID(false, av_channel_layout_default, (AVChannelLayout * ch_layout, int nb_channels),
                   (ch_layout, nb_channels))
KX_AV_FORWARD(false, int, av_channel_layout_copy,
              (AVChannelLayout * dst, const AVChannelLayout* src), (dst, src), AVERROR(ENOMEM))
}
