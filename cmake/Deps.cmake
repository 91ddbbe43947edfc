# Every dependency is a Debian -dev package installed by scripts/setup.sh.
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS system url)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(FYAML REQUIRED IMPORTED_TARGET libfyaml)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
if(KELVO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KELVO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
if(KELVO_BUILD_PYTHON)
  find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
endif()

# Asio is compiled once per translation unit that includes it; keep it out of headers that
# don't need it and let these definitions keep its footprint small.
add_library(kelvo_asio_defs INTERFACE)
target_compile_definitions(kelvo_asio_defs INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_REGEX
  BOOST_ASIO_HAS_STD_INVOKE_RESULT)
target_link_libraries(kelvo_asio_defs INTERFACE Boost::headers Threads::Threads)
