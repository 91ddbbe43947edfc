#include "stt_core/decode.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/fresh_pages.hpp"
#include "core/text.hpp"
#include "stt_core/av_library.hpp"
#include "stt_core/read_file.hpp"

namespace kelvo::stt_core {

namespace {

SttError decode_error(std::string text) { return SttError::audio_decode(std::move(text)); }

std::string av_text(const AvLibrary& av, int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av.av_strerror(err, buf, sizeof buf);
  return buf;
}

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

// ---- big-endian WAV (RIFX) -------------------------------------------------------------------
//
// The library's WAV reader reads a RIFX file's header in its own byte order, but names its
// samples by the little-endian codecs all the same, which decode them to other values without
// an error. The codec is set right from the file's own header here: samples of several bytes
// have a big-endian twin, samples of one byte (and companded ones) have no byte order, and
// anything else is refused rather than decoded wrong.

enum class ByteOrder { Little, Big };

// Where the WAV header begins: past any ID3v2 tags in front of it, which the reader passes
// over in front of any container; nothing when a tag claims more than the input holds.
std::optional<std::size_t> past_id3_tags(std::string_view in) {
  std::size_t at = 0;
  while (in.size() - at >= 10) {
    const auto* b = reinterpret_cast<const unsigned char*>(in.data() + at);
    const bool tag = b[0] == 'I' && b[1] == 'D' && b[2] == '3' && b[3] != 0xff && b[4] != 0xff &&
                     ((b[6] | b[7] | b[8] | b[9]) & 0x80) == 0;
    if (!tag) break;
    const std::size_t body = (std::size_t{b[6]} << 21) | (std::size_t{b[7]} << 14) | (std::size_t{b[8]} << 7) | b[9];
    const std::size_t footer = b[3] == 4 && (b[5] & 0x10) != 0 ? 10 : 0;
    if (10 + body + footer > in.size() - at) return std::nullopt;
    at += 10 + body + footer;
  }
  return at;
}

// The byte order a WAV file's header declares; nothing when no header is where it must be.
std::optional<ByteOrder> wav_byte_order(std::string_view in) {
  const auto at = past_id3_tags(in);
  if (!at || in.size() - *at < 12 || in.substr(*at + 8, 4) != "WAVE") return std::nullopt;
  const std::string_view start = in.substr(*at, 4);
  if (start == "RIFX") return ByteOrder::Big;
  if (start == "RIFF" || start == "RF64" || start == "BW64") return ByteOrder::Little;
  return std::nullopt;
}

// The codec of samples stored big-endian that the reader named `id`; nothing when there is
// none this build decodes.
std::optional<AVCodecID> big_endian_codec(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_MULAW:
    case AV_CODEC_ID_PCM_ALAW:
      return id;
    case AV_CODEC_ID_PCM_S16LE: return AV_CODEC_ID_PCM_S16BE;
    case AV_CODEC_ID_PCM_S24LE: return AV_CODEC_ID_PCM_S24BE;
    case AV_CODEC_ID_PCM_S32LE: return AV_CODEC_ID_PCM_S32BE;
    case AV_CODEC_ID_PCM_F32LE: return AV_CODEC_ID_PCM_F32BE;
    case AV_CODEC_ID_PCM_F64LE: return AV_CODEC_ID_PCM_F64BE;
    default: return std::nullopt;
  }
}

// Raw PCM in WAV comes in packets of at most this many bytes instead of the demuxer's 4 KiB:
// a sixteenth as many packets to demux and decode, and each larger than the 32 KiB I/O
// buffer, so the demuxer copies them straight from the input instead of through that buffer.
constexpr std::int64_t kWavPacketBytes = 65536;

// Samples per input byte no codec here plausibly exceeds for real audio; a container's claimed
// duration sizes the output only up to this. Lossy codecs at speech bit rates stay below it;
// a stream that does exceed it only makes the output grow as it decodes.
constexpr std::size_t kMaxSamplesPerByte = 32;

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

// Owners of the library's objects, each freed through the loaded table.
struct Closers {
  const AvLibrary* av;
  void operator()(AVFormatContext* f) const { av->avformat_close_input(&f); }
  void operator()(AVIOContext* io) const {
    av->av_freep(&io->buffer);
    av->avio_context_free(&io);
  }
  void operator()(AVCodecContext* c) const { av->avcodec_free_context(&c); }
  void operator()(AVPacket* p) const { av->av_packet_free(&p); }
  void operator()(AVFrame* f) const { av->av_frame_free(&f); }
};
template <class T>
using Owned = std::unique_ptr<T, Closers>;

// ---- sample conversion to f32 --------------------------------------------------------------
//
// Every stored type converts exactly as the table has it; where a vector form is given it
// yields the same bits as the scalar one (scaling by a power of two commutes with rounding to
// single precision, and conversion of an integer rounds to nearest in both).

constexpr float kInv2p15 = 1.0f / 32768.0f;
constexpr float kInv2p31 = 1.0f / 2147483648.0f;

inline float from_u8(std::uint8_t v) { return static_cast<float>(v) / 128.0f - 1.0f; }
inline float from_s16(std::int16_t v) { return static_cast<float>(v) / 32768.0f; }
inline float from_s32(std::int32_t v) { return static_cast<float>(static_cast<double>(v) / 2147483648.0); }
inline float from_s64(std::int64_t v) { return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0); }
inline float from_f32(float v) { return v; }
inline float from_f64(double v) { return static_cast<float>(v); }

