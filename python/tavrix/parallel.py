"""Many frames and many curves on one machine.

Every family (codecs, pixel conversion, ROI statistics, image moments, CBF
files) releases the GIL inside the library and runs in parallel on threads;
so does the analysis, whose every call drives a fitting engine of its own.
Processes remain for work that holds the GIL in Python.
"""

import concurrent.futures
import functools
import itertools
import multiprocessing
import os
import sys

from . import analysis, cbf

__all__ = ["map_frames", "porod_guinier_many", "CURVE_EXECUTOR"]

#: Where :func:`porod_guinier_many` runs its analyses: threads, since each
#: analysis drives a fitting engine of its own and releases the GIL.
CURVE_EXECUTOR = "thread"


def default_jobs():
    """The number of processors this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:     # not Linux
        return os.cpu_count() or 1


def choose_executor(func, executor):
    """"thread" or "process" for func, as :func:`map_frames` decides it."""
    if executor in ("thread", "process"):
        return executor
    if executor is not None:
        raise ValueError("executor must be 'thread', 'process' or None; got %r" % (executor,))
    return "thread"


def _apply(func, verify, path):
    return func(cbf.read(path, verify=verify))


# Work lists handed to forked workers by inheritance, by the key of their run.
_INHERITED = {}
_runs = itertools.count()


def _fork_context():
    """The fork start method on Linux, else None (elsewhere fork is unsafe or absent)."""
    if not sys.platform.startswith("linux") or "fork" not in multiprocessing.get_all_start_methods():
        return None
    return multiprocessing.get_context("fork")


def _inherited_slice(key, start, stop):
    func, items = _INHERITED[key]
    return [func(item) for item in items[start:stop]]


# Items go to the workers in runs of neighbours: a run amortises the trip
# to a worker (for threads, the pool's locking and hand-over, tens of
# microseconds, as much as a short call itself); four runs per worker keep
# them all busy to the end when items take unequal time.
_RUNS_PER_WORKER = 4


def _run_length(count, jobs):
    return max(1, -(-count // (_RUNS_PER_WORKER * jobs)))


def _on_processes(func, items, jobs):
    chunk = _run_length(len(items), jobs)
    context = _fork_context()
    if context is None:
        with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
            return list(pool.map(func, items, chunksize=chunk))
    # Forked workers find the function and the items in their copy of
    # _INHERITED: only slice bounds and results travel through the pipes (and
    # the function need not be picklable). A fork pool starts all its
    # workers at the first submit, after the work is in place.
    key = next(_runs)
    _INHERITED[key] = (func, items)
    try:
        with concurrent.futures.ProcessPoolExecutor(jobs, mp_context=context) as pool:
            futures = [pool.submit(_inherited_slice, key, a, min(a + chunk, len(items)))
                       for a in range(0, len(items), chunk)]
            return [result for future in futures for result in future.result()]
    finally:
        del _INHERITED[key]


def run(func, items, jobs, executor):
    """func over items on a pool of the given kind, results in input order."""
    items = list(items)
    jobs = default_jobs() if jobs is None else int(jobs)
    if jobs < 1:
        raise ValueError("jobs must be at least 1; got %d" % jobs)
    jobs = min(jobs, len(items)) or 1
    if jobs == 1:
        return [func(item) for item in items]
    if executor == "thread":
        return _on_threads(func, items, jobs)
    return _on_processes(func, items, jobs)


def _on_threads(func, items, jobs):
    """func over items on `jobs` threads, in runs of neighbouring items; results in input order.

    Every item is worked on even when an earlier one fails; the first
    failure in input order is raised at the end.
    """
    chunk = _run_length(len(items), jobs)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        done = list(pool.map(lambda a: _run_items(func, items[a:a + chunk]), range(0, len(items), chunk)))
    results = []
    for run_results in done:
        for ok, value in run_results:
            if not ok:
                raise value
            results.append(value)
    return results


def _run_items(func, items):
    out = []
    for item in items:
        try:
            out.append((True, func(item)))
        except Exception as exc:        # raised in input order by the caller
            out.append((False, exc))
    return out


def map_frames(func, paths, jobs=None, executor=None, verify=False):
    """Read CBF files and apply a function to each, in parallel.

    Parameters
    ----------
    func : callable
        Called as ``func(image)`` with the :class:`tavrix.cbf.CbfImage` of
        each file; its results are returned. On processes its results must
        be picklable, and so must ``func`` itself where processes are not
        forked (a module-level function or a ``functools.partial`` of one).
    paths : iterable of str or os.PathLike
    jobs : int, optional
        Number of threads or processes; default: the processors this
        process may use. 1 runs the loop in the calling thread.
    executor : {"thread", "process", None}
        None and "thread" run on threads, which suit every family of the
        library (decoding, ROI statistics, moments, codecs, the analysis):
        it runs without the GIL. "process" suits a ``func`` that spends its
        time in Python code holding the GIL.
    verify : bool
        Check each file's MD5 (see :func:`tavrix.cbf.read`).

    Returns
    -------
    list
        ``func``'s results in the order of ``paths``.

    Raises
    ------
    Whatever reading a file or ``func`` raises, for the first failing file
    in input order (the remaining work is still finished).
    """
    kind = choose_executor(func, executor)
    return run(functools.partial(_apply, func, verify), paths, jobs, kind)


def _analyse(options, curve):
    q, intensity, error = curve
    # The library's messages stay with the result; they are told in the caller's thread.
    result = analysis._porod_guinier(q, intensity, error, **options)
    if CURVE_EXECUTOR == "process" and getattr(result, "_curve", None) is not None:
        # The caller holds the curve: the result travels back without it.
        result._curve = None
    return result


def _reattach(result, curve):
    if hasattr(type(result), "_curve") and getattr(result, "_curve", None) is None:
        result._curve = tuple(analysis._curve_array(values, name)
                              for values, name in zip(curve, ("q", "intensity", "error")))
    return result


def porod_guinier_many(curves, jobs=None, guinier_points="auto", porod_points="auto", **options):
    """Analyse many curves in parallel, as :func:`tavrix.porod_guinier` does one.

    Parameters
    ----------
    curves : iterable of (q, intensity, error)
        Each a triple of 1-D arrays of equal length.
    jobs : int, optional
        Number of worker threads; default: the processors this process may
        use.
    guinier_points, porod_points, **options
        As for :func:`tavrix.porod_guinier`, for every curve.

    Returns
    -------
    list of Analysis
        In the order of ``curves``.

    Notes
    -----
    Each analysis drives a fitting engine of its own and releases the GIL,
    so the analyses run on threads (see ``CURVE_EXECUTOR``) in parallel.
    What the library says about a curve is kept with its own result (each
    thread collects its own) and told as one :class:`AnalysisWarning` per
    curve, naming its place in ``curves``, in the calling thread.
    """
    options.update(guinier_points=guinier_points, porod_points=porod_points)
    curves = list(curves)
    results = run(functools.partial(_analyse, options), curves, jobs, CURVE_EXECUTOR)
    for k, result in enumerate(results):
        analysis._warn(result, "porod_guinier_many: curve %d" % k)
    return [_reattach(result, curve) for result, curve in zip(results, curves)]
