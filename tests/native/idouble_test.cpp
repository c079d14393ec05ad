// The arithmetic of the Python class idouble, driven natively through the code the
// bindings run and recorded through a kernel set: kernel lanes equal the plain values bit
// for bit and adjoints equal closed forms or dual numbers, also when results are handed
// over as Python hands them (active results become new objects, passive ones floats),
// objects are shared, copied and dropped in any order, and objects outlive a recording.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "idouble.h"
#include "python/idouble_arithmetic.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/random_graph.h"
#include "support/reference.h"

namespace {

using qivo::idouble;
using qivo::python::Arith;
using qivo::test::Dual;
using qivo::test::KernelRecording;
using qivo::test::KernelRun;
using qivo::test::RandomGraph;
using Lanes = std::array<double, 4>;

constexpr Lanes kX = {0.3, -1.7, 2.5, 1e-3};
constexpr Lanes kY = {-2.25, 0.7, 4.0, -1e3};

// A Python name as the bindings hand results over: bound to a float or to an idouble
// object, which several names may share and which dies with its last name. Copy
// construction is copy.copy (a new object); assignment rebinds the name.
class PyName {
public:
    PyName(double x) : plain_(x) {}  // NOLINT: a Python float
    explicit PyName(std::shared_ptr<idouble> object) : object_(std::move(object)) {}
    PyName(const PyName& o) : plain_(o.plain_) {
        // __copy__: a temporary copies self, the new object takes the temporary over.
        if (o.object_) object_ = std::make_shared<idouble>(idouble(*o.object_));
    }
    PyName(PyName&&) = default;
    PyName& operator=(const PyName& o) {
        plain_ = o.plain_;
        object_ = o.object_;
        return *this;
    }
    PyName& operator=(PyName&&) = default;

    // The result rule: a new object, recorded as a copy of t, while the thread records an
    // active t; a float otherwise.
    static PyName handOver(const idouble& t) {
        if (QIVO_idouble_is_recording && (CQIV_iVarIsRandom(t.cell()) || CQIV_iVarIsDiff(t.cell())))
            return PyName(std::make_shared<idouble>(t));
        return PyName(t.value());
    }

    bool isObject() const { return object_ != nullptr; }
    const idouble& object() const { return *object_; }
    double value() const { return object_ ? object_->value() : plain_; }

    friend PyName operator+(const PyName& a, const PyName& b) { return binary<Arith::Add>(a, b); }
    friend PyName operator-(const PyName& a, const PyName& b) { return binary<Arith::Sub>(a, b); }
    friend PyName operator*(const PyName& a, const PyName& b) { return binary<Arith::Mult>(a, b); }
    friend PyName operator/(const PyName& a, const PyName& b) { return binary<Arith::Div>(a, b); }
    // x += y binds x to a new result; the old object dies when x was its last name.
    PyName& operator+=(const PyName& y) { return *this = *this + y; }
    PyName& operator-=(const PyName& y) { return *this = *this - y; }
    // With a float exponent or base; idouble ** idouble is `power` below.
    PyName pow(const PyName& y) const { return binary<Arith::Pow>(*this, y); }

private:
    template <Arith op>
    static PyName binary(const PyName& a, const PyName& b) {
        if (!a.object_ && !b.object_) return PyName(qivo::python::plainResult<op>(a.plain_, b.plain_));
        idouble t;
        if (a.object_ && b.object_) qivo::python::arith<op>(*a.object_, *b.object_, t);
        else if (a.object_) qivo::python::arithWithConstant<op, false>(*a.object_, b.plain_, t);
        else qivo::python::arithWithConstant<op, true>(*b.object_, a.plain_, t);
        return handOver(t);
    }

