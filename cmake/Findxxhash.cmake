# Finds the header of libxxhash (Debian: libxxhash-dev), which ships a
# pkg-config file but no CMake package, as the imported target
# xxhash::xxhash; sets xxhash_FOUND and xxhash_VERSION, from xxhash.h. The
# library compiles XXH3 in from the header (XXH_INLINE_ALL), so nothing is
# linked and nothing is needed at run time.
find_path(xxhash_INCLUDE_DIR xxhash.h)
if(xxhash_INCLUDE_DIR AND EXISTS ${xxhash_INCLUDE_DIR}/xxhash.h)
  file(STRINGS ${xxhash_INCLUDE_DIR}/xxhash.h xxhash_version_lines
       REGEX "^#define XXH_VERSION_(MAJOR|MINOR|RELEASE) +[0-9]+")
  foreach(part MAJOR MINOR RELEASE)
    string(REGEX REPLACE ".*#define XXH_VERSION_${part} +([0-9]+).*" "\\1" xxhash_${part}
           "${xxhash_version_lines}")
  endforeach()
  set(xxhash_VERSION ${xxhash_MAJOR}.${xxhash_MINOR}.${xxhash_RELEASE})
endif()
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(xxhash REQUIRED_VARS xxhash_INCLUDE_DIR VERSION_VAR xxhash_VERSION)
if(xxhash_FOUND AND NOT TARGET xxhash::xxhash)
  add_library(xxhash::xxhash INTERFACE IMPORTED)
  set_target_properties(xxhash::xxhash PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${xxhash_INCLUDE_DIR})
endif()
mark_as_advanced(xxhash_INCLUDE_DIR)
