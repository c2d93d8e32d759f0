# The Windows tests on an x86-64 Linux machine, tests of this build tree. Each
# flavour is cross-built into a tree of its own by a fixture; its suite,
# windows_tests.exe, then runs under Wine as CMake's cross-compiling emulators
# do, and Python checks its PE files and its zip. The 64-bit programs run
# under the host's wine64; the 32-bit ones under the host's 32-bit Wine, or,
# where this machine cannot run 32-bit code, under 32-bit Wine in an emulated
# guest (wine32_guest.sh). Each host Wine has one prefix in this build tree,
# made by a fixture and shared by its tests, whose server a cleanup fixture
# ends; Wine's settings, from wine.env, are each test's environment.

include(${CMAKE_CURRENT_LIST_DIR}/wine32_route.cmake)

# Wine's settings for every run, from wine.env, which the guest reads too.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/wine.env wine_settings REGEX "^[A-Z_]+=")
foreach(setting IN LISTS wine_settings)
    string(REGEX MATCH "^([A-Z_]+)=(.*)$" _ "${setting}")
    set(wine_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
set(wine_loader_win64 /usr/lib/wine/wine64)
set(wine_loader_win32 /usr/lib/wine/wine)
set(wine_server /usr/lib/wine/wineserver)  # Debian's, which picks the server of the prefix

# The environment of the host's Wine of ARCHITECTURE (win64 or win32), in this
# tree's prefix for it, as a test's ENVIRONMENT_MODIFICATION; with
# SERVICES_OFF, without the services that console programs need not, as for
# the runs.
function(host_wine_environment architecture result)
    cmake_parse_arguments(PARSE_ARGV 2 arg "SERVICES_OFF" "" "")
    set(dll_overrides "${wine_WINEDLLOVERRIDES}")
    if(arg_SERVICES_OFF)
        string(APPEND dll_overrides "\\;${wine_SERVICES_OFF}")  # escaped: one value
    endif()
    set(${result} DISPLAY=unset: WINEPREFIX=set:${CMAKE_CURRENT_BINARY_DIR}/wine-${architecture}
        WINEARCH=set:${architecture} WINEDEBUG=set:${wine_WINEDEBUG}
        "WINEDLLOVERRIDES=set:${dll_overrides}" PARENT_SCOPE)
endfunction()

# The prefix of ARCHITECTURE, made once and brought up to date by Wine itself
# after an upgrade: wineboot goes on setting it up after it returns, until its
# server ends. Its server is ended once the tests that use it have run, with
# whatever a hung test left running in it, so that no Wine process outlives
# them; a test before it shows that on a hung program.
function(add_wine_prefix architecture)
    host_wine_environment(${architecture} environment)
    add_test(NAME wine_prefix_${architecture}
        COMMAND /bin/sh -c "\"$0\" wineboot --init && exec \"$1\" --wait"
            ${wine_loader_${architecture}} ${wine_server})
    # --kill fails where no server runs: the verdict is that none is left. (A
    # newline, as a list would split at a semicolon.)
    set(server_end /bin/sh -c "\"$0\" --kill\nexec \"$0\" --wait" ${wine_server})
    add_test(NAME wine_server_end_${architecture} COMMAND ${server_end})
    add_test(NAME wine_hang_ended_${architecture}
        COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/hung_wine_ended.py
            ${wine_loader_${architecture}} ${server_end})
    set(tests wine_prefix_${architecture} wine_server_end_${architecture}
        wine_hang_ended_${architecture})
    set_tests_properties(${tests} PROPERTIES
        ENVIRONMENT_MODIFICATION "${environment}" LABELS windows)
    set_tests_properties(wine_prefix_${architecture} PROPERTIES
        FIXTURES_SETUP wine_${architecture} TIMEOUT 600)
    set_tests_properties(wine_hang_ended_${architecture} PROPERTIES
        FIXTURES_CLEANUP wine_${architecture} TIMEOUT 180)
    set_tests_properties(wine_server_end_${architecture} PROPERTIES
        FIXTURES_CLEANUP wine_${architecture} DEPENDS wine_hang_ended_${architecture} TIMEOUT 60)
endfunction()

# Where the 32-bit programs run: chosen from whether this machine's kernel
# runs 32-bit x86 code, asked at each configure (it takes milliseconds), and
# from what each route has; where a route lacks something, the 32-bit tests
# are left out, naming it, or configuring stops where the route is forced.
check_kernel_runs_32_bit(${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/runs-32-bit kernel_refuses_32_bit)
# CI's fresh roots read it, to run the README's 32-bit programs under Wine
# where the kernel lets them.
set(HANSCAN_KERNEL_REFUSES_32_BIT "${kernel_refuses_32_bit}" CACHE INTERNAL
    "Why this machine's kernel does not run 32-bit x86 code; empty where it does")
set(guest ${CMAKE_CURRENT_BINARY_DIR}/wine32-guest)
set(guest_needs qemu-system-x86_64 qemu-system-x86 mmdebstrap mmdebstrap genext2fs genext2fs
                resize2fs e2fsprogs)
execute_process(COMMAND id -u OUTPUT_VARIABLE user_id OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT user_id STREQUAL "0")  # mmdebstrap maps the guest's users to the caller's subordinate ids
    list(APPEND guest_needs newuidmap uidmap)
endif()
set(guest_lacks "")
set(guest_packages "")
while(guest_needs)
    list(POP_FRONT guest_needs program package)
    programs_installed(installed ${program} ${package})
    if(NOT installed)
        list(APPEND guest_lacks "${program} is not installed")
        list(APPEND guest_packages ${package})
    endif()
endwhile()
if(NOT EXISTS ${guest}/key)
    # What keeps the guest from being built here, one lack a line.
    execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/guest_lacks.py
        OUTPUT_VARIABLE namespace_lacks OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE "\n" ";" namespace_lacks "${namespace_lacks}")
    list(APPEND guest_lacks ${namespace_lacks})
endif()
if(EXISTS ${wine_loader_win32})
    set(host_wine32_ready ON)
else()
    set(host_wine32_ready OFF)
endif()
if(guest_lacks)
    set(guest_ready OFF)
else()
    set(guest_ready ON)
endif()
choose_wine32_route("${HANSCAN_WINE32}" "${kernel_refuses_32_bit}" ${host_wine32_ready}
    ${guest_ready} wine32_route wine32_why)
if(NOT wine32_route)
    message(FATAL_ERROR "${wine32_why}")
endif()
set(HANSCAN_WINE32_ROUTE ${wine32_route} CACHE INTERNAL "Where the 32-bit Windows programs run")

# Each flavour: its preset's toolchain, and the Wine that runs its suite, as a
# command that runs the program given after it, with its environment.
set(windows_flavours i686 x86_64 clang-cl)
set(toolchain_i686 mingw-i686.cmake)
set(toolchain_x86_64 mingw-x86_64.cmake)
set(toolchain_clang-cl clang-cl-x86_64.cmake)
set(emulator_x86_64 ${wine_loader_win64})
host_wine_environment(win64 wine_environment_x86_64 SERVICES_OFF)
set(emulator_clang-cl ${emulator_x86_64})
set(wine_environment_clang-cl "${wine_environment_x86_64}")  # quoted: its escaped ; kept
if(wine32_route STREQUAL "host")
    set(emulator_i686 ${wine_loader_win32})
    host_wine_environment(win32 wine_environment_i686 SERVICES_OFF)
    set(wine_fixture_i686 wine_win32)
else()
    set(emulator_i686 ${CMAKE_CURRENT_LIST_DIR}/wine32_guest.sh ${guest})
    # There a process start takes seconds: the suite's controls, which check
    # the suite and not the programs, run in the 64-bit flavours' suites, and
    # would double its time.
    set(suite_arguments_i686 --without-controls)
    set(wine_fixture_i686 wine32_guest)
endif()
set(wine_fixture_x86_64 wine_win64)
set(wine_fixture_clang-cl wine_win64)
# The PE and zip checks of test_windows_files.py, by class.
set(check_class_pe PortableExecutables)
set(check_class_zip ZipPackage)

get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
foreach(flavour IN LISTS windows_flavours)
    string(MAKE_C_IDENTIFIER "${flavour}" id)
    set(tree ${CMAKE_CURRENT_BINARY_DIR}/windows-${flavour})
    set(programs_folder ${tree})
    set(configuration "")
    if(multi_config)
        set(configuration --build-config $<CONFIG>)
        string(APPEND programs_folder /$<CONFIG>)
    endif()
    # Configured and built as the flavour's preset does, with its tests.
    add_test(NAME windows_build_${id}
        COMMAND ${CMAKE_CTEST_COMMAND} --build-and-test ${PROJECT_SOURCE_DIR} ${tree}
            --build-generator ${CMAKE_GENERATOR} --build-makeprogram ${CMAKE_MAKE_PROGRAM}
            --build-noclean ${configuration}
            --build-options --toolchain ${PROJECT_SOURCE_DIR}/cmake/${toolchain_${flavour}}
                -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
                -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR})
    set_tests_properties(windows_build_${id} PROPERTIES FIXTURES_SETUP windows_${id} TIMEOUT 900)
    add_test(NAME windows_programs_${id}
        COMMAND ${emulator_${flavour}} ${programs_folder}/windows_tests.exe ${suite_arguments_${flavour}}
        COMMAND_EXPAND_LISTS)
    set_tests_properties(windows_programs_${id} PROPERTIES
        FIXTURES_REQUIRED "windows_${id};${wine_fixture_${flavour}}" TIMEOUT 600
        ENVIRONMENT_MODIFICATION "${wine_environment_${flavour}}")
    # The suite's verdict reaches CTest through the same command: with hanexpand
    # in place of hanreduce its cases fail by their listings, and so must it.
    # Its controls check its cases, not its exit status: left out, for speed.
    add_test(NAME windows_verdict_${id}
        COMMAND ${emulator_${flavour}} ${programs_folder}/windows_tests.exe --without-controls
            --hanreduce hanexpand.exe
        COMMAND_EXPAND_LISTS)
    set_tests_properties(windows_verdict_${id} PROPERTIES WILL_FAIL ON
        FIXTURES_REQUIRED "windows_${id};${wine_fixture_${flavour}}" TIMEOUT 600
        ENVIRONMENT_MODIFICATION "${wine_environment_${flavour}}")
    foreach(check IN ITEMS pe zip)
        add_test(NAME windows_${check}_${id}
            COMMAND Python3::Interpreter -m unittest -v test_windows_files.${check_class_${check}})
        set_tests_properties(windows_${check}_${id} PROPERTIES
            FIXTURES_REQUIRED windows_${id} TIMEOUT 300
            WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
            ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;WINDOWS_FLAVOUR=${flavour};WINDOWS_PROGRAMS=${programs_folder}")
    endforeach()
    set(windows_tests_${id} windows_build_${id} windows_programs_${id} windows_verdict_${id}
        windows_pe_${id} windows_zip_${id})
    set_tests_properties(${windows_tests_${id}} PROPERTIES LABELS windows)
endforeach()

add_wine_prefix(win64)
if(wine32_route STREQUAL "host")
    add_wine_prefix(win32)
else()
    # Built once in this tree, and again where its scripts have changed.
    add_test(NAME wine32_guest COMMAND ${CMAKE_CURRENT_LIST_DIR}/wine32_guest.sh --build ${guest})
    set_tests_properties(wine32_guest PROPERTIES
        FIXTURES_SETUP wine32_guest TIMEOUT 2700 LABELS windows)
endif()

# What each flavour needs beyond Python and CMake.
tests_need(TESTS ${windows_tests_i686}
    PROGRAMS i686-w64-mingw32-g++ g++-mingw-w64-i686
             i686-w64-mingw32-objdump binutils-mingw-w64-i686)
tests_need(TESTS ${windows_tests_x86_64} PROGRAMS x86_64-w64-mingw32-g++ g++-mingw-w64-x86-64)
tests_need(TESTS ${windows_tests_x86_64} ${windows_tests_clang_cl}
    PROGRAMS x86_64-w64-mingw32-objdump binutils-mingw-w64-x86-64)
tests_need(TESTS windows_programs_x86_64 windows_programs_clang_cl windows_verdict_x86_64
                 windows_verdict_clang_cl wine_prefix_win64 wine_server_end_win64
                 wine_hang_ended_win64
    FILES ${wine_loader_win64} wine64)
tests_need(TESTS ${windows_tests_clang_cl}
    PROGRAMS lld-link lld llvm-lib llvm llvm-mt llvm llvm-rc llvm
    FILES /usr/x86_64-w64-mingw32/lib/crt2.o mingw-w64-x86-64-dev)
if(NOT DEBIAN_MINGW_LIBGCC)
    tests_lack(TESTS ${windows_tests_clang_cl} WHAT "mingw-w64's libgcc for Win32 threads is missing"
        PACKAGES gcc-mingw-w64-x86-64-win32)
endif()
if(NOT DEBIAN_CLANG_CL)
    tests_lack(TESTS ${windows_tests_clang_cl}
        WHAT "no clang-cl with libc++'s headers of its LLVM is installed"
        PACKAGES clang-tools libc++-dev)
endif()
# What the 32-bit route lacks leaves its tests out, and says so; or else
# configuring says the route, once.
set(route_lack "")
set(route_packages "")
if(wine32_route STREQUAL "host")
    set(route_tests windows_programs_i686 windows_verdict_i686 wine_prefix_win32
        wine_server_end_win32 wine_hang_ended_win32)
    if(NOT kernel_refuses_32_bit STREQUAL "")
        string(CONCAT route_lack "the host route is forced, but ${kernel_refuses_32_bit}: "
                                 "leave HANSCAN_WINE32 empty, for the guest")
    elseif(NOT host_wine32_ready)
        set(route_lack "the host route (${wine32_why}) lacks ${wine_loader_win32}")
        set(route_packages wine32:i386)
    endif()
else()
    set(route_tests windows_programs_i686 windows_verdict_i686 wine32_guest)
    if(guest_lacks)
        list(JOIN guest_lacks ", " guest_lacks)
        set(route_lack "the guest route (${wine32_why}) lacks: ${guest_lacks}")
        set(route_packages ${guest_packages})
    endif()
endif()
if(route_lack)
    tests_lack(TESTS ${route_tests} WHAT "${route_lack}" PACKAGES ${route_packages})
else()
    if(wine32_route STREQUAL "guest" AND NOT EXISTS ${guest}/key)
        string(APPEND wine32_why "; the first test run builds the guest in ${guest} "
                                 "(about a minute, 780 MB)")
    endif()
    message(STATUS "windows_programs_i686 runs the 32-bit programs under ${wine32_route} Wine: "
                   "${wine32_why}")
endif()
