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

# Other real modules: NSS's softoken and its tools, p11-kit's remoting.
find_file(SIGNPROBE_TEST_SOFTOKN_MODULE libsoftokn3.so
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib64 /usr/lib
  NO_DEFAULT_PATH
  DOC "NSS's softoken used by the tests")
signprobe_test_needs(SIGNPROBE_TEST_SOFTOKN_MODULE "NSS's softoken" "libnss3")
find_program(SIGNPROBE_TEST_CERTUTIL certutil)
signprobe_test_needs(SIGNPROBE_TEST_CERTUTIL "certutil" "libnss3-tools")
find_program(SIGNPROBE_TEST_PK12UTIL pk12util)
signprobe_test_needs(SIGNPROBE_TEST_PK12UTIL "pk12util" "libnss3-tools")
find_program(SIGNPROBE_TEST_P11KIT_PROGRAM p11-kit)
signprobe_test_needs(SIGNPROBE_TEST_P11KIT_PROGRAM "p11-kit" "p11-kit")
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_get_variable(SIGNPROBE_TEST_P11KIT_MODULE_PATH p11-kit-1 p11_module_path)
endif()
find_file(SIGNPROBE_TEST_P11KIT_CLIENT p11-kit-client.so
  PATHS ${SIGNPROBE_TEST_P11KIT_MODULE_PATH} NO_DEFAULT_PATH
  DOC "p11-kit's remoting client module used by the tests")
signprobe_test_needs(SIGNPROBE_TEST_P11KIT_CLIENT "p11-kit-client.so" "p11-kit-modules")

# The smart-card stack: pcscd, vpcd, libcacard's emulated card, OpenSC.
if(PkgConfig_FOUND)
  pkg_check_modules(SPTEST_CACARD QUIET IMPORTED_TARGET libcacard)
  pkg_check_modules(SPTEST_PCSC QUIET IMPORTED_TARGET libpcsclite)
endif()
signprobe_test_needs(SPTEST_CACARD_FOUND "libcacard" "libcacard-dev")
signprobe_test_needs(SPTEST_PCSC_FOUND "libpcsclite" "libpcsclite-dev")
find_file(SIGNPROBE_TEST_OPENSC_MODULE opensc-pkcs11.so
  PATHS /usr/lib/x86_64-linux-gnu /usr/lib64 /usr/lib /usr/local/lib
  PATH_SUFFIXES "" pkcs11
  NO_DEFAULT_PATH
  DOC "OpenSC's PKCS#11 module, used by the smart-card tests")
signprobe_test_needs(SIGNPROBE_TEST_OPENSC_MODULE "opensc-pkcs11.so" "opensc-pkcs11")
# Yubico's module on the emulated PIV card.
find_file(SIGNPROBE_TEST_YKCS11_MODULE libykcs11.so
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib64 /usr/lib
  NO_DEFAULT_PATH
  DOC "Yubico's PKCS#11 module, used by the PIV card tests")
signprobe_test_needs(SIGNPROBE_TEST_YKCS11_MODULE "libykcs11.so" "ykcs11")
find_file(SIGNPROBE_TEST_VPCD_DRIVER libifdvpcd.so PATHS /usr/lib/pcsc/drivers/serial NO_DEFAULT_PATH)
signprobe_test_needs(SIGNPROBE_TEST_VPCD_DRIVER "vpcd" "vsmartcard-vpcd")
find_program(SIGNPROBE_TEST_PCSCD_PROGRAM pcscd PATHS /usr/sbin /sbin)
signprobe_test_needs(SIGNPROBE_TEST_PCSCD_PROGRAM "pcscd" "pcscd")
find_program(SIGNPROBE_TEST_UNSHARE_PROGRAM unshare PATHS /usr/bin /bin)
signprobe_test_needs(SIGNPROBE_TEST_UNSHARE_PROGRAM "unshare" "util-linux")
find_program(SIGNPROBE_TEST_IP_PROGRAM ip PATHS /usr/sbin /sbin)
signprobe_test_needs(SIGNPROBE_TEST_IP_PROGRAM "ip" "iproute2")

# opencryptoki's software token and a TPM 2.0 token: the modules, and the
# daemons and tools behind them.
set(SIGNPROBE_TEST_MODULE_DIRS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkcs11 /usr/lib/pkcs11 /usr/lib64/pkcs11)
find_file(SIGNPROBE_TEST_OPENCRYPTOKI_MODULE libopencryptoki.so PATHS ${SIGNPROBE_TEST_MODULE_DIRS}
  NO_DEFAULT_PATH DOC "opencryptoki's PKCS#11 module used by the tests")
signprobe_test_needs(SIGNPROBE_TEST_OPENCRYPTOKI_MODULE "libopencryptoki.so" "opencryptoki")
find_file(SIGNPROBE_TEST_TPM2_PKCS11_MODULE libtpm2_pkcs11.so PATHS ${SIGNPROBE_TEST_MODULE_DIRS}
  NO_DEFAULT_PATH DOC "tpm2-pkcs11's PKCS#11 module used by the tests")
