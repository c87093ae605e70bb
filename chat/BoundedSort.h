#pragma once

#include <QList>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

// The project's one sort for comparators that are not strict weak orders (the
// chat model's message and chat orderings). A stable merge sort over indices:
// every access is bounded by the index ranges alone, so whatever the
// comparator answers (true both ways, non-transitive triples) it never reads
// outside the list, always ends, and leaves a permutation of the input.
// An element moves ahead of an earlier one only when less(later, earlier).
// The comparator's answer must depend on its arguments alone: comparisons of
// different parts of the list may be made in any order.

namespace BoundedSort {

using Index = std::uint32_t;

namespace detail {

constexpr std::size_t kRun = 24;

// One merge of two neighbouring runs, from src into dst.
template<typename T>
struct Merge
{
    const T* i;
    const T* iEnd;
    const T* j;
    const T* jEnd;
    T* k;

    // Steps that can be taken before either run may have run out.
    std::size_t safeSteps() const { return std::size_t(std::min(iEnd - i, jEnd - j)); }

    // The element taken is chosen by a select rather than a branch: which
    // side wins is close to a coin toss on shuffled input.
    template<typename Less>
    void step(Less& less)
    {
        const bool right = less(*j, *i);
        *k++ = *(right ? j : i);
        j += right;
        i += !right;
    }

