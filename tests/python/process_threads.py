"""Counts this process's threads for tests that check none is left behind.

pthread_join returns once a thread has released its address space, but the
kernel lists the task under /proc/self/task until the rest of its exit is
done, which on a busy machine can be a while. Such a task runs no code any
more; it is told apart by its virtual size, which is zero once the address
space is gone."""

import os


def live_threads():
    """The tasks of this process that can still run code."""
    live = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:  # gone since the listing
            continue
        # Fields after the name start at the state (field 3); vsize is field 23.
        if fields[0] not in "ZX" and int(fields[20]) != 0:
            live += 1
    return live
