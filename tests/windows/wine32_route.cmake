# Where the 32-bit Windows programs run for the tests, decided here alone,
# when configuring: this machine's kernel may refuse 32-bit x86 code, which
# decides it. CI reads the route from the cache (HANSCAN_WINE32_ROUTE).

# Sets RESULT to empty where this machine's kernel runs a 32-bit x86 program,
# one that only exits, assembled in FOLDER (in the build tree, where the
# tests' programs run too), or else to why it does not, in words.
function(check_kernel_runs_32_bit folder result)
    file(MAKE_DIRECTORY ${folder})
    file(WRITE ${folder}/exit.s ".globl _start\n_start:\n\tmovl $1, %eax\n\txorl %ebx, %ebx\n\tint $0x80\n")
    foreach(step IN ITEMS "as --32 -o exit.o exit.s" "ld -m elf_i386 -o exit exit.o")
        separate_arguments(command UNIX_COMMAND "${step}")
        execute_process(COMMAND ${command} WORKING_DIRECTORY ${folder}
            RESULT_VARIABLE status ERROR_VARIABLE said ERROR_STRIP_TRAILING_WHITESPACE)
        if(NOT status STREQUAL "0")
            set(${result} "${step} failed (${status}): ${said}" PARENT_SCOPE)
            return()
        endif()
    endforeach()
    # Started by bash, which names the kernel's refusal: CMake's own start may
    # hand a program that the kernel refuses to sh, as a script.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C bash -c "exec \"$0\"" ${folder}/exit
        RESULT_VARIABLE status ERROR_VARIABLE said ERROR_STRIP_TRAILING_WHITESPACE TIMEOUT 60)
    if(status STREQUAL "0")
        set(${result} "" PARENT_SCOPE)
    elseif(status STREQUAL "126" AND said MATCHES "Exec format error")
        set(${result} "this machine's kernel refuses 32-bit x86 programs (Exec format error)"
            PARENT_SCOPE)
    else()
        set(why "a 32-bit x86 program that only exits ended so: ${status}")
        if(said)
            string(APPEND why ": ${said}")
        endif()
        set(${result} "${why}" PARENT_SCOPE)
    endif()
endfunction()

# Chooses where the 32-bit Windows programs run for the tests: "host", under
# this machine's 32-bit Wine, where its kernel runs 32-bit x86 code, or
# "guest", under 32-bit Wine in an emulated Debian guest (wine32_guest.sh).
#
#     choose_wine32_route(FORCED KERNEL_REFUSES HOST_READY GUEST_READY ROUTE WHY)
#
# FORCED is host, guest, or empty to choose; KERNEL_REFUSES is empty where the
# kernel runs 32-bit x86 code, or else why not (check_kernel_runs_32_bit);
# HOST_READY and GUEST_READY say whether each route has all it needs. Sets
# ROUTE to the route and WHY to the reason in words, or to an error where
# FORCED names no route (ROUTE is then empty). Where neither route is ready,
# the host is chosen where the kernel allows it, installing wine32 being by
# far the cheaper way.
function(choose_wine32_route forced kernel_refuses host_ready guest_ready route why)
    if(forced MATCHES "^(host|guest)$")
        set(chosen ${forced})
        set(reason "HANSCAN_WINE32=${forced}")
    elseif(NOT forced STREQUAL "")
        set(chosen "")
        set(reason "HANSCAN_WINE32 is \"${forced}\", not host or guest")
    elseif(kernel_refuses STREQUAL "" AND (host_ready OR NOT guest_ready))
        set(chosen host)
        set(reason "this machine runs 32-bit x86 code")
    elseif(kernel_refuses STREQUAL "")
        set(chosen guest)
        string(CONCAT reason "32-bit Wine is not installed here, and the guest's tools are; "
                             "for the quicker host route, as root: dpkg --add-architecture i386 && "
                             "apt-get update && apt-get install wine32:i386")
    else()
        set(chosen guest)
        set(reason "${kernel_refuses}")
    endif()
    set(${route} ${chosen} PARENT_SCOPE)
    set(${why} "${reason}" PARENT_SCOPE)
endfunction()