void packed_s16(const std::int16_t* src, float* dst, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(kInv2p15);
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
    _mm_storeu_ps(dst + i, _mm_mul_ps(_mm_cvtepi32_ps(lo), scale));
    _mm_storeu_ps(dst + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(hi), scale));
  }
#endif
  for (; i < n; ++i) dst[i] = from_s16(src[i]);
}

void packed_s32(const std::int32_t* src, float* dst, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(kInv2p31);
  for (; i + 4 <= n; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_ps(dst + i, _mm_mul_ps(_mm_cvtepi32_ps(v), scale));
  }
#endif
  for (; i < n; ++i) dst[i] = from_s32(src[i]);
}

template <class T, float (*Convert)(T)>
void packed(const T* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = Convert(src[i]);
}

// One plane per channel, woven into frames: frames [first, first + count) of the buffer.
template <class T, float (*Convert)(T)>
void planar(const AVFrame& frame, std::size_t first, std::size_t count, std::size_t channels, float* dst) {
  if constexpr (std::is_same_v<T, float>) {
#if defined(__SSE2__)
    if (channels == 2) {
      const float* l = reinterpret_cast<const float*>(frame.extended_data[0]) + first;
      const float* r = reinterpret_cast<const float*>(frame.extended_data[1]) + first;
      std::size_t f = 0;
      for (; f + 4 <= count; f += 4) {
        const __m128 a = _mm_loadu_ps(l + f);
        const __m128 b = _mm_loadu_ps(r + f);
        _mm_storeu_ps(dst + 2 * f, _mm_unpacklo_ps(a, b));
        _mm_storeu_ps(dst + 2 * f + 4, _mm_unpackhi_ps(a, b));
      }
      for (; f < count; ++f) {
        dst[2 * f] = l[f];
        dst[2 * f + 1] = r[f];
      }
      return;
    }
#endif
  }
  for (std::size_t ch = 0; ch < channels; ++ch) {
    const T* src = reinterpret_cast<const T*>(frame.extended_data[ch]) + first;
    for (std::size_t f = 0; f < count; ++f) dst[f * channels + ch] = Convert(src[f]);
  }
}

template <class T, float (*Convert)(T), void (*Packed)(const T*, float*, std::size_t) = packed<T, Convert>>
void convert(const AVFrame& frame, bool is_planar, std::size_t first, std::size_t count, std::size_t channels, float* dst) {
  if (is_planar) {
    planar<T, Convert>(frame, first, count, channels, dst);
  } else {
    Packed(reinterpret_cast<const T*>(frame.extended_data[0]) + first * channels, dst, count * channels);
  }
}

// Samples converted at a time: a block that stays in the first-level cache until the sink
// has taken it.
constexpr std::size_t kBlockSamples = 4096;

// Frames [first, first + frames) of `channels` samples into the sink a block at a time, each
// block written by `convert(first frame, frame count, destination)`.
template <class Convert>
void in_blocks(std::size_t first, std::size_t frames, std::size_t channels, std::vector<float>& block, PcmSink& sink,
               Convert convert) {
  const std::size_t per_block = std::max<std::size_t>(kBlockSamples / channels, 1);
  if (block.size() < per_block * channels) block.resize(per_block * channels);
  for (std::size_t done = 0; done < frames; done += per_block) {
    const std::size_t count = std::min(per_block, frames - done);
    convert(first + done, count, block.data());
    sink.append(block.data(), count * channels);
  }
}

