#pragma once

#include <QList>

#include <cstdint>
#include <vector>

// The project's one sort for comparators that are not strict weak orders (the
// chat model's message and chat orderings). A stable merge sort over indices:
// every access is bounded by the index ranges alone, so whatever the
// comparator answers (true both ways, non-transitive triples) it never reads
// outside the list, always ends, and leaves a permutation of the input.
// An element moves ahead of an earlier one only when less(later, earlier).

namespace BoundedSort {

using Index = std::uint32_t;

// Sorts idx[0..n) by less(a, b) on its elements; tmp must hold n entries.
// Elements are copied, so they should be small (an index, or a key with the
// element it stands for, read in place rather than through an index).
template<typename T, typename Less>
void sortRange(T* idx, T* tmp, std::size_t n, Less less)
{
    constexpr std::size_t kRun = 24;

    // Insertion sort of short runs; the inner loop stops at the run's start.
    for (std::size_t lo = 0; lo < n; lo += kRun) {
        const std::size_t hi = (n - lo < kRun) ? n : lo + kRun;
        for (std::size_t i = lo + 1; i < hi; ++i) {
            const T x = idx[i];
            std::size_t j = i;
            while (j > lo && less(x, idx[j - 1])) {
                idx[j] = idx[j - 1];
                --j;
            }
            idx[j] = x;
        }
    }

    // Bottom-up merges, swapping the roles of the two buffers each round.
    T* src = idx;
    T* dst = tmp;
    for (std::size_t width = kRun; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = (n - lo < width) ? n : lo + width;
            const std::size_t hi = (n - mid < width) ? n : mid + width;
            std::size_t i = lo, j = mid, k = lo;
            if (mid < hi && !less(src[mid], src[mid - 1])) {
                // Already in order: copy the two halves as they are.
                while (i < hi)
                    dst[k++] = src[i++];
                continue;
            }
            while (i < mid && j < hi) {
                if (less(src[j], src[i]))
                    dst[k++] = src[j++];
                else
                    dst[k++] = src[i++];
            }
            while (i < mid)
                dst[k++] = src[i++];
            while (j < hi)
                dst[k++] = src[j++];
        }
        T* t = src;
        src = dst;
        dst = t;
    }
    if (src != idx) {
        for (std::size_t i = 0; i < n; ++i)
            idx[i] = src[i];
    }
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
