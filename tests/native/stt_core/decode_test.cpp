#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <bit>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "speech_support/audio_fixtures.hpp"
#include "stt_core/av_library.hpp"
#include "stt_core/decode.hpp"

namespace kelvo::stt_core {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::encode_audio;
using kelvo::testing::pcm_wav_fixtures;
using kelvo::testing::sine;
using kelvo::testing::wav_bytes;
using kelvo::testing::wav_i16;

AudioInput wav_input(std::string bytes) { return audio_bytes(Bytes::adopt(std::move(bytes)), AudioFormat::of(AudioFormat::Kind::Wav)); }

std::string message_of(const SttResult<PcmAudio>& r) { return r ? std::string() : r.error().message(); }

double rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return v.empty() ? 0.0 : std::sqrt(s / static_cast<double>(v.size()));
}

// FNV-1a of the samples' bits with the rate and channel count: equal only when every bit is.
std::uint64_t bits_of(const PcmAudio& p) {
  hash::Fnv1a64 h;
  h.update(std::string_view(reinterpret_cast<const char*>(p.samples.data()), p.samples.size() * sizeof(float)));
  h.update(std::to_string(p.sample_rate) + "/" + std::to_string(p.channels));
  return h.value();
}

// From here on this process dies (SIGSYS) the moment any of its threads reads another address
// space (process_vm_readv), as a container's filter may make it die for a call it forbids;
// false when no filter could be installed.
bool kill_on_reading_other_memory() {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
}

// Whether that filter can be installed here and kills: tried in a child, which must die of it.
bool filters_kill_on_system_calls() {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (!kill_on_reading_other_memory()) ::_exit(1);
    char from = 1;
    char to = 0;
    iovec local{&to, 1};
    iovec remote{&from, 1};
    (void)::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS;
}

// `n` 16-bit samples that differ from their neighbours and run through every value.
std::vector<std::int16_t> varied_s16(std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(i * 7919);
  return out;
}

