/*
 * Produces audio in memory for tests, either as WAV files assembled byte by byte or as samples
 * encoded and muxed through the FFmpeg libraries. Encoding takes interleaved float samples, copies
 * them frame by frame into the encoder's sample format, and sends the packets through a muxer into
 * a string that it can also seek in. Failures that are detected on that path are thrown as
 * std::runtime_error.
 */
#include "speech_support/audio_fixtures.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace kelvo::testing {

namespace {
// Low byte first, as WAV requires: 0x1234 is written as 34 12.
void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// An `err` of 0 means there is no library code to explain, so only `what` is reported.
[[noreturn]] void fail(const std::string& what, int err = 0) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (err != 0) av_strerror(err, buf, sizeof buf);
  throw std::runtime_error("encode_audio: " + what + (err != 0 ? std::string(": ") + buf : std::string()));
}

// A growable buffer the muxer writes and seeks in.
struct Sink {
  std::string data;
  std::size_t pos = 0;
};
int sink_write(void* opaque, std::uint8_t* buf, int size) {
  auto* s = static_cast<Sink*>(opaque);
  // Grows only when the write passes the end. With 100 bytes held and `pos` at 4, writing 4 bytes
  // replaces bytes 4 to 7 and the length stays 100, which lets a muxer patch its header.
  if (s->pos + static_cast<std::size_t>(size) > s->data.size()) s->data.resize(s->pos + static_cast<std::size_t>(size));
  std::memcpy(s->data.data() + s->pos, buf, static_cast<std::size_t>(size));
  s->pos += static_cast<std::size_t>(size);
  return size;
}
std::int64_t sink_seek(void* opaque, std::int64_t offset, int whence) {
  auto* s = static_cast<Sink*>(opaque);
  // This request asks for the size and must not move the position.
  if (whence == AVSEEK_SIZE) return static_cast<std::int64_t>(s->data.size());
  // AVSEEK_FORCE may be combined with the mode, so it is masked out before comparing. A mode that
  // is neither SEEK_CUR nor SEEK_END counts from the start.
  std::int64_t base = (whence & ~AVSEEK_FORCE) == SEEK_CUR ? static_cast<std::int64_t>(s->pos)
                      : (whence & ~AVSEEK_FORCE) == SEEK_END ? static_cast<std::int64_t>(s->data.size())
                                                             : 0;
  s->pos = static_cast<std::size_t>(base + offset);
  return static_cast<std::int64_t>(s->pos);
}

// `first` and `n` count frames, not single values. Input samples should lie within -1 to 1,
// because the integer conversions do not clamp.
void fill(AVFrame* frame, const std::vector<float>& in, std::size_t first, int n, int channels) {
  const auto fmt = static_cast<AVSampleFormat>(frame->format);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < channels; ++c) {
      const float x = in[(first + static_cast<std::size_t>(i)) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
      const bool planar = av_sample_fmt_is_planar(fmt) != 0;
      // Planar formats keep one plane per channel, packed ones interleave everything in plane 0.
      // For stereo, i = 2 and c = 1 give plane 1, index 2 when planar, and plane 0, index 5 when
      // packed.
      const int plane = planar ? c : 0;
      const int idx = planar ? i : i * channels + c;
      switch (fmt) {
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P: reinterpret_cast<std::int16_t*>(frame->data[plane])[idx] = static_cast<std::int16_t>(x * 32767.0f); break;
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P:
          // Scaled in double because float cannot represent 2147483647: it rounds up to
          // 2147483648, and 1.0 would overflow the integer.
          reinterpret_cast<std::int32_t*>(frame->data[plane])[idx] = static_cast<std::int32_t>(static_cast<double>(x) * 2147483647.0);
          break;
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP: reinterpret_cast<float*>(frame->data[plane])[idx] = x; break;
        default: fail("unsupported encoder sample format");
      }
    }
  }
}
}  // namespace

