# The signature block of a report, shown and read by the tests' own account
# of it (tests/support/signature_block.h), for the scripts. One definition
# for both builds: the tests include it (build/tests/signature-dump), and so
# does the Wine check's folder (build-windows/tests/windows/signature-dump.exe).
add_executable(signature-dump ${CMAKE_CURRENT_LIST_DIR}/signature_dump.cpp)
target_include_directories(signature-dump PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
