# Manual pages, install rules and the Debian packages.
#
# Components:
#   blobferry  bin/blobferry and share/man/man1/blobferry.1
#   standins   the stand-in helpers in libexec/blobferry/ (point BLOBFERRY_HELPER_DIR there)
#              and share/man/man1/blobferry-standins.1
# `cmake --install BUILD [--component NAME]`; `cpack -G DEB` in the build directory makes one
# package per component (blobferry_<version>_<arch>.deb, blobferry-standins_...).

# blobferry.1 is generated from the program's own option and operation tables.
add_executable(gen_manpage ${CMAKE_SOURCE_DIR}/tools/manpage/gen_manpage.cc)
target_link_libraries(gen_manpage PRIVATE bf_frontend)
set(BF_MAN_DIR ${CMAKE_BINARY_DIR}/man)
add_custom_command(OUTPUT ${BF_MAN_DIR}/blobferry.1
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BF_MAN_DIR}
  COMMAND gen_manpage ${CMAKE_SOURCE_DIR}/man/blobferry.1.in ${BF_MAN_DIR}/blobferry.1
          ${BF_RELEASE} ${BF_SOURCE_DAY}
  DEPENDS gen_manpage ${CMAKE_SOURCE_DIR}/man/blobferry.1.in
  COMMENT "Generating the manual page blobferry(1)")
configure_file(${CMAKE_SOURCE_DIR}/man/blobferry-standins.1.in ${BF_MAN_DIR}/blobferry-standins.1
  @ONLY)
add_custom_target(manpages ALL DEPENDS ${BF_MAN_DIR}/blobferry.1)

install(TARGETS blobferry RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT blobferry)
install(FILES ${BF_MAN_DIR}/blobferry.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT blobferry)
install(TARGETS nodeforge tagforge RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/blobferry
  COMPONENT standins)
install(FILES ${BF_MAN_DIR}/blobferry-standins.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT standins)

set(CPACK_PACKAGE_NAME blobferry)
set(CPACK_PACKAGE_VENDOR "blobferry developers")
set(CPACK_PACKAGE_CONTACT "blobferry developers <blobferry@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "moves cached file data and metadata between a file system cache and object storage")
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL blobferry standins)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_BLOBFERRY_PACKAGE_NAME blobferry)
set(CPACK_DEBIAN_STANDINS_PACKAGE_NAME blobferry-standins)
set(CPACK_COMPONENT_BLOBFERRY_DESCRIPTION
  "Transfer helper between a clustered file system's cache fileset and S3 or Azure Blob storage")
set(CPACK_COMPONENT_STANDINS_DESCRIPTION
  "Stand-in nodeforge and tagforge helpers that let blobferry run on a plain Linux file system")
set(CPACK_DEBIAN_STANDINS_PACKAGE_DEPENDS "blobferry (= ${PROJECT_VERSION})")
set(CPACK_STRIP_FILES OFF)
include(CPack)
