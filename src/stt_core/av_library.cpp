#include "stt_core/av_library.hpp"

#include <fmt/format.h>

#include "core/shared_library.hpp"

namespace kelvo::stt_core {

namespace {

#define KELVO_STRINGIFY_(x) #x
#define KELVO_STRINGIFY(x) KELVO_STRINGIFY_(x)

SttError load_error(const std::string& file, std::string_view why) {
  return SttError::audio_decode(fmt::format("cannot load {}: {}", file, why));
}

// Opens `file` and lets `resolve` fill its part of the table; `version` is that library's
// version function once resolved.
template <class Resolve>
SttResult<void> open_one(const std::string& file, unsigned major, Resolve resolve, unsigned (*const& version)()) {
  auto handle = shared_library::open(file);
  if (!handle) return load_error(file, handle.error());
  std::string missing;
  resolve(*handle, missing);
  if (!missing.empty()) return load_error(file, fmt::format("it lacks {}", missing));
  // Struct layouts come from the headers: only the same major version shares them.
  const unsigned found = version();
  if (AV_VERSION_MAJOR(found) != major) {
    return load_error(file, fmt::format("version {}.{} is not the {}.x this was built for", AV_VERSION_MAJOR(found),
                                        AV_VERSION_MINOR(found), major));
  }
  return {};
}

}  // namespace

AvLibraryFiles default_av_library_files() {
  return {"libavutil.so." KELVO_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), "libavcodec.so." KELVO_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
          "libavformat.so." KELVO_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)};
}

SttResult<AvLibrary> load_av_library(const AvLibraryFiles& files) {
  AvLibrary t;
#define KELVO_AV_RESOLVE(name) shared_library::resolve(handle, #name, t.name, missing);
  auto util = [&t](void* handle, std::string& missing) { KELVO_AVUTIL_FUNCTIONS(KELVO_AV_RESOLVE) };
  auto codec = [&t](void* handle, std::string& missing) { KELVO_AVCODEC_FUNCTIONS(KELVO_AV_RESOLVE) };
  auto format = [&t](void* handle, std::string& missing) { KELVO_AVFORMAT_FUNCTIONS(KELVO_AV_RESOLVE) };
#undef KELVO_AV_RESOLVE
  if (auto r = open_one(files.avutil, LIBAVUTIL_VERSION_MAJOR, util, t.avutil_version); !r) return r.error();
  if (auto r = open_one(files.avcodec, LIBAVCODEC_VERSION_MAJOR, codec, t.avcodec_version); !r) return r.error();
  if (auto r = open_one(files.avformat, LIBAVFORMAT_VERSION_MAJOR, format, t.avformat_version); !r) return r.error();
  // The library's own diagnostics would go to standard error; failures reach callers as values.
  t.av_log_set_level(AV_LOG_QUIET);
  return t;
}

SttResult<const AvLibrary*> av_library() {
  static const SttResult<AvLibrary> loaded = load_av_library(default_av_library_files());
  if (!loaded) return loaded.error();
  return &*loaded;
}

}  // namespace kelvo::stt_core
