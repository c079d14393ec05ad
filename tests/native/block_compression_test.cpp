// Compression of finished code blocks by the writers: kernels written by hand through
// both writers compute bitwise the same lanes with compression off, on the recording
// thread, and on 1 or 3 background threads, keeping the plain copy or not; the thread
// bound, the life of a block, failures of a compression, and the writers' teardown.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/codegen/code_compression.h"
#include "core/codegen/writer_operations.h"
#include "qivo.h"
#include "support/cpu.h"
#include "support/writer.h"

using namespace qivo;
using namespace qivo::test;

namespace {

constexpr int32_t kSmallBlock = CodeWriter<true>::kMinBlockSize;
// Room the recorders keep before every operation.
constexpr std::size_t kReserve = 5000;

struct Config {
    const char* name;
    bool compress;
    int32_t threads;
    bool keepCompressedOnly;
    bool sizeQueries;  // ask for code sizes in the middle of the recording
};

const Config kConfigs[] = {
    {"off", false, 0, false, false},
    {"recording thread", true, 0, true, false},
    {"recording thread, plain kept", true, 0, false, false},
    {"1 thread", true, 1, true, false},
    {"1 thread, plain kept", true, 1, false, false},
    {"3 threads", true, 3, true, false},
    {"3 threads, plain kept", true, 3, false, false},
    {"3 threads, sizes read while recording", true, 3, true, true},
};

CompressionSettings settings(const Config& c) { return CompressionSettings{c.compress, c.threads, 40, c.keepCompressedOnly}; }

// A recorded loop over n iterations k: z[k] = x[k]·y[k], w[k] = sin x[k] (4 lanes) or
// sqrt x[k] (8 lanes), every seventh z also to a slot of its own; the adjoint kernel adds
// y·adj z to adj x and x·adj z to adj y. The loop-index forms make the iterations'
// lines equal, so the compressor finds them; blocks switch in pairs as the recorders
// switch them.
struct LoopKernel {
    static constexpr uint64_t kIterations = 700;
    static constexpr uint64_t X = 8, Y = X + kIterations, Z = Y + kIterations, W = Z + kIterations,
                              U = W + kIterations, kSlots = U + kIterations;

    int lanes;
    std::vector<Bytes> forward, adjoint;  // extracted functions per block

    LoopKernel(const Config& c, int lanes) : lanes(lanes) {
        Processor<true> fwd;
        Processor<false> rev;
        fwd.configure(kWriteAllOps, lanes, kSmallBlock, settings(c));
        rev.configure(kWriteAllOps, lanes, kSmallBlock, settings(c));
        fwd.firstPulse(0);
        for (uint64_t k = 0; k < kIterations; ++k) {
            if (fwd.bytesLeft() < kReserve || rev.bytesLeft() < kReserve) {
                rev.firstPulse(int64_t(k) - 1);  // written last, runs first
                fwd.closeOpWindow();
                rev.closeOpWindow();
                fwd.nextCodeBlock();
                rev.nextCodeBlock();
                fwd.firstPulse(int64_t(k));
                if (c.sizeQueries && fwd.numCodeBlocks() % 2 == 0) {
                    EXPECT_GT(extractedCodeSize(fwd, 0), 29u);
                    EXPECT_GT(extractedCodeSize(rev, fwd.numCodeBlocks() - 2), 29u);
                }
            }
            fwd._loadValueVALIndex(3, 1, X);
            fwd._loadValueVALIndex(4, 1, Y);
            fwd.mult(3, 4, 5);
            fwd.saveValueVALIndexLoop(5, 1, Z);
            if (k % 7 == 3) fwd._saveValueVAL(5, U + k);
            if (lanes == 4) fwd.sin(3, 6);
            else fwd.sqrt(3, 6);
            fwd.saveValueVALIndexLoop(6, 1, W);
            fwd.loopPulse(1, 0);

            rev.loopPulse(-1, 0);
            rev.saveValueDVALIndexLoop(7, 1, Y);
            rev.multAddAssign231(7, 3, 5);
            rev._loadValueDVALIndex(7, 1, Y);
            rev.saveValueDVALIndexLoop(6, 1, X);
            rev.multAddAssign231(6, 4, 5);
            rev._loadValueDVALIndex(6, 1, X);
            rev._loadValueVALIndex(4, 1, Y);
            rev._loadValueVALIndex(3, 1, X);
            rev._loadValueDVALIndex(5, 1, Z);
        }
        rev.firstPulse(int64_t(kIterations) - 1);
        // Finalisation closes the last blocks.
        const std::size_t last = fwd.numCodeBlocks() - 1;
        if (c.compress) {
            fwd.compressCodeBlock(last);
            rev.compressCodeBlock(last);
        } else {
            fwd.nop();
            rev.nop();
            fwd.finishCodeBlock(last);
            rev.finishCodeBlock(last);
        }
        fwd.releasePreAllocatedCodeBlocks();
        rev.releasePreAllocatedCodeBlocks();
        EXPECT_EQ(fwd.numCodeBlocks(), rev.numCodeBlocks());
        for (std::size_t i = 0; i <= last; ++i) {
            forward.push_back(extractBlock(fwd, i));
            adjoint.push_back(extractBlock(rev, i));
        }
        EXPECT_EQ(fwd.compressionsRunning(), 0u);
        EXPECT_EQ(rev.compressionsRunning(), 0u);
    }

