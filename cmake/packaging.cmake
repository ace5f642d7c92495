# `cpack -G DEB` in the build tree makes the three Debian packages of a shared
# library, one per install component: libst4-1 (runtime: the shared library),
# libst4-dev (dev: header, link, static library, pkg-config and CMake files,
# st4.3) and torvane (programs: both programs, linked statically, and their
# pages). cmake/debstage.cmake completes each staged tree before it is packed.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev programs)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A placeholder, like the URL in st4.pc.in: the packager sets both. Configure
# with -DCMAKE_INSTALL_PREFIX=/usr, so that the library lands in the multiarch
# directory, as lintian expects.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "torvane and mellick developers <st4@example.invalid>")
set(CPACK_DEBIAN_PACKAGE_SOURCE st4)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# dpkg-shlibdeps gives each package with ELF files its Depends on libc and
# libstdc++; libst4-1's shlibs file gives the Depends of whatever links it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)

set(st4_deb ${PROJECT_BINARY_DIR}/deb)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libst4-${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${st4_deb}/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "order-4 sort transform (ST4) library
libst4 applies the order-4 sort transform (ST4) to blocks of up to 2 MiB and
undoes it, and writes and reads whole streams in the format of the torvane
and mellick programs, using several threads if asked. ST4 sorts each byte of
a block by the four bytes before it: the first stage of a block-sorting
compressor.
.
This package holds the shared library.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libst4-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "order-4 sort transform (ST4) library - development files
libst4 applies the order-4 sort transform (ST4) to blocks of up to 2 MiB and
undoes it, and writes and reads whole streams in the format of the torvane
and mellick programs.
.
This package holds the header st4.h, the static library, the files that
pkg-config and CMake's find_package(st4) read, and the manual page st4(3).")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME torvane)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "order-4 sort transform (ST4) filters torvane and mellick
torvane sorts each block of a byte stream by the four bytes before each
byte, the first stage of a block-sorting compressor; mellick restores the
stream byte for byte. Both work in pipes, in bounded memory, with one or
more threads. With -C, torvane writes a checked stream, with a checksum of
each block, which mellick verifies; a magic(5) entry names it.")

# The files that go to /usr/share/doc/<package>/ and the lintian overrides,
# written here and staged by cmake/debstage.cmake. The copyright file is LICENSE
# in Debian's machine-readable format.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE st4_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" st4_notice "${st4_license}")
set(st4_holders ${CMAKE_MATCH_1})
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n" "" st4_terms "${st4_license}")
string(STRIP "${st4_terms}" st4_terms)
string(REPLACE "\n\n" "\n.\n" st4_terms "${st4_terms}")
string(REPLACE "\n" "\n " st4_terms "${st4_terms}")
file(WRITE ${st4_deb}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: st4
Upstream-Contact: ${CPACK_DEBIAN_PACKAGE_MAINTAINER}

Files: *
Copyright: ${st4_holders}
Comment: Expat is Debian's name for the MIT license of LICENSE.
License: Expat
 ${st4_terms}

Comment: The library and the programs hold XXH3 of xxHash, the checksum of
 the checked form, compiled in from xxhash.h of libxxhash-dev:
 Copyright (C) 2012-2020 Yann Collet, under this license.
License: BSD-2-clause
 Redistribution and use in source and binary forms, with or without
 modification, are permitted provided that the following conditions are met:
 .
 * Redistributions of source code must retain the above copyright notice,
   this list of conditions and the following disclaimer.
 .
 * Redistributions in binary form must reproduce the above copyright notice,
   this list of conditions and the following disclaimer in the documentation
   and/or other materials provided with the distribution.
 .
 THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS \"AS IS\"
 AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE
 IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE ARE
 DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDER OR CONTRIBUTORS BE LIABLE
 FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR CONSEQUENTIAL
 DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR
 SERVICES; LOSS OF USE, DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER
 CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN CONTRACT, STRICT LIABILITY,
 OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT OF THE USE
 OF THIS SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.
")
# The packages carry no Debian revision, so they are native and their
# changelog is changelog.gz, which lintian requires.
string(TIMESTAMP st4_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${st4_deb}/changelog
"st4 (${PROJECT_VERSION}) unstable; urgency=medium

  * Version ${PROJECT_VERSION} of libst4, torvane and mellick.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${st4_date}
")
file(WRITE ${st4_deb}/triggers "activate-noawait ldconfig\n")
file(WRITE ${st4_deb}/overrides/${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}
"# CPack writes a postinst and a postrm that call ldconfig into every package
# with a shared library under /usr/lib and has no switch to leave them out.
# The package's ldconfig trigger does the same job; the calls are redundant.
${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}: maintscript-calls-ldconfig [postinst]
${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}: maintscript-calls-ldconfig [postrm]
")
set(CPACK_ST4_DEB_FILES ${st4_deb})
# CHANGELOG.md, what changed in each version, goes with the packages that are
# installed by name: the library's development files and the programs.
set(CPACK_ST4_CHANGELOG ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set(CPACK_ST4_CHANGELOG_COMPONENTS dev programs)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debstage.cmake)
include(CPack)