class TempFile {
 public:
  explicit TempFile(const std::string& name, const std::string& bytes) : path_(fs::temp_directory_path() / name) {
    std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { fs::remove(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(Decode, SixteenBitStereoWavKeepsEverySampleInterleaved) {
  // One packet, and many (a packet holds at most 64 KiB), each with every 16-bit value.
  for (int frames : {1000, 100000}) {
    std::vector<std::int16_t> stored;
    for (int i = 0; i < frames; ++i) {
      stored.push_back(static_cast<std::int16_t>(i * 31 - 15000));
      stored.push_back(static_cast<std::int16_t>(-i * 17 + 9000));
    }
    auto pcm = decode_to_pcm(wav_input(wav_i16(stored, 2, 44100)));
    ASSERT_TRUE(pcm) << message_of(pcm);
    EXPECT_EQ(pcm->sample_rate, 44100u);
    EXPECT_EQ(pcm->channels, 2u);
    ASSERT_EQ(pcm->samples.size(), stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
      ASSERT_EQ(pcm->samples[i], static_cast<float>(stored[i]) / 32768.0f) << frames << " frames, sample " << i;
    }
  }
}

TEST(Decode, EverySampleTypeBecomesSinglePrecision) {
  struct Case {
    std::string name;
    std::uint16_t format, bits;
    std::string data;
    std::vector<float> expected;
  };
  auto le = [](std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
  };
  float f32 = 0.25f;
  double f64 = -0.125;
  std::string f32_bytes(reinterpret_cast<const char*>(&f32), 4);
  std::string f64_bytes(reinterpret_cast<const char*>(&f64), 8);
  const Case cases[] = {
      {"u8", 1, 8, le({128, 0, 255}), {0.0f, -1.0f, 127.0f / 128.0f}},
      {"s24", 1, 24, le({0x00, 0x00, 0x40, 0xff, 0xff, 0xff}), {0.5f, -1.0f / 8388608.0f}},
      {"s32", 1, 32, le({0x00, 0x00, 0x00, 0xc0}), {-0.5f}},
      {"f32", 3, 32, f32_bytes, {0.25f}},
      {"f64", 3, 64, f64_bytes, {-0.125f}},
  };
  for (const auto& c : cases) {
    auto pcm = decode_to_pcm(wav_input(wav_bytes(c.format, 1, 8000, c.bits, c.data)));
    ASSERT_TRUE(pcm) << c.name << ": " << message_of(pcm);
    EXPECT_EQ(pcm->samples, c.expected) << c.name;
  }
}

// A file, small or read in many steps, decodes as its bytes handed over in memory do.
TEST(Decode, FilesAndBuffersDecodeAlike) {
  const std::vector<std::int16_t> many = varied_s16(2 * 400000);  // 1.6 MB as WAV
  std::vector<float> noisy = sine(440.0, 8.0, 44100, 2, 0.5);
  const std::string noise = kelvo::testing::pseudo_random_bytes(noisy.size(), 5);
  for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] += static_cast<float>(static_cast<std::int8_t>(noise[i])) / 256.0f;
  const struct {
    const char* name;
    std::string bytes;
    AudioFormat::Kind kind;
  } cases[] = {
      {"small.wav", wav_i16({100, -200, 300, -400}, 1, 16000), AudioFormat::Kind::Wav},
      {"large.wav", wav_i16(many, 2, 44100), AudioFormat::Kind::Wav},
      {"large.flac", encode_audio("flac", "flac", noisy, 44100, 2), AudioFormat::Kind::Flac},
  };
  for (const auto& c : cases) {
    TempFile file(std::string("kelvo-decode-same-") + c.name, c.bytes);
    auto from_file = decode_to_pcm(audio_file(file.path()));
    auto from_bytes = decode_to_pcm(audio_bytes(Bytes::copy(c.bytes), AudioFormat::of(c.kind)));
    ASSERT_TRUE(from_file && from_bytes) << c.name << ": " << message_of(from_file) << message_of(from_bytes);
    EXPECT_GT(from_file->samples.size(), 0u) << c.name;
    EXPECT_EQ(bits_of(*from_file), bits_of(*from_bytes)) << c.name;
    EXPECT_EQ(from_file->sample_rate, from_bytes->sample_rate) << c.name;
  }
  EXPECT_GT(cases[2].bytes.size(), std::size_t{1} << 20) << "the FLAC must be large enough to be read in steps";
}

// Another process cuts the file short while it is decoded. The decode reads from the copy it
// read whole before it began, so it gives every sample the file held when it was read.
TEST(Decode, AFileCutShortWhileItIsDecodedDecodesAsItWasRead) {
  const std::vector<std::int16_t> stored = varied_s16(2 * 600000);  // 2.4 MB
  TempFile file("kelvo-decode-cut.wav", wav_i16(stored, 2, 44100));
  struct CutOnceBegun final : PcmSink {
    fs::path path;
    std::vector<float> got;
    void begin(std::uint32_t, std::uint16_t, std::size_t) override {
      ASSERT_EQ(::truncate(path.c_str(), 300000), 0);
    }
    void append(const float* samples, std::size_t n) override { got.insert(got.end(), samples, samples + n); }
  } sink;
  sink.path = file.path();
  auto done = decode_into(audio_file(file.path()), sink);
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_EQ(sink.got.size(), stored.size());
  for (std::size_t i = 0; i < sink.got.size(); ++i) {
    ASSERT_EQ(sink.got[i], static_cast<float>(stored[i]) / 32768.0f) << "sample " << i;
  }
}

// Containers commonly run their processes under a system call filter, and any library in the
// process may install one at any time. A decode that has begun must not make a call such a
// filter may kill the process for: here the filter kills it for reading another address space
// (a call no decoder needs), installed at a different point of each run, from before the
// first sample to near the last.
TEST(Decode, ASystemCallFilterInstalledDuringADecodeDoesNotEndIt) {
  if (!filters_kill_on_system_calls()) GTEST_SKIP() << "no system call filters in this process";
  const std::vector<std::int16_t> stored = varied_s16(2 * 600000);  // 2.4 MB, read in several steps
  TempFile file("kelvo-decode-filtered.wav", wav_i16(stored, 2, 44100));
  struct FilterAt final : PcmSink {
    std::size_t at_append = 0;  // 0: when decoding begins
    std::size_t appends = 0;
    std::size_t samples = 0;
    bool right = true;
    const std::vector<std::int16_t>* stored = nullptr;
    bool filtered = false;
    void filter() { filtered = kill_on_reading_other_memory(); }
    void begin(std::uint32_t, std::uint16_t, std::size_t) override {
      if (at_append == 0) filter();
    }
    void append(const float* got, std::size_t n) override {
      if (++appends == at_append) filter();
      for (std::size_t i = 0; i < n && samples + i < stored->size(); ++i) {
        right = right && got[i] == static_cast<float>((*stored)[samples + i]) / 32768.0f;
      }
      samples += n;
    }
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::size_t run = 0; run < 20; ++run) {
    EXPECT_EXIT(
        {
          FilterAt sink;
          sink.at_append = run * 14;  // about 290 appends in all
          sink.stored = &stored;
          auto done = decode_into(audio_file(file.path()), sink);
          std::_Exit(done && sink.filtered && sink.right && sink.samples == stored.size() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "filter installed at append " << run * 14;
  }
}

TEST(Decode, RefusedInputsSayWhichStepFailed) {
  auto pcm = decode_to_pcm(audio_pcm({0.1f}, 16000, 1));
  ASSERT_FALSE(pcm);
  EXPECT_EQ(pcm.error().display(), "audio decode failed: decode_to_pcm called with already-decoded PCM input");

  auto missing = decode_to_pcm(audio_file("/does/not/exist.wav"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SttErrorKind::Io);

  auto garbage = decode_to_pcm(wav_input(std::string(4096, '\x5a')));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), SttErrorKind::AudioDecode);
  EXPECT_EQ(garbage.error().message().rfind("probe: ", 0), 0u) << garbage.error().message();

  auto empty = decode_to_pcm(wav_input(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message().rfind("probe: ", 0), 0u);
}

// A WAV file in either byte order: "RIFF" and little-endian, or "RIFX" and big-endian in every
// field and sample. `samples` are the stored values (a float's or double's bits for format 3),
// interleaved; `fmt_extra` bytes of extension follow the 16 of the format chunk.
std::string wav_in_order(std::endian order, std::uint16_t format, std::uint16_t channels, std::uint16_t bits,
                         const std::vector<std::uint64_t>& samples, std::size_t fmt_extra = 0) {
  const auto put = [order](std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      const int shift = 8 * (order == std::endian::big ? bytes - 1 - i : i);
      s.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
  };
  const std::uint32_t rate = 8000;
  std::string data;
  for (std::uint64_t v : samples) put(data, v, bits / 8);
  std::string fmt;
  put(fmt, format, 2);
  put(fmt, channels, 2);
  put(fmt, rate, 4);
  put(fmt, rate * channels * bits / 8, 4);
  put(fmt, channels * bits / 8, 2);
  put(fmt, bits, 2);
  if (fmt_extra >= 2) put(fmt, fmt_extra - 2, 2);
  fmt.resize(16 + fmt_extra, '\0');
  std::string body = "WAVEfmt ";
  put(body, fmt.size(), 4);
  body += fmt + "data";
  put(body, data.size(), 4);
  body += data;
  std::string out = order == std::endian::big ? "RIFX" : "RIFF";
  put(out, body.size(), 4);
  return out + body;
}

// An ID3v2.4 tag with a footer, as some tools put in front of any audio file.
std::string id3_tag() {
  std::string tag = "ID3";
  tag += std::string("\x04\x00\x10\x00\x00\x00\x0c", 7);  // version, flags (footer), size 12
  tag += std::string(12, '\0');
  return tag + "3DI" + std::string("\x04\x00\x10\x00\x00\x00\x0c", 7);
}

// The library's WAV reader reads a big-endian file's header right but names its samples by the
// little-endian codecs, which gave other samples than the file holds, and no error. A file and
// its twin in the other byte order hold the same samples.
TEST(Decode, BigEndianWavFilesDecodeToTheSamplesTheyHold) {
  struct Case {
    std::string name;
    std::uint16_t format, bits, channels;
  };
  const Case cases[] = {
      {"s16 mono", 1, 16, 1}, {"s16 stereo", 1, 16, 2}, {"s24 three channels", 1, 24, 3}, {"s32 mono", 1, 32, 1},
      {"s32 stereo", 1, 32, 2}, {"f32 stereo", 3, 32, 2}, {"f64 mono", 3, 64, 1},        {"u8 stereo", 1, 8, 2},
      {"a-law stereo", 6, 8, 2},  {"mu-law mono", 7, 8, 1},
  };
  // A ramp of thirds of full scale, each channel a step further along it.
  const double ramp[] = {-2.0 / 3, -1.0 / 3, 0.0, 1.0 / 3, 2.0 / 3};
  constexpr std::size_t kFrames = 1000;
  for (const auto& c : cases) {
    std::vector<std::uint64_t> stored;
    std::vector<float> expected;
    for (std::size_t f = 0; f < kFrames; ++f) {
      for (std::size_t ch = 0; ch < c.channels; ++ch) {
        const double x = ramp[(f + ch) % 5];
        if (c.format == 3 && c.bits == 32) {
          const float v = static_cast<float>(x);
          stored.push_back(std::bit_cast<std::uint32_t>(v));
          expected.push_back(v);
        } else if (c.format == 3) {
          stored.push_back(std::bit_cast<std::uint64_t>(x));
          expected.push_back(static_cast<float>(x));
        } else if (c.format == 6 || c.format == 7) {
          // Companded bytes: what they stand for is what the RIFF twin decodes to.
          stored.push_back(static_cast<std::uint8_t>(0x15 + 0x31 * ((f + ch) % 5)));
        } else if (c.bits == 8) {
          const auto v = static_cast<std::uint8_t>(std::lround(128 + x * 127));
          stored.push_back(v);
          expected.push_back(static_cast<float>(v) / 128.0f - 1.0f);
        } else {
          const double full = std::ldexp(1.0, c.bits - 1);
          const auto v = static_cast<std::int64_t>(std::lround(x * (full - 1)));
          stored.push_back(static_cast<std::uint64_t>(v));
          expected.push_back(static_cast<float>(static_cast<double>(v) / full));
        }
      }
    }
    const std::string little = wav_in_order(std::endian::little, c.format, c.channels, c.bits, stored);
    const std::string big = wav_in_order(std::endian::big, c.format, c.channels, c.bits, stored);
    if (expected.empty()) {
      auto twin = decode_to_pcm(wav_input(little));
      ASSERT_TRUE(twin) << c.name << ": " << message_of(twin);
      expected = twin->samples;
      ASSERT_EQ(expected.size(), stored.size()) << c.name;
    }
    for (const auto& [form, bytes] : {std::pair{"RIFF", little}, {"RIFX", big}, {"RIFX behind an ID3 tag", id3_tag() + big}}) {
      auto pcm = decode_to_pcm(wav_input(bytes));
      ASSERT_TRUE(pcm) << c.name << ", " << form << ": " << message_of(pcm);
      EXPECT_EQ(pcm->channels, c.channels) << c.name << ", " << form;
      EXPECT_EQ(pcm->sample_rate, 8000u) << c.name << ", " << form;
      EXPECT_EQ(pcm->samples, expected) << c.name << ", " << form;
    }
    // The same from a file.
    TempFile file("kelvo-decode-rifx.wav", big);
    auto from_file = decode_to_pcm(audio_file(file.path()));
    ASSERT_TRUE(from_file) << c.name << ": " << message_of(from_file);
    EXPECT_EQ(from_file->samples, expected) << c.name << " from a file";
  }
}

// Big-endian files that cannot be decoded right are refused, never decoded to other samples.
TEST(Decode, BigEndianWavFilesThatCannotBeReadRightAreRefused) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string text_begins;
  };
  const std::vector<std::uint64_t> two = {0x1234, 0x5678};
  const Case cases[] = {
      // The reader refuses an extended format chunk in a big-endian file, where float
      // samples usually come with one.
      {"extended format chunk", wav_in_order(std::endian::big, 3, 1, 32, two, 2), "audio decode failed: probe: "},
      {"a codec that is not PCM", wav_in_order(std::endian::big, 0x55, 1, 16, two),
       "audio decode failed: codec: unsupported codec mp3 in a big-endian (RIFX) WAV file"},
  };
  for (const auto& c : cases) {
    auto pcm = decode_to_pcm(wav_input(c.bytes));
    ASSERT_FALSE(pcm) << c.name << ": " << pcm->samples.size() << " samples";
    EXPECT_EQ(pcm.error().display().rfind(c.text_begins, 0), 0u) << c.name << ": " << pcm.error().display();
  }
}

TEST(Decode, TheEndOfTheInputEndsDecodingNormally) {
  // The data chunk promises more than the file holds: every sample that is there comes back.
  std::string wav = wav_i16({1000, 2000, 3000, 4000}, 1, 8000);
  wav.resize(wav.size() - 3);
  auto pcm = decode_to_pcm(wav_input(wav));
  ASSERT_TRUE(pcm) << message_of(pcm);
  ASSERT_GE(pcm->samples.size(), 2u);
  EXPECT_EQ(pcm->samples[0], 1000.0f / 32768.0f);
}

TEST(Decode, TheListedContainersAndCodecsDecode) {
  struct Case {
    std::string muxer, encoder;
    AudioFormat::Kind kind;
    int rate, channels;
  };
  const Case cases[] = {
      {"flac", "flac", AudioFormat::Kind::Flac, 44100, 2},
      {"mp3", "libmp3lame", AudioFormat::Kind::Mp3, 44100, 2},
      {"ogg", "libvorbis", AudioFormat::Kind::Ogg, 22050, 1},
      {"ogg", "flac", AudioFormat::Kind::Ogg, 16000, 1},
      {"ipod", "aac", AudioFormat::Kind::Mp4, 44100, 2},
      {"adts", "aac", AudioFormat::Kind::Aac, 48000, 1},
      {"wav", "adpcm_ima_wav", AudioFormat::Kind::Wav, 16000, 1},
      {"wav", "adpcm_ms", AudioFormat::Kind::Wav, 16000, 2},
      {"wav", "pcm_mulaw", AudioFormat::Kind::Wav, 8000, 1},
  };
  for (const auto& c : cases) {
    const std::vector<float> source = sine(440.0, 1.0, c.rate, c.channels);
    std::string bytes = encode_audio(c.muxer, c.encoder, source, c.rate, c.channels);
    auto pcm = decode_to_pcm(audio_bytes(Bytes::adopt(std::move(bytes)), AudioFormat::of(c.kind)));
    ASSERT_TRUE(pcm) << c.muxer << "/" << c.encoder << ": " << message_of(pcm);
    EXPECT_EQ(pcm->sample_rate, static_cast<std::uint32_t>(c.rate)) << c.encoder;
    EXPECT_EQ(pcm->channels, static_cast<std::uint16_t>(c.channels)) << c.encoder;
    // Lossy codecs add priming and padding; the length stays within a tenth of a second.
    const double frames = static_cast<double>(pcm->samples.size()) / c.channels;
    EXPECT_NEAR(frames, c.rate, c.rate * 0.1) << c.encoder;
    EXPECT_NEAR(rms(pcm->samples), rms(source), 0.05) << c.encoder;
  }
}

// `frames` frames of a low tone on every channel: a buffer placed a few hundred samples off
// its time shows as a large difference.
std::vector<float> low_tone(std::size_t frames, int rate, int channels) {
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 97.0 * static_cast<double>(i) / rate));
    for (int c = 0; c < channels; ++c) out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
  }
  return out;
}

// The mean absolute difference of `frames` frames of two interleaved signals from `first` on.
double mean_difference(const std::vector<float>& a, const std::vector<float>& b, std::size_t first, std::size_t frames,
                       int channels) {
  double sum = 0;
  const auto n = frames * static_cast<std::size_t>(channels);
  const auto at = first * static_cast<std::size_t>(channels);
  for (std::size_t i = 0; i < n; ++i) sum += std::fabs(static_cast<double>(a[at + i]) - b[at + i]);
  return sum / static_cast<double>(n);
}

// The granule position of an Ogg input's last page: where its stream ends, in samples.
std::int64_t last_granule(const std::string& ogg) {
  const std::size_t at = ogg.rfind("OggS");
  if (at == std::string::npos || ogg.size() - at < 27) return -1;
  std::uint64_t g = 0;
  for (int i = 7; i >= 0; --i) g = (g << 8) | static_cast<unsigned char>(ogg[at + 6 + static_cast<std::size_t>(i)]);
  return static_cast<std::int64_t>(g);
}

TEST(Decode, OggVorbisDecodesToTheLengthItsLastPageStates) {
  // Streams whose first audio page holds only their first packet, or is their last page as
  // well, came out up to 256 frames short or up to 960 frames long.
  struct Case {
    std::size_t frames;
    int rate, channels;
  };
  const Case cases[] = {
      {8000, 16000, 1},  {16000, 16000, 1}, {20000, 16000, 1},  {44100, 44100, 2}, {1000, 16000, 1},
      {4000, 22050, 1},  {12000, 22050, 1}, {20000, 22050, 2},  {16000, 48000, 1}, {1000, 8000, 1},
      {100000, 44100, 2}, {30000, 48000, 1}, {129, 16000, 1},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.frames) + " frames at " + std::to_string(c.rate) + " Hz, " +
                             std::to_string(c.channels) + " channel(s)";
    const std::vector<float> source = low_tone(c.frames, c.rate, c.channels);
    const std::string ogg = encode_audio("ogg", "libvorbis", source, c.rate, c.channels);
    ASSERT_EQ(last_granule(ogg), static_cast<std::int64_t>(c.frames)) << what;
    auto pcm = decode_to_pcm(audio_bytes(Bytes::copy(ogg), AudioFormat::of(AudioFormat::Kind::Ogg)));
    ASSERT_TRUE(pcm) << what << ": " << message_of(pcm);
    EXPECT_EQ(pcm->samples.size() / static_cast<std::size_t>(c.channels), c.frames) << what;
    if (pcm->samples.size() != source.size()) continue;
    // And they are the stream's own frames, in their places at both ends.
    const std::size_t edge = std::min<std::size_t>(c.frames, 2048);
    EXPECT_LT(mean_difference(pcm->samples, source, 0, edge, c.channels), 0.02) << what << ", first frames";
    EXPECT_LT(mean_difference(pcm->samples, source, c.frames - edge, edge, c.channels), 0.02) << what << ", last frames";
  }
}