// Reads a decoded buffer's frames as f32 samples, interleaved frame by frame, channel by
// channel.
class FrameReader {
 public:
  // Nothing for a buffer without frames or channels, or of a sample type no table row holds.
  static std::optional<FrameReader> of(const AvLibrary& av, const AVFrame& frame) {
    if (frame.nb_samples <= 0 || frame.ch_layout.nb_channels <= 0) return std::nullopt;
    const auto fmt = static_cast<AVSampleFormat>(frame.format);
    Run run = nullptr;
    switch (av.av_get_packed_sample_fmt(fmt)) {
      case AV_SAMPLE_FMT_U8: run = convert<std::uint8_t, from_u8>; break;
      case AV_SAMPLE_FMT_S16: run = convert<std::int16_t, from_s16, packed_s16>; break;
      case AV_SAMPLE_FMT_S32: run = convert<std::int32_t, from_s32, packed_s32>; break;
      case AV_SAMPLE_FMT_S64: run = convert<std::int64_t, from_s64>; break;
      case AV_SAMPLE_FMT_FLT: run = convert<float, from_f32>; break;
      case AV_SAMPLE_FMT_DBL: run = convert<double, from_f64>; break;
      default: return std::nullopt;
    }
    return FrameReader(frame, run, av.av_sample_fmt_is_planar(fmt) != 0);
  }

  std::size_t frames() const noexcept { return static_cast<std::size_t>(frame_->nb_samples); }
  std::size_t channels() const noexcept { return static_cast<std::size_t>(frame_->ch_layout.nb_channels); }
  // Frames [first, first + count) into `dst` (count × channels() floats).
  void read(std::size_t first, std::size_t count, float* dst) const { run_(*frame_, planar_, first, count, channels(), dst); }
  // Frames [first, first + count) into the sink.
  void append(std::size_t first, std::size_t count, std::vector<float>& block, PcmSink& sink) const {
    in_blocks(first, count, channels(), block, sink, [&](std::size_t from, std::size_t n, float* dst) { read(from, n, dst); });
  }

 private:
  using Run = void (*)(const AVFrame&, bool, std::size_t, std::size_t, std::size_t, float*);
  FrameReader(const AVFrame& frame, Run run, bool planar) : frame_(&frame), run_(run), planar_(planar) {}

  const AVFrame* frame_;
  Run run_;
  bool planar_;
};

// Packed 16-bit little-endian frames into the sink, as the library's decoder hands them over
// (it copies them as they are into a frame of that format).
void append_s16(const std::int16_t* samples, std::size_t frames, std::size_t channels, std::vector<float>& block,
                PcmSink& sink) {
  in_blocks(0, frames, channels, block, sink, [&](std::size_t first, std::size_t count, float* dst) {
    packed_s16(samples + first * channels, dst, count * channels);
  });
}

// ---- the length of an Ogg Vorbis stream ------------------------------------------------------
//
// A Vorbis stream's own length ends at the granule position of its last page, which the
// library's Ogg reader reads right: the stream's start time plus its duration. Where its
// samples begin the reader takes from the first audio page, as that page's granule position
// less what its packets decode to. When that page holds only the stream's first packet (which
// decodes to nothing, so its granule position is 0) or is also the stream's last page, the
// reader gives up on it and places the stream one packet late; the trimming it then marks on
// the last packet is too large by that packet's length. The decoder drops that many real
// samples when the mark fits into the last buffer, and ignores the mark (keeping the padding
// past the end) when it does not. So for such a stream the decoder's own trimming is switched
// off and the samples are bounded here instead: none before the stream's start (a first
// buffer placed before time 0), none past its end. As the Vorbis decoders do, only the last
// buffer is cut at the end: samples past the end that another buffer follows are kept, since
// the stated length was then wrong.

// Whether an Ogg input is a single link: its pages walk from the start to the end of the
// input, and no page begins a logical stream after a page that does not (a chain of streams,
// whose last page states the length of its last link alone). A page cut short by the end of
// the input ends the walk.
bool ogg_single_link(std::string_view in) {
  const auto start = past_id3_tags(in);
  if (!start) return false;
  bool data_seen = false;
  for (std::size_t at = *start; in.size() - at >= 27;) {
    const auto* page = reinterpret_cast<const unsigned char*>(in.data() + at);
    if (std::memcmp(page, "OggS", 4) != 0) return false;
    const bool begins = (page[5] & 0x02) != 0;
    if (begins && data_seen) return false;
    data_seen = data_seen || !begins;
    const std::size_t segments = page[26];
    if (in.size() - at - 27 < segments) break;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += page[27 + i];
    if (in.size() - at - 27 - segments < body) break;
    at += 27 + segments + body;
  }
  return true;
}

