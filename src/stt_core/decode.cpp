#include "stt_core/decode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "core/text.hpp"
#include "stt_core/read_file.hpp"

namespace kelvo::stt_core {

namespace {

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

SttError decode_error(std::string text) { return SttError::audio_decode(std::move(text)); }

// The demuxers and decoders this build reads; everything else is refused.
constexpr const char* kContainers = "wav,ogg,flac,mp3,mov,aac";

bool decodable(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_F64BE:
    case AV_CODEC_ID_PCM_MULAW:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_ADPCM_IMA_WAV:
    case AV_CODEC_ID_ADPCM_MS:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_VORBIS:
      return true;
    default:
      return false;
  }
}

bool is_raw_pcm(AVCodecID id) { return id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT; }

// An in-memory byte cursor the demuxer reads through.
struct Cursor {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
};

int read_packet(void* opaque, std::uint8_t* buf, int size) {
  auto* c = static_cast<Cursor*>(opaque);
  const std::size_t left = c->size - c->pos;
  if (left == 0) return AVERROR_EOF;
  const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(size));
  std::memcpy(buf, c->data + c->pos, n);
  c->pos += n;
  return static_cast<int>(n);
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  auto* c = static_cast<Cursor*>(opaque);
  if (whence == AVSEEK_SIZE) return static_cast<std::int64_t>(c->size);
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<std::int64_t>(c->pos); break;
    case SEEK_END: base = static_cast<std::int64_t>(c->size); break;
    default: return -1;
  }
  const std::int64_t target = base + offset;
  if (target < 0 || target > static_cast<std::int64_t>(c->size)) return -1;
  c->pos = static_cast<std::size_t>(target);
  return target;
}

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct IoCloser {
  void operator()(AVIOContext* io) const {
    if (io == nullptr) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

template <class T, class Convert>
void interleave(const AVFrame& frame, bool planar, int frames, int channels, std::vector<float>& out, Convert convert) {
  const std::size_t base = out.size();
  out.resize(base + static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels));
  float* dst = out.data() + base;
  if (planar) {
    for (int ch = 0; ch < channels; ++ch) {
      const T* src = reinterpret_cast<const T*>(frame.extended_data[ch]);
      for (int f = 0; f < frames; ++f) dst[static_cast<std::size_t>(f) * channels + ch] = convert(src[f]);
    }
  } else {
    const T* src = reinterpret_cast<const T*>(frame.extended_data[0]);
    const std::size_t n = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < n; ++i) dst[i] = convert(src[i]);
  }
}

// One decoded buffer, interleaved into `out` frame by frame, channel by channel. The vector
// grows geometrically (resize), so a long input costs linear time.
void append(const AVFrame& frame, std::vector<float>& out) {
  const int frames = frame.nb_samples;
  const int channels = frame.ch_layout.nb_channels;
  if (frames <= 0 || channels <= 0) return;
  const auto fmt = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      interleave<std::uint8_t>(frame, planar, frames, channels, out, [](std::uint8_t v) { return static_cast<float>(v) / 128.0f - 1.0f; });
      break;
    case AV_SAMPLE_FMT_S16:
      interleave<std::int16_t>(frame, planar, frames, channels, out, [](std::int16_t v) { return static_cast<float>(v) / 32768.0f; });
      break;
    case AV_SAMPLE_FMT_S32:
      interleave<std::int32_t>(frame, planar, frames, channels, out,
                               [](std::int32_t v) { return static_cast<float>(static_cast<double>(v) / 2147483648.0); });
      break;
    case AV_SAMPLE_FMT_S64:
      interleave<std::int64_t>(frame, planar, frames, channels, out,
                               [](std::int64_t v) { return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0); });
      break;
    case AV_SAMPLE_FMT_FLT: interleave<float>(frame, planar, frames, channels, out, [](float v) { return v; }); break;
    case AV_SAMPLE_FMT_DBL:
      interleave<double>(frame, planar, frames, channels, out, [](double v) { return static_cast<float>(v); });
      break;
    default: break;
  }
}

// Drains every frame the decoder holds; `draining` after the end of the input.
std::optional<SttError> receive_all(AVCodecContext* codec, AVFrame* frame, int channels, std::vector<float>& out) {
  for (;;) {
    const int rc = avcodec_receive_frame(codec, frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return std::nullopt;
    if (rc < 0) return decode_error("decode: " + av_text(rc));
    // Samples are interleaved by the track's channel count, which a frame must keep.
    if (frame->nb_samples > 0 && frame->ch_layout.nb_channels != channels) {
      return decode_error("decode: the channel count changed inside the stream");
    }
    append(*frame, out);
    av_frame_unref(frame);
  }
}

}  // namespace

