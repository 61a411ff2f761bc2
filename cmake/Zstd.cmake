# Velmor::Zstd: the zstd decompressor that applies update patches.
#
# On Linux, Debian's libzstd (libzstd-dev). The Windows SDK has no zstd, and Debian ships none for
# mingw: the Windows build compiles the decompressing half of the same zstd release from Debian's
# own source package, which scripts/lib/install-deps.sh unpacks (apt-get source libzstd) and
# VELMOR_ZSTD_SOURCE names. Only what decompression needs is built: lib/common and lib/decompress.
if(TARGET Velmor::Zstd)
  return()
endif()

if(WIN32)
  set(VELMOR_ZSTD_SOURCE "" CACHE PATH "Debian's libzstd source tree (its lib/ folder inside), for the Windows build")
  if(NOT EXISTS "${VELMOR_ZSTD_SOURCE}/lib/zstd.h")
    message(FATAL_ERROR "VELMOR_ZSTD_SOURCE must name an unpacked zstd source tree (scripts/lib/install-deps.sh "
                        "fetches Debian's; scripts/windows/build.sh passes it); it is \"${VELMOR_ZSTD_SOURCE}\"")
  endif()
  file(GLOB velmor_zstd_sources CONFIGURE_DEPENDS
    "${VELMOR_ZSTD_SOURCE}/lib/common/*.c"
    "${VELMOR_ZSTD_SOURCE}/lib/decompress/*.c")
  enable_language(C)
  add_library(velmor_zstd STATIC ${velmor_zstd_sources})
  set_target_properties(velmor_zstd PROPERTIES C_STANDARD 99)
  # No hand-written assembly (its x86-64 decoder is in the System V calling convention) and no
  # legacy formats.
  target_compile_definitions(velmor_zstd PRIVATE ZSTD_DISABLE_ASM ZSTD_LEGACY_SUPPORT=0)
  target_include_directories(velmor_zstd SYSTEM PUBLIC "${VELMOR_ZSTD_SOURCE}/lib")
  # Where the source tree lies (a cache folder of the build machine's user) must not reach the
  # program's bytes.
  target_compile_options(velmor_zstd PRIVATE -w "-ffile-prefix-map=${VELMOR_ZSTD_SOURCE}=zstd")
  add_library(Velmor::Zstd ALIAS velmor_zstd)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(velmor_libzstd REQUIRED IMPORTED_TARGET GLOBAL libzstd)
  add_library(Velmor::Zstd ALIAS PkgConfig::velmor_libzstd)
endif()
