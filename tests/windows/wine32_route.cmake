# Where the 32-bit Windows programs run for the tests, and whether this
# machine's kernel runs 32-bit x86 code, which decides it.

# Sets RESULT to the answer of the 32-bit check, CHECK (runs_32_bit.sh): yes
# or no; or unknown where the check could not tell, which configuring says,
# with the check's reason.
function(check_kernel_runs_32_bit check result)
    execute_process(COMMAND ${check}
        RESULT_VARIABLE status ERROR_VARIABLE said ERROR_STRIP_TRAILING_WHITESPACE TIMEOUT 60)
    if(status STREQUAL "0")
        set(${result} yes PARENT_SCOPE)
        return()
    endif()
    if(status STREQUAL "1")
        set(${result} no PARENT_SCOPE)
    else()
        set(${result} unknown PARENT_SCOPE)
        if(NOT said)  # ended by the time limit, or killed
            set(said "${check}: ${status}")
        endif()
    endif()
    message(STATUS "${said}")
endfunction()

# Chooses where the 32-bit Windows programs run for the tests: "host", under
# this machine's 32-bit Wine, where its kernel runs 32-bit x86 code, or
# "guest", under 32-bit Wine in an emulated Debian guest (wine32_guest.sh).
#
#     choose_wine32_route(FORCED KERNEL_RUNS_32_BIT HOST_READY GUEST_READY ROUTE WHY)
#
# FORCED is host, guest, or empty to choose; KERNEL_RUNS_32_BIT is the 32-bit
# check's answer (runs_32_bit.sh): yes, no, or unknown where it could not
# tell; HOST_READY and GUEST_READY say whether each route has all it needs
# installed. Sets ROUTE to the route and WHY to the reason in words, or to an
# error where FORCED names no route (ROUTE is then empty). Where neither route
# is ready, the host is chosen where the kernel allows it, installing wine32
# being by far the cheaper way. The guest runs on every x86-64 machine, so it
# is taken where the check could not tell.
function(choose_wine32_route forced kernel_runs_32_bit host_ready guest_ready route why)
    if(forced MATCHES "^(host|guest)$")
        set(chosen ${forced})
        set(reason "HANSCAN_WINE32=${forced}")
    elseif(NOT forced STREQUAL "")
        set(chosen "")
        set(reason "HANSCAN_WINE32 is \"${forced}\", not host or guest")
    elseif(kernel_runs_32_bit STREQUAL "yes" AND (host_ready OR NOT guest_ready))
        set(chosen host)
        set(reason "this machine runs 32-bit x86 code")
    elseif(kernel_runs_32_bit STREQUAL "yes")
        set(chosen guest)
        string(CONCAT reason "32-bit Wine is not installed here, and the guest's tools are; "
                             "for the quicker host route, as root: dpkg --add-architecture i386 && "
                             "apt-get update && apt-get install wine32:i386")
    elseif(kernel_runs_32_bit STREQUAL "no")
        set(chosen guest)
        set(reason "this machine's kernel cannot run 32-bit x86 code")
    else()
        set(chosen guest)
        set(reason "the 32-bit check could not tell whether this machine runs 32-bit x86 code")
    endif()
    set(${route} ${chosen} PARENT_SCOPE)
    set(${why} "${reason}" PARENT_SCOPE)
endfunction()
