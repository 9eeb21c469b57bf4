# The update feed's address in the bundle's Info.plist. Without one the app does not update
# itself (its updates come from wherever it was installed from). Only a build with the test
# hooks (SKELDRIN_TEST_HOOKS) takes http too, for feeds served on loopback by the tests; every
# other build, whatever its type, takes https only.
#   skeldrin_feed_url_entry(<url> <test hooks> <out>): <out> is the plist entry, empty for none.
# Run as a script (cmake -DURL=... -DTEST_HOOKS=ON|OFF -DOUT=<file> -P feedurl.cmake) it writes
# the bundle's Info.plist with that entry to <file>.
function(skeldrin_feed_url_entry url hooks out)
  if(url STREQUAL "")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  if(hooks)
    set(schemes "https?")
  else()
    set(schemes "https")
  endif()
  # A host, then a path or query of plain URL characters: nothing the plist would read as markup.
  if(NOT url MATCHES "^${schemes}://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~/?=%+,;:@!$()*-]*)?$"
     OR url MATCHES "[&<>\"']")
    if(NOT hooks)
      message(FATAL_ERROR "SKELDRIN_FEED_URL must be a plain https address in a build without "
                          "the test hooks: ${url}")
    endif()
    message(FATAL_ERROR "SKELDRIN_FEED_URL must be a plain http or https address: ${url}")
  endif()
  set(${out} "\t<key>SkeldrinFeedURL</key>\n\t<string>${url}</string>\n" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  skeldrin_feed_url_entry("${URL}" "${TEST_HOOKS}" SKELDRIN_FEED_URL_ENTRY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/Info.plist.in ${OUT} @ONLY)
endif()
