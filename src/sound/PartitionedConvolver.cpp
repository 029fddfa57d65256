#include "sound/PartitionedConvolver.h"
#include <fftw3.h>
#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace
{
// FFTW's planner (making and destroying plans) is not thread-safe; executing is.
std::mutex& plannerLock()
{
    static std::mutex lock;
    return lock;
}

// An array from fftwf_malloc: every one has the same (SIMD) alignment, so a plan made on
// one can execute on any other. Zeroed.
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

// acc += a * b over interleaved complex values; count is a multiple of 8 (the padded slot),
// which lets the compiler vectorise without a remainder loop.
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
} // namespace

// One level of uniform partitions of `block` samples, overlap-save with FFTs of 2 x block.
// Each channel's input window holds the previous block and the current (partly filled) one.
struct PartitionedConvolver::Level
{
    struct Channel
    {
        FftwArray<float> window;          // 2 x block: previous block, current block
        FftwArray<fftwf_complex> history; // spectra of the last `partitions` windows
        FftwArray<fftwf_complex> response;// partition spectra, scaled by 1 / (2 x block)
        FftwArray<fftwf_complex> older;   // near level: older blocks' sum for this block
        FftwArray<fftwf_complex> sum;     // what the inverse transform reads (and destroys)
        FftwArray<float> output;          // 2 x block; the second half is valid output
    };

    int block = 0, partitions = 0, stride = 0;
    int position = 0; // samples of the current block so far
    int current = 0;  // history slot of the current block
    fftwf_plan forward = nullptr, inverse = nullptr;
    Channel channels[numChannels];

    Level (const float* const* response, int offset, int length, int blockSize)
        : block (blockSize),
          partitions (std::max (1, (length + blockSize - 1) / blockSize)),
          // A whole number of 64-byte lines per spectrum: every slot keeps the alignment
          // the plans were made with, and the loops run in multiples of eight.
          stride ((blockSize + 1 + 7) / 8 * 8)
    {
        const size_t fftSize = 2 * (size_t) block, slots = (size_t) partitions * (size_t) stride;
        for (auto& ch : channels)
        {
            ch.window = FftwArray<float> (fftSize);
            ch.history = FftwArray<fftwf_complex> (slots);
            ch.response = FftwArray<fftwf_complex> (slots);
            ch.older = FftwArray<fftwf_complex> ((size_t) stride);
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

        // FFTW's inverse is unnormalised (a factor of the FFT size): folded in here.
        const float scale = 1.0f / (float) fftSize;
        for (int c = 0; c < numChannels; ++c)
        {
            auto& ch = channels[c];
            for (int k = 0; k < partitions; ++k)
            {
                const int start = k * block, count = std::max (0, std::min (block, length - start));
                std::fill (ch.window.data, ch.window.data + fftSize, 0.0f);
                std::copy (response[c] + offset + start, response[c] + offset + start + count, ch.window.data);
                float* spectrum = slot (ch.response, k);
                fftwf_execute_dft_r2c (forward, ch.window.data, asComplex (spectrum));
                for (int i = 0; i < 2 * (block + 1); ++i)
                    spectrum[i] *= scale;
            }
        }
        reset();
    }

    ~Level() { destroyPlans(); }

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
            std::memset (ch.output.data, 0, sizeof (float) * fftSize);
        }
        position = current = 0;
    }

    static float* floats (FftwArray<fftwf_complex>& spectrum) noexcept { return reinterpret_cast<float*> (spectrum.data); }
    static fftwf_complex* asComplex (float* spectrum) noexcept { return reinterpret_cast<fftwf_complex*> (spectrum); }
    float* slot (FftwArray<fftwf_complex>& spectra, int k) noexcept { return floats (spectra) + 2 * (size_t) k * (size_t) stride; }

    // Moves on to the next block: the current one becomes the previous half of the window.
    void advance() noexcept
    {
        for (auto& ch : channels)
        {
            std::memcpy (ch.window.data, ch.window.data + block, sizeof (float) * (size_t) block);
            std::memset (ch.window.data + block, 0, sizeof (float) * (size_t) block);
        }
        position = 0;
        current = current + 1 == partitions ? 0 : current + 1;
    }

    void write (int c, const float* input, int count) noexcept
    {
        std::memcpy (channels[c].window.data + block + position, input, sizeof (float) * (size_t) count);
    }

    // Near level: `count` new samples of each channel (never past the block's end) come
    // back convolved at once. The window's unfilled rest is zero, which by causality does
    // not touch the outputs of the samples present.
    void processNow (float* const* io, int count) noexcept
    {
        for (int c = 0; c < numChannels; ++c)
        {
            auto& ch = channels[c];
            write (c, io[c], count);
            float* spectrum = slot (ch.history, current);
            fftwf_execute_dft_r2c (forward, ch.window.data, asComplex (spectrum));
            multiplyAddTo (floats (ch.sum), floats (ch.older), spectrum, floats (ch.response), stride);
            fftwf_execute_dft_c2r (inverse, ch.sum.data, ch.output.data);
            std::memcpy (io[c], ch.output.data + block + position, sizeof (float) * (size_t) count);
        }

        position += count;
        if (position < block)
            return;

        advance();
        // The older blocks' part of the next block's output, once per block: every
        // partition but the first, against the spectra of the blocks before.
        for (auto& ch : channels)
        {
            std::memset (ch.older.data, 0, sizeof (fftwf_complex) * (size_t) stride);
            for (int k = 1, index = current; k < partitions; ++k)
            {
                index = index == 0 ? partitions - 1 : index - 1;
                multiplyAdd (floats (ch.older), slot (ch.history, index), slot (ch.response, k), stride);
            }
        }
    }

    // Far level, in three steps around the near level (which replaces the input): take the
    // input, add the output computed when the last block completed, then move on; a
    // completed block gives the next block's worth of output.
    void take (const float* const* input, int count) noexcept
    {
        for (int c = 0; c < numChannels; ++c)
            write (c, input[c], count);
    }

    void addDelayed (float* const* io, int count) noexcept
    {
        for (int c = 0; c < numChannels; ++c)
        {
            const float* delayed = channels[c].output.data + block + position;
            for (int i = 0; i < count; ++i)
                io[c][i] += delayed[i];
        }
    }

    void moveOn (int count) noexcept
    {
        position += count;
        if (position < block)
            return;

        for (auto& ch : channels)
        {
            float* spectrum = slot (ch.history, current);
            fftwf_execute_dft_r2c (forward, ch.window.data, asComplex (spectrum));
            std::memset (ch.sum.data, 0, sizeof (fftwf_complex) * (size_t) stride);
            for (int k = 0, index = current; k < partitions; ++k)
            {
                multiplyAdd (floats (ch.sum), slot (ch.history, index), slot (ch.response, k), stride);
                index = index == 0 ? partitions - 1 : index - 1;
            }
            fftwf_execute_dft_c2r (inverse, ch.sum.data, ch.output.data);
        }
        advance();
    }
};

