"""Recording speed from Python: a generated straight-line program of + - * / exp log.

The program (OPERATIONS operations over INPUTS inputs, each operand one of the WINDOW most
recent values or, for about a fifth of the binary operations, a float constant on either
side) is written out as one Python function and run two ways, interleaved, REPEATS times:
  - recorded: `Functions().start_recording()`, the program on idouble inputs marked as
    inputs, its last value marked as output, `stop_recording()`; timed start to stop, with
    the share of the program alone (the rest is finalisation and waiting for the background
    compression);
  - the same program on Python floats, exp and log from the standard module math.
The module has no switch for the background compression, so recording runs with its
default. Not run by the tests:

    PYTHONPATH=build/python python3 benchmarks/python_recording_bench.py [operations]
"""
import math
import os
import random
import statistics
import sys
import time

from _qivo_core import Functions, idouble

INPUTS = 4
WINDOW = 64
REPEATS = 5


def generate(operations, seed=7):
    """The program's statements as (result, operator, left, right) with right None for exp
    and log, and its inputs. The generator follows the values on floats to keep every
    operation defined: exp only of values of moderate size, log only of positive ones,
    division only by values away from zero, and no result above 1e6."""
    rng = random.Random(seed)
    values = [rng.uniform(0.5, 2.0) for _ in range(INPUTS)]
    names = [f"x{i}" for i in range(INPUTS)]
    statements = []
    for n in range(operations):
        recent = len(values)
        while True:
            op = rng.choice(("+", "-", "*", "/", "exp", "log"))
            a = rng.randrange(max(0, recent - WINDOW), recent)
            if op in ("exp", "log"):
                x = values[a]
                if (op == "exp" and abs(x) >= 5.0) or (op == "log" and x <= 1e-3):
                    continue
                value, left, right = getattr(math, op)(x), names[a], None
            else:
                if rng.random() < 0.2:
                    c = round(rng.uniform(0.5, 2.0), 3)
                    if rng.random() < 0.5:
                        left, right, x, y = repr(c), names[a], c, values[a]
                    else:
                        left, right, x, y = names[a], repr(c), values[a], c
                else:
                    b = rng.randrange(max(0, recent - WINDOW), recent)
                    left, right, x, y = names[a], names[b], values[a], values[b]
                if op == "/" and abs(y) < 1e-3:
                    continue
                value = {"+": x + y, "-": x - y, "*": x * y, "/": x / y if op == "/" else 0.0}[op]
            if abs(value) < 1e6:
                break
        result = f"v{n % WINDOW}"
        statements.append((result, op, left, right))
        values.append(value)
        names.append(result)
    return statements, values[:INPUTS]


def compiled(statements, unary):
    """The statements as the Python function program(x0, ...), exp and log written by `unary`."""
    lines = [f"def program({', '.join(f'x{i}' for i in range(INPUTS))}):"]
    for result, op, left, right in statements:
        lines.append(f"    {result} = " + (unary(op, left) if right is None else f"{left} {op} {right}"))
    lines.append(f"    return {statements[-1][0]}")
    scope = {"exp": math.exp, "log": math.log}
    exec(compile("\n".join(lines) + "\n", "<generated program>", "exec"), scope)
    return scope["program"]


def main():
    operations = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    statements, inputs = generate(operations)
    program = compiled(statements, lambda op, x: f"{x}.{op}()")
    float_program = compiled(statements, lambda op, x: f"{op}({x})")

    def recorded():
        kernel = Functions()
        start = time.perf_counter()
        start_cpu = time.thread_time()
        kernel.start_recording()
        xs = [idouble(v) for v in inputs]
        for x in xs:
            x.mark_as_input()
        y = program(*xs)
        y.mark_as_output()
        del y, xs
        program_done = time.perf_counter()
        program_cpu = time.thread_time() - start_cpu
        kernel.stop_recording()
        return time.perf_counter() - start, program_done - start, program_cpu

    def floats():
        start = time.perf_counter()
        float_program(*inputs)
        return time.perf_counter() - start

    totals, programs, program_cpus, float_times = [], [], [], []
    for _ in range(REPEATS):
        total, program_alone, program_cpu = recorded()
        totals.append(total)
        programs.append(program_alone)
        program_cpus.append(program_cpu)
        float_times.append(floats())

    total, program_alone, program_cpu, on_floats = (
        statistics.median(t) for t in (totals, programs, program_cpus, float_times))
    print(f"{operations} operations, medians of {REPEATS} interleaved runs")
    print(f"recording, start to stop      : {operations / total / 1e6:6.3f} M ops/s "
          f"({total * 1e9 / operations:7.1f} ns per op)")
    print(f"  the program alone           : {operations / program_alone / 1e6:6.3f} M ops/s "
          f"({program_alone * 1e9 / operations:7.1f} ns per op, {program_cpu * 1e9 / operations:7.1f} ns processor time); "
          f"stop_recording {(total - program_alone) * 1e3:.1f} ms")
    print(f"Python floats                 : {on_floats * 1e9 / operations:7.1f} ns per op "
          f"(recording / floats {total / on_floats:.1f})")
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
