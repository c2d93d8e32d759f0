# 64-bit Windows with Debian's clang-cl and lld-link, which are Visual C++'s
# compiler and linker in all but the SDK and the runtime. There is no Windows
# SDK on Debian, so mingw-w64's headers, import libraries and C runtime (its
# start-up code, and msvcrt.dll as the C library) stand in for the SDK and
# Visual C++'s static runtime, and libc++'s headers for its C++ library (the
# programs use no part of it that needs linking).
include(${CMAKE_CURRENT_LIST_DIR}/debian-clang-cl.cmake)
if(NOT DEBIAN_CLANG_CL OR NOT DEBIAN_MINGW_LIBGCC)
    message(FATAL_ERROR "The clang-cl flavour needs clang-cl with libc++'s headers and mingw-w64's "
                        "libgcc: apt-get install clang-tools libc++-dev lld llvm gcc-mingw-w64-x86-64-win32")
endif()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER ${DEBIAN_CLANG_CL})
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_LINKER lld-link)
set(CMAKE_AR llvm-lib)
# CMake embeds a manifest with these in an incremental link (its compiler check).
set(CMAKE_MT llvm-mt)
set(CMAKE_RC_COMPILER llvm-rc)

set(mingw_root /usr/x86_64-w64-mingw32)
# mingw-w64's headers drop every __attribute__ for a compiler that is not GCC;
# its libraries have no stack cookie support (/GS). libc++'s headers go before
# clang's own (-isystem; /imsvc would put them after), as libc++ 19's wrap
# clang's and check that they did.
set(CMAKE_CXX_FLAGS_INIT
    "/clang:-fgnuc-version=4.2.1 /GS- /clang:-isystem${DEBIAN_LIBCXX_INCLUDE} /imsvc${mingw_root}/include")
# mingw-w64's start-up code names the image base as GNU ld does.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "/nodefaultlib /entry:mainCRTStartup /alternatename:__image_base__=__ImageBase /libpath:${mingw_root}/lib /libpath:${DEBIAN_MINGW_LIBGCC}")
# mingw-w64's start-up code and C library, which take a few helpers from GCC's
# libgcc. CMake's platform file would name kernel32.lib and the like, as
# Visual C++'s libraries are named.
set(CMAKE_CXX_STANDARD_LIBRARIES
    "${mingw_root}/lib/crt2.o libmingw32.a libmingwex.a libmsvcrt.a libkernel32.a libgcc.a")

set(CMAKE_FIND_ROOT_PATH ${mingw_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