    std::size_t codeBytes() const {
        std::size_t n = 0;
        for (const auto* v : {&forward, &adjoint})
            for (const Bytes& b : *v) n += b.size();
        return n;
    }

    // Runs forward blocks ascending, seeds adj z, runs adjoint blocks descending.
    void run(KernelArrays& a) const {
        for (uint64_t k = 0; k < kIterations; ++k)
            for (int l = 0; l < lanes; ++l) {
                a.values.lane(X + k, l, lanes) = 0.3 + 0.01 * double(k) + 0.7 * l;
                a.values.lane(Y + k, l, lanes) = -1.7 + 0.003 * double(k) + 0.25 * l;
                a.adjoints.lane(X + k, l, lanes) = 0.125 * l;
            }
        for (const Bytes& f : forward) runCode(f, a);
        for (uint64_t k = 0; k < kIterations; ++k)
            for (int l = 0; l < lanes; ++l) a.adjoints.lane(Z + k, l, lanes) = 1.0 + 0.5 * l + 1e-3 * double(k);
        for (std::size_t i = adjoint.size(); i-- > 0;) runCode(adjoint[i], a);
    }
};

Bytes arrayBytes(GuardedArray& g) {
    Bytes b(g.size() * sizeof(double));
    std::memcpy(b.data(), g.data(), b.size());
    return b;
}

template <bool Avx512>
void compressedKernelsComputeTheSameLanes() {
    constexpr int lanes = Avx512 ? 8 : 4;
    const std::size_t n = LoopKernel::kSlots * lanes;

    const LoopKernel plain(kConfigs[0], lanes);
    ASSERT_GE(plain.forward.size(), 4u) << "the kernel should span several blocks";
    KernelArrays expected(n, n, 4, 4);
    plain.run(expected);
    // The uncompressed kernel against plain C++.
    for (uint64_t k = 0; k < LoopKernel::kIterations; k += 37)
        for (int l = 0; l < lanes; ++l) {
            const double x = expected.values.lane(LoopKernel::X + k, l, lanes);
            const double y = expected.values.lane(LoopKernel::Y + k, l, lanes);
            const double seed = 1.0 + 0.5 * l + 1e-3 * double(k);
            EXPECT_EQ(expected.values.lane(LoopKernel::Z + k, l, lanes), x * y);
            EXPECT_EQ(expected.values.lane(LoopKernel::W + k, l, lanes), lanes == 4 ? std::sin(x) : std::sqrt(x));
            EXPECT_EQ(expected.adjoints.lane(LoopKernel::X + k, l, lanes), std::fma(y, seed, 0.125 * l));
            EXPECT_EQ(expected.adjoints.lane(LoopKernel::Y + k, l, lanes), x * seed);
        }
    EXPECT_EQ(expected.values.lane(LoopKernel::U + 3, 1, lanes), expected.values.lane(LoopKernel::Z + 3, 1, lanes));

    std::vector<Bytes> firstCompressed;
    for (const Config& c : kConfigs) {
        if (!c.compress) continue;
        const LoopKernel k(c, lanes);
        ASSERT_EQ(k.forward.size(), plain.forward.size()) << c.name;
        EXPECT_LT(k.codeBytes(), plain.codeBytes() / 2) << c.name << ": the iterations are outlined";
        KernelArrays got(n, n, 4, 4);
        k.run(got);
        EXPECT_EQ(arrayBytes(got.values), arrayBytes(expected.values)) << c.name;
        EXPECT_EQ(arrayBytes(got.adjoints), arrayBytes(expected.adjoints)) << c.name;
        // The compressed code does not depend on where or when it was compressed.
        std::vector<Bytes> all(k.forward);
        all.insert(all.end(), k.adjoint.begin(), k.adjoint.end());
        if (firstCompressed.empty()) firstCompressed = all;
        else EXPECT_EQ(all, firstCompressed) << c.name;
    }
}

// Writes one store into the open block and switches blocks; returns the block's code.
template <bool Forward>
Bytes writeBlock(Processor<Forward>& w, uint64_t slot) {
    w._saveValueVAL(3, slot);
    const Bytes code = blockBytes(w, w.numCodeBlocks() - 1);
    w.nextCodeBlock();
    return code;
}

}  // namespace

