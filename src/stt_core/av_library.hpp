#pragma once
// The audio decoding libraries, loaded on the first decode rather than with the module.
//
// Their closure is about 130 shared libraries (video codecs, X11, OpenCL, VA-API ...), which
// cost tens of milliseconds and some 20 MB of resident memory to map, and most programs never
// decode audio. So nothing links against them: the first decode opens libavutil, libavcodec
// and libavformat by the sonames of the headers this was compiled with (RTLD_NOW | RTLD_LOCAL,
// so none of their symbols joins the global scope) and resolves each function below once.
// The headers still give every type, constant and struct layout; the major versions checked
// at load time make sure the layouts are the ones compiled against.
//
// The table is loaded once, under the guard of a function-local static, and never unloaded:
// any thread may call `av_library()` at any time. Failure is remembered too, so a machine
// without the libraries answers every decode at once with the same text.
//
//     auto av = av_library();
//     if (!av) return av.error();  // AudioDecode("cannot load libavformat.so.59: ...")
//     AVFrame* frame = (*av)->av_frame_alloc();
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include <string>

#include "stt_core/stt_error.hpp"

namespace kelvo::stt_core {

// One list of the functions the decoder uses, per library: the table's members and the names
// looked up are both made from it.
#define KELVO_AVUTIL_FUNCTIONS(X)                                                                                      \
  X(avutil_version) X(av_strerror) X(av_log_set_level) X(av_malloc) X(av_free) X(av_freep) X(av_strdup) X(av_opt_set_int) \
  X(av_frame_alloc) X(av_frame_free) X(av_frame_unref) X(av_sample_fmt_is_planar)                      \
  X(av_get_packed_sample_fmt)
#define KELVO_AVCODEC_FUNCTIONS(X)                                                                                    \
  X(avcodec_version) X(avcodec_find_decoder) X(avcodec_get_name) X(avcodec_alloc_context3) X(avcodec_free_context)    \
  X(avcodec_parameters_to_context) X(avcodec_open2) X(avcodec_send_packet) X(avcodec_receive_frame) X(av_packet_alloc) \
  X(av_packet_free) X(av_packet_unref)
#define KELVO_AVFORMAT_FUNCTIONS(X)                                                                                   \
  X(avformat_version) X(avio_alloc_context) X(avio_context_free) X(avio_feof) X(avformat_alloc_context)              \
  X(avformat_open_input) X(avformat_find_stream_info) X(avformat_close_input) X(av_read_frame)

struct AvLibrary {
#define KELVO_AV_MEMBER(name) decltype(&::name) name = nullptr;
  KELVO_AVUTIL_FUNCTIONS(KELVO_AV_MEMBER)
  KELVO_AVCODEC_FUNCTIONS(KELVO_AV_MEMBER)
  KELVO_AVFORMAT_FUNCTIONS(KELVO_AV_MEMBER)
#undef KELVO_AV_MEMBER
};

// The files the table is loaded from, in load order.
struct AvLibraryFiles {
  std::string avutil, avcodec, avformat;
};
// The sonames of the headers compiled against ("libavformat.so.59", ...).
AvLibraryFiles default_av_library_files();

// The process's table, loaded on the first call. A failure is AudioDecode naming the file and
// the loader's reason.
SttResult<const AvLibrary*> av_library();

// A table loaded from `files`, for tests that name a missing or wrong file. The handles it
// opens stay open.
SttResult<AvLibrary> load_av_library(const AvLibraryFiles& files);

}  // namespace kelvo::stt_core
