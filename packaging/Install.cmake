# `cmake --install <build> --prefix <dir>` (or `make install PREFIX=<dir>`): a self-contained tree.
# The programs keep their settings file, logs, web folder and default database beside themselves,
# so everything lives under one folder:
#   <dir>/NimboConsole, <dir>/NimboDesktop     the programs
#   <dir>/NimboConsole.ini                     default settings (an existing file is kept)
#   <dir>/www/                                 the web folder (document root, uploads)
#   <dir>/docs/                                the documentation
#   <dir>/lib/systemd/system/nimbo.service     the service unit, with this prefix filled in
foreach(program NimboConsole NimboDesktop)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION .)
  endif()
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION docs)
install(DIRECTORY DESTINATION www/Downloads)
# The settings file holds the operator's edits and the saved traffic totals: a reinstall never
# replaces it.
install(CODE "
  set(ini \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/NimboConsole.ini\")
  if(EXISTS \"\${ini}\")
    message(STATUS \"Kept: \${ini}\")
  else()
    file(INSTALL \"${PROJECT_SOURCE_DIR}/packaging/NimboConsole.ini\" DESTINATION \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  endif()
  set(NIMBO_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/nimbo.service\"
                 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/nimbo.service\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/nimbo.service\")
")
