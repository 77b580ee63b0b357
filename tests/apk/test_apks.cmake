# The APK reader's test material (included by tests/CMakeLists.txt in both builds): real
# APKs made by Debian's aapt from tests/apk/fixtures, beside what `aapt dump` says of each
# (the oracle the tests compare with), archives written by Python's zipfile, and fuzz
# seeds. Built on this Linux machine in both builds, so the Windows tests under Wine read
# the same files.
find_program(KESTROVA_AAPT NAMES aapt REQUIRED)
find_program(KESTROVA_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
set(KESTROVA_FRAMEWORK_RES /usr/share/android-framework-res/framework-res.apk)
if(NOT EXISTS ${KESTROVA_FRAMEWORK_RES})
  message(FATAL_ERROR "${KESTROVA_FRAMEWORK_RES} is missing: install android-framework-res")
endif()
set(KESTROVA_TEST_APK_DIR ${CMAKE_BINARY_DIR}/test-apks CACHE INTERNAL
    "the APKs, archives and fuzz seeds made for the APK reader's tests")

file(GLOB_RECURSE KESTROVA_APK_FIXTURES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/apk/fixtures/*)
add_custom_command(
  OUTPUT ${KESTROVA_TEST_APK_DIR}/built.stamp
  COMMAND ${KESTROVA_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/apk/build_test_apks.py
          ${CMAKE_CURRENT_SOURCE_DIR}/apk/fixtures ${KESTROVA_TEST_APK_DIR}
          ${KESTROVA_FRAMEWORK_RES}
  COMMAND ${CMAKE_COMMAND} -E touch ${KESTROVA_TEST_APK_DIR}/built.stamp
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/apk/build_test_apks.py ${KESTROVA_APK_FIXTURES}
          ${KESTROVA_FRAMEWORK_RES}
  COMMENT "Building the test APKs with aapt")
add_custom_target(kestrova_test_apks ALL DEPENDS ${KESTROVA_TEST_APK_DIR}/built.stamp)
add_dependencies(kestrova_unit_tests kestrova_test_apks)

# The tests read the folder by its Linux path; under Wine the same folder is on drive Z:,
# which a new prefix maps to the Linux root.
if(WIN32)
  set(KESTROVA_TEST_APK_PATH "Z:${KESTROVA_TEST_APK_DIR}")
else()
  set(KESTROVA_TEST_APK_PATH "${KESTROVA_TEST_APK_DIR}")
endif()
target_compile_definitions(kestrova_unit_tests PRIVATE
  KESTROVA_TEST_APK_DIR="${KESTROVA_TEST_APK_PATH}")