TEST(BlockCompression, CompressedKernelsComputeTheSameLanes) {
    QIVO_REQUIRE_CPU(false);
    compressedKernelsComputeTheSameLanes<false>();
}

TEST(BlockCompression, CompressedKernelsComputeTheSameLanes8Lanes) {
    QIVO_REQUIRE_CPU(true);
    compressedKernelsComputeTheSameLanes<true>();
}

TEST(BlockCompression, SettingsFromOptionSlots) {
    const CompressionSettings d = CompressionSettings::fromOptions(1, 3, 40, 1);
    EXPECT_TRUE(d.compress);
    EXPECT_EQ(d.maxThreads, 3);
    EXPECT_EQ(d.inlineThreshold, 40);
    EXPECT_TRUE(d.keepCompressedOnly);
    const CompressionSettings off = CompressionSettings::fromOptions(0, 0, uint64_t(-5), 0);
    EXPECT_FALSE(off.compress);
    EXPECT_EQ(off.inlineThreshold, -5);  // inlines every call
    EXPECT_FALSE(off.keepCompressedOnly);
    // A negative bound would start a thread for every block: it compresses on the
    // recording thread instead; a huge one is capped.
    EXPECT_EQ(CompressionSettings::fromOptions(1, uint64_t(-1), 40, 1).maxThreads, 0);
    EXPECT_EQ(CompressionSettings::fromOptions(1, 0xffffffff00000002ull, 40, 1).maxThreads, 2);
    EXPECT_EQ(CompressionSettings::fromOptions(1, 1000, 40, 1).maxThreads, CompressionSettings::kMaxThreads);
    Processor<true> w;
    w.configure(kWriteAllOps, 4, kSmallBlock, CompressionSettings{true, -3, 40, true});
    EXPECT_EQ(w.compression().maxThreads, 0);
}