// Bounds the samples of one stream to [its start, its end), both in samples of the track.
class StreamBounds {
 public:
  StreamBounds(std::int64_t start, std::int64_t end) : start_(start), end_(end) {}

  // One decoded buffer, `pts` the time of its first frame in samples (none: unknown).
  void pass(const FrameReader& buffer, std::optional<std::int64_t> pts, std::vector<float>& block, PcmSink& sink) {
    // Past the end, but another buffer came after it: not the padding of the last one.
    if (!held_.empty()) {
      sink.append(held_.data(), held_.size());
      held_.clear();
    }
    if (!placed_) {
      placed_ = true;
      // A stream that begins later than time 0 starts with its first decoded sample; one at
      // time 0 starts there, whatever time the reader gave its first buffer.
      std::int64_t begin = 0;
      if (start_ > 0) begin = pts ? std::max(*pts, start_) : start_;
      skip_ = pts && *pts < begin ? begin - *pts : 0;
      left_ = std::max<std::int64_t>(end_ - begin, 0);
    }
    const std::size_t frames = buffer.frames();
    const auto skipped = static_cast<std::size_t>(std::min<std::int64_t>(skip_, static_cast<std::int64_t>(frames)));
    skip_ -= static_cast<std::int64_t>(skipped);
    const auto kept =
        static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(frames - skipped)));
    left_ -= static_cast<std::int64_t>(kept);
    buffer.append(skipped, kept, block, sink);
    if (const std::size_t past = frames - skipped - kept; past > 0) {
      held_.resize(past * buffer.channels());
      buffer.read(skipped + kept, past, held_.data());
    }
  }

 private:
  std::int64_t start_;
  std::int64_t end_;
  bool placed_ = false;
  std::int64_t skip_ = 0;  // frames still to drop before the start
  std::int64_t left_ = 0;  // frames still to keep before the end
  std::vector<float> held_;  // the samples of the latest buffer past the end
};

// The bounds of a Vorbis track in an Ogg input that states them in samples; nothing for any
// other track, for a chain or an input the walk cannot follow (decoded as the library
// decodes them), or for a length that was estimated rather than read.
std::optional<StreamBounds> vorbis_bounds(const AVFormatContext& fmt, const AVStream& st, AVCodecID codec,
                                          std::string_view in) {
  if (codec != AV_CODEC_ID_VORBIS || std::strcmp(fmt.iformat->name, "ogg") != 0) return std::nullopt;
  if (fmt.duration_estimation_method != AVFMT_DURATION_FROM_STREAM) return std::nullopt;
  if (st.time_base.num != 1 || st.time_base.den != st.codecpar->sample_rate) return std::nullopt;
  if (st.duration == AV_NOPTS_VALUE || st.duration <= 0) return std::nullopt;
  const std::int64_t start = st.start_time == AV_NOPTS_VALUE ? 0 : st.start_time;
  if (start < 0 || start > INT64_MAX - st.duration) return std::nullopt;
  if (!ogg_single_link(in)) return std::nullopt;
  return StreamBounds(start, start + st.duration);
}

