"""Timing and printing shared by the package's benchmark scripts.

The machine is shared: every figure is the best of several repeats, and a
pair of calls is timed alternating so that both see the same drift.
"""

import time


def best(fn, repeat=5, number=1):
    """Best time of one call of fn, in seconds, after one call that warms the caches."""
    fn()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - start) / number)
    return min(times)


def best_pair(first, second, repeat=5):
    """Best times of one call of each, the calls alternating, so that both see the same drift of a shared machine."""
    first(), second()
    times = ([], [])
    for _ in range(repeat):
        for fn, kept in ((first, times[0]), (second, times[1])):
            start = time.perf_counter()
            fn()
            kept.append(time.perf_counter() - start)
    return min(times[0]), min(times[1])


def table(title, header, rows):
    """Rows under a header, the first column to the left and the others to the right."""
    print("\n" + title)
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    line = lambda r: "  " + "  ".join(str(c).rjust(w) if k else str(c).ljust(w)  # noqa: E731
                                      for k, (c, w) in enumerate(zip(r, widths)))
    print(line(header))
    print("  " + "  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))