// `ogg` with the granule position of every page changed by `change(position, last page)`,
// each page's checksum made anew.
template <class Change>
std::string with_granules(std::string ogg, Change change) {
  for (std::size_t at = 0; ogg.size() - at >= 27 && ogg.compare(at, 4, "OggS") == 0;) {
    const std::size_t segments = static_cast<unsigned char>(ogg[at + 26]);
    std::size_t size = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) size += static_cast<unsigned char>(ogg[at + 27 + i]);
    std::uint64_t granule = 0;
    for (int i = 7; i >= 0; --i) granule = (granule << 8) | static_cast<unsigned char>(ogg[at + 6 + static_cast<std::size_t>(i)]);
    granule = change(granule, at + size == ogg.size());
    for (int i = 0; i < 8; ++i) ogg[at + 6 + static_cast<std::size_t>(i)] = static_cast<char>(granule >> (8 * i));
    for (int i = 0; i < 4; ++i) ogg[at + 22 + static_cast<std::size_t>(i)] = 0;
    std::uint32_t crc = 0;  // polynomial 0x04c11db7, most significant bit first, no reflection
    for (std::size_t i = at; i < at + size; ++i) {
      crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(ogg[i])) << 24;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    for (int i = 0; i < 4; ++i) ogg[at + 22 + static_cast<std::size_t>(i)] = static_cast<char>(crc >> (8 * i));
    at += size;
  }
  return ogg;
}