std::string wav_bytes(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, const std::string& data) {
  std::string s = "RIFF";
  // The size field leaves out itself and the "RIFF" tag, so the 44-byte header contributes 36.
  put32(s, static_cast<std::uint32_t>(36 + data.size()));
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, format);
  put16(s, channels);
  put32(s, rate);
  // Bytes per second, then bytes per frame: 44100 Hz, 2 channels and 16 bits give 176400 and 4.
  put32(s, rate * channels * bits / 8);
  put16(s, static_cast<std::uint16_t>(channels * bits / 8));
  put16(s, bits);
  s += "data";
  put32(s, static_cast<std::uint32_t>(data.size()));
  s += data;
  return s;
}

std::string wav_i16(const std::vector<std::int16_t>& samples, std::uint16_t channels, std::uint32_t rate) {
  std::string data;
  // The cast keeps the bit pattern, so -2 becomes 0xFFFE and is stored as FE FF.
  for (std::int16_t v : samples) put16(data, static_cast<std::uint16_t>(v));
  return wav_bytes(1, channels, rate, 16, data);
}

std::string pseudo_random_bytes(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ seed;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the top byte because the low bits of such a generator repeat after short cycles. The
    // same size and seed give the same bytes.
    out[i] = static_cast<char>(x >> 56);
  }
  return out;
}

std::vector<WavFixture> pcm_wav_fixtures() {
  struct Shape {
    const char* name;
    std::uint16_t format, channels, bits;
    std::uint32_t rate;
    std::size_t frames;
    std::size_t extra_bytes;  // past the last whole frame
  };
  const Shape shapes[] = {
      {"s16 stereo", 1, 2, 16, 44100, 46305, 0}, {"s16 six channels", 1, 6, 16, 16000, 4001, 0},
      {"s16 stereo cut short", 1, 2, 16, 8000, 999, 3}, {"s24 stereo", 1, 2, 24, 48000, 15840, 0},
      {"s32 mono", 1, 1, 32, 16000, 3200, 0},   {"u8 three channels", 1, 3, 8, 8000, 4000, 0},
      {"f32 stereo", 3, 2, 32, 22050, 8820, 0}, {"f64 three channels", 3, 3, 64, 11025, 3308, 0},
  };
  std::vector<WavFixture> out;
  std::uint32_t seed = 1;
  for (const auto& s : shapes) {
    // "s16 stereo cut short" gives 999 * 2 * 2 + 3 = 3999 bytes, which ends one byte before a
    // whole frame.
    const std::size_t size = s.frames * s.channels * (s.bits / 8) + s.extra_bytes;
    out.push_back({s.name, wav_bytes(s.format, s.channels, s.rate, s.bits, pseudo_random_bytes(size, seed++))});
  }
  return out;
}

std::vector<float> sine(double hz, double seconds, int sample_rate, int channels, double amplitude) {
  // A fraction of a frame is dropped. Each channel receives the same value, so the result is
  // interleaved but carries one signal.
  const auto frames = static_cast<std::size_t>(seconds * sample_rate);
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / sample_rate));
    for (int c = 0; c < channels; ++c) out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
  }
  return out;
}

