// Built with KELVANE_FAULT_INJECTION, which makes the next call of a named
// export throw inside its body: every export answers its failure value
// with a message, and the library goes on working.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KelvaneDll.h"
#include "host/FaultInjection.h"
#include "host/HostFixture.h"

namespace kelvane {
namespace {

using test::HostFit;

struct FaultCase {
    // Both arms the fault and begins the expected message, so it must be the export's exact name.
    const char* exportName;
    // A plain function pointer, so the lambdas can capture nothing and each declares its own
    // outputs.
    void (*callAndCheck)();
};

// Each round builds a fit, arms one fault, checks the failure answer and then runs the fit
// normally, so a fault that damaged the library's state would show within its own round.
TEST(ExportFaults, EveryExportAnswersItsFailure)
{
    HostFit f;
    const FaultCase cases[] = {
        {"GetData",
         [] {
             // Outputs start at -7, a value not expected as an answer, so that a write by a
             // failing export would show.
             double v = -7.0;
             int stopped = -7;
             EXPECT_EQ(GetData(nullptr, nullptr, nullptr, nullptr, &v, &v, &v, &stopped), -1);
         }},
        {"ArraySizes",
         [] {
             int pl = -7, cl = -7;
             ArraySizes(&pl, &cl);
             EXPECT_EQ(pl, -7);
         }},
        {"WarmedUp", [] { EXPECT_EQ(WarmedUp(), 0); }},
        {"SAparams",
         [] {
             double best = -7.0, t = -7.0;
             int sign = -7;
             SAparams(&best, &t, &sign);
             EXPECT_EQ(sign, -7);
         }},
        {"GenPriority", [] { GenPriority(1); }},
        {"GetBestData",
         [] {
             double v = -7.0;
             EXPECT_EQ(GetBestData(nullptr, nullptr, nullptr, nullptr, &v, &v, &v, &v), -1);
         }},
        {"GetFitTerms",
         [] {
             double background = -7.0, penalty = -7.0;
             GetFitTerms(&background, &penalty);
             EXPECT_EQ(background, -7.0);
         }},
        {"FitSeed", [] { EXPECT_EQ(FitSeed(), 0u); }},
        {"CheckpointStatus",
         [] {
             int at = -7;
             EXPECT_EQ(CheckpointStatus(&at), -1);
         }},
        {"Cancel",
         [] {
             Cancel();
             EXPECT_EQ(WarmedUp(), 1) << "the fit stays";
         }},
        {"Start",
         [] {
             // Start returns nothing; GetData's -1 shows that no iteration was made.
             Start(10);
             EXPECT_EQ(GetData(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1)
                 << "no run was started";
         }},
    };
    for (const FaultCase& c : cases) {
        // The fit must exist before the fault is armed: without one GetData answers -1 anyway, and
        // the check would prove nothing.
        ASSERT_NE(Init(&f.s), nullptr) << LastError();
        g_faultIn = c.exportName;
        c.callAndCheck();
        // The injection is expected to clear the name when it throws, so a name still set means
        // the fault was never raised.
        EXPECT_EQ(g_faultIn, "") << c.exportName << " was not reached";
        // The checks for Cancel and Start call another export after the fault, so the message must
        // also outlast that call.
        EXPECT_EQ(std::string(LastError()), std::string(c.exportName) + " failed: an injected fault");
        // the library goes on: the same export again, without a fault
        EXPECT_EQ(WarmedUp(), 1) << c.exportName;
        // Three iterations give an index from 0 to 2, distinct from the failure value -1.
        Start(3);
        EXPECT_GE(GetData(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0) << c.exportName;
        Cancel();
        EXPECT_EQ(WarmedUp(), 0) << c.exportName;
    }

    // Init and LastError stay out of the table because the loop itself depends on both, to build
    // the fit and to read the message.
    g_faultIn = "Init";
    EXPECT_EQ(Init(&f.s), nullptr);
    EXPECT_EQ(std::string(LastError()), "Init failed: an injected fault");
    g_faultIn = "LastError";
    // A failing LastError answers with a short fixed text; its full message replaces Init's and
    // comes with the next call, when the fault is spent.
    EXPECT_STREQ(LastError(), "LastError failed");
    EXPECT_EQ(std::string(LastError()), "LastError failed: an injected fault");
}

}  // namespace
}  // namespace kelvane
