# What the tests need beyond the compiler, decided once when configuring. A
# test that lacks something is left out (disabled), and configuring names all
# that is missing in one message, with the command that installs it; where
# every test must run, that message stops configuring instead. Each test left
# out, and why, is also written into the build tree's tests_left_out.txt, one
# "TEST: WHY" a line, as a test run records a disabled test but not why.

set(tests_left_out_file ${CMAKE_BINARY_DIR}/tests_left_out.txt)
file(WRITE ${tests_left_out_file} "")

# Leaves the TESTS out for WHY.
function(leave_tests_out)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "WHY" "TESTS")
    set_tests_properties(${arg_TESTS} PROPERTIES DISABLED ON)
    foreach(test IN LISTS arg_TESTS)
        file(APPEND ${tests_left_out_file} "${test}: ${arg_WHY}\n")
    endforeach()
endfunction()

# Leaves the TESTS out for WHAT, which the Debian PACKAGES bring (none: WHAT
# says what it takes).
function(tests_lack)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "WHAT" "TESTS;PACKAGES")
    leave_tests_out(TESTS ${arg_TESTS} WHY "${arg_WHAT}")
    list(JOIN arg_TESTS ", " tests)
    set_property(GLOBAL APPEND PROPERTY hanscan_tests_left_out ${arg_TESTS})
    set_property(GLOBAL APPEND PROPERTY hanscan_test_lacks "${tests}: ${arg_WHAT}")
    set_property(GLOBAL APPEND PROPERTY hanscan_lacking_packages ${arg_PACKAGES})
endfunction()

# Sets RESULT to whether each program of the pairs of a program and its
# package is installed, on the PATH or in sbin.
function(programs_installed result)
    set(installed ON)
    while(ARGN)
        list(POP_FRONT ARGN program package)
        string(MAKE_C_IDENTIFIER "${program}_PROGRAM" variable)
        # The PATH alone, as the tests find their tools, and sbin.
        find_program(${variable} ${program} NO_CMAKE_SYSTEM_PATH PATHS /usr/sbin /sbin)
        if(NOT ${variable})
            set(installed OFF)
        endif()
    endwhile()
    set(${result} ${installed} PARENT_SCOPE)
endfunction()

# Leaves the TESTS out unless every program (on the PATH, or in sbin) and file
# is there: PROGRAMS and FILES take pairs of a name and the Debian package
# that brings it.
function(tests_need)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "TESTS;PROGRAMS;FILES")
    while(arg_PROGRAMS)
        list(POP_FRONT arg_PROGRAMS program package)
        programs_installed(installed ${program} ${package})
        if(NOT installed)
            tests_lack(TESTS ${arg_TESTS} WHAT "${program} is not installed" PACKAGES ${package})
        endif()
    endwhile()
    while(arg_FILES)
        list(POP_FRONT arg_FILES file package)
        if(NOT EXISTS ${file})
            tests_lack(TESTS ${arg_TESTS} WHAT "${file} is missing" PACKAGES ${package})
        endif()
    endwhile()
endfunction()

# Names what the tests left out lack, and how to install it; stops
# configuring there where REQUIRED is not empty, which says why every test
# must run. Sets LEFT_OUT to the tests left out.
function(report_tests_left_out left_out required)
    get_property(tests GLOBAL PROPERTY hanscan_tests_left_out)
    list(REMOVE_DUPLICATES tests)
    set(${left_out} ${tests} PARENT_SCOPE)
    get_property(lacks GLOBAL PROPERTY hanscan_test_lacks)
    if(NOT lacks)
        return()
    endif()
    get_property(packages GLOBAL PROPERTY hanscan_lacking_packages)
    list(REMOVE_DUPLICATES packages)
    list(SORT packages)
    list(JOIN lacks "\n  " lacks)
    list(JOIN packages " " packages)
    set(said "These tests are left out, for what this machine lacks:\n  ${lacks}")
    if(packages)  # none where what lacks is no package, whose way out its words name
        set(install "apt-get install --no-install-recommends ${packages}")
        if(packages MATCHES ":i386")
            set(install "dpkg --add-architecture i386 && apt-get update && ${install}")
        endif()
        string(APPEND said "\nTo install what is missing, as root: ${install}")
    endif()
    if(required)
        message(FATAL_ERROR "Every test must run (${required}). ${said}")
    endif()
    message(NOTICE "${said}")
endfunction()