std::optional<std::string> extension_hint(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

SttResult<PcmAudio> decode_to_pcm(AudioInput input) {
  static std::once_flag quiet;
  // The library's own diagnostics would go to standard error; failures reach callers as values.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  Bytes bytes;
  std::optional<std::string> hint;
  if (std::holds_alternative<audio_inputs::Pcm>(input)) {
    return decode_error("decode_to_pcm called with already-decoded PCM input");
  }
  if (auto* file = std::get_if<audio_inputs::File>(&input)) {
    hint = extension_hint(file->path);
    auto read = read_whole_file(file->path);
    if (!read) return read.error();
    bytes = std::move(*read);
  } else {
    auto& enc = std::get<audio_inputs::Encoded>(input);
    bytes = enc.data;  // shared, not copied
    hint = std::string(enc.format.extension());
  }

  Cursor cursor{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  constexpr int kIoBuffer = 1 << 15;
  auto* iobuf = static_cast<std::uint8_t*>(av_malloc(kIoBuffer));
  if (iobuf == nullptr) return decode_error("probe: out of memory");
  std::unique_ptr<AVIOContext, IoCloser> io(avio_alloc_context(iobuf, kIoBuffer, 0, &cursor, &read_packet, nullptr, &seek));
  if (!io) {
    av_free(iobuf);
    return decode_error("probe: out of memory");
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return decode_error("probe: out of memory");
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->format_whitelist = av_strdup(kContainers);
  // The name only carries the hint; nothing is opened by it.
  const std::string name = hint ? "input." + *hint : std::string("input");
  int rc = avformat_open_input(&raw, name.c_str(), nullptr, nullptr);
  if (rc < 0) return decode_error("probe: " + av_text(rc));  // `raw` was freed by the failed open
  std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw);
  rc = avformat_find_stream_info(fmt.get(), nullptr);
  if (rc < 0) return decode_error("probe: " + av_text(rc));

  int track = -1;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVCodecParameters* par = fmt->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      track = static_cast<int>(i);
      break;
    }
  }
  if (track < 0) return decode_error("no decodable track");
  const AVCodecParameters* par = fmt->streams[track]->codecpar;
  if (par->sample_rate <= 0) return decode_error("track missing sample rate");
  if (par->ch_layout.nb_channels <= 0) return decode_error("track missing channel layout");
  const auto sample_rate = static_cast<std::uint32_t>(par->sample_rate);
  const auto channels = static_cast<std::uint16_t>(std::min(par->ch_layout.nb_channels, 65535));

  const AVCodec* decoder = decodable(par->codec_id) ? avcodec_find_decoder(par->codec_id) : nullptr;
  if (decoder == nullptr) return decode_error(std::string("codec: unsupported codec ") + avcodec_get_name(par->codec_id));
  std::unique_ptr<AVCodecContext, CodecCloser> codec(avcodec_alloc_context3(decoder));
  if (!codec) return decode_error("codec: out of memory");
  rc = avcodec_parameters_to_context(codec.get(), par);
  if (rc < 0) return decode_error("codec: " + av_text(rc));
  rc = avcodec_open2(codec.get(), decoder, nullptr);
  if (rc < 0) return decode_error("codec: " + av_text(rc));

  const bool whole_frames_only = is_raw_pcm(par->codec_id) && par->block_align > 0;
  std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
  if (!packet || !frame) return decode_error("decode: out of memory");
  std::vector<float> out;
  // The container's duration, when it states one, sizes the output once.
  if (fmt->duration > 0) {
    const double secs = static_cast<double>(fmt->duration) / AV_TIME_BASE;
    const double estimate = secs * sample_rate * channels * 1.01 + 8192;
    if (estimate > 0 && estimate < 4e9) out.reserve(static_cast<std::size_t>(estimate));
  }
  for (;;) {
    rc = av_read_frame(fmt.get(), packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      // A cursor at the end of the input is the end of the stream, however the demuxer says it.
      if (cursor.pos >= cursor.size && avio_feof(fmt->pb)) break;
      return decode_error("packet: " + av_text(rc));
    }
    if (packet->stream_index != track) {
      av_packet_unref(packet.get());
      continue;
    }
    // A file cut inside its last sample frame ends there: the partial frame is not audio.
    if (whole_frames_only && packet->size % par->block_align != 0) {
      packet->size -= packet->size % par->block_align;
      if (packet->size == 0) {
        av_packet_unref(packet.get());
        break;
      }
    }
    rc = avcodec_send_packet(codec.get(), packet.get());
    av_packet_unref(packet.get());
    if (rc < 0) return decode_error("decode: " + av_text(rc));
    if (auto e = receive_all(codec.get(), frame.get(), static_cast<int>(channels), out)) return *e;
  }
  // Frames the decoder still holds back.
  rc = avcodec_send_packet(codec.get(), nullptr);
  if (rc < 0 && rc != AVERROR_EOF) return decode_error("decode: " + av_text(rc));
  if (auto e = receive_all(codec.get(), frame.get(), static_cast<int>(channels), out)) return *e;
  return PcmAudio{std::move(out), sample_rate, channels};
}

}  // namespace kelvo::stt_core
