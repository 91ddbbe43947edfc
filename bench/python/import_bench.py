"""What importing the module costs, beside `import asyncio`, each in fresh interpreters.

self time: `python -X importtime -c 'import asyncio; import kelvo_agents._native'`, the
           extension module's own line (asyncio already imported, so none of it is counted) and
           the whole import with the package's `__init__`, median and best of the runs, beside
           asyncio's cumulative time in the same runs.
memory:    resident memory the import adds to an interpreter that has imported asyncio, and
           the shared libraries it maps.
"""
import statistics
import subprocess
import sys

RUNS = 15


def importtime():
    out = subprocess.run([sys.executable, "-X", "importtime", "-c", "import asyncio; import kelvo_agents._native"],
                         capture_output=True, text=True, check=True).stderr
    native = package = asyncio = None
    for line in out.splitlines():
        if not line.startswith("import time:"):
            continue
        self_us, cumulative_us, name = (part.strip() for part in line[len("import time:"):].split("|"))
        # The extension module's line comes first, nested in the package's; the last line is
        # the import statement itself, which finds both already there.
        if name == "kelvo_agents._native" and native is None:
            native = int(self_us)
        elif name == "kelvo_agents":
            package = int(cumulative_us)
        elif name == "asyncio":
            asyncio = int(cumulative_us)
    return native, package, asyncio


FOOTPRINT = """if True:
    import asyncio

    def rss_kb():
        for line in open("/proc/self/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

    def libraries():
        return {line.split()[-1] for line in open("/proc/self/maps") if ".so" in line.split()[-1]}

    before, libs_before = rss_kb(), libraries()
    import kelvo_agents._native
    print(rss_kb() - before, len(libraries() - libs_before))
"""


def main():
    runs = [importtime() for _ in range(RUNS)]
    native, package, asyncio = ([run[i] for run in runs] for i in range(3))
    print(f"import kelvo_agents._native self time   median {statistics.median(native) / 1000:6.1f} ms   "
          f"best {min(native) / 1000:6.1f} ms   goal <= 10 ms   "
          f"(with the package: median {statistics.median(package) / 1000:6.1f} ms; "
          f"import asyncio median {statistics.median(asyncio) / 1000:6.1f} ms; {RUNS} runs)")
    sizes = [subprocess.run([sys.executable, "-c", FOOTPRINT], capture_output=True, text=True, check=True).stdout.split()
             for _ in range(3)]
    rss_kb = min(int(kb) for kb, _ in sizes)
    print(f"import kelvo_agents._native adds {rss_kb / 1024:5.1f} MB resident memory and maps {sizes[0][1]} shared "
          f"libraries")


if __name__ == "__main__":
    main()