// With no thread, the compressed copy exists as soon as compressCodeBlock returns and
// the block is finished: no plain bytes when only the compressed copy is kept.
TEST(BlockCompression, WithoutThreadsABlockIsFinishedAtOnce) {
    for (bool keep : {true, false}) {
        auto w = makeWriter<true>();
        w->configure(kWriteAllOps, 4, kSmallBlock, CompressionSettings{true, 0, 40, keep});
        w->_saveValueVAL(3, 2);
        w->nextCodeBlock();
        EXPECT_EQ(w->compressionsRunning(), 0u);
        ASSERT_TRUE(w->compressedBlock(0));
        EXPECT_EQ(toHex(*w->compressedBlock(0)), "C5 FD 11 5F 40");
        EXPECT_EQ(toHex(blockBytes(*w, 0)), keep ? "" : "C5 FD 11 5F 40");
        const Bytes fn = extractBlock(*w, 0);
        EXPECT_EQ(toHex(Bytes(fn.begin() + 19, fn.end() - 10)), "C5 FD 11 5F 40");
        EXPECT_FALSE(w->compressedBlock(1)) << "the open block has none";
    }
}

// Blocks 0, 1, 2 start threads; finishing block 3 joins block 0's, block 4 block 1's.
TEST(BlockCompression, ThreadBoundJoinsTheOldestBlock) {
    for (int32_t bound : {1, 3}) {
        auto w = makeWriter<false>();
        w->configure(kWriteAllOps, 4, kSmallBlock, CompressionSettings{true, bound, 40, true});
        for (uint64_t b = 0; b < 6; ++b) {
            writeBlock(*w, 2 + b);
            EXPECT_EQ(w->compressionsRunning(), std::min<std::size_t>(b + 1, std::size_t(bound)));
            for (uint64_t j = 0; j + bound <= b; ++j) {
                EXPECT_TRUE(w->compressedBlock(j)) << "bound " << bound << " block " << j;
                EXPECT_TRUE(blockBytes(*w, j).empty());
            }
        }
        w->waitForCompressionToFinish();
        EXPECT_EQ(w->compressionsRunning(), 0u);
        for (uint64_t j = 0; j < 6; ++j) EXPECT_TRUE(w->compressedBlock(j));
    }
}

// The adjoint writer's op offsets are the positions of each operation's last byte: after
// operations at 999, 994 and 988 in a 1000-byte block with its cursor at 981, the code is
// bytes 982 to 999 and the operations start at 0, 7 and 13 of it.
TEST(BlockCompression, AdjointLineStartsInAddressOrder) {
    EXPECT_EQ(CodeWriter<false>::lineStarts({999, 994, 988}, 982), (std::vector<uint32_t>{0, 7, 13}));
    EXPECT_EQ(CodeWriter<true>::lineStarts({0, 5, 11}, 0), (std::vector<uint32_t>{0, 5, 11}));
    EXPECT_TRUE(CodeWriter<false>::lineStarts({}, 1000).empty());
}

TEST(BlockCompression, EmptyBlockCompressesToNothing) {
    auto w = makeWriter<false>();
    w->configure(kWriteAllOps, 4, kSmallBlock, CompressionSettings{true, 3, 40, true});
    w->nextCodeBlock();
    w->waitForCompressionToFinish();
    ASSERT_TRUE(w->compressedBlock(0));
    EXPECT_TRUE(w->compressedBlock(0)->empty());
    EXPECT_EQ(extractedCodeSize(*w, 0), 29u);
}

namespace {

// A writer whose next compression fails: a decreasing op offset is refused by the
// compressor, as any failure inside a task would be.
template <bool Forward>
struct FailingWriter : Processor<Forward> {
    // Reading the open block's offsets first brings them all into its vector.
    void spoilOpOffsets() {
        this->opOffsets(this->numCodeBlocks() - 1);
        this->opOffsets_.back()->push_back(0);
    }
};

}  // namespace

