# The install tree keeps the app bundle's layout, so the daemon inside it follows its bundle
# rules (".app/Contents/"):
#   Skeldrin.app/Contents/MacOS/Skeldrin
#   Skeldrin.app/Contents/Info.plist
#   Skeldrin.app/Contents/Resources/bin/{skeldrin,skeldrin-dnssd}
#   Skeldrin.app/Contents/Resources/skeldrin-test.yml (the onboarding's sample workflow)
#   Skeldrin.app/Contents/Library/systemd/com.skeldrin.daemon.service
# plus a launcher entry and its icon under share/, and bin/skeldrin, a link to the bundle's daemon
# so the skeldrin command is at hand where the prefix's bin is on PATH.
set(SKELDRIN_BUNDLE_ID "com.skeldrin.app" CACHE STRING "The app bundle's identifier")
set(SKELDRIN_BUILD_NUMBER "1" CACHE STRING "The bundle's build number (CFBundleVersion)")
set(SKELDRIN_FEED_URL "" CACHE STRING "Address of the app's update feed; empty: no self-update")
include(${CMAKE_CURRENT_LIST_DIR}/feedurl.cmake)
skeldrin_feed_url_entry("${SKELDRIN_FEED_URL}" "${SKELDRIN_TEST_HOOKS}" SKELDRIN_FEED_URL_ENTRY)

set(contents Skeldrin.app/Contents)
configure_file(${CMAKE_CURRENT_LIST_DIR}/Info.plist.in ${CMAKE_CURRENT_BINARY_DIR}/Info.plist @ONLY)

install(TARGETS Skeldrin RUNTIME DESTINATION ${contents}/MacOS)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/Info.plist DESTINATION ${contents})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/skeldrin-test.yml DESTINATION ${contents}/Resources)
if(TARGET skeldrin AND TARGET skeldrin-dnssd)
  install(TARGETS skeldrin skeldrin-dnssd RUNTIME DESTINATION ${contents}/Resources/bin)
  # Relative, so the link follows a prefix moved as a whole. A program of another kind at that
  # place (a standalone skeldrin the user put there) is left alone.
  install(CODE [[
    set(link "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/skeldrin")
    if(EXISTS "${link}" AND NOT IS_SYMLINK "${link}")
      message(WARNING "${link} is not a link to the bundle's daemon; it is left in place")
    else()
      file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
      file(CREATE_LINK "../Skeldrin.app/Contents/Resources/bin/skeldrin" "${link}" SYMBOLIC)
      message(STATUS "Installing: ${link}")
    endif()
  ]])
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/com.skeldrin.app.svg
        DESTINATION share/icons/hicolor/scalable/apps)

# The unit and the launcher entry name programs by their installed paths, which are known only
# when installing (cmake --install --prefix).
install(CODE "set(SKELDRIN_BUNDLE_SRC \"${CMAKE_CURRENT_LIST_DIR}\")")
# The unit's text is the daemon's own renderer's (skeldrin-render-unit), which the app also
# writes when it moves the unit to the place the bundle lies.
install(CODE "set(SKELDRIN_RENDER_UNIT \"$<TARGET_FILE:skeldrin-render-unit>\")")
# Whatever builds the app builds the renderer its install runs.
add_dependencies(Skeldrin skeldrin-render-unit)
install(CODE [[
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  if(NOT prefix MATCHES "^/")
    message(FATAL_ERROR "install prefix ${prefix} must be absolute")
  endif()
  if(prefix MATCHES "[\"'`$\\\\\n\r\t]")
    message(FATAL_ERROR "install prefix ${prefix} holds a quote, backslash, $ or control character")
  endif()
  # Desktop entries split at blanks and expand %-specifiers; a path with anything but plain
  # path characters goes in double quotes.
  function(skeldrin_exec_word path out)
    string(REPLACE "%" "%%" escaped "${path}")
    if(NOT path MATCHES "^[A-Za-z0-9/._,:+=@-]+$")
      set(escaped "\"${escaped}\"")
    endif()
    set(${out} "${escaped}" PARENT_SCOPE)
  endfunction()
  set(contents "${prefix}/Skeldrin.app/Contents")
  execute_process(COMMAND "${SKELDRIN_RENDER_UNIT}" "${contents}/Resources/bin/skeldrin"
                  OUTPUT_VARIABLE unit ERROR_VARIABLE why RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the daemon's unit for ${contents}: ${why}")
  endif()
  file(WRITE "$ENV{DESTDIR}${contents}/Library/systemd/com.skeldrin.daemon.service" "${unit}")
  message(STATUS "Installing: $ENV{DESTDIR}${contents}/Library/systemd/com.skeldrin.daemon.service")
  skeldrin_exec_word("${contents}/MacOS/Skeldrin" EXEC)
  file(READ "${SKELDRIN_BUNDLE_SRC}/com.skeldrin.app.desktop.in" entry)
  string(REPLACE "__EXEC__" "${EXEC}" entry "${entry}")
  file(WRITE "$ENV{DESTDIR}${prefix}/share/applications/com.skeldrin.app.desktop" "${entry}")
  message(STATUS "Installing: $ENV{DESTDIR}${prefix}/share/applications/com.skeldrin.app.desktop")
]])
