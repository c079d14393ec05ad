"""Records f(x, y) = x y + x / y - y^2 once, then evaluates it with its derivatives on numpy arrays."""
import numpy as np

from _qivo_core import Functions, ThreadPool, evaluate, idouble

# Record: every operation on the active numbers x and y becomes kernel code.
kernel = Functions()
kernel.start_recording()
x, y = idouble(1.0), idouble(2.0)
arg_x, arg_y = x.mark_as_input(), y.mark_as_input()
f = x * y + x / y - y * y
res_f = f.mark_as_output()
kernel.stop_recording()

# Evaluate: one sample per array element (y, a 0-d value, is the same in every sample), on two threads.
xs = np.linspace(0.0, 2.0, 9)
values, gradients, _ = evaluate(kernel, {res_f: [arg_x, arg_y]}, {arg_x: xs, arg_y: 2.5}, ThreadPool(2))

print(f"{'x':>6} {'f':>10} {'df/dx':>10} {'df/dy':>10}")
for x_, f_, dx, dy in zip(xs, values[res_f], gradients[res_f][arg_x], gradients[res_f][arg_y]):
    print(f"{x_:6.2f} {f_:10.4f} {dx:10.4f} {dy:10.4f}")

# The closed forms agree.
assert np.allclose(values[res_f], xs * 2.5 + xs / 2.5 - 6.25)
assert np.allclose(gradients[res_f][arg_x], 2.5 + 1 / 2.5)
assert np.allclose(gradients[res_f][arg_y], xs - xs / 6.25 - 5.0)
