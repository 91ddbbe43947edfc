"""The names of this process's threads, as the kernel holds them."""
import os


def thread_names():
    """One name per thread alive now; a thread that ends between the listing and the read of its
    name is left out."""
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names
