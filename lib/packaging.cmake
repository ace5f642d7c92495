# `cpack -G DEB` in the build tree makes a Debian package of both programs and their pages.
set(CPACK_PACKAGE_NAME torvane)
set(CPACK_PACKAGE_CONTACT "torvane and mellick developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "order-4 sort transform (ST4) filters torvane and mellick")
set(CPACK_PACKAGE_DESCRIPTION "torvane sorts each block of a byte stream by the four bytes before each
byte, the first stage of a block-sorting compressor; mellick restores the
stream byte for byte.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
