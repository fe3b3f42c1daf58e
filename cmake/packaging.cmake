# Installing into a product and the release archive.
#
# `cmake --install <build> --prefix <product>` puts the tool in <product>/bin,
# where it finds its product, and the manual page and the completion under
# <product>/share. A folder that is no product is refused before anything is
# copied, so a mistyped prefix never leaves a stray tool behind.
#
# Everything the archive holds is the component "tool"; the product check is a
# component of its own that CPack leaves out, since CPack installs into a
# staging folder that is no product.

set(UPDATE_DOC_DIR share/doc/update)

# The manual page carries the tool's version and release day.
string(SUBSTRING "${UPDATE_BUILD_DATE}" 0 10 UPDATE_MAN_DATE)
configure_file(doc/update.1.in ${CMAKE_BINARY_DIR}/doc/update.1 @ONLY)

install(CODE [[
  set(_update_product "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  if(NOT EXISTS "${_update_product}/updates/product.txt" OR IS_DIRECTORY "${_update_product}/updates/product.txt")
    message(FATAL_ERROR "'${_update_product}' is not a product folder: it has no updates/product.txt. "
                        "Give the folder of an installed product as the prefix: "
                        "cmake --install <build folder> --prefix <product folder>")
  endif()
]] COMPONENT product)

install(TARGETS update RUNTIME DESTINATION bin COMPONENT tool)
install(FILES ${CMAKE_BINARY_DIR}/doc/update.1 DESTINATION share/man/man1 COMPONENT tool)
install(FILES completion/update.bash DESTINATION share/bash-completion/completions RENAME update COMPONENT tool)
install(FILES README.md resources/update-licence.txt DESTINATION ${UPDATE_DOC_DIR} COMPONENT tool)
# The README's pages, where its links find them.
install(DIRECTORY doc/ DESTINATION ${UPDATE_DOC_DIR}/doc COMPONENT tool FILES_MATCHING PATTERN "*.md")

# The notices of what is compiled into the tool travel with it: the
# header-only libraries always, and in the self-contained build every library
# linked in (the development build's shared libraries come with the system
# and carry their own).
set(_update_notices libcli11-dev:CLI11 nlohmann-json3-dev:nlohmann-json ${UPDATE_BUNDLED_NOTICES})
foreach(_update_notice IN LISTS _update_notices)
  string(REPLACE ":" ";" _update_notice "${_update_notice}")
  list(GET _update_notice 0 _update_notice_package)
  list(GET _update_notice 1 _update_notice_name)
  install(FILES /usr/share/doc/${_update_notice_package}/copyright
          DESTINATION ${UPDATE_DOC_DIR}/notices RENAME ${_update_notice_name}.copyright COMPONENT tool)
endforeach()
foreach(_update_source IN ITEMS curl libzip libgit2)
  if(DEFINED UPDATE_BUNDLED_NOTICE_${_update_source})
    install(FILES ${UPDATE_BUNDLED_NOTICE_${_update_source}}
            DESTINATION ${UPDATE_DOC_DIR}/notices RENAME ${_update_source}.copyright COMPONENT tool)
  endif()
endforeach()

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME update)
set(CPACK_PACKAGE_VENDOR KAVO)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keeps an installed KAVO server product up to date in place")
set(CPACK_PACKAGE_VERSION "${InPlaceUpdatesVersion}")
set(CPACK_PACKAGE_FILE_NAME "update-${InPlaceUpdatesVersion}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};tool;/")
# Installed files carry the time they were built; the archive must not.
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/reproducible_staging.cmake")
include(CPack)
