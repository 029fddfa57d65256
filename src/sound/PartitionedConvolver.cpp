#include "sound/PartitionedConvolver.h"
#include <fftw3.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace
{
// FFTW's planner (making and destroying plans) is not thread-safe; executing is.
std::mutex& plannerLock()
{
    static std::mutex lock;
    return lock;
}

// An array from fftwf_malloc: every one has the same (SIMD) alignment, so a plan made on
// one can execute on any other at the same offset. Zeroed.
template <typename T>
struct FftwArray
{
    T* data = nullptr;

    FftwArray() = default;
    explicit FftwArray (size_t count)
        : data (static_cast<T*> (fftwf_malloc (sizeof (T) * std::max<size_t> (count, 1))))
    {
        if (data == nullptr)
            throw std::bad_alloc();
        std::memset (static_cast<void*> (data), 0, sizeof (T) * count);
    }
    ~FftwArray() { fftwf_free (data); }
    FftwArray (FftwArray&& other) noexcept : data (std::exchange (other.data, nullptr)) {}
    FftwArray& operator= (FftwArray&& other) noexcept
    {
        std::swap (data, other.data);
        return *this;
    }
};

int nextPowerOfTwo (int n)
{
    int p = 1;
    while (p < n)
        p *= 2;
    return p;
}

float* floats (fftwf_complex* c) noexcept { return reinterpret_cast<float*> (c); }
fftwf_complex* asComplex (float* f) noexcept { return reinterpret_cast<fftwf_complex*> (f); }

// acc += a * b over interleaved complex values; count is a multiple of 8 (the padded slot).
// The products are most of the convolution's work, so each is built for the wider vector sets
// too and the widest the CPU runs is taken. They are written as whole-vector operations, one
// multiplication, sign change and addition per lane in the plain loop's order, and the file
// is built without fused multiply-adds: every version gives the plain loop's bits, so a render
// is the same on any machine. (Left to vectorise the plain loop, the compiler fuses the
// complex product on its own.)
#if defined (__clang__)
// The sanitizer builds (clang): the plain loops. Instrumented, the wide vectors below made the
// blocks that run products several times slower than the rest, where these keep them even.
void multiplyAdd (float* __restrict acc, const float* __restrict a, const float* __restrict b, int count) noexcept
{
    for (int i = 0; i < 2 * count; i += 2)
    {
        const float ar = a[i], ai = a[i + 1], br = b[i], bi = b[i + 1];
        acc[i] += ar * br - ai * bi;
        acc[i + 1] += ar * bi + ai * br;
    }
}

void multiplyAddTo (float* __restrict out, const float* __restrict acc, const float* __restrict a,
                    const float* __restrict b, int count) noexcept
{
    for (int i = 0; i < 2 * count; i += 2)
    {
        const float ar = a[i], ai = a[i + 1], br = b[i], bi = b[i + 1];
        out[i] = acc[i] + (ar * br - ai * bi);
        out[i + 1] = acc[i + 1] + (ar * bi + ai * br);
    }
}
#else
using Lanes = float __attribute__ ((vector_size (64)));

#define ORGAN_SPECTRUM_PRODUCT __attribute__ ((target_clones ("default", "arch=x86-64-v3", "arch=x86-64-v4")))

// (ar br - ai bi, ai br + ar bi) for the eight complex values of a and b.
__attribute__ ((always_inline)) inline Lanes complexProduct (Lanes a, Lanes b) noexcept
{
    const Lanes bRe = __builtin_shufflevector (b, b, 0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14);
    const Lanes bIm = __builtin_shufflevector (b, b, 1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15);
    const Lanes aSwapped = __builtin_shufflevector (a, a, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const Lanes sign = { -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1 };
    return a * bRe + aSwapped * bIm * sign;
}

__attribute__ ((always_inline)) inline Lanes load (const float* p) noexcept
{
    Lanes v;
    std::memcpy (&v, p, sizeof v);
    return v;
}

__attribute__ ((always_inline)) inline void store (float* p, Lanes v) noexcept { std::memcpy (p, &v, sizeof v); }

ORGAN_SPECTRUM_PRODUCT
void multiplyAdd (float* __restrict acc, const float* __restrict a, const float* __restrict b, int count) noexcept
{
    for (int i = 0; i < 2 * count; i += 16)
        store (acc + i, load (acc + i) + complexProduct (load (a + i), load (b + i)));
}

ORGAN_SPECTRUM_PRODUCT
void multiplyAddTo (float* __restrict out, const float* __restrict acc, const float* __restrict a,
                    const float* __restrict b, int count) noexcept
{
    for (int i = 0; i < 2 * count; i += 16)
        store (out + i, load (acc + i) + complexProduct (load (a + i), load (b + i)));
}
#endif

// A whole number of 64-byte lines per spectrum of `block` + 1 bins: every slot keeps the
// alignment the plans were made with, and the loops run in multiples of eight.
int paddedBins (int block) { return (block + 1 + 7) / 8 * 8; }

// The spectra of one channel's partitions of `response`: `partitions` slots of `stride` bins,
// each the transform of `block` samples zero-padded to 2 x block, scaled by 1 / (2 x block)
// (FFTW's inverse is unnormalised: the factor is folded in here).
void transformPartitions (float* spectra, const float* response, int length, int block, int partitions, int stride,
                          fftwf_plan forward, float* window)
{
    const size_t fftSize = 2 * (size_t) block;
    const float scale = 1.0f / (float) fftSize;
    for (int k = 0; k < partitions; ++k)
    {
        const int start = k * block, count = std::max (0, std::min (block, length - start));
        std::fill (window, window + fftSize, 0.0f);
        std::copy (response + start, response + start + count, window);
        float* spectrum = spectra + 2 * (size_t) k * (size_t) stride;
        fftwf_execute_dft_r2c (forward, window, asComplex (spectrum));
        for (int i = 0; i < 2 * (block + 1); ++i)
            spectrum[i] *= scale;
    }
}
} // namespace

//==============================================================================
// The near level: uniform partitions of `block` samples, overlap-save with FFTs of 2 x block.
// Each channel's input window holds the previous block and the current (partly filled) one;
// every call transforms it, so the samples present come out convolved at once.
struct PartitionedConvolver::NearLevel
{
    struct Channel
    {
        FftwArray<float> window;           // 2 x block: previous block, current block
        FftwArray<fftwf_complex> history;  // spectra of the last `partitions` windows
        FftwArray<fftwf_complex> response; // partition spectra
        FftwArray<fftwf_complex> older;    // the older blocks' sum for the current block
        FftwArray<fftwf_complex> pending;  // the same for the next block, summed during this one
        FftwArray<fftwf_complex> sum;      // what the inverse transform reads (and destroys)
        FftwArray<float> output;           // 2 x block; the second half is valid output
    };

    int block = 0, partitions = 0, stride = 0;
    int position = 0;   // samples of the current block so far
    int current = 0;    // history slot of the current block
    int pendingDone = 0;// partitions already in `pending`, counted from the third
    fftwf_plan forward = nullptr, inverse = nullptr;
    Channel channels[numChannels];

    NearLevel (const float* const* response, int length, int blockSize)
        : block (blockSize), partitions (std::max (1, (length + blockSize - 1) / blockSize)), stride (paddedBins (blockSize))
    {
        const size_t fftSize = 2 * (size_t) block, slots = (size_t) partitions * (size_t) stride;
        for (auto& ch : channels)
        {
            ch.window = FftwArray<float> (fftSize);
            ch.history = FftwArray<fftwf_complex> (slots);
            ch.response = FftwArray<fftwf_complex> (slots);
            ch.older = FftwArray<fftwf_complex> ((size_t) stride);
            ch.pending = FftwArray<fftwf_complex> ((size_t) stride);
            ch.sum = FftwArray<fftwf_complex> ((size_t) stride);
            ch.output = FftwArray<float> (fftSize);
        }

        {
            // Out of place, on fftwf_malloc'd arrays, no FFTW_UNALIGNED: plans without the
            // buffered solvers. ESTIMATE: the same plan, hence the same rounding, every run.
            std::lock_guard<std::mutex> lock (plannerLock());
            forward = fftwf_plan_dft_r2c_1d ((int) fftSize, channels[0].window.data, channels[0].history.data, FFTW_ESTIMATE);
            inverse = fftwf_plan_dft_c2r_1d ((int) fftSize, channels[0].sum.data, channels[0].output.data, FFTW_ESTIMATE);
        }
        if (forward == nullptr || inverse == nullptr)
        {
            destroyPlans();
            throw std::bad_alloc();
        }

        for (int c = 0; c < numChannels; ++c)
            transformPartitions (floats (channels[c].response.data), response[c], length, block, partitions, stride, forward,
                                 channels[c].window.data);
        reset();
    }

    ~NearLevel() { destroyPlans(); }

    void destroyPlans()
    {
        std::lock_guard<std::mutex> lock (plannerLock());
        if (forward != nullptr)
            fftwf_destroy_plan (forward);
        if (inverse != nullptr)
            fftwf_destroy_plan (inverse);
        forward = inverse = nullptr;
    }

    void reset() noexcept
    {
        const size_t fftSize = 2 * (size_t) block, slots = (size_t) partitions * (size_t) stride;
        for (auto& ch : channels)
        {
            std::memset (ch.window.data, 0, sizeof (float) * fftSize);
            std::memset (ch.history.data, 0, sizeof (fftwf_complex) * slots);
            std::memset (ch.older.data, 0, sizeof (fftwf_complex) * (size_t) stride);
            std::memset (ch.pending.data, 0, sizeof (fftwf_complex) * (size_t) stride);
            std::memset (ch.output.data, 0, sizeof (float) * fftSize);
        }
        position = current = pendingDone = 0;
    }

    float* slot (FftwArray<fftwf_complex>& spectra, int k) noexcept { return floats (spectra.data) + 2 * (size_t) k * (size_t) stride; }
    int slotBefore (int k) const noexcept { return ((current - k) % partitions + partitions) % partitions; }

    // `count` new samples of each channel (never past the block's end) come back convolved
    // at once. The window's unfilled rest is zero, which by causality does not touch the
    // outputs of the samples present.
    void process (float* const* io, int count) noexcept
    {
        for (int c = 0; c < numChannels; ++c)
        {
            auto& ch = channels[c];
            std::memcpy (ch.window.data + block + position, io[c], sizeof (float) * (size_t) count);
            float* spectrum = slot (ch.history, current);
            fftwf_execute_dft_r2c (forward, ch.window.data, asComplex (spectrum));
            multiplyAddTo (floats (ch.sum.data), floats (ch.older.data), spectrum, slot (ch.response, 0), stride);
            fftwf_execute_dft_c2r (inverse, ch.sum.data, ch.output.data);
            std::memcpy (io[c], ch.output.data + block + position, sizeof (float) * (size_t) count);
        }

        position += count;
        // The next block's sum over partitions 2.. reads only completed blocks: it is summed
        // a share at a time as this block fills, so no call carries all of it.
        const int spread = partitions - 2;
        if (spread > 0)
        {
            const int due = (int) (((int64_t) spread * position + block - 1) / block);
            for (; pendingDone < due; ++pendingDone)
            {
                const int k = pendingDone + 2; // partition k meets the block k - 1 before this one
                for (auto& ch : channels)
                    multiplyAdd (floats (ch.pending.data), slot (ch.history, slotBefore (k - 1)), slot (ch.response, k), stride);
            }
        }
        if (position < block)
            return;

        // The block is complete: the next one's older sum is what was summed during this one
        // plus this block against the second partition.
        for (auto& ch : channels)
        {
            if (partitions > 1)
                multiplyAddTo (floats (ch.older.data), floats (ch.pending.data), slot (ch.history, current), slot (ch.response, 1), stride);
            std::memset (ch.pending.data, 0, sizeof (fftwf_complex) * (size_t) stride);
            std::memcpy (ch.window.data, ch.window.data + block, sizeof (float) * (size_t) block);
            std::memset (ch.window.data + block, 0, sizeof (float) * (size_t) block);
        }
        position = pendingDone = 0;
        current = current + 1 == partitions ? 0 : current + 1;
    }
};

//==============================================================================
// The far level: uniform partitions of `block` samples over the response from 2 x block on.
// Its output for a block of input is first needed one whole block after that block completes,
// so the work for it (a transform, the products with every partition, the inverse transform)
// runs a share at a time over the next block's samples, and no call carries a whole period's
// work. Both channels travel as one complex signal (left real, right imaginary), and each
// 2 x block transform is split in two steps of many short transforms (N = N1 x N2, a twiddle
// between them), so its work divides into slices as well.
struct PartitionedConvolver::FarLevel
{
    enum class Step : uint8_t { forwardRows, forwardColumns, unpack, product, pack, inverseRows, inverseColumns };
    struct Unit
    {
        Step step;
        int first, count;            // rows, columns or bins; for a product: partition, channel
        int64_t cost;                // rough operation count, for the even spread
        fftwf_plan plan = nullptr;   // transform steps: their slice of rows or columns
    };

    int block = 0, partitions = 0, stride = 0, size = 0, rows = 0, columns = 0;
    int position = 0;       // samples of the current block so far
    int filling = 0;        // which of the three input windows the current block fills
    int newest = 0;         // history slot of the block whose work is under way
    int reading = 0;        // which output buffer the current block reads
    int transforming = 0;   // which input window the pending work transforms
    size_t nextUnit = 0;    // work for the last completed block: units done so far
    int64_t costDone = 0, costTotal = 0;
    bool hasWork = false;

    // Input windows: the block being filled lands in the second half of one window and the
    // first half of the next; the third is the one being transformed.
    FftwArray<fftwf_complex> inputs[3];
    FftwArray<fftwf_complex> middle, spectrum, packed, timeOut[2];
    FftwArray<fftwf_complex> twiddles;              // W_N^(n2 k1), forward sign
    FftwArray<fftwf_complex> history[numChannels];  // per-channel spectra of the last windows
    FftwArray<fftwf_complex> response[numChannels];
    FftwArray<fftwf_complex> sums[numChannels];
    std::vector<Unit> units;

    FarLevel (const float* const* responses, int offset, int length, int blockSize)
        : block (blockSize), partitions (std::max (1, (length + blockSize - 1) / blockSize)),
          stride (paddedBins (blockSize)), size (2 * blockSize)
    {
        int bits = 0;
        while ((1 << bits) < size)
            ++bits;
        rows = 1 << (bits / 2);   // N1: length of the first step's transforms
        columns = size / rows;    // N2: length of the second step's transforms

        const size_t n = (size_t) size, slots = (size_t) partitions * (size_t) stride;
        for (auto& in : inputs)
            in = FftwArray<fftwf_complex> (n);
        middle = FftwArray<fftwf_complex> (n);
        spectrum = FftwArray<fftwf_complex> (n);
        packed = FftwArray<fftwf_complex> (n);
        for (auto& out : timeOut)
            out = FftwArray<fftwf_complex> (n);
        twiddles = FftwArray<fftwf_complex> (n);
        for (int c = 0; c < numChannels; ++c)
        {
            history[c] = FftwArray<fftwf_complex> (slots);
            response[c] = FftwArray<fftwf_complex> (slots);
            sums[c] = FftwArray<fftwf_complex> ((size_t) stride);
        }
        for (int k1 = 0; k1 < rows; ++k1)
            for (int n2 = 0; n2 < columns; ++n2)
            {
                const double angle = -2.0 * M_PI * (double) ((int64_t) n2 * k1) / (double) size;
                twiddles.data[(size_t) k1 * (size_t) columns + (size_t) n2][0] = (float) std::cos (angle);
                twiddles.data[(size_t) k1 * (size_t) columns + (size_t) n2][1] = (float) std::sin (angle);
            }

        try
        {
            makeUnitsAndPlans();
            // The partition spectra, with a real plan made for the purpose.
            FftwArray<float> window (n);
            fftwf_plan real = nullptr;
            {
                std::lock_guard<std::mutex> lock (plannerLock());
                real = fftwf_plan_dft_r2c_1d (size, window.data, history[0].data, FFTW_ESTIMATE);
            }
            if (real == nullptr)
                throw std::bad_alloc();
            for (int c = 0; c < numChannels; ++c)
                transformPartitions (floats (response[c].data), responses[c] + offset, length, block, partitions, stride,
                                     real, window.data);
            std::lock_guard<std::mutex> lock (plannerLock());
            fftwf_destroy_plan (real);
        }
        catch (...)
        {
            destroyPlans();
            throw;
        }
        reset();
    }

    ~FarLevel() { destroyPlans(); }

    void destroyPlans()
    {
        std::lock_guard<std::mutex> lock (plannerLock());
        for (auto& u : units)
            if (u.plan != nullptr)
                fftwf_destroy_plan (std::exchange (u.plan, nullptr));
    }

    // The work for one block, in order, each unit a slice small next to a host block's
    // share: chunks of rows and columns of both transforms, one unit per partition.
    void makeUnitsAndPlans()
    {
        auto log2Of = [] (int v) { int b = 0; while ((1 << b) < v) ++b; return std::max (b, 1); };
        // About 16 chunks per step: each near the cost of one partition's products. The
        // weights are times per item measured at a 4096-sample partition (each unit timed
        // by the cycle counter, averaged over whole periods), so that the share done per
        // sample stays even across the kinds of work: weighed as operation counts, the
        // products and the steps between the transforms took 1.6-2.4 times their share,
        // and at 96 kHz, where the products are most of a period, the blocks that ran them
        // cost a fifth more than the rest.
        const int rowChunk = std::max (1, columns / 16), columnChunk = std::max (1, rows / 16);
        const int64_t rowCost[2] = { 9 * (int64_t) rows * log2Of (rows), 8 * (int64_t) rows * log2Of (rows) };
        const int64_t columnCost[2] = { 9 * (int64_t) columns * log2Of (columns) + 5 * columns,
                                        11 * (int64_t) columns * log2Of (columns) + 6 * columns };
        const int binChunk = (block + 1 + 3) / 4; // unpacking in four slices

        std::lock_guard<std::mutex> lock (plannerLock());
        for (int inverse = 0; inverse < 2; ++inverse)
        {
            const int sign = inverse ? FFTW_BACKWARD : FFTW_FORWARD;
            fftwf_complex* source = inverse ? packed.data : inputs[0].data;
            fftwf_complex* target = inverse ? timeOut[0].data : spectrum.data;
            // First step: for each n2, the N1-point transform of x[N2 n1 + n2], stored at
            // middle[k1 N2 + n2].
            for (int first = 0; first < columns; first += rowChunk)
            {
                const int count = std::min (rowChunk, columns - first);
                int length = rows;
                units.push_back ({ inverse ? Step::inverseRows : Step::forwardRows, first, count, rowCost[inverse] * count,
                                   fftwf_plan_many_dft (1, &length, count, source + first, nullptr, columns, 1,
                                                        middle.data + first, nullptr, columns, 1, sign, FFTW_ESTIMATE) });
                if (units.back().plan == nullptr)
                    throw std::bad_alloc();
            }
            // Second step: for each k1, the twiddled row middle[k1 N2 + n2] over n2, an
            // N2-point transform, stored at X[k1 + N1 k2].
            for (int first = 0; first < rows; first += columnChunk)
            {
                const int count = std::min (columnChunk, rows - first);
                int length = columns;
                units.push_back ({ inverse ? Step::inverseColumns : Step::forwardColumns, first, count, columnCost[inverse] * count,
                                   fftwf_plan_many_dft (1, &length, count, middle.data + (size_t) first * (size_t) columns,
                                                        nullptr, 1, columns, target + first, nullptr, rows, 1, sign, FFTW_ESTIMATE) });
                if (units.back().plan == nullptr)
                    throw std::bad_alloc();
            }
            // Between the transforms: both channels' spectra apart, the products, together again.
            if (! inverse)
            {
                for (int first = 0; first <= block; first += binChunk)
                    units.push_back ({ Step::unpack, first, std::min (binChunk, block + 1 - first), 43 * (int64_t) binChunk });
                for (int k = 0; k < partitions; ++k)
                    for (int c = 0; c < numChannels; ++c)
                        units.push_back ({ Step::product, k, c, 14 * (int64_t) stride });
                units.push_back ({ Step::pack, 0, block + 1, 12 * (int64_t) block });
                units.push_back ({ Step::pack, block + 1, size - block - 1, 12 * (int64_t) block });
            }
        }
        costTotal = 0;
        for (const auto& u : units)
            costTotal += u.cost;
    }

    void reset() noexcept
    {
        const size_t n = (size_t) size, slots = (size_t) partitions * (size_t) stride;
        for (auto& in : inputs)
            std::memset (in.data, 0, sizeof (fftwf_complex) * n);
        for (auto& out : timeOut)
            std::memset (out.data, 0, sizeof (fftwf_complex) * n);
        for (auto& h : history)
            std::memset (h.data, 0, sizeof (fftwf_complex) * slots);
        position = filling = newest = reading = 0;
        nextUnit = units.size();
        costDone = costTotal;
        hasWork = false;
    }

    // Takes `count` samples of each channel (never past the block's end).
    void take (const float* const* input, int count) noexcept
    {
        fftwf_complex* second = inputs[filling].data + block + position;
        fftwf_complex* first = inputs[(filling + 1) % 3].data + position;
        for (int i = 0; i < count; ++i)
        {
            second[i][0] = first[i][0] = input[0][i];
            second[i][1] = first[i][1] = input[1][i];
        }
    }

    // Adds this level's output for the next `count` samples; the second half of the
    // inverse transform is the valid part, left in the real and right in the imaginary part.
    void addOutput (float* const* io, int count) const noexcept
    {
        const fftwf_complex* out = timeOut[reading].data + block + position;
        for (int i = 0; i < count; ++i)
        {
            io[0][i] += out[i][0];
            io[1][i] += out[i][1];
        }
    }

    // Moves on by `count` samples, doing the share of the pending work they are due.
    void moveOn (int count) noexcept
    {
        position += count;
        if (hasWork)
        {
            const int64_t due = costTotal * position / block;
            while (nextUnit < units.size() && costDone < due)
            {
                runUnit (units[nextUnit]);
                costDone += units[nextUnit++].cost;
            }
        }
        if (position < block)
            return;

        // The block is complete, and so is the work for the one before: its output plays
        // from now on, and this block's work begins.
        reading = 1 - reading;
        newest = newest + 1 == partitions ? 0 : newest + 1;
        transforming = filling;
        filling = (filling + 1) % 3;
        position = 0;
        nextUnit = 0;
        costDone = 0;
        hasWork = true;
    }

    float* slot (FftwArray<fftwf_complex>& spectra, int k) noexcept { return floats (spectra.data) + 2 * (size_t) k * (size_t) stride; }

    void runUnit (const Unit& u) noexcept
    {
        const size_t n = (size_t) size;
        switch (u.step)
        {
            case Step::forwardRows:
                fftwf_execute_dft (u.plan, inputs[transforming].data + u.first, middle.data + u.first);
                break;
            case Step::inverseRows:
                fftwf_execute_dft (u.plan, packed.data + u.first, middle.data + u.first);
                break;
            case Step::forwardColumns:
            case Step::inverseColumns:
            {
                const bool inverse = u.step == Step::inverseColumns;
                for (int k1 = u.first; k1 < u.first + u.count; ++k1)
                {
                    float* row = floats (middle.data + (size_t) k1 * (size_t) columns);
                    const float* w = floats (twiddles.data + (size_t) k1 * (size_t) columns);
                    for (int i = 0; i < 2 * columns; i += 2)
                    {
                        const float re = row[i], im = row[i + 1], wr = w[i], wi = inverse ? -w[i + 1] : w[i + 1];
                        row[i] = re * wr - im * wi;
                        row[i + 1] = re * wi + im * wr;
                    }
                }
                fftwf_complex* target = inverse ? timeOut[1 - reading].data : spectrum.data;
                fftwf_execute_dft (u.plan, middle.data + (size_t) u.first * (size_t) columns, target + u.first);
                break;
            }
            case Step::unpack:
            {
                // Z = L + iR: L[k] = (Z[k] + conj Z[N-k]) / 2, R[k] = (Z[k] - conj Z[N-k]) / 2i.
                float* left = slot (history[0], newest);
                float* right = slot (history[1], newest);
                const fftwf_complex* z = spectrum.data;
                for (int k = u.first; k < u.first + u.count; ++k)
                {
                    const size_t mirror = k == 0 ? 0 : n - (size_t) k;
                    const float ar = z[k][0], ai = z[k][1], br = z[mirror][0], bi = -z[mirror][1];
                    left[2 * k] = 0.5f * (ar + br);
                    left[2 * k + 1] = 0.5f * (ai + bi);
                    right[2 * k] = 0.5f * (ai - bi);
                    right[2 * k + 1] = -0.5f * (ar - br);
                }
                if (u.first == 0)
                    for (auto& s : sums)
                        std::memset (s.data, 0, sizeof (fftwf_complex) * (size_t) stride);
                break;
            }
            case Step::product:
            {
                const int k = u.first, c = u.count; // one partition, one channel
                const int older = ((newest - k) % partitions + partitions) % partitions;
                multiplyAdd (floats (sums[c].data), slot (history[c], older), slot (response[c], k), stride);
                break;
            }
            case Step::pack:
            {
                // Y = Yl + iYr over the whole circle, each half-spectrum's other half its mirror.
                const float* left = floats (sums[0].data);
                const float* right = floats (sums[1].data);
                float* y = floats (packed.data);
                const int end = u.first + u.count;
                for (int k = u.first; k < std::min (end, block + 1); ++k)
                {
                    y[2 * k] = left[2 * k] - right[2 * k + 1];
                    y[2 * k + 1] = left[2 * k + 1] + right[2 * k];
                }
                for (int k = std::max (u.first, block + 1); k < end; ++k)
                {
                    const int m = size - k;
                    // conj(Yl[m]) + i conj(Yr[m])
                    y[2 * k] = left[2 * m] + right[2 * m + 1];
                    y[2 * k + 1] = -left[2 * m + 1] + right[2 * m];
                }
                break;
            }
        }
    }
};

//==============================================================================
PartitionedConvolver::PartitionedConvolver() = default;
PartitionedConvolver::~PartitionedConvolver() = default;

void PartitionedConvolver::prepare (const float* const* response, int length, int partition, int farSize, int midSize)
{
    nearLevel.reset();
    midLevel.reset();
    farLevel.reset();
    length = std::max (length, 1);
    farSize = farSize > 0 ? nextPowerOfTwo (farSize) : 0;
    const int size = std::min (nextPowerOfTwo (std::max (partition, 1)), farSize > 0 ? farSize : INT32_MAX);
    midSize = midSize > 0 ? nextPowerOfTwo (midSize) : 0;
    if (! (midSize > size && (farSize == 0 || midSize < farSize)))
        midSize = 0;

    const int farStart = farSize > 0 && length > 2 * farSize ? 2 * farSize : length;
    const int midStart = midSize > 0 && farStart > 2 * midSize ? 2 * midSize : farStart;
    nearLevel = std::make_unique<NearLevel> (response, midStart, size);
    if (midStart < farStart)
        midLevel = std::make_unique<FarLevel> (response, midStart, farStart - midStart, midSize);
    if (farStart < length)
        farLevel = std::make_unique<FarLevel> (response, farStart, length - farStart, farSize);
}

void PartitionedConvolver::reset() noexcept
{
    if (nearLevel != nullptr)
        nearLevel->reset();
    for (auto* level : { midLevel.get(), farLevel.get() })
        if (level != nullptr)
            level->reset();
}

void PartitionedConvolver::process (float* left, float* right, int count) noexcept
{
    if (nearLevel == nullptr)
        return;

    FarLevel* const later[] = { midLevel.get(), farLevel.get() };
    float* io[numChannels] = { left, right };
    while (count > 0)
    {
        // Pieces never cross a block boundary of any level.
        int n = std::min (count, nearLevel->block - nearLevel->position);
        for (auto* level : later)
            if (level != nullptr)
                n = std::min (n, level->block - level->position);

        // The later levels read the input before the near level replaces it by its output.
        for (auto* level : later)
            if (level != nullptr)
                level->take (io, n);
        nearLevel->process (io, n);
        for (auto* level : later)
            if (level != nullptr)
            {
                level->addOutput (io, n);
                level->moveOn (n);
            }

        io[0] += n;
        io[1] += n;
        count -= n;
    }
}

int PartitionedConvolver::nearPartitionSize() const noexcept { return nearLevel != nullptr ? nearLevel->block : 0; }
int PartitionedConvolver::midPartitionSize() const noexcept { return midLevel != nullptr ? midLevel->block : 0; }
int PartitionedConvolver::farPartitionSize() const noexcept { return farLevel != nullptr ? farLevel->block : 0; }

size_t PartitionedConvolver::partitionSpectraBytes() const noexcept
{
    size_t bytes = 0;
    if (nearLevel != nullptr)
        bytes += (size_t) numChannels * (size_t) nearLevel->partitions * (size_t) nearLevel->stride * sizeof (fftwf_complex);
    for (const auto* level : { midLevel.get(), farLevel.get() })
        if (level != nullptr)
            bytes += (size_t) numChannels * (size_t) level->partitions * (size_t) level->stride * sizeof (fftwf_complex);
    return bytes;
}