signprobe_test_needs(SIGNPROBE_TEST_TPM2_PKCS11_MODULE "libtpm2_pkcs11.so" "libtpm2-pkcs11-1")
find_file(SIGNPROBE_TEST_TABRMD_TCTI libtss2-tcti-tabrmd.so.0 PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib64 /usr/lib
  NO_DEFAULT_PATH DOC "tpm2-abrmd's TCTI, through which tpm2-pkcs11 reaches the TPM")
signprobe_test_needs(SIGNPROBE_TEST_TABRMD_TCTI "libtss2-tcti-tabrmd.so.0" "libtss2-tcti-tabrmd0")
# Daemons and administration tools live in /usr/sbin, which an ordinary
# user's PATH does not hold: each is found where its package puts it, and
# the fixtures run it by that full path (SIGNPROBE_TEST_PROGRAM_<name>, one
# compile definition each in SIGNPROBE_TEST_PROGRAM_DEFINITIONS).
set(SIGNPROBE_TEST_PROGRAM_DEFINITIONS "")
foreach(tool pkcsslotd:opencryptoki pkcsconf:opencryptoki swtpm:swtpm tpm2-abrmd:tpm2-abrmd
             tpm2_ptool:libtpm2-pkcs11-tools tpm2_createprimary:tpm2-tools dbus-daemon:dbus-daemon
             gdbus:libglib2.0-bin gcore:gdb)
  string(REPLACE ":" ";" parts ${tool})
  list(GET parts 0 program)
  list(GET parts 1 package)
  string(MAKE_C_IDENTIFIER "SIGNPROBE_TEST_PROGRAM_${program}" variable)
  find_program(${variable} ${program} PATHS /usr/sbin /sbin /usr/bin /bin)
  signprobe_test_needs(${variable} "${program}" "${package}")
  list(APPEND SIGNPROBE_TEST_PROGRAM_DEFINITIONS "${variable}=\"${${variable}}\"")
endforeach()


# The JSON report's tests validate every document against the schema with
# python3-jsonschema; the fleet example runs through Ansible.
find_program(SIGNPROBE_TEST_PYTHON3 python3)
set(SIGNPROBE_TEST_JSONSCHEMA FALSE)
if(SIGNPROBE_TEST_PYTHON3)
  execute_process(COMMAND ${SIGNPROBE_TEST_PYTHON3} -c "import jsonschema"
    RESULT_VARIABLE jsonschema_status OUTPUT_QUIET ERROR_QUIET)
  if(jsonschema_status EQUAL 0)
    set(SIGNPROBE_TEST_JSONSCHEMA TRUE)
  endif()
endif()
signprobe_test_needs(SIGNPROBE_TEST_JSONSCHEMA "Python's jsonschema" "python3-jsonschema")
find_program(SIGNPROBE_TEST_ANSIBLE_PLAYBOOK ansible-playbook)
signprobe_test_needs(SIGNPROBE_TEST_ANSIBLE_PLAYBOOK "ansible-playbook" "ansible-core")

# A zone far from UTC for the health and JSON tests' second pass; without its
# file the C library would take UTC and the pass would prove nothing.
set(SIGNPROBE_TEST_FAR_TIME_ZONE Pacific/Kiritimati)
find_file(SIGNPROBE_TEST_FAR_TIME_ZONE_FILE ${SIGNPROBE_TEST_FAR_TIME_ZONE} PATHS /usr/share/zoneinfo NO_DEFAULT_PATH)
signprobe_test_needs(SIGNPROBE_TEST_FAR_TIME_ZONE_FILE "the time zone ${SIGNPROBE_TEST_FAR_TIME_ZONE}" "tzdata")

# The tree's own checks: scripts/format-check runs clang-format.
find_program(SIGNPROBE_TEST_CLANG_FORMAT clang-format)
signprobe_test_needs(SIGNPROBE_TEST_CLANG_FORMAT "clang-format" "clang-format")

# --metrics: Prometheus' promtool checks the text and the alert rules,
# node_exporter's textfile collector serves the file, systemd checks the units.
find_program(SIGNPROBE_TEST_PROMTOOL promtool)
signprobe_test_needs(SIGNPROBE_TEST_PROMTOOL "promtool" "prometheus")
find_program(SIGNPROBE_TEST_NODE_EXPORTER prometheus-node-exporter)
signprobe_test_needs(SIGNPROBE_TEST_NODE_EXPORTER "prometheus-node-exporter" "prometheus-node-exporter")
find_program(SIGNPROBE_TEST_SYSTEMD_ANALYZE systemd-analyze)
signprobe_test_needs(SIGNPROBE_TEST_SYSTEMD_ANALYZE "systemd-analyze" "systemd")

list(JOIN SIGNPROBE_TEST_MISSING ", " SIGNPROBE_TEST_MISSING_TEXT)