std::string encode_audio(const std::string& muxer, const std::string& encoder, const std::vector<float>& samples,
                         int sample_rate, int channels) {
  // This setting applies to the whole process, so FFmpeg logging stays quiet after the call too.
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder.c_str());
  if (codec == nullptr) fail("no encoder " + encoder);
  AVFormatContext* out = nullptr;
  int rc = avformat_alloc_output_context2(&out, nullptr, muxer.c_str(), nullptr);
  if (rc < 0 || out == nullptr) fail("no muxer " + muxer, rc);
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> fmt(out, [](AVFormatContext* f) { avformat_free_context(f); });

  AVCodecContext* raw = avcodec_alloc_context3(codec);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(raw, [](AVCodecContext* c) { avcodec_free_context(&c); });
  ctx->sample_rate = sample_rate;
  av_channel_layout_default(&ctx->ch_layout, channels);
  // Uses the first format the encoder lists; `fill` throws if it is one it cannot write.
  ctx->sample_fmt = codec->sample_fmts != nullptr ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  ctx->time_base = AVRational{1, sample_rate};
  ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  if (encoder == "libmp3lame" || encoder == "aac" || encoder == "libopus") ctx->bit_rate = 96000;
  // Has to be set before the encoder is opened, since that is when it prepares the global header
  // data.
  if (fmt->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  rc = avcodec_open2(ctx.get(), codec, nullptr);
  if (rc < 0) fail("open encoder", rc);
  AVStream* st = avformat_new_stream(fmt.get(), nullptr);
  rc = avcodec_parameters_from_context(st->codecpar, ctx.get());
  if (rc < 0) fail("stream parameters", rc);
  st->time_base = ctx->time_base;

  Sink sink;
  constexpr int kBuf = 1 << 15;
  // Allocated with av_malloc because the I/O context may replace the buffer. For that reason the
  // end of the function frees io->buffer, not `buf`.
  auto* buf = static_cast<std::uint8_t*>(av_malloc(kBuf));
  AVIOContext* io = avio_alloc_context(buf, kBuf, 1, &sink, nullptr, &sink_write, &sink_seek);
  fmt->pb = io;
  rc = avformat_write_header(fmt.get(), nullptr);
  if (rc < 0) fail("header", rc);

  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  // Encoders that accept any frame length, such as PCM, report 0 and are fed 1024 samples at a
  // time.
  const int frame_size = ctx->frame_size > 0 ? ctx->frame_size : 1024;
  const std::size_t total = samples.size() / static_cast<std::size_t>(channels);
  auto drain = [&](bool flushing) {
    for (;;) {
      int r = avcodec_receive_packet(ctx.get(), pkt);
      // EAGAIN means the encoder wants more input, EOF that flushing is complete; both end the
      // loop normally.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) fail("encode", r);
      // Writing the header may have changed the stream's time base, so timestamps are converted
      // from the encoder's.
      av_packet_rescale_ts(pkt, ctx->time_base, st->time_base);
      pkt->stream_index = st->index;
      r = av_interleaved_write_frame(fmt.get(), pkt);
      if (r < 0) fail("write", r);
    }
    (void)flushing;
  };
  std::int64_t pts = 0;
  for (std::size_t first = 0; first < total; first += static_cast<std::size_t>(frame_size)) {
    // With 2500 samples and frames of 1024, the passes take 1024, 1024 and 452.
    const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(frame_size), total - first));
    av_frame_unref(frame);
    // Fixed-size encoders get a full last frame, padded with silence, unless they take a
    // shorter one (and so mark where the samples end).
    const bool fixed = ctx->frame_size > 0 && !(ctx->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
    const bool short_last = (ctx->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
    frame->nb_samples = fixed && !(short_last && n < frame_size) ? frame_size : n;
    frame->format = ctx->sample_fmt;
    frame->sample_rate = sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    rc = av_frame_get_buffer(frame, 0);
    if (rc < 0) fail("frame buffer", rc);
    // Silence goes in before `fill`, which writes only `n` samples, so the padding of a full-size
    // last frame is not left uninitialised.
    av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, channels, ctx->sample_fmt);
    fill(frame, samples, first, n, channels);
    frame->pts = pts;
    // The time base is one sample, so the timestamp advances by the samples sent, padding
    // included.
    pts += frame->nb_samples;
    rc = avcodec_send_frame(ctx.get(), frame);
    if (rc < 0) fail("send frame", rc);
    drain(false);
  }
  // A null frame starts flushing. Without it, samples the encoder still holds back would be
  // missing from the end.
  avcodec_send_frame(ctx.get(), nullptr);
  drain(true);
  rc = av_write_trailer(fmt.get());
  if (rc < 0) fail("trailer", rc);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  // Pushes bytes still in the I/O buffer into the sink; it has to happen before that buffer is
  // freed and the data returned.
  avio_flush(io);
  av_freep(&io->buffer);
  avio_context_free(&io);
  // `fmt` lives until the function returns, so it must not keep a pointer to the freed context.
  fmt->pb = nullptr;
  return sink.data;
}

}  // namespace kelvo::testing