TEST(Decode, AnOggVorbisLengthShorterThanItsPacketsCutsOnlyTheLastBuffer) {
  // The last page claims half of what the packets before it hold: only the samples of the
  // last buffer can be padding, so every earlier one is kept.
  constexpr std::size_t kFrames = 20000;
  const std::string ogg = encode_audio("ogg", "libvorbis", low_tone(kFrames, 16000, 1), 16000, 1);
  const std::string lying =
      with_granules(ogg, [](std::uint64_t granule, bool last) { return last ? std::uint64_t{kFrames / 2} : granule; });
  ASSERT_EQ(last_granule(lying), static_cast<std::int64_t>(kFrames / 2));
  auto pcm = decode_to_pcm(audio_bytes(Bytes::copy(lying), AudioFormat::of(AudioFormat::Kind::Ogg)));
  ASSERT_TRUE(pcm) << message_of(pcm);
  EXPECT_LT(pcm->samples.size(), kFrames);
  EXPECT_GE(pcm->samples.size(), kFrames - 1024);
}

TEST(Decode, AnOggVorbisStreamThatStartsBeforeTimeZeroLosesWhatLiesBefore) {
  // Every granule position less 300: the first page's packets decode to 300 frames more than
  // it counts, which marks them as lying before the stream's start.
  constexpr std::size_t kFrames = 16000;
  constexpr std::uint64_t kEarly = 300;
  const std::vector<float> source = low_tone(kFrames, 16000, 1);
  auto earlier = [](std::uint64_t granule, bool) {
    return granule != ~std::uint64_t{0} && granule > kEarly ? granule - kEarly : granule;  // ~0: no packet ends there
  };
  const std::string ogg = with_granules(encode_audio("ogg", "libvorbis", source, 16000, 1), earlier);
  auto pcm = decode_to_pcm(audio_bytes(Bytes::copy(ogg), AudioFormat::of(AudioFormat::Kind::Ogg)));
  ASSERT_TRUE(pcm) << message_of(pcm);
  ASSERT_EQ(pcm->samples.size(), kFrames - kEarly);
  const std::vector<float> rest(source.begin() + kEarly, source.end());
  EXPECT_LT(mean_difference(pcm->samples, rest, 0, 2048, 1), 0.02);
  EXPECT_LT(mean_difference(pcm->samples, rest, kFrames - kEarly - 2048, 2048, 1), 0.02);
}