    void finish()
    {
        k = std::copy(i, iEnd, k);
        std::copy(j, jEnd, k);
    }
};

// Sets m up for the pair of runs of width at lo (n is the whole range's end);
// false when the pair is already in order, and copied as it is.
template<typename T, typename Less>
bool openMerge(Merge<T>& m, const T* src, T* dst, std::size_t n, std::size_t width, std::size_t lo, Less& less)
{
    const std::size_t mid = (n - lo < width) ? n : lo + width;
    const std::size_t hi = (n - mid < width) ? n : mid + width;
    m = Merge<T> { src + lo, src + mid, src + mid, src + hi, dst + lo };
    if (m.j < m.jEnd && !less(*m.j, *(m.j - 1))) {
        std::copy(m.i, m.jEnd, m.k);
        return false;
    }
    return true;
}

template<typename T, typename Less>
void runMerge(Merge<T>& m, Less& less)
{
    for (std::size_t s = m.safeSteps(); s; s = m.safeSteps()) {
        for (; s; --s)
            m.step(less);
    }
    m.finish();
}

// One round of the bottom-up merges over the pairs of runs of width that start
// in [from, to), from src into dst; n is the whole range's end. Two merges
// take their steps in turn: each step waits for the comparison before it, and
// two independent chains keep the core busy.
template<typename T, typename Less>
void mergeRound(const T* src, T* dst, std::size_t n, std::size_t width, std::size_t from, std::size_t to, Less& less)
{
    Merge<T> a, b;
    std::size_t lo = from;
    while (lo < to) {
        const bool openA = openMerge(a, src, dst, n, width, lo, less);
        lo += 2 * width;
        if (!openA)
            continue;
        bool openB = false;
        while (!openB && lo < to) {
            openB = openMerge(b, src, dst, n, width, lo, less);
            lo += 2 * width;
        }
        if (openB) {
            for (std::size_t s = std::min(a.safeSteps(), b.safeSteps()); s;
                 s = std::min(a.safeSteps(), b.safeSteps())) {
                for (; s; --s) {
                    a.step(less);
                    b.step(less);
                }
            }
            runMerge(b, less);
        }
        runMerge(a, less);
    }
}

} // namespace detail

// Sorts idx[0..n) by less(a, b) on its elements, using tmp (n entries) as
// the other buffer of the merges, and returns the one that holds the result
// (idx or tmp). Elements are copied, so they should be small and trivially
// copyable (an index, or a key with the element it stands for, read in place
// rather than through an index).
// stop() is asked between the rounds of merges (and between the blocks of
// the first rounds); once it answers true the sort ends there and returns
// null, and neither buffer holds anything of use. A long sort can so be
// given up within a small share of its time.
template<typename T, typename Less, typename Stop>
T* sortRangeInto(T* idx, T* tmp, std::size_t n, Less less, Stop stop)
{
    using detail::kRun;
    // The first rounds run block by block, so that a block and its share of
    // tmp stay in the core's cache; a block holds a whole number of the
    // pairs that those rounds merge, so the merges are the same as those of
    // rounds over the whole range.
    constexpr std::size_t kBlockBytes = 256 * 1024;
    std::size_t block = kRun;
    while (block * 2 * sizeof(T) <= kBlockBytes)
        block *= 2;
    std::size_t blockRounds = 0;
    for (std::size_t width = kRun; width < block && width < n; width *= 2)
        ++blockRounds;

    for (std::size_t start = 0; start < n; start += block) {
        if (stop())
            return nullptr;
        const std::size_t end = (n - start < block) ? n : start + block;
        // Insertion sort of short runs; the inner loop stops at the run's start.
        for (std::size_t lo = start; lo < end; lo += kRun) {
            const std::size_t hi = (end - lo < kRun) ? end : lo + kRun;
            for (std::size_t i = lo + 1; i < hi; ++i) {
                if (!less(idx[i], idx[i - 1]))
                    continue;
                const T x = idx[i];
                std::size_t j = i;
                do {
                    idx[j] = idx[j - 1];
                    --j;
                } while (j > lo && less(x, idx[j - 1]));
                idx[j] = x;
            }
        }
        T* src = idx;
        T* dst = tmp;
        for (std::size_t r = 0, width = kRun; r < blockRounds; ++r, width *= 2) {
            detail::mergeRound(src, dst, n, width, start, end, less);
            std::swap(src, dst);
        }
    }

    // The remaining rounds over the whole range, swapping the roles of the
    // two buffers each round.
    T* src = blockRounds % 2 ? tmp : idx;
    T* dst = blockRounds % 2 ? idx : tmp;
    for (std::size_t width = kRun << blockRounds; width < n; width *= 2) {
        if (stop())
            return nullptr;
        detail::mergeRound(src, dst, n, width, 0, n, less);
        std::swap(src, dst);
    }
    return src;
}

// The same, never stopped.
template<typename T, typename Less>
T* sortRangeInto(T* idx, T* tmp, std::size_t n, Less less)
{
    return sortRangeInto(idx, tmp, n, less, [] { return false; });
}

// Sorts idx[0..n) by less(a, b) on its elements; tmp must hold n entries.
template<typename T, typename Less>
void sortRange(T* idx, T* tmp, std::size_t n, Less less)
{
    const T* sorted = sortRangeInto(idx, tmp, n, less);
    if (sorted != idx)
        std::copy(sorted, sorted + n, idx);
}

// Sorts idx[0..n) by less(idx[a], idx[b]); tmp must hold n entries.
template<typename IdxLess>
void sortIndices(Index* idx, Index* tmp, std::size_t n, IdxLess less)
{
    sortRange(idx, tmp, n, less);
}

// The sorted order of list as indices into it.
template<typename T, typename Less>
std::vector<Index> sortedIndices(const QList<T>& list, Less less)
{
    const std::size_t n = std::size_t(list.size());
    std::vector<Index> idx(n), tmp(n);
    for (std::size_t i = 0; i < n; ++i)
        idx[i] = Index(i);
    const T* data = list.constData();
    sortIndices(idx.data(), tmp.data(), n, [data, &less](Index a, Index b) { return bool(less(data[a], data[b])); });
    return idx;
}

// Rearranges list in the order that idx gives.
template<typename T>
void applyOrder(QList<T>& list, const std::vector<Index>& idx)
{
    QList<T> out;
    out.reserve(list.size());
    for (Index i : idx)
        out.append(list.at(qsizetype(i)));
    list.swap(out);
}

} // namespace BoundedSort

// Sorts list in place with less (see above).
template<typename T, typename Less>
void boundedSort(QList<T>& list, Less less)
{
    if (list.size() < 2)
        return;
    BoundedSort::applyOrder(list, BoundedSort::sortedIndices(list, less));
}