// Drains every frame the decoder holds, within `bounds` when there are any.
std::optional<SttError> receive_all(const AvLibrary& av, AVCodecContext* codec, AVFrame* frame, int channels,
                                    StreamBounds* bounds, std::vector<float>& block, PcmSink& sink) {
  for (;;) {
    const int rc = av.avcodec_receive_frame(codec, frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return std::nullopt;
    if (rc < 0) return decode_error("decode: " + av_text(av, rc));
    // Samples are interleaved by the track's channel count, which a frame must keep.
    if (frame->nb_samples > 0 && frame->ch_layout.nb_channels != channels) {
      return decode_error("decode: the channel count changed inside the stream");
    }
    if (const auto buffer = FrameReader::of(av, *frame)) {
      if (bounds != nullptr) {
        const std::optional<std::int64_t> pts =
            frame->pts == AV_NOPTS_VALUE ? std::nullopt : std::optional<std::int64_t>(frame->pts);
        bounds->pass(*buffer, pts, block, sink);
      } else {
        buffer->append(0, buffer->frames(), block, sink);
      }
    }
    av.av_frame_unref(frame);
  }
}

// How many samples the input plausibly decodes to: the container's duration, bounded by what
// its size can hold, so that a header claiming hours of a short file reserves nothing for them.
std::size_t expected_samples(const AVFormatContext& fmt, const AVStream& st, std::uint32_t rate, std::uint16_t channels,
                             std::size_t input_bytes) {
  double frames = 0;
  if (st.duration > 0 && st.time_base.num > 0 && st.time_base.den > 0) {
    frames = static_cast<double>(st.duration) * st.time_base.num / st.time_base.den * rate;
  } else if (fmt.duration > 0) {
    frames = static_cast<double>(fmt.duration) / AV_TIME_BASE * rate;
  }
  if (!(frames > 0)) return 0;
  // Priming, padding and rounding of the duration: a little more than it says.
  const double claimed = frames * channels * 1.01 + 8192.0;
  const AVCodecParameters& par = *st.codecpar;
  const double per_byte = is_raw_pcm(par.codec_id) && par.bits_per_coded_sample > 0
                              ? 8.0 / par.bits_per_coded_sample
                              : static_cast<double>(kMaxSamplesPerByte);
  const double bound = static_cast<double>(input_bytes) * per_byte + 8192.0;
  return static_cast<std::size_t>(std::min(claimed, bound));
}

// Keeps every sample in one interleaved vector.
class KeepAll final : public PcmSink {
 public:
  void begin(std::uint32_t rate, std::uint16_t channels, std::size_t expected) override {
    pcm.sample_rate = rate;
    pcm.channels = channels;
    pcm.samples.reserve(expected);
  }
  void append(const float* samples, std::size_t n) override {
    ahead_.before_growth(pcm.samples, n);
    pcm.samples.insert(pcm.samples.end(), samples, samples + n);
  }

  PcmAudio pcm;

 private:
  pages::AheadOfWrites ahead_;
};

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

SttResult<void> decode_into(AudioInput input, PcmSink& sink) {
  if (std::holds_alternative<audio_inputs::Pcm>(input)) {
    return decode_error("decode_to_pcm called with already-decoded PCM input");
  }
  auto loaded = av_library();
  if (!loaded) return loaded.error();
  const AvLibrary& av = **loaded;
  const Closers close{&av};

  // A file is read whole before the demuxer sees a byte of it, with plain reads on the
  // descriptor it was opened with: whatever happens to the file afterwards (another process
  // cutting it short) cannot reach the decode.
  Bytes bytes;
  std::optional<std::string> hint;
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
  auto* iobuf = static_cast<std::uint8_t*>(av.av_malloc(kIoBuffer));
  if (iobuf == nullptr) return decode_error("probe: out of memory");
  Owned<AVIOContext> io(av.avio_alloc_context(iobuf, kIoBuffer, 0, &cursor, &read_packet, nullptr, &seek), close);
  if (!io) {
    av.av_free(iobuf);
    return decode_error("probe: out of memory");
  }
  AVFormatContext* raw = av.avformat_alloc_context();
  if (raw == nullptr) return decode_error("probe: out of memory");
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->format_whitelist = av.av_strdup(kContainers);
  // The name only carries the hint; nothing is opened by it.
  const std::string name = hint ? "input." + *hint : std::string("input");
  int rc = av.avformat_open_input(&raw, name.c_str(), nullptr, nullptr);
  if (rc < 0) return decode_error("probe: " + av_text(av, rc));  // `raw` was freed by the failed open
  Owned<AVFormatContext> fmt(raw, close);
  rc = av.avformat_find_stream_info(fmt.get(), nullptr);
  if (rc < 0) return decode_error("probe: " + av_text(av, rc));
  // Only once probing is over: the codec probe reruns every demuxer's probe over what it has
  // read, which larger packets make far costlier.
  if (std::strcmp(fmt->iformat->name, "wav") == 0 && fmt->iformat->priv_class != nullptr && fmt->priv_data != nullptr) {
    (void)av.av_opt_set_int(fmt->priv_data, "max_size", kWavPacketBytes, 0);
  }

  int track = -1;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVCodecParameters* par = fmt->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      track = static_cast<int>(i);
      break;
    }
  }
  if (track < 0) return decode_error("no decodable track");
  const AVStream& stream = *fmt->streams[track];
  const AVCodecParameters* par = stream.codecpar;
  if (par->sample_rate <= 0) return decode_error("track missing sample rate");
  if (par->ch_layout.nb_channels <= 0) return decode_error("track missing channel layout");
  const auto sample_rate = static_cast<std::uint32_t>(par->sample_rate);
  const auto channels = static_cast<std::uint16_t>(std::min(par->ch_layout.nb_channels, 65535));

  AVCodecID codec_id = par->codec_id;
  if (std::strcmp(fmt->iformat->name, "wav") == 0) {
    const auto order = wav_byte_order(bytes.view());
    if (!order) return decode_error("probe: no RIFF header where the WAV file begins");
    if (*order == ByteOrder::Big) {
      const auto swapped = big_endian_codec(codec_id);
      if (!swapped) {
        return decode_error(std::string("codec: unsupported codec ") + av.avcodec_get_name(codec_id) +
                            " in a big-endian (RIFX) WAV file");
      }
      codec_id = *swapped;
    }
  }

  const AVCodec* decoder = decodable(codec_id) ? av.avcodec_find_decoder(codec_id) : nullptr;
  if (decoder == nullptr) return decode_error(std::string("codec: unsupported codec ") + av.avcodec_get_name(codec_id));
  Owned<AVCodecContext> codec(av.avcodec_alloc_context3(decoder), close);
  if (!codec) return decode_error("codec: out of memory");
  rc = av.avcodec_parameters_to_context(codec.get(), par);
  if (rc < 0) return decode_error("codec: " + av_text(av, rc));
  codec->codec_id = codec_id;
  // The samples past a Vorbis stream's ends are cut here rather than by the decoder.
  std::optional<StreamBounds> bounds = vorbis_bounds(*fmt, stream, codec_id, bytes.view());
  if (bounds) codec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  rc = av.avcodec_open2(codec.get(), decoder, nullptr);
  if (rc < 0) return decode_error("codec: " + av_text(av, rc));

  const bool whole_frames_only = is_raw_pcm(codec_id) && par->block_align > 0;
  // 16-bit little-endian PCM in frames of exactly its samples decodes to the packet's own
  // bytes: converted straight from the packet, without the decoder's copy of each packet.
  const bool straight_s16 = std::endian::native == std::endian::little && codec_id == AV_CODEC_ID_PCM_S16LE &&
                            par->block_align == 2 * static_cast<int>(channels);
  Owned<AVPacket> packet(av.av_packet_alloc(), close);
  Owned<AVFrame> frame(av.av_frame_alloc(), close);
  if (!packet || !frame) return decode_error("decode: out of memory");
  std::vector<float> block;
  sink.begin(sample_rate, channels, expected_samples(*fmt, stream, sample_rate, channels, bytes.size()));
  for (;;) {
    rc = av.av_read_frame(fmt.get(), packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      // A cursor at the end of the input is the end of the stream, however the demuxer says it.
      if (cursor.pos >= cursor.size && av.avio_feof(fmt->pb)) break;
      return decode_error("packet: " + av_text(av, rc));
    }
    if (packet->stream_index != track) {
      av.av_packet_unref(packet.get());
      continue;
    }
    // A file cut inside its last sample frame ends there: the partial frame is not audio.
    if (whole_frames_only && packet->size % par->block_align != 0) {
      packet->size -= packet->size % par->block_align;
      if (packet->size == 0) {
        av.av_packet_unref(packet.get());
        break;
      }
    }
    if (straight_s16) {
      const std::size_t frames = static_cast<std::size_t>(packet->size) / par->block_align;
      append_s16(reinterpret_cast<const std::int16_t*>(packet->data), frames, channels, block, sink);
      av.av_packet_unref(packet.get());
      continue;
    }
    rc = av.avcodec_send_packet(codec.get(), packet.get());
    av.av_packet_unref(packet.get());
    if (rc < 0) return decode_error("decode: " + av_text(av, rc));
    if (auto e = receive_all(av, codec.get(), frame.get(), static_cast<int>(channels), bounds ? &*bounds : nullptr,
                             block, sink)) {
      return *e;
    }
  }
  // Frames the decoder still holds back.
  rc = av.avcodec_send_packet(codec.get(), nullptr);
  if (rc < 0 && rc != AVERROR_EOF) return decode_error("decode: " + av_text(av, rc));
  if (auto e = receive_all(av, codec.get(), frame.get(), static_cast<int>(channels), bounds ? &*bounds : nullptr,
                           block, sink)) {
    return *e;
  }
  // Samples still held back past the stream's end came from its last buffer: not the track's.
  return {};
}

SttResult<PcmAudio> decode_to_pcm(AudioInput input) {
  KeepAll all;
  auto done = decode_into(std::move(input), all);
  if (!done) return done.error();
  return std::move(all.pcm);
}

}  // namespace kelvo::stt_core