TEST(Decode, LosslessAndGaplessCodecsKeepTheirExactLength) {
  struct Case {
    std::string muxer, encoder;
    AudioFormat::Kind kind;
    std::size_t frames;
    int rate, channels;
    std::size_t expected;  // the encoders without a short last frame pad it with silence
  };
  const Case cases[] = {
      {"flac", "flac", AudioFormat::Kind::Flac, 44137, 44100, 2, 44137},
      {"ogg", "flac", AudioFormat::Kind::Ogg, 16003, 16000, 1, 16003},
      {"mp3", "libmp3lame", AudioFormat::Kind::Mp3, 44100, 44100, 2, 44100},
      {"mp3", "libmp3lame", AudioFormat::Kind::Mp3, 16001, 16000, 1, 16001},
      {"wav", "pcm_s16le", AudioFormat::Kind::Wav, 12345, 16000, 2, 12345},
      {"wav", "pcm_mulaw", AudioFormat::Kind::Wav, 8001, 8000, 1, 8001},
      {"wav", "adpcm_ima_wav", AudioFormat::Kind::Wav, 4 * 2041, 16000, 1, 4 * 2041},
      {"wav", "adpcm_ima_wav", AudioFormat::Kind::Wav, 4000, 16000, 1, 2 * 2041},
      {"wav", "adpcm_ms", AudioFormat::Kind::Wav, 3 * 1012, 16000, 2, 3 * 1012},
  };
  for (const auto& c : cases) {
    const std::string what = c.muxer + "/" + c.encoder + ", " + std::to_string(c.frames) + " frames";
    const std::vector<float> source = low_tone(c.frames, c.rate, c.channels);
    auto pcm = decode_to_pcm(audio_bytes(Bytes::adopt(encode_audio(c.muxer, c.encoder, source, c.rate, c.channels)),
                                         AudioFormat::of(c.kind)));
    ASSERT_TRUE(pcm) << what << ": " << message_of(pcm);
    EXPECT_EQ(pcm->samples.size() / static_cast<std::size_t>(c.channels), c.expected) << what;
  }
}

