// The batch entry asked to stop: it gives up within one stretch of work at any
// degree, keeps nothing of the abandoned call, and asks in the caller's
// floating-point state.
#include <cfenv>
#include <climits>
#include <utility>
#include <vector>

#include "batches.h"
#include "check.h"
#include "kernel.h"
#include "kernel_testing.h"

namespace {

using batches::fill_table_once;
using sorvane::detail::StopHook;

// x / y in the thread's rounding mode, computed at run time.
float divided(float x, float y) {
    volatile float dividend = x;
    volatile float divisor = y;
    return dividend / divisor;
}

// Asks to stop at question number `stop_at` (from 1), never where it is 0.
struct CountingStop {
    int asked = 0;
    int stop_at = 0;
    float third = 0.0f;  // 1/3 as the last question computed it
    int raise = 0;       // exceptions the questions raise

    static bool stop_requested(void* context) {
        CountingStop& self = *static_cast<CountingStop*>(context);
        ++self.asked;
        self.third = divided(1.0f, 3.0f);
        if (self.raise != 0) std::feraiseexcept(self.raise);
        return self.asked == self.stop_at;
    }
    StopHook hook() { return {&stop_requested, this}; }
};

bool stoppable_batch(int l, int i, int nphi, const float* phi, float* pcrs, float* dpdps,
                     CountingStop* stop) {
    const StopHook hook = stop->hook();
    return sorvane::detail::pyplmpsi_until_stopped(l, i, nphi, phi, pcrs, dpdps, hook);
}

void check_plain(int l, int i, const std::vector<float>& phi) {
    std::vector<float> pcrs(phi.size());
    std::vector<float> dpdps(phi.size());
    const int nphi = static_cast<int>(phi.size());
    pyplmpsi_(&l, &i, &nphi, phi.data(), pcrs.data(), dpdps.data());
    for (int k = 0; k < nphi; ++k) {
        float p;
        float dp;
        plmpsi_(&l, &i, &phi[k], &p, &dp);
        CHECK_BITS(pcrs[k], p);
        CHECK_BITS(dpdps[k], dp);
    }
}

// Large ones too: from degree 128 to 255 every coefficient is zero, and only
// an angle beyond every vector limit takes the zeros' terms.
const std::vector<float> kAngles = {0.0f,    -0.0f, 12.5f, 30.0f, 90.0f, 137.25f,
                                    -400.0f, 1e-3f, 61.0f, 1e6f,  -3e7f};

}  // namespace

TEST_CASE("stopping: the batch entry gives up at the first stop asked, at any degree") {
    fill_table_once();
    // One block (255, whose coefficients are asked about twice), several
    // (256 on), the last degree below the NaN ones, and the largest degree,
    // where one coefficient's sum alone takes minutes.
    const std::pair<int, int> cases[] = {
        {255, 0},   {400, 3},     {516, 0},     {20000, 0},
        {20000, 7}, {INT_MAX, 0}, {INT_MAX, 1}, {INT_MAX, INT_MAX - 1}};
    for (const auto& c : cases) {
        for (int stop_at : {1, 2}) {
            CountingStop stop;
            stop.stop_at = stop_at;
            float pcrs[11];
            float dpdps[11];
            CHECK(!stoppable_batch(c.first, c.second, 11, kAngles.data(), pcrs, dpdps, &stop));
            CHECK(stop.asked == stop_at);
        }
    }
}

TEST_CASE("stopping: a call up to degree 100 is never asked about, and gives its bits") {
    fill_table_once();
    for (int l : {34, 35, 100}) {
        for (int i : {0, 1, 2, -7, l}) {
            // The remembered series of an earlier call would hide the work.
            qlmninit_();
            CountingStop stop;
            stop.stop_at = 1;
            std::vector<float> pcrs(kAngles.size());
            std::vector<float> dpdps(kAngles.size());
            CHECK(stoppable_batch(l, i, static_cast<int>(kAngles.size()), kAngles.data(),
                                  pcrs.data(), dpdps.data(), &stop));
            CHECK(stop.asked == 0);
            for (std::size_t k = 0; k < kAngles.size(); ++k) {
                float p;
                float dp;
                plmpsi_(&l, &i, &kAngles[k], &p, &dp);
                CHECK_BITS(pcrs[k], p);
                CHECK_BITS(dpdps[k], dp);
            }
        }
    }
}

