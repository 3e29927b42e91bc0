# Tests of the Windows build made on Linux (included by tests/CMakeLists.txt).
set(VEX_GTEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest sources")
set(VEX_HOST_BUILD ${PROJECT_SOURCE_DIR}/build CACHE PATH
    "Native build tree whose e2e_runner runs the end-to-end cases")
set(VEX_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)

# Every test runs after Wine's background programs are up: started by the
# first test of a run they would keep its output pipe (and CTest) waiting.
add_test(NAME win32_wine_start COMMAND ${VEX_WINE_RUN} --start)
set_tests_properties(win32_wine_start PROPERTIES FIXTURES_SETUP wine)
set(VEX_WIN32_UNIT_TESTS array_test compiler_codegen_test compiler_frontend_test compiler_fuzz_test
    compiler_image_writer_test foreign_test format_test pack_test regex_builtins_test regex_compile_test
    regex_differential_test regex_match_test values_test io_fields_test io_record_test io_sources_test
    io_stream_test files_test console_test startup_test strings_test)
# Programs not built for Windows: the binder, dropkiln, engine, loader,
# platform and signals tests drive POSIX processes, terminals and signals
# directly (fork, pseudo-terminals, kill, SIGALRM); their Windows
# counterparts run under Wine in tests/win32/wine_checks.py and win32.cases.
# The report test builds but expects LF line ends in every message (Windows
# writes CR LF); it is not converted yet.  The console test keeps its key
# decoding part on Windows.
# Single tests left out on Windows, with the reason:
# - CompilerSpeed.*: a time limit for native runs; under Wine an i386 build
#   runs slower.
# - InternalFormatter.AgreesWithCPrintf, Values.ScannedValuesMatchStrtod:
#   their reference is the C library's printf and strtod, which on Windows
#   round differently (and ignore widths after rounding up); the same
#   conversions are checked against glibc on Linux.
# - ForeignNames.LibraryNamesAreTriedInTheirShortForms,
#   Foreign.EntryPointIsKeptAfterTheFirstCall, Foreign.MalformedDescriptors*:
#   they load Linux libraries (libffi, libm.so.6, libc.so.6); the Windows
#   libraries are called end to end in win32.cases.
# - Foreign.CallbackWordsAreIntsWhenTheyFit32BitsElseWholeAddresses: it
#   passes a 64-bit address, which a 32-bit word cannot hold.
# - StreamTest.CommandsSeeOutputPrintedBeforeThem: Wine's command
#   interpreter opens a redirected or typed file without sharing writes, so a
#   command cannot read a file the program still holds open for writing.
set(VEX_WIN32_EXCLUDED "CompilerSpeed.*:InternalFormatter.AgreesWithCPrintf:Values.ScannedValuesMatchStrtod")
string(APPEND VEX_WIN32_EXCLUDED ":ForeignNames.LibraryNamesAreTriedInTheirShortForms"
       ":Foreign.EntryPointIsKeptAfterTheFirstCall:Foreign.MalformedDescriptorsAreInternalErrors"
       ":Foreign.CallbackWordsAreIntsWhenTheyFit32BitsElseWholeAddresses"
       ":StreamTest.CommandsSeeOutputPrintedBeforeThem")

if(EXISTS ${VEX_GTEST_SOURCE}/CMakeLists.txt)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VEX_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # The unit tests that build for Windows (the others drive POSIX terminals,
  # processes or descriptors directly).
  foreach(test_name ${VEX_WIN32_UNIT_TESTS})
    add_executable(${test_name} unit/${test_name}.cpp)
    target_link_libraries(${test_name} PRIVATE vexrt gtest gtest_main)
    if(TARGET vexc_lib)
      target_link_libraries(${test_name} PRIVATE vexc_lib)
    endif()
    target_compile_definitions(${test_name} PRIVATE
      VEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VEX_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    set_target_properties(${test_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME win32_${test_name} COMMAND ${test_name} --gtest_filter=-${VEX_WIN32_EXCLUDED})
    set_tests_properties(win32_${test_name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 600)
  endforeach()
else()
  message(WARNING "GoogleTest sources not found in ${VEX_GTEST_SOURCE}: no unit tests for Windows")
endif()

# End-to-end cases: the runner of the native tree starts the .exe programs
# through the Wine wrapper.
set(VEX_HOST_RUNNER ${VEX_HOST_BUILD}/tests/e2e_runner)
file(GLOB VEX_E2E_CASES CONFIGURE_DEPENDS e2e/*.cases)
foreach(case_file ${VEX_E2E_CASES})
  get_filename_component(case_name ${case_file} NAME_WE)
  add_test(NAME win32_e2e_${case_name}
           COMMAND ${VEX_HOST_RUNNER} --bin ${CMAKE_BINARY_DIR}/bin --wine ${VEX_WINE_RUN} ${case_file})
  set_tests_properties(win32_e2e_${case_name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900
                       FIXTURES_REQUIRED wine)
endforeach()

# Both systems at once and the console: binding across systems, images moving
# between them, getkey through a pseudo-terminal, the uninstaller on a fake
# installation under the Wine drive C:.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME win32_wine_checks
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/win32/wine_checks.py
                   --host-bin ${VEX_HOST_BUILD}/bin --win-bin ${CMAKE_BINARY_DIR}/bin
                   --wine ${VEX_WINE_RUN} --prefix ${VEX_WINEPREFIX})
  set_tests_properties(win32_wine_checks PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED wine)
endif()
