# What the clang-cl flavour builds with that Debian names by version: clang-cl-N
# with libc++'s headers of the same LLVM (packages clang-tools and libc++-dev),
# and mingw-w64's libgcc of GCC N-win32 (gcc-mingw-w64-x86-64-win32). The
# newest that is installed is taken; a variable stays empty where none is.
# The toolchain file builds with these, and the tests ask them whether it can.
file(GLOB clang_cl_versions LIST_DIRECTORIES false /usr/bin/clang-cl-*)
list(SORT clang_cl_versions COMPARE NATURAL ORDER DESCENDING)
set(DEBIAN_CLANG_CL "")
set(DEBIAN_LIBCXX_INCLUDE "")
foreach(clang_cl IN LISTS clang_cl_versions)
    string(REGEX REPLACE "^.*-" "" llvm_version "${clang_cl}")
    if(EXISTS /usr/lib/llvm-${llvm_version}/include/c++/v1/cstdio)
        set(DEBIAN_CLANG_CL ${clang_cl})
        set(DEBIAN_LIBCXX_INCLUDE /usr/lib/llvm-${llvm_version}/include/c++/v1)
        break()
    endif()
endforeach()
file(GLOB mingw_libgcc_folders LIST_DIRECTORIES true /usr/lib/gcc/x86_64-w64-mingw32/*-win32)
list(SORT mingw_libgcc_folders COMPARE NATURAL ORDER DESCENDING)
list(POP_FRONT mingw_libgcc_folders DEBIAN_MINGW_LIBGCC)
if(NOT DEBIAN_MINGW_LIBGCC)
    set(DEBIAN_MINGW_LIBGCC "")
endif()