TEST_CASE("stopping: a series stopped while it is remembered leaves no stale entry behind") {
    fill_table_once();
    // Every slot of the remembered series taken by short series; then
    // series of one block long enough to be asked about, stopped midway,
    // which overwrite whatever they land on.  The short ones, the latest
    // first, must then come out as the plain evaluation gives them.
    std::vector<std::pair<int, int>> short_series;
    for (int l = 36; l < 100; l += 3) short_series.push_back({l, l % 7});
    for (const auto& c : short_series) check_plain(c.first, c.second, kAngles);
    for (int l : {251, 252, 253, 254, 255}) {
        for (int stop_at : {1, 2}) {
            CountingStop stop;
            stop.stop_at = stop_at;
            float pcrs[11];
            float dpdps[11];
            if (!stoppable_batch(l, 0, 11, kAngles.data(), pcrs, dpdps, &stop)) continue;
            CHECK(stop.asked < stop_at);  // fewer questions than the stop needs
        }
    }
    for (auto c = short_series.rbegin(); c != short_series.rend(); ++c) {
        check_plain(c->first, c->second, kAngles);
    }
    // The stopped ones too, now computed in whole.
    for (int l : {251, 252, 253, 254, 255}) check_plain(l, 0, kAngles);
}

TEST_CASE("stopping: a question that evaluates series itself changes no call's bits") {
    fill_table_once();
    // The caller's hook may run anything, the batch entry included: here
    // short series that take every slot of the remembered ones, while a
    // series of one block is computed, which must then come out whole.
    struct Evaluating {
        std::vector<std::pair<int, int>> short_series;
        int asked = 0;
        static bool stop_requested(void* context) {
            Evaluating& self = *static_cast<Evaluating*>(context);
            ++self.asked;
            for (const auto& c : self.short_series) check_plain(c.first, c.second, kAngles);
            return false;
        }
    } evaluating;
    for (int l = 36; l < 100; ++l) evaluating.short_series.push_back({l, l % 7});
    const StopHook hook = {&Evaluating::stop_requested, &evaluating};
    for (int l : {251, 252, 253, 254, 255}) {
        qlmninit_();  // nothing remembered is current
        std::vector<float> pcrs(kAngles.size());
        std::vector<float> dpdps(kAngles.size());
        CHECK(sorvane::detail::pyplmpsi_until_stopped(l, 0, static_cast<int>(kAngles.size()),
                                                      kAngles.data(), pcrs.data(), dpdps.data(),
                                                      hook));
        for (std::size_t k = 0; k < kAngles.size(); ++k) {
            float p;
            float dp;
            const int i = 0;
            plmpsi_(&l, &i, &kAngles[k], &p, &dp);
            CHECK_BITS(pcrs[k], p);
            CHECK_BITS(dpdps[k], dp);
        }
        check_plain(l, 0, kAngles);
    }
    CHECK(evaluating.asked >= 5);
}

TEST_CASE("stopping: the question is asked in the caller's floating-point state") {
    fill_table_once();
    const int caller_rounding = std::fegetround();
    CHECK(std::fesetround(FE_DOWNWARD) == 0);
    std::feclearexcept(FE_ALL_EXCEPT);
    CountingStop stop;
    stop.stop_at = 2;
    stop.raise = FE_DIVBYZERO;
    float pcrs[11];
    float dpdps[11];
    const bool finished = stoppable_batch(20000, 0, 11, kAngles.data(), pcrs, dpdps, &stop);
    const int raised_after = std::fetestexcept(FE_ALL_EXCEPT);
    const float third_after = divided(1.0f, 3.0f);
    std::fesetround(caller_rounding);
    std::feclearexcept(FE_ALL_EXCEPT);
    CHECK(!finished && stop.asked == 2);
    // Rounded down, not to nearest (0x3eaaaaab).
    CHECK_BITS(stop.third, check::from_bits(0x3eaaaaaa));
    CHECK_BITS(third_after, check::from_bits(0x3eaaaaaa));
    // What the question raised (its division inexact) is the caller's; what
    // the kernel raised (overflow, at this degree) is not.
    CHECK(raised_after == (FE_DIVBYZERO | FE_INEXACT));
}

TEST_CASE("stopping: the stoppable entry takes the path that use_path chose, as pyplmpsi_ does") {
    using sorvane::detail::Path;
    fill_table_once();
    const int l = 34;
    const int i = 3;
    const int nphi = static_cast<int>(kAngles.size());
    std::vector<float> pcrs(kAngles.size());
    std::vector<float> dpdps(kAngles.size());
    for (Path path : sorvane::detail::kAllPaths) {
        if (!sorvane::detail::path_available(path)) continue;
        sorvane::detail::use_path(path);
        CountingStop stop;
        CHECK(stoppable_batch(l, i, nphi, kAngles.data(), pcrs.data(), dpdps.data(), &stop));
        CHECK(sorvane::detail::latest_batch_path() == path);
        // From the other entry's last path, whichever it was.
        sorvane::detail::pyplmpsi_on_path(sorvane::detail::fastest_path(), l, i, nphi,
                                          kAngles.data(), pcrs.data(), dpdps.data());
        pyplmpsi_(&l, &i, &nphi, kAngles.data(), pcrs.data(), dpdps.data());
        CHECK(sorvane::detail::latest_batch_path() == path);
    }
    sorvane::detail::use_path(sorvane::detail::fastest_path());
}
