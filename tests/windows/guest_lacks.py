#!/usr/bin/env python3
"""Prints what keeps the emulated guest of the 32-bit tests (wine32_guest.sh)
from being built here, one lack a line with the way out of it, or nothing
where it can be: mmdebstrap builds it in unshare mode, which takes mount
namespaces, and, for a user other than root, subordinate ids and user
namespaces.

    guest_lacks.py
"""

import os
import pwd
import subprocess
from pathlib import Path


def succeeds(command):
    """Whether command, a quick check such as `unshare ... true`, succeeds."""
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60, check=False).returncode == 0
    except OSError:
        return False


def has_subordinate_ids(path, user):
    try:
        lines = Path(path).read_text().splitlines()
    except OSError:
        return False
    return any(line.split(":")[0] in (user, str(os.geteuid())) for line in lines)


def namespace_lacks():
    """What keeps mmdebstrap's unshare mode from working here, in words."""
    if os.geteuid() == 0:
        if succeeds(["unshare", "--mount", "--pid", "--uts", "--ipc", "--fork", "true"]):
            return []
        return ["root may not make mount namespaces here (in a chroot, bind-mount its root "
                "onto itself first; in a container, give it CAP_SYS_ADMIN)"]
    user = pwd.getpwuid(os.geteuid()).pw_name
    lacks = [f"{user} has no subordinate ids in {ids} (as root: usermod --add-sub{kind}s "
             f"FIRST-LAST {user})"
             for kind, ids in (("uid", "/etc/subuid"), ("gid", "/etc/subgid"))
             if not has_subordinate_ids(ids, user)]
    if not succeeds(["unshare", "--user", "--map-root-user", "true"]):
        lacks.append("user namespaces are not allowed here (the kernel refuses them in a "
                     "chroot, and where they are turned off: run the tests outside the "
                     "chroot, or turn them on)")
    return lacks


def main():
    for lack in namespace_lacks():
        print(lack)


if __name__ == "__main__":
    main()
