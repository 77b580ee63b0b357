# End-to-end tests of the Windows program under Wine (included by tests/CMakeLists.txt in
# the Windows build). Each test is a run of tests/e2e_wine/run.sh: it makes a network
# namespace and a Wine prefix of its own (a copy of the template prefix named by
# KESTROVA_WINE_TEMPLATE, which scripts/test-windows.sh prepares), starts the .exe there
# and talks to it with curl. Needs root (ip netns).

# The fake relay is a Linux program (TLS through OpenSSL): built by the host compiler.
set(KESTROVA_HOST_FAKE_RELAY ${CMAKE_BINARY_DIR}/host/fake_relay)
add_custom_command(
  OUTPUT ${KESTROVA_HOST_FAKE_RELAY}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
  COMMAND g++ -std=c++23 -O1 -o ${KESTROVA_HOST_FAKE_RELAY}
          ${CMAKE_CURRENT_SOURCE_DIR}/fakes/programs/fake_relay.cpp -lssl -lcrypto -pthread
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fakes/programs/fake_relay.cpp
  COMMENT "Building the fake relay for the host")
add_custom_target(host_fake_relay ALL DEPENDS ${KESTROVA_HOST_FAKE_RELAY})

set(KESTROVA_WINE_E2E_ENV
  "KESTROVA_BRIDGE_EXE=$<TARGET_FILE:kestrova-desktop-bridge>"
  "KESTROVA_FAKE_ADB_EXE=$<TARGET_FILE:fake_adb>"
  "KESTROVA_TRUST_ROOT_EXE=$<TARGET_FILE:trust_root_win>"
  "KESTROVA_FAKE_RELAY=${KESTROVA_HOST_FAKE_RELAY}"
  "KESTROVA_TEST_APK_DIR=${KESTROVA_TEST_APK_DIR}")
foreach(test startup adb_script_refused upload_install shell relay_install scan builtin_install
             relay_builtin_install bundle_builtin_install)
  add_test(NAME wine_e2e.${test}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e_wine/run.sh ${test})
  set_tests_properties(wine_e2e.${test} PROPERTIES
    ENVIRONMENT "${KESTROVA_WINE_E2E_ENV}" LABELS e2e_wine TIMEOUT 180)
endforeach()