TEST(Decode, AChainOfOggVorbisStreamsDecodesWhole) {
  // Two streams one after the other: the length of the last one is not the length of both.
  const std::string first = encode_audio("ogg", "libvorbis", low_tone(30000, 16000, 1), 16000, 1);
  const std::string second = encode_audio("ogg", "libvorbis", low_tone(20000, 16000, 1), 16000, 1);
  auto pcm = decode_to_pcm(audio_bytes(Bytes::copy(first + second), AudioFormat::of(AudioFormat::Kind::Ogg)));
  ASSERT_TRUE(pcm) << message_of(pcm);
  EXPECT_GT(pcm->samples.size(), 49000u);
  EXPECT_LT(pcm->samples.size(), 51000u);
}

TEST(Decode, WebmIsRefusedAtTheProbeAndOpusAtTheDecoder) {
  const std::vector<float> source = sine(440.0, 0.5, 48000, 1);
  auto webm = decode_to_pcm(audio_bytes(Bytes::adopt(encode_audio("webm", "libopus", source, 48000, 1)),
                                        AudioFormat::of(AudioFormat::Kind::Webm)));
  ASSERT_FALSE(webm);
  EXPECT_EQ(webm.error().message().rfind("probe: ", 0), 0u) << webm.error().message();
  auto opus = decode_to_pcm(audio_bytes(Bytes::adopt(encode_audio("ogg", "libopus", source, 48000, 1)),
                                        AudioFormat::of(AudioFormat::Kind::Ogg)));
  ASSERT_FALSE(opus);
  EXPECT_EQ(opus.error().message().rfind("codec: ", 0), 0u) << opus.error().message();
}