// A failed compression leaves the block with its plain code, even when only compressed
// copies are kept, and the kernel still runs.
TEST(BlockCompression, FailedCompressionKeepsThePlainCode) {
    QIVO_REQUIRE_CPU(false);
    for (int32_t threads : {0, 3}) {
        FailingWriter<false> w;
        w.configure(kWriteAllOps, 4, kSmallBlock, CompressionSettings{true, threads, 40, true});
        w._saveValueVAL(4, 8);
        w.assign(4, 3);
        w._loadValueVAL(3, 6);
        const Bytes written = blockBytes(w, 0);
        w.spoilOpOffsets();
        w.nextCodeBlock();
        w.waitForCompressionToFinish();
        EXPECT_FALSE(w.compressedBlock(0));
        EXPECT_EQ(toHex(blockBytes(w, 0)), toHex(written));
        EXPECT_EQ(extractedCodeSize(w, 0), written.size() + 29);
        KernelArrays a(64, 64, 4, 4);
        for (int l = 0; l < 4; ++l) a.values.lane(6, l, 4) = 0.5 + l;
        runBlock(w, 0, a);
        for (int l = 0; l < 4; ++l) EXPECT_EQ(a.values.lane(8, l, 4), 0.5 + l) << "threads " << threads;
    }
}

// Starting afresh or destroying a writer while its threads compress joins them; a
// recording that reads a block's size in the middle joins the threads of that block and
// the earlier ones only, and goes on with fresh buffers.
TEST(BlockCompression, WritersJoinTheirThreadsWhenStartedAfreshOrDestroyed) {
    {
        Processor<true> w;
        w.configure(kWriteAllOps, 4, kSmallBlock, CompressionSettings{true, 3, 40, true});
        for (uint64_t b = 0; b < 3; ++b) writeBlock(w, 2 + b);
        EXPECT_EQ(w.compressionsRunning(), 3u);
        w.initCodeBlocks();
        EXPECT_EQ(w.compressionsRunning(), 0u);
        EXPECT_EQ(w.numCodeBlocks(), 1u);
        EXPECT_FALSE(w.compressedBlock(0)) << "copies of the old blocks are gone";
        for (uint64_t b = 0; b < 3; ++b) writeBlock(w, 2 + b);
    }  // destroyed with three threads running
    Processor<false> w;
    w.configure(kWriteAllOps, 4, kSmallBlock, CompressionSettings{true, 3, 40, false});
    std::vector<Bytes> written;
    for (uint64_t b = 0; b < 3; ++b) written.push_back(writeBlock(w, 2 + b));
    EXPECT_EQ(extractedCodeSize(w, 1), written[1].size() + 29u);
    EXPECT_EQ(w.compressionsRunning(), 1u);
    for (uint64_t b = 0; b < 4; ++b) written.push_back(writeBlock(w, 10 + b));
    w.waitForCompressionToFinish();
    for (uint64_t j = 0; j < written.size(); ++j) {
        ASSERT_TRUE(w.compressedBlock(j));
        EXPECT_EQ(toHex(*w.compressedBlock(j)), toHex(written[j])) << "block " << j;
        EXPECT_EQ(toHex(blockBytes(w, j)), toHex(written[j])) << "block " << j;
    }
}

