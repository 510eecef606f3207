# Installing the program and making a Debian package of it.
#
# `cmake --install <build> --prefix P` puts the program in P/bin, its desktop entry in
# P/share/applications and its icons in the hicolor theme. The desktop entry declares the "ombrelan"
# link scheme, so once the desktop database knows the entry, links opened elsewhere (a browser, xdg-open)
# start the program or hand the link to the running one. The Debian package relies on the standard
# triggers of desktop-file-utils, shared-mime-info and the icon theme to refresh their caches on install.
include(GNUInstallDirs)

set(OMBRELAN_APP_ID com.kavro.desktop)

install(TARGETS ombrelan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The entry names the installed program by its full path, so it starts the right one whatever PATH is.
# The path is only known at install time (the prefix may be given to `cmake --install`).
install(CODE "
  set(bindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(bindir \"${CMAKE_INSTALL_BINDIR}\")
  endif()
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/${OMBRELAN_APP_ID}.desktop\" entry)
  string(REGEX REPLACE \"\\nExec=[^\\n]*\" \"\\nExec=\${bindir}/ombrelan %u\" entry \"\${entry}\")
  set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/${OMBRELAN_APP_ID}.desktop\")
  message(STATUS \"Installing: \${target}\")
  file(WRITE \"\${target}\" \"\${entry}\")
")

foreach(size_file IN ITEMS "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
  string(REPLACE ":" ";" parts "${size_file}")
  list(GET parts 0 size)
  list(GET parts 1 file)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
    RENAME ${OMBRELAN_APP_ID}.png)
endforeach()

# The copyright file a Debian package carries for its contents.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ombrelan)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ombrelan)
set(CPACK_PACKAGE_VENDOR "Ombrelan")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ombrelan developers <desktop@ombrelan.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop workbench for designing, sending and testing API requests")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ombrelan)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The runtime libraries are found by dpkg-shlibdeps from what the program links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_STRIP_FILES ON)
include(CPack)