TEST(Decode, StoredSamplesConvertBitForBit) {
  // Pseudo-random samples of every stored type: NaNs, infinities, subnormals and the
  // integer extremes included. The values were taken from the straightforward conversion.
  const std::map<std::string, std::uint64_t> expected = {
      {"s16 stereo", 0xb2d89cda9f45d867ULL},          {"s16 six channels", 0xe1ec3e62edfec3f1ULL}, {"s16 stereo cut short", 0x0f19f92cf216bfccULL},
      {"s24 stereo", 0x1e2ca6ce2fd2ee60ULL},          {"s32 mono", 0x8bb4166e6daeb9a1ULL},         {"u8 three channels", 0x629caf02bcdc3d70ULL},
      {"f32 stereo", 0x66b66eb3aeae774dULL},          {"f64 three channels", 0x72754b9c021fe8a5ULL},
  };
  for (const auto& f : pcm_wav_fixtures()) {
    auto pcm = decode_to_pcm(wav_input(f.bytes));
    ASSERT_TRUE(pcm) << f.name << ": " << message_of(pcm);
    EXPECT_EQ(bits_of(*pcm), expected.at(f.name)) << f.name << std::hex << " 0x" << bits_of(*pcm);
  }
}

TEST(Decode, FlacGivesBackTheSamplesItStores) {
  // Lossless: every decoded value is a 16-bit sample over 32768, the same floats a WAV of
  // those samples decodes to.
  std::vector<float> source = sine(523.0, 1.5, 44100, 2, 0.9);
  const std::string noise = kelvo::testing::pseudo_random_bytes(source.size(), 99);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] += static_cast<float>(static_cast<std::int8_t>(noise[i])) / 2048.0f;
  auto flac = decode_to_pcm(audio_bytes(Bytes::adopt(encode_audio("flac", "flac", source, 44100, 2)), AudioFormat::of(AudioFormat::Kind::Flac)));
  ASSERT_TRUE(flac) << message_of(flac);
  std::vector<std::int16_t> stored;
  for (float x : flac->samples) {
    const float v = x * 32768.0f;
    ASSERT_EQ(v, std::trunc(v));
    stored.push_back(static_cast<std::int16_t>(v));
  }
  auto wav = decode_to_pcm(wav_input(wav_i16(stored, 2, 44100)));
  ASSERT_TRUE(wav);
  EXPECT_EQ(bits_of(*flac), bits_of(*wav));
}

