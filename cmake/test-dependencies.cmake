# What the tests need beyond the build's own dependencies, looked for in one
# place so that configuring can say in one line what is missing. Each check
# that fails adds "<what> (<Debian package>)" to SIGNPROBE_TEST_MISSING.
# A test that needs a new program or library adds its check here.

set(SIGNPROBE_TEST_MISSING "")

macro(signprobe_test_needs found what package)
  if(NOT ${found})
    list(APPEND SIGNPROBE_TEST_MISSING "${what} (${package})")
  endif()
endmacro()

find_package(GTest QUIET)
signprobe_test_needs(GTest_FOUND "GoogleTest" "libgtest-dev")

# Found the one way the scripts find it too.
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/softhsm-module
  OUTPUT_VARIABLE SIGNPROBE_TEST_SOFTHSM_MODULE OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE softhsm_module_status)
if(NOT softhsm_module_status EQUAL 0)
  set(SIGNPROBE_TEST_SOFTHSM_MODULE "")
endif()
signprobe_test_needs(SIGNPROBE_TEST_SOFTHSM_MODULE "SoftHSM2's module" "softhsm2")

find_program(SIGNPROBE_TEST_SOFTHSM2_UTIL softhsm2-util)
signprobe_test_needs(SIGNPROBE_TEST_SOFTHSM2_UTIL "softhsm2-util" "softhsm2")

find_program(SIGNPROBE_TEST_PKCS11_TOOL pkcs11-tool)
signprobe_test_needs(SIGNPROBE_TEST_PKCS11_TOOL "pkcs11-tool" "opensc")

find_program(SIGNPROBE_TEST_OPENSSL openssl)
signprobe_test_needs(SIGNPROBE_TEST_OPENSSL "openssl" "openssl")

list(JOIN SIGNPROBE_TEST_MISSING ", " SIGNPROBE_TEST_MISSING_TEXT)