    double plain_ = 0.0;
    std::shared_ptr<idouble> object_;
};

// The graphs here apply no functions of one argument: the math methods are not this
// test's.
PyName mathFunction(qivo::test::MathFn, const PyName& x) {
    ADD_FAILURE() << "a function of one argument in a graph of the binding's arithmetic";
    return x;
}

PyName input(double value) {
    auto x = std::make_shared<idouble>(value);
    CQIV_iVarMarkAsInput(x->cell(), nullptr, -1, -1, -1);
    return PyName(x);
}

uint64_t slot(const PyName& x) { return CQIV_iVarIndex(x.object().cell()); }

// Value and adjoints of one output over inputs x and y, lane by lane.
struct TwoInputRun {
    Lanes z, dx, dy;
};

TwoInputRun run(const qivo::KernelSet& kernels, uint64_t sx, uint64_t sy, uint64_t sz, const Lanes& xs = kX,
                const Lanes& ys = kY) {
    KernelRun r(kernels);
    for (int l = 0; l < 4; ++l) r.value(sx, l) = xs[l], r.value(sy, l) = ys[l];
    r.forward();
    for (int l = 0; l < 4; ++l) r.adjoint(sz, l) = 1.0;
    r.reverse();
    TwoInputRun out;
    for (int l = 0; l < 4; ++l) out.z[l] = r.value(sz, l), out.dx[l] = r.adjoint(sx, l), out.dy[l] = r.adjoint(sy, l);
    return out;
}

struct Form {
    const char* name;
    PyName (*f)(const PyName& x, const PyName& y);
    double (*value)(double x, double y);
    double (*dx)(double x, double y);
    double (*dy)(double x, double y);
    // Kernel values equal the plain ones bit for bit, unless they go through the inline
    // logarithm and exponential: then they and the adjoints agree within this.
    double relative = 1e-15;
    Lanes xs = kX, ys = kY;
};

PyName power(const PyName& x, const PyName& y) {
    // The binding takes an idouble exponent by value: a recorded copy.
    const idouble exponent(y.object());
    idouble t;
    qivo::python::arith<Arith::Pow>(x.object(), exponent, t);
    return PyName::handOver(t);
}

template <class F>
PyName unary(const PyName& x, F f) {
    idouble t;
    f(x.object(), t);
    return PyName::handOver(t);
}

constexpr Lanes kBases = {0.3, 1.7, 2.5, 1e-3};
constexpr Lanes kExponents = {-2.25, 0.7, 4.0, 3.0};

constexpr double c = 1.25;  // the float operand of the constant forms

const Form kForms[] = {
    {"x + y", [](auto& x, auto& y) { return x + y; }, [](double x, double y) { return x + y; },
     [](double, double) { return 1.0; }, [](double, double) { return 1.0; }},
    {"x - y", [](auto& x, auto& y) { return x - y; }, [](double x, double y) { return x - y; },
     [](double, double) { return 1.0; }, [](double, double) { return -1.0; }},
    {"x * y", [](auto& x, auto& y) { return x * y; }, [](double x, double y) { return x * y; },
     [](double, double y) { return y; }, [](double x, double) { return x; }},
    {"x / y", [](auto& x, auto& y) { return x / y; }, [](double x, double y) { return x / y; },
     [](double, double y) { return 1.0 / y; }, [](double x, double y) { return -x / (y * y); }},
    {"x + c", [](auto& x, auto&) { return x + PyName(c); }, [](double x, double) { return x + c; },
     [](double, double) { return 1.0; }, [](double, double) { return 0.0; }},
    {"c + x", [](auto& x, auto&) { return PyName(c) + x; }, [](double x, double) { return c + x; },
     [](double, double) { return 1.0; }, [](double, double) { return 0.0; }},
    {"x - c", [](auto& x, auto&) { return x - PyName(c); }, [](double x, double) { return x - c; },
     [](double, double) { return 1.0; }, [](double, double) { return 0.0; }},
    {"c - x", [](auto& x, auto&) { return PyName(c) - x; }, [](double x, double) { return c - x; },
     [](double, double) { return -1.0; }, [](double, double) { return 0.0; }},
    {"x * c", [](auto& x, auto&) { return x * PyName(c); }, [](double x, double) { return x * c; },
     [](double, double) { return c; }, [](double, double) { return 0.0; }},
    {"c * x", [](auto& x, auto&) { return PyName(c) * x; }, [](double x, double) { return c * x; },
     [](double, double) { return c; }, [](double, double) { return 0.0; }},
    {"x / c", [](auto& x, auto&) { return x / PyName(c); }, [](double x, double) { return x / c; },
     [](double, double) { return 1.0 / c; }, [](double, double) { return 0.0; }},
    {"c / x", [](auto& x, auto&) { return PyName(c) / x; }, [](double x, double) { return c / x; },
     [](double x, double) { return -c / (x * x); }, [](double, double) { return 0.0; }},
    {"x += y", [](auto& x, auto& y) { PyName r = x; r += y; return r; }, [](double x, double y) { return x + y; },
     [](double, double) { return 1.0; }, [](double, double) { return 1.0; }},
    {"x -= c", [](auto& x, auto&) { PyName r = x; r -= PyName(c); return r; },
     [](double x, double) { return x - c; }, [](double, double) { return 1.0; }, [](double, double) { return 0.0; }},
    {"-x", [](auto& x, auto&) { return unary(x, qivo::python::negate); }, [](double x, double) { return 0.0 - x; },
     [](double, double) { return -1.0; }, [](double, double) { return 0.0; }},
    {"abs(x)", [](auto& x, auto&) { return unary(x, qivo::python::absolute); },
     [](double x, double) { return std::fabs(x); }, [](double x, double) { return x < 0 ? -1.0 : 1.0; },
     [](double, double) { return 0.0; }},
    {"round(x * y, 2)", [](auto& x, auto& y) {
         idouble m, r, q;
         qivo::python::roundToDigits((x * y).object(), 2, m, r, q);
         return PyName::handOver(q);
     },
     [](double x, double y) { return std::round(x * y * 100.0) / 100.0; }, [](double, double) { return 0.0; },
     [](double, double) { return 0.0; }},
    {"x ** y", power, [](double x, double y) { return std::pow(x, y); },
     [](double x, double y) { return y * std::pow(x, y - 1); },
     [](double x, double y) { return std::log(x) * std::pow(x, y); }, 2e-14, kBases, kExponents},
    {"x ** c", [](auto& x, auto&) { return x.pow(c); }, [](double x, double) { return std::pow(x, c); },
     [](double x, double) { return c * std::pow(x, c - 1); }, [](double, double) { return 0.0; }, 2e-14, kBases,
     kExponents},
    {"c ** x", [](auto& x, auto&) { return PyName(c).pow(x); }, [](double x, double) { return std::pow(c, x); },
     [](double x, double) { return std::log(c) * std::pow(c, x); }, [](double, double) { return 0.0; }, 2e-14,
     kExponents, kBases},
};

TEST(IDoubleArithmetic, EveryFormMatchesPlainValuesAndClosedFormAdjoints) {
    QIVO_REQUIRE_CPU(false);
    for (const Form& form : kForms) {
        const Lanes &xs = form.xs, &ys = form.ys;
        KernelRecording rec;
        PyName x = input(xs[0]), y = input(ys[0]);
        PyName z = form.f(x, y);
        ASSERT_TRUE(z.isObject()) << form.name;
        EXPECT_EQ(z.value(), form.value(xs[0], ys[0])) << form.name;
        CQIV_iVarMarkAsOutput(z.object().cell(), nullptr, -1, -1, -1);
        const uint64_t sx = slot(x), sy = slot(y), sz = slot(z);
        const TwoInputRun r = run(rec.stop(), sx, sy, sz, xs, ys);
        for (int l = 0; l < 4; ++l) {
            const double value = form.value(xs[l], ys[l]), dx = form.dx(xs[l], ys[l]), dy = form.dy(xs[l], ys[l]);
            if (form.relative > 1e-15) EXPECT_NEAR(r.z[l], value, form.relative * std::abs(value)) << form.name;
            else EXPECT_EQ(qivo::test::bits(r.z[l]), qivo::test::bits(value)) << form.name << " lane " << l;
            EXPECT_NEAR(r.dx[l], dx, form.relative * std::abs(dx)) << form.name << " lane " << l;
            EXPECT_NEAR(r.dy[l], dy, form.relative * std::abs(dy)) << form.name << " lane " << l;
        }
    }
}

TEST(IDoubleArithmetic, NegationOfSignedZerosIsPositiveZeroInEveryLane) {
    QIVO_REQUIRE_CPU(false);
    KernelRecording rec;
    PyName x = input(0.0);
    idouble t;
    qivo::python::negate(x.object(), t);
    PyName z = PyName::handOver(t);
    CQIV_iVarMarkAsOutput(z.object().cell(), nullptr, -1, -1, -1);
    const uint64_t sx = slot(x), sz = slot(z);
    KernelRun r(rec.stop());
    const Lanes xs = {0.0, -0.0, 3.0, -2.0};
    for (int l = 0; l < 4; ++l) r.value(sx, l) = xs[l];
    r.forward();
    for (int l = 0; l < 4; ++l) EXPECT_EQ(qivo::test::bits(r.value(sz, l)), qivo::test::bits(0.0 - xs[l]));
}

// |x| is x where -x < x and -x elsewhere: at both zeros (and for NaN) the negated branch,
// +0.0 with derivative -1, in the recording-time value and in every lane.
TEST(IDoubleArithmetic, AbsoluteValueTakesTheNegatedBranchAtTheZeros) {
    QIVO_REQUIRE_CPU(false);
    for (const double at : {0.0, -0.0, -2.0}) {
        KernelRecording rec;
        PyName x = input(at), y = input(1.0);
        const PyName z = unary(x, qivo::python::absolute);
        EXPECT_EQ(qivo::test::bits(z.value()), qivo::test::bits(std::fabs(at)));
        CQIV_iVarMarkAsOutput(z.object().cell(), nullptr, -1, -1, -1);
        const uint64_t sx = slot(x), sy = slot(y), sz = slot(z);
        const qivo::KernelSet& kernels = rec.stop();
        const TwoInputRun zeros = run(kernels, sx, sy, sz, {0.0, -0.0, NAN, -2.5});
        const TwoInputRun others = run(kernels, sx, sy, sz, {3.0, -1e-300, 1e300, -INFINITY});
        const Lanes values[] = {{0.0, 0.0, NAN, 2.5}, {3.0, 1e-300, 1e300, INFINITY}};
        const Lanes dx[] = {{-1.0, -1.0, -1.0, -1.0}, {1.0, -1.0, 1.0, -1.0}};
        int i = 0;
        for (const TwoInputRun& r : {zeros, others}) {
            for (int l = 0; l < 4; ++l) {
                EXPECT_EQ(qivo::test::bits(r.z[l]), qivo::test::bits(values[i][l])) << at << " lane " << l;
                EXPECT_EQ(r.dx[l], dx[i][l]) << at << " lane " << l;
            }
            ++i;
        }
    }
}

// Results of passive operands are floats, results with an active operand new objects:
// random inputs, inputs without derivative and diff variables alike.
TEST(IDoubleArithmetic, ResultsAreObjectsExactlyWhenAnOperandIsActive) {
    KernelRecording rec;
    auto made = [](double v, void (*mark)(const double*, const char*, int64_t, int64_t, int64_t)) {
        auto x = std::make_shared<idouble>(v);
        if (mark) mark(x->cell(), nullptr, -1, -1, -1);
        return PyName(x);
    };
    const PyName passive = made(2.0, nullptr);
    const PyName active[] = {made(3.0, CQIV_iVarMarkAsInput), made(4.0, CQIV_iVarMarkAsInputNoDiff),
                             made(5.0, CQIV_iVarMarkAsDiff)};
    EXPECT_FALSE((passive * passive).isObject());
    EXPECT_FALSE((passive + 1.0).isObject());
    EXPECT_FALSE((1.0 - passive).isObject());
    for (const PyName& a : active) {
        EXPECT_TRUE((a * passive).isObject());
        EXPECT_TRUE((passive / a).isObject());
        EXPECT_TRUE((a - 1.0).isObject());
        EXPECT_TRUE((1.0 + a).isObject());
    }
    rec.stop();
    // Outside every recording, everything is a float.
    EXPECT_FALSE((active[0] * active[1]).isObject());
}

// Random programs over Python names: results handed over by the result rule, names
// shared, copied, rebound and dropped in any order; a quarter of the inputs are passive
// objects made before the recording starts, which the kernels hold as constants.
TEST(IDoubleArithmetic, RandomProgramsMatchPlainValuesAndDualNumbers) {
    QIVO_REQUIRE_CPU(false);
    for (uint64_t seed = 1; seed <= 30; ++seed) {
        qivo::test::RandomGraphShape shape;
        shape.numOps = seed % 2 ? 300 : 1500;
        shape.maxInputs = 12;
        shape.uniformInputPeriod = 4;
        const RandomGraph g = qivo::test::makeRandomGraph(seed, shape);
        auto passiveInput = [](uint32_t i) { return i % 4 == 3; };

        std::vector<PyName> madeBefore;
        for (uint32_t i = 0; i < g.numInputs; ++i)
            madeBefore.emplace_back(std::make_shared<idouble>(g.inputValues[i][0]));
        testing::internal::CaptureStdout();
        KernelRecording rec(seed % 3 ? qivo::test::OptionList{} : qivo::test::OptionList{{qivo::CodeBlockSize, 16384}});
        std::vector<uint64_t> inputSlots(g.numInputs), outputSlots;
        std::vector<PyName> outputs, survivors;
        qivo::test::replayGraph<PyName>(
            g,
            [&](uint32_t i) {
                if (passiveInput(i)) {
                    auto shared = std::make_unique<PyName>(0.0);
                    *shared = madeBefore[i];
                    return shared;
                }
                auto x = std::make_unique<PyName>(input(g.inputValues[i][0]));
                inputSlots[i] = slot(*x);
                return x;
            },
            [] {},
            [&](std::vector<std::unique_ptr<PyName>>& o) {
                for (uint32_t id : g.outputs) {
                    PyName shared(0.0);
                    shared = *o[id];
                    if (shared.isObject()) {
                        CQIV_iVarMarkAsOutput(shared.object().cell(), nullptr, -1, -1, -1);
                        outputSlots.push_back(slot(shared));
                    }
                    outputs.push_back(shared);
                }
            });
        madeBefore.clear();
        const qivo::KernelSet& kernels = rec.stop();
        testing::internal::GetCapturedStdout();

        for (int l = 0; l < 4; ++l) {
            std::vector<Dual> dual;
            qivo::test::replayGraph<Dual>(
                g,
                [&](uint32_t i) {
                    auto x = std::make_unique<Dual>(g.inputValues[i][l]);
                    if (!passiveInput(i)) x->d[i] = x->m[i] = 1.0;
                    return x;
                },
                [] {}, [&](auto& o) {
                    for (uint32_t id : g.outputs) dual.push_back(*o[id]);
                });
            if (l == 0) {
                for (std::size_t j = 0; j < outputs.size(); ++j)
                    EXPECT_EQ(qivo::test::bits(outputs[j].value()), qivo::test::bits(dual[j].v)) << "seed " << seed;
            }
            std::size_t k = 0;
            for (std::size_t j = 0; j < outputs.size(); ++j) {
                if (!outputs[j].isObject()) continue;
                KernelRun r(kernels);
                for (uint32_t i = 0; i < g.numInputs; ++i)
                    if (!passiveInput(i)) r.value(inputSlots[i], l) = g.inputValues[i][l];
                r.forward();
                EXPECT_EQ(qivo::test::bits(r.value(outputSlots[k], l)), qivo::test::bits(dual[j].v))
                    << "seed " << seed << " output " << j << " lane " << l;
                r.adjoint(outputSlots[k], l) = 1.0;
                r.reverse();
                for (uint32_t i = 0; i < g.numInputs; ++i) {
                    if (passiveInput(i)) continue;
                    const double tolerance = 4e-16 * double(g.arithmetic + 1) * dual[j].m[i];
                    EXPECT_LE(std::abs(r.adjoint(inputSlots[i], l) - dual[j].d[i]), tolerance)
                        << "seed " << seed << " output " << j << " input " << i << " lane " << l;
                }
                ++k;
            }
        }

        // The objects outlive their recording; in the next one they are constants.
        for (const PyName& survivor : outputs) {
            if (!survivor.isObject()) continue;
            KernelRecording next;
            PyName x = input(kX[0]), y = input(kY[0]);
            PyName z = survivor * x + y;
            CQIV_iVarMarkAsOutput(z.object().cell(), nullptr, -1, -1, -1);
            const uint64_t sx = slot(x), sy = slot(y), sz = slot(z);
            const TwoInputRun r = run(next.stop(), sx, sy, sz);
            for (int l = 0; l < 4; ++l) {
                EXPECT_EQ(qivo::test::bits(r.z[l]), qivo::test::bits(survivor.value() * kX[l] + kY[l]));
                EXPECT_EQ(r.dx[l], survivor.value());
            }
        }
    }
}

}  // namespace