PartitionedConvolver::PartitionedConvolver() = default;
PartitionedConvolver::~PartitionedConvolver() = default;

void PartitionedConvolver::prepare (const float* const* response, int length, int partition, int split)
{
    nearLevel.reset();
    farLevel.reset();
    length = std::max (length, 1);
    split = std::max (split, 0);
    int size = nextPowerOfTwo (std::max (partition, 1));
    if (split > 0)
        size = std::min (size, split);

    const bool twoLevels = split > 0 && length > split;
    nearLevel = std::make_unique<Level> (response, 0, twoLevels ? split : length, size);
    if (twoLevels)
        farLevel = std::make_unique<Level> (response, split, length - split, split);
}

void PartitionedConvolver::reset() noexcept
{
    if (nearLevel != nullptr)
        nearLevel->reset();
    if (farLevel != nullptr)
        farLevel->reset();
}

void PartitionedConvolver::process (float* left, float* right, int count) noexcept
{
    if (nearLevel == nullptr)
        return;

    float* io[numChannels] = { left, right };
    while (count > 0)
    {
        // Pieces never cross a block boundary of either level.
        int n = std::min (count, nearLevel->block - nearLevel->position);
        if (farLevel != nullptr)
            n = std::min (n, farLevel->block - farLevel->position);

        // The far level reads the input before the near level replaces it by its output.
        if (farLevel != nullptr)
            farLevel->take (io, n);
        nearLevel->processNow (io, n);
        if (farLevel != nullptr)
        {
            farLevel->addDelayed (io, n);
            farLevel->moveOn (n);
        }

        io[0] += n;
        io[1] += n;
        count -= n;
    }
}

int PartitionedConvolver::nearPartitionSize() const noexcept { return nearLevel != nullptr ? nearLevel->block : 0; }
int PartitionedConvolver::farPartitionSize() const noexcept { return farLevel != nullptr ? farLevel->block : 0; }

size_t PartitionedConvolver::partitionSpectraBytes() const noexcept
{
    size_t bytes = 0;
    for (const Level* level : { nearLevel.get(), farLevel.get() })
        if (level != nullptr)
            bytes += (size_t) numChannels * (size_t) level->partitions * (size_t) level->stride * sizeof (fftwf_complex);
    return bytes;
}
