# Reproducible builds: the same commit built in another folder, at another time, gives the same
# bytes. What the compiler and linker would otherwise take from the build machine:
#
# - The folders of the checkout and of the build tree, through __FILE__ (assertion and log texts)
#   and debug information. Both are mapped to fixed names. GCC and Clang apply the last matching
#   map, so the build tree, which may lie inside the checkout, comes second.
# - The link time a PE file's header carries. ld writes $SOURCE_DATE_EPOCH there when it is set
#   (scripts/windows/build.sh sets it to the commit's time) and the current time otherwise.
# - The preferred load address ld derives from a DLL's output path when it picks one itself
#   (--enable-auto-image-base): a DLL built in another folder would get another base.
# - The order of the DLLs in a PE file's import table, which ld sorts by the paths of the import
#   libraries: where the Qt SDK lies on the build machine would decide whether its DLLs come
#   before or after the system's. Links name the SDK through a link in the build tree instead
#   (cmake/link-sdk-relative.py).
#
# File times in Qt resources are fixed by rcc from QT_RCC_SOURCE_DATE_OVERRIDE / SOURCE_DATE_EPOCH
# in the environment of the build (again scripts/windows/build.sh).
#
# On by default for the Windows cross build, whose output is published; a Linux debug build keeps
# absolute paths for its debugger and sanitizer reports.
include_guard(GLOBAL)

if(MINGW)
  set(velmor_reproducible_default ON)
else()
  set(velmor_reproducible_default OFF)
endif()
option(VELMOR_REPRODUCIBLE "Leave the checkout's and the build tree's folders out of the output"
       ${velmor_reproducible_default})

if(VELMOR_REPRODUCIBLE AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    # ccache, given a base_dir above the checkout and the build tree (scripts/windows/build.sh),
    # hands the compiler paths relative to the build tree instead: the build tree's own files are
    # then named as the maps below name them, and the checkout's through this one map. The command
    # line, part of ccache's key, then reads the same in every build folder at the same depth.
    file(RELATIVE_PATH velmor_source_from_build "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
    string(REGEX REPLACE "([^/])$" "\\1/" velmor_source_from_build "${velmor_source_from_build}") # "../../"
    add_compile_options("-ffile-prefix-map=${velmor_source_from_build}=")
  else()
    add_compile_options(
      "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
  endif()
endif()

if(MINGW)
  add_link_options(-Wl,--disable-auto-image-base)
endif()

# ld's linker script sorts the import sections by file name, the whole path as given: Qt's import
# libraries, named by absolute paths into the SDK, sort before the system's (under /usr/lib/gcc)
# when the SDK lies under /home or /tmp and after them when it lies under /work, and Velmor.exe
# lists its DLLs in that order. Every link runs through a launcher that names the SDK's files
# below velmor-sdk, a symbolic link in the build tree, relative to the folder the link runs in.
if(VELMOR_REPRODUCIBLE AND MINGW AND QT6_INSTALL_PREFIX)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(velmor_sdk_link "${CMAKE_BINARY_DIR}/velmor-sdk")
  file(CREATE_LINK "${QT6_INSTALL_PREFIX}" "${velmor_sdk_link}" SYMBOLIC)
  foreach(lang C CXX)
    # A launcher given on the command line still runs: it leads the command this one runs.
    set(CMAKE_${lang}_LINKER_LAUNCHER
        "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/cmake/link-sdk-relative.py"
        "${QT6_INSTALL_PREFIX}" "${velmor_sdk_link}" -- ${CMAKE_${lang}_LINKER_LAUNCHER})
  endforeach()
endif()

# qmlcachegen declares the registers of the functions it compiles in an order that changes from run
# to run (cmake/qmlcachegen-ordered.py says why); the build runs it through a script that sorts them.
if(VELMOR_REPRODUCIBLE AND TARGET Qt6::qmlcachegen)
  foreach(config "" _NONE _RELEASE _RELWITHDEBINFO _MINSIZEREL _DEBUG)
    get_target_property(velmor_qmlcachegen Qt6::qmlcachegen IMPORTED_LOCATION${config})
    if(velmor_qmlcachegen)
      break()
    endif()
  endforeach()
  if(velmor_qmlcachegen AND NOT velmor_qmlcachegen MATCHES "velmor-qmlcachegen$")
    set(velmor_wrapper "${CMAKE_BINARY_DIR}/velmor-qmlcachegen")
    file(WRITE "${velmor_wrapper}"
      "#!/bin/sh\nexec python3 \"${PROJECT_SOURCE_DIR}/cmake/qmlcachegen-ordered.py\" \"${velmor_qmlcachegen}\" \"$@\"\n")
    file(CHMOD "${velmor_wrapper}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
    foreach(config "" _NONE _RELEASE _RELWITHDEBINFO _MINSIZEREL _DEBUG)
      set_property(TARGET Qt6::qmlcachegen PROPERTY IMPORTED_LOCATION${config} "${velmor_wrapper}")
    endforeach()
  endif()
endif()