TEST(Decode, AHeaderClaimingHoursReservesNothingPastWhatTheInputHolds) {
  // A valid FLAC of 2.6 s whose STREAMINFO claims 3.9e9 samples (about 24 hours).
  std::string flac = encode_audio("flac", "flac", sine(440.0, 2.6, 44100, 1), 44100, 1);
  ASSERT_EQ(flac.compare(0, 4, "fLaC"), 0);
  // The total sample count is the 36 bits after rate, channels and bits per sample: the low
  // half of STREAMINFO's byte 13 and its bytes 14 to 17 (the block starts at byte 8).
  const std::uint64_t claimed = 3'900'000'000ULL;
  auto* b = reinterpret_cast<unsigned char*>(flac.data()) + 8;
  b[13] = static_cast<unsigned char>((b[13] & 0xF0) | ((claimed >> 32) & 0x0F));
  for (int i = 0; i < 4; ++i) b[14 + i] = static_cast<unsigned char>(claimed >> (24 - 8 * i));
  auto pcm = decode_to_pcm(audio_bytes(Bytes::copy(flac), AudioFormat::of(AudioFormat::Kind::Flac)));
  ASSERT_TRUE(pcm) << message_of(pcm);
  EXPECT_NEAR(static_cast<double>(pcm->samples.size()) / 44100.0, 2.6, 0.1);
  // Room for a few times what decoding gave, not the 15.6 GB the header asks for.
  EXPECT_LE(pcm->samples.capacity() * sizeof(float), 256 * flac.size()) << pcm->samples.capacity();
}

TEST(Decode, DecodingLibrariesThatCannotBeLoadedFailWithTheReason) {
  struct Case {
    std::string name;
    AvLibraryFiles files;
    std::string text;
  };
  const AvLibraryFiles real = default_av_library_files();
  EXPECT_EQ(real.avformat, "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR));
  const Case cases[] = {
      {"missing", {real.avutil, real.avcodec, "libkelvo-missing.so.1"},
       "audio decode failed: cannot load libkelvo-missing.so.1: cannot open shared object file: No such file or directory"},
      {"not that library", {real.avutil, "libm.so.6", real.avformat}, "audio decode failed: cannot load libm.so.6: it lacks avcodec_version"},
  };
  for (const auto& c : cases) {
    auto table = load_av_library(c.files);
    ASSERT_FALSE(table) << c.name;
    EXPECT_EQ(table.error().display(), c.text) << c.name;
  }
  auto loaded = load_av_library(real);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(AV_VERSION_MAJOR(loaded->avformat_version()), static_cast<unsigned>(LIBAVFORMAT_VERSION_MAJOR));
}

TEST(Decode, ThePathsExtensionIsTheHint) {
  struct Case {
    fs::path path;
    std::optional<std::string> hint;
  };
  const Case cases[] = {{"a/talk.MP3", "MP3"},  {"x.tar.flac", "flac"}, {".mp3", std::nullopt},   {"noext", std::nullopt},
                        {"dir/..", std::nullopt}, {"a.", ""},            {"bad.\xff", std::nullopt}, {"/", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(extension_hint(c.path), c.hint) << c.path;
}

}  // namespace
}  // namespace kelvo::stt_core
