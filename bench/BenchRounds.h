#pragma once

// Rounds of a benchmark: ours and the baseline take turns (the one that goes
// first changes every round, so that neither always meets a warm or a cold
// cache), and the figure is the median of the per-round ratios, printed beside
// the fastest run of each side. A single ratio of two minima wanders by half
// on a shared machine; the median of ratios taken side by side does not.

#include <QElapsedTimer>

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace bench {

constexpr int kMinRounds = 5;

// Seconds that f takes.
template<typename F>
double timed(F&& f)
{
    QElapsedTimer t;
    t.start();
    f();
    return double(t.nsecsElapsed()) / 1e9;
}

struct Rounds
{
    std::vector<double> ours; // seconds, one per round
    std::vector<double> base;

    static double median(std::vector<double> v)
    {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double minOurs() const { return ours.empty() ? 0 : *std::min_element(ours.begin(), ours.end()); }
    double minBase() const { return base.empty() ? 0 : *std::min_element(base.begin(), base.end()); }
    // Our time over the baseline's, per round.
    double medianTimeRatio() const
    {
        std::vector<double> r;
        for (size_t i = 0; i < ours.size() && i < base.size(); ++i)
            r.push_back(ours[i] / base[i]);
        return median(r);
    }
    double minTimeRatio() const { return minOurs() / minBase(); }
    // The lowest and the highest per-round ratio (a speed ratio when inverted).
    std::pair<double, double> ratioRange(bool inverted = false) const
    {
        std::pair<double, double> r { 0, 0 };
        for (size_t i = 0; i < ours.size() && i < base.size(); ++i) {
            const double x = inverted ? base[i] / ours[i] : ours[i] / base[i];
            r = i == 0 ? std::make_pair(x, x) : std::make_pair(std::min(r.first, x), std::max(r.second, x));
        }
        return r;
    }
};

// Each callable runs one side once and returns the seconds it took (so that it
// can leave its own set-up out of the timer).
template<typename Ours, typename Base>
Rounds alternate(int rounds, Ours&& ours, Base&& base)
{
    Rounds r;
    rounds = std::max(rounds, kMinRounds);
    for (int i = 0; i < rounds; ++i) {
        double o = 0;
        double b = 0;
        if (i % 2 == 0) {
            o = ours();
            b = base();
        } else {
            b = base();
            o = ours();
        }
        r.ours.push_back(o);
        r.base.push_back(b);
    }
    return r;
}

// An aim is written "<= X" (a time ratio: ours over the baseline's) or
// ">= X" (a speed ratio: ours as a share of the baseline's). Anything else is
// a mistake in the benchmark, caught before it prints a figure.
struct Aim
{
    bool atMost = true;
    double x = 0;
    bool met(double ratio) const { return atMost ? ratio <= x : ratio >= x; }
};

inline Aim parseAim(const char* aim)
{
    Aim a;
    char op[3] = {};
    if (!aim || std::sscanf(aim, "%2s %lf", op, &a.x) != 2 || (std::strcmp(op, "<=") && std::strcmp(op, ">="))) {
        std::fprintf(stderr, "benchmark: aim \"%s\" is not \"<= X\" or \">= X\"\n", aim ? aim : "");
        std::exit(2);
    }
    a.atMost = op[0] == '<';
    return a;
}

// A ratio whose baseline is not a fair match (a command's 8 KB I/O, a
// single-threaded baseline against a threaded job on more cores) is printed
// with kNoAim: its figure is shown, but it is neither met nor missed.
constexpr const char* kNoAim = nullptr;

inline const char* aimText(const char* aim) { return aim ? aim : "none"; }

// One record per ratio for bench/run.sh's summary, in the file that
// VM_BENCH_SUMMARY names (nothing when it names none): name, median, aim.
inline void summarise(const char* what, double median, const char* aim)
{
    const Aim a = aim ? parseAim(aim) : Aim {};
    const char* path = std::getenv("VM_BENCH_SUMMARY");
    if (!path || !*path)
        return;
    if (FILE* f = std::fopen(path, "a")) {
        if (aim)
            std::fprintf(f, "%s\t%.2f\t%s %g\t%s\n", what, median, a.atMost ? "<=" : ">=", a.x,
                a.met(median) ? "met" : "missed");
        else
            std::fprintf(f, "%s\t%.2f\tnone\t-\n", what, median);
        std::fclose(f);
    }
}

// The cores this process may run on, as "3" or "0-14" or "0,2,5".
inline std::string coresText()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return "?";
    std::string out;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set))
            continue;
        int end = c;
        while (end + 1 < CPU_SETSIZE && CPU_ISSET(end + 1, &set))
            ++end;
        if (!out.empty())
            out += ',';
        out += std::to_string(c);
        if (end > c)
            out += '-' + std::to_string(end);
        c = end;
    }
    return out;
}

// One line: both minima in ms, the ratio of the minima, the median of the
// per-round ratios (the figure that counts) and the aim.
inline void printTimes(const char* what, const Rounds& r, const char* aim)
{
    if (aim)
        parseAim(aim);
    const std::pair<double, double> range = r.ratioRange();
    std::printf(
        "%-46s ours %9.1f ms  base %9.1f ms  min-ratio %5.2f  median ratio %5.2f (%.2f-%.2f)  aim %s  (%zu rounds)\n",
        what, r.minOurs() * 1e3, r.minBase() * 1e3, r.minTimeRatio(), r.medianTimeRatio(), range.first, range.second,
        aimText(aim), r.ours.size());
    std::fflush(stdout);
    summarise(what, r.medianTimeRatio(), aim);
}

// The same for throughput: ratios are the baseline's time over ours (our
// speed as a share of the baseline's), sizes in MB.
inline void printThroughput(const char* what, const Rounds& r, double mb, const char* aim)
{
    if (aim)
        parseAim(aim);
    const std::pair<double, double> range = r.ratioRange(true);
    std::printf("%-30s ours %8.1f MB/s  base %8.1f MB/s  min-ratio %5.2f  median ratio %5.2f (%.2f-%.2f)  aim %s  "
                "(%zu rounds)\n",
        what, mb / r.minOurs(), mb / r.minBase(), 1.0 / r.minTimeRatio(), 1.0 / r.medianTimeRatio(), range.first,
        range.second, aimText(aim), r.ours.size());
    std::fflush(stdout);
    summarise(what, 1.0 / r.medianTimeRatio(), aim);
}

} // namespace bench
