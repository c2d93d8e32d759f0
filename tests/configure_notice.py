"""What configuring says of the tests that need more than the compiler, since
CTest hides a skipped test's output: all that each of them lacks here, with
the command that installs it, whether the release test's locale variation is
void, and which Wine runs each Windows flavour.

    configure_notice.py
"""

import test_debian_package
import test_release
import test_toolchains
import test_windows_programs
from required_tools import debian_clang_cl_lacks, file_lacks, missing_tools_notice

build_essential = file_lacks(test_release.BUILD_ESSENTIAL)
print(missing_tools_notice("debian_package", "the Debian package", test_debian_package.TOOLS,
                           build_essential) +
      missing_tools_notice("release", "the release", test_release.TOOLS, build_essential) +
      test_release.notice() +
      missing_tools_notice("toolchains", "the other toolchains", test_toolchains.TOOLS,
                          debian_clang_cl_lacks()) +
      test_windows_programs.notice())