namespace {

// Three blocks of one run of loads and stores repeated, compressed as configured, each
// placed by its compression as exactly the function extraction writes, in the whole pages
// that function needs, zeros after it; taking the placement over leaves the block without
// a compressed copy. With memory kept from replaced kernels (two pages of 0xCC), a
// placement goes there.
template <bool Forward>
void compressedBlocksArePlacedByTheirCompression(const Config& c, bool kept) {
    const std::size_t page = CQIV_OSUtilsGetMemInfo()->pageSize;
    void* keptMemory = nullptr;
    if (kept) {
        uint64_t bytes = 2 * page;
        keptMemory = CQIV_AllocMem(bytes);
        ASSERT_NE(keptMemory, nullptr);
        std::memset(keptMemory, 0xCC, bytes);
        CQIV_KeepCodeMemory(&keptMemory, &bytes, 1);
    }
    Processor<Forward> w;
    w.configure(kWriteAllOps, 4, kSmallBlock, settings(c));
    for (uint64_t b = 0; b < 3; ++b) {
        for (uint64_t k = 0; k < 150 * (b + 1); ++k) {
            w._loadValueVAL(3, 8 + k % 4);
            w.assign(3, 4);
            w._saveValueVAL(4, 16 + k % 4);
        }
        w.nextCodeBlock();
    }
    w.waitForCompressionToFinish();
    bool keptTaken = false;
    for (uint64_t j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        ASSERT_TRUE(w.compressedBlock(j));
        const Bytes compressed = *w.compressedBlock(j);
        const Bytes fn = extractBlock(w, j);
        ASSERT_EQ(fn.size(), compressed.size() + 29);
        EXPECT_EQ(Bytes(fn.begin() + 19, fn.end() - 10), compressed);
        PlacedCode placed = w.takePlacedCode(j);
        ASSERT_TRUE(placed);
        EXPECT_EQ(placed.bytes(), (fn.size() + page - 1) / page * page);
        EXPECT_EQ(Bytes(placed.memory(), placed.memory() + fn.size()), fn);
        EXPECT_EQ(Bytes(placed.memory() + fn.size(), placed.memory() + placed.bytes()), Bytes(placed.bytes() - fn.size(), 0));
        keptTaken |= placed.memory() == keptMemory;
        EXPECT_FALSE(w.compressedBlock(j));
        EXPECT_FALSE(w.takePlacedCode(j));
    }
    EXPECT_EQ(keptTaken, kept);
    CQIV_KeepCodeMemory(nullptr, nullptr, 0);
}

}  // namespace

TEST(BlockCompression, CompressedBlocksArePlacedByTheirCompression) {
    for (const Config& c : kConfigs) {
        if (!c.compress) continue;
        for (const bool kept : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (kept ? ", kept memory" : ""));
            compressedBlocksArePlacedByTheirCompression<true>(c, kept);
            compressedBlocksArePlacedByTheirCompression<false>(c, kept);
        }
    }
}

// Straight-line code on ever new slots, without loop pulses: only short runs repeat, and
// the calls the outliner keeps for them are undone by the inlining. Whatever comes of it,
// no block's compressed copy is larger than its code, in either kernel and at either width.
TEST(BlockCompression, ACompressedBlockIsNeverLargerThanItsCode) {
    for (int lanes : {4, 8}) {
        Processor<true> fwd;
        Processor<false> rev;
        fwd.configure(kWriteAllOps, lanes, kSmallBlock, CompressionSettings{true, 0, 40, false});
        rev.configure(kWriteAllOps, lanes, kSmallBlock, CompressionSettings{true, 0, 40, false});
        for (uint64_t k = 0; k < 2000; ++k) {
            if (fwd.bytesLeft() < kReserve || rev.bytesLeft() < kReserve) {
                fwd.nextCodeBlock();
                rev.nextCodeBlock();
            }
            const uint64_t slot = 8 + 3 * k;
            fwd._loadValueVAL(3, slot);
            fwd._loadValueVAL(4, slot + 1);
            fwd.mult(3, 4, 5);
            fwd.add(5, 3, 6);
            fwd._saveValueVAL(6, slot + 2);
            rev._loadValueDVAL(5, slot + 2);
            rev._loadValueVAL(3, slot);
            rev.multAddAssign231(6, 3, 5);
            rev._saveValueDVAL(6, slot + 1);
            rev._loadValueDVAL(6, slot + 1);
        }
        ASSERT_GE(fwd.numCodeBlocks(), 4u);
        for (uint64_t j = 0; j + 1 < fwd.numCodeBlocks(); ++j) {
            ASSERT_TRUE(fwd.compressedBlock(j) && rev.compressedBlock(j));
            EXPECT_LE(fwd.compressedBlock(j)->size(), blockBytes(fwd, j).size()) << lanes << " lanes, block " << j;
            EXPECT_LE(rev.compressedBlock(j)->size(), blockBytes(rev, j).size()) << lanes << " lanes, block " << j;
        }
    }
}
